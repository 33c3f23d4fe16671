// Leaflet (npm leaflet) in Debian's Chromium, driven by Playwright: an
// L.tileLayer.wms of the demo town with Leaflet's defaults (WMS 1.1.1,
// EPSG:3857) and a transparent PNG loads its tiles, and they show what one
// GetMap of the same view shows: the street where it is, nothing west of the
// town.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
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
const leafletDir = path.dirname(createRequire(import.meta.url).resolve('leaflet/dist/leaflet.js'));

// Degrees (longitude, latitude) of points of the database's CRS, as GDAL turns them.
function degrees(points) {
  const out = execFileSync('gdaltransform', ['-s_srs', 'EPSG:32637', '-t_srs', 'OGC:CRS84'], {
    input: points.map(([x, y]) => `${x} ${y}\n`).join(''),
    encoding: 'utf8',
    timeout: 30000,
  });
  return out.trim().split('\n').map((line) => line.trim().split(/\s+/).slice(0, 2).map(Number));
}

// Ленина, 5's centre; Ленина itself 17.5 m south of it; the ground west of the town.
const PLACES = { house: [400065, 6200117.5], street: [400065, 6200100], outside: [399990, 6200170] };
const SIZE = 512;

const PAGE = `<!DOCTYPE html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/leaflet/leaflet.css">
<style>html, body { margin: 0 } #map { width: ${SIZE}px; height: ${SIZE}px }</style>
<script src="/leaflet/leaflet.js"></script></head>
<body><div id="map"></div><script>
window.tiles = { loaded: 0, failed: 0 };
window.start = (center, zoom) => {
  const map = L.map('map', { zoomControl: false, attributionControl: false }).setView(center, zoom);
  const layer = L.tileLayer.wms('/wms', { layers: 'demo', transparent: true, format: 'image/png' });
  layer.on('tileload', () => window.tiles.loaded++);
  layer.on('tileerror', () => window.tiles.failed++);
  layer.on('load', () => (window.tiles.done = true));
  layer.addTo(map);
  window.map = map;
  window.layer = layer;
};
</script></body></html>`;

