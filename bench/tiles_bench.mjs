// The tile service's speed, through the gateway as a process of its own
// (clients/wms/dist/server.js) on the demo town: every tile of the town at
// zooms 17 and 18 asked for by 8 clients at once on an empty cache (tiles a
// second, and how many the server drew), then cached tiles one at a time
// (latency) and 8 at a time (tiles a second); once with meta-tiles of 4 x 4
// and once a tile per picture.
//
//   node bench/tiles_bench.mjs [requests of cached tiles, default 2000]
//
// Needs build/bin built and the npm packages installed
// (scripts/install-node-deps.sh); uses port 3065.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { Daemon } from '../tests/support/daemon.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.join(here, '../demo/web/wms-settings.json'), 'utf8'));
const cachedRequests = Number(process.argv[2] ?? 2000);
const CLIENTS = 8;
const HALF_WORLD = 20037508.342789244;

function percentiles(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `p50 ${at(0.5).toFixed(2)} ms, p99 ${at(0.99).toFixed(2)} ms`;
}

const freePort = () =>
  new Promise((resolve) => {
    const server = net.createServer().listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });

// The gateway as its own process, its tiles kept in a folder of their own.
async function startGateway(dir, tiles) {
  const file = path.join(dir, 'settings.json');
  fs.writeFileSync(file, JSON.stringify({ ...settings, maxActive: 4, tiles: { cacheDir: path.join(dir, 'cache'), ...tiles } }));
  const port = await freePort();
  const child = spawn(process.execPath, [path.join(here, '../clients/wms/dist/server.js'), file], {
    env: { ...process.env, PORT: String(port), HOST: '127.0.0.1' },
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the gateway did not start')), 15000);
    child.stdout.on('data', (chunk) => {
      if (chunk.toString().includes('The WMS gateway is at')) {
        clearTimeout(timer);
        resolve();
      }
    });
    child.once('exit', () => reject(new Error('the gateway stopped')));
  });
  return { base: `http://127.0.0.1:${port}`, stop: () => new Promise((resolve) => (child.once('exit', resolve), child.kill('SIGTERM'))) };
}

const agent = new http.Agent({ keepAlive: true, maxSockets: CLIENTS });
function get(url) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    http
      .get(url, { agent }, (response) => {
        response.on('data', () => {});
        response.on('end', () => resolve({ status: response.statusCode, state: response.headers['x-tile-cache'], ms: performance.now() - started }));
      })
      .on('error', reject);
  });
}

// Requests for the urls by `clients` at once; how long it took, and the answers.
async function load(urls, clients) {
  let next = 0;
  const answers = [];
  const started = performance.now();
  await Promise.all(
    Array.from({ length: clients }, async () => {
      while (next < urls.length) answers.push(await get(urls[next++]));
    }),
  );
  return { seconds: (performance.now() - started) / 1000, answers };
}

const daemon = new Daemon();
await daemon.start();
try {
  for (const [name, tiles] of [['meta-tiles of 4 x 4, a margin of 64 pixels', {}], ['a tile per picture', { metaTiles: 1, metaMargin: 0 }]]) {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-tiles-bench-'));
    const gateway = await startGateway(dir, tiles);
    try {
      const json = await (await fetch(`${gateway.base}/tiles/demo.json`)).json();
      const [w, s, e, n] = json.bounds;
      const mercator = (lon, lat) => [(lon * Math.PI * 6378137) / 180, 6378137 * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360))];
      const [[x0, y0], [x1, y1]] = [mercator(w, s), mercator(e, n)];
      const urls = [];
      for (const z of [17, 18]) {
        const side = (2 * HALF_WORLD) / 2 ** z;
        for (let y = Math.floor((HALF_WORLD - y1) / side); y <= Math.floor((HALF_WORLD - y0) / side); ++y)
          for (let x = Math.floor((x0 + HALF_WORLD) / side); x <= Math.floor((x1 + HALF_WORLD) / side); ++x) urls.push(`${gateway.base}/tiles/demo/${z}/${x}/${y}.png`);
      }
      // In an order of their own (a fixed shuffle), as many browsers would ask.
      let seed = 11;
      const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
      for (let i = urls.length - 1; i > 0; --i) {
        const j = Math.floor(random() * (i + 1));
        [urls[i], urls[j]] = [urls[j], urls[i]];
      }
      const cold = await load(urls, CLIENTS);
      const bad = cold.answers.filter((a) => a.status !== 200).length;
      const drawn = cold.answers.filter((a) => a.state === 'miss').length;
      console.log(`${name}:`);
      console.log(
        `  empty cache, ${CLIENTS} clients: ${urls.length} tiles in ${cold.seconds.toFixed(2)} s = ${(urls.length / cold.seconds).toFixed(1)} tiles/s ` +
          `(${drawn} answered by a drawing, ${urls.length - drawn - bad} from the cache, ${bad} refused); ${percentiles(cold.answers.map((a) => a.ms))}`,
      );
      const one = await load(Array.from({ length: cachedRequests }, (_, i) => urls[i % urls.length]), 1);
      console.log(`  cached, one client: ${percentiles(one.answers.map((a) => a.ms))} (${cachedRequests} requests, ${one.answers.filter((a) => a.state === 'hit').length} hits)`);
      const many = await load(Array.from({ length: cachedRequests }, (_, i) => urls[i % urls.length]), CLIENTS);
      console.log(`  cached, ${CLIENTS} clients: ${(cachedRequests / many.seconds).toFixed(0)} tiles/s, ${percentiles(many.answers.map((a) => a.ms))}`);
    } finally {
      await gateway.stop();
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }
} finally {
  agent.destroy();
  await daemon.dispose();
}
