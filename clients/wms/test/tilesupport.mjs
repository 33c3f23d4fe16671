// What the tile tests share: a client that counts and can hold the
// server's drawing, the demo town's places as tiles, and GDAL's tools.
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';

import { OrvexClient } from 'orvex-client';

export const run = promisify(execFile);

export async function gdalinfo(...args) {
  const { stdout } = await run('gdalinfo', ['-json', ...args], { timeout: 60000, maxBuffer: 1 << 26 });
  return JSON.parse(stdout);
}

// Band checksums of an image file as GDAL reads it (its first three bands).
export async function checksums(file) {
  return (await gdalinfo('-checksum', file)).bands.slice(0, 3).map((band) => band.checksum);
}

// Counts the pictures the server is asked to draw (MakeImage, but the
// one-pixel probe of whether it cuts tiles) and how many are drawn at
// once; while `hold` is set, a drawing waits for it.
export class CountingClient extends OrvexClient {
  draws = 0;
  drawing = 0;
  mostAtOnce = 0;
  hold = undefined;
  async request(xml) {
    const body = xml.replace(/^<\?xml[^>]*>\s*/, '');
    if (!/^<MakeImage\b/.test(body) || /\bTileSize="1"/.test(body)) return super.request(xml);
    ++this.draws;
    this.mostAtOnce = Math.max(this.mostAtOnce, ++this.drawing);
    try {
      if (this.hold) await this.hold;
      return await super.request(xml);
    } finally {
      --this.drawing;
    }
  }
}

// Points from one CRS to another as GDAL (PROJ) turns them.
export function transform(points, from, to) {
  const out = execFileSync('gdaltransform', ['-s_srs', from, '-t_srs', to], {
    input: points.map(([x, y]) => `${x} ${y}\n`).join(''),
    encoding: 'utf8',
    timeout: 30000,
  });
  return out.trim().split('\n').map((line) => line.trim().split(/\s+/).slice(0, 2).map(Number));
}

export const HALF_WORLD = 20037508.342789244;
export const resolution = (z) => (2 * HALF_WORLD) / 256 / 2 ** z;

// The tile (XYZ numbering) that holds a Web Mercator point at a zoom.
export function tileAt([x, y], z) {
  const side = 256 * resolution(z);
  return { z, x: Math.floor((x + HALF_WORLD) / side), y: Math.floor((HALF_WORLD - y) / side) };
}

// Ленина, 5 (easting 400065, northing 6200117.5 in EPSG:32637) in Web Mercator.
export const HOUSE = transform([[400065, 6200117.5]], 'EPSG:32637', 'EPSG:3857')[0];

// The PNG files under a folder, and the bytes they take on disk.
export function pngFiles(dir) {
  const files = [];
  let bytes = 0;
  const walk = (folder) => {
    for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
      const full = path.join(folder, entry.name);
      if (entry.isDirectory()) walk(full);
      else if (entry.isFile() && entry.name.endsWith('.png')) {
        files.push(full);
        bytes += fs.statSync(full).blocks * 512;
      }
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return { files, bytes };
}

export async function waitUntil(check, what, ms = 10000) {
  const until = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
}
