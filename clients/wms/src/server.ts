// Starts the WMS gateway on its own.
//   node dist/server.js SETTINGS.json
//   ORVEX_HOST, ORVEX_PORT   the Orvex server (127.0.0.1:3065)
//   HOST, PORT               where the gateway listens (127.0.0.1:8090); it serves at /wms
//   LOG_LEVEL                what it logs (warn; info logs every request)
import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { wmsGateway } from './gateway.js';
import { readSettings } from './settings.js';

const file = process.argv[2];
if (!file) {
  console.error('usage: node dist/server.js SETTINGS.json');
  process.exit(2);
}
const settings = readSettings(file);
const client = new OrvexClient({
  host: process.env.ORVEX_HOST ?? '127.0.0.1',
  port: Number(process.env.ORVEX_PORT ?? 3065),
  maxConnections: settings.maxActive,
});
const app = Fastify({ logger: { level: process.env.LOG_LEVEL ?? 'warn' } });
await app.register(wmsGateway, { prefix: '/wms', client, settings });
const host = process.env.HOST ?? '127.0.0.1';
const port = Number(process.env.PORT ?? 8090);
for (const signal of ['SIGINT', 'SIGTERM'] as const)
  process.once(signal, () => {
    void app.close().then(() => client.close());
  });
await app.listen({ host, port });
console.log(`The WMS gateway is at http://${host === '0.0.0.0' ? '127.0.0.1' : host}:${port}/wms`);
