#!/usr/bin/env node
// Fills the tile cache ahead of the browsers: every tile of a layer over a
// range of zooms and a box, drawn in meta-tiles a few at a time.
//
//   node dist/seed.js --layer demo --zoom 12-17 [--bbox W,S,E,N] [--settings SETTINGS.json]
//                     [--cache-dir DIR] [--concurrency N] [--max-tiles N]
//   ORVEX_HOST, ORVEX_PORT   the Orvex server (127.0.0.1:3065)
//
// The settings are the gateway's (its "tiles", dpi and databases), so that
// the tiles are those the gateway serves. Blocks whose tiles are all kept
// at the layer's current version are skipped, so a seeding that was
// stopped (Ctrl+C) goes on where it was when run again. On a terminal a
// progress line is kept up to date; elsewhere a line is written per zoom.
import fs from 'node:fs';
import { parseArgs } from 'node:util';

import { OrvexClient } from 'orvex-client';

import { makeSettings } from './settings.js';
import { TileCache } from './tilecache.js';
import { Box, TileRange, tileRange, tilesIn } from './tilegrid.js';
import { Block, TileSource } from './tilesource.js';
import { TileSettings, makeTileSettings } from './tilesettings.js';

const USAGE =
  'usage: node dist/seed.js --layer LAYER --zoom Z1-Z2 [--bbox W,S,E,N] [--settings SETTINGS.json]\n' +
  '                         [--cache-dir DIR] [--concurrency N] [--max-tiles N]';

function fail(message: string): never {
  console.error(`${message}\n${USAGE}`);
  process.exit(2);
}

function wholeNumber(text: string | undefined, name: string, fallback: number, least: number, most: number): number {
  if (text === undefined) return fallback;
  const value = /^[0-9]{1,9}$/.test(text) ? Number(text) : NaN;
  if (!(value >= least && value <= most)) fail(`--${name} must be a whole number from ${least} to ${most}`);
  return value;
}

const { values } = (() => {
  try {
    return parseArgs({
      options: {
        layer: { type: 'string' },
        zoom: { type: 'string' },
        bbox: { type: 'string' },
        settings: { type: 'string' },
        'cache-dir': { type: 'string' },
        concurrency: { type: 'string' },
        'max-tiles': { type: 'string' },
        help: { type: 'boolean' },
      },
      strict: true,
    });
  } catch (error) {
    return fail((error as Error).message);
  }
})();
if (values.help) {
  console.log(USAGE);
  process.exit(0);
}
if (!values.layer) fail('--layer is needed: a database, or DB~LAYERID');
const raw = values.settings ? (JSON.parse(fs.readFileSync(values.settings, 'utf8')) as { tiles?: Partial<TileSettings> }) : {};
const settings = makeSettings(raw as object);
const concurrency = wholeNumber(values.concurrency, 'concurrency', 2, 1, 16);
const tiles = makeTileSettings({ ...raw.tiles, ...(values['cache-dir'] ? { cacheDir: values['cache-dir'] } : {}), maxDraws: concurrency, maxQueued: concurrency });
if (tiles.cacheDir === null) fail('the settings keep no cache (tiles.cacheDir is null): there is nothing to seed');
const zoom = /^([0-9]{1,2})(?:-([0-9]{1,2}))?$/.exec(values.zoom ?? '');
if (!zoom) fail('--zoom is needed: Z or Z1-Z2');
const [minZoom, maxZoom] = [Number(zoom[1]), Number(zoom[2] ?? zoom[1])];
if (!(minZoom <= maxZoom && minZoom >= tiles.minZoom && maxZoom <= tiles.maxZoom))
  fail(`--zoom must lie within ${tiles.minZoom}-${tiles.maxZoom}, its first zoom not above its last`);
let bbox: Box | undefined;
if (values.bbox !== undefined) {
  const parts = values.bbox.split(',').map((v) => (v.trim() === '' ? NaN : Number(v)));
  if (parts.length !== 4 || !parts.every(Number.isFinite)) fail('--bbox must be four numbers: west,south,east,north in degrees');
  const [w, s, e, n] = parts;
  if (!(w < e && s < n && w >= -180 && e <= 180 && s >= -90 && n <= 90)) fail('--bbox must be west,south,east,north in degrees, each minimum below its maximum');
  bbox = [w, s, e, n];
}
const maxTiles = wholeNumber(values['max-tiles'], 'max-tiles', 1_000_000, 1, 1_000_000_000);

const client = new OrvexClient({
  host: process.env.ORVEX_HOST ?? '127.0.0.1',
  port: Number(process.env.ORVEX_PORT ?? 3065),
  maxConnections: concurrency + 1,
});
const cache = new TileCache(tiles.cacheDir, tiles.maxCacheBytes, tiles.rescanMs);
const warn = (fields: object, message: string) => console.error(`${message} ${JSON.stringify(fields)}`);
const source = new TileSource({ client, settings, tiles, cache, log: { warn } });

