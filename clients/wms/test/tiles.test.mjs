// XYZ tiles, TileJSON and WMTS on the real daemon and the demo town, read
// by clients we did not write: GDAL's WMTS driver and its WMS driver on the
// cache's folder (Debian's gdal-bin), and OWSLib's WebMapTileService
// (python3-owslib); the cache's hits, validators, versions, size bound and
// single drawing, checked with a client that counts what the server draws.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { tileService, wmsGateway } from '../dist/index.js';
import { CountingClient, HALF_WORLD, HOUSE, checksums, gdalinfo, pngFiles, resolution, run, tileAt, transform, waitUntil } from './tilesupport.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
const sha1 = (bytes) => crypto.createHash('sha1').update(bytes).digest('hex');

// A gateway of its own on the running daemon: the WMS and the tiles.
async function gateway(tiles, client = new CountingClient()) {
  const app = Fastify();
  let source;
  await app.register(wmsGateway, { prefix: '/wms', client, settings });
  await app.register(tileService, { client, settings, tiles, onSource: (s) => (source = s) });
  const base = await app.listen({ host: '127.0.0.1', port: 0 });
  return {
    app, client, base, source: () => source,
    close: async () => {
      await app.close();
      await client.close();
    },
  };
}

async function get(url, headers = {}) {
  const response = await fetch(url, { headers });
  return { response, body: Buffer.from(await response.arrayBuffer()) };
}

const tileUrl = (base, layer, { z, x, y }) => `${base}/tiles/${layer}/${z}/${x}/${y}.png`;

