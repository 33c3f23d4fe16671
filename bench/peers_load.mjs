// The load generator of bench/peers_bench.sh: the same views asked of each
// peer's WMS (and of our tiles), over kept-alive HTTP on loopback, with a
// number of clients each asking its next view as soon as its last answer
// is in. It prints one table (peer, measure, value) and writes it to
// OUT/peers.tsv, with a picture of the same views from each peer in OUT.
//
//   node bench/peers_load.mjs CONFIG.json
//
// CONFIG (written by peers_bench.sh):
//   out, clients, seconds        where pictures go; concurrent clients; the most a measure runs
//   town: { crs, bbox: [minE, minN, maxE, maxN], geographic: [w, s, e, n] }
//   zooms: [first, last]         the Web Mercator zooms of the tiles
//   windows                      how many 1024 x 768 windows in the town's CRS
//   peers: [{ name, wms, layers, pids, tiles? }]   tiles: our XYZ URL with {z}/{x}/{y}
//   cached: { url, pids }        nginx serving a static PNG (the same bytes as our cached tile)
//   staticFile                   where that PNG is written before it is asked for
//   seeding: [{ name, command: [...], env?, zooms: [first, last], pids, dir }]   (the town's tiles in those zooms;
//                                dir: the seeder's cache, whose PNG files are counted)
// pids: the peer's processes; their children are counted with them.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

const config = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
const clients = config.clients ?? 8;
const seconds = config.seconds ?? 20;
const out = config.out;
fs.mkdirSync(out, { recursive: true });
const TICKS = 100; // USER_HZ on Linux

// ---- CPU of a peer: its processes and all their descendants, from /proc.

function procStat(pid) {
  try {
    const text = fs.readFileSync(`/proc/${pid}/stat`, 'latin1');
    // The command may hold spaces and parentheses: the fields start after the last ')'.
    const f = text.slice(text.lastIndexOf(')') + 2).split(' ');
    return { ppid: Number(f[1]), ticks: Number(f[11]) + Number(f[12]) + Number(f[13]) + Number(f[14]) };
  } catch {
    return undefined;
  }
}

function cpuTicks(roots) {
  const all = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^[0-9]+$/.test(name)) continue;
    const s = procStat(name);
    if (s) all.set(Number(name), s);
  }
  const children = new Map();
  for (const [pid, s] of all) {
    if (!children.has(s.ppid)) children.set(s.ppid, []);
    children.get(s.ppid).push(pid);
  }
  let ticks = 0;
  const seen = new Set();
  const stack = [...roots];
  while (stack.length) {
    const pid = stack.pop();
    if (seen.has(pid) || !all.has(pid)) continue;
    seen.add(pid);
    ticks += all.get(pid).ticks;
    stack.push(...(children.get(pid) ?? []));
  }
  return ticks;
}

// The CPU time of the children this process has waited for (a seeder and its own children).
const childTicks = () => {
  const f = fs.readFileSync('/proc/self/stat', 'latin1');
  const fields = f.slice(f.lastIndexOf(')') + 2).split(' ');
  return Number(fields[13]) + Number(fields[14]);
};

// ---- HTTP

const agent = new http.Agent({ keepAlive: true, maxSockets: clients });
function get(url, timeoutMs = 60000) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { agent }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, type: response.headers['content-type'] ?? '', body: Buffer.concat(chunks) }));
      response.on('error', reject);
    });
    request.setTimeout(timeoutMs, () => request.destroy(new Error(`no answer in ${timeoutMs} ms`)));
    request.on('error', reject);
  });
}

async function picture(url) {
  const r = await get(url);
  if (r.status !== 200 || !r.type.startsWith('image/png')) throw new Error(`${r.status} ${r.type}: ${r.body.subarray(0, 300).toString()}`);
  return r.body;
}

