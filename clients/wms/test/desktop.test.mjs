// What desktop GIS clients ask of the gateway beyond the map itself, on the
// real daemon and the demo town: legends (GetLegendGraphic), the picture's
// resolution (DPI, MAP_RESOLUTION, FORMAT_OPTIONS=dpi:N) and a layer for
// each engine layer a web layer draws. Pictures are read by GDAL, the
// capabilities and feature info by OWSLib (test/desktop_check.py).
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient, element } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { wmsGateway } from '../dist/index.js';
import { decodePng, encodePng, madeByTemplate } from '../dist/gateway.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
const ENGINE_LAYERS = ['districts', 'streets', 'buildings', 'pois'];
// The database's box, and its centre (northing, easting) where the legends are drawn.
const [MIN_E, MIN_N, MAX_E, MAX_N] = [400000, 6200000, 401275, 6204000];
const CENTRE = { centerX: (MIN_N + MAX_N) / 2, centerY: (MIN_E + MAX_E) / 2 };
// A 128 m square around Ленина, 5.
const BOX = [400001, 6200053.5, 400129, 6200181.5];

async function gdalinfo(...args) {
  const { stdout } = await run('gdalinfo', ['-json', ...args], { timeout: 60000, maxBuffer: 1 << 24 });
  return JSON.parse(stdout);
}

// Counts the requests that would make the server draw or search, and keeps them.
class CountingClient extends OrvexClient {
  sent = [];
  async request(xml) {
    if (/^<(MakeImage|Search)\b/.test(xml.replace(/^<\?xml[^>]*>\s*/, ''))) this.sent.push(xml);
    return super.request(xml);
  }
}

