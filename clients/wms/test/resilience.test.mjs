// The gateway when the server fails to tell a database, or takes its time:
// a failed lookup is asked again a second later, the capabilities wait no
// longer than their time-out for a database that does not answer, and the
// gateway's own log keeps to its budget however many requests are refused.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import { after, before, describe, test } from 'node:test';

import Fastify from 'fastify';
import { OrvexClient } from 'orvex-client';

import { Daemon } from '../../../tests/support/daemon.mjs';
import { BudgetedLog, DEFAULT_LOG_BUDGET, gatewayLogger, wmsGateway } from '../dist/index.js';

const run = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));
const settings = JSON.parse(fs.readFileSync(path.resolve(here, '../../../demo/web/wms-settings.json'), 'utf8'));
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, Math.max(0, ms)));
const CAPABILITIES = 'SERVICE=WMS&REQUEST=GetCapabilities';
// The demo town's layers: its web layer and the four engine layers it draws.
const DEMO = ['demo', 'demo:town', 'demo:town:districts', 'demo:town:streets', 'demo:town:buildings', 'demo:town:pois'];
const MAP = 'SERVICE=WMS&VERSION=1.3.0&REQUEST=GetMap&STYLES=&CRS=EPSG:32637&FORMAT=image/png&WIDTH=100&HEIGHT=100&BBOX=400000,6200000,400100,6200100';

// A database of the streets alone added to the daemon's configuration.
function addDatabase(daemon, attributes) {
  const config = path.join(daemon.dir, 'OrvexWebServer.Config');
  const text = fs.readFileSync(config, 'latin1');
  const end = text.lastIndexOf('</OrvexWebServerConfig>');
  const database = `<Database ${attributes}><Layer Id="all" Caption="All"><Paint><layer oid="streets"/></Paint></Layer></Database>\n`;
  fs.writeFileSync(config, text.slice(0, end) + database + text.slice(end), 'latin1');
}

// The capabilities: the layers named, each database layer's bounding box,
// and how long they took.
async function capabilities(base) {
  const started = performance.now();
  const response = await fetch(`${base}?${CAPABILITIES}`);
  const text = await response.text();
  const ms = performance.now() - started;
  assert.equal(response.status, 200, text);
  const layers = [...text.matchAll(/<Layer[^>]*><Name>([^<]*)<\/Name>/g)].map((m) => m[1]);
  const boxes = Object.fromEntries([...text.matchAll(/<Layer queryable="1"><Name>([^<:]*)<\/Name>.*?(<BoundingBox [^>]*>)/g)].map((m) => [m[1], m[2]]));
  return { layers, boxes, ms };
}

// The layers of the capabilities as GDAL's WMS driver lists them, with the
// BBOX of each.
async function gdalLayers(base) {
  const { stdout } = await run('gdalinfo', ['-json', `WMS:${base}?${CAPABILITIES}`], { timeout: 60000, maxBuffer: 1 << 24 });
  const subdatasets = JSON.parse(stdout).metadata.SUBDATASETS;
  return Object.keys(subdatasets)
    .filter((k) => k.endsWith('_NAME'))
    .map((k) => new URL(subdatasets[k].slice(4)).searchParams)
    .map((p) => [p.get('LAYERS'), p.get('BBOX')]);
}

