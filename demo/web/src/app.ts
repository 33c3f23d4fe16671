// The demo web map's HTTP side: the page and OpenLayers, the tiles of the
// map (XYZ, TileJSON and WMTS, from orvex-wms), its WMS at /wms, and JSON
// and picture routes that turn the browser's questions into requests of
// the Orvex server. Everything from the browser is checked and bounded
// here, and reaches the server only as attribute values that the client's
// XML writer escapes. Requests to the server pass a gate (gate.ts): a
// bounded queue with a wait limit, which a request whose browser has gone
// leaves unsent; the tiles pass the tile service's own bounded queue.
//
// The page's map is Web Mercator (EPSG:3857): search results, points and
// the selection's outline are in it; /api/map draws in the database's own
// coordinate system, as before.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import Fastify, { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { OrvexClient, OrvexError, SearchResult, XmlElement, element, parseXml, writeXml } from 'orvex-client';
import { GatewaySettings, TileSettings, TileSource, fittingZoom, mercatorOf, tileService, wmsGateway } from 'orvex-wms';

import { Gate, GateBusyError, GateGoneError, GateOptions } from './gate.js';

// Where the map opens: a Web Mercator point and a zoom level of the tiles.
export interface View {
  center: [number, number]; // [x (easting), y (northing)] in EPSG:3857
  zoom: number;
}

export interface AppOptions {
  client: OrvexClient;
  db?: string; // default: the first database the server names
  view?: View; // where the map opens; default: the middle of the database's box, all of it in sight
  logger?: boolean;
  // The WMS gateway's settings: with them, it serves at /wms.
  wms?: Partial<GatewaySettings>;
  queue?: Partial<GateOptions>; // the gate to the server (gate.ts has the defaults)
  // The tile service's settings (orvex-wms's TileSettings: its cache
  // folder and bounds); it serves at /tiles and /wmts.
  tiles?: Partial<TileSettings>;
}

export const LIMITS = {
  filterLength: 100, // characters of a search text
  minSide: 16,
  maxSide: 2048, // pixels of a picture side
  minZoom: 1e-6, // 1:1,000,000
  maxZoom: 0.01, // 1:100
  maxCoordinate: 1e9,
  // The selection's outline: a picture of the map's size (and some), in
  // Web Mercator metres within the square world.
  maxOverlaySide: 4096,
  maxMercator: 2.1e7,
  minPointZoom: 1e-12, // a point search at the lowest zoom levels
};
const DPI = 96;
const RETRY_AFTER_S = 2; // what a browser turned away by the gate is told to wait
const MERCATOR = 'EPSG:3857';

const publicDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../public');
const STATIC: Record<string, string> = {
  '/': 'index.html',
  '/app.js': 'app.js',
  '/style.css': 'style.css',
};
// OpenLayers' full build and its style sheet, wherever npm put them.
const require = createRequire(import.meta.url);
const LIBRARIES: Record<string, string> = {
  '/ol.js': require.resolve('ol/dist/ol.js'),
  '/ol.css': require.resolve('ol/ol.css'),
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

// A text search whose objects' centres are in Web Mercator (the server's
// Crs of a search, which the client's search() sends for a point only).
async function searchText(client: OrvexClient, db: string, filter: string): Promise<SearchResult> {
  const reply = await client.request(writeXml(element('Search', { DbName: db, Filter: filter, Crs: MERCATOR })));
  let root: XmlElement;
  try {
    root = parseXml(reply);
  } catch (error) {
    throw new OrvexError('BAD_REPLY', (error as Error).message);
  }
  return {
    totalFound: Number(root.attributes.TotalFound ?? 0),
    objects: root.children
      .filter((c) => c.name === 'Object')
      .map((o) => ({ id: o.attributes.Id ?? '', x: Number(o.attributes.X), y: Number(o.attributes.Y), html: o.text })),
  };
}

export async function buildApp(options: AppOptions): Promise<FastifyInstance> {
  const { client } = options;
  const app = Fastify({ logger: options.logger ? { level: process.env.LOG_LEVEL ?? 'warn' } : false });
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

  for (const [route, file] of [...Object.entries(STATIC).map(([r, f]) => [r, path.join(publicDir, f)]), ...Object.entries(LIBRARIES)]) {
    const body = fs.readFileSync(file);
    const type = TYPES[path.extname(file)];
    app.get(route, (_request, reply) => reply.type(type).header('cache-control', 'no-cache').send(body));
  }

  // The tiles of the map, and where they are.
  let tiles: TileSource | undefined;
  await app.register(tileService, { client, settings: options.wms, tiles: options.tiles, onSource: (source) => (tiles = source) });

  app.get('/api/view', async (_request, reply) => {
    try {
      const { db, caption } = await database();
      const found = await tiles!.layer(db);
      if (!found) throw new Error(`the map server does not tell where ${db} lies`);
      const { minZoom, maxZoom } = tiles!.tiles;
      let view = options.view;
      if (!view) {
        const [west, south, east, north] = found.layer.geographic;
        const [x0, y0, x1, y1] = mercatorOf([west, south, east, north]);
        view = { center: [(x0 + x1) / 2, (y0 + y1) / 2], zoom: Math.min(maxZoom, fittingZoom(found.layer.geographic, 1024, minZoom, maxZoom) + 1) };
      }
      return {
        db, caption, dpi: DPI, ...view, minZoom, maxZoom, bounds: found.layer.geographic,
        tiles: `/tiles/${found.layer.id}/{z}/{x}/{y}.png`, limits: LIMITS,
      };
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
      return await gate.run(gone(request, reply), () => searchText(client, db, filter));
    } catch (error) {
      return fail(reply, error);
    }
  });

  app.get<{ Querystring: Record<string, string | undefined> }>('/api/point', async (request, reply) => {
    try {
      const x = number(request.query, 'x', -LIMITS.maxMercator, LIMITS.maxMercator);
      const y = number(request.query, 'y', -LIMITS.maxMercator, LIMITS.maxMercator);
      const zoom = number(request.query, 'zoom', LIMITS.minPointZoom, LIMITS.maxZoom);
      const { db } = await database();
      return await gate.run(gone(request, reply), () => client.search({ db, x, y, zoomScale: zoom, crs: MERCATOR }));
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

  // The selection's outline alone on a transparent ground, for a box of
  // the map: the query OpenLayers' ImageWMS source sends (BBOX in Web
  // Mercator, WIDTH, HEIGHT) and SEL, the object's id.
  app.get<{ Querystring: Record<string, string | undefined> }>('/api/selection', async (request, reply) => {
    try {
      const q: Record<string, string | undefined> = {};
      for (const [name, value] of Object.entries(request.query)) q[name.toUpperCase()] = Array.isArray(value) ? value[value.length - 1] : value;
      const width = integer(q, 'WIDTH', 1, LIMITS.maxOverlaySide);
      const height = integer(q, 'HEIGHT', 1, LIMITS.maxOverlaySide);
      const box = (q.BBOX ?? '').split(',').map((v) => (v.trim() === '' ? NaN : Number(v)));
      if (box.length !== 4 || !box.every((v) => Number.isFinite(v) && Math.abs(v) <= LIMITS.maxMercator) || !(box[0] < box[2] && box[1] < box[3]))
        throw new BadInput('"BBOX" must be minX,minY,maxX,maxY in Web Mercator metres');
      const selected = q.SEL ?? '';
      if (!/^(0|[1-9][0-9]{0,17})$/.test(selected)) throw new BadInput('"SEL" must be an object id (digits, no leading zeros)');
      const zoom = 0.0254 / DPI / ((box[2] - box[0]) / width);
      if (!(zoom >= LIMITS.minPointZoom && zoom <= LIMITS.maxZoom)) throw new BadInput('"BBOX" is too small or too large for the picture');
      const { db } = await database();
      const picture = await gate.run(gone(request, reply), () =>
        client.makeImage({
          db, format: 'PNG', width, height, dpi: DPI, zoomScale: zoom, centerX: (box[1] + box[3]) / 2, centerY: (box[0] + box[2]) / 2,
          crs: MERCATOR, transparent: true, selectedObject: selected, paint: [],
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
