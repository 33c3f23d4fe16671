// Where tiles come from: the tile layers the server's databases make, each
// database's version, and tiles from the cache or drawn by the server in
// blocks (meta-tiles) where it cuts them, else one at a time.
//
// A tile layer is a database (all its configuration's layers drawn in
// order) or one of its configuration's layers; in URLs "DB" and
// "DB~LAYERID", the WMS's "DB" and "DB:LAYERID" in a form that needs no
// escaping in a URL, a file name or a WMTS template. Names of other
// characters than letters, digits, "_", "-" and "." are not served as tiles.
//
// A database's version is a digest of what the server tells of it (its
// configuration's text and its extent, with the data's version where the
// server tells one) and of how its tiles are drawn; the
// cache keeps each version's tiles apart, so a change in any of them is
// a new set of tiles. It is asked again every versionTtlMs, while the
// version known is used meanwhile.
import crypto from 'node:crypto';

import { DbExtent, OrvexClient, OrvexError, XmlElement, element, parseXml, writeXml } from 'orvex-client';

import { Gate } from './gate.js';
import { DatabaseSettings, GatewaySettings } from './settings.js';
import { CachedTile, TileCache } from './tilecache.js';
import { Box, HALF_WORLD, TILE_SIZE, TileRange, inRange, resolution, tileRange } from './tilegrid.js';
import { TileSettings } from './tilesettings.js';

// How the tiles are drawn; a change here is a new version of every layer.
const DRAWING_REVISION = 1;
// Pixels beyond a database's box where what is drawn at its edge may still
// show (a symbol, a label): tiles within them are drawn, those beyond are
// the empty tile.
export const SPILL_PX = 256;
// A failed lookup is kept this long, so that a burst asks the server once.
const FAILURE_TTL_MS = 1000;
// How often a request waiting for another gateway's meta-tile looks for it.
const POLL_MS = 50;

const NAME_PART = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$/;
export const LAYER_ID = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}(~[A-Za-z0-9_][A-Za-z0-9_.-]{0,63})?$/;

export interface TileLayer {
  id: string; // "DB" or "DB~LAYERID"
  wmsName: string; // "DB" or "DB:LAYERID"
  db: string;
  title: string;
  paint: XmlElement[];
  geographic: Box; // [west, south, east, north]
}

// What is known of a database's tiles at one version.
export interface DbTiles {
  db: string;
  version: string;
  layers: TileLayer[];
  metaTiles: number; // tiles a side of a block drawn at once; 1 when the server does not cut tiles
  metaMargin: number;
  read: number; // when it was read (ms)
  blank?: Promise<Buffer>; // the empty tile, drawn once
}

export interface Tile extends CachedTile {
  state: 'hit' | 'miss' | 'empty';
}

// A block of tiles drawn in one picture: columns c0..c1 and rows r0..r1
// of zoom z, in the meta-tile (mx, my).
export interface Block {
  z: number;
  mx: number;
  my: number;
  c0: number;
  c1: number;
  r0: number;
  r1: number;
}

// Why a tile is not given; status is the HTTP status to answer with.
export class TileError extends Error {
  constructor(
    readonly kind: 'busy' | 'unknown' | 'outside' | 'invalid',
    message: string,
    readonly status: number,
  ) {
    super(message);
  }
}

// A database that is not served: neither the server nor the settings tell its box.
class UnplacedError extends Error {}

const sleep = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

// A lookup kept for a while: the last value read, and one read under way.
interface Kept<T> {
  last?: T;
  readAt: number;
  pending?: Promise<T>;
  failedAt?: number;
  error?: unknown;
}

export interface TileSourceOptions {
  client: OrvexClient;
  settings: GatewaySettings;
  tiles: TileSettings;
  cache?: TileCache;
  log?: { warn(fields: object, message: string): void };
}

export class TileSource {
  readonly client: OrvexClient;
  readonly settings: GatewaySettings;
  readonly tiles: TileSettings;
  readonly cache: TileCache | undefined;
  private readonly log: { warn(fields: object, message: string): void };
  private readonly gate: Gate;
  private names: Kept<string[]> = { readAt: 0 };
  private readonly dbs = new Map<string, Kept<DbTiles | undefined>>();
  private readonly drawing = new Map<string, Promise<Map<string, CachedTile>>>();
  private waitingRequests = 0;
  // Counted for the tests and the benchmark: pictures asked of the server.
  drawn = { pictures: 0, tiles: 0 };

