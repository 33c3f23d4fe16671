// The WMS gateway's added latency: GetMap through the gateway against the
// same MakeImage through the Node.js client, on the same views of the demo
// town, one request at a time; and, when nginx is on the PATH, a repeat
// served from nginx's proxy_cache in front of the gateway.
//
//   node bench/wms_bench.mjs [rounds, default 5]
//
// Needs build/bin built and the npm packages installed
// (scripts/install-node-deps.sh); uses port 3065. nginx: apt-get install nginx-light.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { wmsGateway } from '../clients/wms/dist/index.js';
import { Daemon } from '../tests/support/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.join(here, '../demo/web/wms-settings.json'), 'utf8'));
const rounds = Number(process.argv[2] ?? 5);

function percentiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return { p50: at(0.5), p99: at(0.99), n: sorted.length };
}
const show = (name, { p50, p99, n }) => console.log(`${name.padEnd(34)} p50 ${p50.toFixed(2)} ms, p99 ${p99.toFixed(2)} ms (${n} requests)`);

// Views: 256 x 256 tiles at 1:1000, 1:4000 and 1:16000 across the town, as
// a tiling client asks; and 1024 x 768 pictures, as a client that asks for
// its whole window at once (OpenLayers' ImageWMS, QGIS) does.
const views = [];
for (const metresPerPixel of [0.25, 1, 4])
  for (let e = 400000; e < 401275; e += 256 * metresPerPixel * 1.5)
    for (let n = 6200000; n < 6204000; n += 256 * metresPerPixel * 3)
      views.push({ kind: 'tiles 256 x 256', e, n, m: metresPerPixel, width: 256, height: 256 });
for (const metresPerPixel of [0.5, 2])
  for (let e = 400000; e < 401275; e += 1024 * metresPerPixel)
    for (let n = 6200000; n < 6204000; n += 768 * metresPerPixel * 2)
      views.push({ kind: 'windows 1024 x 768', e, n, m: metresPerPixel, width: 1024, height: 768 });

