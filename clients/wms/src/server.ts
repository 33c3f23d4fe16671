// Starts the WMS gateway on its own, with its tiles.
//   node dist/server.js SETTINGS.json
//   ORVEX_HOST, ORVEX_PORT   the Orvex server (127.0.0.1:3065)
//   HOST, PORT               where the gateway listens (127.0.0.1:8090); it serves the WMS at /wms,
//                            XYZ tiles and TileJSON at /tiles and WMTS at /wmts (the settings' "tiles")
//   LOG_LEVEL                what it logs (warn; info logs every request)
//   LOG_BURST_BYTES, LOG_BYTES_PER_S
//                            the log's budget: a burst (32768 bytes), then a rate (4096 bytes a second);
//                            records past it are left out and counted in a line of their own
import fs from 'node:fs';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { wmsGateway } from './gateway.js';
import { gatewayLogger } from './log.js';
import { readSettings } from './settings.js';
import { tileService } from './tiles.js';
import { TileSettings } from './tilesettings.js';

const file = process.argv[2];
if (!file) {
  console.error('usage: node dist/server.js SETTINGS.json');
  process.exit(2);
}
const settings = readSettings(file);
const tiles = (JSON.parse(fs.readFileSync(file, 'utf8')) as { tiles?: Partial<TileSettings> }).tiles;
const client = new OrvexClient({
  host: process.env.ORVEX_HOST ?? '127.0.0.1',
  port: Number(process.env.ORVEX_PORT ?? 3065),
  maxConnections: settings.maxActive,
});
function budgetSetting(name: string): number | undefined {
  const text = process.env[name];
  if (text === undefined || text === '') return undefined;
  if (!/^[0-9]{1,12}$/.test(text) || Number(text) < 1) {
    console.error(`${name} must be a whole number above 0`);
    process.exit(2);
  }
  return Number(text);
}
const budget = { burstBytes: budgetSetting('LOG_BURST_BYTES'), bytesPerSecond: budgetSetting('LOG_BYTES_PER_S') };
const app = Fastify({ logger: gatewayLogger({ level: process.env.LOG_LEVEL ?? 'warn', budget }) });
await app.register(wmsGateway, { prefix: '/wms', client, settings });
await app.register(tileService, { client, settings, tiles });
const host = process.env.HOST ?? '127.0.0.1';
const port = Number(process.env.PORT ?? 8090);
for (const signal of ['SIGINT', 'SIGTERM'] as const)
  process.once(signal, () => {
    void app.close().then(() => client.close());
  });
await app.listen({ host, port });
const shown = `http://${host === '0.0.0.0' ? '127.0.0.1' : host}:${port}`;
console.log(`The WMS gateway is at ${shown}/wms, its tiles at ${shown}/tiles/LAYER/{z}/{x}/{y}.png and its WMTS at ${shown}/wmts`);