  constructor(options: TileSourceOptions) {
    this.client = options.client;
    this.settings = options.settings;
    this.tiles = options.tiles;
    this.cache = options.cache;
    this.log = options.log ?? { warn: () => {} };
    // A bounded queue of draws, each wait drawTimeoutMs at most.
    this.gate = new Gate(this.tiles.maxDraws, this.tiles.maxQueued, () => new TileError('busy', 'The tile service is busy; try again soon.', 503), this.tiles.drawTimeoutMs);
  }

  get load() {
    return { ...this.gate.load, blocks: this.drawing.size, waitingRequests: this.waitingRequests };
  }

  // A value kept for ttl: the last one while a new one is read (once the
  // ttl is past), or the one being read when none was.
  private async kept<T>(entry: Kept<T>, ttl: number, read: () => Promise<T>): Promise<T> {
    const now = Date.now();
    const fresh = entry.readAt > 0 && now - entry.readAt < ttl;
    const failedLately = entry.failedAt !== undefined && now - entry.failedAt < FAILURE_TTL_MS;
    if (!fresh && !entry.pending && !failedLately) {
      const pending = read().then(
        (value) => {
          entry.last = value;
          entry.readAt = Date.now();
          entry.failedAt = entry.error = undefined;
          return value;
        },
        (error: unknown) => {
          entry.failedAt = Date.now();
          entry.error = error;
          throw error;
        },
      );
      entry.pending = pending;
      void pending.catch(() => {}).finally(() => {
        if (entry.pending === pending) entry.pending = undefined;
      });
    }
    if (entry.readAt > 0) return entry.last as T;
    if (entry.pending) return entry.pending;
    throw entry.error;
  }

  private dbNames(): Promise<string[]> {
    return this.kept(this.names, this.tiles.versionTtlMs, () => this.client.getDbNames());
  }

  private ownSettings(db: string): DatabaseSettings {
    return Object.hasOwn(this.settings.databases, db) ? this.settings.databases[db] : {};
  }

  // A database's tiles as known now; none when it is not served.
  async dbTiles(db: string): Promise<DbTiles | undefined> {
    if (!NAME_PART.test(db)) return undefined;
    if (!(await this.dbNames()).includes(db)) return undefined;
    let entry = this.dbs.get(db);
    if (!entry) this.dbs.set(db, (entry = { readAt: 0 }));
    return this.kept(entry, this.tiles.versionTtlMs, () =>
      this.readDb(db).catch((error: unknown) => {
        if (error instanceof UnplacedError) return undefined;
        throw error;
      }),
    );
  }

  // The layer of an identifier, and its database's tiles.
  async layer(id: string): Promise<{ layer: TileLayer; info: DbTiles } | undefined> {
    if (!LAYER_ID.test(id)) return undefined;
    const info = await this.dbTiles(id.split('~')[0]);
    const layer = info?.layers.find((l) => l.id === id);
    return info && layer ? { layer, info } : undefined;
  }

  // Every tile layer, for the capabilities: the databases the server
  // names, a few at a time, each waited for until `deadline` at most; one
  // that fails or is late is left out, as last read if it ever was.
  async allLayers(deadline: number): Promise<Array<{ layer: TileLayer; info: DbTiles }>> {
    const names = await Promise.race([
      this.dbNames(),
      sleep(Math.max(0, deadline - Date.now())).then(() => {
        throw new OrvexError('TIMEOUT', 'the server did not name its databases in time');
      }),
    ]);
    const result: Array<DbTiles | undefined> = new Array(names.length);
    let next = 0;
    const worker = async () => {
      while (next < names.length) {
        const i = next++;
        let timer: NodeJS.Timeout | undefined;
        const late = new Promise<undefined>((resolve) => {
          timer = setTimeout(() => resolve(undefined), Math.max(0, deadline - Date.now()));
        });
        result[i] = await Promise.race([this.dbTiles(names[i]).catch(() => this.dbs.get(names[i])?.last), late]);
        clearTimeout(timer);
      }
    };
    await Promise.all(Array.from({ length: Math.min(4, names.length) }, worker));
    return result.flatMap((info) => (info ? info.layers.map((layer) => ({ layer, info })) : []));
  }

