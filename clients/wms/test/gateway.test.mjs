// The WMS gateway on the real daemon and the demo town, read by clients we
// did not write: GDAL's WMS driver and OWSLib (Debian's gdal-bin and
// python3-owslib); and its bounds, checked over plain HTTP.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { wmsGateway } from '../dist/index.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));

async function gdalinfo(...args) {
  const { stdout } = await run('gdalinfo', ['-json', ...args], { timeout: 60000, maxBuffer: 1 << 24 });
  return JSON.parse(stdout);
}

// Counts the requests that would make the server draw or search, and keeps
// the last of them.
class CountingClient extends OrvexClient {
  drawsAndSearches = 0;
  lastDrawOrSearch = '';
  async request(xml) {
    if (/^<(MakeImage|Search)\b/.test(xml.replace(/^<\?xml[^>]*>\s*/, ''))) {
      ++this.drawsAndSearches;
      this.lastDrawOrSearch = xml;
    }
    return super.request(xml);
  }
}

describe('the WMS gateway', () => {
  let daemon, client, app, base, dir;
  before(async () => {
    daemon = new Daemon();
    // A second web layer, of the streets alone, for QUERY_LAYERS to choose.
    const config = path.join(daemon.dir, 'OrvexWebServer.Config');
    const text = fs.readFileSync(config, 'latin1');
    const town = text.indexOf('</Layer>') + '</Layer>'.length;
    fs.writeFileSync(config, text.slice(0, town) + '<Layer Id="roads" Caption="Roads"><Paint><layer oid="streets"/></Paint></Layer>' + text.slice(town), 'latin1');
    await daemon.start();
    client = new CountingClient();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings: { ...settings, maxActive: 2, maxQueued: 2 } });
    base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-'));
  });
  after(async () => {
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('GDAL reads the capabilities: a dataset per layer, with its title', async () => {
    // GDAL asks for 1.1.1 when the link names no version.
    for (const [asked, named] of [['', 'VERSION=1.1.1&REQUEST=GetMap&LAYERS=demo&SRS='], ['&VERSION=1.3.0', 'VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&CRS=']]) {
      const info = await gdalinfo(`WMS:${base}?SERVICE=WMS&REQUEST=GetCapabilities${asked}`);
      const subdatasets = info.metadata.SUBDATASETS;
      const layers = Object.keys(subdatasets)
        .filter((k) => k.endsWith('_NAME'))
        .map((k) => [new URL(subdatasets[k].slice(4)).searchParams.get('LAYERS'), subdatasets[k.replace('_NAME', '_DESC')]]);
      // The web layer of four engine layers has one beneath it for each;
      // that of one engine layer has none.
      assert.deepEqual(layers, [
        ['demo', 'The demo town'], ['demo:town', 'Город'], ['demo:town:districts', 'districts'], ['demo:town:streets', 'streets'],
        ['demo:town:buildings', 'buildings'], ['demo:town:pois', 'pois'], ['demo:roads', 'Roads'],
      ]);
      assert.ok(subdatasets.SUBDATASET_1_NAME.endsWith(`${named}EPSG:32637&BBOX=400000,6200000,401275,6204000`), subdatasets.SUBDATASET_1_NAME);
    }
  });

  test('a window read by GDAL has the pixels of the same MakeImage through our client', async () => {
    // 256 x 256 pixels of 0.5 m around Ленина, 5: one GetMap of the whole window.
    const [minE, minN] = [400001, 6200053.5];
    const side = 128;
    const connection =
      `WMS:${base}?SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&CRS=EPSG:32637` +
      `&BBOX=${minE},${minN},${minE + side},${minN + side}&FORMAT=image/png&TILESIZE=256&OVERVIEWCOUNT=0`;
    const throughGdal = path.join(dir, 'gdal.tif');
    await run('gdal_translate', ['-q', connection, throughGdal], { timeout: 60000 });
    const paint = (await client.getDbConfiguration('demo')).layers[0].paint;
    const direct = path.join(dir, 'direct.png');
    fs.writeFileSync(direct, await client.makeImage({
      db: 'demo', width: 256, height: 256, dpi: 96, zoomScale: 0.0254 / 96 / 0.5,
      centerX: minN + side / 2, centerY: minE + side / 2, paint,
    }));
    const [a, b] = [await gdalinfo('-checksum', '-stats', throughGdal), await gdalinfo('-checksum', '-stats', direct)];
    assert.deepEqual(a.size, [256, 256]);
    assert.deepEqual(a.coordinateSystem.wkt.includes('UTM zone 37N'), true);
    assert.deepEqual(a.bands.map((band) => band.checksum), b.bands.slice(0, 3).map((band) => band.checksum));
    // Not a blank picture: the house and the street are there.
    assert.ok(b.bands[0].minimum < b.bands[0].maximum);
  });

  test('a window of another aspect than its picture fills the picture, stretched', async () => {
    // 128 m square around Ленина, 5 read as 256 x 128 pixels: 0.5 m across and 1 m down.
    const [minE, minN, side] = [400001, 6200053.5, 128];
    const [width, height] = [256, 128];
    const description =
      `<GDAL_WMS><Service name="WMS"><Version>1.3.0</Version><ServerUrl>${base}?</ServerUrl><CRS>EPSG:32637</CRS>` +
      '<ImageFormat>image/png</ImageFormat><Layers>demo</Layers></Service>' +
      `<DataWindow><UpperLeftX>${minE}</UpperLeftX><UpperLeftY>${minN + side}</UpperLeftY>` +
      `<LowerRightX>${minE + side}</LowerRightX><LowerRightY>${minN}</LowerRightY>` +
      `<SizeX>${width}</SizeX><SizeY>${height}</SizeY></DataWindow>` +
      `<BlockSizeX>${width}</BlockSizeX><BlockSizeY>${height}</BlockSizeY><BandsCount>3</BandsCount>` +
      '<OverviewCount>0</OverviewCount></GDAL_WMS>';
    const wmsFile = path.join(dir, 'stretched.xml');
    fs.writeFileSync(wmsFile, description);
    const throughGdal = path.join(dir, 'stretched.tif');
    await run('gdal_translate', ['-q', wmsFile, throughGdal], { timeout: 60000 });
    const paint = (await client.getDbConfiguration('demo')).layers[0].paint;
    const direct = path.join(dir, 'stretched.png');
    fs.writeFileSync(direct, await client.makeImage({
      db: 'demo', width, height, dpi: 96, zoomScale: 0.0254 / 96 / 0.5, verticalZoomScale: 0.0254 / 96 / 1,
      centerX: minN + side / 2, centerY: minE + side / 2, paint,
    }));
    const [a, b] = [await gdalinfo('-checksum', throughGdal), await gdalinfo('-checksum', '-stats', direct)];
    assert.deepEqual(a.size, [width, height]);
    // The picture covers BBOX: its corner and pixel size as GDAL places it.
    assert.deepEqual(a.geoTransform, [minE, 0.5, 0, minN + side, 0, -1]);
    assert.deepEqual(a.bands.map((band) => band.checksum), b.bands.slice(0, 3).map((band) => band.checksum));
    assert.ok(b.bands[0].minimum < b.bands[0].maximum);
    // Not the square picture's pixels squeezed: each axis has its own scale.
    const square = await client.makeImage({
      db: 'demo', width, height, dpi: 96, zoomScale: 0.0254 / 96 / 0.5,
      centerX: minN + side / 2, centerY: minE + side / 2, paint,
    });
    fs.writeFileSync(path.join(dir, 'square.png'), square);
    const c = await gdalinfo('-checksum', path.join(dir, 'square.png'));
    assert.notDeepEqual(c.bands[0].checksum, b.bands[0].checksum);
  });

  test('OWSLib: contents, pictures of each format, feature info, exceptions', async () => {
    const script = path.join(here, 'owslib_check.py');
    const result = await run('/usr/bin/python3', [script, base], { timeout: 120000 }).catch((error) => error);
    assert.equal(result.code ?? 0, 0, `${result.stdout}\n${result.stderr}`);
  });

  // Answers over plain HTTP: status, type and the exception's code.
  async function ask(query, headers = {}) {
    const response = await fetch(`${base}?${query}`, { headers });
    const body = Buffer.from(await response.arrayBuffer());
    const code = /<ServiceException(?: code="([^"]*)")?>/.exec(body.toString('latin1'));
    return { response, body, exception: code ? code[1] ?? '' : undefined };
  }
  const map = 'SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&LAYERS=demo&STYLES=&CRS=EPSG:32637&FORMAT=image/png';

  test('exceptions of capabilities and requests carry the standard codes', async () => {
    const caps = await ask('SERVICE=WMS&REQUEST=GetCapabilities');
    const sequence = /updateSequence="([0-9]+)"/.exec(caps.body.toString())[1];
    const cases = [
      [`SERVICE=WMS&REQUEST=GetCapabilities&UPDATESEQUENCE=${sequence}`, 'CurrentUpdateSequence'],
      [`SERVICE=WMS&REQUEST=GetCapabilities&UPDATESEQUENCE=${Number(sequence) + 1}`, 'InvalidUpdateSequence'],
      ['SERVICE=WMS&REQUEST=GetStyles', 'OperationNotSupported'],
      ['SERVICE=WMS&REQUEST=GetLegendGraphic', ''],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&STYLES=fancy`, 'StyleNotDefined'],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&TIME=2020`, 'InvalidDimensionValue'],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&VERSION=1.2.0`, ''],
      [`${map}&BBOX=400000,6200000,400100&WIDTH=100&HEIGHT=100`, ''],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&BGCOLOR=0x00000`, ''],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&BGCOLOR=%23000000`, ''],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&TRANSPARENT=yes`, ''],
      [`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&EXCEPTIONS=application/json`, ''],
      [`${map.replace('EPSG:32637', 'EPSG:4269')}&BBOX=55,37,56,38&WIDTH=100&HEIGHT=100`, 'InvalidCRS'],
      // 1.3.0 names the latitude of EPSG:4326 first: 37.4 is no latitude of a box's top.
      [`${map.replace('EPSG:32637', 'EPSG:4326')}&BBOX=37.39,55.93,95,55.94&WIDTH=100&HEIGHT=100`, ''],
      [`${map}&BBOX=0,0,0.00000001,0.00000001&WIDTH=100&HEIGHT=100`, ''],
      [`${map.replace('GetMap', 'GetFeatureInfo')}&QUERY_LAYERS=demo&INFO_FORMAT=text/html&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&I=100&J=5`, 'InvalidPoint'],
      [`${map.replace('GetMap', 'GetFeatureInfo')}&QUERY_LAYERS=demo&INFO_FORMAT=application/vnd.ogc.gml&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&I=1&J=5`, 'InvalidFormat'],
    ];
    const asked = client.drawsAndSearches;
    const answers = await Promise.all(cases.map(([query]) => ask(query)));
    assert.deepEqual(answers.map((a) => [a.response.status, a.exception]), cases.map(([, code]) => [400, code]));
    // A bad request is refused before anything reaches the server.
    assert.equal(client.drawsAndSearches, asked);
  });

  // The root element (with its namespace), its version and the first
  // ServiceException's code of XML documents, as Python's XML parser reads them.
  async function readXml(bodies) {
    const files = bodies.map((body, i) => {
      const file = path.join(dir, `document-${i}.xml`);
      fs.writeFileSync(file, body);
      return file;
    });
    const script =
      'import json, sys\nimport xml.etree.ElementTree as ET\nout = []\n' +
      'for name in sys.argv[1:]:\n' +
      '    root = ET.parse(name).getroot()\n' +
      '    found = [e for e in root.iter() if e.tag.split("}")[-1] == "ServiceException"]\n' +
      '    out.append([root.tag, root.get("version"), found[0].get("code", "") if found else None])\n' +
      'print(json.dumps(out))\n';
    const { stdout } = await run('/usr/bin/python3', ['-c', script, ...files], { timeout: 60000 });
    return JSON.parse(stdout);
  }

  test('GetCapabilities negotiates 1.3.0 or 1.1.1, each in its own document and type', async () => {
    const caps = 'SERVICE=WMS&REQUEST=GetCapabilities';
    // [query, root element, version, type]
    const v130 = ['{http://www.opengis.net/wms}WMS_Capabilities', '1.3.0', 'text/xml; charset=utf-8'];
    const v111 = ['WMT_MS_Capabilities', '1.1.1', 'application/vnd.ogc.wms_xml'];
    const cases = [
      [caps, ...v130],
      [`${caps}&VERSION=1.3.0`, ...v130],
      [`${caps}&VERSION=1.1.1`, ...v111],
      [`${caps}&WMTVER=1.1.1`, ...v111],
      // Below 1.3.0: the highest spoken below, or the lowest; above: the highest.
      [`${caps}&VERSION=1.2.0`, ...v111],
      [`${caps}&VERSION=1.0.0`, ...v111],
      [`${caps}&VERSION=2.0.0`, ...v130],
      [`${caps}&VERSION=1.1.1&FORMAT=text/xml`, v111[0], v111[1], 'text/xml; charset=utf-8'],
    ];
    const answers = await Promise.all(cases.map(([query]) => ask(query)));
    assert.deepEqual(answers.map((a) => a.response.status), cases.map(() => 200));
    assert.deepEqual(answers.map((a) => a.response.headers.get('content-type')), cases.map((c) => c[3]));
    assert.deepEqual(await readXml(answers.map((a) => a.body)), cases.map((c) => [c[1], c[2], null]));
  });

  test("exceptions of each version: 1.1.1's report without a namespace, as application/vnd.ogc.se_xml, with its codes", async () => {
    const map111 = 'SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=demo&STYLES=&SRS=EPSG:32637&FORMAT=image/png&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100';
    const info111 = `${map111.replace('GetMap', 'GetFeatureInfo')}&QUERY_LAYERS=demo&INFO_FORMAT=text/html`;
    const caps = 'SERVICE=WMS&REQUEST=GetCapabilities';
    const report111 = ['ServiceExceptionReport', '1.1.1'];
    const report130 = ['{http://www.opengis.net/ogc}ServiceExceptionReport', '1.3.0'];
    // [query, report, code]
    const cases = [
      [map111.replace('EPSG:32637', 'EPSG:4269'), report111, 'InvalidSRS'],
      [map111.replace('VERSION=1.1.1', 'WMTVER=1.1.1').replace('EPSG:32637', 'EPSG:4269'), report111, 'InvalidSRS'],
      [map111.replace('SRS=', 'CRS='), report111, ''],
      [map111.replace('LAYERS=demo', 'LAYERS=nowhere'), report111, 'LayerNotDefined'],
      [map111.replace('image/png', 'image/tiff'), report111, 'InvalidFormat'],
      [`${map111}&EXCEPTIONS=application/vnd.ogc.se_xml&TIME=2020`, report111, 'InvalidDimensionValue'],
      // 1.1.1 has no InvalidPoint; its pixel is X and Y.
      [`${info111}&X=100&Y=5`, report111, ''],
      [`${info111}&I=1&J=5`, report111, ''],
      [`${caps}&VERSION=1.1.1&UPDATESEQUENCE=99999999999`, report111, 'InvalidUpdateSequence'],
      [`${caps}&VERSION=1.0.0&FORMAT=image/png`, report111, 'InvalidFormat'],
      [map111.replace('VERSION=1.1.1', 'VERSION=1.3.0').replace('SRS=EPSG:32637', 'CRS=EPSG:4269'), report130, 'InvalidCRS'],
      [`${caps}&VERSION=1.4.0&FORMAT=application/vnd.ogc.wms_xml`, report130, 'InvalidFormat'],
    ];
    const asked = client.drawsAndSearches;
    const answers = await Promise.all(cases.map(([query]) => ask(query)));
    assert.deepEqual(answers.map((a) => a.response.status), cases.map(() => 400));
    assert.deepEqual(
      answers.map((a) => a.response.headers.get('content-type')),
      cases.map(([, report]) => (report === report111 ? 'application/vnd.ogc.se_xml' : 'text/xml; charset=utf-8')),
    );
    assert.deepEqual(await readXml(answers.map((a) => a.body)), cases.map(([, report, code]) => [...report, code]));
    assert.equal(client.drawsAndSearches, asked);
  });

  test('GDAL reads the 1.1.1 service: its layers, and a window with the pixels of the same window through 1.3.0', async () => {
    const info = await gdalinfo(`WMS:${base}?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetCapabilities`);
    const subdatasets = info.metadata.SUBDATASETS;
    const names = Object.keys(subdatasets).filter((k) => k.endsWith('_NAME')).map((k) => subdatasets[k]);
    assert.deepEqual(names.map((n) => new URL(n.slice(4)).searchParams.get('LAYERS')), [
      'demo', 'demo:town', 'demo:town:districts', 'demo:town:streets', 'demo:town:buildings', 'demo:town:pois', 'demo:roads',
    ]);
    assert.match(subdatasets.SUBDATASET_1_NAME, /VERSION=1\.1\.1&REQUEST=GetMap&LAYERS=demo&SRS=EPSG:32637&BBOX=400000,6200000,401275,6204000$/);
    // 256 x 256 pixels of 0.5 m around Ленина, 5, through each version.
    const [minE, minN, side] = [400001, 6200053.5, 128];
    const window = `&BBOX=${minE},${minN},${minE + side},${minN + side}&FORMAT=image/png&TILESIZE=256&OVERVIEWCOUNT=0`;
    const read = {};
    for (const [version, crs] of [['1.1.1', 'SRS'], ['1.3.0', 'CRS']]) {
      const file = path.join(dir, `window-${version}.tif`);
      await run('gdal_translate', ['-q', `WMS:${base}?SERVICE=WMS&VERSION=${version}&REQUEST=GetMap&LAYERS=demo&${crs}=EPSG:32637${window}`, file], { timeout: 60000 });
      read[version] = await gdalinfo('-checksum', '-stats', file);
    }
    for (const version of ['1.1.1', '1.3.0']) assert.deepEqual(read[version].geoTransform, [minE, 0.5, 0, minN + side, 0, -0.5]);
    assert.deepEqual(read['1.1.1'].bands.map((b) => b.checksum), read['1.3.0'].bands.map((b) => b.checksum));
    assert.ok(read['1.1.1'].bands[0].minimum < read['1.1.1'].bands[0].maximum);
  });

  test("in the database's own CRS on the default ground the server is asked as it always was; otherwise Crs, Transparent and BgColor", async () => {
    const box = '400000,6200000,400100,6200100';
    const view = `LAYERS=demo&STYLES=&WIDTH=100&HEIGHT=100&FORMAT=image/png`;
    const info = `LAYERS=demo&QUERY_LAYERS=demo&STYLES=&WIDTH=100&HEIGHT=100&INFO_FORMAT=text/html&I=50&J=50`;
    const [[w, s], [e, n]] = [[37.3977, 55.9349], [37.3993, 55.9358]];
    // [query, the attributes beyond the view that the server is sent]
    const cases = [
      [`SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&CRS=EPSG:32637&BBOX=${box}&${view}`, ''],
      [`SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&SRS=EPSG:32637&BBOX=${box}&${view}&TRANSPARENT=FALSE&BGCOLOR=0xffffff&EXCEPTIONS=application/vnd.ogc.se_xml`, ''],
      [`SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&CRS=EPSG:32637&BBOX=${box}&${view}&TRANSPARENT=TRUE&BGCOLOR=0x0a0b0c`, ' Transparent="true" BgColor="#0A0B0C"'],
      [`SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&CRS=EPSG:4326&BBOX=${s},${w},${n},${e}&${view}`, ' Crs="EPSG:4326"'],
      [`SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&SRS=EPSG:4326&BBOX=${w},${s},${e},${n}&${view}`, ' Crs="EPSG:4326"'],
      [`SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&CRS=crs:84&BBOX=${w},${s},${e},${n}&${view}&TRANSPARENT=true`, ' Crs="CRS:84" Transparent="true"'],
      [`SERVICE=WMS&VERSION=1.3.0&REQUEST=GetFeatureInfo&CRS=EPSG:32637&BBOX=${box}&${info}`, ''],
      [`SERVICE=WMS&VERSION=1.1.1&REQUEST=GetFeatureInfo&SRS=EPSG:3857&BBOX=4163000,7545500,4163100,7545600&${info.replace('I=50&J=50', 'X=50&Y=50')}`, ' Crs="EPSG:3857"'],
    ];
    const sent = [];
    for (const [query] of cases) {
      const answer = await ask(query);
      assert.equal(answer.response.status, 200, answer.body.toString());
      sent.push(client.lastDrawOrSearch);
    }
    // What follows the view's centre (and, in a MakeImage, its paint).
    const extra = (xml) => /CenterY="[^"]*"((?: [A-Za-z]+="[^"]*")*)>/.exec(xml)?.[1] ?? /Y="[^"]*" ZoomScale="[^"]*"((?: [A-Za-z]+="[^"]*")*)\/>/.exec(xml)?.[1];
    assert.deepEqual(sent.map(extra), cases.map(([, attributes]) => attributes));
    // The same picture in the two versions is the same request, byte for byte.
    assert.equal(sent[1], sent[0]);
    assert.equal(sent[4], sent[3]);
  });

  test('GetMap answers carry ETag and Cache-Control; a repeat with the ETag is 304', async () => {
    const query = `${map}&BBOX=400000,6200000,400200,6200200&WIDTH=200&HEIGHT=200`;
    const first = await ask(query);
    assert.equal(first.response.status, 200);
    assert.equal(first.response.headers.get('cache-control'), 'public, max-age=300');
    const etag = first.response.headers.get('etag');
    assert.match(etag, /^"[A-Za-z0-9_-]+"$/);
    const repeat = await ask(query, { 'if-none-match': etag });
    assert.equal(repeat.response.status, 304);
    assert.equal(repeat.body.length, 0);
  });

  // A request written on a socket of its own, so that nothing normalises its
  // request line: the status and the body of the answer.
  function rawRequest(url, head) {
    const { hostname, port } = new URL(url);
    return new Promise((resolve, reject) => {
      const socket = net.connect({ host: hostname, port: Number(port) }, () => socket.write(head));
      const chunks = [];
      socket.setTimeout(10000, () => socket.destroy(new Error('no answer within 10 s')));
      socket.on('data', (chunk) => chunks.push(chunk));
      socket.on('error', reject);
      socket.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({ status: Number(/^HTTP\/1\.[01] ([0-9]{3})/.exec(text)?.[1]), body: text.slice(text.indexOf('\r\n\r\n') + 4) });
      });
    });
  }

  test("the capabilities' links are the Host header and the request's path, whatever the request line says", async () => {
    const { port } = new URL(base);
    const caps = '/wms?SERVICE=WMS&REQUEST=GetCapabilities';
    // A gateway whose settings name its address.
    const fixed = Fastify();
    await fixed.register(wmsGateway, { prefix: '/wms', client, settings: { ...settings, onlineResource: 'https://maps.example/ows' } });
    const fixedBase = `${await fixed.listen({ host: '127.0.0.1', port: 0 })}/wms`;
    try {
      // [gateway, request target, Host header (none: an HTTP/1.0 request without one), status, link]
      const cases = [
        [base, `http://other.example${caps}`, 'x', 200, 'http://x/wms?'],
        [base, `https://other.example:8443${caps}&NEXT=http://y/`, 'maps.example:8080', 200, 'http://maps.example:8080/wms?'],
        [base, caps, '[::1]:8090', 200, 'http://[::1]:8090/wms?'],
        [base, caps.replace('/wms', '/wms/'), '192.0.2.7', 200, 'http://192.0.2.7/wms/?'],
        [base, caps, undefined, 200, `http://127.0.0.1:${port}/wms?`],
        [base, caps, 'x"><y', 400],
        [base, caps, 'x/y', 400],
        [base, caps, 'user@x', 400],
        [base, caps, 'x:99999', 400],
        [base, caps, 'x:80:80', 400],
        [fixedBase, `http://other.example${caps}`, 'x', 200, 'https://maps.example/ows?'],
      ];
      const answers = [];
      for (const [gateway, target, host] of cases) {
        const head = host === undefined
          ? `GET ${target} HTTP/1.0\r\n\r\n`
          : `GET ${target} HTTP/1.1\r\nHost: ${host}\r\nConnection: close\r\n\r\n`;
        answers.push(await rawRequest(gateway, head));
      }
      assert.deepEqual(answers.map((a) => a.status), cases.map((c) => c[3]));
      for (const answer of answers.filter((a) => a.status === 400)) assert.match(answer.body, /<ServiceException>The Host header/);
      // The links as OWSLib reads them from each capabilities document:
      // every operation's, and the service's own.
      const served = answers.map((a, i) => [a, cases[i]]).filter(([a]) => a.status === 200);
      const files = served.map((_, i) => path.join(dir, `links-${i}.xml`));
      served.forEach(([a], i) => fs.writeFileSync(files[i], a.body));
      const script =
        'import json, sys\nfrom owslib.wms import WebMapService\n' +
        'out = []\n' +
        'for name in sys.argv[1:]:\n' +
        '    wms = WebMapService("http://unused.invalid/wms", version="1.3.0", xml=open(name, "rb").read())\n' +
        '    links = [m["url"] for op in ("GetCapabilities", "GetMap", "GetFeatureInfo") for m in wms.getOperationByName(op).methods]\n' +
        '    out.append(sorted(set(links + [wms.provider.url])))\n' +
        'print(json.dumps(out))\n';
      const { stdout } = await run('/usr/bin/python3', ['-c', script, ...files], { timeout: 60000 });
      assert.deepEqual(JSON.parse(stdout), served.map(([, c]) => [c[4]]));
    } finally {
      await fixed.close();
    }
  });

  test('past the bounded queue, 503 with Retry-After; a stopped server is an exception, not a picture', async () => {
    // 2 under way and 2 waiting: of 12 large pictures at once, some are refused.
    const query = `${map}&BBOX=400000,6200000,401275,6204000&WIDTH=1275&HEIGHT=4000`;
    const answers = await Promise.all(Array.from({ length: 12 }, () => ask(query)));
    const statuses = answers.map((a) => a.response.status);
    assert.ok(statuses.includes(200) && statuses.includes(503), statuses.join(' '));
    for (const a of answers.filter((x) => x.response.status === 503)) {
      assert.equal(a.response.headers.get('retry-after'), '1');
      assert.equal(a.exception, '');
    }
    await daemon.stop();
    const down = await ask(`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100`);
    assert.equal(down.response.status, 503);
    assert.match(down.response.headers.get('content-type'), /^text\/xml/);
    assert.match(down.body.toString(), /The map server is not answering/);
    assert.doesNotMatch(down.body.toString(), /at |Error/);
    // A blank picture is not asked of a server that is not answering.
    const blank = await ask(`${map}&BBOX=400000,6200000,400100,6200100&WIDTH=100&HEIGHT=100&EXCEPTIONS=BLANK`);
    assert.equal(blank.response.status, 503);
    assert.match(blank.response.headers.get('content-type'), /^text\/xml/);
  });
});