// URLs asked by `clients` clients, each taking the next as soon as its last
// answer is in, until all are asked or `seconds` have passed.
async function load(urls, n = clients, limitS = seconds) {
  const times = [];
  const errors = [];
  let next = 0;
  const started = performance.now();
  const until = started + limitS * 1000;
  const worker = async () => {
    while (next < urls.length && performance.now() < until) {
      const url = urls[next++];
      const t = performance.now();
      try {
        await picture(url);
        times.push(performance.now() - t);
      } catch (error) {
        errors.push(error.message);
      }
    }
  };
  await Promise.all(Array.from({ length: n }, worker));
  const elapsed = (performance.now() - started) / 1000;
  return { times, errors, elapsed, asked: next };
}

function quantile(values, q) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted.length ? sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] : NaN;
}

// PNG files under a folder.
function pngs(dir) {
  let n = 0;
  const walk = (d) => {
    for (const entry of fs.readdirSync(d, { withFileTypes: true })) {
      if (entry.isDirectory()) walk(path.join(d, entry.name));
      else if (entry.name.endsWith('.png')) ++n;
    }
  };
  try {
    walk(dir);
  } catch {
    return 'no';
  }
  return n;
}

// ---- Views

// Web Mercator tiles over the town, zoom by zoom.
const HALF = Math.PI * 6378137;
const merc = ([w, s, e, n]) => {
  const y = (lat) => 6378137 * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
  return [(6378137 * w * Math.PI) / 180, y(s), (6378137 * e * Math.PI) / 180, y(n)];
};
const [mx0, my0, mx1, my1] = merc(config.town.geographic);
const tiles = [];
for (let z = config.zooms[0]; z <= config.zooms[1]; ++z) {
  const side = (2 * HALF) / 2 ** z;
  for (let row = Math.floor((HALF - my1) / side); row <= Math.floor((HALF - my0) / side); ++row)
    for (let col = Math.floor((mx0 + HALF) / side); col <= Math.floor((mx1 + HALF) / side); ++col) tiles.push({ z, col, row });
}
// One order for every peer: shuffled with a fixed seed, as many clients panning about ask.
let seed = 20240611;
const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
const shuffle = (list) => {
  for (let i = list.length - 1; i > 0; --i) {
    const j = Math.floor(random() * (i + 1));
    [list[i], list[j]] = [list[j], list[i]];
  }
  return list;
};
shuffle(tiles);
const tileBox = ({ z, col, row }) => {
  const side = (2 * HALF) / 2 ** z;
  const minX = -HALF + col * side, maxY = HALF - row * side;
  return [minX, maxY - side, minX + side, maxY];
};
// 1024 x 768 windows in the town's CRS at 0.5, 1 and 2 metres a pixel, their corners anywhere in the town.
const [e0, n0, e1, n1] = config.town.bbox;
const windows = [];
for (let i = 0; i < (config.windows ?? 120); ++i) {
  const m = [0.5, 1, 2][i % 3];
  const e = e0 - 256 * m + random() * (e1 - e0);
  const n = n0 - 192 * m + random() * (n1 - n0);
  windows.push([e, n, e + 1024 * m, n + 768 * m]);
}
const getMap = (peer, crs, box, width, height) =>
  `${peer.wms}SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=${peer.layers}&STYLES=&CRS=${crs}&FORMAT=image/png` +
  `&BBOX=${box.map((v) => v.toFixed(3)).join(',')}&WIDTH=${width}&HEIGHT=${height}`;
const tileUrl = (peer, t) => getMap(peer, 'EPSG:3857', tileBox(t), 256, 256);
const xyzUrl = (peer, t) => peer.tiles.replace('{z}', t.z).replace('{x}', t.col).replace('{y}', t.row);
const windowUrl = (peer, box) => getMap(peer, config.town.crs, box, 1024, 768);

// ---- The table

const rows = [];
const row = (peer, measure, value) => {
  rows.push([peer, measure, value]);
  console.error(`  ${peer}: ${measure}: ${value}`);
};
const ms = (v) => `${v.toFixed(1)} ms`;