  // Reads a database from the server: its configuration, its extent, and
  // whether the server cuts tiles; their digest is its version.
  private async readDb(db: string): Promise<DbTiles> {
    const own = this.ownSettings(db);
    const config = await this.client.getDbConfiguration(db);
    let extent: DbExtent | undefined;
    try {
      extent = await this.client.getDbExtent(db);
    } catch (error) {
      // A database whose layers have no EPSG code has no extent.
      if (!(error instanceof OrvexError && error.code === 'REQUEST_FAILED')) throw error;
    }
    const g = extent?.geographic;
    const geographic: Box | undefined = own.geographicBBox ?? (g ? [g.west, g.south, g.east, g.north] : undefined);
    if (!geographic) throw new UnplacedError(`neither the server nor the settings tell where ${db} lies`);
    const metaTiles = this.tiles.metaTiles > 1 || this.tiles.metaMargin > 0 ? await this.cutsTiles(db, geographic) : false;
    const blockSide = metaTiles ? this.tiles.metaTiles : 1;
    const metaMargin = metaTiles ? this.tiles.metaMargin : 0;
    const version = crypto
      .createHash('sha256')
      .update(
        JSON.stringify({
          revision: DRAWING_REVISION,
          spill: SPILL_PX,
          salt: this.tiles.versionSalt,
          configuration: writeXml(config.root),
          extent: extent ?? null,
          geographic,
          dpi: this.settings.dpi,
          blockSide,
          metaMargin,
        }),
      )
      .digest('hex')
      .slice(0, 16);
    const layers: TileLayer[] = [];
    const title = own.title ?? db;
    layers.push({ id: db, wmsName: db, db, title, paint: config.layers.flatMap((l) => l.paint), geographic });
    for (const layer of config.layers) {
      if (!NAME_PART.test(layer.id)) {
        this.log.warn({ db, layer: layer.id }, `The layer ${db}:${layer.id} is not served as tiles: its id is not a letters, digits, "_", "-" and "." name`);
        continue;
      }
      layers.push({ id: `${db}~${layer.id}`, wmsName: `${db}:${layer.id}`, db, title: layer.caption || layer.id, paint: layer.paint, geographic });
    }
    if (this.cache) for (const layer of layers) await this.cache.setCurrent(layer.id, version);
    return { db, version, layers, metaTiles: blockSide, metaMargin, read: Date.now() };
  }

  // Whether the server cuts a picture into tiles (TileSize and the rest),
  // asked with a picture of 2 x 2 one-pixel tiles and nothing drawn.
  private async cutsTiles(db: string, [west, south, east, north]: Box): Promise<boolean> {
    const lon = (west + east) / 2, lat = (south + north) / 2;
    const x = (6378137 * lon * Math.PI) / 180;
    const y = 6378137 * Math.log(Math.tan(Math.PI / 4 + (lat * Math.PI) / 360));
    const request = element(
      'MakeImage',
      {
        DbName: db, Format: 'PNG', Width: 2, Height: 2, DPI: this.settings.dpi, ZoomScale: 0.0254 / this.settings.dpi,
        CenterX: y, CenterY: x, Crs: 'EPSG:3857', TileSize: 1, TileColumns: 2, TileRows: 2, TileMargin: 0,
      },
      [element('Paint')],
    );
    const reply = parseXml(await this.client.request(writeXml(request)));
    return reply.children.filter((c) => c.name === 'Image' && c.attributes.Column !== undefined).length === 4;
  }

  // The tiles of a layer at zoom z that are drawn; others are empty.
  range(layer: TileLayer, z: number): TileRange {
    return tileRange(layer.geographic, z, SPILL_PX);
  }

  // The block of tiles drawn with tile (x, y): its meta-tile, clamped to
  // the tile matrix and to the tiles that are drawn.
  block(info: DbTiles, layer: TileLayer, z: number, x: number, y: number): Block {
    const side = Math.min(info.metaTiles, 2 ** z);
    const mx = Math.floor(x / side), my = Math.floor(y / side);
    const range = this.range(layer, z);
    return {
      z, mx, my,
      c0: Math.max(mx * side, range.minCol),
      c1: Math.min(mx * side + side - 1, range.maxCol),
      r0: Math.max(my * side, range.minRow),
      r1: Math.min(my * side + side - 1, range.maxRow),
    };
  }

  checkTile(z: number, x: number, y: number): void {
    if (!(Number.isInteger(z) && z >= this.tiles.minZoom && z <= this.tiles.maxZoom))
      throw new TileError('invalid', `The zoom must be a whole number from ${this.tiles.minZoom} to ${this.tiles.maxZoom}.`, 404);
    const side = 2 ** z;
    if (!(Number.isInteger(x) && Number.isInteger(y) && x >= 0 && y >= 0 && x < side && y < side))
      throw new TileError('outside', `Zoom ${z} has columns and rows 0 to ${side - 1}.`, 404);
  }

