// The WMS 1.3.0 and 1.1.1 gateway as a Fastify plugin: GetCapabilities,
// GetMap and GetFeatureInfo turned into the Orvex server's GetDbNames,
// GetDbConfiguration, GetDbExtent, MakeImage and point Search. Everything in
// a request is checked and bounded here before anything is asked of the
// server. Each database is served in its own CRS, where the server's
// requests are as they always were, and in EPSG:3857, EPSG:4326 and CRS:84,
// which the server draws and searches in when asked (their Crs attribute).
import crypto from 'node:crypto';
import net from 'node:net';

import { FastifyBaseLogger, FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { DbExtent, ImageFormat, OrvexClient, OrvexError, XmlElement } from 'orvex-client';

import { DatabaseSettings, GatewaySettings, makeSettings } from './settings.js';

export interface GatewayOptions {
  client: OrvexClient;
  settings?: Partial<GatewaySettings>;
}

// The engine's picture bounds, checked before a request is sent.
export const PICTURE_LIMITS = { maxSide: 8192, maxPixels: 16 * 1024 * 1024, maxZoom: 1e6 };

const FORMATS: Record<string, ImageFormat> = { 'image/png': 'PNG', 'image/jpeg': 'JPEG', 'image/gif': 'GIF' };
// application/json and application/geo+json are the same GeoJSON.
const INFO_FORMATS = ['text/html', 'application/json', 'application/geo+json', 'text/plain'];
const XML_TYPE = 'text/xml; charset=utf-8';
// WMS 1.1.1's own types: its exceptions' (as its clients compare it, whole)
// and its capabilities'.
const SE_XML_TYPE = 'application/vnd.ogc.se_xml';
const WMS_XML_TYPE = 'application/vnd.ogc.wms_xml';

// The versions spoken. A request names its version (GetCapabilities
// negotiates one); 1.3.0 when it names none.
type Version = '1.1.1' | '1.3.0';

// What a GetMap's failure is answered with: the exception report, or a
// picture of the size and format asked for with nothing drawn on it (an
// INIMAGE picture is that blank picture too). Either version's names are
// taken in either version.
type ExceptionMode = 'xml' | 'blank';
const EXCEPTION_MODES: Record<string, ExceptionMode> = {
  XML: 'xml',
  INIMAGE: 'blank',
  BLANK: 'blank',
  'application/vnd.ogc.se_xml': 'xml',
  'application/vnd.ogc.se_inimage': 'blank',
  'application/vnd.ogc.se_blank': 'blank',
};

// The CRSs every database is served in beside its own; the server draws and
// searches in them when asked.
const COMMON_CRS = ['EPSG:3857', 'EPSG:4326', 'CRS:84'];
const GEOGRAPHIC_CRS = ['EPSG:4326', 'CRS:84'];

// A WMS exception: its code (one of the standard's, or none) and text.
export class WmsException extends Error {
  constructor(
    readonly code: string | undefined,
    message: string,
    readonly status = 400,
  ) {
    super(message);
  }
}

function escapeXml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]!);
}

export function exceptionReport(code: string | undefined, message: string, version: Version = '1.3.0'): string {
  const attribute = code ? ` code="${escapeXml(code)}"` : '';
  if (version === '1.1.1')
    return (
      '<?xml version="1.0" encoding="UTF-8"?>\n<ServiceExceptionReport version="1.1.1">\n' +
      `<ServiceException${attribute}>${escapeXml(message)}</ServiceException>\n</ServiceExceptionReport>\n`
    );
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<ServiceExceptionReport version="1.3.0" xmlns="http://www.opengis.net/ogc" ' +
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
    'xsi:schemaLocation="http://www.opengis.net/ogc http://schemas.opengis.net/wms/1.3.0/exceptions_1_3_0.xsd">\n' +
    `<ServiceException${attribute}>${escapeXml(message)}</ServiceException>\n</ServiceExceptionReport>\n`
  );
}

// What a client is told when the Orvex server could not answer: never its
// internals, which its own log keeps.
function serverFailure(error: unknown): WmsException {
  if (error instanceof WmsException) return error;
  if (error instanceof OrvexError) {
    switch (error.code) {
      case 'CONNECT_FAILED':
      case 'CONNECTION_CLOSED':
        return new WmsException(undefined, 'The map server is not answering.', 503);
      case 'TIMEOUT':
        return new WmsException(undefined, 'The map server took too long to answer.', 504);
      case 'REQUEST_FAILED':
        return new WmsException(undefined, 'The map server could not carry out the request (its log says why).', 502);
      default:
        return new WmsException(undefined, 'The map server sent a reply that could not be read.', 502);
    }
  }
  return new WmsException(undefined, 'The gateway failed to answer.', 500);
}

// A bound on the requests to the server: maxActive under way, maxQueued
// waiting; past that, a 503.
class Gate {
  private active = 0;
  private readonly waiting: Array<() => void> = [];
  constructor(
    private readonly maxActive: number,
    private readonly maxQueued: number,
  ) {}

  async run<T>(work: () => Promise<T>): Promise<T> {
    if (this.active >= this.maxActive) {
      if (this.waiting.length >= this.maxQueued) throw new WmsException(undefined, 'The gateway is busy; try again soon.', 503);
      await new Promise<void>((wake) => this.waiting.push(wake));
    } else ++this.active;
    try {
      return await work();
    } finally {
      const next = this.waiting.shift();
      if (next) next();
      else --this.active;
    }
  }
}

// Query parameters by upper-case name, as WMS names are case-insensitive.
type Params = Map<string, string>;

function readParams(query: unknown): Params {
  const params: Params = new Map();
  for (const [name, value] of Object.entries((query ?? {}) as Record<string, string | string[]>))
    params.set(name.toUpperCase(), Array.isArray(value) ? value[value.length - 1] : String(value));
  return params;
}

