// The web application's queue to the server, over real HTTP (node's http)
// on the real daemon: what reaches the server is counted by a TCP relay
// between the Node.js client and the daemon, which reads the requests'
// root elements as they pass.
import assert from 'node:assert/strict';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';

import { OrvexClient } from 'orvex-client';

import { Daemon, PORT } from '../../../tests/support/daemon.mjs';
import { buildApp } from '../dist/app.js';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Relays connections to the daemon and counts the requests of each kind
// (the root element that begins a request's first line).
async function countingRelay() {
  const counts = {};
  const sockets = new Set();
  const server = net.createServer((inbound) => {
    const outbound = net.connect(PORT, '127.0.0.1');
    for (const s of [inbound, outbound]) {
      sockets.add(s);
      s.on('error', () => {});
      s.on('close', () => sockets.delete(s));
    }
    let atRequestStart = true;
    let pending = '';
    inbound.on('data', (chunk) => {
      outbound.write(chunk);
      // A request is lines up to an empty line; its first line starts with its root.
      pending += chunk.toString('latin1');
      let end;
      while ((end = pending.indexOf('\r\n')) >= 0) {
        const line = pending.slice(0, end);
        pending = pending.slice(end + 2);
        if (atRequestStart && line !== '') {
          const root = /^<([A-Za-z]+)/.exec(line)?.[1] ?? line.slice(0, 10);
          counts[root] = (counts[root] ?? 0) + 1;
        }
        atRequestStart = line === '';
      }
    });
    outbound.on('data', (chunk) => inbound.write(chunk));
    inbound.on('close', () => outbound.end());
    outbound.on('close', () => inbound.destroy());
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    port: server.address().port,
    counts,
    close: () => {
      for (const s of sockets) s.destroy();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}

// A GET with node's http: status, headers, body and how long it took.
function get(base, path) {
  return new Promise((resolve, reject) => {
    const start = Date.now();
    http
      .get(base + path, (response) => {
        const parts = [];
        response.on('data', (part) => parts.push(part));
        response.on('end', () =>
          resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(parts), ms: Date.now() - start }),
        );
      })
      .on('error', reject);
  });
}

// A GET whose browser goes at once: the connection is closed as soon as the
// request is written.
function abandon(base, path) {
  return new Promise((resolve) => {
    const request = http.get(base + path);
    request.on('error', () => {});
    request.on('close', resolve);
    request.on('finish', () => setImmediate(() => request.destroy()));
  });
}

const picture = (i, side = 2048) => `/api/map?w=${side}&h=${side}&cx=${6200600 + i}&cy=400640&zoom=0.0003`;
const search = '/api/search?q=' + encodeURIComponent('ленина 5');

describe("the web application's queue to the server", () => {
  let daemon, relay;
  const apps = [];
  // An application with its own client through the relay and its own gate.
  async function start(queue) {
    const client = new OrvexClient({ port: relay.port, timeoutMs: 120000 });
    const app = await buildApp({ client, queue, tiles: { cacheDir: null } });
    apps.push({ app, client });
    return app.listen({ host: '127.0.0.1', port: 0 });
  }
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    relay = await countingRelay();
  });
  after(async () => {
    for (const { app, client } of apps) {
      await app.close();
      await client.close();
    }
    await relay?.close();
    await daemon?.dispose();
  });

  test('a request whose browser has gone is never sent', async () => {
    const base = await start({ concurrency: 1, maxQueued: 1000, maxWaitMs: 120000 });
    assert.equal((await get(base, search)).status, 200); // the database set up, the search cache loaded
    const alone = (await get(base, search)).ms;
    const sentBefore = relay.counts.MakeImage ?? 0;
    await Promise.all(Array.from({ length: 100 }, (_, i) => abandon(base, picture(i))));
    await sleep(200);
    const probe = await get(base, search);
    assert.equal(probe.status, 200);
    assert.ok(JSON.parse(probe.body).totalFound > 0);
    await sleep(500);
    const sent = (relay.counts.MakeImage ?? 0) - sentBefore;
    console.log(`100 abandoned 2048x2048 pictures: ${sent} sent; a search waited ${probe.ms} ms (${alone} ms alone)`);
    // Those that had a place before their browser was seen to go: one, or
    // two should the next be admitted as the first ends.
    assert.ok(sent <= 2, `${sent} pictures whose browsers had gone were sent`);
  });

  test('past its bound the queue answers 503 with Retry-After, at once', async () => {
    const base = await start({ concurrency: 1, maxQueued: 2, maxWaitMs: 120000 });
    const answers = await Promise.all(Array.from({ length: 6 }, (_, i) => get(base, picture(i, 1024))));
    const statuses = answers.map((a) => a.status).sort();
    assert.deepEqual(statuses, [200, 200, 200, 503, 503, 503]);
    for (const answer of answers.filter((a) => a.status === 503)) {
      assert.equal(answer.headers['retry-after'], '2');
      assert.match(JSON.parse(answer.body).error, /busy/);
      assert.ok(answer.ms < Math.min(...answers.filter((a) => a.status === 200).map((a) => a.ms)));
    }
  });

  test('a request waits for a place no longer than the wait limit', async () => {
    const base = await start({ concurrency: 1, maxQueued: 10, maxWaitMs: 50 });
    const sentBefore = relay.counts.Search ?? 0;
    const busy = get(base, picture(0));
    await sleep(20);
    const second = await get(base, search);
    const first = await busy;
    assert.equal(first.status, 200);
    assert.equal(second.status, 503);
    assert.equal(second.headers['retry-after'], '2');
    assert.equal((relay.counts.Search ?? 0) - sentBefore, 0, 'the search that gave up was not sent');
  });
});