async function measure(peer, what, urls, { n = clients, unit, limitS = seconds } = {}) {
  const before = cpuTicks(peer.pids);
  const r = await load(urls, n, limitS);
  const used = cpuTicks(peer.pids) - before;
  const done = r.times.length;
  row(peer.name, `${what}: ${unit}/s (${n} client${n === 1 ? '' : 's'})`, `${(done / r.elapsed).toFixed(1)} (${done} in ${r.elapsed.toFixed(1)} s)`);
  row(peer.name, `${what}: p50 / p99`, `${ms(quantile(r.times, 0.5))} / ${ms(quantile(r.times, 0.99))}`);
  if (peer.pids.length) row(peer.name, `${what}: CPU per request`, done ? `${((used / TICKS / done) * 1000).toFixed(2)} ms` : 'n/a');
  if (r.errors.length) row(peer.name, `${what}: failed`, `${r.errors.length}, e.g. ${r.errors[0].slice(0, 160).replace(/\s+/g, ' ')}`);
  return r;
}

const slug = (name) => name.toLowerCase().replace(/[^a-z0-9]+/g, '-').replace(/^-|-$/g, '');
// The view every peer draws for the pictures: a window at 1 m a pixel and a z16 tile, both on the middle of the town.
const middle = [(e0 + e1) / 2, (n0 + n1) / 2];
const shownWindow = [middle[0] - 512, middle[1] - 384, middle[0] + 512, middle[1] + 384];
const shownTile = (() => {
  const z = 16, side = (2 * HALF) / 2 ** z;
  return { z, col: Math.floor(((mx0 + mx1) / 2 + HALF) / side), row: Math.floor((HALF - (my0 + my1) / 2) / side) };
})();

