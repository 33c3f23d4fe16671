// The gateway's CRSs, grounds and feature info formats on the real daemon and
// the demo town, read by GDAL: the same ground in each CRS and version is the
// same picture once GDAL warps it back; transparent and coloured grounds;
// blank pictures for EXCEPTIONS=BLANK and INIMAGE; GeoJSON feature info
// read by OGR.
import assert from 'node:assert/strict';
import { execFile, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { htmlToText, mercatorBox, wmsGateway } from '../dist/index.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));

const OWN = 'EPSG:32637';
// Ленина, 5: the house's centre, and a 128 m square around it drawn at 0.5 m a pixel.
const HOUSE = [400065, 6200117.5];
const SIDE = 128, SIZE = 256;
const REFERENCE = [HOUSE[0] - SIDE / 2, HOUSE[1] - SIDE / 2, HOUSE[0] + SIDE / 2, HOUSE[1] + SIDE / 2];

async function gdalinfo(...args) {
  const { stdout } = await run('gdalinfo', ['-json', ...args], { timeout: 60000, maxBuffer: 1 << 24 });
  return JSON.parse(stdout);
}

// Points [x, y] from one CRS to another, as GDAL (PROJ) turns them; longitude
// first in a geographic CRS.
function transform(points, from, to) {
  const out = execFileSync('gdaltransform', ['-s_srs', from, '-t_srs', to === 'CRS:84' ? 'OGC:CRS84' : to], {
    input: points.map(([x, y]) => `${x} ${y}\n`).join(''),
    encoding: 'utf8',
    timeout: 30000,
  });
  return out.trim().split('\n').map((line) => line.trim().split(/\s+/).slice(0, 2).map(Number));
}

// The GDAL name of a CRS, longitude first in a geographic one.
const gdalCrs = (crs) => (crs === 'CRS:84' ? 'OGC:CRS84' : crs);

// A box of pixels of [unitX, unitY] in a CRS ([minX, minY, maxX, maxY], x
// the easting or longitude) around the reference box and a margin of a
// tenth: its corners on the grid of the units, which are binary fractions,
// so that the gateway reads exactly these pixel sizes.
function boxAround(crs, [unitX, unitY]) {
  const [minE, minN, maxE, maxN] = REFERENCE;
  const margin = SIDE / 10;
  const edge = [];
  for (let k = 0; k <= 8; ++k) {
    const t = k / 8;
    const e = minE - margin + t * (SIDE + 2 * margin), n = minN - margin + t * (SIDE + 2 * margin);
    edge.push([e, minN - margin], [e, maxN + margin], [minE - margin, n], [maxE + margin, n]);
  }
  const points = crs === OWN ? edge : transform(edge, OWN, crs);
  const xs = points.map((p) => p[0]), ys = points.map((p) => p[1]);
  const box = [Math.floor(Math.min(...xs) / unitX) * unitX, Math.floor(Math.min(...ys) / unitY) * unitY];
  const width = Math.ceil((Math.max(...xs) - box[0]) / unitX), height = Math.ceil((Math.max(...ys) - box[1]) / unitY);
  return { box: [box[0], box[1], box[0] + width * unitX, box[1] + height * unitY], width, height };
}

// RGB bytes of a picture placed on `box` (x first) in `crs`, warped by GDAL
// onto the reference grid: 256 x 256 pixels of 0.5 m in the database's CRS.
async function onReferenceGrid(dir, name, picture, crs, box) {
  const file = path.join(dir, `${name}.png`);
  fs.writeFileSync(file, picture);
  const placed = path.join(dir, `${name}.vrt`);
  await run('gdal_translate', ['-q', '-of', 'VRT', '-a_srs', gdalCrs(crs), '-a_ullr', box[0], box[3], box[2], box[1], file, placed].map(String), { timeout: 60000 });
  const warped = path.join(dir, `${name}.bin`);
  await run('gdalwarp', ['-q', '-overwrite', '-r', 'near', '-t_srs', OWN, '-te', ...REFERENCE, '-ts', SIZE, SIZE,
    '-of', 'ENVI', '-co', 'INTERLEAVE=BIP', '-ot', 'Byte', placed, warped].map(String), { timeout: 60000 });
  const bytes = fs.readFileSync(warped);
  const bands = bytes.length / (SIZE * SIZE);
  const rgb = Buffer.alloc(SIZE * SIZE * 3);
  for (let i = 0; i < SIZE * SIZE; ++i) for (let c = 0; c < 3; ++c) rgb[i * 3 + c] = bytes[i * bands + c];
  return rgb;
}

// Where b shows what a shows: the shift (dx, dy) in pixels, up to `reach`
// either way, at which the fewest of their pixels differ (by more than 48 in a
// band), and the share of pixels that differ there, over all but a border
// of `reach` pixels. Resampling, pens of the same width on a differently
// scaled grid and labels placed anew keep the share low at no shift; a map
// misplaced by a pixel or more is found at its shift, and one that shows
// something else differs everywhere.
function bestShift(a, b, reach = 8) {
  let best = { dx: 0, dy: 0, differing: Infinity };
  const inner = SIZE - 2 * reach;
  for (let dy = -reach; dy <= reach; ++dy)
    for (let dx = -reach; dx <= reach; ++dx) {
      let differing = 0;
      for (let row = reach; row < SIZE - reach; ++row)
        for (let col = reach; col < SIZE - reach; ++col) {
          const i = (row * SIZE + col) * 3, j = ((row + dy) * SIZE + col + dx) * 3;
          if (Math.abs(a[i] - b[j]) > 48 || Math.abs(a[i + 1] - b[j + 1]) > 48 || Math.abs(a[i + 2] - b[j + 2]) > 48) ++differing;
        }
      if (differing < best.differing) best = { dx, dy, differing };
    }
  return { ...best, differing: best.differing / (inner * inner) };
}

describe('CRSs, grounds and feature info formats', () => {
  let daemon, client, app, base, dir;
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings });
    base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-crs-'));
  });
  after(async () => {
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  async function get(query) {
    const response = await fetch(`${base}?${query}`);
    return { response, body: Buffer.from(await response.arrayBuffer()) };
  }

  // A GetMap of a box given x first, in the axis order the version names it.
  function mapQuery({ version, crs, latitudeFirst }, { box, width, height }, extra = '') {
    const ordered = latitudeFirst ? [box[1], box[0], box[3], box[2]] : box;
    const crsParam = version === '1.1.1' ? 'SRS' : 'CRS';
    return `SERVICE=WMS&VERSION=${version}&REQUEST=GetMap&LAYERS=demo&STYLES=&${crsParam}=${crs}&BBOX=${ordered.join(',')}` +
      `&WIDTH=${width}&HEIGHT=${height}&FORMAT=image/png${extra}`;
  }

  // Each CRS and version: the view asked for, and the size of a pixel in
  // its units, about half a metre on the ground each way as in the
  // reference, so that pens of the same width in pixels cover the same
  // ground (EPSG:3857's metre is 0.56 m here, a degree of longitude 62 km
  // and one of latitude 111 km: the geographic pictures are stretched).
  const GEOGRAPHIC_UNIT = [2 ** -17, 2 ** -18 + 2 ** -20];
  const views = [
    { name: 'own CRS, 1.3.0', version: '1.3.0', crs: OWN, unit: [0.5, 0.5] },
    { name: 'own CRS, 1.1.1', version: '1.1.1', crs: OWN, unit: [0.5, 0.5] },
    { name: 'EPSG:3857, 1.3.0', version: '1.3.0', crs: 'EPSG:3857', unit: [0.875, 0.875] },
    { name: 'EPSG:3857, 1.1.1', version: '1.1.1', crs: 'EPSG:3857', unit: [0.875, 0.875] },
    { name: 'EPSG:4326, 1.3.0 (latitude first)', version: '1.3.0', crs: 'EPSG:4326', unit: GEOGRAPHIC_UNIT, latitudeFirst: true },
    { name: 'CRS:84, 1.3.0', version: '1.3.0', crs: 'CRS:84', unit: GEOGRAPHIC_UNIT },
    { name: 'EPSG:4326, 1.1.1 (longitude first)', version: '1.1.1', crs: 'EPSG:4326', unit: GEOGRAPHIC_UNIT },
  ];

  test('the same ground in each CRS and version is the same picture, as GDAL warps it back', async (t) => {
    const { body: own } = await get(mapQuery(views[0], { box: REFERENCE, width: SIZE, height: SIZE }));
    const reference = await onReferenceGrid(dir, 'reference', own, OWN, REFERENCE);
    // The measure finds a map misplaced by a few pixels at its shift.
    const shifted = { box: REFERENCE.map((v, i) => v + (i % 2 === 0 ? 1.5 : -1)), width: SIZE, height: SIZE };
    const { body: off } = await get(mapQuery(views[0], shifted));
    // Placed as if it were the reference: what it shows lies 3 pixels west and 2 north.
    const offBy = bestShift(reference, await onReferenceGrid(dir, 'shifted', off, OWN, REFERENCE));
    t.diagnostic(`a map of 1.5 m east and 1 m south placed on the reference: ${JSON.stringify(offBy)}`);
    assert.deepEqual([offBy.dx, offBy.dy], [-3, -2]);

    const results = [];
    for (const view of views) {
      const place = boxAround(view.crs, view.unit);
      const { response, body } = await get(mapQuery(view, place));
      if (response.status !== 200) {
        results.push([view.name, response.status, body.toString().slice(0, 300)]);
        continue;
      }
      const found = bestShift(reference, await onReferenceGrid(dir, `view-${views.indexOf(view)}`, body, view.crs, place.box));
      t.diagnostic(`${view.name}: ${place.width} x ${place.height} pixels; ${JSON.stringify(found)}`);
      results.push([view.name, response.status, found.dx === 0 && found.dy === 0 && found.differing < 0.1 ? 'in place' : JSON.stringify(found)]);
    }
    assert.deepEqual(results, views.map((view) => [view.name, 200, 'in place']));
  });

  // The ground of a picture: gdalinfo of the picture, and of its part west
  // of the town (its left 90 columns), expanded to RGBA where it has a
  // palette, so that each band's minimum and maximum there tell its colour.
  async function ground(body, suffix, name) {
    const file = path.join(dir, `${name}${suffix}`);
    fs.writeFileSync(file, body);
    const whole = await gdalinfo('-stats', file);
    const west = path.join(dir, `${name}-west.vrt`);
    const palette = whole.bands[0].colorInterpretation === 'Palette';
    await run('gdal_translate', ['-q', '-of', 'VRT', '-srcwin', '0', '0', '90', String(whole.size[1]), ...(palette ? ['-expand', 'rgba'] : []), file, west], { timeout: 60000 });
    const part = await gdalinfo('-stats', west);
    return { whole, west: part.bands.map((b) => [b.minimum, b.maximum]) };
  }

  test('TRANSPARENT and BGCOLOR: alpha, a transparent index or the colour where nothing is drawn', async () => {
    // 200 x 200 pixels of 0.5 m across the town's west edge (easting 400000)
    // between two streets, whose ends reach past it, in the database's CRS
    // and in EPSG:3857.
    const utm = 'CRS=EPSG:32637&BBOX=399950,6200150,400050,6200250';
    const [[w, s], [e, n]] = transform([[399950, 6200150], [400050, 6200250]], OWN, 'EPSG:3857');
    const mercator = `CRS=EPSG:3857&BBOX=${w},${s},${e},${n}`;
    const map = (where, extra) => `SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&STYLES=&${where}&WIDTH=200&HEIGHT=200${extra}`;
    const transparent = [[0, 0], [0, 0], [0, 0], [0, 0]];
    const colour = (r, g, b) => [[r, r], [g, g], [b, b]];
    // [query, suffix, band colours of the picture, [minimum, maximum] of each band west of the town, tolerance]
    const cases = [
      [map(utm, '&FORMAT=image/png'), '.png', ['Red', 'Green', 'Blue'], colour(255, 255, 255), 0],
      [map(utm, '&FORMAT=image/png&TRANSPARENT=TRUE'), '.png', ['Red', 'Green', 'Blue', 'Alpha'], transparent, 0],
      // As QGIS asks for a PNG layer.
      [map(utm, '&FORMAT=image/png&TRANSPARENT=TRUE&DPI=96&MAP_RESOLUTION=96&FORMAT_OPTIONS=dpi:96'), '.png', ['Red', 'Green', 'Blue', 'Alpha'], transparent, 0],
      [map(mercator, '&FORMAT=image/png&TRANSPARENT=true'), '.png', ['Red', 'Green', 'Blue', 'Alpha'], transparent, 0],
      [map(utm, '&FORMAT=image/png&BGCOLOR=0x336699'), '.png', ['Red', 'Green', 'Blue'], colour(0x33, 0x66, 0x99), 0],
      [map(utm, '&FORMAT=image/png&TRANSPARENT=FALSE&BGCOLOR=0xfFeE00'), '.png', ['Red', 'Green', 'Blue'], colour(0xff, 0xee, 0x00), 0],
      [map(utm, '&FORMAT=image/gif&TRANSPARENT=TRUE'), '.gif', ['Palette'], [[0, 0], [0, 0], [0, 0], [0, 0]], 0],
      [map(utm, '&FORMAT=image/gif&BGCOLOR=0x336699'), '.gif', ['Palette'], [...colour(0x33, 0x66, 0x99), [255, 255]], 0],
      // JPEG has no transparency: the ground is BGCOLOR, give or take its compression.
      [map(utm, '&FORMAT=image/jpeg&TRANSPARENT=TRUE&BGCOLOR=0x336699'), '.jpg', ['Red', 'Green', 'Blue'], colour(0x33, 0x66, 0x99), 4],
      [map(mercator, '&FORMAT=image/jpeg'), '.jpg', ['Red', 'Green', 'Blue'], colour(255, 255, 255), 4],
    ];
    const results = [];
    for (const [i, [query, suffix, , west, tolerance]] of cases.entries()) {
      const { response, body } = await get(query);
      if (response.status !== 200) {
        results.push([response.status, body.toString().slice(0, 300)]);
        continue;
      }
      const read = await ground(body, suffix, `ground-${i}`);
      const near = read.west.length === west.length && read.west.every(([lo, hi], b) => Math.abs(lo - west[b][0]) <= tolerance && Math.abs(hi - west[b][1]) <= tolerance);
      // Something is drawn east of the edge, opaque.
      const drawn = read.whole.bands.some((band) => band.minimum < band.maximum);
      results.push([response.status, read.whole.bands.map((band) => band.colorInterpretation), near ? 'west as asked' : read.west, drawn]);
    }
    assert.deepEqual(results, cases.map(([, , bands]) => [200, bands, 'west as asked', true]));
  });

  test('EXCEPTIONS=BLANK and INIMAGE: a picture of the size, format and ground asked for instead of the report', async () => {
    const map130 = 'SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&STYLES=&CRS=EPSG:32637&BBOX=400000,6200000,400100,6200100&WIDTH=120&HEIGHT=80';
    const map111 = map130.replace('VERSION=1.3.0', 'VERSION=1.1.1').replace('CRS=', 'SRS=');
    // [query, type, bands' [minimum, maximum] over the whole picture (RGBA where it has a palette), tolerance]
    const clear = [[0, 0], [0, 0], [0, 0], [0, 0]];
    const cases = [
      [`${map130.replace('LAYERS=demo', 'LAYERS=nowhere')}&FORMAT=image/png&TRANSPARENT=TRUE&EXCEPTIONS=BLANK`, 'image/png', clear, 0],
      [`${map130.replace('EPSG:32637', 'EPSG:4269')}&FORMAT=image/png&BGCOLOR=0x336699&EXCEPTIONS=INIMAGE`, 'image/png', [[51, 51], [102, 102], [153, 153]], 0],
      [`${map130}&STYLES=fancy&FORMAT=image/gif&TRANSPARENT=TRUE&EXCEPTIONS=BLANK`, 'image/gif', clear, 0],
      [`${map111.replace('EPSG:32637', 'EPSG:4269')}&FORMAT=image/jpeg&BGCOLOR=0x336699&EXCEPTIONS=application/vnd.ogc.se_blank`, 'image/jpeg', [[51, 51], [102, 102], [153, 153]], 4],
      [`${map111.replace('BBOX=400000,', 'BBOX=')}&FORMAT=image/png&EXCEPTIONS=application/vnd.ogc.se_inimage`, 'image/png', [[255, 255], [255, 255], [255, 255]], 0],
    ];
    const results = [];
    for (const [i, [query, type, bands, tolerance]] of cases.entries()) {
      const { response, body } = await get(query);
      if (response.status !== 200 || response.headers.get('content-type') !== type) {
        results.push([response.status, response.headers.get('content-type'), body.toString().slice(0, 300)]);
        continue;
      }
      const file = path.join(dir, `blank-${i}.${type.slice(6)}`);
      fs.writeFileSync(file, body);
      const expanded = path.join(dir, `blank-${i}.vrt`);
      await run('gdal_translate', ['-q', '-of', 'VRT', ...(type === 'image/gif' ? ['-expand', 'rgba'] : []), file, expanded], { timeout: 60000 });
      const read = await gdalinfo('-stats', expanded);
      const got = read.bands.map((b) => [b.minimum, b.maximum]);
      const near = got.length === bands.length && got.every(([lo, hi], b) => Math.abs(lo - bands[b][0]) <= tolerance && Math.abs(hi - bands[b][1]) <= tolerance);
      results.push([response.status, type, read.size, near ? 'blank as asked' : got]);
    }
    assert.deepEqual(results, cases.map(([, type]) => [200, type, [120, 80], 'blank as asked']));
    // A size that cannot be drawn, or XML asked for: the report.
    for (const query of [`${map130.replace('WIDTH=120', 'WIDTH=0')}&LAYERS=nowhere&FORMAT=image/png&EXCEPTIONS=BLANK`, `${map130}&LAYERS=nowhere&FORMAT=image/png&EXCEPTIONS=XML`]) {
      const { response, body } = await get(query);
      assert.equal(response.status, 400);
      assert.match(response.headers.get('content-type'), /^text\/xml/);
      assert.match(body.toString(), /<ServiceExceptionReport version="1.3.0"/);
    }
  });

  test('GeoJSON feature info in each CRS and version: OGR reads a point at the house', async () => {
    const results = [];
    for (const [k, view] of views.entries()) {
      const place = boxAround(view.crs, view.unit);
      const [house] = view.crs === OWN ? [HOUSE] : transform([HOUSE], OWN, view.crs);
      // The pixel the house's centre lies in.
      const i = Math.floor(((house[0] - place.box[0]) / (place.box[2] - place.box[0])) * place.width);
      const j = Math.floor(((place.box[3] - house[1]) / (place.box[3] - place.box[1])) * place.height);
      const [iName, jName] = view.version === '1.1.1' ? ['X', 'Y'] : ['I', 'J'];
      const format = k % 2 === 0 ? 'application/json' : 'application/geo+json';
      const query = mapQuery(view, place).replace('GetMap', 'GetFeatureInfo') + `&QUERY_LAYERS=demo&INFO_FORMAT=${encodeURIComponent(format)}&FEATURE_COUNT=5&${iName}=${i}&${jName}=${j}`;
      const { response, body } = await get(query);
      if (response.status !== 200) {
        results.push([view.name, response.status, body.toString().slice(0, 300)]);
        continue;
      }
      const file = path.join(dir, `info-${k}.json`);
      fs.writeFileSync(file, body);
      // The points in the database's CRS, as OGR reads and turns them.
      const { stdout } = await run('ogr2ogr', ['-f', 'CSV', '/vsistdout/', file, '-t_srs', OWN, '-lco', 'GEOMETRY=AS_XY'], { timeout: 60000 });
      const [header, first] = stdout.trim().split(/\r?\n/);
      const [x, y, id] = first.split(',').map((field) => field.replace(/^"(.*)"$/, '$1'));
      const placed = Math.hypot(Number(x) - HOUSE[0], Number(y) - HOUSE[1]) < 0.01 ? 'at the house' : `at ${x}, ${y}`;
      results.push([view.name, response.status, response.headers.get('content-type'), header.split(',').slice(0, 4).join(','), id, placed]);
    }
    assert.deepEqual(results, views.map((view, k) => [view.name, 200, `${k % 2 === 0 ? 'application/json' : 'application/geo+json'}; charset=utf-8`, 'X,Y,id,html', '35', 'at the house']));
  });

  test('text/plain feature info: a block for each object, its id and its text', async () => {
    const query = 'SERVICE=WMS&VERSION=1.3.0&REQUEST=GetFeatureInfo&LAYERS=demo&QUERY_LAYERS=demo&STYLES=&CRS=EPSG:32637' +
      `&BBOX=${REFERENCE.join(',')}&WIDTH=256&HEIGHT=256&FORMAT=image/png&INFO_FORMAT=text/plain&FEATURE_COUNT=5&I=128&J=128`;
    const { response, body } = await get(query);
    assert.equal(response.status, 200);
    assert.equal(response.headers.get('content-type'), 'text/plain; charset=utf-8');
    assert.equal(body.toString(), 'id: 35\nЛенина, 5\nМатериал: Кирпичный, этажей: 13\n\nid: 1\nЦентральный район\n');
    const nothing = await get(query.replace(/BBOX=[^&]*/, 'BBOX=390000,6190000,390100,6190100'));
    assert.equal(nothing.response.status, 200);
    assert.equal(nothing.body.length, 0);
  });
});

