// The client: a small pool of connections and one function per request.
import { Connection } from './connection.js';
import { ConnectionClosedError, OrvexError, RequestFailedError } from './errors.js';
import { XmlElement, element, parseXml, writeXml } from './xml.js';

export interface OrvexClientOptions {
  host?: string; // default 127.0.0.1
  port?: number; // default 3065
  maxConnections?: number; // connections open at once, default 4
  timeoutMs?: number; // per request, default 30000
  connectTimeoutMs?: number; // default 5000
  maxReplyBytes?: number; // escaped bytes of one reply, default 64 MiB
}

export interface MapLayer {
  id: string;
  caption: string;
  // The layer's paint description, to pass to makeImage as it is.
  paint: XmlElement[];
}

export interface DbConfiguration {
  layers: MapLayer[];
  // The layers a text search looks through.
  searchLayers: string[];
  // The whole reply.
  root: XmlElement;
}

// Where a database's map layers lie, as the GIS reads them.
export interface DbExtent {
  epsg: number; // the EPSG code of their coordinate system
  northingFirst: boolean; // whether it names the northing (latitude) first, as EPSG:4326 does
  // The union of their boxes in map axes: x the northing, y the easting.
  x1: number;
  y1: number;
  x2: number;
  y2: number;
  // That box in degrees of WGS 84.
  geographic: { west: number; south: number; east: number; north: number };
  // What the data was when the box was read (the same from every server
  // process): a new version, new data. Absent where the server cannot tell.
  version?: string;
}

export interface FoundObject {
  id: string;
  x: number; // map X of the object's centre (northing)
  y: number; // map Y (easting)
  html: string; // display HTML from the database's template
}

export interface SearchResult {
  totalFound: number;
  objects: FoundObject[];
}

export type SearchQuery =
  | { db: string; filter: string }
  | { db: string; ids: string[] }
  // layers: the configuration's layers (their ids) to look through; default all.
  // crs: the coordinate system of x, y and zoomScale, and of the objects'
  // x and y in the reply (see ImageRequest.crs); default the database's own.
  | { db: string; x: number; y: number; zoomScale: number; layers?: string[]; crs?: string };

export interface SemDataQuery {
  db: string;
  layerId: string;
  tableName: string;
  fieldName: string;
  value: string;
}

export type ImageFormat = 'PNG' | 'GIF' | 'JPEG' | 'BMP' | 'EMF';

export interface ImageRequest {
  db: string;
  format?: ImageFormat; // default PNG
  width: number;
  height: number;
  dpi: number;
  zoomScale: number; // the scale as a fraction: 1:1500 is 1/1500
  // The scale along the picture's vertical axis when it differs (a
  // stretched picture); pens, symbols and labels keep zoomScale's sizes.
  verticalZoomScale?: number;
  centerX: number;
  centerY: number;
  xAngle?: number;
  yMirror?: boolean;
  selectedObject?: string; // outlined in red
  // The view's coordinate system, "EPSG:<code>" or "CRS:84": centerX is its
  // northing (latitude), centerY its easting (longitude), whatever axis
  // order the CRS names, and zoomScale is in its units. Default: the
  // database's own.
  crs?: string;
  // Where nothing is drawn: transparent (PNG with alpha, GIF with a
  // transparent index), else bgColor ("#RRGGBB", default white). JPEG and
  // BMP are always drawn on bgColor.
  transparent?: boolean;
  bgColor?: string;
  paint: XmlElement[];
}

// What a view's coordinate system may be.
const CRS_PATTERN = /^(EPSG:[0-9]{1,6}|CRS:84)$/;
const COLOR_PATTERN = /^#[0-9A-Fa-f]{6}$/;

function checkCrs(crs: string | undefined): void {
  if (crs !== undefined && (typeof crs !== 'string' || !CRS_PATTERN.test(crs))) throw new TypeError(`"${crs}" is not a CRS: "EPSG:<code>" or "CRS:84"`);
}

export class OrvexClient {
  private readonly host: string;
  private readonly port: number;
  private readonly maxConnections: number;
  private readonly timeoutMs: number;
  private readonly connectTimeoutMs: number;
  private readonly maxReplyBytes: number;
  private readonly idle: Connection[] = [];
  private readonly queue: Array<() => void> = [];
  private busy = 0;
  private closed = false;

