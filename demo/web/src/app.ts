// The demo web map's HTTP side: the page, and four JSON or picture routes
// that turn the browser's questions into requests of the Orvex server.
// Everything from the browser is checked and bounded here, and reaches the
// server only as attribute values that the client's XML writer escapes.
// Requests to the server pass a gate (gate.ts): a bounded queue with a wait
// limit, which a request whose browser has gone leaves unsent.
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Fastify, { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { OrvexClient, OrvexError, XmlElement } from 'orvex-client';
import { GatewaySettings, wmsGateway } from 'orvex-wms';

import { Gate, GateBusyError, GateGoneError, GateOptions } from './gate.js';

export interface View {
  centerX: number; // map X (northing) of the picture's centre
  centerY: number; // map Y (easting)
  zoom: number; // scale as a fraction
}

export interface AppOptions {
  client: OrvexClient;
  db?: string; // default: the first database the server names
  view?: View; // where the map opens
  logger?: boolean;
  // The WMS gateway's settings: with them, it serves at /wms.
  wms?: Partial<GatewaySettings>;
  queue?: Partial<GateOptions>; // the gate to the server (gate.ts has the defaults)
}

export const LIMITS = {
  filterLength: 100, // characters of a search text
  minSide: 16,
  maxSide: 2048, // pixels of a picture side
  minZoom: 1e-6, // 1:1,000,000
  maxZoom: 0.01, // 1:100
  maxCoordinate: 1e9,
};
const DPI = 96;
const RETRY_AFTER_S = 2; // what a browser turned away by the gate is told to wait
const DEFAULT_VIEW: View = { centerX: 6200600, centerY: 400640, zoom: 1 / 3000 };

const publicDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../public');
const STATIC: Record<string, string> = {
  '/': 'index.html',
  '/app.js': 'app.js',
  '/style.css': 'style.css',
};
const TYPES: Record<string, string> = { '.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8', '.css': 'text/css; charset=utf-8' };

class BadInput extends Error {}

function number(query: Record<string, string | undefined>, name: string, min: number, max: number): number {
  const text = query[name];
  const value = text === undefined || text.trim() === '' ? NaN : Number(text);
  if (!Number.isFinite(value) || value < min || value > max) throw new BadInput(`"${name}" must be a number from ${min} to ${max}`);
  return value;
}

function integer(query: Record<string, string | undefined>, name: string, min: number, max: number): number {
  const value = number(query, name, min, max);
  if (!Number.isInteger(value)) throw new BadInput(`"${name}" must be a whole number`);
  return value;
}

// What the browser is told when the server cannot answer.
function serverFailure(error: unknown): { status: number; message: string } {
  if (error instanceof GateBusyError) return { status: 503, message: 'The map server is busy. Try again in a moment.' };
  if (error instanceof OrvexError) {
    switch (error.code) {
      case 'CONNECT_FAILED':
      case 'CONNECTION_CLOSED':
        return { status: 503, message: 'The map server is not answering. Is it running?' };
      case 'TIMEOUT':
        return { status: 504, message: 'The map server took too long to answer.' };
      case 'REQUEST_FAILED':
        return { status: 502, message: 'The map server could not carry out the request (its log says why).' };
      default:
        return { status: 502, message: 'The map server sent a reply that could not be read.' };
    }
  }
  return { status: 500, message: 'Something went wrong in the web application.' };
}

export async function buildApp(options: AppOptions): Promise<FastifyInstance> {
  const { client } = options;
  const app = Fastify({ logger: options.logger ? { level: process.env.LOG_LEVEL ?? 'warn' } : false });
  const view = options.view ?? DEFAULT_VIEW;
  // The database and its paint description, asked for once it is needed.
  let setup: Promise<{ db: string; caption: string; paint: XmlElement[] }> | undefined;
  const database = () => {
    setup ??= (async () => {
      const db = options.db ?? (await client.getDbNames())[0];
      if (db === undefined) throw new Error('the map server has no databases');
      const layer = (await client.getDbConfiguration(db)).layers[0];
      return { db, caption: layer?.caption ?? db, paint: layer?.paint ?? [] };
    })();
    setup.catch(() => (setup = undefined)); // asked again next time
    return setup;
  };

  const gate = new Gate(options.queue);
  // Aborts once the browser has gone before its answer was sent: the socket
  // closed, which the response says with its 'close' event.
  const gone = (request: FastifyRequest, reply: FastifyReply): AbortSignal => {
    const controller = new AbortController();
    const response = reply.raw;
    if (request.raw.socket?.destroyed || response.destroyed) controller.abort();
    else response.once('close', () => response.writableFinished || controller.abort());
    return controller.signal;
  };

  const fail = (reply: FastifyReply, error: unknown) => {
    if (error instanceof BadInput) return reply.code(400).send({ error: error.message });
    // Nobody to tell; the connection is gone.
    if (error instanceof GateGoneError) return reply.code(503).send();
    const { status, message } = serverFailure(error);
    if (error instanceof GateBusyError) {
      app.log.warn({ load: gate.load }, error.message);
      reply.header('retry-after', String(RETRY_AFTER_S));
    } else {
      app.log.warn({ err: error }, message);
    }
    return reply.code(status).send({ error: message });
  };

  for (const [route, file] of Object.entries(STATIC)) {
    const body = fs.readFileSync(path.join(publicDir, file));
    const type = TYPES[path.extname(file)];
    app.get(route, (_request, reply) => reply.type(type).header('cache-control', 'no-cache').send(body));
  }

  app.get('/api/view', async (_request, reply) => {
    try {
      const { db, caption } = await database();
      return { db, caption, dpi: DPI, ...view, limits: LIMITS };
    } catch (error) {
      return fail(reply, error);
    }
  });

  app.get<{ Querystring: Record<string, string | undefined> }>('/api/search', async (request, reply) => {
    try {
      const filter = (request.query.q ?? '').trim();
      if ([...filter].length > LIMITS.filterLength) throw new BadInput(`a search text is at most ${LIMITS.filterLength} characters`);
      if (filter === '') return { totalFound: 0, objects: [] };
      const { db } = await database();
      return await gate.run(gone(request, reply), () => client.search({ db, filter }));
    } catch (error) {
      return fail(reply, error);
    }
  });

  app.get<{ Querystring: Record<string, string | undefined> }>('/api/point', async (request, reply) => {
    try {
      const x = number(request.query, 'x', -LIMITS.maxCoordinate, LIMITS.maxCoordinate);
      const y = number(request.query, 'y', -LIMITS.maxCoordinate, LIMITS.maxCoordinate);
      const zoom = number(request.query, 'zoom', LIMITS.minZoom, LIMITS.maxZoom);
      const { db } = await database();
      return await gate.run(gone(request, reply), () => client.search({ db, x, y, zoomScale: zoom }));
    } catch (error) {
      return fail(reply, error);
    }
  });

  app.get<{ Querystring: Record<string, string | undefined> }>('/api/map', async (request, reply) => {
    try {
      const q = request.query;
      const width = integer(q, 'w', LIMITS.minSide, LIMITS.maxSide);
      const height = integer(q, 'h', LIMITS.minSide, LIMITS.maxSide);
      const centerX = number(q, 'cx', -LIMITS.maxCoordinate, LIMITS.maxCoordinate);
      const centerY = number(q, 'cy', -LIMITS.maxCoordinate, LIMITS.maxCoordinate);
      const zoom = number(q, 'zoom', LIMITS.minZoom, LIMITS.maxZoom);
      const selected = q.sel ?? '';
      if (!/^(0|[1-9][0-9]{0,17})?$/.test(selected))
        throw new BadInput('"sel" must be an object id (digits, no leading zeros)');
      const { db, paint } = await database();
      const picture = await gate.run(gone(request, reply), () =>
        client.makeImage({
          db, format: 'PNG', width, height, dpi: DPI, zoomScale: zoom, centerX, centerY,
          selectedObject: selected || undefined, paint,
        }),
      );
      return reply.type('image/png').header('cache-control', 'no-store').send(picture);
    } catch (error) {
      return fail(reply, error);
    }
  });

  if (options.wms) await app.register(wmsGateway, { prefix: '/wms', client, settings: options.wms });

  return app;
}
