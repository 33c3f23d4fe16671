// Tiles for web maps as a Fastify plugin, beside the WMS:
//
//   /tiles/LAYER/Z/X/Y.png          XYZ tiles: Web Mercator, 256 pixels, zoom minZoom..maxZoom
//   /tiles/LAYER.json               the layer's TileJSON 3.0.0
//   /wmts?SERVICE=WMTS&REQUEST=GetCapabilities
//   /wmts/1.0.0/WMTSCapabilities.xml
//   /wmts?SERVICE=WMTS&REQUEST=GetTile&...   (KVP)
//   /wmts/LAYER/STYLE/GoogleMapsCompatible/Z/ROW/COL.png   (RESTful)
//
// XYZ and WMTS share one grid, one cache and one way of drawing, so a tile
// is the same bytes by either path. Tiles carry an ETag (a digest of their
// bytes), Last-Modified (when they were drawn) and Cache-Control, and a
// request that names either is answered 304 when it may be.
import crypto from 'node:crypto';
import net from 'node:net';

import { FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { OrvexClient, OrvexError } from 'orvex-client';

import { GatewaySettings, makeSettings } from './settings.js';
import { TileCache } from './tilecache.js';
import { fittingZoom, tileRange } from './tilegrid.js';
import { LAYER_ID, SPILL_PX, Tile, TileError, TileSource } from './tilesource.js';
import { TileSettings, makeTileSettings } from './tilesettings.js';
import { DEFAULT_STYLE, MATRIX_SET, WMTS_FORMAT, WmtsException, owsExceptionReport, wmtsCapabilities } from './wmts.js';

export interface TileServiceOptions {
  client: OrvexClient;
  settings?: Partial<GatewaySettings>; // the gateway's: dpi, databases' titles and boxes, capabilitiesTimeoutMs
  tiles?: Partial<TileSettings>;
  // Told the tile source once it is made (for a status page or a test).
  onSource?: (source: TileSource) => void;
}

const NUMBER = /^(0|[1-9][0-9]{0,7})$/;
const XML_TYPE = 'text/xml; charset=utf-8';

const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$/;

// The Host header when it is a host name or an address with an optional
// port; the address the client reached when there is none (HTTP/1.0).
function requestHost(request: FastifyRequest): string | undefined {
  const header = request.host;
  if (header === '') {
    const { localAddress, localPort } = request.socket;
    if (!localAddress) return undefined;
    return net.isIPv6(localAddress) ? `[${localAddress}]:${localPort}` : `${localAddress}:${localPort}`;
  }
  const match = /^(\[[^\]]*\]|[^:]*)(?::([0-9]{1,5}))?$/.exec(header);
  if (!match) return undefined;
  const [, name, port] = match;
  if (port !== undefined && !(Number(port) >= 1 && Number(port) <= 65535)) return undefined;
  const known = name.startsWith('[') ? net.isIPv6(name.slice(1, -1)) : net.isIPv4(name) || HOST_NAME.test(name);
  return known ? header : undefined;
}

// What a client is told when the server could not answer: never its internals.
function failure(error: unknown): { status: number; message: string; code: string } {
  if (error instanceof TileError) return { status: error.status, message: error.message, code: error.kind === 'outside' ? 'TileOutOfRange' : 'NoApplicableCode' };
  if (error instanceof OrvexError)
    switch (error.code) {
      case 'CONNECT_FAILED':
      case 'CONNECTION_CLOSED':
      case 'CLIENT_CLOSED':
        return { status: 503, message: 'The map server is not answering.', code: 'NoApplicableCode' };
      case 'TIMEOUT':
        return { status: 504, message: 'The map server took too long to answer.', code: 'NoApplicableCode' };
      case 'REQUEST_FAILED':
        return { status: 502, message: 'The map server could not carry out the request (its log says why).', code: 'NoApplicableCode' };
      default:
        return { status: 502, message: 'The map server sent a reply that could not be read.', code: 'NoApplicableCode' };
    }
  return { status: 500, message: 'The tile service failed to answer.', code: 'NoApplicableCode' };
}

// Whether a request's validators match: If-None-Match first, else If-Modified-Since.
function notModified(request: FastifyRequest, etag: string, modified: Date): boolean {
  const match = request.headers['if-none-match'];
  if (match !== undefined) return match.split(',').some((m) => m.trim() === etag || m.trim() === `W/${etag}` || m.trim() === '*');
  const since = request.headers['if-modified-since'];
  if (since === undefined) return false;
  const time = Date.parse(since);
  return Number.isFinite(time) && Math.floor(modified.getTime() / 1000) * 1000 <= time;
}

// KVP parameters by upper-case name (OGC names are case-insensitive).
function kvp(query: unknown): Map<string, string> {
  const params = new Map<string, string>();
  for (const [name, value] of Object.entries((query ?? {}) as Record<string, string | string[]>))
    params.set(name.toUpperCase(), Array.isArray(value) ? value[value.length - 1] : String(value));
  return params;
}

