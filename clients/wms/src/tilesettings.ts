// The tile service's settings: the "tiles" object of the gateway's settings
// file, over these defaults.
import os from 'node:os';
import path from 'node:path';

import { MAX_ZOOM } from './tilegrid.js';

export interface TileSettings {
  // Where tiles are kept on disk (a folder of its own, which several
  // gateways may share); null keeps none.
  cacheDir: string | null;
  // The cache's size on disk at most, in bytes (each file counted by the
  // blocks it takes); past it, the tiles used least lately are removed.
  maxCacheBytes: number;
  minZoom: number;
  maxZoom: number; // at most 22
  // Tiles a side of the block drawn at once (a meta-tile) when the server
  // cuts tiles from a picture; 1 draws each tile on its own.
  metaTiles: number;
  // Pixels drawn around a meta-tile and left out of its tiles, so that
  // symbols and labels across its edge are drawn whole.
  metaMargin: number;
  maxDraws: number; // meta-tiles drawn at once
  maxQueued: number; // meta-tiles waiting to be drawn; one more is refused (503)
  // How long a database's version (its configuration and extent, hashed)
  // is trusted before the server is asked again; tiles of the version
  // before are served meanwhile.
  versionTtlMs: number;
  cacheControl: string; // Cache-Control of tiles
  // How often the cache's folder is read again for what other gateways
  // put in it or took from it.
  rescanMs: number;
  // The gateway's root as clients reach it, e.g. "https://maps.example.org";
  // default: the request's own Host header.
  publicUrl?: string;
  retryAfterSeconds: number; // Retry-After of a 503
  // The longest a request waits for its meta-tile to be drawn (by this
  // gateway or another sharing the cache) before it is answered 503.
  drawTimeoutMs: number;
  // Mixed into every layer's version: a new value is a new set of tiles,
  // for data changed in place (which neither the configuration nor the
  // extent shows).
  versionSalt: string;
}

export const DEFAULT_TILE_SETTINGS: TileSettings = {
  cacheDir: path.join(os.tmpdir(), 'orvex-tiles'),
  maxCacheBytes: 512 * 1024 * 1024,
  minZoom: 0,
  maxZoom: MAX_ZOOM,
  metaTiles: 4,
  metaMargin: 64,
  maxDraws: 2,
  maxQueued: 64,
  versionTtlMs: 60000,
  cacheControl: 'public, max-age=300',
  rescanMs: 300000,
  retryAfterSeconds: 1,
  drawTimeoutMs: 60000,
  versionSalt: '',
};

const WHOLE: Array<[keyof TileSettings, number, number]> = [
  ['maxCacheBytes', 1024 * 1024, Number.MAX_SAFE_INTEGER],
  ['minZoom', 0, MAX_ZOOM],
  ['maxZoom', 0, MAX_ZOOM],
  ['metaTiles', 1, 8],
  ['metaMargin', 0, 512],
  ['maxDraws', 1, 64],
  ['maxQueued', 0, 10000],
  ['versionTtlMs', 10, 24 * 3600 * 1000],
  ['rescanMs', 1000, 24 * 3600 * 1000],
  ['retryAfterSeconds', 0, 3600],
  ['drawTimeoutMs', 100, 600000],
];

export function makeTileSettings(input: Partial<TileSettings> = {}): TileSettings {
  if (typeof input !== 'object' || input === null) throw new Error('tiles must be an object');
  const settings: TileSettings = { ...DEFAULT_TILE_SETTINGS, ...input };
  for (const [key, least, most] of WHOLE) {
    const value = settings[key];
    if (typeof value !== 'number' || !Number.isInteger(value) || value < least || value > most)
      throw new Error(`tiles.${key} must be a whole number from ${least} to ${most}`);
  }
  if (settings.minZoom > settings.maxZoom) throw new Error('tiles.minZoom must not be above tiles.maxZoom');
  if (settings.cacheDir !== null && (typeof settings.cacheDir !== 'string' || settings.cacheDir === ''))
    throw new Error('tiles.cacheDir must be a folder, or null for no cache');
  if (typeof settings.cacheControl !== 'string') throw new Error('tiles.cacheControl must be a text');
  if (typeof settings.versionSalt !== 'string' || settings.versionSalt.length > 256) throw new Error('tiles.versionSalt must be a text of 256 characters at most');
  if (settings.publicUrl !== undefined) {
    let url: URL;
    try {
      url = new URL(settings.publicUrl);
    } catch {
      throw new Error('tiles.publicUrl must be an http or https URL');
    }
    if (url.protocol !== 'http:' && url.protocol !== 'https:') throw new Error('tiles.publicUrl must be an http or https URL');
    settings.publicUrl = url.href.replace(/\/+$/, '');
  }
  return settings;
}
