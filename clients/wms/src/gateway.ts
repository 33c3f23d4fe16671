// The WMS 1.3.0 and 1.1.1 gateway as a Fastify plugin: GetCapabilities,
// GetMap, GetFeatureInfo and GetLegendGraphic turned into the Orvex server's
// GetDbNames, GetDbConfiguration, GetDbExtent, MakeImage and point Search.
// Everything in a request is checked and bounded here before anything is
// asked of the server. Each database is served in its own CRS, where the server's
// requests are as they always were, and in EPSG:3857, EPSG:4326 and CRS:84,
// which the server draws and searches in when asked (their Crs attribute).
import crypto from 'node:crypto';
import net from 'node:net';
import { Readable } from 'node:stream';
import zlib from 'node:zlib';

import { FastifyBaseLogger, FastifyInstance, FastifyReply, FastifyRequest } from 'fastify';
import { DbExtent, ImageFormat, OrvexClient, OrvexError, XmlElement, element } from 'orvex-client';

import { Gate } from './gate.js';
import { DatabaseSettings, GatewaySettings, makeSettings } from './settings.js';

export interface GatewayOptions {
  client: OrvexClient;
  settings?: Partial<GatewaySettings>;
}

// The engine's picture bounds, checked before a request is sent.
export const PICTURE_LIMITS = { maxSide: 8192, maxPixels: 16 * 1024 * 1024, maxZoom: 1e6 };
// The resolutions a request may name (DPI, MAP_RESOLUTION, FORMAT_OPTIONS=dpi:N).
export const DPI_LIMITS = { min: 10, max: 2400 };
// A legend sample: its default size, the largest side it may have, and the
// scale (denominator) it is drawn at unless SCALE names one; sizes in map
// metres (a street's width) depend on it.
export const LEGEND = { width: 20, height: 20, maxSide: 512, scale: 5000, maxScale: 1e9, retryFactor: 4, retries: 3 };
// How deep <paint> elements are looked into for the layers a paint draws.
const MAX_PAINT_NESTING = 16;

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

// A layer of the map (an engine layer) that a web layer draws, served on its
// own as DB:LAYERID:ENGINELAYERID.
interface EngineLayer {
  name: string; // empty when another layer has the name
  id: string; // the engine layer's id, as the paint names it
  // Whether the server's point search looks through it: drawn at the paint's
  // top level, with display HTML in the configuration's Search.
  queryable: boolean;
}

// A web layer of the configuration, served as DB:LAYERID: its paint, and
// the engine layers it draws (each once, in drawing order). Those are listed
// as its sub-layers when there are two or more; a web layer that draws one
// engine layer is that layer already.
interface WebLayer {
  name: string;
  id: string; // the configuration's layer id, as the point search takes it
  title: string;
  paint: XmlElement[];
  engines: EngineLayer[];
}

// A database as served: its layers, the display HTML templates of the
// engine layers its point search looks through (by engine layer id), and
// where they lie (what the server tells, under what the settings say).
interface DbSetup {
  name: string;
  title: string;
  layers: WebLayer[];
  templates: Record<string, string>;
  place: {
    crs: string;
    northingFirst: boolean;
    bbox: Box; // [minEasting, minNorthing, maxEasting, maxNorthing]
    geographicBBox: Box; // [west, south, east, north]
  };
}

// The engine layers a paint draws: its <layer> elements and those of the
// <paint> elements in it, each once (in any letter case), in drawing order;
// with whether each is at the top level, where the point search looks.
function paintedLayers(paint: XmlElement[]): Array<{ id: string; topLevel: boolean }> {
  const found: Array<{ id: string; topLevel: boolean }> = [];
  const seen = new Set<string>();
  const visit = (elements: XmlElement[], depth: number) => {
    for (const e of elements) {
      if (e.name === 'paint' && depth < MAX_PAINT_NESTING) visit(e.children, depth + 1);
      const id = e.name === 'layer' ? e.attributes.oid ?? '' : '';
      if (id === '' || seen.has(id.toLowerCase())) continue;
      seen.add(id.toLowerCase());
      found.push({ id, topLevel: depth === 0 });
    }
  };
  visit(paint, 0);
  return found;
}