  // A tile of a layer: from the cache, or drawn (with its block). A tile
  // beyond what is drawn is the empty tile, or, when `outside` is 'refuse',
  // a TileError.
  async tile(id: string, z: number, x: number, y: number, outside: 'empty' | 'refuse' = 'empty'): Promise<Tile> {
    this.checkTile(z, x, y);
    const found = await this.layer(id);
    if (!found) throw new TileError('unknown', `No tile layer ${id}.`, 404);
    const { layer, info } = found;
    if (!inRange(this.range(layer, z), x, y)) {
      if (outside === 'refuse') throw new TileError('outside', `The tile lies beyond the layer ${id} at zoom ${z}.`, 400);
      return { data: await this.emptyTile(info), modified: new Date(info.read), state: 'empty' };
    }
    const cached = await this.cache?.get(layer.id, info.version, z, x, y).catch((error: unknown) => {
      this.log.warn({ err: (error as Error).message }, 'The tile cache could not be read');
      return undefined;
    });
    if (cached) return { ...cached, state: 'hit' };
    // Every request waiting for a draw is counted, and bounded.
    if (this.waitingRequests >= 16 * (this.tiles.maxDraws + this.tiles.maxQueued))
      throw new TileError('busy', 'The tile service is busy; try again soon.', 503);
    ++this.waitingRequests;
    try {
      const tiles = await this.drawBlock(info, layer, this.block(info, layer, z, x, y));
      const tile = tiles.get(`${x}/${y}`);
      if (!tile) throw new OrvexError('BAD_REPLY', 'the server did not send the tile asked for');
      return { ...tile, state: 'miss' };
    } finally {
      --this.waitingRequests;
    }
  }

  // The tile where nothing is drawn, drawn once for a version.
  private emptyTile(info: DbTiles): Promise<Buffer> {
    if (!info.blank) {
      const blank = this.gate.run(() =>
        this.client.makeImage({
          db: info.db, format: 'PNG', width: TILE_SIZE, height: TILE_SIZE, dpi: this.settings.dpi,
          zoomScale: 0.0254 / this.settings.dpi / resolution(0), centerX: 0, centerY: 0, crs: 'EPSG:3857', paint: [],
        }),
      );
      info.blank = blank;
      blank.catch(() => {
        if (info.blank === blank) info.blank = undefined;
      });
    }
    return info.blank;
  }

  // Whether every tile of a block is in the cache at the version.
  async blockCached(info: DbTiles, layer: TileLayer, block: Block): Promise<boolean> {
    if (!this.cache) return false;
    for (let row = block.r0; row <= block.r1; ++row)
      for (let col = block.c0; col <= block.c1; ++col) if (!(await this.cache.has(layer.id, info.version, block.z, col, row))) return false;
    return true;
  }

  // Draws a block once, however many ask for its tiles at once here or in
  // other gateways sharing the cache, and keeps its tiles.
  drawBlock(info: DbTiles, layer: TileLayer, block: Block): Promise<Map<string, CachedTile>> {
    const key = `${layer.id}/${info.version}/${block.z}/${block.mx}/${block.my}`;
    const under = this.drawing.get(key);
    if (under) return under;
    if (this.drawing.size >= this.tiles.maxDraws + this.tiles.maxQueued)
      return Promise.reject(new TileError('busy', 'The tile service is busy; try again soon.', 503));
    const drawing = this.drawOnce(info, layer, block).finally(() => this.drawing.delete(key));
    this.drawing.set(key, drawing);
    return drawing;
  }

