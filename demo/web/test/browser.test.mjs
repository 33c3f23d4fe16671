// The demo web map in Debian's Chromium, driven by Playwright, on the real
// daemon and the demo town: an OpenLayers map of the town's tiles, search,
// the picked object outlined, drag, wheel and click; the map filling the
// window at any size; and the web application's bounds on what it accepts.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { HOUSE, transform } from '../../../clients/wms/test/tilesupport.mjs';
import { buildApp } from '../dist/app.js';
import { launchChromium } from './chromium.mjs';

// Pixels of the selection's outline (pure red, unlike anything the demo's
// styles draw) in the outline layer's canvas, counted by the browser: near
// (cx, cy) of the map within r pixels, and elsewhere.
async function redPixels(page, cx, cy, r) {
  return page.evaluate(([cx, cy, r]) => {
    const canvas = document.querySelector('#map .selection canvas');
    if (!canvas) return { near: 0, elsewhere: 0 };
    const { data, width, height } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
    let near = 0, elsewhere = 0;
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const i = (y * width + x) * 4;
        if (data[i + 3] < 200 || data[i] < 240 || data[i + 1] > 40 || data[i + 2] > 40) continue;
        if (Math.abs(x - cx) <= r && Math.abs(y - cy) <= r) ++near;
        else ++elsewhere;
      }
    return { near, elsewhere };
  }, [cx, cy, r]);
}

const counter = (page, name) => page.evaluate((name) => window.orvexDemo[name], name);
async function next(page, name, count) {
  await page.waitForFunction(([name, n]) => window.orvexDemo[name] > n, [name, count], { timeout: 15000 });
}
// Waits for the map to stand still and be drawn whole (every tile and
// picture of its view loaded).
async function drawn(page) {
  await page.waitForFunction(() => !window.orvexDemo.map.getView().getAnimating(), null, { timeout: 15000 });
  await page.evaluate(
    () =>
      new Promise((resolve) => {
        const map = window.orvexDemo.map;
        map.once('rendercomplete', resolve);
        map.render();
      }),
  );
}
// The view: centre [x, y] in EPSG:3857, zoom, resolution, and the map's size in pixels.
const viewOf = (page) =>
  page.evaluate(() => {
    const map = window.orvexDemo.map, view = map.getView();
    return { center: view.getCenter(), zoom: view.getZoom(), resolution: view.getResolution(), size: map.getSize() };
  });
const near = (a, b, tolerance) => Math.abs(a - b) <= tolerance;

