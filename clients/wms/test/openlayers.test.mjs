// OpenLayers (npm ol, its full build) in Debian's Chromium, driven by
// Playwright: an ImageWMS layer of the demo town through the gateway shows
// what MakeImage of the same view shows, and a click gives the house's info.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { launchChromium } from '../../../demo/web/test/chromium.mjs';
import { wmsGateway } from '../dist/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
// Wherever npm put the package (hoisted or beside this one).
const olScript = fs.readFileSync(createRequire(import.meta.url).resolve('ol/dist/ol.js'));

// 400 x 400 pixels of 0.5 m centred on Ленина, 5 (easting 400065, northing 6200117.5).
const SIZE = 400, RESOLUTION = 0.5, CENTER = [400065, 6200117.5];
const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><style>html, body { margin: 0 } #map { width: ${SIZE}px; height: ${SIZE}px }</style>
<script src="/ol.js"></script></head>
<body><div id="map"></div><script>
const projection = new ol.proj.Projection({ code: 'EPSG:32637', units: 'm', extent: [400000, 6200000, 401275, 6204000] });
const source = new ol.source.ImageWMS({ url: '/wms', params: { LAYERS: 'demo', TRANSPARENT: 'FALSE' }, ratio: 1, projection });
window.loaded = 0;
source.on('imageloadend', () => window.loaded++);
source.on('imageloaderror', () => (window.failed = true));
const view = new ol.View({ projection, center: ${JSON.stringify(CENTER)}, resolution: ${RESOLUTION} });
const map = new ol.Map({ target: 'map', layers: [new ol.layer.Image({ source })], view, pixelRatio: 1, controls: [], interactions: [] });
map.on('singleclick', async (event) => {
  const url = source.getFeatureInfoUrl(event.coordinate, view.getResolution(), projection, { INFO_FORMAT: 'application/json', FEATURE_COUNT: 5 });
  window.clicked = await (await fetch(url)).json();
});
</script></body></html>`;

describe('OpenLayers on the gateway', () => {
  let daemon, client, app, browser, page, base;
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings });
    app.get('/', (_request, reply) => reply.type('text/html; charset=utf-8').send(PAGE));
    app.get('/ol.js', (_request, reply) => reply.type('text/javascript').send(olScript));
    base = await app.listen({ host: '127.0.0.1', port: 0 });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 600, height: 600 } });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
  });

  test('an ImageWMS layer shows what MakeImage of the same view shows, and a click gives the house', async () => {
    await page.goto(base);
    await page.waitForFunction(() => window.loaded > 0 || window.failed, null, { timeout: 15000 });
    assert.equal(await page.evaluate(() => window.failed ?? false), false);
    const paint = (await client.getDbConfiguration('demo')).layers[0].paint;
    const picture = await client.makeImage({
      db: 'demo', width: SIZE, height: SIZE, dpi: 96, zoomScale: 0.0254 / 96 / RESOLUTION,
      centerX: CENTER[1], centerY: CENTER[0], paint,
    });
    // Both decoded by the browser: the map's canvas against the picture.
    const { differing, drawn } = await page.evaluate(async (dataUrl) => {
      const image = new Image();
      image.src = dataUrl;
      await image.decode();
      const reference = document.createElement('canvas');
      reference.width = image.width;
      reference.height = image.height;
      reference.getContext('2d').drawImage(image, 0, 0);
      const expected = reference.getContext('2d').getImageData(0, 0, image.width, image.height).data;
      const shown = document.querySelector('#map canvas');
      const actual = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
      // Pixels unlike the ground (the commonest colour) are what is drawn.
      const counts = new Map();
      for (let i = 0; i < actual.length; i += 4) {
        const colour = (actual[i] << 16) | (actual[i + 1] << 8) | actual[i + 2];
        counts.set(colour, (counts.get(colour) ?? 0) + 1);
      }
      const ground = Math.max(...counts.values());
      let differing = 0;
      for (let i = 0; i < expected.length; i += 4)
        if (Math.max(...[0, 1, 2].map((c) => Math.abs(expected[i + c] - actual[i + c]))) > 8) ++differing;
      return { differing, drawn: actual.length / 4 - ground };
    }, `data:image/png;base64,${picture.toString('base64')}`);
    assert.ok(differing < SIZE * SIZE * 0.005, `${differing} pixels differ`);
    assert.ok(drawn > SIZE * SIZE * 0.05, `only ${drawn} pixels are drawn on the ground`);
    // The house is at the map's centre.
    await page.mouse.click(SIZE / 2, SIZE / 2);
    await page.waitForFunction(() => window.clicked, null, { timeout: 15000 });
    const clicked = await page.evaluate(() => window.clicked);
    assert.equal(clicked.type, 'FeatureCollection');
    assert.equal(clicked.features[0].id, '35');
    assert.match(clicked.features[0].properties.html, /Ленина, 5/);
    assert.deepEqual(clicked.features[0].geometry, { type: 'Point', coordinates: CENTER });
  });
});
