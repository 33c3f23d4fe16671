// The tiles in web maps we did not write, in Debian's Chromium driven by
// Playwright, on the real daemon and the demo town: an OpenLayers layer
// made by optionsFromCapabilities from the WMTS capabilities shows the XYZ
// tiles pixel for pixel, and a Leaflet tileLayer of the XYZ URLs shows the
// town where the TileJSON's bounds say it is, and nothing elsewhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { launchChromium } from '../../../demo/web/test/chromium.mjs';
import { tileService } from '../dist/index.js';
import { CountingClient, HALF_WORLD, HOUSE, resolution, tileAt } from './tilesupport.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
// Wherever npm put the packages (hoisted or beside this one).
const require = createRequire(import.meta.url);
const scripts = {
  '/ol.js': ['text/javascript', fs.readFileSync(require.resolve('ol/dist/ol.js'))],
  '/leaflet.js': ['text/javascript', fs.readFileSync(require.resolve('leaflet/dist/leaflet.js'))],
  '/leaflet.css': ['text/css', fs.readFileSync(require.resolve('leaflet/dist/leaflet.css'))],
};

// 512 x 512 pixels at zoom 17, centred on the north-west corner of the
// house's tile: four whole tiles, one a quarter.
const SIZE = 512;
const HOUSE_TILE = tileAt(HOUSE, 17);
const CORNER = [-HALF_WORLD + HOUSE_TILE.x * 256 * resolution(17), HALF_WORLD - HOUSE_TILE.y * 256 * resolution(17)];
const OL_PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>html, body { margin: 0 } #map { width: ${SIZE}px; height: ${SIZE}px }</style>
<script src="/ol.js"></script></head>
<body><div id="map"></div><script>
(async () => {
  const text = await (await fetch('/wmts?SERVICE=WMTS&REQUEST=GetCapabilities')).text();
  const capabilities = new ol.format.WMTSCapabilities().read(text);
  const options = ol.source.WMTS.optionsFromCapabilities(capabilities, { layer: 'demo', matrixSet: 'GoogleMapsCompatible' });
  const source = new ol.source.WMTS(options);
  source.on('tileloaderror', () => (window.failed = true));
  const view = new ol.View({ projection: 'EPSG:3857', center: ${JSON.stringify(CORNER)}, resolution: ${resolution(17)} });
  const map = new ol.Map({ target: 'map', layers: [new ol.layer.Tile({ source })], view, pixelRatio: 1, controls: [], interactions: [] });
  map.once('rendercomplete', () => (window.rendered = true));
})().catch((error) => (window.failed = String(error)));
</script></body></html>`;

const leafletPage = (center, zoom) => `<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/leaflet.css">
<style>html, body { margin: 0 } #map { width: 800px; height: 900px }</style>
<script src="/leaflet.js"></script></head>
<body><div id="map"></div><script>
const map = L.map('map', { zoomControl: false, attributionControl: false, fadeAnimation: false, zoomAnimation: false })
  .setView(${JSON.stringify(center)}, ${zoom});