describe('the demo web map', () => {
  let daemon, client, app, browser, page, base, dir;
  const asked = [];
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-demo-tiles-'));
    app = await buildApp({ client, tiles: { cacheDir: dir } });
    app.addHook('onResponse', async (request, reply) => {
      asked.push({ url: request.url, status: reply.statusCode });
    });
    base = await app.listen({ host: '127.0.0.1', port: 0 });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('search, pick, drag, zoom and click in a real browser', async () => {
    await page.goto(base);
    await page.waitForFunction(() => window.orvexDemo.pictures >= 1, null, { timeout: 15000 });
    // The map is drawn from the town's tiles.
    const tiles = asked.filter((a) => /^\/tiles\/demo\/[0-9]+\/[0-9]+\/[0-9]+\.png$/.test(a.url));
    assert.ok(tiles.length >= 4 && tiles.every((a) => a.status === 200), `${tiles.length} tiles`);
    assert.equal((await redPixels(page, 0, 0, 0)).elsewhere, 0, 'nothing is outlined yet');

    // Typing shows results as they come; a pick centres the map on the object and outlines it.
    await page.locator('#search').pressSequentially('ленина 5', { delay: 40 });
    const result = page.locator('#results button', { hasText: 'Ленина, 5' }).first();
    await result.waitFor({ timeout: 10000 });
    assert.match(await page.locator('#count').textContent(), /^11 found/);
    let outlines = await counter(page, 'outlines');
    await result.click();
    await next(page, 'outlines', outlines);
    await drawn(page);
    const picked = await viewOf(page);
    assert.equal(await page.evaluate(() => window.orvexDemo.sel), '35');
    // The house's centre, as PROJ (through GDAL) puts it in Web Mercator.
    assert.ok(near(picked.center[0], HOUSE[0], 0.01) && near(picked.center[1], HOUSE[1], 0.01), `${picked.center} against ${HOUSE}`);
    assert.equal(picked.zoom, 17);
    assert.match(await page.locator('#info').textContent(), /Ленина, 5.*Кирпичный/);
    const [w, h] = picked.size;
    let red = await redPixels(page, w / 2, h / 2, 30);
    assert.ok(red.near >= 60, `an outline round the centre (${red.near} red pixels)`);
    assert.equal(red.elsewhere, 0);
    if (process.env.ORVEX_SCREENSHOT) await page.screenshot({ path: process.env.ORVEX_SCREENSHOT });

    // A drag moves the map with the pointer (from its first move on, as
    // OpenLayers' drag begins there): the outline follows it.
    const box = await page.locator('#map').boundingBox();
    const [sx, sy] = [box.x + box.width / 2, box.y + box.height / 2];
    const coordinateAt = (x, y) => page.evaluate(([x, y]) => window.orvexDemo.map.getCoordinateFromPixel([x, y]), [x - box.x, y - box.y]);
    const pixelOf = (coordinate) => page.evaluate((c) => window.orvexDemo.map.getPixelFromCoordinate(c), coordinate);
    await page.mouse.move(sx, sy);
    await page.mouse.down();
    await page.mouse.move(sx + 15, sy + 10);
    const grabbed = await coordinateAt(sx + 15, sy + 10);
    for (let step = 2; step <= 10; ++step) await page.mouse.move(sx + 15 * step, sy + 10 * step);
    await page.mouse.up();
    await drawn(page);
    const panned = await viewOf(page);
    const r = picked.resolution;
    const held = await coordinateAt(sx + 150, sy + 100);
    assert.ok(near(held[0], grabbed[0], r) && near(held[1], grabbed[1], r), `${held} against ${grabbed}`);
    assert.ok(near(panned.center[0], picked.center[0] - 135 * r, r) && near(panned.center[1], picked.center[1] + 90 * r, r), JSON.stringify(panned));
    const [px, py] = await pixelOf(HOUSE);
    red = await redPixels(page, px, py, 30);
    assert.ok(red.near >= 60 && red.elsewhere === 0, JSON.stringify(red));

    // The wheel zooms in a level about the pointer, the button back out.
    const pointer = [sx + 40, sy - 30];
    const under = () => page.evaluate(([x, y]) => window.orvexDemo.map.getCoordinateFromPixel([x, y]), [pointer[0] - box.x, pointer[1] - box.y]);
    const before = await under();
    await page.mouse.move(...pointer);
    await page.mouse.wheel(0, -100);
    await page.waitForFunction(() => window.orvexDemo.map.getView().getZoom() === 18, null, { timeout: 15000 });
    await drawn(page);
    const stayed = await under();
    assert.ok(near(stayed[0], before[0], r) && near(stayed[1], before[1], r), `${stayed} against ${before}`);
    await page.locator('#map .ol-zoom-out').click();
    await page.waitForFunction(() => window.orvexDemo.map.getView().getZoom() === 17, null, { timeout: 15000 });
    await drawn(page);
    const zoomedOut = await viewOf(page);

    // A click on a house finds it and outlines it.
    const house = (await client.search({ db: 'demo', filter: 'ленина 3' })).objects[0];
    const [hx, hy] = await page.evaluate(
      (coordinate) => window.orvexDemo.map.getPixelFromCoordinate(coordinate),
      transform([[house.y, house.x]], 'EPSG:32637', 'EPSG:3857')[0],
    );
    assert.ok(hx > 40 && hx < zoomedOut.size[0] - 40 && hy > 40 && hy < zoomedOut.size[1] - 40, `the house is at ${hx},${hy}`);
    outlines = await counter(page, 'outlines');
    await page.mouse.click(box.x + hx, box.y + hy);
    await next(page, 'outlines', outlines);
    await drawn(page);
    assert.equal(await page.evaluate(() => window.orvexDemo.sel), house.id);
    assert.match(await page.locator('#info').textContent(), /Ленина, 3\b/);
    red = await redPixels(page, hx, hy, 30);
    assert.ok(red.near >= 60 && red.elsewhere === 0, JSON.stringify(red));
  });

  test('the map fills the window at any size: no band without tiles', async () => {
    for (const [width, height] of [[2600, 1400], [1280, 800], [640, 900], [420, 360], [1600, 300]]) {
      const pictures = await counter(page, 'pictures');
      await page.setViewportSize({ width, height });
      await next(page, 'pictures', pictures);
      await drawn(page);
      const shown = await page.evaluate(() => {
        const map = document.getElementById('map').getBoundingClientRect();
        const canvas = document.querySelector('#map .tiles canvas');
        const { data } = canvas.getContext('2d').getImageData(0, 0, canvas.width, canvas.height);
        let empty = 0;
        for (let i = 3; i < data.length; i += 4) if (data[i] < 255) ++empty;
        return { map: [map.left, map.top, map.right, map.bottom], canvas: [canvas.width, canvas.height], empty };
      });
      const [left, top, right, bottom] = shown.map;
      assert.ok(right === width && bottom === height, `${width}x${height}: the map ends at ${right},${bottom}`);
      assert.ok(right - left >= Math.min(width, 320) && bottom - top >= 100, `${width}x${height}: the map is ${JSON.stringify(shown.map)}`);
      // The canvas has whole pixels; the box may have a fraction of one.
      assert.ok(Math.abs(shown.canvas[0] - (right - left)) < 1 && Math.abs(shown.canvas[1] - (bottom - top)) < 1, `${shown.canvas} for ${shown.map}`);
      assert.equal(shown.empty, 0, `${width}x${height}: ${shown.empty} pixels without a tile`);
    }
    await page.setViewportSize({ width: 1200, height: 800 });
  });

  test('a server that is down is said so on the page', async () => {
    await daemon.stop();
    await page.locator('#search').fill('садовая');
    await page.locator('#status').waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await page.locator('#status').textContent(), /not answering/);
    await daemon.start();
  });

  test('the web application bounds what it accepts', async () => {
    const bbox = (x, y, side) => `${x - side},${y - side},${x + side},${y + side}`;
    const selection = (extra) => `/api/selection?SERVICE=WMS&REQUEST=GetMap&LAYERS=selection&CRS=EPSG:3857&${extra}`;
    const cases = [
      ['/api/search?q=' + 'ж'.repeat(101), 400, /at most 100 characters/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=5000&h=600', 400, /"w" must be a number from 16 to 2048/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600.5&h=600', 400, /whole number/],
      ['/api/map?cx=NaN&cy=400640&zoom=0.0003&w=600&h=600', 400, /"cx"/],
      ['/api/map?cx=6200600&cy=400640&zoom=1&w=600&h=600', 400, /"zoom"/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600&h=600&sel=1"/><x', 400, /"sel"/],
      ['/api/point?x=7545694&y=Infinity&zoom=0.0003', 400, /"y"/],
      ['/api/point?x=7545694&y=99999999&zoom=0.0003', 400, /"y"/],
      ['/api/search?q=' + encodeURIComponent('"/><GetDbNames/><x a="'), 200, /"totalFound":0/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600&h=600&sel=99999999', 200, null],
      [selection(`WIDTH=5000&HEIGHT=600&BBOX=${bbox(HOUSE[0], HOUSE[1], 100)}&SEL=35`), 400, /"WIDTH"/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=1,2,3&SEL=35`), 400, /"BBOX"/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=3,2,1,4&SEL=35`), 400, /"BBOX"/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=${bbox(HOUSE[0], HOUSE[1], 0.001)}&SEL=35`), 400, /too small/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=${bbox(HOUSE[0], HOUSE[1], 100)}&SEL=1"/><x`), 400, /"SEL"/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=${bbox(HOUSE[0], HOUSE[1], 100)}`), 400, /"SEL"/],
      [selection(`WIDTH=600&HEIGHT=600&BBOX=${bbox(HOUSE[0], HOUSE[1], 100)}&SEL=99999999`), 200, null],
    ];
    for (const [url, status, body] of cases) {
      const response = await fetch(base + url);
      assert.equal(response.status, status, url);
      const text = await response.text();
      if (body) assert.match(status === 400 ? JSON.parse(text).error : text, body, url);
    }
  });
});