describe('the pieces on their own', () => {
  test("an object's HTML as text: lines for breaks and blocks, no tags, entities read", () => {
    const cases = [
      ['<b>Ленина, 5</b><br/>Материал: Кирпичный, этажей: 13', 'Ленина, 5\nМатериал: Кирпичный, этажей: 13'],
      ['<p>a &amp; b</p><p>&lt;c&gt; &quot;d&quot; &#39;e&#x27; &nbsp; f</p>', 'a & b\n<c> "d" \'e\' f'],
      ['<div>one<BR>two</div><ul><li>three</li><li>four</li></ul>', 'one\ntwo\nthree\nfour'],
      ['<table><tr><td>a</td><th>b</th></tr><tr><td>c</td></tr></table>', 'a b\nc'],
      ['x<!-- <br> hidden -->y<script>alert(1)</script><style>p { }</style>z', 'xyz'],
      ['&unknown; &#0; &#xD800; &#128512; &amp;lt;', '&unknown; &#0; &#xD800; 😀 &lt;'],
      ['  spaced \t out \n\n <i>text</i>  ', 'spaced out\ntext'],
      ['', ''],
    ];
    assert.deepEqual(cases.map(([html]) => htmlToText(html)), cases.map(([, text]) => text));
  });

  test("EPSG:3857 boxes from boxes in degrees are GDAL's spherical Mercator", () => {
    const boxes = [
      [37.3977345349577, 55.9349761186238, 37.4196191244619, 55.9711658996393],
      [-180, -60, 180, 60],
      [-0.1, 51.4, 0.1, 51.6],
      [150, -40, 151, -39],
    ];
    for (const box of boxes) {
      const [[x1, y1], [x2, y2]] = transform([[box[0], box[1]], [box[2], box[3]]], 'OGC:CRS84', 'EPSG:3857');
      const ours = mercatorBox(box);
      [x1, y1, x2, y2].forEach((v, i) => assert.ok(Math.abs(v - ours[i]) < 1e-3, `${box}: ${ours} against ${[x1, y1, x2, y2]}`));
    }
    // Beyond the projection's square world, held at its edge.
    assert.deepEqual(mercatorBox([-180, -90, 180, 90]).map(Math.round), [-20037508, -20037508, 20037508, 20037508]);
  });
});
