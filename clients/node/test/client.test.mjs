// The client against the real daemon on the demo town, and against peers
// that misbehave on purpose (loopback servers of the test's own).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { Daemon, binDir } from '../../../tests/support/daemon.mjs';
import { OrvexClient, OrvexError, RequestFailedError } from '../dist/index.js';

describe('against the daemon', () => {
  let daemon;
  let client;
  before(async () => {
    daemon = new Daemon();
    await daemon.start();
    client = new OrvexClient({ maxConnections: 3 });
  });
  after(async () => {
    await client?.close();
    await daemon?.dispose();
  });

  test('names and configuration', async () => {
    assert.deepEqual(await client.getDbNames(), ['demo']);
    const config = await client.getDbConfiguration('demo');
    assert.deepEqual(
      config.layers.map((l) => [l.id, l.caption, l.paint.map((p) => p.attributes.oid)]),
      [['town', 'Город', ['districts', 'streets', 'buildings', 'pois']]],
    );
    assert.deepEqual(config.searchLayers, ['buildings', 'pois', 'streets', 'districts']);
  });

  test('the extent of the map layers, in their system and in degrees', async () => {
    // The demo town: twenty streets of 25 m plots in UTM zone 37N from (400000, 6200000).
    const extent = await client.getDbExtent('demo');
    assert.deepEqual(
      [extent.epsg, extent.northingFirst, extent.x1, extent.y1, extent.x2, extent.y2],
      [32637, false, 6200000, 400000, 6204000, 401275],
    );
    const { west, south, east, north } = extent.geographic;
    for (const [value, near] of [[west, 37.3977], [south, 55.9349], [east, 37.4197], [north, 55.9712]])
      assert.ok(Math.abs(value - near) < 1e-3, `${value} is not near ${near}`);
    await assert.rejects(client.getDbExtent('nowhere'), RequestFailedError);
  });

  test('searches by text, ids and point, and ids by attribute value', async () => {
    const byText = await client.search({ db: 'demo', filter: 'ленина 5' });
    assert.equal(byText.totalFound, 11);
    assert.deepEqual(byText.objects[0], {
      id: '35',
      x: 6200117.5,
      y: 400065,
      html: '<b>Ленина, 5</b><br/>Материал: Кирпичный, этажей: 13',
    });
    const byIds = await client.search({ db: 'demo', ids: ['36', '35'] });
    assert.deepEqual(byIds.objects.map((o) => o.id), ['36', '35']);
    assert.deepEqual(await client.search({ db: 'demo', ids: [] }), { totalFound: 0, objects: [] });
    await assert.rejects(client.search({ db: 'demo', ids: ['1,2'] }), TypeError);
    const byPoint = await client.search({ db: 'demo', x: 6200117.5, y: 400065, zoomScale: 0.0005 });
    assert.deepEqual(byPoint.objects.map((o) => o.id), ['1', '35']);
    const ids = await client.queryObjectIdsBySemData({
      db: 'demo',
      layerId: '{6F1A2B3C-0000-4000-8000-000000000013}1',
      tableName: 'Адреса',
      fieldName: 'Дом',
      value: '5а',
    });
    assert.deepEqual(ids, ['980']);
  });

  test('a picture arrives byte for byte as the command-line client gets it', async () => {
    const config = await client.getDbConfiguration('demo');
    const picture = await client.makeImage({
      db: 'demo', width: 320, height: 200, dpi: 96, zoomScale: 0.00066, centerX: 6200120, centerY: 400300,
      selectedObject: '35', paint: config.layers[0].paint,
    });
    const request =
      '<MakeImage DbName="demo" Format="PNG" Width="320" Height="200" DPI="96" ZoomScale="0.00066" CenterX="6200120" ' +
      'CenterY="400300" SelectedObject="35"><Paint><layer oid="districts"/><layer oid="streets"/>' +
      '<layer oid="buildings"/><layer oid="pois"/></Paint></MakeImage>';
    const reply = execFileSync(path.join(binDir, 'orvex-client'), [request], { encoding: 'utf8' });
    const base64 = /<Image>([^<]*)<\/Image>/.exec(reply)[1];
    assert.ok(picture.equals(Buffer.from(base64, 'base64')));
    assert.equal(picture.subarray(1, 4).toString(), 'PNG');
  });

  test('text that would break the markup stays a value', async () => {
    const value = 'a"b\'c<d>e&f%g\nh\ti\r\u00a0😀' + 'ж'.repeat(3000);
    const query = { db: 'demo', layerId: '{6F1A2B3C-0000-4000-8000-000000000013}1', tableName: 'Адреса', fieldName: 'Дом' };
    assert.deepEqual(await client.queryObjectIdsBySemData({ ...query, value }), []);
    assert.deepEqual(await client.queryObjectIdsBySemData({ ...query, value: '5а"/><GetDbNames/><x a="' }), []);
    const found = await client.search({ db: 'demo', filter: '"/><Search DbName="demo" Filter="ленина' });
    assert.equal(found.totalFound, 0);
  });

  test('a failed request is an error, and the server logs why', async () => {
    await assert.rejects(client.search({ db: 'nowhere', filter: 'x' }), (error) => {
      assert.ok(error instanceof RequestFailedError);
      assert.equal(error.code, 'REQUEST_FAILED');
      return true;
    });
    assert.match(daemon.log, /nowhere/);
  });

  test('requests at once share the pool and each gets its own reply', async () => {
    const filters = ['ленина 5', 'ленина 7', 'садовая', 'центральный', 'ленина 50', 'школа'];
    const serial = [];
    for (const filter of filters) serial.push(await client.search({ db: 'demo', filter }));
    const parallel = await Promise.all([...filters, ...filters].map((filter) => client.search({ db: 'demo', filter })));
    assert.deepEqual(parallel, [...serial, ...serial]);
  });

  test('a restarted server is asked again; a stopped one fails to connect', async () => {
    assert.equal((await client.getDbNames()).length, 1);
    await daemon.stop();
    await daemon.start();
    assert.deepEqual(await client.getDbNames(), ['demo']);
    await daemon.stop();
    await assert.rejects(client.getDbNames(), (error) => error instanceof OrvexError && error.code === 'CONNECT_FAILED');
    await daemon.start();
  });
});