export async function tileService(app: FastifyInstance, options: TileServiceOptions): Promise<void> {
  const settings = makeSettings(options.settings);
  const tiles = makeTileSettings(options.tiles);
  let cache: TileCache | undefined;
  if (tiles.cacheDir !== null) {
    cache = new TileCache(tiles.cacheDir, tiles.maxCacheBytes, tiles.rescanMs, app.log);
    await cache.open();
    app.addHook('onClose', async () => cache?.close());
  }
  const source = new TileSource({ client: options.client, settings, tiles, cache, log: app.log });
  options.onSource?.(source);

  // The gateway's root as the client reached it (or as the settings say).
  const base = (request: FastifyRequest): string => {
    if (tiles.publicUrl) return tiles.publicUrl + app.prefix;
    const host = requestHost(request);
    if (host === undefined) throw new TileError('invalid', 'The Host header must be a host name or address, with an optional port.', 400);
    return `${request.protocol === 'https' ? 'https' : 'http'}://${host}${app.prefix}`;
  };

  const logFailure = (request: FastifyRequest, error: unknown, status: number) => {
    if (status >= 500 && !(error instanceof TileError)) {
      if (error instanceof OrvexError) request.log.warn({ status, orvex: error.code }, error.message.slice(0, 200));
      else request.log.error({ err: error }, 'The tile service failed');
    } else if (status === 503) request.log.warn({ status, load: source.load }, (error as Error).message);
  };

  const sendTile = (request: FastifyRequest, reply: FastifyReply, tile: Tile) => {
    const etag = `"${crypto.hash('sha1', tile.data, 'base64url')}"`;
    reply
      .header('etag', etag)
      .header('last-modified', tile.modified.toUTCString())
      .header('cache-control', tiles.cacheControl)
      .header('access-control-allow-origin', '*')
      .header('x-tile-cache', tile.state);
    if (notModified(request, etag, tile.modified)) return reply.code(304).send();
    return reply.type('image/png').send(tile.data);
  };

  // ---- XYZ

  const plainFailure = (request: FastifyRequest, reply: FastifyReply, error: unknown) => {
    const { status, message } = failure(error);
    logFailure(request, error, status);
    if (status === 503) reply.header('retry-after', String(tiles.retryAfterSeconds));
    return reply.code(status).type('text/plain; charset=utf-8').header('cache-control', 'no-store').send(`${message}\n`);
  };

  app.get<{ Params: { file: string } }>('/tiles/:file', async (request, reply) => {
    try {
      const match = /^(.+)\.json$/.exec(request.params.file);
      if (!match || !LAYER_ID.test(match[1])) throw new TileError('unknown', 'Ask for /tiles/LAYER.json or /tiles/LAYER/Z/X/Y.png.', 404);
      const found = await source.layer(match[1]);
      if (!found) throw new TileError('unknown', `No tile layer ${match[1]}.`, 404);
      const { layer } = found;
      const [w, s, e, n] = layer.geographic;
      const document = {
        tilejson: '3.0.0',
        name: layer.title,
        description: `${layer.title}: the WMS layer ${layer.wmsName}`,
        version: '1.0.0',
        scheme: 'xyz',
        tiles: [`${base(request)}/tiles/${layer.id}/{z}/{x}/{y}.png`],
        minzoom: tiles.minZoom,
        maxzoom: tiles.maxZoom,
        bounds: [w, s, e, n],
        center: [(w + e) / 2, (s + n) / 2, fittingZoom(layer.geographic, 1024, tiles.minZoom, tiles.maxZoom)],
      };
      return reply
        .type('application/json; charset=utf-8')
        .header('cache-control', 'no-cache')
        .header('access-control-allow-origin', '*')
        .send(JSON.stringify(document));
    } catch (error) {
      return plainFailure(request, reply, error);
    }
  });

  app.get<{ Params: { layer: string; z: string; x: string; file: string } }>('/tiles/:layer/:z/:x/:file', async (request, reply) => {
    try {
      const { layer, z, x, file } = request.params;
      const y = /^([0-9]{1,8})\.png$/.exec(file)?.[1];
      if (!LAYER_ID.test(layer) || !NUMBER.test(z) || !NUMBER.test(x) || y === undefined || !NUMBER.test(y))
        throw new TileError('invalid', 'Ask for /tiles/LAYER/Z/X/Y.png, Z, X and Y whole numbers.', 404);
      return sendTile(request, reply, await source.tile(layer, Number(z), Number(x), Number(y), 'empty'));
    } catch (error) {
      return plainFailure(request, reply, error);
    }
  });

  // ---- WMTS

  const wmtsFailure = (request: FastifyRequest, reply: FastifyReply, error: unknown) => {
    let exception: WmtsException;
    if (error instanceof WmtsException) exception = error;
    else {
      const { status, message, code } = failure(error);
      logFailure(request, error, status);
      exception = new WmtsException(code, message, code === 'TileOutOfRange' ? 'TILEROW' : undefined, status === 404 ? 400 : status);
    }
    if (exception.status === 503) reply.header('retry-after', String(tiles.retryAfterSeconds));
    return reply
      .code(exception.status)
      .type(XML_TYPE)
      .header('cache-control', 'no-store')
      .send(owsExceptionReport(exception.code, exception.message, exception.locator));
  };

  const capabilities = async (request: FastifyRequest, reply: FastifyReply) => {
    const root = base(request);
    const layers = await source.allLayers(Date.now() + settings.capabilitiesTimeoutMs);
    const document = wmtsCapabilities({
      title: settings.title,
      base: root,
      minZoom: tiles.minZoom,
      maxZoom: tiles.maxZoom,
      layers: layers.map(({ layer }) => ({
        layer,
        ranges: Array.from({ length: tiles.maxZoom - tiles.minZoom + 1 }, (_, i) => tileRange(layer.geographic, tiles.minZoom + i, SPILL_PX)),
      })),
    });
    return reply.type(XML_TYPE).header('cache-control', 'no-cache').header('access-control-allow-origin', '*').send(document);
  };

  // A WMTS tile: the layer, style, set and matrix checked as WMTS names them.
  const wmtsTile = async (request: FastifyRequest, reply: FastifyReply, p: { layer: string; style: string; set: string; matrix: string; row: string; col: string }) => {
    if (!LAYER_ID.test(p.layer) || !(await source.layer(p.layer)))
      throw new WmtsException('InvalidParameterValue', `No layer ${p.layer}.`, 'LAYER');
    if (p.style !== DEFAULT_STYLE && p.style !== '') throw new WmtsException('InvalidParameterValue', `The layers have the style ${DEFAULT_STYLE} only.`, 'STYLE');
    if (p.set !== MATRIX_SET) throw new WmtsException('InvalidParameterValue', `The tile matrix set is ${MATRIX_SET}.`, 'TILEMATRIXSET');
    const z = NUMBER.test(p.matrix) ? Number(p.matrix) : NaN;
    if (!(z >= tiles.minZoom && z <= tiles.maxZoom))
      throw new WmtsException('InvalidParameterValue', `TILEMATRIX must be ${tiles.minZoom} to ${tiles.maxZoom}.`, 'TILEMATRIX');
    for (const [name, value] of [['TILEROW', p.row], ['TILECOL', p.col]] as const)
      if (!NUMBER.test(value) || Number(value) >= 2 ** z) throw new WmtsException('TileOutOfRange', `${name} must be 0 to ${2 ** z - 1} at ${z}.`, name);
    try {
      return sendTile(request, reply, await source.tile(p.layer, z, Number(p.col), Number(p.row), 'refuse'));
    } catch (error) {
      if (error instanceof TileError && error.kind === 'outside') throw new WmtsException('TileOutOfRange', error.message, 'TILEROW');
      throw error;
    }
  };

  app.get('/wmts', async (request, reply) => {
    try {
      const params = kvp(request.query);
      const needed = (name: string) => {
        const value = params.get(name);
        if (value === undefined || value === '') throw new WmtsException('MissingParameterValue', `The parameter ${name} is missing.`, name);
        return value;
      };
      if (needed('SERVICE') !== 'WMTS') throw new WmtsException('InvalidParameterValue', 'SERVICE must be WMTS.', 'SERVICE');
      const operation = needed('REQUEST');
      if (operation === 'GetCapabilities') {
        const accepted = params.get('ACCEPTVERSIONS');
        if (accepted !== undefined && accepted !== '' && !accepted.split(',').includes('1.0.0'))
          throw new WmtsException('VersionNegotiationFailed', 'This service speaks WMTS 1.0.0.', 'ACCEPTVERSIONS');
        return await capabilities(request, reply);
      }
      if (operation !== 'GetTile') throw new WmtsException('OperationNotSupported', 'REQUEST must be GetCapabilities or GetTile.', 'REQUEST');
      if (needed('VERSION') !== '1.0.0') throw new WmtsException('InvalidParameterValue', 'VERSION must be 1.0.0.', 'VERSION');
      if (needed('FORMAT') !== WMTS_FORMAT) throw new WmtsException('InvalidParameterValue', `FORMAT must be ${WMTS_FORMAT}.`, 'FORMAT');
      return await wmtsTile(request, reply, {
        layer: needed('LAYER'), style: params.get('STYLE') ?? '', set: needed('TILEMATRIXSET'),
        matrix: needed('TILEMATRIX'), row: needed('TILEROW'), col: needed('TILECOL'),
      });
    } catch (error) {
      return wmtsFailure(request, reply, error);
    }
  });

  app.get('/wmts/1.0.0/WMTSCapabilities.xml', async (request, reply) => {
    try {
      return await capabilities(request, reply);
    } catch (error) {
      return wmtsFailure(request, reply, error);
    }
  });

  app.get<{ Params: { layer: string; style: string; set: string; matrix: string; row: string; file: string } }>(
    '/wmts/:layer/:style/:set/:matrix/:row/:file',
    async (request, reply) => {
      try {
        const { file, ...rest } = request.params;
        const col = /^(.{1,8})\.png$/.exec(file)?.[1];
        if (col === undefined) throw new WmtsException('InvalidParameterValue', `Tiles are served as ${WMTS_FORMAT} (.png).`, 'FORMAT');
        return await wmtsTile(request, reply, { ...rest, col });
      } catch (error) {
        return wmtsFailure(request, reply, error);
      }
    },
  );
}
