// The desktop app's media listener, driven through a stand-in for the native
// host: socket events in, numbered pieces and socket commands out. The real
// program runs the same paths in tests/e2e/media.

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { after, before, beforeEach, describe, it } from 'node:test';
import { FAKE_HOST_SCRIPT, launchBrowser } from '../../support/browser.js';
import { openMediaPage, serveMediaSite, startService, storeSealed } from './fixtures.js';

const KiB = 1024;
const PORT = 51234;
const source = randomBytes(5 * 1024 * KiB + 777);

let browser;
let site;
let service;

/** Host handlers and helpers installed in a page with the fake host interface. */
function installHost(page) {
  return page.evaluate((port) => {
    const host = {
      port,
      startFailure: null,
      failSeq: null,
      delayMs: 0,
      inFlight: 0,
      maxInFlight: 0,
      /** @type {Array<{stream: string, seq: number, bytes: Uint8Array}>} */
      writes: [],
      calls: (command) => window.__fakeHostCalls.filter((call) => call.command === command).map((call) => call.args),
      tunnelId: () => host.calls('preview_start').at(-1).tunnelId,
      emit: (event, payload) => window.__fakeHostEmit(event, { tunnelId: host.tunnelId(), ...payload }),
      /**
       * Sends a request on a new connection and waits until the page has
       * finished with it (write side shut down, or socket closed).
       */
      async request(streamId, head, { split = false, fin = false } = {}) {
        host.emit('preview-socket-open', { streamId });
        const parts = split ? [head.slice(0, 7), head.slice(7)] : [head];
        parts.forEach((part, i) => host.emit('preview-socket-bytes', { streamId, seq: i + 1, data: btoa(part) }));
        if (fin) host.emit('preview-socket-fin', { streamId, seq: parts.length });
        const finished = () =>
          host.calls('preview_shutdown_write').some((a) => a.streamId === streamId) ||
          host.calls('preview_close_socket').some((a) => a.streamId === streamId);
        while (!finished()) await new Promise((ok) => setTimeout(ok, 10));
        // Pieces still in flight when the socket was closed settle shortly.
        await new Promise((ok) => setTimeout(ok, 50));
        const writes = host.writes.filter((w) => w.stream === streamId).sort((a, b) => a.seq - b.seq);
        const body = new Uint8Array(writes.slice(1).reduce((n, w) => n + w.bytes.length, 0));
        writes.slice(1).reduce((at, w) => (body.set(w.bytes, at), at + w.bytes.length), 0);
        return {
          seqs: writes.map((w) => w.seq),
          head: writes[0] ? new TextDecoder().decode(writes[0].bytes) : null,
          sizes: writes.slice(1).map((w) => w.bytes.length),
          body: Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', body))),
          credit: host.calls('preview_credit').filter((a) => a.streamId === streamId),
          shutDown: host.calls('preview_shutdown_write').some((a) => a.streamId === streamId),
          closed: host.calls('preview_close_socket').some((a) => a.streamId === streamId),
        };
      },
    };
    window.host = host;
    window.__fakeHostHandlers = {
      preview_reset: () => null,
      preview_start: () => {
        if (host.startFailure) throw host.startFailure;
        return `http://127.0.0.1:${host.port}`;
      },
      preview_credit: () => null,
      preview_shutdown_write: () => null,
      preview_close_socket: () => null,
      media_write: async (bytes, { headers }) => {
        const seq = Number(headers['x-seq']);
        host.inFlight += 1;
        host.maxInFlight = Math.max(host.maxInFlight, host.inFlight);
        await new Promise((ok) => setTimeout(ok, Math.random() * host.delayMs));
        host.inFlight -= 1;
        if (seq === host.failSeq) throw 'Preview socket closed';
        host.writes.push({ stream: headers['x-stream'], seq, bytes: bytes.slice() });
        return null;
      },
    };
  }, PORT);
}