// A loopback peer that answers each request frame with what `answer` says.
async function peer(answer) {
  const received = [];
  const server = net.createServer((socket) => {
    let buffered = '';
    socket.on('data', (chunk) => {
      buffered += chunk.toString('latin1');
      let end;
      while ((end = buffered.indexOf('\r\n\r\n')) >= 0 || buffered.startsWith('\r\n')) {
        const frame = buffered.startsWith('\r\n') ? '' : buffered.slice(0, end);
        buffered = buffered.slice(frame === '' ? 2 : end + 4);
        received.push(frame);
        answer(socket, frame);
      }
    });
    socket.on('error', () => undefined);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { port: server.address().port, received, close: () => new Promise((resolve) => server.close(resolve)) };
}

describe('against a misbehaving peer', () => {
  const cases = [
    { what: 'closes mid-reply', answer: (s) => s.end('%3CResponse'), code: 'CONNECTION_CLOSED' },
    { what: 'never answers', answer: () => undefined, code: 'TIMEOUT' },
    { what: 'says ERROR', answer: (s) => s.write('ERROR: the worker is gone\r\n\r\n'), code: 'REQUEST_FAILED', message: 'the worker is gone' },
    { what: 'answers empty', answer: (s) => s.write('\r\n'), code: 'REQUEST_FAILED' },
    { what: 'sends too much', answer: (s) => s.write('x'.repeat(5000) + '\r\n'), code: 'BAD_REPLY' },
    { what: 'breaks an escape', answer: (s) => s.write('%4\r\n%ZZ\r\n\r\n'), code: 'BAD_REPLY' },
    { what: 'sends no XML', answer: (s) => s.write('<Response>\r\n\r\n'), code: 'BAD_REPLY' },
  ];
  for (const c of cases) {
    test(`a peer that ${c.what}`, async () => {
      const server = await peer((socket, frame) => frame !== 'QUIT' && c.answer(socket));
      const client = new OrvexClient({ port: server.port, timeoutMs: 300, maxReplyBytes: 4096 });
      const started = Date.now();
      await assert.rejects(client.getDbNames(), (error) => {
        assert.equal(error.code, c.code, error.message);
        if (c.message) assert.equal(error.message, c.message);
        return true;
      });
      assert.ok(Date.now() - started < 3000);
      await client.close();
      await server.close();
    });
  }

  test('frames are escaped lines of at most 1000 bytes, and close says QUIT', async () => {
    const server = await peer((socket, frame) => frame !== 'QUIT' && socket.write('%3CResponse%2F%3E\r\n\r\n'));
    const client = new OrvexClient({ port: server.port });
    const text = '%\r\n' + 'ё'.repeat(1500) + '%'.repeat(700);
    await client.request(text);
    await client.close();
    for (let i = 0; i < 100 && server.received.length < 2; ++i) await new Promise((r) => setTimeout(r, 10));
    const [frame, quit] = server.received;
    const lines = frame.split('\r\n');
    assert.ok(lines.every((line) => line.length > 0 && line.length <= 1000));
    const bytes = Buffer.from(lines.join('').replace(/%([0-9A-F]{2})/g, (_, h) => String.fromCharCode(parseInt(h, 16))), 'latin1');
    assert.ok(bytes.equals(Buffer.concat([Buffer.from('%\r\n'), Buffer.alloc(1500, 0xb8), Buffer.alloc(700, 0x25)])));
    assert.equal(quit, 'QUIT');
    await server.close();
  });
});

describe('the view options of makeImage and the point search', () => {
  // A peer that answers every request with a one-pixel picture (or no
  // objects) and keeps the request text.
  let server;
  let client;
  before(async () => {
    server = await peer((socket, frame) => {
      if (frame === 'QUIT') return;
      const reply = frame.startsWith('<MakeImage') ? '<Response><Image>iVBORw0K</Image></Response>' : '<Response TotalFound="0"/>';
      socket.write(`${reply.replace(/%/g, '%25')}\r\n\r\n`);
    });
    client = new OrvexClient({ port: server.port, timeoutMs: 2000 });
  });
  after(async () => {
    await client?.close();
    await server?.close();
  });
  const image = { db: 'demo', width: 2, height: 1, dpi: 96, zoomScale: 0.001, centerX: 6200120, centerY: 400300, paint: [] };
  const point = { db: 'demo', x: 55.95, y: 37.41, zoomScale: 1e-3 };
  const view = 'DbName="demo" Format="PNG" Width="2" Height="1" DPI="96" ZoomScale="0.001" CenterX="6200120" CenterY="400300"';

  test('without them, the requests are as they always were; with them, each becomes its attribute', async () => {
    // [request, what the server is sent]
    const cases = [
      [() => client.makeImage(image), `<MakeImage ${view}><Paint/></MakeImage>`],
      [() => client.makeImage({ ...image, crs: 'EPSG:3857' }), `<MakeImage ${view} Crs="EPSG:3857"><Paint/></MakeImage>`],
      [() => client.makeImage({ ...image, crs: 'CRS:84', transparent: true }), `<MakeImage ${view} Crs="CRS:84" Transparent="true"><Paint/></MakeImage>`],
      [() => client.makeImage({ ...image, transparent: false, bgColor: '#0a0B0c' }), `<MakeImage ${view} Transparent="false" BgColor="#0a0B0c"><Paint/></MakeImage>`],
      [() => client.search(point), '<Search DbName="demo" X="55.95" Y="37.41" ZoomScale="0.001"/>'],
      [() => client.search({ ...point, crs: 'EPSG:4326', layers: ['a'] }), '<Search DbName="demo" X="55.95" Y="37.41" ZoomScale="0.001" Layers="a" Crs="EPSG:4326"/>'],
    ];
    const sent = [];
    for (const [ask] of cases) {
      const before = server.received.length;
      await ask();
      sent.push(server.received.slice(before).join(''));
    }
    assert.deepEqual(sent, cases.map(([, request]) => request));
  });

  test('a malformed CRS, colour or transparency is refused before anything is sent', async () => {
    const cases = [
      () => client.makeImage({ ...image, crs: 'EPSG:4326"/><GetDbNames/><x a="' }),
      () => client.makeImage({ ...image, crs: 'EPSG:1234567' }),
      () => client.makeImage({ ...image, crs: 'epsg:4326' }),
      () => client.makeImage({ ...image, crs: 'CRS:83' }),
      () => client.makeImage({ ...image, crs: '' }),
      () => client.makeImage({ ...image, bgColor: '#FFF' }),
      () => client.makeImage({ ...image, bgColor: '0xFFFFFF' }),
      () => client.makeImage({ ...image, bgColor: '#GGGGGG' }),
      () => client.makeImage({ ...image, transparent: 'true' }),
      () => client.search({ ...point, crs: 'EPSG:' }),
      () => client.search({ ...point, crs: 'EPSG:4326\n' }),
    ];
    const before = server.received.length;
    for (const ask of cases) await assert.rejects(ask(), TypeError);
    assert.equal(server.received.length, before);
  });
});
