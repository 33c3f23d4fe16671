// WMTS 1.0.0 documents: the capabilities (one tile matrix set,
// GoogleMapsCompatible, the well-known scale set of the XYZ grid) and the
// OWS exception report.
import { TileLayer } from './tilesource.js';
import { HALF_WORLD, TILE_SIZE, TileRange, scaleDenominator } from './tilegrid.js';

export const MATRIX_SET = 'GoogleMapsCompatible';
export const WMTS_FORMAT = 'image/png';
export const DEFAULT_STYLE = 'default';

export function escapeXml(text: string): string {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&apos;' })[c]!);
}

// An OWS 1.1 exception: its code, the parameter it concerns, and the HTTP
// status it is answered with.
export class WmtsException extends Error {
  constructor(
    readonly code: string,
    message: string,
    readonly locator?: string,
    readonly status = 400,
  ) {
    super(message);
  }
}

export function owsExceptionReport(code: string, message: string, locator?: string): string {
  const at = locator ? ` locator="${escapeXml(locator)}"` : '';
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<ows:ExceptionReport xmlns:ows="http://www.opengis.net/ows/1.1" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
    'xsi:schemaLocation="http://www.opengis.net/ows/1.1 http://schemas.opengis.net/ows/1.1.0/owsExceptionReport.xsd" version="1.0.0" xml:lang="en">\n' +
    `<ows:Exception exceptionCode="${escapeXml(code)}"${at}><ows:ExceptionText>${escapeXml(message)}</ows:ExceptionText></ows:Exception>\n` +
    '</ows:ExceptionReport>\n'
  );
}

export interface CapabilitiesLayer {
  layer: TileLayer;
  ranges: TileRange[]; // by zoom, from minZoom
}

export interface CapabilitiesOptions {
  title: string;
  base: string; // the gateway's root, e.g. http://127.0.0.1:8090
  minZoom: number;
  maxZoom: number;
  layers: CapabilitiesLayer[];
}

// Numbers as XML Schema doubles: JavaScript's shortest exact form.
const n = (value: number) => String(value);

export function wmtsCapabilities(options: CapabilitiesOptions): string {
  const { base, minZoom, maxZoom } = options;
  const kvp = escapeXml(`${base}/wmts?`);
  const operation = (name: string) =>
    `<ows:Operation name="${name}"><ows:DCP><ows:HTTP><ows:Get xlink:href="${kvp}">` +
    '<ows:Constraint name="GetEncoding"><ows:AllowedValues><ows:Value>KVP</ows:Value></ows:AllowedValues></ows:Constraint>' +
    '</ows:Get></ows:HTTP></ows:DCP></ows:Operation>';
  const zooms: number[] = [];
  for (let z = minZoom; z <= maxZoom; ++z) zooms.push(z);
  const layers = options.layers
    .map(({ layer, ranges }) => {
      const [w, s, e, nn] = layer.geographic;
      const limits = ranges
        .map(
          (r, i) =>
            `<TileMatrixLimits><TileMatrix>${minZoom + i}</TileMatrix><MinTileRow>${r.minRow}</MinTileRow><MaxTileRow>${r.maxRow}</MaxTileRow>` +
            `<MinTileCol>${r.minCol}</MinTileCol><MaxTileCol>${r.maxCol}</MaxTileCol></TileMatrixLimits>`,
        )
        .join('');
      const template = escapeXml(`${base}/wmts/${layer.id}/{Style}/{TileMatrixSet}/{TileMatrix}/{TileRow}/{TileCol}.png`);
      return (
        `<Layer><ows:Title>${escapeXml(layer.title)}</ows:Title><ows:Identifier>${escapeXml(layer.id)}</ows:Identifier>` +
        `<ows:WGS84BoundingBox crs="urn:ogc:def:crs:OGC:2:84"><ows:LowerCorner>${n(w)} ${n(s)}</ows:LowerCorner><ows:UpperCorner>${n(e)} ${n(nn)}</ows:UpperCorner></ows:WGS84BoundingBox>` +
        `<Style isDefault="true"><ows:Identifier>${DEFAULT_STYLE}</ows:Identifier></Style>` +
        `<Format>${WMTS_FORMAT}</Format>` +
        `<TileMatrixSetLink><TileMatrixSet>${MATRIX_SET}</TileMatrixSet><TileMatrixSetLimits>${limits}</TileMatrixSetLimits></TileMatrixSetLink>` +
        `<ResourceURL format="${WMTS_FORMAT}" resourceType="tile" template="${template}"/>` +
        '</Layer>'
      );
    })
    .join('\n');
  const matrices = zooms
    .map(
      (z) =>
        `<TileMatrix><ows:Identifier>${z}</ows:Identifier><ScaleDenominator>${n(scaleDenominator(z))}</ScaleDenominator>` +
        `<TopLeftCorner>${n(-HALF_WORLD)} ${n(HALF_WORLD)}</TopLeftCorner><TileWidth>${TILE_SIZE}</TileWidth><TileHeight>${TILE_SIZE}</TileHeight>` +
        `<MatrixWidth>${2 ** z}</MatrixWidth><MatrixHeight>${2 ** z}</MatrixHeight></TileMatrix>`,
    )
    .join('\n');
  return (
    '<?xml version="1.0" encoding="UTF-8"?>\n' +
    '<Capabilities xmlns="http://www.opengis.net/wmts/1.0" xmlns:ows="http://www.opengis.net/ows/1.1" ' +
    'xmlns:xlink="http://www.w3.org/1999/xlink" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" ' +
    'xmlns:gml="http://www.opengis.net/gml" ' +
    'xsi:schemaLocation="http://www.opengis.net/wmts/1.0 http://schemas.opengis.net/wmts/1.0/wmtsGetCapabilities_response.xsd" version="1.0.0">\n' +
    `<ows:ServiceIdentification><ows:Title>${escapeXml(options.title)}</ows:Title><ows:ServiceType>OGC WMTS</ows:ServiceType>` +
    '<ows:ServiceTypeVersion>1.0.0</ows:ServiceTypeVersion></ows:ServiceIdentification>\n' +
    `<ows:OperationsMetadata>${operation('GetCapabilities')}${operation('GetTile')}</ows:OperationsMetadata>\n` +
    `<Contents>\n${layers}\n` +
    `<TileMatrixSet><ows:Identifier>${MATRIX_SET}</ows:Identifier><ows:SupportedCRS>urn:ogc:def:crs:EPSG::3857</ows:SupportedCRS>` +
    `<WellKnownScaleSet>urn:ogc:def:wkss:OGC:1.0:GoogleMapsCompatible</WellKnownScaleSet>\n${matrices}\n</TileMatrixSet>\n` +
    '</Contents>\n' +
    `<ServiceMetadataURL xlink:href="${escapeXml(`${base}/wmts/1.0.0/WMTSCapabilities.xml`)}"/>\n` +
    '</Capabilities>\n'
  );
}
