// The gateway's settings: its own bounds, and what it says of a database
// beyond what the Orvex server tells (a title), or instead of it.
import fs from 'node:fs';

// What the settings may say of one database. The server tells its CRS and
// extents (GetDbExtent); each setting here overrides what it tells.
export interface DatabaseSettings {
  // The database's CRS as WMS names it, e.g. "EPSG:32637"; with it, bbox.
  // Pictures are drawn in it only.
  crs?: string;
  // Whether the CRS's first axis is the northing (as EPSG:4326 names the
  // latitude first); default false, or what the server tells.
  northingFirst?: boolean;
  // [minEasting, minNorthing, maxEasting, maxNorthing] in that CRS.
  bbox?: [number, number, number, number];
  // [west, south, east, north] in degrees, for EX_GeographicBoundingBox.
  geographicBBox?: [number, number, number, number];
  title?: string; // default: the database name
}

export interface GatewaySettings {
  title: string; // the service's title
  // What is said of the databases, by name. Every database the server
  // names is served, unless neither the server nor this tells its CRS.
  databases: Record<string, DatabaseSettings>;
  dpi: number; // resolution of the pictures asked for (the engine's pen widths are in millimetres)
  cacheControl: string; // Cache-Control of GetMap answers
  maxActive: number; // requests to the server under way at once
  maxQueued: number; // requests waiting for one of those places; past it, 503
  retryAfterSeconds: number; // Retry-After of a 503
  maxLayers: number; // names in LAYERS or QUERY_LAYERS
  maxFeatureCount: number; // FEATURE_COUNT at most
  configTtlMs: number; // how long a database's configuration is kept before it is asked again
  // How long GetCapabilities waits for the server's database names and each
  // database's configuration and extent; a database that is not answered
  // by then is served as last known, or left out.
  capabilitiesTimeoutMs: number;
  // Where clients reach the gateway, for the capabilities' links; default:
  // the request's own address (Host header and path).
  onlineResource?: string;
}

export const DEFAULT_SETTINGS: GatewaySettings = {
  title: 'Orvex WMS',
  databases: {},
  dpi: 96,
  cacheControl: 'public, max-age=300',
  maxActive: 4,
  maxQueued: 32,
  retryAfterSeconds: 1,
  maxLayers: 64,
  maxFeatureCount: 50,
  configTtlMs: 60000,
  capabilitiesTimeoutMs: 2000,
};

function box(value: unknown, what: string): [number, number, number, number] {
  if (!Array.isArray(value) || value.length !== 4 || !value.every((v) => typeof v === 'number' && Number.isFinite(v)))
    throw new Error(`${what} must be four finite numbers`);
  const [a, b, c, d] = value as number[];
  if (!(a < c && b < d)) throw new Error(`${what} must have its minimums below its maximums`);
  return [a, b, c, d];
}

// Settings from an object (a parsed JSON file), checked, over the defaults.
export function makeSettings(input: Partial<GatewaySettings> = {}): GatewaySettings {
  const settings: GatewaySettings = { ...DEFAULT_SETTINGS, ...input, databases: {} };
  for (const [name, db] of Object.entries(input.databases ?? {})) {
    if (typeof db !== 'object' || db === null) throw new Error(`databases.${name} must be an object`);
    if (db.crs !== undefined && (typeof db.crs !== 'string' || !/^EPSG:[0-9]{1,9}$/.test(db.crs)))
      throw new Error(`databases.${name}.crs must be "EPSG:<code>"`);
    if (db.crs !== undefined && db.bbox === undefined) throw new Error(`databases.${name}.bbox must be given with its crs`);
    if (db.northingFirst !== undefined && typeof db.northingFirst !== 'boolean') throw new Error(`databases.${name}.northingFirst must be true or false`);
    if (db.title !== undefined && typeof db.title !== 'string') throw new Error(`databases.${name}.title must be a text`);
    settings.databases[name] = {
      crs: db.crs,
      northingFirst: db.northingFirst,
      bbox: db.bbox === undefined ? undefined : box(db.bbox, `databases.${name}.bbox`),
      geographicBBox: db.geographicBBox === undefined ? undefined : box(db.geographicBBox, `databases.${name}.geographicBBox`),
      title: db.title,
    };
  }
  for (const key of ['dpi', 'maxActive', 'maxQueued', 'retryAfterSeconds', 'maxLayers', 'maxFeatureCount', 'configTtlMs', 'capabilitiesTimeoutMs'] as const)
    if (!Number.isInteger(settings[key]) || settings[key] < 0) throw new Error(`${key} must be a whole number`);
  if (settings.capabilitiesTimeoutMs < 1 || settings.capabilitiesTimeoutMs > 600000) throw new Error('capabilitiesTimeoutMs must be 1..600000');
  if (settings.dpi < 10 || settings.dpi > 2400) throw new Error('dpi must be 10..2400');
  if (settings.maxActive < 1) throw new Error('maxActive must be at least 1');
  return settings;
}

export function readSettings(file: string): GatewaySettings {
  return makeSettings(JSON.parse(fs.readFileSync(file, 'utf8')) as Partial<GatewaySettings>);
}