describe('legends, resolutions and engine layers', () => {
  let daemon, client, app, base, narrow, narrowBase, dir;
  before(async () => {
    daemon = new Daemon();
    // Beside the town: a web layer of the streets alone, and one that draws
    // the buildings inside a <paint> of its own, where the point search does
    // not look.
    const config = path.join(daemon.dir, 'OrvexWebServer.Config');
    const text = fs.readFileSync(config, 'latin1');
    const town = text.indexOf('</Layer>') + '</Layer>'.length;
    fs.writeFileSync(config, text.slice(0, town) +
      '<Layer Id="roads" Caption="Roads"><Paint><layer oid="streets"/></Paint></Layer>' +
      '<Layer Id="plain" Caption="Plain"><Paint><layer oid="streets"/><paint><layer oid="buildings"/></paint></Paint></Layer>' +
      text.slice(town), 'latin1');
    await daemon.start();
    client = new CountingClient();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings });
    base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
    // A gateway that draws at most three layers in a picture or a legend.
    narrow = Fastify();
    await narrow.register(wmsGateway, { prefix: '/wms', client, settings: { ...settings, maxLayers: 3 } });
    narrowBase = `${await narrow.listen({ host: '127.0.0.1', port: 0 })}/wms`;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-desktop-'));
  });
  after(async () => {
    await narrow?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function get(query, at = base) {
    const response = await fetch(`${at}?${query}`);
    const body = Buffer.from(await response.arrayBuffer());
    const code = /<ServiceException(?: code="([^"]*)")?>/.exec(body.toString('latin1'));
    return { response, body, exception: code ? code[1] ?? '' : undefined };
  }

  let files = 0;
  // GDAL's checksum of each band of a picture, or of a window of it.
  async function checksums(picture, window) {
    const file = path.join(dir, `picture-${++files}.png`);
    fs.writeFileSync(file, picture);
    let read = file;
    if (window) {
      read = path.join(dir, `window-${files}.vrt`);
      await run('gdal_translate', ['-q', '-of', 'VRT', '-srcwin', ...window.map(String), file, read], { timeout: 60000 });
    }
    const info = await gdalinfo('-checksum', read);
    return { size: info.size, bands: info.bands.map((b) => [b.colorInterpretation, b.checksum]) };
  }

  // A legend sample drawn by the server directly: the engine's <legend>.
  const sample = (engine, { width = 20, height = 20, dpi = 96, scale = 5000, transparent } = {}) =>
    client.makeImage({ db: 'demo', width, height, dpi, zoomScale: 1 / scale, ...CENTRE, transparent, paint: [element('legend', { oid: engine })] });

  const legend = 'SERVICE=WMS&REQUEST=GetLegendGraphic&VERSION=1.3.0&SLD_VERSION=1.1.0&FORMAT=image/png&STYLE=';

  test('OWSLib: engine layers beneath the web layers, a legend of each, their feature info and pictures', async () => {
    const script = path.join(here, 'desktop_check.py');
    const result = await run('/usr/bin/python3', [script, base], { timeout: 180000 }).catch((error) => error);
    assert.equal(result.code ?? 0, 0, `${result.stdout}\n${result.stderr}`);
  });

  test("a legend is a sample of each engine layer the layer draws, one below another, as GDAL reads it", async () => {
    // [query beyond LAYER, its engine layers, how each sample is drawn]
    const cases = [
      ['LAYER=demo', ENGINE_LAYERS, {}],
      ['LAYER=demo:town&TRANSPARENT=TRUE', ENGINE_LAYERS, { transparent: true }],
      ['LAYER=demo:town:streets', ['streets'], {}],
      ['LAYER=demo:roads&TRANSPARENT=true', ['streets'], { transparent: true }],
      ['LAYER=demo:plain&WIDTH=40&HEIGHT=30', ['streets', 'buildings'], { width: 40, height: 30 }],
      ['LAYER=demo:town:pois&DPI=192&SCALE=10000', ['pois'], { dpi: 192, scale: 10000 }],
      // The streets' pens are 14 m wide: at 1:2500.5 and 192 dpi, 42 pixels,
      // more than the sample holds; the server draws them at 1:10002. The
      // buildings' pens are in pixels, drawn at the scale asked for.
      ['LAYER=demo:plain&FORMAT_OPTIONS=dpi:192&SCALE=2500.5&TRANSPARENT=TRUE', ['streets', 'buildings'], { dpi: 192, scale: 2500.5, transparent: true, streets: 10002 }],
      // At 2400 dpi, twice: 1:80000.
      ['LAYER=demo:town:streets&DPI=2400', ['streets'], { dpi: 2400, streets: 80000 }],
      // What a client adds for a legend of its map changes nothing.
      ['LAYER=demo:town:buildings&BBOX=400000,6200000,400100,6200100&CRS=EPSG:32637&SRCWIDTH=100&SRCHEIGHT=100&RULE=x', ['buildings'], {}],
    ];
    for (const [query, engines, how] of cases) {
      const { response, body } = await get(`${legend}&${query}`);
      assert.equal(response.status, 200, `${query}: ${body}`);
      assert.equal(response.headers.get('content-type'), 'image/png');
      const { width = 20, height = 20 } = how;
      const whole = await checksums(body);
      assert.deepEqual(whole.size, [width, height * engines.length], query);
      assert.deepEqual(whole.bands.map(([colour]) => colour), how.transparent ? ['Red', 'Green', 'Blue', 'Alpha'] : ['Red', 'Green', 'Blue'], query);
      // Each sample, where GDAL finds it in the legend, has the pixels of
      // the engine's own sample of its layer.
      const found = [], drawn = [];
      for (const [k, engine] of engines.entries()) {
        found.push(await checksums(body, [0, k * height, width, height]));
        drawn.push(await checksums(await sample(engine, { ...how, scale: how[engine] ?? how.scale })));
      }
      assert.deepEqual(found, drawn, query);
    }
    // Past a scale 64 times smaller, the server's failure stands.
    assert.deepEqual([(await get(`${legend}&LAYER=demo:town:streets&DPI=2400&SCALE=1`)).response.status], [502]);
    // The samples differ from each other: each is its own layer's.
    const town = await checksums((await get(`${legend}&LAYER=demo:town`)).body);
    assert.equal(new Set(await Promise.all(ENGINE_LAYERS.map(async (_, k) => JSON.stringify(await checksums((await get(`${legend}&LAYER=demo:town`)).body, [0, k * 20, 20, 20]))))).size, 4);
    assert.deepEqual(town.size, [20, 80]);
  });

  test('a legend that cannot be drawn is an exception, and nothing is asked of the server', async () => {
    // [query, status, code]
    const cases = [
      [legend, 400, ''],
      [`${legend}&LAYER=nowhere`, 400, 'LayerNotDefined'],
      [`${legend}&LAYER=demo:town:nothing`, 400, 'LayerNotDefined'],
      [`${legend}&LAYER=demo:town,demo:roads`, 400, 'LayerNotDefined'],
      [`${legend.replace('image/png', 'image/jpeg')}&LAYER=demo`, 400, 'InvalidFormat'],
      [`${legend}fancy&LAYER=demo`, 400, 'StyleNotDefined'],
      [`${legend.replace('1.1.0', '2.0.0')}&LAYER=demo`, 400, ''],
      [`${legend.replace('1.3.0', '1.2.0')}&LAYER=demo`, 400, ''],
      [`${legend}&LAYER=demo&WIDTH=0`, 400, ''],
      [`${legend}&LAYER=demo&HEIGHT=513`, 400, ''],
      [`${legend}&LAYER=demo&WIDTH=20px`, 400, ''],
      [`${legend}&LAYER=demo&SCALE=0`, 400, ''],
      [`${legend}&LAYER=demo&SCALE=1e4`, 400, ''],
      [`${legend}&LAYER=demo&DPI=9`, 400, ''],
      [`${legend}&LAYER=demo&BGCOLOR=red`, 400, ''],
    ];
    const asked = client.sent.length;
    const answers = await Promise.all(cases.map(([query]) => get(query)));
    assert.deepEqual(answers.map((a) => [a.response.status, a.exception]), cases.map(([, status, code]) => [status, code]));
    // 1.1.1's report for a request of 1.1.1.
    const old = await get(`${legend.replace('1.3.0', '1.1.1')}&LAYER=nowhere`);
    assert.deepEqual([old.response.status, old.response.headers.get('content-type'), old.exception], [400, 'application/vnd.ogc.se_xml', 'LayerNotDefined']);
    // Four samples are more than a gateway of three layers a picture stacks;
    // each engine layer's legend is still drawn.
    const stacked = await get(`${legend}&LAYER=demo`, narrowBase);
    assert.deepEqual([stacked.response.status, stacked.exception], [400, '']);
    assert.equal(client.sent.length, asked);
    assert.equal((await get(`${legend}&LAYER=demo:town:pois`, narrowBase)).response.status, 200);
  });

  test('legend links follow the online resource the settings give, query and all, as Python reads them', async () => {
    const cases = ['https://maps.example/ows?map=town', 'https://maps.example/ows?map=town&', 'https://maps.example/ows'];
    const documents = [];
    for (const [k, onlineResource] of cases.entries()) {
      const gateway = Fastify();
      try {
        await gateway.register(wmsGateway, { prefix: '/wms', client, settings: { ...settings, onlineResource } });
        for (const version of ['1.3.0', '1.1.1']) {
          const answer = await gateway.inject({ method: 'GET', url: `/wms?SERVICE=WMS&REQUEST=GetCapabilities&VERSION=${version}` });
          const file = path.join(dir, `linked-${k}-${version}.xml`);
          fs.writeFileSync(file, answer.body);
          documents.push(file);
        }
      } finally {
        await gateway.close();
      }
    }
    // Each document's legend links: the parts they share, and the layers they name.
    const script = [
      'import json, sys',
      'from urllib.parse import parse_qs, urlsplit',
      'from xml.etree import ElementTree',
      'out = []',
      'for name in sys.argv[1:]:',
      '    links = [r.get("{http://www.w3.org/1999/xlink}href") for e in ElementTree.parse(name).iter()',
      '             if e.tag.split("}")[-1] == "LegendURL" for r in e if r.tag.split("}")[-1] == "OnlineResource"]',
      '    parts = [urlsplit(link) for link in links]',
      '    queries = [parse_qs(p.query, strict_parsing=True) for p in parts]',
      '    shared = {json.dumps([p.scheme, p.netloc, p.path, {k: v for k, v in q.items() if k != "LAYER"}], separators=(",", ":")) for p, q in zip(parts, queries)}',
      '    out.append([sorted(shared), [q["LAYER"] for q in queries]])',
      'print(json.dumps(out))',
    ].join('\n');
    const { stdout } = await run('/usr/bin/python3', ['-c', script, ...documents], { timeout: 60000 });
    const layers = ['demo', 'demo:town', ...ENGINE_LAYERS.map((e) => `demo:town:${e}`), 'demo:roads', 'demo:plain', 'demo:plain:streets', 'demo:plain:buildings'];
    const expected = (map, version) => [
      [JSON.stringify(['https', 'maps.example', '/ows', {
        ...(map ? { map: ['town'] } : {}), SERVICE: ['WMS'], REQUEST: ['GetLegendGraphic'], VERSION: [version], FORMAT: ['image/png'],
        STYLE: ['default'], SLD_VERSION: ['1.1.0'],
      }])],
      layers.map((layer) => [layer]),
    ];
    assert.deepEqual(JSON.parse(stdout), cases.flatMap((c) => ['1.3.0', '1.1.1'].map((v) => expected(c.includes('map='), v))));
  });

  // A GetMap of BOX at `size` pixels a side, in the database's CRS.
  const map = (size, extra = '') =>
    `SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&STYLES=&CRS=EPSG:32637&BBOX=${BOX.join(',')}&WIDTH=${size}&HEIGHT=${size}&FORMAT=image/png${extra}`;

  test('DPI, MAP_RESOLUTION and FORMAT_OPTIONS=dpi:N draw at that resolution, the box still filling the picture', async (t) => {
    const paint = (await client.getDbConfiguration('demo')).layers[0].paint;
    const direct = (size, dpi, zoomDpi = dpi) => client.makeImage({
      db: 'demo', width: size, height: size, dpi, zoomScale: 0.0254 / zoomDpi / ((BOX[2] - BOX[0]) / size),
      centerX: (BOX[1] + BOX[3]) / 2, centerY: (BOX[0] + BOX[2]) / 2, paint,
    });
    // Each way of naming 192 dpi is the same picture: the server's, at 192
    // dpi and the scale that makes BOX fill 512 pixels.
    const at192 = await checksums(await direct(512, 192));
    for (const extra of ['&DPI=192', '&MAP_RESOLUTION=192', '&FORMAT_OPTIONS=dpi:192', '&FORMAT_OPTIONS=antialias:full;DPI:192',
      '&DPI=192&MAP_RESOLUTION=192&FORMAT_OPTIONS=dpi:192', '&dpi=192&format_options=dpi:192']) {
      const { response, body } = await get(map(512, extra));
      assert.equal(response.status, 200, `${extra}: ${body}`);
      assert.deepEqual(await checksums(body), at192, extra);
    }
    // The gateway's own dpi named, or none: the request the server was always sent.
    const sent = [];
    for (const extra of ['', '&DPI=96', '&DPI=96&MAP_RESOLUTION=96&FORMAT_OPTIONS=dpi:96']) {
      assert.equal((await get(map(256, extra))).response.status, 200);
      sent.push(client.sent.at(-1));
    }
    assert.deepEqual(sent, [sent[0], sent[0], sent[0]]);
    assert.match(sent[0], / DPI="96" /);

    // At twice the resolution over twice the pixels, the town lies where it
    // lies at 96 dpi: GDAL halves the picture, and few of its pixels differ
    // from the picture at 96 dpi (pens and labels are drawn anew). A
    // picture at 192 dpi whose scale was reckoned at 96 dpi shows the town
    // twice as large, and most of its pixels differ.
    const halved = async (picture, name) => {
      const file = path.join(dir, `${name}.png`);
      fs.writeFileSync(file, picture);
      const out = path.join(dir, `${name}.bin`);
      await run('gdal_translate', ['-q', '-of', 'ENVI', '-outsize', '256', '256', '-r', 'average', '-b', '1', '-b', '2', '-b', '3', file, out], { timeout: 60000 });
      return fs.readFileSync(out);
    };
    const differing = (a, b) => {
      let count = 0;
      const plane = 256 * 256;
      for (let i = 0; i < plane; ++i) if ([0, 1, 2].some((band) => Math.abs(a[band * plane + i] - b[band * plane + i]) > 48)) ++count;
      return count / plane;
    };
    const reference = await halved((await get(map(256))).body, 'at96');
    const asked = differing(reference, await halved((await get(map(512, '&DPI=192'))).body, 'at192'));
    const misplaced = differing(reference, await halved(await direct(512, 192, 96), 'misplaced'));
    t.diagnostic(`pixels unlike those at 96 dpi: ${asked.toFixed(4)} at 192 dpi, ${misplaced.toFixed(4)} when misplaced`);
    assert.ok(asked < 0.08, `${asked} of the pixels differ`);
    assert.ok(misplaced > 0.2, `${misplaced} of the pixels of the misplaced picture differ`);
  });

  test('a resolution out of bounds, malformed or named twice differently is an exception, in GetMap and GetFeatureInfo', async () => {
    const info = `${map(256).replace('GetMap', 'GetFeatureInfo')}&QUERY_LAYERS=demo&INFO_FORMAT=text/plain&I=128&J=128`;
    const cases = ['&DPI=9', '&DPI=2401', '&DPI=abc', '&DPI=96.5', '&MAP_RESOLUTION=0', '&FORMAT_OPTIONS=dpi:5000',
      '&FORMAT_OPTIONS=dpi:', '&DPI=96&MAP_RESOLUTION=192', '&DPI=192&FORMAT_OPTIONS=dpi:96'];
    const asked = client.sent.length;
    const answers = await Promise.all(cases.flatMap((extra) => [get(map(256, extra)), get(info + extra)]));
    assert.deepEqual(answers.map((a) => [a.response.status, a.exception]), answers.map(() => [400, '']));
    assert.equal(client.sent.length, asked);
    // Within bounds, feature info finds the house at any resolution.
    for (const extra of ['&DPI=10', '&DPI=2400']) {
      const { response, body } = await get(info + extra);
      assert.equal(response.status, 200);
      assert.match(body.toString(), /^id: 35\n/);
    }
  });

  test('an engine layer alone is the engine layer drawn by the server; the names of the web layers stand', async () => {
    const view = { width: 256, height: 256, dpi: 96, zoomScale: 0.0254 / 96 / 0.5, centerX: (BOX[1] + BOX[3]) / 2, centerY: (BOX[0] + BOX[2]) / 2 };
    const town = (await client.getDbConfiguration('demo')).layers.find((l) => l.id === 'town').paint;
    // [LAYERS, the paint drawn by the server directly]
    const cases = [
      ['demo:town', town],
      ...ENGINE_LAYERS.map((e) => [`demo:town:${e}`, [element('layer', { oid: e })]]),
      ['demo:town:pois,demo:town:districts', [element('layer', { oid: 'pois' }), element('layer', { oid: 'districts' })]],
      // An engine layer of a web layer of one is its web layer, and served by its name too.
      ['demo:roads', [element('layer', { oid: 'streets' })]],
      ['demo:roads:streets', [element('layer', { oid: 'streets' })]],
    ];
    for (const [layers, paint] of cases) {
      const { response, body } = await get(map(256).replace('LAYERS=demo', `LAYERS=${layers}`));
      assert.equal(response.status, 200, `${layers}: ${body}`);
      assert.deepEqual(await checksums(body), await checksums(await client.makeImage({ db: 'demo', ...view, paint })), layers);
    }
    for (const layers of ['demo:town:nothing', 'demo:town:', 'demo:roads:buildings', 'demo:town:streets:x']) {
      const { response, exception } = await get(map(256).replace('LAYERS=demo', `LAYERS=${layers}`));
      assert.deepEqual([response.status, exception], [400, 'LayerNotDefined'], layers);
    }
  });
});