async function openAppPage(contextOptions = {}) {
  const context = await browser.newContext(contextOptions);
  await context.addInitScript(FAKE_HOST_SCRIPT);
  const page = await openMediaPage(context, site.url, service);
  await installHost(page);
  return { context, page };
}

/** A media URL of the stored file in the page, and its token. */
async function mediaUrl(page) {
  const url = await page.evaluate(async () => window.media.mediaUrlFor(await window.media.storage.fileInfo('files/source.bin')));
  return { url, token: url.slice(url.lastIndexOf('/') + 1) };
}

const digest = (data) => Array.from(createHash('sha256').update(data).digest());

before(async () => {
  site = await serveMediaSite();
  service = await startService();
  await storeSealed(service, 'files/source.bin', source, 'source.bin');
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
  await service?.close();
  await site?.close();
});

describe('media listener', () => {
  let context;
  let page;
  beforeEach(async () => {
    await context?.close();
    ({ context, page } = await openAppPage());
  });
  after(() => context?.close());

  it('opens one media tunnel per page, after the reset of earlier previews', async () => {
    const first = await mediaUrl(page);
    const second = await mediaUrl(page);
    const calls = await page.evaluate(() => window.__fakeHostCalls.map((call) => call.command));
    const [start] = await page.evaluate(() => window.host.calls('preview_start'));
    assert.match(first.url, new RegExp(`^http://127\\.0\\.0\\.1:${PORT}/m/[0-9a-f]{32}$`));
    assert.notEqual(first.token, second.token);
    assert.deepEqual(calls.slice(0, 2), ['preview_reset', 'preview_start']);
    assert.equal(calls.filter((c) => c === 'preview_start').length, 1);
    assert.match(start.tunnelId, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    assert.ok(start.preferredPort >= 49152 && start.preferredPort < 57152);
    assert.equal(start.mode, 'media');
  });

  it('answers with the head as piece 0, then body pieces of at most 256 KiB, and shuts the write side', async () => {
    const { token } = await mediaUrl(page);
    const head = `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nRange: bytes=0-614399\r\nUser-Agent: test\r\n\r\n`;
    const result = await page.evaluate((head) => window.host.request('stream-1', head), head);
    assert.equal(
      result.head,
      'HTTP/1.1 206 Partial Content\r\nContent-Type: application/octet-stream\r\nAccept-Ranges: bytes\r\n' +
        `Cache-Control: no-store\r\nContent-Length: 614400\r\nContent-Range: bytes 0-614399/${source.length}\r\n` +
        'Connection: close\r\n\r\n',
    );
    assert.deepEqual(result.seqs, [0, 1, 2, 3]);
    assert.deepEqual(result.sizes, [262144, 262144, 90112]);
    assert.deepEqual(result.body, digest(source.subarray(0, 614400)));
    assert.deepEqual(result.credit, [{ streamId: 'stream-1', bytes: 65536 }]);
    assert.deepEqual([result.shutDown, result.closed], [true, false]);
  });

  it('serves a head that arrives in several events, and a HEAD request with no body', async () => {
    const { token } = await mediaUrl(page);
    const split = await page.evaluate(
      (head) => window.host.request('stream-split', head, { split: true }),
      `GET /m/${token}?t=1 HTTP/1.1\r\nhost: localhost:${PORT}\r\n\r\n`,
    );
    assert.match(split.head, /^HTTP\/1\.1 200 OK\r\n/);
    assert.deepEqual(split.body, digest(source));
    const head = await page.evaluate(
      (head) => window.host.request('stream-head', head),
      `HEAD /m/${token} HTTP/1.1\r\nHost: [::1]:${PORT}\r\n\r\n`,
    );
    assert.deepEqual([head.seqs, head.shutDown], [[0], true]);
    assert.match(head.head, new RegExp(`Content-Length: ${source.length}\r\n`));
  });

  it('answers 404 to other hosts, ports and paths', async () => {
    const { token } = await mediaUrl(page);
    const cases = [
      `GET /m/${token} HTTP/1.1\r\nHost: evil.example:${PORT}\r\n\r\n`,
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT + 1}\r\n\r\n`,
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`,
      `GET /m/${token} HTTP/1.1\r\n\r\n`,
      `GET /m/${token.toUpperCase()} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
      `GET /m/${token}/x HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
      `GET /x/m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
    ];
    for (const [i, head] of cases.entries()) {
      const result = await page.evaluate(([id, head]) => window.host.request(id, head), [`stream-404-${i}`, head]);
      assert.equal(result.head, 'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n', head);
      assert.deepEqual([result.seqs, result.shutDown], [[0], true]);
    }
  });

  it('gives no answer to a client that ends its side right after the request', async () => {
    const { token } = await mediaUrl(page);
    const result = await page.evaluate(
      (head) => window.host.request('stream-fin', head, { fin: true }),
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
    );
    assert.deepEqual([result.seqs, result.shutDown, result.closed], [[], false, true]);
  });

  it('never answers a request head larger than its one credit of 64 KiB', async () => {
    await mediaUrl(page);
    const result = await page.evaluate(async () => {
      const host = window.host;
      host.emit('preview-socket-open', { streamId: 'stream-big' });
      const filler = btoa(`GET /m/x HTTP/1.1\r\nX-Filler: ${'a'.repeat(16384)}`.slice(0, 16384));
      for (let seq = 1; seq <= 4; seq++) host.emit('preview-socket-bytes', { streamId: 'stream-big', seq, data: filler });
      await new Promise((ok) => setTimeout(ok, 200));
      const mine = (command) => host.calls(command).filter((a) => a.streamId === 'stream-big').length;
      return { credit: mine('preview_credit'), writes: host.writes.length, shutDown: mine('preview_shutdown_write') };
    });
    assert.deepEqual(result, { credit: 1, writes: 0, shutDown: 0 });
  });

  it('keeps at most 3 pieces in flight', async () => {
    const { token } = await mediaUrl(page);
    await page.evaluate(() => (window.host.delayMs = 20));
    const result = await page.evaluate(
      (head) => window.host.request('stream-many', head),
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
    );
    assert.deepEqual(result.body, digest(source));
    assert.equal(await page.evaluate(() => window.host.maxInFlight), 3);
  });

  it('closes the socket after a failed piece and writes nothing more', async () => {
    const { token } = await mediaUrl(page);
    // Pieces settle in the order they were sent: pieces 3 and 4 leave while
    // piece 2 is in flight, and nothing leaves once its failure is known.
    await page.evaluate(() => Object.assign(window.host, { failSeq: 2, delayMs: 0 }));
    const result = await page.evaluate(
      (head) => window.host.request('stream-fail', head),
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\n\r\n`,
    );
    const attempted = await page.evaluate(() =>
      window.__fakeHostCalls.filter((c) => c.command === 'media_write' && c.options.headers['x-stream'] === 'stream-fail').length,
    );
    assert.deepEqual([result.shutDown, result.closed, attempted], [false, true, 5]);
  });

  it('starts a new listener after a failed start or the native side closing it, leaving no subscription behind', async () => {
    // Counts the page's live event subscriptions on the host.
    await page.evaluate(() => {
      const host = window.__CADRA_HOST__;
      const listen = host.listen.bind(host);
      window.subscriptions = 0;
      host.listen = async (event, handler) => {
        const stop = await listen(event, handler);
        window.subscriptions += 1;
        let stopped = false;
        return () => {
          if (!stopped) window.subscriptions -= 1;
          stopped = true;
          stop();
        };
      };
    });
    const subscriptions = () => page.evaluate(() => window.subscriptions);
    await page.evaluate(() => (window.host.startFailure = 'Too many active previews'));
    const failed = await page.evaluate(() => window.failure(async () => window.media.mediaUrlFor(await window.media.storage.fileInfo('files/source.bin'))));
    assert.equal(failed, 'Too many active previews');
    await page.evaluate(() => (window.host.startFailure = null));
    assert.equal(await subscriptions(), 0, 'a failed start keeps none');
    await mediaUrl(page);
    assert.equal(await subscriptions(), 5);
    const [, firstTunnel] = await page.evaluate(() => window.host.calls('preview_start').map((a) => a.tunnelId));
    await page.evaluate(() => window.host.emit('preview-listener-closed', { streamId: '' }));
    assert.equal(await subscriptions(), 0, 'a closed listener keeps none');
    await mediaUrl(page);
    assert.equal(await subscriptions(), 5);
    const tunnels = await page.evaluate(() => window.host.calls('preview_start').map((a) => a.tunnelId));
    assert.equal(tunnels.length, 3);
    assert.equal(tunnels[1], firstTunnel);
    assert.equal(new Set(tunnels).size, 3);
  });
});