function required(params: Params, name: string): string {
  const value = params.get(name);
  if (value === undefined || value === '') throw new WmsException(undefined, `The parameter ${name} is missing.`);
  return value;
}

function wholeNumber(params: Params, name: string, min: number, max: number): number {
  const text = required(params, name);
  const value = /^[0-9]{1,9}$/.test(text) ? Number(text) : NaN;
  if (!(value >= min && value <= max)) throw new WmsException(undefined, `${name} must be a whole number from ${min} to ${max}.`);
  return value;
}

type Box = [number, number, number, number];

// The version a GetCapabilities answers in: the one asked for when it is
// spoken, else the highest spoken below it, else the lowest; 1.3.0 when none
// (or no version number) is asked for.
function negotiate(asked: string | undefined): Version {
  const match = asked === undefined ? null : /^([0-9]{1,4})\.([0-9]{1,4})\.([0-9]{1,4})$/.exec(asked);
  if (!match) return '1.3.0';
  const [major, minor] = match.slice(1).map(Number);
  return major < 1 || (major === 1 && minor < 3) ? '1.1.1' : '1.3.0';
}

// The version a GetMap or GetFeatureInfo names (VERSION, or WMTVER as the
// oldest clients call it); 1.3.0 when it names none or one not spoken.
function namedVersion(params: Params): Version {
  return (params.get('VERSION') ?? params.get('WMTVER')) === '1.1.1' ? '1.1.1' : '1.3.0';
}

// Spherical Mercator (EPSG:3857) of a box in degrees [west, south, east,
// north], its latitudes held within the projection's square world.
const EARTH_RADIUS = 6378137;
const MERCATOR_LATITUDE = 85.0511287798066;
export function mercatorBox([west, south, east, north]: Box): Box {
  const x = (lon: number) => (EARTH_RADIUS * lon * Math.PI) / 180;
  const y = (lat: number) => {
    const held = Math.max(-MERCATOR_LATITUDE, Math.min(MERCATOR_LATITUDE, lat));
    return EARTH_RADIUS * Math.log(Math.tan(Math.PI / 4 + (held * Math.PI) / 360));
  };
  return [x(west), y(south), x(east), y(north)];
}

// The CRS as GeoJSON's "crs" member names it; none for a geographic CRS,
// which is GeoJSON's own (longitude first).
function geoJsonCrs(crs: string): object | undefined {
  if (GEOGRAPHIC_CRS.includes(crs)) return undefined;
  const epsg = /^EPSG:([0-9]+)$/.exec(crs);
  return epsg ? { type: 'name', properties: { name: `urn:ogc:def:crs:EPSG::${epsg[1]}` } } : undefined;
}