describe('a database the server failed to open', () => {
  let daemon, client, app, base;
  // Counts the GetDbExtent requests of each database.
  class ExtentCounting extends OrvexClient {
    extents = new Map();
    async request(xml) {
      const db = /<GetDbExtent DbName="([^"]*)"/.exec(xml)?.[1];
      if (db !== undefined) this.extents.set(db, (this.extents.get(db) ?? 0) + 1);
      return super.request(xml);
    }
  }
  before(async () => {
    daemon = new Daemon();
    // Its GeoPackage is not there yet.
    addDatabase(daemon, 'Name="late" SpatialDbId="late.gpkg"');
    await daemon.start();
    client = new ExtentCounting();
    app = Fastify();
    await app.register(wmsGateway, { prefix: '/wms', client, settings: { ...settings, maxActive: 2 } });
    base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
  });
  after(async () => {
    await app?.close();
    await client?.close();
    await daemon?.dispose();
  });

  test('is asked again a second after the failure, not a minute', async () => {
    const started = performance.now();
    const first = await capabilities(base);
    assert.deepEqual(first.layers, DEMO);
    const map = await fetch(`${base}?${MAP}&LAYERS=late`);
    assert.equal(map.status, 400);
    assert.match(await map.text(), /code="LayerNotDefined"/);
    // A burst within the second asks the server no more.
    const asked = client.extents.get('late');
    for (let i = 0; i < 20; ++i) assert.deepEqual((await capabilities(base)).layers, first.layers);
    const again = client.extents.get('late') - asked;
    assert.ok(again <= Math.floor((performance.now() - started) / 1000), `${again} lookups of late in ${performance.now() - started} ms`);

    // The database comes; it is served at the next request a second after
    // the last failure at most.
    fs.copyFileSync(path.join(daemon.dir, 'demo.gpkg'), path.join(daemon.dir, 'late.gpkg'));
    const copied = performance.now();
    let served;
    while (performance.now() - copied < 3000 && !(served = await capabilities(base)).layers.includes('late')) await sleep(50);
    const after = performance.now() - copied;
    assert.deepEqual(served.layers, [...DEMO, 'late', 'late:all']);
    assert.ok(after <= 1500, `served ${after} ms after it came`);
    const gdal = await gdalLayers(base);
    assert.deepEqual(gdal.map(([layer]) => layer), [...DEMO, 'late', 'late:all']);
    const picture = await fetch(`${base}?${MAP}&LAYERS=late`);
    assert.equal(picture.status, 200);
    assert.equal(picture.headers.get('content-type'), 'image/png');
  });
});