// What a layer name names in a database: the database's layer, a web layer,
// or an engine layer of a web layer (any that the web layer draws, listed
// among its sub-layers or not).
type Named = { db: true } | { web: WebLayer; engine?: EngineLayer };

function findNamed(setup: DbSetup, name: string): Named | undefined {
  if (name === setup.name) return { db: true };
  const web = setup.layers.find((l) => l.name === name);
  if (web) return { web };
  for (const layer of setup.layers) {
    if (!name.startsWith(`${layer.name}:`)) continue;
    const engine = layer.engines.find((e) => e.name !== '' && e.name === name);
    if (engine) return { web: layer, engine };
  }
  return undefined;
}

// The engine layers a named layer draws, in drawing order, each once.
function enginesOf(setup: DbSetup, named: Named): EngineLayer[] {
  if (!('db' in named)) return named.engine ? [named.engine] : named.web.engines;
  const seen = new Set<string>();
  const all: EngineLayer[] = [];
  for (const engine of setup.layers.flatMap((l) => l.engines)) {
    if (seen.has(engine.id.toLowerCase())) continue;
    seen.add(engine.id.toLowerCase());
    all.push(engine);
  }
  return all;
}

// Whether an object's display HTML is what a template makes: the template's
// text as it stands, with anything in place of each {=TABLE.FIELD}. Its
// parts are found left to right, so the time is linear in the HTML.
export function madeByTemplate(template: string, html: string): boolean {
  const parts: string[] = [];
  let at = 0;
  for (;;) {
    const open = template.indexOf('{=', at);
    const close = open < 0 ? -1 : template.indexOf('}', open + 2);
    if (close < 0) {
      parts.push(template.slice(at));
      break;
    }
    parts.push(template.slice(at, open));
    at = close + 1;
  }
  if (parts.length === 1) return html === parts[0];
  const first = parts[0], last = parts[parts.length - 1];
  if (html.length < first.length + last.length || !html.startsWith(first) || !html.endsWith(last)) return false;
  let from = first.length;
  const end = html.length - last.length;
  for (const part of parts.slice(1, -1)) {
    const found = html.indexOf(part, from);
    if (found < 0 || found + part.length > end) return false;
    from = found + part.length;
  }
  return true;
}

// Which objects a search through web layers keeps when engine layers of
// them were asked for alone: an object is told by its display HTML, which
// its engine layer's template makes. One that another searched engine
// layer's template makes, and none asked for, is left out; one that no
// template makes (an object without data) is kept. None when all of each
// web layer was asked for.
function objectFilter(setup: DbSetup, webs: WebLayer[], named: Named[]): ((html: string) => boolean) | undefined {
  if (!named.some((what) => 'web' in what && what.engine)) return undefined;
  const asked = new Set(named.flatMap((what) => ('web' in what ? (what.engine ? [what.engine] : what.web.engines) : [])).map((e) => e.id.toLowerCase()));
  const searched = [...new Set(webs.flatMap((web) => web.engines.filter((e) => e.queryable).map((e) => e.id)))];
  return (html) => {
    const makers = searched.filter((id) => madeByTemplate(setup.templates[id], html));
    return makers.length === 0 || makers.some((id) => asked.has(id.toLowerCase()));
  };
}

