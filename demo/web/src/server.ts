// Starts the demo web map.
//   ORVEX_HOST, ORVEX_PORT   the Orvex server (127.0.0.1:3065)
//   ORVEX_DB                 the database (the first the server names)
//   HOST, PORT               where the web application listens (127.0.0.1:8080)
//   LOG_LEVEL                what it logs (warn; info logs every request)
//   ORVEX_WMS_SETTINGS       the WMS gateway's settings at /wms (wms-settings.json, the demo town's);
//                            its "tiles" are the tile service's at /tiles and /wmts
//   ORVEX_TILE_CACHE         the tiles' cache folder (the settings', else orvex-tiles in the temporary folder)
//   ORVEX_WEB_CONCURRENCY    requests on their way to the server at once (2)
//   ORVEX_WEB_QUEUE          requests that may wait for a place (32); more get 503
//   ORVEX_WEB_QUEUE_WAIT_MS  how long one may wait (10000); then 503
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { OrvexClient } from 'orvex-client';
import { GatewaySettings, TileSettings } from 'orvex-wms';

import { buildApp } from './app.js';
import { DEFAULT_GATE } from './gate.js';

const setting = (name: string, fallback: number) => (process.env[name] ? Number(process.env[name]) : fallback);
const queue = {
  concurrency: setting('ORVEX_WEB_CONCURRENCY', DEFAULT_GATE.concurrency),
  maxQueued: setting('ORVEX_WEB_QUEUE', DEFAULT_GATE.maxQueued),
  maxWaitMs: setting('ORVEX_WEB_QUEUE_WAIT_MS', DEFAULT_GATE.maxWaitMs),
};
const client = new OrvexClient({
  host: process.env.ORVEX_HOST ?? '127.0.0.1',
  port: Number(process.env.ORVEX_PORT ?? 3065),
  maxConnections: queue.concurrency,
});
const wmsFile = process.env.ORVEX_WMS_SETTINGS ?? path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../wms-settings.json');
const wms = JSON.parse(fs.readFileSync(wmsFile, 'utf8')) as Partial<GatewaySettings> & { tiles?: Partial<TileSettings> };
const tiles = { ...wms.tiles, ...(process.env.ORVEX_TILE_CACHE ? { cacheDir: process.env.ORVEX_TILE_CACHE } : {}) };
const app = await buildApp({ client, db: process.env.ORVEX_DB || undefined, logger: true, queue, wms, tiles });
const host = process.env.HOST ?? '127.0.0.1';
const port = Number(process.env.PORT ?? 8080);
for (const signal of ['SIGINT', 'SIGTERM'] as const)
  process.once(signal, () => {
    void app.close().then(() => client.close());
  });
await app.listen({ host, port });
const shown = host === '0.0.0.0' ? '127.0.0.1' : host;
console.log(
  `The demo web map is at http://${shown}:${port}/, its WMS at http://${shown}:${port}/wms, ` +
    `its tiles at http://${shown}:${port}/tiles/{layer}/{z}/{x}/{y}.png and its WMTS at http://${shown}:${port}/wmts`,
);
