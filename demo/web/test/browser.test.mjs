// The demo web map in Debian's Chromium, driven by Playwright, on the real
// daemon and the demo town; and the web application's bounds on what it
// accepts.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { buildApp } from '../dist/app.js';
import { launchChromium } from './chromium.mjs';

// Pixels of the selection outline (pure red, unlike anything the demo's
// styles draw) in the picture shown, counted by the browser's own decoder:
// near (cx, cy) within r pixels, and elsewhere.
async function redPixels(page, cx, cy, r) {
  return page.evaluate(([cx, cy, r]) => {
    const img = document.getElementById('picture');
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const { data, width, height } = context.getImageData(0, 0, canvas.width, canvas.height);
    let near = 0, elsewhere = 0;
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const i = (y * width + x) * 4;
        if (data[i] < 240 || data[i + 1] > 40 || data[i + 2] > 40) continue;
        if (Math.abs(x - cx) <= r && Math.abs(y - cy) <= r) ++near;
        else ++elsewhere;
      }
    return { near, elsewhere, width, height };
  }, [cx, cy, r]);
}

const pictures = (page) => page.evaluate(() => window.orvexDemo.pictures);
const view = (page) => page.evaluate(() => ({ ...window.orvexDemo.view }));
const shown = (page) => page.evaluate(() => ({ ...window.orvexDemo.shown }));
async function nextPicture(page, count) {
  await page.waitForFunction((n) => window.orvexDemo.pictures > n, count, { timeout: 15000 });
}
const close = (a, b) => Math.abs(a - b) < 1e-6 * Math.max(1, Math.abs(b));

describe('the demo web map', () => {
  let daemon, client, app, browser, page, base;
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    app = await buildApp({ client });
    base = await app.listen({ host: '127.0.0.1', port: 0 });
    browser = await launchChromium();
    page = await browser.newPage({ viewport: { width: 1200, height: 800 } });
  });
  after(async () => {
    await browser?.close();
    await app?.close();
    await client?.close();
    await daemon?.dispose();
  });

  test('search, pick, drag, zoom and click in a real browser', async () => {
    await page.goto(base);
    await page.waitForFunction(() => window.orvexDemo.pictures >= 1, null, { timeout: 15000 });
    const first = await view(page);
    const mpp = () => 0.0254 / 96 / first.zoom;
    assert.equal((await redPixels(page, 0, 0, 0)).elsewhere, 0, 'nothing is outlined yet');
    const firstPicture = await page.locator('#picture').getAttribute('src');

    // Typing shows results as they come; a pick centres the map on the object and outlines it.
    await page.locator('#search').pressSequentially('ленина 5', { delay: 40 });
    const result = page.locator('#results button', { hasText: 'Ленина, 5' }).first();
    await result.waitFor({ timeout: 10000 });
    assert.match(await page.locator('#count').textContent(), /^11 found/);
    let count = await pictures(page);
    await result.click();
    await nextPicture(page, count);
    const picked = await shown(page);
    assert.deepEqual([picked.sel, picked.cx, picked.cy], ['35', 6200117.5, 400065]);
    assert.notEqual(await page.locator('#picture').getAttribute('src'), firstPicture);
    assert.match(await page.locator('#info').textContent(), /Ленина, 5.*Кирпичный/);
    let red = await redPixels(page, picked.w / 2, picked.h / 2, 30);
    assert.ok(red.near >= 60, `an outline round the centre (${red.near} red pixels)`);
    assert.equal(red.elsewhere, 0);
    if (process.env.ORVEX_SCREENSHOT) await page.screenshot({ path: process.env.ORVEX_SCREENSHOT });

    // A drag moves the map with the pointer: the outline follows it.
    const box = await page.locator('#map').boundingBox();
    const [sx, sy] = [box.x + box.width / 2, box.y + box.height / 2];
    count = await pictures(page);
    await page.mouse.move(sx, sy);
    await page.mouse.down();
    for (let step = 1; step <= 10; ++step) await page.mouse.move(sx + 15 * step, sy + 10 * step);
    await page.mouse.up();
    await nextPicture(page, count);
    const panned = await shown(page);
    assert.ok(close(panned.cx, picked.cx + 100 * mpp()) && close(panned.cy, picked.cy - 150 * mpp()), JSON.stringify(panned));
    red = await redPixels(page, panned.w / 2 + 150, panned.h / 2 + 100, 30);
    assert.ok(red.near >= 60 && red.elsewhere === 0, JSON.stringify(red));

    // The wheel zooms in about the pointer, the button back out.
    count = await pictures(page);
    await page.mouse.move(sx, sy);
    await page.mouse.wheel(0, -100);
    await nextPicture(page, count);
    assert.ok(close((await shown(page)).zoom, 2 * first.zoom));
    count = await pictures(page);
    await page.locator('#zoom-out').click();
    await nextPicture(page, count);
    const zoomedOut = await shown(page);
    assert.ok(close(zoomedOut.zoom, first.zoom));
    assert.ok(close(zoomedOut.cx, panned.cx) && close(zoomedOut.cy, panned.cy), 'in and out about the same point');

    // A click on a house finds it and outlines it.
    const house = (await client.search({ db: 'demo', filter: 'ленина 3' })).objects[0];
    const hx = zoomedOut.w / 2 + (house.y - zoomedOut.cy) / mpp();
    const hy = zoomedOut.h / 2 - (house.x - zoomedOut.cx) / mpp();
    count = await pictures(page);
    await page.mouse.click(box.x + hx, box.y + hy);
    await nextPicture(page, count);
    assert.equal((await shown(page)).sel, house.id);
    assert.match(await page.locator('#info').textContent(), /Ленина, 3\b/);
    red = await redPixels(page, hx, hy, 30);
    assert.ok(red.near >= 60 && red.elsewhere === 0, JSON.stringify(red));
  });

  test('a server that is down is said so on the page', async () => {
    await daemon.stop();
    await page.locator('#search').fill('садовая');
    await page.locator('#status').waitFor({ state: 'visible', timeout: 10000 });
    assert.match(await page.locator('#status').textContent(), /not answering/);
    await daemon.start();
  });

  test('the web application bounds what it accepts', async () => {
    const cases = [
      ['/api/search?q=' + 'ж'.repeat(101), 400, /at most 100 characters/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=5000&h=600', 400, /"w" must be a number from 16 to 2048/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600.5&h=600', 400, /whole number/],
      ['/api/map?cx=NaN&cy=400640&zoom=0.0003&w=600&h=600', 400, /"cx"/],
      ['/api/map?cx=6200600&cy=400640&zoom=1&w=600&h=600', 400, /"zoom"/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600&h=600&sel=1"/><x', 400, /"sel"/],
      ['/api/point?x=6200600&y=Infinity&zoom=0.0003', 400, /"y"/],
      ['/api/search?q=' + encodeURIComponent('"/><GetDbNames/><x a="'), 200, /"totalFound":0/],
      ['/api/map?cx=6200600&cy=400640&zoom=0.0003&w=600&h=600&sel=99999999', 200, null],
    ];
    for (const [url, status, body] of cases) {
      const response = await fetch(base + url);
      assert.equal(response.status, status, url);
      const text = await response.text();
      if (body) assert.match(status === 400 ? JSON.parse(text).error : text, body, url);
    }
  });
});