// The filter types of a PNG's rows (each row's first byte once inflated), each once.
function rowFilters(png, rowBytes) {
  const data = [];
  for (let at = 8; at + 8 <= png.length; at += 12 + png.readUInt32BE(at))
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') data.push(png.subarray(at + 8, at + 8 + png.readUInt32BE(at)));
  const raw = zlib.inflateSync(Buffer.concat(data));
  const found = new Set();
  for (let row = 0; row * rowBytes < raw.length; ++row) found.add(raw[row * rowBytes]);
  return [...found].sort();
}

describe('the pieces on their own', () => {
  test("an object's display HTML is told by the template that makes it", () => {
    // [template, HTML, made by it]
    const cases = [
      ['<b>{=A.B}, {=A.C}</b><br/>M: {=D.E}', '<b>Ленина, 5</b><br/>M: 13', true],
      ['<b>{=A.B}, {=A.C}</b><br/>M: {=D.E}', '<b>Ленина</b><br/>M: 13', false],
      ['ул. {=A.B}', 'ул. Ленина', true],
      ['ул. {=A.B}', 'Центральный район', false],
      ['{=A.B} район', 'Центральный район', true],
      ['{=A.B} район', 'район', false],
      ['{=A.B} ({=A.C})', 'Школа №1 (Школа)', true],
      ['{=A.B} ({=A.C})', 'ул. Ленина', false],
      // A value may hold the text that follows it in the template.
      ['{=A.B}, {=A.C}!', 'a, b, c!', true],
      ['x{=A.B}x', 'x', false],
      ['x{=A.B}x', 'xx', true],
      ['{=A.B}', '', true],
      ['no fields', 'no fields', true],
      ['no fields', 'no fields!', false],
      ['', '', true],
      ['{=A.B', '{=A.B', true],
    ];
    assert.deepEqual(cases.map(([template, html]) => madeByTemplate(template, html)), cases.map(([, , made]) => made));
  });

  test("PNGs GDAL writes are read as GDAL reads them, and ours read by GDAL as they were made", async () => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-png-'));
    try {
      // A picture with alpha, and the same without, in bands of rows that
      // libpng filters each its own way: noise, rows that repeat the row
      // above, slopes, and nearly flat.
      const [W, H] = [61, 37];
      const values = Buffer.alloc(W * H * 4);
      let seed = 12345;
      const noise = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16) & 0xff;
      for (let y = 0; y < H; ++y)
        for (let x = 0; x < W; ++x)
          for (let c = 0; c < 4; ++c) {
            const i = (y * W + x) * 4 + c;
            values[i] = [
              () => noise(),
              () => (y < 9 ? noise() : values[i - W * 4]),
              () => (x * 3 + y * 5 + c * 40) & 0xff,
              () => ((x + y) * (c + 1) * 2 + ((x * y) >> 3)) & 0xff,
              () => (noise() & 3) + 100,
            ][Math.floor(y / 8)]();
          }
      fs.writeFileSync(path.join(dir, 'values.bin'), values);
      const vrt = `<VRTDataset rasterXSize="61" rasterYSize="37">${[1, 2, 3, 4].map((b) =>
        `<VRTRasterBand dataType="Byte" band="${b}" subClass="VRTRawRasterBand"><SourceFilename relativeToVRT="1">values.bin</SourceFilename>` +
        `<ImageOffset>${b - 1}</ImageOffset><PixelOffset>4</PixelOffset><LineOffset>244</LineOffset></VRTRasterBand>`).join('')}</VRTDataset>`;
      fs.writeFileSync(path.join(dir, 'values.vrt'), vrt);
      for (const bands of [4, 3]) {
        const png = path.join(dir, `gdal-${bands}.png`);
        await run('gdal_translate', ['-q', '-of', 'PNG', '-co', 'ZLEVEL=9', ...Array.from({ length: bands }, (_, b) => ['-b', String(b + 1)]).flat(),
          path.join(dir, 'values.vrt'), png], { timeout: 60000 });
        // Each of PNG's five row filters is in the file.
        assert.deepEqual(rowFilters(fs.readFileSync(png), W * bands + 1), [0, 1, 2, 3, 4], `${bands} bands`);
        const read = decodePng(fs.readFileSync(png));
        const expected = Buffer.from(values);
        if (bands === 3) for (let i = 3; i < expected.length; i += 4) expected[i] = 255;
        assert.deepEqual([read.width, read.height, read.alpha], [61, 37, bands === 4]);
        assert.ok(read.rgba.equals(expected), `${bands} bands`);
        // Written again by us, GDAL reads the same pixels.
        const ours = path.join(dir, `ours-${bands}.png`);
        fs.writeFileSync(ours, encodePng(read));
        const [a, b] = [await gdalinfo('-checksum', png), await gdalinfo('-checksum', ours)];
        assert.deepEqual(b.bands.map((band) => [band.colorInterpretation, band.checksum]), a.bands.map((band) => [band.colorInterpretation, band.checksum]));
      }
    } finally {
      fs.rmSync(dir, { recursive: true, force: true });
    }
  });
});