const layer = L.tileLayer('/tiles/demo/{z}/{x}/{y}.png', { maxZoom: 22 });
layer.on('load', () => (window.loaded = true));
layer.on('tileerror', () => (window.failed = true));
layer.addTo(map);
// A box in degrees [west, south, east, north] as pixels of the map [left, top, right, bottom].
window.pixelsOf = ([w, s, e, n]) => {
  const a = map.latLngToContainerPoint([n, w]), b = map.latLngToContainerPoint([s, e]);
  return [a.x, a.y, b.x, b.y];
};
</script></body></html>`;

describe('tiles in web maps', () => {
  let daemon, client, app, base, browser, page, dir, tileJson;
  const asked = [];
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-tiles-browser-'));
    client = new CountingClient();
    app = Fastify();
    await app.register(tileService, { client, settings, tiles: { cacheDir: dir } });
    app.addHook('onResponse', async (request, reply) => {
      asked.push({ url: request.url, status: reply.statusCode });
    });
    app.get('/ol.html', (_request, reply) => reply.type('text/html; charset=utf-8').send(OL_PAGE));
    app.get('/leaflet.html', (request, reply) => {
      const { lat, lon, zoom } = request.query;
      return reply.type('text/html; charset=utf-8').send(leafletPage([Number(lat), Number(lon)], Number(zoom)));
    });
    for (const [route, [type, body]] of Object.entries(scripts)) app.get(route, (_request, reply) => reply.type(type).send(body));
    base = await app.listen({ host: '127.0.0.1', port: 0 });
    tileJson = await (await fetch(`${base}/tiles/demo.json`)).json();
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 900, height: 1000 } });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test("OpenLayers' WMTS layer from optionsFromCapabilities shows the XYZ tiles pixel for pixel", async () => {
    asked.length = 0;
    await page.goto(`${base}/ol.html`);
    await page.waitForFunction(() => window.rendered || window.failed, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => window.failed ?? false), false);
    // OpenLayers asked for its tiles through the WMTS, not the XYZ path.
    const wmts = asked.filter((a) => a.url.startsWith('/wmts/demo/') || /[?&]request=GetTile(&|$)/i.test(a.url));
    assert.ok(wmts.length >= 4, `${wmts.length} WMTS tiles: ${JSON.stringify(asked)}`);
    assert.ok(wmts.every((a) => a.status === 200));
    assert.ok(!asked.some((a) => a.url.startsWith('/tiles/demo/')));
    // The four tiles round the corner, fetched by the XYZ path and decoded by the browser.
    const { x, y } = HOUSE_TILE;
    const quarters = [[x - 1, y - 1, 0, 0], [x, y - 1, 256, 0], [x - 1, y, 0, 256], [x, y, 256, 256]];
    const result = await page.evaluate(async (quarters) => {
      const reference = document.createElement('canvas');
      reference.width = reference.height = 512;
      const context = reference.getContext('2d');
      for (const [tx, ty, left, top] of quarters) {
        const image = new Image();
        image.src = `/tiles/demo/17/${tx}/${ty}.png`;
        await image.decode();
        context.drawImage(image, left, top);
      }
      const expected = context.getImageData(0, 0, 512, 512).data;
      const shown = document.querySelector('#map canvas');
      const actual = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
      let differing = 0, white = 0;
      for (let i = 0; i < expected.length; i += 4) {
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(expected[i + c] - actual[i + c]))) > 8) ++differing;
        if (actual[i] > 250 && actual[i + 1] > 250 && actual[i + 2] > 250) ++white;
      }
      return { differing, white, size: [shown.width, shown.height] };
    }, quarters);
    assert.deepEqual(result.size, [SIZE, SIZE]);
    assert.ok(result.differing < SIZE * SIZE * 0.005, `${result.differing} pixels differ`);
    assert.ok(result.white < SIZE * SIZE * 0.5, 'the map shows the town, not the empty ground');
  });

  test("Leaflet's tileLayer of the XYZ tiles shows the town where the TileJSON says it is", async () => {
    const [w, s, e, n] = tileJson.bounds;
    for (const zoom of [13, 12]) {
      asked.length = 0;
      await page.goto(`${base}/leaflet.html?lat=${(s + n) / 2}&lon=${(w + e) / 2}&zoom=${zoom}`);
      await page.waitForFunction(() => window.loaded || window.failed, null, { timeout: 30000 });
      assert.equal(await page.evaluate(() => window.failed ?? false), false);
      const tiles = asked.filter((a) => a.url.startsWith(`/tiles/demo/${zoom}/`));
      assert.ok(tiles.length >= 4 && tiles.every((a) => a.status === 200), JSON.stringify(asked));
      // What the page shows, decoded by the browser: drawn pixels (not the
      // white ground) inside the town's box (a grid turned a little against
      // the meridians, so its box has empty corners), and none away from it.
      const shot = await page.locator('#map').screenshot();
      if (process.env.TILE_SHOT) fs.writeFileSync(`${process.env.TILE_SHOT}-${zoom}.png`, shot);
      const box = await page.evaluate((bounds) => window.pixelsOf(bounds), tileJson.bounds);
      const counts = await page.evaluate(async ([dataUrl, [left, top, right, bottom]]) => {
        const image = new Image();
        image.src = dataUrl;
        await image.decode();
        const canvas = document.createElement('canvas');
        canvas.width = image.width;
        canvas.height = image.height;
        const context = canvas.getContext('2d');
        context.drawImage(image, 0, 0);
        const { data, width, height } = context.getImageData(0, 0, image.width, image.height);
        // What is drawn at the town's edge (a label) may reach over it by as
        // much as the tiles round it that are drawn.
        const margin = 256 + 8;
        let inside = 0, insideDrawn = 0, away = 0, awayDrawn = 0;
        for (let y = 0; y < height; ++y)
          for (let x = 0; x < width; ++x) {
            const i = (y * width + x) * 4;
            const drawn = data[i] < 250 || data[i + 1] < 250 || data[i + 2] < 250;
            if (x > left + 2 && x < right - 2 && y > top + 2 && y < bottom - 2) {
              ++inside;
              if (drawn) ++insideDrawn;
            } else if (x < left - margin || x > right + margin || y < top - margin || y > bottom + margin) {
              ++away;
              if (drawn) ++awayDrawn;
            }
          }
        return { inside, insideDrawn, away, awayDrawn };
      }, [`data:image/png;base64,${shot.toString('base64')}`, box]);
      assert.ok(counts.inside > 10000, `the town is ${JSON.stringify(box)} on the map`);
      assert.ok(counts.away > 10000, 'the map shows more than the town');
      assert.ok(counts.insideDrawn > counts.inside * 0.8, `zoom ${zoom}: ${JSON.stringify(counts)}`);
      assert.equal(counts.awayDrawn, 0, `zoom ${zoom}: ${JSON.stringify(counts)}`);
    }
  });
});