  private async drawOnce(info: DbTiles, layer: TileLayer, block: Block): Promise<Map<string, CachedTile>> {
    const cache = this.cache;
    const lock = `${block.mx}-${block.my}`;
    let claimed = false;
    if (cache) {
      const deadline = Date.now() + this.tiles.drawTimeoutMs;
      for (;;) {
        // Drawn by another gateway meanwhile.
        if (await this.blockCached(info, layer, block)) {
          const tiles = await this.readBlock(info, layer, block);
          if (tiles) return tiles;
        }
        claimed = await cache.claim(layer.id, info.version, block.z, lock, this.tiles.drawTimeoutMs).catch((error: unknown) => {
          this.log.warn({ err: (error as Error).message }, 'The tile cache could not claim a meta-tile; it is drawn unclaimed');
          return true;
        });
        // Drawn by the gateway that held the claim just before. A read that
        // fails gives the claim back, so that no gateway waits for it.
        if (claimed) {
          let tiles: Map<string, CachedTile> | undefined;
          try {
            if (await this.blockCached(info, layer, block)) tiles = await this.readBlock(info, layer, block);
          } catch (error) {
            await cache.release(layer.id, info.version, block.z, lock);
            throw error;
          }
          if (tiles) {
            await cache.release(layer.id, info.version, block.z, lock);
            return tiles;
          }
        }
        if (claimed) break;
        if (Date.now() > deadline) throw new TileError('busy', 'Another gateway is drawing the tile; try again soon.', 503);
        await sleep(POLL_MS);
      }
    }
    try {
      const pictures = await this.gate.run(() => this.render(info, layer, block));
      const tiles = new Map<string, CachedTile>();
      await Promise.all(
        [...pictures].map(async ([where, data]) => {
          const [x, y] = where.split('/').map(Number);
          let modified = new Date();
          if (cache)
            modified = await cache.put(layer.id, info.version, block.z, x, y, data).catch((error: unknown) => {
              this.log.warn({ err: (error as Error).message }, 'The tile cache could not keep a tile');
              return modified;
            });
          tiles.set(where, { data, modified });
        }),
      );
      return tiles;
    } finally {
      if (claimed && cache) await cache.release(layer.id, info.version, block.z, lock);
    }
  }

  private async readBlock(info: DbTiles, layer: TileLayer, block: Block): Promise<Map<string, CachedTile> | undefined> {
    const tiles = new Map<string, CachedTile>();
    for (let row = block.r0; row <= block.r1; ++row)
      for (let col = block.c0; col <= block.c1; ++col) {
        const tile = await this.cache!.get(layer.id, info.version, block.z, col, row);
        if (!tile) return undefined;
        tiles.set(`${col}/${row}`, tile);
      }
    return tiles;
  }

  // The server's pictures of a block's tiles, by "x/y": one picture cut
  // into tiles inside a margin, or, where the server does not cut them,
  // the block's single tile.
  private async render(info: DbTiles, layer: TileLayer, block: Block): Promise<Map<string, Buffer>> {
    const columns = block.c1 - block.c0 + 1, rows = block.r1 - block.r0 + 1;
    const res = resolution(block.z);
    const dpi = this.settings.dpi;
    // The block's centre in Mercator metres.
    const centerX = -HALF_WORLD + (block.c0 + columns / 2) * TILE_SIZE * res;
    const centerY = HALF_WORLD - (block.r0 + rows / 2) * TILE_SIZE * res;
    const zoomScale = 0.0254 / dpi / res;
    ++this.drawn.pictures;
    const result = new Map<string, Buffer>();
    if (info.metaTiles === 1 && info.metaMargin === 0) {
      const picture = await this.client.makeImage({
        db: info.db, format: 'PNG', width: TILE_SIZE, height: TILE_SIZE, dpi, zoomScale,
        centerX: centerY, centerY: centerX, crs: 'EPSG:3857', paint: layer.paint,
      });
      result.set(`${block.c0}/${block.r0}`, picture);
      ++this.drawn.tiles;
      return result;
    }
    const margin = info.metaMargin;
    const request = element(
      'MakeImage',
      {
        DbName: info.db, Format: 'PNG', Width: columns * TILE_SIZE + 2 * margin, Height: rows * TILE_SIZE + 2 * margin,
        DPI: dpi, ZoomScale: zoomScale, CenterX: centerY, CenterY: centerX, Crs: 'EPSG:3857',
        TileSize: TILE_SIZE, TileColumns: columns, TileRows: rows, TileMargin: margin,
      },
      [element('Paint', {}, layer.paint)],
    );
    const reply = parseXml(await this.client.request(writeXml(request)));
    for (const image of reply.children) {
      if (image.name !== 'Image') continue;
      const column = Number(image.attributes.Column), row = Number(image.attributes.Row);
      if (!(Number.isInteger(column) && Number.isInteger(row) && column >= 0 && column < columns && row >= 0 && row < rows))
        throw new OrvexError('BAD_REPLY', 'the server sent a tile outside the block asked for');
      result.set(`${block.c0 + column}/${block.r0 + row}`, Buffer.from(image.text, 'base64'));
    }
    if (result.size !== columns * rows) throw new OrvexError('BAD_REPLY', `the server sent ${result.size} tiles of ${columns * rows}`);
    this.drawn.tiles += result.size;
    return result;
  }
}