console.error(`${tiles.length} tiles at z${config.zooms[0]}-${config.zooms[1]}, ${windows.length} windows; ${clients} clients, ${seconds} s at most a measure`);
try {
  for (const peer of config.peers) {
    console.error(`${peer.name}:`);
    // The pictures, which also warm the peer up (its files read, its fonts loaded).
    try {
      fs.writeFileSync(path.join(out, `window-${slug(peer.name)}.png`), await picture(windowUrl(peer, shownWindow)));
      fs.writeFileSync(path.join(out, `tile-${slug(peer.name)}.png`), await picture(tileUrl(peer, shownTile)));
    } catch (error) {
      row(peer.name, 'pictures', `failed: ${error.message.slice(0, 200)}`);
      continue;
    }
    // Warm-up on views outside the measured ones: z14 tiles, 3 m a pixel windows.
    const warm = [];
    for (let i = 0; i < 2 * clients; ++i) {
      const m = 3, e = e0 + (i % 4) * 200, n = n0 + i * 150;
      warm.push(windowUrl(peer, [e, n, e + 256 * m, n + 256 * m]));
    }
    await load(warm, clients, 30);
    await measure(peer, `uncached 256-px tiles (WMS, EPSG:3857, z${config.zooms[0]}-${config.zooms[1]})`, tiles.map((t) => tileUrl(peer, t)), { unit: 'tiles' });
    await measure(peer, `1024x768 windows (WMS, ${config.town.crs})`, windows.map((w) => windowUrl(peer, w)), { unit: 'windows' });
  }

  // Our tiles: from an empty cache (drawn in meta-tiles), then cached, against nginx's static file.
  const ours = config.peers.find((p) => p.tiles);
  if (ours) {
    console.error(`${ours.name} tiles:`);
    fs.writeFileSync(path.join(out, `tile-${slug(ours.name)}-xyz.png`), await picture(xyzUrl(ours, shownTile)));
    await measure(ours, `XYZ tiles from an empty cache (z${config.zooms[0]}-${config.zooms[1]})`, tiles.filter((t) => !(t.z === shownTile.z && t.col === shownTile.col && t.row === shownTile.row)).map((t) => xyzUrl(ours, t)), { unit: 'tiles', limitS: 3 * seconds });
    const cachedUrl = xyzUrl(ours, shownTile);
    const bytes = await picture(cachedUrl);
    if (config.staticFile) fs.writeFileSync(config.staticFile, bytes);
    const repeat = (url, count) => Array.from({ length: count }, () => url);
    const one = { ...ours };
    await measure(one, `a cached tile (${bytes.length} bytes), one client`, repeat(cachedUrl, 1000), { n: 1, unit: 'tiles', limitS: 10 });
    await measure(one, 'a cached tile', repeat(cachedUrl, 20000), { unit: 'tiles', limitS: 10 });
    if (config.cached) {
      const nginx = { name: 'nginx, a static PNG file', pids: config.cached.pids };
      await measure(nginx, `the same tile (${bytes.length} bytes), one client`, repeat(config.cached.url, 1000), { n: 1, unit: 'tiles', limitS: 10 });
      await measure(nginx, 'the same tile', repeat(config.cached.url, 20000), { unit: 'tiles', limitS: 10 });
    }
  }

  // Seeding one zoom range over the town, each seeder into an empty cache.
  for (const s of config.seeding ?? []) {
    console.error(`${s.name}:`);
    const servers = cpuTicks(s.pids);
    const own = childTicks();
    const started = performance.now();
    const { code, output } = await new Promise((resolve) => {
      const child = spawn(s.command[0], s.command.slice(1), { env: { ...process.env, ...(s.env ?? {}) }, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      child.stdout.on('data', (d) => (output += d));
      child.stderr.on('data', (d) => (output += d));
      const timer = setTimeout(() => child.kill('SIGKILL'), (s.timeoutS ?? 600) * 1000);
      child.on('exit', (code) => {
        clearTimeout(timer);
        resolve({ code, output });
      });
    });
    const elapsed = (performance.now() - started) / 1000;
    const serverS = (cpuTicks(s.pids) - servers) / TICKS;
    const seederS = (childTicks() - own) / TICKS;
    fs.writeFileSync(path.join(out, `seed-${slug(s.name)}.log`), output);
    const [z0, z1] = s.zooms;
    let count = 0;
    for (let z = z0; z <= z1; ++z) {
      const side = (2 * HALF) / 2 ** z;
      count += (Math.floor((HALF - my0) / side) - Math.floor((HALF - my1) / side) + 1) * (Math.floor((mx1 + HALF) / side) - Math.floor((mx0 + HALF) / side) + 1);
    }
    const range = `z${z0}-${z1} (${count} tiles over the town)`;
    if (code !== 0) row(s.name, `seeding ${range}`, `failed (exit ${code}): ${output.trim().split('\n').slice(-1)[0]?.slice(0, 200)}`);
    else {
      row(s.name, `seeding ${range}: time`, `${elapsed.toFixed(1)} s, ${(count / elapsed).toFixed(1)} tiles/s; ${pngs(s.dir)} PNG files kept`);
      row(s.name, `seeding ${range}: CPU, seeder + servers`, `${seederS.toFixed(1)} s + ${serverS.toFixed(1)} s`);
    }
  }
} finally {
  agent.destroy();
}

const widths = [0, 1, 2].map((i) => Math.max(...rows.map((r) => r[i].length), ['peer', 'measure', 'value'][i].length));
const line = (r) => r.map((v, i) => v.padEnd(widths[i])).join('  ').trimEnd();
console.log(line(['peer', 'measure', 'value']));
console.log(line(widths.map((w) => '-'.repeat(w))));
for (const r of rows) console.log(line(r));
fs.writeFileSync(path.join(out, 'peers.tsv'), ['peer\tmeasure\tvalue', ...rows.map((r) => r.join('\t'))].join('\n') + '\n');