describe('media pieces on Android', () => {
  let sink;
  let posts = [];
  let answer = 204;
  let inFlight = 0;
  let maxInFlight = 0;

  before(async () => {
    // Stands in for the native media sink, which only the real program runs.
    sink = createServer((req, res) => {
      inFlight += 1;
      maxInFlight = Math.max(maxInFlight, inFlight);
      const chunks = [];
      req.on('data', (chunk) => chunks.push(chunk));
      req.on('end', () =>
        setTimeout(() => {
          inFlight -= 1;
          posts.push({ method: req.method, url: req.url, bytes: Buffer.concat(chunks) });
          res.writeHead(answer, { 'access-control-allow-origin': '*', 'content-length': 0 }).end();
        }, 5),
      );
    });
    await new Promise((ok) => sink.listen(0, '127.0.0.1', ok));
  });
  after(() => new Promise((ok) => sink.close(ok)));

  it('posts the pieces one at a time to the media sink, and fails a refused one with "Media write failed"', async () => {
    const { context, page } = await openAppPage({ userAgent: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0 Mobile Safari/537.36' });
    const sinkToken = 'a'.repeat(32);
    await page.evaluate(([port, token]) => (window.__fakeHostHandlers.media_sink = () => [port, token]), [sink.address().port, sinkToken]);
    const { token } = await mediaUrl(page);
    const result = await page.evaluate(
      (head) => window.host.request('stream-android', head),
      `GET /m/${token} HTTP/1.1\r\nHost: 127.0.0.1:${PORT}\r\nRange: bytes=0-614399\r\n\r\n`,
    );
    assert.deepEqual([result.shutDown, result.closed], [true, false]);
    assert.deepEqual(
      posts.map((p) => [p.method, p.url, p.bytes.length]),
      [
        ['POST', `/w/${sinkToken}/stream-android?seq=0`, posts[0].bytes.length],
        ['POST', `/w/${sinkToken}/stream-android?seq=1`, 262144],
        ['POST', `/w/${sinkToken}/stream-android?seq=2`, 262144],
        ['POST', `/w/${sinkToken}/stream-android?seq=3`, 90112],
      ],
    );
    assert.match(posts[0].bytes.toString(), /^HTTP\/1\.1 206 Partial Content\r\n/);
    assert.deepEqual(digest(Buffer.concat(posts.slice(1).map((p) => p.bytes))), digest(source.subarray(0, 614400)));
    assert.equal(maxInFlight, 1);
    answer = 409;
    const refused = await page.evaluate(() => window.failure(() => window.media.writeMediaPiece('stream-gone', 0, new Uint8Array([1]))));
    assert.equal(refused, 'Media write failed');
    const sinkCalls = await page.evaluate(() => window.host.calls('media_sink').length);
    const commandWrites = await page.evaluate(() => window.host.calls('media_write').length);
    assert.deepEqual([sinkCalls, commandWrites], [1, 0]);
    await context.close();
  });
});
