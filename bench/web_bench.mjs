// The demo web map from the browser's side, in Debian's Chromium: the time
// from a keystroke to its search results shown, and from the end of a drag
// to the map drawn whole again (its tiles, from an empty cache), over a
// scripted session on the demo town.
//
//   node bench/web_bench.mjs [keystroke delay ms, default 120]
//
// Needs build/bin built (scripts/run-server.sh or the test command) and the
// npm packages installed (scripts/install-node-deps.sh); uses port 3065.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { OrvexClient } from 'orvex-client';

import { buildApp } from '../demo/web/dist/app.js';
import { launchChromium } from '../demo/web/test/chromium.mjs';
import { Daemon } from '../tests/support/daemon.mjs';

const delay = Number(process.argv[2] ?? 120);
const queries = ['ленина 5', 'садовая 12', 'речная', 'сосновая 3', 'школа', 'центральный', 'аптека', 'ленина 27', 'северный', 'садовая 1'];

function stats(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
  return `median ${at(0.5).toFixed(1)} ms, 95th percentile ${at(0.95).toFixed(1)} ms (${sorted.length} samples)`;
}

const daemon = new Daemon();
await daemon.start();
const client = new OrvexClient();
const cacheDir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-web-bench-'));
const app = await buildApp({ client, tiles: { cacheDir } });
const base = await app.listen({ host: '127.0.0.1', port: 0 });
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto(base);
  await page.waitForFunction(() => window.orvexDemo.pictures >= 1);
  const search = page.locator('#search');
  for (const query of queries) {
    await search.fill('');
    await search.pressSequentially(query, { delay });
    await page.waitForTimeout(300);
  }
  const box = await page.locator('#map').boundingBox();
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648) * 400 - 200;
  for (let i = 0; i < 40; ++i) {
    const count = await page.evaluate(() => window.orvexDemo.pictures);
    const [x, y] = [box.x + box.width / 2, box.y + box.height / 2];
    const [dx, dy] = [random(), random()];
    await page.mouse.move(x, y);
    await page.mouse.down();
    for (let step = 1; step <= 5; ++step) await page.mouse.move(x + (dx * step) / 5, y + (dy * step) / 5);
    await page.mouse.up();
    await page.waitForFunction((n) => window.orvexDemo.pictures > n, count);
  }
  const timings = await page.evaluate(() => window.orvexDemo.timings);
  console.log(`keystroke to results shown (typing every ${delay} ms, 60 ms debounce): ${stats(timings.search)}`);
  console.log(`end of a drag to the map drawn whole (${Math.round(box.width)}x${Math.round(box.height)} of tiles): ${stats(timings.pan)}`);
} finally {
  await browser.close();
  await app.close();
  await client.close();
  await daemon.dispose();
  fs.rmSync(cacheDir, { recursive: true, force: true });
}