const ENTITIES: Record<string, string> = { amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", nbsp: '\u00a0' };

function decodeEntities(text: string): string {
  return text.replace(/&(#[0-9]{1,7}|#[xX][0-9A-Fa-f]{1,6}|[A-Za-z]{2,8});/g, (whole, name: string) => {
    if (name[0] !== '#') return ENTITIES[name] ?? whole;
    const code = name[1] === 'x' || name[1] === 'X' ? parseInt(name.slice(2), 16) : parseInt(name.slice(1), 10);
    return code > 0 && code <= 0x10ffff && !(code >= 0xd800 && code <= 0xdfff) ? String.fromCodePoint(code) : whole;
  });
}

// An object's display HTML as plain text: a line for each line break or
// block it shows, tags left out, entities read, each line's spaces folded.
export function htmlToText(html: string): string {
  const text = html
    .replace(/<!--[\s\S]*?-->/g, '')
    .replace(/<(script|style)\b[^>]*>[\s\S]*?<\/\1\s*>/gi, '')
    .replace(/<\/?(br|p|div|li|tr|h[1-6]|table|ul|ol|dt|dd)\b[^>]*>/gi, '\n')
    .replace(/<\/t[dh]\s*>/gi, ' ')
    .replace(/<[^>]*>/g, '');
  return decodeEntities(text)
    .split('\n')
    .map((line) => line.replace(/[\s\u00a0]+/g, ' ').trim())
    .filter((line) => line !== '')
    .join('\n');
}

// What a GetMap's ground is to be: TRANSPARENT (TRUE or FALSE, in any
// letter case) and BGCOLOR (0xRRGGBB). What the server draws anyway (opaque,
// on white) is not asked for, so such a request is the one it always was.
function readGround(params: Params): { transparent?: boolean; bgColor?: string } {
  const transparent = (params.get('TRANSPARENT') ?? '').toUpperCase();
  if (transparent !== '' && transparent !== 'TRUE' && transparent !== 'FALSE') throw new WmsException(undefined, 'TRANSPARENT must be TRUE or FALSE.');
  const background = params.get('BGCOLOR') ?? '';
  const colour = /^0[xX]([0-9A-Fa-f]{6})$/.exec(background);
  if (background !== '' && !colour) throw new WmsException(undefined, 'BGCOLOR must be 0xRRGGBB (six hexadecimal digits).');
  const bgColor = colour ? `#${colour[1].toUpperCase()}` : undefined;
  return { transparent: transparent === 'TRUE' ? true : undefined, bgColor: bgColor === '#FFFFFF' ? undefined : bgColor };
}

// A database as served: its layers, and where they lie (what the server
// tells, under what the settings say).
interface DbSetup {
  name: string;
  title: string;
  layers: Array<{ name: string; title: string; paint: XmlElement[] }>;
  place: {
    crs: string;
    northingFirst: boolean;
    bbox: Box; // [minEasting, minNorthing, maxEasting, maxNorthing]
    geographicBBox: Box; // [west, south, east, north]
  };
}

// The CRSs a database is served in: its own first.
function servedCrs(place: DbSetup['place']): string[] {
  return [place.crs, ...COMMON_CRS.filter((crs) => crs !== place.crs)];
}

// A database's box in one of its CRSs: [minEasting, minNorthing, maxEasting,
// maxNorthing] (longitudes and latitudes in a geographic CRS).
function boxIn(place: DbSetup['place'], crs: string): Box {
  if (crs === place.crs) return place.bbox;
  if (crs === 'EPSG:3857') return mercatorBox(place.geographicBBox);
  return place.geographicBBox;
}

// Whether a version names a CRS's northing first in BBOX and BoundingBox:
// 1.3.0 as the CRS's definition orders its axes (EPSG:4326 latitude first),
// 1.1.1 always easting (longitude) first.
function northingFirst(place: DbSetup['place'], crs: string, version: Version): boolean {
  if (version === '1.1.1') return false;
  return crs === place.crs ? place.northingFirst : crs === 'EPSG:4326';
}

// The map part of GetMap and GetFeatureInfo, checked: the database, the
// paint of the layers asked for and the view, in the CRS asked for. The
// picture may be stretched: each axis has its own scale.
interface MapView {
  db: string;
  setup: DbSetup;
  names: string[]; // the layer names asked for
  paint: XmlElement[];
  // The CRS asked for, and what the server is told of it: nothing for the
  // database's own.
  crsName: string;
  crs: string | undefined;
  width: number;
  height: number;
  centerX: number; // northing (latitude)
  centerY: number; // easting (longitude)
  zoomScale: number; // along the picture's width (the easting)
  verticalZoomScale: number; // along its height (the northing)
  unitsPerPixelX: number; // easting of a pixel's width, in the CRS's units
  unitsPerPixelY: number; // northing of a pixel's height
}

// A database whose CRS neither the server (GetDbExtent failed: layers
// without an EPSG code, or a database it could not open) nor the settings
// tell: it is not served.
class UnplacedError extends Error {}

// A failed lookup is kept this long at most, so that a burst of requests
// asks the server once and a database that is back is served again at once.
const FAILURE_TTL_MS = 1000;

// One lookup from the server (the database names, or a database's setup):
// under way, or done and kept for a while.
interface Lookup<T> {
  started: number;
  settled?: number;
  ok?: boolean;
  value: Promise<T>;
  // What the log has been told of it already: that it was late, that it failed.
  reported: Set<'late' | 'failed'>;
}

// A lookup begun now; `read` is told what it read, and when.
function beginLookup<T>(ask: () => Promise<T>, read: (value: T, at: number) => void): Lookup<T> {
  const lookup: Lookup<T> = { started: Date.now(), value: ask(), reported: new Set() };
  lookup.value.then(
    (value) => {
      lookup.settled = Date.now();
      lookup.ok = true;
      read(value, lookup.settled);
    },
    () => {
      lookup.settled = Date.now();
      lookup.ok = false;
    },
  );
  return lookup;
}

// An error in a few words for the log: its code and message, no stack.
function reason(error: unknown): string {
  const text = error instanceof OrvexError ? `${error.code}: ${error.message}` : error instanceof Error ? error.message : String(error);
  return text.length > 200 ? `${text.slice(0, 200)}...` : text;
}

// What a promise came to by `until` (a time by Date.now()): its value, its
// error, or that it was still under way.
async function settledBy<T>(promise: Promise<T>, until: number): Promise<{ value: T } | { error: unknown } | { late: true }> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<{ late: true }>((resolve) => {
    timer = setTimeout(() => resolve({ late: true }), Math.max(0, until - Date.now()));
  });
  try {
    return await Promise.race([promise.then((value) => ({ value }), (error: unknown) => ({ error })), late]);
  } finally {
    clearTimeout(timer);
  }
}