  constructor(options: OrvexClientOptions = {}) {
    this.host = options.host ?? '127.0.0.1';
    this.port = options.port ?? 3065;
    this.maxConnections = Math.max(1, options.maxConnections ?? 4);
    this.timeoutMs = options.timeoutMs ?? 30000;
    this.connectTimeoutMs = options.connectTimeoutMs ?? 5000;
    this.maxReplyBytes = options.maxReplyBytes ?? 64 * 1024 * 1024;
  }

  // Sends a request (XML text) and gives the reply's XML text. Fails with
  // RequestFailedError on an empty or "ERROR: " reply.
  async request(xml: string): Promise<string> {
    if (this.closed) throw new OrvexError('CLIENT_CLOSED', 'the client is closed');
    await this.slot();
    try {
      let connection = this.idle.pop();
      let reply: string;
      try {
        reply = await (connection ?? (connection = this.open())).ask(xml, this.timeoutMs);
      } catch (error) {
        connection?.destroy();
        // A connection that lay idle may have been closed by the server
        // (a restart): the request, which changes nothing, is asked once more.
        if (!(error instanceof ConnectionClosedError) || !connection?.used) throw error;
        connection = this.open();
        try {
          reply = await connection.ask(xml, this.timeoutMs);
        } catch (again) {
          connection.destroy();
          throw again;
        }
      }
      if (this.closed) connection.close();
      else this.idle.push(connection);
      if (reply === '') throw new RequestFailedError();
      if (reply.startsWith('ERROR: ')) throw new RequestFailedError(reply.slice(7));
      return reply;
    } finally {
      this.release();
    }
  }

  async getDbNames(): Promise<string[]> {
    const root = await this.ask(element('GetDbNames'));
    return root.children.filter((c) => c.name === 'DbName').map((c) => c.text);
  }

  async getDbConfiguration(db: string): Promise<DbConfiguration> {
    const root = await this.ask(element('GetDbConfiguration', { DbName: db }));
    const layers = root.children
      .filter((c) => c.name === 'Layer')
      .map((layer) => ({
        id: layer.attributes.Id ?? '',
        caption: layer.attributes.Caption ?? '',
        paint: layer.children.find((c) => c.name === 'Paint')?.children ?? [],
      }));
    const search = root.children.find((c) => c.name === 'Search');
    const searchLayers = (search?.children ?? []).filter((c) => c.name === 'Layer').map((c) => c.attributes.Id ?? '');
    return { layers, searchLayers, root };
  }

  async getDbExtent(db: string): Promise<DbExtent> {
    const root = await this.ask(element('GetDbExtent', { DbName: db }));
    const extent = root.children.find((c) => c.name === 'Extent');
    const geographic = extent?.children.find((c) => c.name === 'Geographic');
    if (!extent || !geographic) throw new OrvexError('BAD_REPLY', 'the reply holds no Extent');
    const number = (e: XmlElement, name: string): number => {
      const value = Number(e.attributes[name] ?? NaN);
      if (!Number.isFinite(value)) throw new OrvexError('BAD_REPLY', `the extent's ${name} is not a number`);
      return value;
    };
    return {
      epsg: number(extent, 'EPSG'),
      northingFirst: extent.attributes.NorthingFirst === 'true',
      x1: number(extent, 'X1'),
      y1: number(extent, 'Y1'),
      x2: number(extent, 'X2'),
      y2: number(extent, 'Y2'),
      geographic: {
        west: number(geographic, 'West'),
        south: number(geographic, 'South'),
        east: number(geographic, 'East'),
        north: number(geographic, 'North'),
      },
      ...(extent.attributes.Version !== undefined ? { version: extent.attributes.Version } : {}),
    };
  }

  async search(query: SearchQuery): Promise<SearchResult> {
    let request: XmlElement;
    if ('filter' in query) request = element('Search', { DbName: query.db, Filter: query.filter });
    else if ('ids' in query) {
      if (query.ids.length === 0) return { totalFound: 0, objects: [] }; // nothing to ask for
      const bad = query.ids.find((id) => id === '' || id.includes(','));
      if (bad !== undefined) throw new TypeError(`"${bad}" cannot be an object id`);
      request = element('Search', { DbName: query.db, ObjectIDs: query.ids.join(',') });
    } else {
      for (const [name, value] of [['x', query.x], ['y', query.y], ['zoomScale', query.zoomScale]] as const)
        if (!Number.isFinite(value)) throw new TypeError(`${name} must be a finite number`);
      checkCrs(query.crs);
      const layers = query.layers;
      if (layers !== undefined) {
        if (layers.length === 0) return { totalFound: 0, objects: [] }; // nowhere to look
        const bad = layers.find((id) => id === '' || id.includes(','));
        if (bad !== undefined) throw new TypeError(`"${bad}" cannot be a layer id`);
      }
      request = element('Search', { DbName: query.db, X: query.x, Y: query.y, ZoomScale: query.zoomScale, Layers: layers?.join(','), Crs: query.crs });
    }
    const root = await this.ask(request);
    return {
      totalFound: Number(root.attributes.TotalFound ?? 0),
      objects: root.children
        .filter((c) => c.name === 'Object')
        .map((o) => ({ id: o.attributes.Id ?? '', x: Number(o.attributes.X), y: Number(o.attributes.Y), html: o.text })),
    };
  }