describe('Leaflet on the gateway', () => {
  let daemon, client, app, browser, page, base;
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings });
    app.get('/', (_request, reply) => reply.type('text/html; charset=utf-8').send(PAGE));
    for (const file of ['leaflet.js', 'leaflet.css'])
      app.get(`/leaflet/${file}`, (_request, reply) => reply.type(file.endsWith('.js') ? 'text/javascript' : 'text/css').send(fs.readFileSync(path.join(leafletDir, file))));
    base = await app.listen({ host: '127.0.0.1', port: 0 });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 700, height: 700 } });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
  });

  test("an L.tileLayer.wms with Leaflet's defaults loads its tiles, and they show what one GetMap of the view shows", async (t) => {
    const asked = [];
    page.on('request', (request) => {
      const url = new URL(request.url());
      if (url.pathname === '/wms') asked.push(Object.fromEntries([...url.searchParams].map(([k, v]) => [k.toUpperCase(), v])));
    });
    await page.goto(base);
    const [house, street, outside] = degrees([PLACES.house, PLACES.street, PLACES.outside]);
    // Zoom 18: about a third of a metre a pixel here.
    await page.evaluate(([lon, lat]) => window.start([lat, lon], 18), house);
    await page.waitForFunction(() => window.tiles.done || window.tiles.failed, null, { timeout: 30000 });
    const tiles = await page.evaluate(() => window.tiles);
    assert.equal(tiles.failed, 0);
    assert.ok(tiles.loaded >= 4, `${tiles.loaded} tiles`);
    // Leaflet asked as it does by default: 1.1.1, EPSG:3857, a transparent PNG of 256 x 256.
    assert.equal(asked.length, tiles.loaded);
    for (const params of asked)
      assert.deepEqual([params.VERSION, params.SRS, params.TRANSPARENT, params.FORMAT, params.WIDTH, params.HEIGHT, params.REQUEST],
        ['1.1.1', 'EPSG:3857', 'true', 'image/png', '256', '256', 'GetMap']);

    const seen = await page.evaluate(async (points) => {
      const map = window.map;
      const box = map.getContainer().getBoundingClientRect();
      // The tiles as Leaflet placed them, drawn on one canvas.
      const shown = document.createElement('canvas');
      shown.width = shown.height = box.width;
      const context = shown.getContext('2d');
      for (const img of window.layer.getContainer().querySelectorAll('img')) {
        const r = img.getBoundingClientRect();
        context.drawImage(img, r.left - box.left, r.top - box.top, r.width, r.height);
      }
      // One GetMap of the map's view, in the same CRS and version.
      const bounds = map.getPixelBounds();
      const sw = map.options.crs.project(map.unproject(bounds.getBottomLeft()));
      const ne = map.options.crs.project(map.unproject(bounds.getTopRight()));
      const url = '/wms?SERVICE=WMS&VERSION=1.1.1&REQUEST=GetMap&LAYERS=demo&STYLES=&SRS=EPSG:3857&FORMAT=image/png&TRANSPARENT=TRUE' +
        `&BBOX=${[sw.x, sw.y, ne.x, ne.y].join(',')}&WIDTH=${box.width}&HEIGHT=${box.height}`;
      const image = new Image();
      image.src = URL.createObjectURL(await (await fetch(url)).blob());
      await image.decode();
      const whole = document.createElement('canvas');
      whole.width = whole.height = box.width;
      whole.getContext('2d').drawImage(image, 0, 0);
      const a = context.getImageData(0, 0, box.width, box.height).data;
      const b = whole.getContext('2d').getImageData(0, 0, box.width, box.height).data;
      let differing = 0, opaque = 0;
      for (let i = 0; i < a.length; i += 4) {
        if (Math.max(...[0, 1, 2, 3].map((c) => Math.abs(a[i + c] - b[i + c]))) > 48) ++differing;
        if (a[i + 3] === 255) ++opaque;
      }
      // Each place's pixel in the tiles and in the one picture.
      const at = {};
      for (const [name, [lon, lat]] of Object.entries(points)) {
        const p = map.latLngToContainerPoint([lat, lon]).round();
        if (!(p.x >= 0 && p.y >= 0 && p.x < box.width && p.y < box.height)) throw new Error(`${name} is out of the view`);
        const i = (p.y * box.width + p.x) * 4;
        at[name] = { tiles: [...a.slice(i, i + 4)], whole: [...b.slice(i, i + 4)] };
      }
      return { differing: differing / (a.length / 4), opaque: opaque / (a.length / 4), at };
    }, { house, street, outside });
    t.diagnostic(`${tiles.loaded} tiles; ${(seen.differing * 100).toFixed(2)}% of the pixels differ from one GetMap, ${(seen.opaque * 100).toFixed(1)}% drawn`);
    if (process.env.LEAFLET_SCREENSHOT) await page.screenshot({ path: process.env.LEAFLET_SCREENSHOT });
    assert.ok(seen.differing < 0.03, `${(seen.differing * 100).toFixed(1)}% of the pixels differ`);
    assert.ok(seen.opaque > 0.5, `only ${(seen.opaque * 100).toFixed(1)}% of the tiles' pixels are drawn`);
    // The street is drawn white, the house not; west of the town nothing is drawn.
    assert.deepEqual(seen.at.street.tiles, [255, 255, 255, 255]);
    assert.equal(seen.at.house.tiles[3], 255);
    assert.notDeepEqual(seen.at.house.tiles, [255, 255, 255, 255]);
    assert.equal(seen.at.outside.tiles[3], 0);
    for (const place of Object.values(seen.at)) assert.deepEqual(place.tiles, place.whole);
  });
});