describe('tiles', () => {
  let daemon, main, dir, extent;
  const configFile = () => path.join(daemon.dir, 'OrvexWebServer.Config');
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-tiles-'));
    // GDAL's WMTS driver keeps what it reads in ./gdalwmscache unless told
    // another folder: this test's own, so that each read asks the gateway.
    process.env.GDAL_DEFAULT_WMS_CACHE_PATH = path.join(dir, 'gdalwmscache');
    main = await gateway({ cacheDir: path.join(dir, 'main'), versionTtlMs: 200 });
    extent = await main.client.getDbExtent('demo');
  });
  after(async () => {
    await main?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('TileJSON tells where the tiles are, and its template gives them', async () => {
    const g = extent.geographic;
    for (const [layer, title] of [['demo', 'The demo town'], ['demo~town', 'Город']]) {
      const { response, body } = await get(`${main.base}/tiles/${layer}.json`);
      assert.equal(response.status, 200);
      assert.match(response.headers.get('content-type'), /^application\/json/);
      const doc = JSON.parse(body.toString('utf8'));
      assert.equal(doc.tilejson, '3.0.0');
      assert.equal(doc.name, title);
      assert.equal(doc.scheme, 'xyz');
      assert.deepEqual(doc.tiles, [`${main.base}/tiles/${layer}/{z}/{x}/{y}.png`]);
      assert.deepEqual([doc.minzoom, doc.maxzoom], [0, 22]);
      // The bounds are the server's extent in degrees.
      assert.deepEqual(doc.bounds, [g.west, g.south, g.east, g.north]);
      const [lon, lat, zoom] = doc.center;
      assert.ok(lon > g.west && lon < g.east && lat > g.south && lat < g.north, `centre ${doc.center}`);
      assert.ok(Number.isInteger(zoom) && zoom >= doc.minzoom && zoom <= doc.maxzoom);
      // The template filled in for the house at zoom 17 is a PNG of the town.
      const tile = tileAt(HOUSE, 17);
      const url = doc.tiles[0].replace('{z}', tile.z).replace('{x}', tile.x).replace('{y}', tile.y);
      const picture = await get(url);
      assert.equal(picture.response.status, 200);
      assert.equal(picture.response.headers.get('content-type'), 'image/png');
      const file = path.join(dir, `tilejson-${layer}.png`);
      fs.writeFileSync(file, picture.body);
      const stats = (await gdalinfo('-stats', file)).bands[0];
      assert.ok(stats.minimum < stats.maximum, 'the tile is not one colour');
    }
    for (const [url, status] of [['/tiles/nope.json', 404], ['/tiles/demo:town.json', 404], ['/tiles/demo~nope.json', 404], ['/tiles/demo.xml', 404]])
      assert.equal((await get(main.base + url)).response.status, status, url);
  });

  test("GDAL's WMTS driver reads the capabilities, and a tile it reads is the XYZ tile", async () => {
    const capabilities = `WMTS:${main.base}/wmts?SERVICE=WMTS&REQUEST=GetCapabilities`;
    const subdatasets = (await gdalinfo(capabilities)).metadata.SUBDATASETS;
    const layers = Object.keys(subdatasets)
      .filter((k) => k.endsWith('_NAME'))
      .map((k) => [subdatasets[k].split(',layer=')[1], subdatasets[k.replace('_NAME', '_DESC')]]);
    assert.deepEqual(layers, [['demo', 'Layer The demo town'], ['demo~town', 'Layer Город']]);
    // The layer's box in Web Mercator, as PROJ turns it.
    const g = extent.geographic;
    const [[minX, minY], [maxX, maxY]] = transform([[g.west, g.south], [g.east, g.north]], 'OGC:CRS84', 'EPSG:3857');
    for (const { layer, z } of [{ layer: 'demo', z: 17 }, { layer: 'demo~town', z: 15 }, { layer: 'demo', z: 12 }]) {
      const dataset = `${capabilities},layer=${layer}`;
      const open = ['-oo', `ZOOM_LEVEL=${z}`, '-oo', 'EXTENT_METHOD=MOST_PRECISE_TILE_MATRIX'];
      const info = await gdalinfo(...open, dataset);
      const [originX, pixelX, , originY, , pixelY] = info.geoTransform;
      const r = resolution(z);
      // Pixels of the zoom, on the tile grid, over the whole layer.
      assert.ok(Math.abs(pixelX - r) < 1e-9 * r && Math.abs(pixelY + r) < 1e-9 * r, `pixel ${pixelX} at zoom ${z}`);
      const column0 = (originX + HALF_WORLD) / (256 * r), row0 = (HALF_WORLD - originY) / (256 * r);
      assert.ok(Math.abs(column0 - Math.round(column0)) < 1e-6 && Math.abs(row0 - Math.round(row0)) < 1e-6, `origin ${originX},${originY}`);
      assert.ok(originX <= minX && originY >= maxY, 'the raster starts before the layer');
      assert.ok(originX + info.size[0] * r >= maxX && originY - info.size[1] * r <= minY, 'the raster ends after the layer');
      assert.match(info.coordinateSystem.wkt, /Pseudo-Mercator|3857/);
      // The house's tile as GDAL reads it, and through the XYZ path.
      const tile = tileAt(HOUSE, z);
      const through = path.join(dir, `gdal-${layer}-${z}.tif`);
      const window = [(tile.x - Math.round(column0)) * 256, (tile.y - Math.round(row0)) * 256, 256, 256];
      await run('gdal_translate', ['-q', ...open, '-srcwin', ...window.map(String), dataset, through], { timeout: 60000 });
      const xyz = path.join(dir, `xyz-${layer}-${z}.png`);
      fs.writeFileSync(xyz, (await get(tileUrl(main.base, layer, tile))).body);
      assert.deepEqual(await checksums(through), await checksums(xyz), `${layer} ${z}/${tile.x}/${tile.y}`);
      const band = (await gdalinfo('-stats', xyz)).bands[0];
      assert.ok(band.minimum < band.maximum, 'the tile shows something');
    }
  });

  test("OWSLib's WebMapTileService reads the capabilities, and its tiles by KVP and REST are the XYZ tiles' bytes", async () => {
    const tiles = [['demo', tileAt(HOUSE, 17)], ['demo~town', tileAt(HOUSE, 16)], ['demo', tileAt(HOUSE, 14)]];
    const script = path.join(here, 'owslib_wmts_check.py');
    const { stdout } = await run('/usr/bin/python3', [script, main.base, ...tiles.map(([l, t]) => `${l}/${t.z}/${t.x}/${t.y}`)], { timeout: 120000 });
    const read = JSON.parse(stdout);
    assert.deepEqual(read.identification, { type: 'OGC WMTS', version: '1.0.0', title: settings.title });
    assert.deepEqual(Object.keys(read.layers), ['demo', 'demo~town']);
    const g = extent.geographic;
    for (const layer of Object.values(read.layers)) {
      assert.deepEqual(layer.bbox, [g.west, g.south, g.east, g.north]);
      assert.deepEqual(layer.styles, ['default']);
      assert.deepEqual(layer.formats, ['image/png']);
      assert.deepEqual(layer.matrixSets, ['GoogleMapsCompatible']);
      assert.equal(Object.keys(layer.limits).length, 23);
    }
    const set = read.matrixSets.GoogleMapsCompatible;
    assert.equal(set.crs, 'urn:ogc:def:crs:EPSG::3857');
    assert.deepEqual(Object.keys(set.matrices), Array.from({ length: 23 }, (_, z) => String(z)));
    for (const [z, m] of Object.entries(set.matrices)) {
      // The well-known scale set GoogleMapsCompatible: 559082264.0287178 at zoom 0, halved at each zoom.
      const scale = 559082264.0287178 / 2 ** Number(z);
      assert.ok(Math.abs(m.scale - scale) < 1e-9 * scale, `scale of ${z}`);
      assert.deepEqual(m.topLeft, [-HALF_WORLD, HALF_WORLD]);
      assert.deepEqual(m.tile, [256, 256]);
      assert.deepEqual(m.size, [2 ** Number(z), 2 ** Number(z)]);
    }
    for (const [i, [layer, tile]] of tiles.entries()) {
      const [minRow, maxRow, minCol, maxCol] = read.layers[layer].limits[tile.z];
      assert.ok(tile.y >= minRow && tile.y <= maxRow && tile.x >= minCol && tile.x <= maxCol, 'the house lies within the limits');
      const xyz = sha1((await get(tileUrl(main.base, layer, tile))).body);
      assert.equal(read.tiles[i].kvpType, 'image/png');
      assert.equal(read.tiles[i].kvp, xyz, `KVP ${layer} ${tile.z}`);
      assert.equal(read.tiles[i].rest, xyz, `REST ${layer} ${tile.z}`);
      assert.equal(read.tiles[i].restUrl, `${main.base}/wmts/${layer}/default/GoogleMapsCompatible/${tile.z}/${tile.y}/${tile.x}.png`);
    }
  });

  test('a repeat is a hit, answered 304 to its validators; the cache is an XYZ tree GDAL reads', async () => {
    const tile = tileAt(HOUSE, 18);
    const url = tileUrl(main.base, 'demo', tile);
    const before = main.client.draws;
    const first = await get(url);
    assert.equal(first.response.status, 200);
    assert.equal(first.response.headers.get('x-tile-cache'), 'miss');
    assert.equal(main.client.draws, before + 1);
    const second = await get(url);
    assert.equal(second.response.headers.get('x-tile-cache'), 'hit');
    assert.equal(main.client.draws, before + 1, 'a hit draws nothing');
    assert.ok(second.body.equals(first.body));
    const etag = second.response.headers.get('etag');
    const modified = second.response.headers.get('last-modified');
    assert.equal(etag, first.response.headers.get('etag'));
    assert.equal(etag, `"${crypto.createHash('sha1').update(first.body).digest('base64url')}"`);
    assert.equal(second.response.headers.get('cache-control'), 'public, max-age=300');
    assert.ok(Math.abs(Date.parse(modified) - Date.now()) < 60000, modified);
    const earlier = new Date(Date.parse(modified) - 3600 * 1000).toUTCString();
    const later = new Date(Date.parse(modified) + 3600 * 1000).toUTCString();
    const wmts = `${main.base}/wmts/demo/default/GoogleMapsCompatible/${tile.z}/${tile.y}/${tile.x}.png`;
    for (const [where, headers, status] of [
      [url, { 'if-none-match': etag }, 304],
      [url, { 'if-none-match': `"other", ${etag}` }, 304],
      [url, { 'if-none-match': '"other"' }, 200],
      [url, { 'if-modified-since': modified }, 304],
      [url, { 'if-modified-since': later }, 304],
      [url, { 'if-modified-since': earlier }, 200],
      // If-None-Match decides when both are sent.
      [url, { 'if-none-match': '"other"', 'if-modified-since': later }, 200],
      [wmts, { 'if-none-match': etag }, 304],
    ]) {
      const { response, body } = await get(where, headers);
      assert.equal(response.status, status, JSON.stringify(headers));
      assert.equal(response.headers.get('etag'), etag);
      assert.equal(body.length, status === 304 ? 0 : first.body.length);
    }
    assert.equal(main.client.draws, before + 1);
    // The cache folder read by GDAL's WMS driver as an XYZ tree of the current version.
    const tree = path.join(dir, 'main', 'demo', 'current');
    assert.ok(fs.existsSync(path.join(tree, String(tile.z), String(tile.x), `${tile.y}.png`)));
    const description = path.join(dir, 'tree.xml');
    fs.writeFileSync(
      description,
      `<GDAL_WMS><Service name="TMS"><ServerUrl>file://${tree}/\${z}/\${x}/\${y}.png</ServerUrl></Service>` +
        `<DataWindow><UpperLeftX>${-HALF_WORLD}</UpperLeftX><UpperLeftY>${HALF_WORLD}</UpperLeftY><LowerRightX>${HALF_WORLD}</LowerRightX>` +
        `<LowerRightY>${-HALF_WORLD}</LowerRightY><TileLevel>${tile.z}</TileLevel><TileCountX>1</TileCountX><TileCountY>1</TileCountY>` +
        '<YOrigin>top</YOrigin></DataWindow><Projection>EPSG:3857</Projection><BlockSizeX>256</BlockSizeX><BlockSizeY>256</BlockSizeY>' +
        '<BandsCount>3</BandsCount></GDAL_WMS>',
    );
    const fromTree = path.join(dir, 'tree.tif');
    await run('gdal_translate', ['-q', '-srcwin', String(tile.x * 256), String(tile.y * 256), '256', '256', description, fromTree], { timeout: 60000 });
    const served = path.join(dir, 'served.png');
    fs.writeFileSync(served, first.body);
    assert.deepEqual(await checksums(fromTree), await checksums(served));
  });

  test('concurrent misses of one meta-tile draw it once, in one gateway and across two sharing the cache', async () => {
    const tile = tileAt(HOUSE, 19);
    // The tile, its neighbour in the same meta-tile of 4 x 4, and the tile again.
    const neighbour = { ...tile, x: tile.x % 4 === 3 ? tile.x - 1 : tile.x + 1 };
    let before = main.client.draws;
    const answers = await Promise.all([tile, neighbour, tile].map((t) => get(tileUrl(main.base, 'demo', t))));
    assert.deepEqual(answers.map((a) => a.response.status), [200, 200, 200]);
    assert.deepEqual(answers.map((a) => a.response.headers.get('x-tile-cache')), ['miss', 'miss', 'miss']);
    assert.equal(main.client.draws, before + 1);
    assert.ok(answers[0].body.equals(answers[2].body));
    assert.ok(!answers[0].body.equals(answers[1].body));

    // A second gateway on the same folder: both miss the same tile at once.
    const other = await gateway({ cacheDir: path.join(dir, 'main'), versionTtlMs: 200 });
    try {
      const twin = tileAt(HOUSE, 20);
      before = main.client.draws;
      await get(`${other.base}/tiles/demo.json`); // its versions read first
      const both = await Promise.all([get(tileUrl(main.base, 'demo', twin)), get(tileUrl(other.base, 'demo', twin))]);
      assert.deepEqual(both.map((a) => a.response.status), [200, 200]);
      assert.equal(main.client.draws - before + other.client.draws, 1, 'one drawing for both gateways');
      assert.ok(both[0].body.equals(both[1].body));
    } finally {
      await other.close();
    }
  });

  test('a storm of misses waits in a bounded queue; the rest are refused at once', async () => {
    const client = new CountingClient();
    let release;
    client.hold = new Promise((resolve) => (release = resolve));
    const small = await gateway({ cacheDir: null, maxDraws: 1, maxQueued: 2, retryAfterSeconds: 3 }, client);
    try {
      await get(`${small.base}/tiles/demo.json`);
      // Twelve tiles of twelve meta-tiles north and east of the house, in the town.
      const house = tileAt(HOUSE, 18);
      const tiles = Array.from({ length: 12 }, (_, i) => ({ z: 18, x: house.x + 4 * (i % 4), y: house.y - 4 * Math.floor(i / 4) }));
      const pending = tiles.map((t) => get(tileUrl(small.base, 'demo', t)));
      const settled = new Array(tiles.length);
      pending.forEach((p, i) => p.then((a) => (settled[i] = a)));
      // Nine are refused while one is drawn and two wait.
      await waitUntil(() => settled.filter(Boolean).length === 9, 'nine refusals');
      for (const answer of settled.filter(Boolean)) {
        assert.equal(answer.response.status, 503);
        assert.equal(answer.response.headers.get('retry-after'), '3');
        assert.equal(answer.response.headers.get('cache-control'), 'no-store');
      }
      assert.equal(client.draws, 1);
      release();
      const all = await Promise.all(pending);
      assert.deepEqual(all.map((a) => a.response.status).sort(), [...Array(3).fill(200), ...Array(9).fill(503)]);
      assert.equal(client.draws, 3);
      assert.equal(client.mostAtOnce, 1);
    } finally {
      release();
      await small.close();
    }
  });

  test('the cache stays within its size, the least lately used going first', async () => {
    const folder = path.join(dir, 'small');
    const limit = 1024 * 1024;
    const small = await gateway({ cacheDir: folder, maxCacheBytes: limit, versionTtlMs: 60000 });
    try {
      // Tiles over the town north and east of the house at zoom 18: far more than the bound holds.
      const house = tileAt(HOUSE, 18);
      const tiles = [];
      for (let dy = 0; dy < 20; ++dy) for (let dx = 0; dx < 12; ++dx) tiles.push({ z: 18, x: house.x + dx, y: house.y - dy });
      const first = tiles[0];
      let total = 0;
      for (const [i, t] of tiles.entries()) {
        const { response, body } = await get(tileUrl(small.base, 'demo', t));
        assert.equal(response.status, 200);
        assert.notEqual(response.headers.get('x-tile-cache'), 'empty');
        total += Math.ceil(body.length / 4096) * 4096;
        // The first tile is used again now and then (before a meta-tile's
        // worth of others could push it out): it stays.
        if (i % 4 === 3) assert.equal((await get(tileUrl(small.base, 'demo', first))).response.status, 200);
      }
      assert.ok(total > 2 * limit, `the tiles take ${total} bytes`);
      await waitUntil(() => small.source().cache.stats.bytes <= limit, 'the eviction');
      const { files, bytes } = pngFiles(folder);
      assert.ok(bytes <= limit, `${bytes} bytes on disk`);
      assert.ok(files.length > 10, `${files.length} tiles kept`);
      const kept = (t) => fs.existsSync(path.join(folder, 'demo', 'current', String(t.z), String(t.x), `${t.y}.png`));
      assert.ok(kept(first), 'the tile used lately stays');
      assert.ok(kept(tiles[tiles.length - 1]), 'the last tile stays');
      assert.ok(!kept(tiles[1]), 'a tile used once, long ago, went');
      assert.ok(small.source().cache.stats.evictedFiles > 0);
      // A gateway opening the folder counts the same files.
      const again = await gateway({ cacheDir: folder, maxCacheBytes: limit });
      try {
        assert.equal(again.source().cache.stats.files, files.length);
        assert.equal(again.source().cache.stats.bytes, bytes);
      } finally {
        await again.close();
      }
    } finally {
      await small.close();
    }
  });

  test('the bounds of the XYZ and WMTS paths, and their exceptions', async () => {
    const house = tileAt(HOUSE, 17);
    const far = { z: 17, x: 10, y: 10 };
    const before = main.client.draws;
    for (const [url, status] of [
      ['/tiles/demo/23/0/0.png', 404],
      ['/tiles/demo/17/131072/0.png', 404],
      ['/tiles/demo/17/0/131072.png', 404],
      ['/tiles/demo/-1/0/0.png', 404],
      ['/tiles/demo/01/0/0.png', 404],
      ['/tiles/demo/1/0/0.jpg', 404],
      ['/tiles/demo/1/0/0.5.png', 404],
      ['/tiles/nope/1/0/0.png', 404],
      ['/tiles/demo:town/1/0/0.png', 404],
      ['/tiles/..%2F..%2Fetc/1/0/0.png', 404],
      [`/tiles/${'a'.repeat(300)}/1/0/0.png`, 414],
      [`/tiles/demo/1/0/${'9'.repeat(40)}.png`, 404],
    ]) {
      const { response } = await get(main.base + url);
      assert.equal(response.status, status, url);
    }
    assert.equal(main.client.draws, before, 'nothing drawn for them');
    // Far from the town: the empty tile, drawn once, the same everywhere.
    const empty = await Promise.all([far, { z: 5, x: 1, y: 30 }, { z: 22, x: 0, y: 0 }].map((t) => get(tileUrl(main.base, 'demo', t))));
    for (const answer of empty) {
      assert.equal(answer.response.status, 200);
      assert.equal(answer.response.headers.get('x-tile-cache'), 'empty');
      assert.ok(answer.body.equals(empty[0].body));
    }
    assert.ok(main.client.draws <= before + 1);

    const kvp = (extra) =>
      `/wmts?SERVICE=WMTS&REQUEST=GetTile&VERSION=1.0.0&LAYER=demo&STYLE=default&TILEMATRIXSET=GoogleMapsCompatible&FORMAT=image/png&${extra}`;
    const at = (t) => `TILEMATRIX=${t.z}&TILEROW=${t.y}&TILECOL=${t.x}`;
    for (const [url, status, code, locator] of [
      ['/wmts?REQUEST=GetCapabilities', 400, 'MissingParameterValue', 'SERVICE'],
      ['/wmts?SERVICE=WMS&REQUEST=GetCapabilities', 400, 'InvalidParameterValue', 'SERVICE'],
      ['/wmts?SERVICE=WMTS', 400, 'MissingParameterValue', 'REQUEST'],
      ['/wmts?SERVICE=WMTS&REQUEST=GetFeatureInfo', 400, 'OperationNotSupported', 'REQUEST'],
      ['/wmts?SERVICE=WMTS&REQUEST=GetCapabilities&ACCEPTVERSIONS=2.0.0', 400, 'VersionNegotiationFailed', 'ACCEPTVERSIONS'],
      [kvp(`TILEMATRIX=17&TILECOL=${house.x}`), 400, 'MissingParameterValue', 'TILEROW'],
      [kvp(at(house)).replace('VERSION=1.0.0', 'VERSION=2.0.0'), 400, 'InvalidParameterValue', 'VERSION'],
      [kvp(at(house)).replace('LAYER=demo', 'LAYER=nope'), 400, 'InvalidParameterValue', 'LAYER'],
      [kvp(at(house)).replace('STYLE=default', 'STYLE=fancy'), 400, 'InvalidParameterValue', 'STYLE'],
      [kvp(at(house)).replace('GoogleMapsCompatible', 'WorldCRS84Quad'), 400, 'InvalidParameterValue', 'TILEMATRIXSET'],
      [kvp(at(house)).replace('image/png', 'image/jpeg'), 400, 'InvalidParameterValue', 'FORMAT'],
      [kvp(at({ ...house, z: 23 })), 400, 'InvalidParameterValue', 'TILEMATRIX'],
      [kvp(at({ ...house, y: 2 ** 17 })), 400, 'TileOutOfRange', 'TILEROW'],
      [kvp(at({ ...house, x: -1 })), 400, 'TileOutOfRange', 'TILECOL'],
      [kvp(at(far)), 400, 'TileOutOfRange', 'TILEROW'],
      [`/wmts/demo/default/GoogleMapsCompatible/17/${far.y}/${far.x}.png`, 400, 'TileOutOfRange', 'TILEROW'],
      [`/wmts/demo/default/GoogleMapsCompatible/17/${house.y}/${house.x}.jpg`, 400, 'InvalidParameterValue', 'FORMAT'],
      [`/wmts/demo/fancy/GoogleMapsCompatible/17/${house.y}/${house.x}.png`, 400, 'InvalidParameterValue', 'STYLE'],
      [`/wmts/nope/default/GoogleMapsCompatible/17/${house.y}/${house.x}.png`, 400, 'InvalidParameterValue', 'LAYER'],
    ]) {
      const { response, body } = await get(main.base + url);
      const text = body.toString('utf8');
      assert.equal(response.status, status, url);
      assert.match(response.headers.get('content-type'), /^text\/xml/);
      assert.match(text, /<ows:ExceptionReport [^>]*xmlns:ows="http:\/\/www.opengis.net\/ows\/1.1"/, url);
      assert.equal(/exceptionCode="([^"]+)"/.exec(text)?.[1], code, url);
      assert.equal(/locator="([^"]+)"/.exec(text)?.[1], locator, url);
    }
    assert.ok(main.client.draws <= before + 1);
  });

  test('the seeding command fills the cache, goes on where it stopped, and the gateway serves what it kept', async () => {
    const folder = path.join(dir, 'seeded');
    const file = path.join(dir, 'seed-settings.json');
    fs.writeFileSync(file, JSON.stringify({ ...settings, tiles: { cacheDir: folder } }));
    const seedJs = path.resolve(here, '../dist/seed.js');
    const seed = (...args) => run(process.execPath, [seedJs, '--settings', file, '--layer', 'demo', ...args], { timeout: 120000 }).catch((error) => error);
    // The tiles that the town's box touches at a zoom, its corners put in Web Mercator by PROJ.
    const g = extent.geographic;
    const [[minX, minY], [maxX, maxY]] = transform([[g.west, g.south], [g.east, g.north]], 'OGC:CRS84', 'EPSG:3857');
    const touched = (z, [x0, y0, x1, y1] = [minX, minY, maxX, maxY]) => {
      const side = 256 * resolution(z);
      const tiles = [];
      for (let y = Math.floor((HALF_WORLD - y1) / side); y <= Math.floor((HALF_WORLD - y0) / side); ++y)
        for (let x = Math.floor((x0 + HALF_WORLD) / side); x <= Math.floor((x1 + HALF_WORLD) / side); ++x) tiles.push({ z, x, y });
      return tiles;
    };
    const summary = /^Seeded demo (\S+) (?:in \S+ )?at version ([0-9a-f]+): ([0-9]+) tiles drawn, ([0-9]+) already kept, ([0-9]+) failed, of ([0-9]+), in /m;
    const counts = (result) => {
      const match = summary.exec(result.stdout ?? '');
      assert.ok(match, `${result.stdout} ${result.stderr}`);
      return { version: match[2], drawn: Number(match[3]), kept: Number(match[4]), failed: Number(match[5]), total: Number(match[6]) };
    };
    const expected = (zooms, box) => zooms.flatMap((z) => touched(z, box));

    const first = counts(await seed('--zoom', '14-16'));
    const low = expected([14, 15, 16]);
    assert.deepEqual({ drawn: first.drawn, kept: first.kept, failed: first.failed, total: first.total }, { drawn: low.length, kept: 0, failed: 0, total: low.length });
    for (const t of low) assert.ok(fs.existsSync(path.join(folder, 'demo', first.version, String(t.z), String(t.x), `${t.y}.png`)), JSON.stringify(t));
    // Further on: what is kept is skipped.
    const more = counts(await seed('--zoom', '14-17'));
    const z17 = expected([17]);
    assert.deepEqual(more, { version: first.version, drawn: z17.length, kept: low.length, failed: 0, total: low.length + z17.length });
    const again = counts(await seed('--zoom', '14-17'));
    assert.deepEqual([again.drawn, again.kept], [0, low.length + z17.length]);
    // A box of its own: the tiles round the house at zoom 18.
    const [hx, hy] = HOUSE;
    const box = [[hx - 100, hy - 100], [hx + 100, hy + 100]];
    const [[w, s], [e, n]] = transform(box, 'EPSG:3857', 'OGC:CRS84');
    const around = counts(await seed('--zoom', '18', '--bbox', [w, s, e, n].join(',')));
    const z18 = touched(18, [box[0][0], box[0][1], box[1][0], box[1][1]]);
    assert.deepEqual([around.drawn, around.total], [z18.length, z18.length]);

    // The gateway on the seeded folder serves those tiles without drawing them.
    const served = await gateway({ cacheDir: folder });
    try {
      for (const t of [tileAt(HOUSE, 16), tileAt(HOUSE, 17), tileAt(HOUSE, 18)]) {
        const { response } = await get(tileUrl(served.base, 'demo', t));
        assert.equal(response.headers.get('x-tile-cache'), 'hit', JSON.stringify(t));
      }
      assert.equal(served.client.draws, 0);
    } finally {
      await served.close();
    }

    // On a terminal, a progress line kept up to date.
    const command = [process.execPath, seedJs, '--settings', file, '--layer', 'demo', '--zoom', '14-17'].map((a) => `'${a}'`).join(' ');
    const { stdout } = await run('script', ['-qec', command, '/dev/null'], { timeout: 120000 });
    assert.match(stdout, /\rdemo z1[4-7]: [0-9]+\/[0-9]+ tiles \([0-9]+%\)/);
    assert.match(stdout, /z17: ([0-9]+)\/\1 tiles \(100%\)/);

    // Refused at once.
    for (const [args, code, message] of [
      [['--zoom', '16-14'], 2, /--zoom must lie within/],
      [['--zoom', '23'], 2, /--zoom must lie within/],
      [['--zoom', '14', '--bbox', '1,2,3'], 2, /--bbox must be four numbers/],
      [['--zoom', '14', '--bbox', '10,50,5,60'], 2, /--bbox must be west,south,east,north/],
      [['--zoom', '14', '--frobnicate'], 2, /Unknown option/],
      [['--zoom', '10-22', '--max-tiles', '1000'], 1, /more than --max-tiles 1000/],
    ]) {
      const result = await seed(...args);
      assert.equal(result.code ?? 0, code, args.join(' '));
      assert.match(result.stderr, message);
    }
    const unknown = await run(process.execPath, [seedJs, '--settings', file, '--layer', 'nope', '--zoom', '14'], { timeout: 60000 }).catch((error) => error);
    assert.equal(unknown.code, 1);
    assert.match(unknown.stderr, /no tile layer nope/);
  });

  test('a changed configuration is a new version: new tiles are drawn, the old ones never served again', async () => {
    const tile = tileAt(HOUSE, 17);
    const url = tileUrl(main.base, 'demo', tile);
    const old = await get(url);
    assert.match(old.response.headers.get('x-tile-cache'), /hit|miss/);
    const oldVersion = fs.readlinkSync(path.join(dir, 'main', 'demo', 'current'));
    // The town drawn without its points of interest.
    const text = fs.readFileSync(configFile(), 'latin1');
    await daemon.stop();
    fs.writeFileSync(configFile(), text.replace('<layer oid="pois"/>', ''), 'latin1');
    try {
      await daemon.start();
      const changed = await waitUntil(async () => {
        const answer = await get(url);
        return answer.response.headers.get('x-tile-cache') === 'miss' ? answer : undefined;
      }, 'a tile of the new version', 15000);
      assert.notEqual(changed.response.headers.get('etag'), old.response.headers.get('etag'));
      assert.ok(!changed.body.equals(old.body));
      const newVersion = fs.readlinkSync(path.join(dir, 'main', 'demo', 'current'));
      assert.notEqual(newVersion, oldVersion);
      assert.ok(fs.existsSync(path.join(dir, 'main', 'demo', newVersion, String(tile.z), String(tile.x), `${tile.y}.png`)));
      // Repeats are hits of the new version.
      const again = await get(url);
      assert.equal(again.response.headers.get('x-tile-cache'), 'hit');
      assert.ok(again.body.equals(changed.body));
    } finally {
      await daemon.stop();
      fs.writeFileSync(configFile(), text, 'latin1');
      await daemon.start();
    }
    // The configuration as it was is the version as it was, its tiles kept.
    const back = await waitUntil(async () => {
      const answer = await get(url);
      return answer.response.headers.get('etag') === old.response.headers.get('etag') ? answer : undefined;
    }, 'the old version again', 15000);
    assert.equal(back.response.headers.get('x-tile-cache'), 'hit');
    assert.equal(fs.readlinkSync(path.join(dir, 'main', 'demo', 'current')), oldVersion);
    // Data changed in place is told by the settings' versionSalt: a version of its own.
    const salted = await gateway({ cacheDir: path.join(dir, 'main'), versionSalt: 'the houses were repainted' });
    try {
      const answer = await get(tileUrl(salted.base, 'demo', tile));
      assert.equal(answer.response.headers.get('x-tile-cache'), 'miss');
      assert.equal(salted.client.draws, 1);
      assert.notEqual(fs.readlinkSync(path.join(dir, 'main', 'demo', 'current')), oldVersion);
    } finally {
      await salted.close();
    }
  });

  test('data written in place is a new version: the tile is drawn again from it', async () => {
    const tile = tileAt(HOUSE, 18);
    const url = tileUrl(main.base, 'demo', tile);
    const before = await get(url);
    assert.equal(before.response.status, 200);
    // Every house's number changes; no geometry moves, so the box stays.
    // Through GDAL, whose GeoPackage functions the file's triggers name.
    execFileSync('ogrinfo', ['-q', path.join(daemon.dir, 'demo.gpkg'), '-sql', "UPDATE buildings SET label = label || 'b'"]);
    const after = await waitUntil(async () => {
      const answer = await get(url);
      return answer.response.headers.get('x-tile-cache') === 'miss' ? answer : undefined;
    }, 'a tile of the written data', 15000);
    assert.ok(!after.body.equals(before.body), 'the tile shows the new numbers');
    assert.deepEqual((await main.client.getDbExtent('demo')).geographic, extent.geographic);
  });
});