  async queryObjectIdsBySemData(query: SemDataQuery): Promise<string[]> {
    const root = await this.ask(
      element('QueryObjectIdsBySemData', {
        DbName: query.db,
        LayerId: query.layerId,
        TableName: query.tableName,
        FieldName: query.fieldName,
        Value: query.value,
      }),
    );
    return root.children.filter((c) => c.name === 'ObjectId').map((c) => c.text);
  }

  // The picture file's bytes.
  async makeImage(image: ImageRequest): Promise<Buffer> {
    for (const [name, value] of [['width', image.width], ['height', image.height], ['dpi', image.dpi]] as const)
      if (!Number.isInteger(value)) throw new TypeError(`${name} must be an integer`);
    for (const [name, value] of [['zoomScale', image.zoomScale], ['centerX', image.centerX], ['centerY', image.centerY]] as const)
      if (!Number.isFinite(value)) throw new TypeError(`${name} must be a finite number`);
    if (image.verticalZoomScale !== undefined && !Number.isFinite(image.verticalZoomScale))
      throw new TypeError('verticalZoomScale must be a finite number');
    checkCrs(image.crs);
    if (image.transparent !== undefined && typeof image.transparent !== 'boolean') throw new TypeError('transparent must be true or false');
    if (image.bgColor !== undefined && (typeof image.bgColor !== 'string' || !COLOR_PATTERN.test(image.bgColor)))
      throw new TypeError(`"${image.bgColor}" is not a colour: "#RRGGBB"`);
    const request = element(
      'MakeImage',
      {
        DbName: image.db,
        Format: image.format ?? 'PNG',
        Width: image.width,
        Height: image.height,
        DPI: image.dpi,
        XAngle: image.xAngle,
        YMirror: image.yMirror === undefined ? undefined : image.yMirror ? 'true' : 'false',
        ZoomScale: image.zoomScale,
        VerticalZoomScale: image.verticalZoomScale,
        CenterX: image.centerX,
        CenterY: image.centerY,
        SelectedObject: image.selectedObject,
        // Each only when given, so that a request without them is as it always was.
        Crs: image.crs,
        Transparent: image.transparent === undefined ? undefined : image.transparent ? 'true' : 'false',
        BgColor: image.bgColor,
      },
      [element('Paint', {}, image.paint)],
    );
    const root = await this.ask(request);
    const picture = root.children.find((c) => c.name === 'Image');
    if (!picture) throw new OrvexError('BAD_REPLY', 'the reply holds no Image');
    return Buffer.from(picture.text, 'base64');
  }

  // Closes every connection, saying QUIT; requests under way still finish.
  async close(): Promise<void> {
    this.closed = true;
    for (const connection of this.idle.splice(0)) connection.close();
    for (const wake of this.queue.splice(0)) wake();
  }

  private async ask(request: XmlElement): Promise<XmlElement> {
    const text = await this.request(writeXml(request));
    try {
      return parseXml(text);
    } catch (error) {
      throw new OrvexError('BAD_REPLY', (error as Error).message);
    }
  }

  private open(): Connection {
    return new Connection({ host: this.host, port: this.port, connectTimeoutMs: this.connectTimeoutMs, maxReplyBytes: this.maxReplyBytes });
  }

  private async slot(): Promise<void> {
    while (this.busy >= this.maxConnections) {
      await new Promise<void>((wake) => this.queue.push(wake));
      if (this.closed) throw new OrvexError('CLIENT_CLOSED', 'the client is closed');
    }
    ++this.busy;
  }

  private release(): void {
    --this.busy;
    this.queue.shift()?.();
  }
}
