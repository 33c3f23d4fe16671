// The tile grid: Web Mercator (EPSG:3857) in tiles of 256 pixels, zoom 0
// having one tile for the world, tile (0, 0) at the north-west corner and
// rows numbered southwards (the numbering of XYZ URLs and of WMTS's
// GoogleMapsCompatible tile matrix set, which is the same grid).

export const TILE_SIZE = 256;
// The highest zoom served at all; a setting may lower it.
export const MAX_ZOOM = 22;
// Half the side of the square world in metres: pi times the sphere's radius.
export const EARTH_RADIUS = 6378137;
export const HALF_WORLD = Math.PI * EARTH_RADIUS;
// The latitude at which the square world ends.
export const MERCATOR_LATITUDE = 85.0511287798066;
// WMTS measures scale with pixels of 0.28 mm.
const STANDARD_PIXEL = 0.00028;

export type Box = [number, number, number, number]; // [minX, minY, maxX, maxY], or [west, south, east, north]

// A tile range at one zoom, each bound included.
export interface TileRange {
  minCol: number;
  maxCol: number;
  minRow: number;
  maxRow: number;
}

// Metres of a pixel at a zoom.
export function resolution(z: number): number {
  return (2 * HALF_WORLD) / TILE_SIZE / 2 ** z;
}

// The scale denominator of a zoom, as WMTS's well-known scale set gives it.
export function scaleDenominator(z: number): number {
  return resolution(z) / STANDARD_PIXEL;
}

// The Mercator box of a tile.
export function tileBounds(z: number, col: number, row: number): Box {
  const side = TILE_SIZE * resolution(z);
  const minX = -HALF_WORLD + col * side;
  const maxY = HALF_WORLD - row * side;
  return [minX, maxY - side, minX + side, maxY];
}

// Mercator metres of a box in degrees, its latitudes held within the square world.
export function mercatorOf([west, south, east, north]: Box): Box {
  const x = (lon: number) => (EARTH_RADIUS * lon * Math.PI) / 180;
  const y = (lat: number) => {
    const held = Math.max(-MERCATOR_LATITUDE, Math.min(MERCATOR_LATITUDE, lat));
    return EARTH_RADIUS * Math.log(Math.tan(Math.PI / 4 + (held * Math.PI) / 360));
  };
  return [x(west), y(south), x(east), y(north)];
}

// Degrees of a Mercator box.
export function degreesOf([minX, minY, maxX, maxY]: Box): Box {
  const lon = (x: number) => (x / EARTH_RADIUS) * (180 / Math.PI);
  const lat = (y: number) => (2 * Math.atan(Math.exp(y / EARTH_RADIUS)) - Math.PI / 2) * (180 / Math.PI);
  return [lon(minX), lat(minY), lon(maxX), lat(maxY)];
}

// The tiles at zoom z that a box in degrees touches, the box grown by
// `marginPx` pixels of that zoom on each side (what a symbol or label of an
// object at its edge may cover); clamped to the tile matrix.
export function tileRange(geographic: Box, z: number, marginPx: number): TileRange {
  const [minX, minY, maxX, maxY] = mercatorOf(geographic);
  const side = TILE_SIZE * resolution(z);
  const margin = marginPx * resolution(z);
  const last = 2 ** z - 1;
  const clamp = (v: number) => Math.max(0, Math.min(last, Math.floor(v)));
  return {
    minCol: clamp((minX - margin + HALF_WORLD) / side),
    maxCol: clamp((maxX + margin + HALF_WORLD) / side),
    minRow: clamp((HALF_WORLD - (maxY + margin)) / side),
    maxRow: clamp((HALF_WORLD - (minY - margin)) / side),
  };
}

export function inRange(range: TileRange, col: number, row: number): boolean {
  return col >= range.minCol && col <= range.maxCol && row >= range.minRow && row <= range.maxRow;
}

export function tilesIn(range: TileRange): number {
  return (range.maxCol - range.minCol + 1) * (range.maxRow - range.minRow + 1);
}

// The zoom at which a box in degrees fits in about `pixels` pixels across,
// within [minZoom, maxZoom].
export function fittingZoom(geographic: Box, pixels: number, minZoom: number, maxZoom: number): number {
  const [minX, minY, maxX, maxY] = mercatorOf(geographic);
  const span = Math.max(maxX - minX, maxY - minY, 1e-9);
  const z = Math.floor(Math.log2((2 * HALF_WORLD * pixels) / TILE_SIZE / span));
  return Math.max(minZoom, Math.min(maxZoom, z));
}