// The resolution a request names: DPI, MAP_RESOLUTION or the dpi of
// FORMAT_OPTIONS (dpi:N among options parted by ';'), as different clients
// call it; each given must be a whole number within DPI_LIMITS, and all
// the same. None when none is given.
function readDpi(params: Params): number | undefined {
  const given: Array<[string, string]> = [];
  for (const name of ['DPI', 'MAP_RESOLUTION']) {
    const value = params.get(name);
    if (value !== undefined && value !== '') given.push([name, value]);
  }
  for (const option of (params.get('FORMAT_OPTIONS') ?? '').split(';')) {
    const colon = option.indexOf(':');
    if (colon > 0 && option.slice(0, colon).trim().toLowerCase() === 'dpi') given.push(['FORMAT_OPTIONS dpi', option.slice(colon + 1).trim()]);
  }
  let dpi: number | undefined;
  for (const [name, text] of given) {
    const value = /^[0-9]{1,9}$/.test(text) ? Number(text) : NaN;
    if (!(value >= DPI_LIMITS.min && value <= DPI_LIMITS.max))
      throw new WmsException(undefined, `${name} must be a whole number from ${DPI_LIMITS.min} to ${DPI_LIMITS.max}.`);
    if (dpi !== undefined && value !== dpi) throw new WmsException(undefined, 'DPI, MAP_RESOLUTION and FORMAT_OPTIONS=dpi name different resolutions.');
    dpi = value;
  }
  return dpi;
}

// ---- PNG, for stacking legend samples ---------------------------------------

const CRC_TABLE = (() => {
  const table = new Uint32Array(256);
  for (let n = 0; n < 256; ++n) {
    let c = n;
    for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    table[n] = c >>> 0;
  }
  return table;
})();

function crc32(bytes: Buffer): number {
  let c = 0xffffffff;
  for (const byte of bytes) c = CRC_TABLE[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

const PNG_SIGNATURE = Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]);

// A picture's pixels: RGBA, 4 bytes a pixel, row after row.
export interface Pixels {
  width: number;
  height: number;
  alpha: boolean; // whether the PNG had an alpha channel
  rgba: Buffer;
}

// The pixels of a PNG as the engine writes it (8 bits a channel, RGB or
// RGBA, not interlaced); fails on anything else.
export function decodePng(png: Buffer): Pixels {
  const bad = (why: string) => new OrvexError('BAD_REPLY', `the server's PNG cannot be read: ${why}`);
  if (png.length < 8 || !png.subarray(0, 8).equals(PNG_SIGNATURE)) throw bad('no PNG signature');
  let at = 8, width = 0, height = 0, channels = 0;
  const data: Buffer[] = [];
  while (at + 12 <= png.length) {
    const length = png.readUInt32BE(at);
    const type = png.toString('latin1', at + 4, at + 8);
    if (at + 12 + length > png.length) throw bad('a chunk runs past the end');
    const body = png.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      const [depth, colour, , , interlace] = body.subarray(8, 13);
      channels = colour === 2 ? 3 : colour === 6 ? 4 : 0;
      if (depth !== 8 || !channels || interlace !== 0) throw bad(`bit depth ${depth}, colour type ${colour}, interlace ${interlace}`);
      if (!(width >= 1 && height >= 1 && width * height <= PICTURE_LIMITS.maxPixels)) throw bad(`a size of ${width} x ${height}`);
    } else if (type === 'IDAT') data.push(body);
    else if (type === 'IEND') break;
    at += 12 + length;
  }
  if (!channels) throw bad('no IHDR');
  const stride = width * channels;
  let raw: Buffer;
  try {
    raw = zlib.inflateSync(Buffer.concat(data), { maxOutputLength: (stride + 1) * height });
  } catch {
    throw bad('its data does not inflate');
  }
  if (raw.length !== (stride + 1) * height) throw bad('its data is not of its size');
  const rows = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    const out = rows.subarray(y * stride, (y + 1) * stride);
    const up = y > 0 ? rows.subarray((y - 1) * stride, y * stride) : undefined;
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? out[i - channels] : 0;
      const b = up ? up[i] : 0;
      const c = up && i >= channels ? up[i - channels] : 0;
      let predicted: number;
      switch (filter) {
        case 0: predicted = 0; break;
        case 1: predicted = a; break;
        case 2: predicted = b; break;
        case 3: predicted = (a + b) >> 1; break;
        case 4: {
          const p = a + b - c, pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
          predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
          break;
        }
        default: throw bad(`filter ${filter}`);
      }
      out[i] = (line[i] + predicted) & 0xff;
    }
  }
  if (channels === 4) return { width, height, alpha: true, rgba: rows };
  const rgba = Buffer.alloc(width * height * 4, 255);
  for (let i = 0, j = 0; i < rows.length; i += 3, j += 4) rows.copy(rgba, j, i, i + 3);
  return { width, height, alpha: false, rgba };
}

