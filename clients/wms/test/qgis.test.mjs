// The gateway as QGIS reads it: test/qgis_check.py drives QGIS's own WMS
// provider (Debian's python3-qgis, headless) against the real daemon and
// the demo town. Skipped when QGIS's Python bindings are not installed.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import * as gateway from '../dist/index.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
// What qgis_check.py exits with when QGIS's Python bindings are missing.
const SKIPPED = 77;

describe('QGIS', () => {
  let daemon, client, app, root, base, dir;
  const asked = [];
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient();
    app = Fastify();
    app.addHook('onRequest', async (request) => {
      asked.push(new URL(request.url, 'http://gateway.invalid').searchParams);
    });
    await app.register(gateway.wmsGateway, { prefix: '/wms', client, settings });
    // The tiles' WMTS beside it, where the gateway has them, with no cache on disk.
    if (gateway.tileService) await app.register(gateway.tileService, { client, settings, tiles: { cacheDir: null } });
    root = await app.listen({ host: '127.0.0.1', port: 0 });
    base = `${root}/wms`;
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'orvex-wms-qgis-'));
  });
  after(async () => {
    await app?.close();
    await client?.close();
    await daemon?.dispose();
    if (dir) fs.rmSync(dir, { recursive: true, force: true });
  });

  test('its WMS provider loads each layer (and the WMTS layer), draws, identifies and fetches legends', { timeout: 240000 }, async (t) => {
    const script = path.join(here, 'qgis_check.py');
    // A QGIS profile of its own, so that nothing from another run (its
    // network cache, its settings) is at hand.
    const env = { ...process.env, QT_QPA_PLATFORM: 'offscreen', QGIS_CUSTOM_CONFIG_PATH: dir, XDG_RUNTIME_DIR: dir };
    const started = performance.now();
    const result = await new Promise((resolve) => {
      execFile('/usr/bin/python3', [script, base, ...(gateway.tileService ? [`${root}/wmts`] : [])], { env, timeout: 200000, maxBuffer: 1 << 24 }, (error, stdout, stderr) =>
        resolve({ code: error ? error.code ?? error.signal : 0, stdout, stderr }));
    });
    t.diagnostic(`qgis_check.py took ${Math.round(performance.now() - started)} ms`);
    if (result.code === SKIPPED) {
      t.skip(result.stdout.trim());
      return;
    }
    assert.equal(result.code, 0, `${result.stdout}\n${result.stderr}`);
    for (const line of result.stdout.split('\n').filter((l) => l.includes('drawn share'))) t.diagnostic(line);
    if (gateway.tileService) assert.match(result.stdout, /through WMTS/, 'the WMTS layer was read');
    // QGIS asked as it does by default: PNG pictures with TRANSPARENT=TRUE
    // and its resolution three ways, a GetLegendGraphic of each layer.
    const maps = asked.filter((p) => p.get('SERVICE') === 'WMS' && p.get('REQUEST') === 'GetMap' && p.get('FORMAT') === 'image/png');
    assert.ok(maps.length > 0 && maps.every((p) => p.get('TRANSPARENT') === 'TRUE' && p.has('DPI') && p.has('MAP_RESOLUTION')), 'QGIS asked for PNG pictures with TRANSPARENT=TRUE');
    const legends = asked.filter((p) => p.get('SERVICE') === 'WMS' && p.get('REQUEST') === 'GetLegendGraphic').map((p) => p.get('LAYER'));
    assert.deepEqual([...new Set(legends)].sort(), ['demo', 'demo:town', 'demo:town:pois', 'demo:town:streets']);
  });
});