// The intersection of two ranges, or none.
function both(a: TileRange, b: TileRange): TileRange | undefined {
  const r = { minCol: Math.max(a.minCol, b.minCol), maxCol: Math.min(a.maxCol, b.maxCol), minRow: Math.max(a.minRow, b.minRow), maxRow: Math.min(a.maxRow, b.maxRow) };
  return r.minCol <= r.maxCol && r.minRow <= r.maxRow ? r : undefined;
}

let stopping = false;
process.once('SIGINT', () => {
  stopping = true;
});

try {
  await cache.open();
  const found = await source.layer(values.layer);
  if (!found) throw new Error(`the server has no tile layer ${values.layer}`);
  const { layer } = found;
  // The zooms' tile ranges: the box's (or the layer's) tiles that are drawn.
  const plan: Array<{ z: number; range: TileRange }> = [];
  for (let z = minZoom; z <= maxZoom; ++z) {
    const range = both(source.range(layer, z), tileRange(bbox ?? layer.geographic, z, 0));
    if (range) plan.push({ z, range });
  }
  const total = plan.reduce((sum, { range }) => sum + tilesIn(range), 0);
  if (total > maxTiles) throw new Error(`${total} tiles would be seeded, more than --max-tiles ${maxTiles}`);

  const counts = { drawn: 0, skipped: 0, failed: 0 };
  const started = Date.now();
  const terminal = process.stderr.isTTY;
  let shownAt = 0;
  const line = (z: number) => {
    const done = counts.drawn + counts.skipped + counts.failed;
    const seconds = (Date.now() - started) / 1000;
    const rate = seconds > 0 ? counts.drawn / seconds : 0;
    return (
      `${layer.id} z${z}: ${done}/${total} tiles (${total ? Math.floor((100 * done) / total) : 100}%), ` +
      `${counts.drawn} drawn, ${counts.skipped} already kept, ${counts.failed} failed, ${rate.toFixed(1)} tiles/s`
    );
  };
  const progress = (z: number, force = false) => {
    if (!terminal || (!force && Date.now() - shownAt < 200)) return;
    shownAt = Date.now();
    process.stderr.write(`\r${line(z)}\x1b[K`);
  };

  for (const { z, range } of plan) {
    // The blocks of the range, in rows of meta-tiles.
    const side = Math.min(found.info.metaTiles, 2 ** z);
    const blocks: Array<[number, number]> = [];
    for (let my = Math.floor(range.minRow / side); my <= Math.floor(range.maxRow / side); ++my)
      for (let mx = Math.floor(range.minCol / side); mx <= Math.floor(range.maxCol / side); ++mx) blocks.push([mx, my]);
    let next = 0;
    const worker = async () => {
      while (next < blocks.length && !stopping) {
        const [mx, my] = blocks[next++];
        // The layer's version as it is now: a change during the seeding is seeded from there on.
        const now = await source.layer(layer.id);
        if (!now) throw new Error(`the server no longer has the tile layer ${layer.id}`);
        const x = Math.max(mx * side, range.minCol), y = Math.max(my * side, range.minRow);
        const block: Block = source.block(now.info, now.layer, z, x, y);
        // Only the block's tiles within the range are counted.
        const inside = both(range, { minCol: block.c0, maxCol: block.c1, minRow: block.r0, maxRow: block.r1 });
        const count = inside ? tilesIn(inside) : 0;
        try {
          if (await source.blockCached(now.info, now.layer, block)) counts.skipped += count;
          else {
            await source.drawBlock(now.info, now.layer, block);
            counts.drawn += count;
          }
        } catch (error) {
          counts.failed += count;
          warn({ z, mx, my }, `A meta-tile failed: ${(error as Error).message}`);
        }
        progress(z);
      }
    };
    await Promise.all(Array.from({ length: concurrency }, worker));
    if (terminal) progress(z, true);
    else console.error(line(z));
    if (stopping) break;
  }
  if (terminal) process.stderr.write('\n');
  const seconds = ((Date.now() - started) / 1000).toFixed(1);
  console.log(
    `${stopping ? 'Stopped' : 'Seeded'} ${layer.id} z${minZoom}-${maxZoom}${bbox ? ` in ${bbox.join(',')}` : ''} at version ${found.info.version}: ` +
      `${counts.drawn} tiles drawn, ${counts.skipped} already kept, ${counts.failed} failed, of ${total}, in ${seconds} s`,
  );
  process.exitCode = stopping ? 130 : counts.failed ? 1 : 0;
} catch (error) {
  console.error(`The seeding failed: ${(error as Error).message}`);
  process.exitCode = 1;
} finally {
  cache.close();
  await client.close();
}