const daemon = new Daemon();
await daemon.start();
const client = new OrvexClient();
const app = Fastify();
await app.register(wmsGateway, { prefix: '/wms', client: new OrvexClient(), settings });
// HTTP's own share: a route of the same server that answers a fixed
// picture at once, asked after the process has waited as long as a
// picture takes (a process that has waited answers more slowly than a busy one).
let fixed = Buffer.alloc(0);
app.get('/fixed', async (_request, reply) => reply.type('image/png').send(fixed));
const base = await app.listen({ host: '127.0.0.1', port: 0 });
let nginx;
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-bench-'));
try {
  const paint = (await client.getDbConfiguration('demo')).layers[0].paint;
  const url = (v) =>
    `/wms?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&STYLES=&CRS=EPSG:32637&FORMAT=image/png` +
    `&BBOX=${v.e},${v.n},${v.e + v.width * v.m},${v.n + v.height * v.m}&WIDTH=${v.width}&HEIGHT=${v.height}`;
  const direct = (v) =>
    client.makeImage({ db: 'demo', width: v.width, height: v.height, dpi: 96, zoomScale: 0.0254 / 96 / v.m, centerX: v.n + (v.height * v.m) / 2, centerY: v.e + (v.width * v.m) / 2, paint });
  // One kept-alive connection through node:http: a lean HTTP client, as the
  // GIS clients' own are, so that the figures are the gateway's and not the
  // measuring client's (fetch costs some 0.5 ms more a request here).
  const get = (address) =>
    new Promise((resolve, reject) => {
      const request = http.get(address, { agent }, (response) => {
        const chunks = [];
        response.on('data', (chunk) => chunks.push(chunk));
        response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks) }));
        response.on('error', reject);
      });
      request.on('error', reject);
    });
  const fetchAll = async (origin, v) => {
    const response = await get(origin + url(v));
    if (response.status !== 200) throw new Error(`${response.status} for ${url(v)}`);
    return response.body;
  };
  // Warm both paths, and check that they give the same picture.
  for (const v of views) if (!(await direct(v)).equals(await fetchAll(base, v))) throw new Error(`the pictures differ at ${url(v)}`);
  // Interleaved: each view is asked both ways back to back, which goes
  // first alternating, so that a slow spell of the machine falls on both.
  const kinds = [...new Set(views.map((v) => v.kind))];
  const times = Object.fromEntries(kinds.map((kind) => [kind, { direct: [], gateway: [], added: [] }]));
  const timed = async (work) => {
    const t = performance.now();
    await work();
    return performance.now() - t;
  };
  for (let r = 0; r < rounds; ++r)
    for (const [i, v] of views.entries()) {
      let a, b;
      if ((r + i) % 2 === 0) {
        a = await timed(() => direct(v));
        b = await timed(() => fetchAll(base, v));
      } else {
        b = await timed(() => fetchAll(base, v));
        a = await timed(() => direct(v));
      }
      const t = times[v.kind];
      t.direct.push(a), t.gateway.push(b), t.added.push(b - a);
    }
  for (const kind of kinds) {
    const t = times[kind];
    console.log(`${kind}:`);
    show('  MakeImage through the client', percentiles(t.direct));
    show('  GetMap through the gateway', percentiles(t.gateway));
    show('  added by the gateway (per view)', percentiles(t.added));
    const [d, g] = [percentiles(t.direct), percentiles(t.gateway)];
    console.log(`  added at p50 ${(((g.p50 - d.p50) / d.p50) * 100).toFixed(1)}%, at p99 ${(((g.p99 - d.p99) / d.p99) * 100).toFixed(1)}%`);
    // The floor under the added time: HTTP alone, on the same client and
    // server, with a picture of this kind's size, after the same wait.
    const sample = views.find((v) => v.kind === kind);
    fixed = await direct(sample);
    const wait = percentiles(t.direct).p50;
    const floor = [];
    for (let i = 0; i < Math.min(200, t.direct.length); ++i) {
      await new Promise((resolve) => setTimeout(resolve, wait));
      floor.push(await timed(() => get(`${base}/fixed`)));
    }
    show(`  HTTP alone, after a ${wait.toFixed(1)} ms wait`, percentiles(floor));
  }

  let hasNginx = true;
  try {
    execFileSync('nginx', ['-v'], { stdio: 'ignore' });
  } catch {
    hasNginx = false;
    console.log('nginx is not on the PATH: the cached repeat is left out');
  }
  if (hasNginx) {
    const port = 18000 + Math.floor(Math.random() * 1000);
    const upstream = new URL(base);
    fs.mkdirSync(path.join(dir, 'cache'));
    fs.writeFileSync(path.join(dir, 'nginx.conf'), `
daemon off; pid ${dir}/nginx.pid;${process.getuid?.() === 0 ? ' user root;' : ''} error_log ${dir}/error.log; worker_processes 1;
events { worker_connections 256; }
http {
  access_log off;
  client_body_temp_path ${dir}/body; proxy_temp_path ${dir}/proxy; fastcgi_temp_path ${dir}/fcgi; uwsgi_temp_path ${dir}/uwsgi; scgi_temp_path ${dir}/scgi;
  proxy_cache_path ${dir}/cache levels=1:2 keys_zone=wms:10m max_size=1g inactive=60m use_temp_path=off;
  server {
    listen 127.0.0.1:${port};
    location /wms {
      proxy_pass http://${upstream.host};
      proxy_cache wms;
      proxy_cache_key $request_uri;
      proxy_cache_lock on;
      add_header X-Cache-Status $upstream_cache_status;
    }
  }
}`);
    nginx = spawn('nginx', ['-c', path.join(dir, 'nginx.conf'), '-e', path.join(dir, 'error.log')], { stdio: 'ignore' });
    const origin = `http://127.0.0.1:${port}`;
    for (let i = 0; i < 100; ++i) {
      try {
        await get(origin + '/wms');
        break;
      } catch {
        await new Promise((r) => setTimeout(r, 50));
      }
    }
    const v = views[0];
    await fetchAll(origin, v); // a miss, then hits
    const hits = [];
    let status = '';
    for (let i = 0; i < 200; ++i) {
      const t = performance.now();
      const response = await get(origin + url(v));
      hits.push(performance.now() - t);
      status = response.headers['x-cache-status'];
    }
    show(`cached repeat through nginx (${status})`, percentiles(hits));
  }
} finally {
  nginx?.kill('SIGTERM');
  agent.destroy();
  await app.close();
  await client.close();
  await daemon.dispose();
  fs.rmSync(dir, { recursive: true, force: true });
}