// The link the capabilities give: the Host header, checked (a host name, an
// IPv4 address or a bracketed IPv6 address, with an optional port), and the
// request's path alone. Nothing of the request line's own scheme or
// authority (an absolute-form request) and nothing of its query.
const HOST_NAME = /^(?=.{1,253}$)[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?(?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*\.?$/;

function checkedHost(host: string): string | undefined {
  const match = /^(\[[^\]]*\]|[^:]*)(?::([0-9]{1,5}))?$/.exec(host);
  if (!match) return undefined;
  const [, name, port] = match;
  if (port !== undefined && !(Number(port) >= 1 && Number(port) <= 65535)) return undefined;
  const known = name.startsWith('[') ? net.isIPv6(name.slice(1, -1)) : net.isIPv4(name) || HOST_NAME.test(name);
  return known ? host : undefined;
}

function ownLink(request: FastifyRequest): string {
  const header = request.host;
  let host: string | undefined;
  if (header === '') {
    // No Host header (HTTP/1.0): the address the client reached.
    const { localAddress, localPort } = request.socket;
    if (localAddress) host = net.isIPv6(localAddress) ? `[${localAddress}]:${localPort}` : `${localAddress}:${localPort}`;
  } else host = checkedHost(header);
  if (host === undefined) throw new WmsException(undefined, 'The Host header must be a host name or address, with an optional port.');
  // The path as a URL parser reads it from the request target, whatever its form.
  let path: string;
  try {
    path = new URL(request.url, 'http://host.invalid').pathname;
  } catch {
    throw new WmsException(undefined, 'The request target cannot be read.');
  }
  // A proxy trusted to name the scheme may name http or https only.
  return `${request.protocol === 'https' ? 'https' : 'http'}://${host}${path}`;
}

export async function wmsGateway(app: FastifyInstance, options: GatewayOptions): Promise<void> {
  const { client } = options;
  const settings = makeSettings(options.settings);
  const gate = new Gate(settings.maxActive, settings.maxQueued);
  const failureTtlMs = Math.min(FAILURE_TTL_MS, settings.configTtlMs);
  const timeoutMs = settings.capabilitiesTimeoutMs;

  // The server's database names and each database's setup, kept for
  // configTtlMs when they were read and failureTtlMs when they were not;
  // the last ones read stand in when the server fails to tell them. The
  // capabilities' update sequence is the time (in seconds) they last
  // changed.
  let dbNames: Lookup<string[]> | undefined;
  let lastNames: string[] | undefined;
  const lookups = new Map<string, Lookup<DbSetup>>();
  const lastKnown = new Map<string, { at: number; setup: DbSetup }>();
  let updateSequence = Math.floor(Date.now() / 1000);
  let lastDigest = '';

  // Whether a lookup may be used as it is: under way, or done lately enough.
  const current = <T>(lookup: Lookup<T> | undefined): lookup is Lookup<T> =>
    lookup !== undefined &&
    (lookup.settled === undefined || Date.now() - lookup.settled < (lookup.ok ? settings.configTtlMs : failureTtlMs));

  const lookUpNames = (): Lookup<string[]> => {
    if (current(dbNames)) return dbNames;
    dbNames = beginLookup(
      () => gate.run(() => client.getDbNames()),
      (read) => {
        lastNames = read;
        // What the server no longer names is forgotten.
        for (const db of [...lookups.keys()]) if (!read.includes(db)) lookups.delete(db);
        for (const db of [...lastKnown.keys()]) if (!read.includes(db)) lastKnown.delete(db);
      },
    );
    return dbNames;
  };

  const ownSettings = (db: string): DatabaseSettings => (Object.hasOwn(settings.databases, db) ? settings.databases[db] : {});

  // Where a database's layers lie: the server's extent under the settings.
  const place = (db: string, extent: DbExtent | undefined): DbSetup['place'] | undefined => {
    const own = ownSettings(db);
    const crs = own.crs ?? (extent ? `EPSG:${extent.epsg}` : undefined);
    const bbox: Box | undefined = own.bbox ?? (extent && !own.crs ? [extent.y1, extent.x1, extent.y2, extent.x2] : undefined);
    const g = extent?.geographic;
    const geographicBBox: Box | undefined = own.geographicBBox ?? (g ? [g.west, g.south, g.east, g.north] : undefined);
    if (!crs || !bbox || !geographicBBox) return undefined;
    return { crs, bbox, geographicBBox, northingFirst: own.northingFirst ?? (own.crs ? false : extent?.northingFirst ?? false) };
  };

  // A database's setup from the server: its configuration, then its extent
  // unless the settings say all of it.
  const readSetup = async (db: string): Promise<DbSetup> => {
    const own = ownSettings(db);
    const config = await gate.run(() => client.getDbConfiguration(db));
    let extent: DbExtent | undefined;
    if (!(own.crs && own.geographicBBox))
      extent = await gate.run(() => client.getDbExtent(db)).catch((error: unknown) => {
        if (error instanceof OrvexError && error.code === 'REQUEST_FAILED') throw new UnplacedError(`its extent could not be read (${error.message})`);
        throw error;
      });
    const where = place(db, extent);
    if (!where) throw new UnplacedError('neither the server nor the settings tell its CRS');
    return {
      name: db,
      title: own.title ?? db,
      layers: config.layers.map((layer) => ({ name: `${db}:${layer.id}`, title: layer.caption || layer.id, paint: layer.paint })),
      place: where,
    };
  };

  // The lookup of a database: the one kept, or a new one. Only one is under
  // way for a database at a time, however long the server takes.
  const lookUp = (db: string): Lookup<DbSetup> => {
    const kept = lookups.get(db);
    if (current(kept)) return kept;
    const lookup = beginLookup(
      () => readSetup(db),
      (setup, at) => lastKnown.set(db, { at, setup }),
    );
    lookups.set(db, lookup);
    return lookup;
  };

  // A database's setup for GetMap and GetFeatureInfo: as read now, or as
  // last read when the server fails to tell it now; none when it is not
  // served.
  const dbSetup = async (db: string): Promise<DbSetup | undefined> => {
    try {
      return await lookUp(db).value;
    } catch (error) {
      const known = lastKnown.get(db);
      if (known) return known.setup;
      if (error instanceof UnplacedError) return undefined;
      throw error;
    }
  };

  // What a lookup came to within the capabilities' time: by the request's
  // deadline, and no later than timeoutMs after the lookup began (one begun
  // by an earlier request is not waited for again).
  const within = <T>(lookup: Lookup<T>, deadline: number) => settledBy(lookup.value, Math.min(deadline, lookup.started + timeoutMs));

  // Tells the log once of a lookup that was late or failed.
  const report = (log: FastifyBaseLogger, lookup: Lookup<unknown> | undefined, state: 'late' | 'failed', fields: object, line: string) => {
    if (lookup?.reported.has(state)) return;
    lookup?.reported.add(state);
    log.warn(fields, line);
  };

  // The databases served in the capabilities: those the server names whose
  // CRS is known. The server is asked of a few at a time (maxActive), and
  // waited for timeoutMs at most: a lookup that is not done by then, or
  // failed, gives the database as last read, or leaves it out, and the log
  // says which and why.
  const databases = async (log: FastifyBaseLogger): Promise<DbSetup[]> => {
    const deadline = Date.now() + timeoutMs;
    const namesLookup = lookUpNames();
    const read = await within(namesLookup, deadline);
    let list: string[];
    if ('value' in read) list = read.value;
    else if (lastNames) {
      list = lastNames;
      const why = 'error' in read ? `GetDbNames failed (${reason(read.error)})` : `the server did not answer GetDbNames within ${timeoutMs} ms`;
      report(log, namesLookup, 'error' in read ? 'failed' : 'late', { served: 'last known' }, `The capabilities list the databases the server last named: ${why}.`);
    } else if ('late' in read) throw new WmsException(undefined, 'The map server took too long to answer.', 504);
    else throw read.error;

    const result: Array<DbSetup | undefined> = new Array(list.length);
    let next = 0;
    const worker = async () => {
      while (next < list.length) {
        const i = next++;
        const db = list[i];
        // Past the deadline, only what is at hand is served: no new lookup is begun.
        const lookup = Date.now() < deadline || current(lookups.get(db)) ? lookUp(db) : undefined;
        const outcome = lookup ? await within(lookup, deadline) : ({ late: true } as const);
        if ('value' in outcome) {
          result[i] = outcome.value;
          continue;
        }
        const known = lastKnown.get(db);
        result[i] = known?.setup;
        const why =
          'error' in outcome
            ? `its lookup failed (${reason(outcome.error)})`
            : lookup
              ? `the server did not answer within ${timeoutMs} ms`
              : 'the time was up before it could be asked';
        const line = known
          ? `The database ${db} is served as read ${Math.round((Date.now() - known.at) / 1000)} s ago: ${why}.`
          : `The database ${db} is left out of the capabilities: ${why}.`;
        report(log, lookup ?? lookups.get(db), 'error' in outcome ? 'failed' : 'late', { db, served: known ? 'last known' : 'none' }, line);
      }
    };
    await Promise.all(Array.from({ length: Math.min(settings.maxActive, list.length) }, worker));
    const served = result.filter((setup): setup is DbSetup => setup !== undefined);
    const digest = crypto.createHash('sha1').update(JSON.stringify(served)).digest('hex');
    if (digest !== lastDigest) {
      if (lastDigest !== '') updateSequence = Math.max(updateSequence + 1, Math.floor(Date.now() / 1000));
      lastDigest = digest;
    }
    return served;
  };


  // Tells the log of a request that failed, and gives what the client is
  // told. A refused request is a short record at info; a server that failed
  // or a gateway too busy, one line at warn; neither has a stack. The
  // gateway's own fault is logged whole.
  const logFailure = (request: FastifyRequest, error: unknown, answered?: string): WmsException => {
    const exception = serverFailure(error);
    const fields = answered ? { answered } : {};
    if (error instanceof WmsException) {
      if (error.status < 500) request.log.info({ status: error.status, wms: error.code, ...fields }, reason(error));
      else request.log.warn({ status: error.status, ...fields }, reason(error));
    } else if (error instanceof OrvexError) request.log.warn({ status: exception.status, orvex: error.code, ...fields }, `${exception.message} ${reason(error)}`);
    else request.log.error({ err: error, ...fields }, exception.message);
    return exception;
  };

  // The answer to a request that failed: the exception report of the
  // request's version.
  const fail = (request: FastifyRequest, reply: FastifyReply, error: unknown, version: Version) => {
    const exception = logFailure(request, error);
    if (exception.status === 503) reply.header('retry-after', String(settings.retryAfterSeconds));
    return reply
      .code(exception.status)
      .type(version === '1.1.1' ? SE_XML_TYPE : XML_TYPE)
      .header('cache-control', 'no-store')
      .send(exceptionReport(exception.code, exception.message, version));
  };

  function checkVersion(params: Params) {
    const version = params.get('VERSION') ?? params.get('WMTVER');
    if (version !== undefined && version !== '1.3.0' && version !== '1.1.1')
      throw new WmsException(undefined, `This server speaks WMS 1.3.0 and 1.1.1, not ${version}.`);
    const service = params.get('SERVICE');
    if (service !== undefined && service !== 'WMS') throw new WmsException(undefined, 'SERVICE must be WMS.');
  }

  async function mapView(params: Params, layersParam: string, version: Version): Promise<MapView> {
    const names = required(params, layersParam).split(',');
    if (names.length > settings.maxLayers) throw new WmsException(undefined, `${layersParam} names at most ${settings.maxLayers} layers.`);
    const styles = params.get('STYLES') ?? '';
    if (styles !== '' && styles.split(',').some((s) => s !== '' && s !== 'default'))
      throw new WmsException('StyleNotDefined', 'Only the default style is served.');
    // Every layer's database must be the same, as one picture is drawn.
    const db = names[0].split(':')[0];
    const known = (await lookUpNames().value).includes(db);
    const found = known ? await dbSetup(db) : undefined;
    const where = found?.place;
    if (!found || !where || names.some((name) => name.split(':')[0] !== db))
      throw new WmsException('LayerNotDefined', `No layer ${names.find((n) => n.split(':')[0] !== db || !where)} (the layers of one picture come from one database).`);
    // 1.1.1 calls the CRS its SRS.
    const crsParam = version === '1.1.1' ? 'SRS' : 'CRS';
    const crsName = required(params, crsParam).toUpperCase();
    const offered = servedCrs(where);
    if (!offered.includes(crsName))
      throw new WmsException(version === '1.1.1' ? 'InvalidSRS' : 'InvalidCRS', `The layers are served in ${offered.join(', ')}, not ${crsName}.`);
    const width = wholeNumber(params, 'WIDTH', 1, PICTURE_LIMITS.maxSide);
    const height = wholeNumber(params, 'HEIGHT', 1, PICTURE_LIMITS.maxSide);
    if (width * height > PICTURE_LIMITS.maxPixels) throw new WmsException(undefined, `A picture has at most ${PICTURE_LIMITS.maxPixels} pixels.`);
    const bbox = required(params, 'BBOX').split(',').map((v) => (v.trim() === '' ? NaN : Number(v)));
    if (bbox.length !== 4 || !bbox.every(Number.isFinite)) throw new WmsException(undefined, 'BBOX must be four numbers.');
    // In the axis order of the CRS in this version.
    const [minE, minN, maxE, maxN] = northingFirst(where, crsName, version) ? [bbox[1], bbox[0], bbox[3], bbox[2]] : bbox;
    if (!(minE < maxE && minN < maxN)) throw new WmsException(undefined, 'BBOX must have its minimums below its maximums.');
    if (GEOGRAPHIC_CRS.includes(crsName) && !(minN >= -90 && maxN <= 90))
      throw new WmsException(undefined, `BBOX's latitudes must lie within -90..90 (${crsName} in WMS ${version} names the ${northingFirst(where, crsName, version) ? 'latitude' : 'longitude'} first).`);
    // BBOX fills WIDTH x HEIGHT, stretched where the aspects differ: each
    // axis has its own scale, in the CRS's units.
    const unitsPerPixelX = (maxE - minE) / width;
    const unitsPerPixelY = (maxN - minN) / height;
    const zoomScale = 0.0254 / settings.dpi / unitsPerPixelX;
    const verticalZoomScale = 0.0254 / settings.dpi / unitsPerPixelY;
    for (const scale of [zoomScale, verticalZoomScale])
      if (!(scale > 0 && scale <= PICTURE_LIMITS.maxZoom && Number.isFinite(scale)))
        throw new WmsException(undefined, 'BBOX is too small for the picture.');
    const setup = found;
    const paint: XmlElement[] = [];
    for (const name of names) {
      if (name === db) paint.push(...setup.layers.flatMap((l) => l.paint));
      else {
        const layer = setup.layers.find((l) => l.name === name);
        if (!layer) throw new WmsException('LayerNotDefined', `No layer ${name}.`);
        paint.push(...layer.paint);
      }
    }
    return {
      db, setup, names, paint, width, height, zoomScale, verticalZoomScale, unitsPerPixelX, unitsPerPixelY,
      crsName, crs: crsName === where.crs ? undefined : crsName,
      centerX: (minN + maxN) / 2, centerY: (minE + maxE) / 2,
    };
  }

  function capabilities(request: FastifyRequest, served: DbSetup[], version: Version): string {
    const v111 = version === '1.1.1';
    const base = settings.onlineResource ?? ownLink(request);
    const href = escapeXml(base.includes('?') ? base : `${base}?`);
    const online = `<OnlineResource xlink:type="simple" xlink:href="${href}"/>`;
    const dcp = `<DCPType><HTTP><Get>${online}</Get></HTTP></DCPType>`;
    const formats = (list: string[]) => list.map((f) => `<Format>${f}</Format>`).join('');
    const crsTag = v111 ? 'SRS' : 'CRS';
    // CRS:84 is 1.3.0's name; 1.1.1 has EPSG:4326 in the same axis order.
    const listed = (list: string[]) => list.filter((crs) => !(v111 && crs === 'CRS:84'));
    const crsElements = (list: string[]) => listed(list).map((crs) => `<${crsTag}>${crs}</${crsTag}>`).join('');
    const geographic = ([w, s, e, n]: number[]) =>
      v111
        ? `<LatLonBoundingBox minx="${w}" miny="${s}" maxx="${e}" maxy="${n}"/>`
        : `<EX_GeographicBoundingBox><westBoundLongitude>${w}</westBoundLongitude><eastBoundLongitude>${e}</eastBoundLongitude>` +
          `<southBoundLatitude>${s}</southBoundLatitude><northBoundLatitude>${n}</northBoundLatitude></EX_GeographicBoundingBox>`;
    const all = served.map((db) => db.place!.geographicBBox);
    const union = all.length
      ? [Math.min(...all.map((b) => b[0])), Math.min(...all.map((b) => b[1])), Math.max(...all.map((b) => b[2])), Math.max(...all.map((b) => b[3]))]
      : [-180, -90, 180, 90];
    const layers = served
      .map((setup) => {
        const where = setup.place!;
        const crsList = servedCrs(where);
        // Each box in the axis order of its CRS in this version.
        const boxes = listed(crsList)
          .map((crs) => {
            const box = boxIn(where, crs);
            const [minx, miny, maxx, maxy] = northingFirst(where, crs, version) ? [box[1], box[0], box[3], box[2]] : box;
            return `<BoundingBox ${crsTag}="${crs}" minx="${minx}" miny="${miny}" maxx="${maxx}" maxy="${maxy}"/>`;
          })
          .join('');
        return (
          `<Layer queryable="1"><Name>${escapeXml(setup.name)}</Name><Title>${escapeXml(setup.title)}</Title>` +
          `${crsElements(crsList)}${geographic(where.geographicBBox)}${boxes}` +
          setup.layers.map((l) => `<Layer queryable="1"><Name>${escapeXml(l.name)}</Name><Title>${escapeXml(l.title)}</Title></Layer>`).join('') +
          '</Layer>'
        );
      })
      .join('\n');
    const operations =
      '<Request>' +
      `<GetCapabilities><Format>${v111 ? WMS_XML_TYPE : 'text/xml'}</Format>${dcp}</GetCapabilities>` +
      `<GetMap>${formats(Object.keys(FORMATS))}${dcp}</GetMap>` +
      `<GetFeatureInfo>${formats(INFO_FORMATS)}${dcp}</GetFeatureInfo>` +
      '</Request>';
    // The top layer lists the CRSs every database is served in; each
    // database's layer lists its own first, then those again.
    const top = `<Layer><Title>${escapeXml(settings.title)}</Title>${crsElements(COMMON_CRS)}${geographic(union)}\n${layers}\n</Layer>`;
    if (v111)
      return (
        '<?xml version="1.0" encoding="UTF-8"?>\n' +
        '<!DOCTYPE WMT_MS_Capabilities SYSTEM "http://schemas.opengis.net/wms/1.1.1/WMS_MS_Capabilities.dtd">\n' +
        `<WMT_MS_Capabilities version="1.1.1" updateSequence="${updateSequence}" xmlns:xlink="http://www.w3.org/1999/xlink">\n` +
        `<Service><Name>OGC:WMS</Name><Title>${escapeXml(settings.title)}</Title>${online}</Service>\n` +
        `<Capability>${operations}` +
        `<Exception>${formats([SE_XML_TYPE, 'application/vnd.ogc.se_inimage', 'application/vnd.ogc.se_blank'])}</Exception>\n` +
        `${top}</Capability></WMT_MS_Capabilities>\n`
      );
    return (
      '<?xml version="1.0" encoding="UTF-8"?>\n' +
      `<WMS_Capabilities version="1.3.0" updateSequence="${updateSequence}" xmlns="http://www.opengis.net/wms" ` +
      'xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
      'xsi:schemaLocation="http://www.opengis.net/wms http://schemas.opengis.net/wms/1.3.0/capabilities_1_3_0.xsd">\n' +
      `<Service><Name>WMS</Name><Title>${escapeXml(settings.title)}</Title>${online}` +
      `<LayerLimit>${settings.maxLayers}</LayerLimit><MaxWidth>${PICTURE_LIMITS.maxSide}</MaxWidth><MaxHeight>${PICTURE_LIMITS.maxSide}</MaxHeight></Service>\n` +
      `<Capability>${operations}<Exception>${formats(['XML', 'INIMAGE', 'BLANK'])}</Exception>\n` +
      `${top}</Capability></WMS_Capabilities>\n`
    );
  }

  async function getCapabilities(request: FastifyRequest, reply: FastifyReply, params: Params, version: Version) {
    if (params.get('SERVICE') !== 'WMS') throw new WmsException(undefined, 'SERVICE must be WMS.');
    // 1.1.1's own type, or text/xml; 1.3.0's text/xml.
    const format = params.get('FORMAT');
    const types = version === '1.1.1' ? [WMS_XML_TYPE, 'text/xml'] : ['text/xml'];
    if (format !== undefined && !types.includes(format)) throw new WmsException('InvalidFormat', `Capabilities are served as ${types.join(' or ')} only.`);
    // The link is checked before the server is asked anything.
    if (settings.onlineResource === undefined) ownLink(request);
    const served = await databases(request.log);
    const asked = params.get('UPDATESEQUENCE');
    if (asked !== undefined && asked !== '') {
      const value = /^[0-9]{1,15}$/.test(asked) ? Number(asked) : NaN;
      if (value === updateSequence) throw new WmsException('CurrentUpdateSequence', 'The capabilities have not changed.');
      if (!(value < updateSequence)) throw new WmsException('InvalidUpdateSequence', 'UPDATESEQUENCE is later than the capabilities.');
    }
    const type = format === WMS_XML_TYPE || (format === undefined && version === '1.1.1') ? WMS_XML_TYPE : XML_TYPE;
    return reply.type(type).header('cache-control', 'no-cache').send(capabilities(request, served, version));
  }

  // A picture of WIDTH x HEIGHT in the format asked for with nothing drawn
  // on it, on the ground asked for: an empty paint drawn by the database
  // asked for, or the first served, over the middle of its box. None when
  // the size is malformed or the server cannot draw it.
  async function blankPicture(params: Params, format: ImageFormat, ground: { transparent?: boolean; bgColor?: string }): Promise<Buffer | undefined> {
    try {
      const width = wholeNumber(params, 'WIDTH', 1, PICTURE_LIMITS.maxSide);
      const height = wholeNumber(params, 'HEIGHT', 1, PICTURE_LIMITS.maxSide);
      if (width * height > PICTURE_LIMITS.maxPixels) return undefined;
      const names = await lookUpNames().value;
      const asked = (params.get('LAYERS') ?? '').split(',')[0].split(':')[0];
      let setup: DbSetup | undefined;
      for (const db of [...new Set([asked, ...names])].filter((db) => names.includes(db)).slice(0, 3)) {
        setup = await dbSetup(db);
        if (setup) break;
      }
      if (!setup) return undefined;
      const [minE, minN, maxE, maxN] = setup.place.bbox;
      const drawer = setup;
      return await gate.run(() =>
        client.makeImage({
          db: drawer.name, format, width, height, dpi: settings.dpi, zoomScale: (0.0254 / settings.dpi / (maxE - minE)) * width,
          centerX: (minN + maxN) / 2, centerY: (minE + maxE) / 2, paint: [], ...ground,
        }),
      );
    } catch {
      return undefined;
    }
  }

  async function getMap(request: FastifyRequest, reply: FastifyReply, params: Params, version: Version) {
    checkVersion(params);
    const mime = required(params, 'FORMAT');
    const format = Object.hasOwn(FORMATS, mime) ? FORMATS[mime] : undefined;
    if (!format) throw new WmsException('InvalidFormat', `FORMAT must be one of ${Object.keys(FORMATS).join(', ')}.`);
    const modeName = params.get('EXCEPTIONS');
    const mode = modeName === undefined || modeName === '' ? 'xml' : Object.hasOwn(EXCEPTION_MODES, modeName) ? EXCEPTION_MODES[modeName] : undefined;
    if (!mode)
      throw new WmsException(undefined, version === '1.1.1'
        ? 'EXCEPTIONS must be application/vnd.ogc.se_xml, application/vnd.ogc.se_inimage or application/vnd.ogc.se_blank.'
        : 'EXCEPTIONS must be XML, INIMAGE or BLANK.');
    const ground = readGround(params);
    try {
      if ((params.get('TIME') ?? '') !== '' || (params.get('ELEVATION') ?? '') !== '')
        throw new WmsException('InvalidDimensionValue', 'The layers have no time or elevation dimension.');
      const view = await mapView(params, 'LAYERS', version);
      const picture = await gate.run(() =>
        client.makeImage({
          db: view.db, format, width: view.width, height: view.height, dpi: settings.dpi,
          zoomScale: view.zoomScale, centerX: view.centerX, centerY: view.centerY, paint: view.paint,
          // A picture of BBOX's own aspect is asked for as it always was.
          verticalZoomScale: view.verticalZoomScale === view.zoomScale ? undefined : view.verticalZoomScale,
          crs: view.crs, ...ground,
        }),
      );
      // One call, without a hash object of its own to make and feed.
      const etag = `"${crypto.hash('sha1', picture, 'base64url')}"`;
      reply.header('etag', etag).header('cache-control', settings.cacheControl);
      const match = request.headers['if-none-match'];
      if (match !== undefined && match.split(',').some((m) => m.trim() === etag)) return reply.code(304).send();
      return reply.type(mime).send(picture);
    } catch (error) {
      // The blank picture asked for instead of the report, when it can be
      // drawn: not by a server that is not answering, too slow or too busy.
      if (mode === 'xml' || serverFailure(error).status >= 503) throw error;
      const blank = await blankPicture(params, format, ground);
      if (!blank) throw error;
      logFailure(request, error, 'blank picture');
      return reply.code(200).type(mime).header('cache-control', 'no-store').send(blank);
    }
  }

  async function getFeatureInfo(_request: FastifyRequest, reply: FastifyReply, params: Params, version: Version) {
    checkVersion(params);
    // A '+' that a client left unescaped reads as a space.
    const infoFormat = required(params, 'INFO_FORMAT').replace(/ /g, '+');
    if (!INFO_FORMATS.includes(infoFormat)) throw new WmsException('InvalidFormat', `INFO_FORMAT must be one of ${INFO_FORMATS.join(', ')}.`);
    const view = await mapView(params, 'QUERY_LAYERS', version);
    const layers = required(params, 'LAYERS').split(',');
    if (layers.some((l) => l.split(':')[0] !== view.db))
      throw new WmsException('LayerNotDefined', 'LAYERS and QUERY_LAYERS must name layers of one database.');
    // A layer is queried only where the map shows it: named in LAYERS, or
    // inside its database's layer named there.
    const hidden = view.names.find((name) => !layers.includes(name) && !layers.includes(view.db));
    if (hidden !== undefined) throw new WmsException('LayerNotDefined', `QUERY_LAYERS names ${hidden}, which LAYERS does not show.`);
    // The database's layer looks through all its layers; otherwise the search
    // is limited to the configuration layers named.
    const searched = view.names.includes(view.db) ? undefined : [...new Set(view.names.map((name) => name.slice(view.db.length + 1)))];
    // The pixel: I and J in 1.3.0, X and Y in 1.1.1.
    const [iName, jName] = version === '1.1.1' ? ['X', 'Y'] : ['I', 'J'];
    const i = params.get(iName), j = params.get(jName);
    if (i === undefined || j === undefined || !/^[0-9]{1,9}$/.test(i) || !/^[0-9]{1,9}$/.test(j) || Number(i) >= view.width || Number(j) >= view.height)
      throw new WmsException(version === '1.1.1' ? undefined : 'InvalidPoint', `${iName} and ${jName} must name a pixel of the picture.`);
    const count = params.has('FEATURE_COUNT') ? wholeNumber(params, 'FEATURE_COUNT', 1, settings.maxFeatureCount) : 1;
    // The centre of the pixel, in the CRS asked for, placed as the picture
    // is drawn: from its centre, at each axis's scale.
    const y = view.centerY + (Number(i) + 0.5 - view.width / 2) * view.unitsPerPixelX;
    const x = view.centerX - (Number(j) + 0.5 - view.height / 2) * view.unitsPerPixelY;
    // The search reaches a millimetre of the picture along its coarser axis.
    const zoomScale = Math.min(view.zoomScale, view.verticalZoomScale);
    const found = await gate.run(() => client.search({ db: view.db, x, y, zoomScale, layers: searched, crs: view.crs }));
    // The server names what lies beneath first; the topmost comes first here.
    const objects = found.objects.slice().reverse().slice(0, count);
    reply.header('cache-control', 'no-store');
    if (infoFormat === 'application/json' || infoFormat === 'application/geo+json') {
      // Each object a point at its centre, in the CRS asked for, easting
      // (longitude) first as GeoJSON has it.
      const crs = geoJsonCrs(view.crsName);
      const features = objects.map((o) => ({
        type: 'Feature',
        id: o.id,
        properties: { id: o.id, html: o.html },
        geometry: Number.isFinite(o.x) && Number.isFinite(o.y) ? { type: 'Point', coordinates: [o.y, o.x] } : null,
      }));
      return reply.type(`${infoFormat}; charset=utf-8`).send(JSON.stringify({ type: 'FeatureCollection', ...(crs ? { crs } : {}), features }));
    }
    if (infoFormat === 'text/plain') {
      const blocks = objects.map((o) => `id: ${o.id}\n${htmlToText(o.html)}`.trimEnd());
      return reply.type('text/plain; charset=utf-8').send(blocks.length ? `${blocks.join('\n\n')}\n` : '');
    }
    const items = objects.map((o) => `<div class="orvex-object" data-id="${escapeXml(o.id)}">${o.html}</div>`).join('\n');
    return reply.type('text/html; charset=utf-8').send(`<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Feature info</title></head><body>\n${items}\n</body></html>\n`);
  }

  app.get('/', async (request, reply) => {
    let version: Version = '1.3.0';
    try {
      const params = readParams(request.query);
      const name = params.get('REQUEST');
      version = name === 'GetCapabilities' ? negotiate(params.get('VERSION') ?? params.get('WMTVER')) : namedVersion(params);
      switch (name) {
        case 'GetCapabilities':
          return await getCapabilities(request, reply, params, version);
        case 'GetMap':
          return await getMap(request, reply, params, version);
        case 'GetFeatureInfo':
          return await getFeatureInfo(request, reply, params, version);
        case undefined:
        case '':
          throw new WmsException(undefined, 'The parameter REQUEST is missing.');
        default:
          throw new WmsException('OperationNotSupported', 'REQUEST must be GetCapabilities, GetMap or GetFeatureInfo.');
      }
    } catch (error) {
      return fail(request, reply, error, version);
    }
  });
}