function pngChunk(type: string, body: Buffer): Buffer {
  const head = Buffer.alloc(8);
  head.writeUInt32BE(body.length, 0);
  head.write(type, 4, 'latin1');
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), body])), 0);
  return Buffer.concat([head, body, crc]);
}

// A PNG of pixels: RGBA with alpha, else RGB; each row unfiltered.
export function encodePng({ width, height, alpha, rgba }: Pixels): Buffer {
  const channels = alpha ? 4 : 3;
  const stride = width * channels;
  const raw = Buffer.alloc((stride + 1) * height);
  for (let y = 0; y < height; ++y)
    for (let x = 0; x < width; ++x)
      rgba.copy(raw, y * (stride + 1) + 1 + x * channels, (y * width + x) * 4, (y * width + x) * 4 + channels);
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, alpha ? 6 : 2, 0, 0, 0], 8);
  return Buffer.concat([PNG_SIGNATURE, pngChunk('IHDR', header), pngChunk('IDAT', zlib.deflateSync(raw)), pngChunk('IEND', Buffer.alloc(0))]);
}

// Pictures of one width one below another, as one.
function stackPictures(pictures: Pixels[]): Pixels {
  const width = pictures[0].width;
  if (pictures.some((p) => p.width !== width)) throw new OrvexError('BAD_REPLY', 'the legend samples differ in width');
  return {
    width,
    height: pictures.reduce((sum, p) => sum + p.height, 0),
    alpha: pictures.some((p) => p.alpha),
    rgba: Buffer.concat(pictures.map((p) => p.rgba)),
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
  named: Named[]; // what each names
  paint: XmlElement[];
  dpi: number; // the resolution asked for, or the settings' dpi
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
  // A bound on the requests to the server; past it, a 503.
  const gate = new Gate(settings.maxActive, settings.maxQueued, () => new WmsException(undefined, 'The gateway is busy; try again soon.', 503));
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
    // The display HTML of each engine layer the point search looks through.
    const templates: Record<string, string> = {};
    const search = config.root.children.find((c) => c.name === 'Search');
    for (const layer of search?.children ?? []) {
      const html = layer.children.find((c) => c.name === 'DisplayHtml');
      const id = layer.attributes.Id ?? '';
      if (layer.name === 'Layer' && html && id !== '' && !Object.hasOwn(templates, id)) templates[id] = html.text;
    }
    // A name is served once: the web layers' names come first (the first
    // web layer of a name keeps it), then their engine layers' where free.
    const taken = new Set<string>([db]);
    const webLayers: typeof config.layers = [];
    for (const layer of config.layers) {
      if (taken.has(`${db}:${layer.id}`)) continue;
      taken.add(`${db}:${layer.id}`);
      webLayers.push(layer);
    }
    const layers: WebLayer[] = webLayers.map((layer) => {
      const name = `${db}:${layer.id}`;
      const engines: EngineLayer[] = [];
      for (const { id, topLevel } of paintedLayers(layer.paint)) {
        const engineName = `${name}:${id}`;
        const free = !taken.has(engineName);
        taken.add(engineName);
        engines.push({ name: free ? engineName : '', id, queryable: topLevel && Object.hasOwn(templates, id) });
      }
      return { name, id: layer.id, title: layer.caption || layer.id, paint: layer.paint, engines };
    });
    return { name: db, title: own.title ?? db, layers, templates, place: where };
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
    // axis has its own scale, in the CRS's units, reckoned at the resolution
    // asked for (or the gateway's own).
    const dpi = readDpi(params) ?? settings.dpi;
    const unitsPerPixelX = (maxE - minE) / width;
    const unitsPerPixelY = (maxN - minN) / height;
    const zoomScale = 0.0254 / dpi / unitsPerPixelX;
    const verticalZoomScale = 0.0254 / dpi / unitsPerPixelY;
    for (const scale of [zoomScale, verticalZoomScale])
      if (!(scale > 0 && scale <= PICTURE_LIMITS.maxZoom && Number.isFinite(scale)))
        throw new WmsException(undefined, 'BBOX is too small for the picture.');
    const setup = found;
    const paint: XmlElement[] = [];
    const named: Named[] = [];
    for (const name of names) {
      const what = findNamed(setup, name);
      if (!what) throw new WmsException('LayerNotDefined', `No layer ${name}.`);
      named.push(what);
      // An engine layer alone is its own paint element.
      if ('db' in what) paint.push(...setup.layers.flatMap((l) => l.paint));
      else if (what.engine) paint.push(element('layer', { oid: what.engine.id }));
      else paint.push(...what.web.paint);
    }
    return {
      db, setup, names, named, paint, dpi, width, height, zoomScale, verticalZoomScale, unitsPerPixelX, unitsPerPixelY,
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
    // A layer's one style, the default, with its legend: a sample of each
    // engine layer it draws, one below another.
    const style = (name: string, samples: number) => {
      const query = !base.includes('?') ? `${base}?` : /[?&]$/.test(base) ? base : `${base}&`;
      const link =
        `${query}SERVICE=WMS&REQUEST=GetLegendGraphic&VERSION=${version}&FORMAT=image/png` +
        `&LAYER=${encodeURIComponent(name).replace(/%3A/g, ':')}&STYLE=default&SLD_VERSION=1.1.0`;
      return (
        `<Style><Name>default</Name><Title>default</Title>` +
        `<LegendURL width="${LEGEND.width}" height="${LEGEND.height * Math.max(1, samples)}"><Format>image/png</Format>` +
        `<OnlineResource xlink:type="simple" xlink:href="${escapeXml(link)}"/></LegendURL></Style>`
      );
    };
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
        // Each web layer, and beneath it its engine layers when it draws two or more.
        const webLayers = setup.layers.map((l) => {
          const listed = l.engines.length > 1 ? l.engines.filter((e) => e.name !== '') : [];
          const subLayers = listed.map(
            (e) => `<Layer queryable="${e.queryable ? 1 : 0}"><Name>${escapeXml(e.name)}</Name><Title>${escapeXml(e.id)}</Title>${style(e.name, 1)}</Layer>`,
          );
          return (
            `<Layer queryable="1"><Name>${escapeXml(l.name)}</Name><Title>${escapeXml(l.title)}</Title>${style(l.name, l.engines.length)}` +
            `${subLayers.join('')}</Layer>`
          );
        });
        return (
          `<Layer queryable="1"><Name>${escapeXml(setup.name)}</Name><Title>${escapeXml(setup.title)}</Title>` +
          `${crsElements(crsList)}${geographic(where.geographicBBox)}${boxes}${style(setup.name, enginesOf(setup, { db: true }).length)}` +
          webLayers.join('') +
          '</Layer>'
        );
      })
      .join('\n');
    const operations =
      '<Request>' +
      `<GetCapabilities><Format>${v111 ? WMS_XML_TYPE : 'text/xml'}</Format>${dcp}</GetCapabilities>` +
      `<GetMap>${formats(Object.keys(FORMATS))}${dcp}</GetMap>` +
      `<GetFeatureInfo>${formats(INFO_FORMATS)}${dcp}</GetFeatureInfo>` +
      // 1.3.0 has it as an extended operation of the SLD namespace.
      `<${v111 ? '' : 'sld:'}GetLegendGraphic>${formats(['image/png'])}${dcp}</${v111 ? '' : 'sld:'}GetLegendGraphic>` +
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
      'xmlns:sld="http://www.opengis.net/sld" xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
      'xsi:schemaLocation="http://www.opengis.net/wms http://schemas.opengis.net/wms/1.3.0/capabilities_1_3_0.xsd ' +
      'http://www.opengis.net/sld http://schemas.opengis.net/sld/1.1.0/sld_capabilities.xsd">\n' +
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

  // A picture with its ETag (a digest of it) and Cache-Control; a request
  // that names the ETag in If-None-Match is answered 304.
  function sendPicture(request: FastifyRequest, reply: FastifyReply, mime: string, picture: Buffer) {
    // One call, without a hash object of its own to make and feed.
    const etag = `"${crypto.hash('sha1', picture, 'base64url')}"`;
    reply.header('etag', etag).header('cache-control', settings.cacheControl);
    const match = request.headers['if-none-match'];
    if (match !== undefined && match.split(',').some((m) => m.trim() === etag)) return reply.code(304).send();
    return reply.type(mime).send(picture);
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
          db: view.db, format, width: view.width, height: view.height, dpi: view.dpi,
          zoomScale: view.zoomScale, centerX: view.centerX, centerY: view.centerY, paint: view.paint,
          // A picture of BBOX's own aspect is asked for as it always was.
          verticalZoomScale: view.verticalZoomScale === view.zoomScale ? undefined : view.verticalZoomScale,
          crs: view.crs, ...ground,
        }),
      );
      return sendPicture(request, reply, mime, picture);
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

  // A feature info answer. QGIS tells GeoJSON from GML by the header named
  // exactly "Content-Type" (it looks the name up as it came, case and all),
  // and Fastify writes the names of the headers it is given in lower case:
  // the type is set on the response itself, under that name, and the body
  // sent as a stream, for which Fastify adds no type of its own.
  function sendInfo(reply: FastifyReply, type: string, body: string) {
    reply.raw.setHeader('Content-Type', type);
    const bytes = Buffer.from(body, 'utf8');
    reply.header('content-length', String(bytes.length));
    return reply.send(Readable.from([bytes], { objectMode: false }));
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
    // inside a layer named there (its web layer, its database's layer).
    const hidden = view.names.find((name, k) => {
      const what = view.named[k];
      return !layers.includes(name) && !layers.includes(view.db) && !('web' in what && what.engine && layers.includes(what.web.name));
    });
    if (hidden !== undefined) throw new WmsException('LayerNotDefined', `QUERY_LAYERS names ${hidden}, which LAYERS does not show.`);
    // The database's layer looks through all its layers; otherwise the search
    // is limited to the configuration layers named, or that hold the engine
    // layers named (the server's search takes web layers).
    const whole = view.named.some((what) => 'db' in what);
    const webs = view.named.flatMap((what) => ('web' in what ? [what.web] : []));
    const searched = whole ? undefined : [...new Set(webs.map((web) => web.id))];
    const narrowed = whole ? undefined : objectFilter(view.setup, webs, view.named);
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
    const objects = found.objects.slice().reverse().filter((o) => !narrowed || narrowed(o.html)).slice(0, count);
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
      return sendInfo(reply, `${infoFormat}; charset=utf-8`, JSON.stringify({ type: 'FeatureCollection', ...(crs ? { crs } : {}), features }));
    }
    if (infoFormat === 'text/plain') {
      const blocks = objects.map((o) => `id: ${o.id}\n${htmlToText(o.html)}`.trimEnd());
      return sendInfo(reply, 'text/plain; charset=utf-8', blocks.length ? `${blocks.join('\n\n')}\n` : '');
    }
    const items = objects.map((o) => `<div class="orvex-object" data-id="${escapeXml(o.id)}">${o.html}</div>`).join('\n');
    return sendInfo(reply, 'text/html; charset=utf-8', `<!DOCTYPE html>\n<html><head><meta charset="utf-8"><title>Feature info</title></head><body>\n${items}\n</body></html>\n`);
  }

  // A layer's legend: a sample of each engine layer it draws, WIDTH x HEIGHT
  // each, drawn by the server (<legend oid="..."/>), one below another in
  // drawing order; a PNG. Parameters a client adds for a legend of its map
  // (BBOX, CRS, SRS, SRCWIDTH, SRCHEIGHT, RULE) change nothing.
  async function getLegendGraphic(request: FastifyRequest, reply: FastifyReply, params: Params) {
    checkVersion(params);
    const sldVersion = params.get('SLD_VERSION');
    if (sldVersion !== undefined && sldVersion !== '' && sldVersion !== '1.1.0' && sldVersion !== '1.0.0')
      throw new WmsException(undefined, 'SLD_VERSION must be 1.1.0 (or 1.0.0).');
    const mime = params.get('FORMAT') || 'image/png';
    if (mime !== 'image/png') throw new WmsException('InvalidFormat', 'Legends are served as image/png only.');
    const style = params.get('STYLE') ?? '';
    if (style !== '' && style !== 'default') throw new WmsException('StyleNotDefined', 'Only the default style is served.');
    const name = required(params, 'LAYER');
    const width = params.has('WIDTH') ? wholeNumber(params, 'WIDTH', 1, LEGEND.maxSide) : LEGEND.width;
    const height = params.has('HEIGHT') ? wholeNumber(params, 'HEIGHT', 1, LEGEND.maxSide) : LEGEND.height;
    const dpi = readDpi(params) ?? settings.dpi;
    let scale = LEGEND.scale;
    const scaleText = params.get('SCALE');
    if (scaleText !== undefined && scaleText !== '') {
      scale = /^[0-9]{1,10}(\.[0-9]{0,12})?$/.test(scaleText) ? Number(scaleText) : NaN;
      if (!(scale >= 1 && scale <= LEGEND.maxScale)) throw new WmsException(undefined, `SCALE must be a scale denominator from 1 to ${LEGEND.maxScale}.`);
    }
    const ground = readGround(params);
    const db = name.split(':')[0];
    const setup = (await lookUpNames().value).includes(db) ? await dbSetup(db) : undefined;
    const named = setup ? findNamed(setup, name) : undefined;
    if (!setup || !named) throw new WmsException('LayerNotDefined', `No layer ${name}.`);
    const engines = enginesOf(setup, named);
    if (engines.length > settings.maxLayers || engines.length * height > PICTURE_LIMITS.maxSide)
      throw new WmsException(undefined, `The legend of ${name} would stack ${engines.length} samples of ${height} pixels: ask for its sub-layers' legends, or a lower HEIGHT.`);
    const [minE, minN, maxE, maxN] = setup.place.bbox;
    // A sample the server will not draw at the scale asked for (a pen in
    // ground metres wider than the sample's diagonal, as a street's at a
    // large scale) is asked for again at LEGEND.retryFactor times the scale
    // denominator, LEGEND.retries times at most; the last failure stands.
    const sample = async (paint: XmlElement[]) => {
      for (let attempt = 0; ; ++attempt) {
        try {
          return await client.makeImage({
            db, format: 'PNG', width, height, dpi, zoomScale: 1 / (scale * LEGEND.retryFactor ** attempt),
            centerX: (minN + maxN) / 2, centerY: (minE + maxE) / 2, paint, ...ground,
          });
        } catch (error) {
          if (!(error instanceof OrvexError && error.code === 'REQUEST_FAILED') || attempt >= LEGEND.retries || paint.length === 0) throw error;
        }
      }
    };
    // One place in the queue for all the samples, drawn one after another.
    const pictures = await gate.run(async () => {
      const drawn: Buffer[] = [];
      for (const engine of engines.length ? engines : [undefined]) drawn.push(await sample(engine ? [element('legend', { oid: engine.id })] : []));
      return drawn;
    });
    const picture = pictures.length === 1 ? pictures[0] : encodePng(stackPictures(pictures.map(decodePng)));
    return sendPicture(request, reply, mime, picture);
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
        case 'GetLegendGraphic':
          return await getLegendGraphic(request, reply, params);
        case undefined:
        case '':
          throw new WmsException(undefined, 'The parameter REQUEST is missing.');
        default:
          throw new WmsException('OperationNotSupported', 'REQUEST must be GetCapabilities, GetMap, GetFeatureInfo or GetLegendGraphic.');
      }
    } catch (error) {
      return fail(request, reply, error, version);
    }
  });
}