describe('a database that does not answer', () => {
  const TIMEOUT = 1000, TTL = 4000;
  let daemon, client, app, base, listener;
  // A PostgreSQL server that takes connections and then says nothing, or
  // (mode refuse) closes them at once.
  let mode = 'refuse';
  const held = [];
  const records = [];
  before(async () => {
    listener = net.createServer((socket) => {
      socket.on('error', () => {});
      if (mode === 'refuse') socket.destroy();
      else held.push(socket);
    });
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    daemon = new Daemon();
    addDatabase(daemon, `Name="stalled" SpatialServer="127.0.0.1:${listener.address().port}" SpatialDbId="town" SpatialLogonName="x"`);
    // The server holds a request while the connection is being made, up to
    // a minute, instead of answering that it is not made yet.
    const saved = { ...process.env };
    Object.assign(process.env, { ORVEX_PG_OPEN_WAIT_MS: '60000', ORVEX_PG_CONNECT_TIMEOUT: '60' });
    try {
      await daemon.start();
    } finally {
      for (const name of ['ORVEX_PG_OPEN_WAIT_MS', 'ORVEX_PG_CONNECT_TIMEOUT'])
        if (saved[name] === undefined) delete process.env[name];
        else process.env[name] = saved[name];
    }
    client = new OrvexClient();
    app = Fastify({ logger: gatewayLogger({ level: 'warn', destination: { write: (line) => records.push(JSON.parse(line)) } }) });
    await app.register(wmsGateway, {
      prefix: '/wms', client, settings: { ...settings, maxActive: 2, capabilitiesTimeoutMs: TIMEOUT, configTtlMs: TTL },
    });
    base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
  });
  after(async () => {
    // The connections closed, the server's wait ends.
    mode = 'refuse';
    for (const socket of held) socket.destroy();
    await new Promise((resolve) => listener?.close(resolve) ?? resolve());
    await app?.close();
    await client?.close();
    await daemon?.dispose();
  });

  // The log's records since the last call, as [db, served, message].
  let seen = 0;
  const newRecords = () => records.slice(seen, (seen = records.length)).map((r) => [r.db, r.served, r.msg]);

  test('the capabilities wait for it no longer than their time-out, and serve the others as last read', { timeout: 30000 }, async () => {
    // Refused at once: left out, and the log says why.
    const first = await capabilities(base);
    const firstDone = performance.now();
    assert.deepEqual(first.layers, DEMO);
    const refused = newRecords();
    assert.deepEqual(refused.map(([db, served]) => [db, served]), [['stalled', 'none']]);
    assert.match(refused[0][2], /^The database stalled is left out of the capabilities: its lookup failed \(its extent could not be read/);

    // Silent once the failure is a second old (the gateway's and the
    // server's): the server holds the request; the capabilities do not wait.
    mode = 'silent';
    await sleep(firstDone + 1500 - performance.now());
    const second = await capabilities(base);
    assert.ok(second.ms < TIMEOUT + 700, `${second.ms} ms`);
    assert.deepEqual(second.layers, first.layers);
    assert.deepEqual(newRecords(), [['stalled', 'none', `The database stalled is left out of the capabilities: the server did not answer within ${TIMEOUT} ms.`]]);

    // The names and demo kept past their time: the server, still held, does
    // not tell them again; they are served as last read, each said once.
    await sleep(firstDone + TTL + 200 - performance.now());
    const third = await capabilities(base);
    assert.ok(third.ms < TIMEOUT + 700, `${third.ms} ms`);
    assert.deepEqual(third.layers, first.layers);
    assert.deepEqual(third.boxes, first.boxes);
    const said = newRecords();
    assert.deepEqual(said.map(([db, served]) => [db, served]), [[undefined, 'last known'], ['demo', 'last known']]);
    assert.match(said[0][2], new RegExp(`^The capabilities list the databases the server last named: the server did not answer GetDbNames within ${TIMEOUT} ms\\.$`));
    assert.match(said[1][2], /^The database demo is served as read [0-9]+ s ago: (the server did not answer within 1000 ms|the time was up before it could be asked)\.$/);

    // GDAL reads them, as they were.
    const gdal = await gdalLayers(base);
    const [minx, miny, maxx, maxy] = ['minx', 'miny', 'maxx', 'maxy'].map((k) => new RegExp(`${k}="([^"]*)"`).exec(first.boxes.demo)[1]);
    assert.deepEqual(gdal, DEMO.map((layer) => [layer, `${minx},${miny},${maxx},${maxy}`]));
  });
});

describe("the gateway's log", () => {
  test('lets a burst through whole, then a rate; what it leaves out is counted when there is room', () => {
    const budget = { burstBytes: 1000, bytesPerSecond: 200 };
    // A record of 100 bytes.
    const record = (i) => `${JSON.stringify({ level: 30, i, msg: 'x'.repeat(99 - JSON.stringify({ level: 30, i, msg: '' }).length) })}\n`;
    // [what is written when (ms, records), records through whole at the start]
    const cases = [
      [[[0, 15]], 10],
      [[[0, 10], [500, 1], [5000, 3]], 10],
      [[[0, 30], [100, 30], [2000, 30], [10000, 1]], 10],
      [Array.from({ length: 50 }, (_, i) => [i * 100, 4]), 10],
    ];
    for (const [schedule, whole] of cases) {
      let now = 0, offered = 0;
      const out = [];
      const log = new BudgetedLog({ write: (line) => out.push([now, line]) }, budget, () => now);
      for (const [at, count] of schedule) {
        now = at;
        for (let i = 0; i < count; ++i) log.write(record(offered++));
      }
      const notes = out.map(([, line]) => JSON.parse(line)).filter((r) => r.omittedRecords !== undefined);
      const written = out.map(([, line]) => JSON.parse(line)).filter((r) => r.omittedRecords === undefined);
      // The first records go through whole, in order.
      assert.deepEqual(written.slice(0, whole).map((r) => r.i), [...Array(whole).keys()]);
      // Never more than the burst and the rate since.
      for (const [at] of out) {
        const bytes = out.filter(([t]) => t <= at).reduce((sum, [, line]) => sum + Buffer.byteLength(line), 0);
        assert.ok(bytes <= budget.burstBytes + (at * budget.bytesPerSecond) / 1000, `${bytes} bytes by ${at} ms`);
      }
      // Each record left out is counted once, in the note written before the
      // next record that goes through; none is written twice.
      const last = written.at(-1).i;
      assert.equal(written.length + notes.reduce((sum, n) => sum + n.omittedRecords, 0), last + 1);
      assert.equal(new Set(written.map((r) => r.i)).size, written.length);
      for (const note of notes) assert.equal(note.omittedBytes, note.omittedRecords * 100);
    }
  });

  test('2,000 refused GetMaps write a few tens of KB: a short line each while there is room, no stack, the rest counted', { timeout: 60000 }, async (t) => {
    // A server that is not there: GetMap answers 503. A malformed ground
    // colour is refused before the server is asked: 400.
    const closed = net.createServer();
    await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
    const port = closed.address().port;
    await new Promise((resolve) => closed.close(resolve));
    const client = new OrvexClient({ port });
    const lines = [];
    const created = performance.now();
    const app = Fastify({ logger: gatewayLogger({ level: 'info', destination: { write: (line) => lines.push(line) } }) });
    try {
      await app.register(wmsGateway, { prefix: '/wms', client, settings });
      const base = `${await app.listen({ host: '127.0.0.1', port: 0 })}/wms`;
      const queries = [`${MAP}&LAYERS=demo&BGCOLOR=white`, `${MAP}&LAYERS=demo`];
      const statuses = {};
      const ask = async (query) => {
        const response = await fetch(`${base}?${query}`);
        await response.arrayBuffer();
        statuses[response.status] = (statuses[response.status] ?? 0) + 1;
      };
      // One of each first: how many records a request makes.
      const atStart = lines.length;
      for (const query of queries) await ask(query);
      const perRequest = (lines.length - atStart) / queries.length;
      let next = queries.length;
      await Promise.all(Array.from({ length: 16 }, async () => {
        while (next < 1999) await ask(queries[next++ % 2]);
      }));
      // Room again: the last request's records come after the count of those left out.
      await sleep(500);
      await ask(queries[1]);
      const elapsed = (performance.now() - created) / 1000;
      assert.deepEqual(statuses, { 400: 1000, 503: 1000 });

      const bytes = lines.reduce((sum, line) => sum + Buffer.byteLength(line), 0);
      t.diagnostic(`${bytes} log bytes for 2,000 refused GetMaps in ${elapsed.toFixed(1)} s`);
      assert.ok(bytes <= DEFAULT_LOG_BUDGET.burstBytes + DEFAULT_LOG_BUDGET.bytesPerSecond * elapsed, `${bytes} bytes in ${elapsed} s`);
      const records = lines.map((line) => JSON.parse(line));
      const notes = records.filter((r) => r.omittedRecords !== undefined);
      const refusals = records.filter((r) => r.status !== undefined);
      assert.ok(notes.length > 0);
      assert.equal(records.length - notes.length + notes.reduce((sum, n) => sum + n.omittedRecords, 0), atStart + perRequest * 2000);
      // Each refusal is one short record of its own, without a stack.
      assert.ok(refusals.some((r) => r.status === 400 && r.level === 30) && refusals.some((r) => r.status === 503 && r.level === 40));
      for (const line of lines) assert.doesNotMatch(line, /"stack"|\\n\s+at /);
      for (const r of refusals) assert.ok(JSON.stringify(r).length < 400, JSON.stringify(r));
    } finally {
      await app.close();
      await client.close();
    }
  });
});
