// Port forwarding in the real program: a web server on the development
// Bridge's target host (127.0.0.2) is forwarded to a local preview port of
// the app, and real clients (curl, a WebSocket) use it through the native
// proxy, the page's tunnel client, the relay and the Bridge stand-in.
//
// These tests need the native preview commands; a build without them skips
// the tests and says so.

import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createReadStream, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { Agent, createServer, get } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import WebSocket, { WebSocketServer } from 'ws';
import { startDevService } from '../../../tools/dev-service/service.js';
import { TunnelHost } from '../../../tools/dev-service/tunnel-host.js';
import { App, sleep, waitFor } from '../support/app.js';
import { loadPreviewModules, servePreviewModules } from './page-modules.js';

const run = promisify(execFile);
const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';
const BIG = randomBytes(200 * MiB);
const sha256 = (data) => createHash('sha256').update(data).digest('hex');
const BIG_SHA = sha256(BIG);

let service;
let modules;
let app;
let target;
let folder;
/** Why the tests cannot run on this build, or null. */
let unavailable = null;

/** The "remote" web server: pages, a big download, an upload and a WebSocket echo. */
async function startTarget(port = 0) {
  const server = createServer((req, res) => {
    const url = new URL(req.url, 'http://target');
    if (url.pathname === '/') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(
        '<!doctype html><html><head><title>Forwarded app</title></head>' +
          '<body style="font:16px system-ui;margin:40px"><h1>Hello from the remote computer</h1>' +
          '<p><a href="/second">Second page</a></p></body></html>',
      );
    } else if (url.pathname === '/second') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end('<!doctype html><title>Second</title><h1>Second page</h1>');
    } else if (url.pathname === '/page') {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(`page ${url.searchParams.get('i')} `.repeat(2000));
    } else if (url.pathname === '/part') {
      const part = BIG.subarray(0, Number(url.searchParams.get('bytes')));
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': part.length });
      res.end(part);
    } else if (url.pathname === '/big') {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': BIG.length });
      res.end(BIG);
    } else if (url.pathname === '/sized') {
      const body = BIG.subarray(0, Number(url.searchParams.get('bytes')));
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      res.end(body);
    } else if (url.pathname === '/upload' && req.method === 'POST') {
      const hash = createHash('sha256');
      let length = 0;
      req.on('data', (chunk) => {
        hash.update(chunk);
        length += chunk.length;
      });
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ length, sha: hash.digest('hex') })));
    } else {
      res.writeHead(404).end('not found');
    }
  });
  // Kept-alive connections stay open however long they are idle, as they may
  // on a real server; the forwarding must not be what cuts them.
  server.keepAliveTimeout = 0;
  const sockets = new Set();
  server.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  const echo = new WebSocketServer({ server, path: '/ws' });
  echo.on('connection', (ws) => ws.on('message', (data, binary) => ws.send(data, { binary })));
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(port, TARGET_HOST, ok);
  });
  return {
    port: server.address().port,
    close: async () => {
      for (const socket of sockets) socket.destroy();
      echo.close();
      await new Promise((ok) => server.close(() => ok()));
    },
  };
}

/** Runs curl and answers its output as text. */
async function curl(...args) {
  const { stdout } = await run('curl', ['--silent', '--show-error', '--fail', '--noproxy', '*', '--max-time', '300', ...args], {
    maxBuffer: 64 * MiB,
  });
  return stdout;
}

/** Forwards a remote port from the app's page; answers the local origin or the status. */
function forward(port, { choice = false } = {}) {
  return app.evalIn(
    'main',
    `const connection = window.preview.connectionFor(window.preview.parsePreviewTarget('http://127.0.0.1:${port}/'), 'devbox');
     const origin = await window.preview.${choice ? 'connectWithChoice' : 'connectPreview'}(connection);
     return { origin, status: connection.status, portInUse: connection.portInUse ?? null };`,
  );
}

/**
 * The Bridge stand-in forgets every tunnel at once, as a Bridge that
 * restarted would: the app's next message is answered with "gone".
 */
function dropTunnels() {
  const bridge = service.bridges.get('devbox');
  const old = bridge.tunnels;
  bridge.tunnels = new TunnelHost({ send: old.send, targetHost: old.targetHost, maxTunnels: old.maxTunnels, frameLimit: old.frameLimit });
  old.close();
}

before(async () => {
  folder = mkdtempSync(join(tmpdir(), 'cadra-preview-'));
  service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  modules = await servePreviewModules();
  target = await startTarget();
  app = await App.start();
  await app.openPage('main', 'setup.html');
  const probe = await app.invoke('main', 'preview_reset');
  if (!probe.ok && /is not available in this build/.test(String(probe.value))) {
    unavailable = `the native preview commands are not in this build (${probe.value})`;
    return;
  }
  await loadPreviewModules(app, modules.url, service);
});
after(async () => {
  await app?.stop();
  await target?.close();
  await modules?.close();
  await service?.close();
  if (folder) rmSync(folder, { recursive: true, force: true });
});

describe('a forwarded port', () => {
  let origin;

  it('is forwarded on the remote port’s own number and serves pages', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const answer = await forward(target.port);
    assert.equal(answer.origin, `http://127.0.0.1:${target.port}`, answer.status);
    origin = answer.origin;
    const page = await curl(`${origin}/`);
    assert.match(page, /Hello from the remote computer/);
    assert.match(await curl(`${origin}/second`), /Second page/);
  });

  it('carries a 200 MiB download intact', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const file = join(folder, 'big.bin');
    await curl('-o', file, `${origin}/big`);
    const hash = createHash('sha256');
    for await (const chunk of createReadStream(file)) hash.update(chunk);
    assert.equal(hash.digest('hex'), BIG_SHA);
  });

  it('serves 20 connections at once', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const pages = await Promise.all(Array.from({ length: 20 }, (_, i) => curl(`${origin}/page?i=${i}`)));
    pages.forEach((page, i) => assert.equal(page, `page ${i} `.repeat(2000), `connection ${i}`));
  });

  it('carries a WebSocket both ways', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws`);
    await new Promise((ok, fail) => {
      ws.once('open', ok);
      ws.once('error', fail);
    });
    const binary = randomBytes(300 * 1024);
    const echoes = [];
    const received = new Promise((ok) =>
      ws.on('message', (data, isBinary) => {
        echoes.push(isBinary ? Buffer.from(data) : data.toString());
        if (echoes.length === 3) ok();
      }),
    );
    ws.send('hello');
    ws.send(binary);
    ws.send('bye');
    await received;
    assert.equal(echoes[0], 'hello');
    assert.ok(Buffer.isBuffer(echoes[1]) && echoes[1].equals(binary));
    assert.equal(echoes[2], 'bye');
    ws.close();
  });

  it('carries an upload', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const body = randomBytes(24 * MiB);
    const file = join(folder, 'upload.bin');
    writeFileSync(file, body);
    const answer = JSON.parse(await curl('--data-binary', `@${file}`, '-H', 'content-type: application/octet-stream', `${origin}/upload`));
    assert.deepEqual(answer, { length: body.length, sha: sha256(body) });
  });

  it('comes back on the same local port after the Bridge drops the tunnel mid-transfer', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const cut = await new Promise((resolve) => {
      let received = 0;
      let dropped = false;
      const request = get(`${origin}/big`, (res) => {
        res.on('data', (chunk) => {
          received += chunk.length;
          if (!dropped && received > 8 * MiB) {
            dropped = true;
            dropTunnels();
          }
        });
        res.on('end', () => resolve({ received, complete: res.complete }));
        res.on('error', () => resolve({ received, complete: false }));
        res.on('aborted', () => resolve({ received, complete: false }));
      });
      request.on('error', () => resolve({ received, complete: false }));
    });
    assert.equal(cut.complete, false, 'the transfer in progress is cut');
    assert.ok(cut.received < BIG.length);
    const page = await waitFor(() => curl('--max-time', '10', `${origin}/`).catch(() => null), {
      timeout: 60000,
      interval: 500,
      what: 'the forwarding to come back',
    });
    assert.match(page, /Hello from the remote computer/);
    const state = await app.evalIn(
      'main',
      `const c = window.preview.allConnections().find((c) => c.target.port === ${target.port}); return { origin: c.origin, forwarding: c.forwarding };`,
    );
    assert.deepEqual(state, { origin, forwarding: true });
  });
});

describe('an idle connection', () => {
  /** A GET on a kept-alive agent: the body, and whether the agent's socket was reused. */
  function keptAliveGet(agent, url) {
    return new Promise((resolve, reject) => {
      const request = get(url, { agent }, (res) => {
        const chunks = [];
        res.on('data', (chunk) => chunks.push(chunk));
        res.on('end', () => resolve({ body: Buffer.concat(chunks), complete: res.complete, reused: request.reusedSocket }));
        res.on('error', reject);
      });
      request.on('error', reject);
    });
  }

  // The Bridge stand-in used to give a connection up 30 s after its last
  // acknowledgement, so a connection quiet for longer was cut on its next
  // data from the server: a 5 MiB answer after a few kilobytes, a WebSocket
  // with 1006.
  it('is still whole after 35 s of quiet, kept-alive HTTP and a WebSocket alike', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const { origin } = await forward(target.port);
    const agent = new Agent({ keepAlive: true, maxSockets: 1 });
    const ws = new WebSocket(`${origin.replace('http', 'ws')}/ws`);
    try {
      await new Promise((ok, fail) => {
        ws.once('open', ok);
        ws.once('error', fail);
      });
      const closes = [];
      ws.on('close', (code) => closes.push(code));
      const echoes = [];
      ws.on('message', (data) => echoes.push(Buffer.from(data)));
      ws.send('before');
      assert.equal((await keptAliveGet(agent, `${origin}/sized?bytes=1024`)).body.length, 1024);
      await waitFor(() => echoes.length === 1, { what: 'the first echo' });

      await sleep(35000);

      const big = 5 * MiB;
      const binary = randomBytes(MiB);
      ws.send(binary);
      const answer = await keptAliveGet(agent, `${origin}/sized?bytes=${big}`);
      assert.equal(answer.reused, true, 'the same kept-alive connection');
      assert.equal(answer.complete, true);
      assert.ok(answer.body.equals(BIG.subarray(0, big)), `${answer.body.length} of ${big} bytes`);
      await waitFor(() => echoes.length === 2 || closes.length > 0, { timeout: 30000, what: 'the second echo' });
      assert.deepEqual(closes, []);
      assert.ok(echoes[1].equals(binary));
    } finally {
      ws.close();
      agent.destroy();
    }
  });
});

describe('a busy local port', () => {
  it('held by another program offers "Take over" and "New port"', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const remote = await startTarget();
    // This test process holds the local port with the remote port's number.
    const holder = createServer();
    await new Promise((ok) => holder.listen(remote.port, '127.0.0.1', ok));
    try {
      const answer = forward(remote.port, { choice: true });
      const dialog = await waitFor(
        () =>
          app.evalIn(
            'main',
            `const box = document.querySelector('.confirm-box');
             return box && { title: box.querySelector('.confirm-title').textContent,
               description: box.querySelector('.confirm-description')?.textContent ?? null,
               buttons: [...box.querySelectorAll('.modal-btn')].map((b) => [b.textContent, b.classList.contains('confirm')]) };`,
          ),
        { timeout: 30000, what: 'the choice dialog' },
      );
      assert.deepEqual(dialog, {
        title: `Port ${remote.port} is in use by node`,
        description: 'Take over stops it.',
        buttons: [
          ['Take over', false],
          ['New port', true],
        ],
      });
      await app.evalIn('main', `document.querySelector('.confirm-box .modal-btn.confirm').click(); return true;`);
      const { origin } = await answer;
      assert.ok(origin && origin !== `http://127.0.0.1:${remote.port}`, String(origin));
      assert.match(await curl(`${origin}/`), /Hello from the remote computer/);
    } finally {
      holder.close();
      await remote.close();
    }
  });

  it('held by another preview of the app offers "New port" and "Take over"', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const remote = await startTarget();
    const other = await app.invoke('main', 'preview_start', {
      tunnelId: '6f1d3c5e-8a3b-4c1e-9d2f-0a1b2c3d4e5f',
      preferredPort: remote.port,
      mode: 'strict',
    });
    assert.ok(other.ok, String(other.value));
    try {
      const answer = forward(remote.port, { choice: true });
      const buttons = await waitFor(
        () =>
          app.evalIn(
            'main',
            `const box = document.querySelector('.confirm-box');
             return box && [box.querySelector('.confirm-title').textContent,
               ...[...box.querySelectorAll('.modal-btn')].map((b) => b.textContent + (b.classList.contains('confirm') ? '*' : ''))];`,
          ),
        { timeout: 30000, what: 'the choice dialog' },
      );
      assert.deepEqual(buttons, [`Port ${remote.port} is in use by another Cadra preview`, 'New port', 'Take over*']);
      await app.evalIn('main', `document.querySelector('.confirm-box .modal-btn.confirm').click(); return true;`);
      const { origin } = await answer;
      assert.equal(origin, `http://127.0.0.1:${remote.port}`);
      assert.match(await curl(`${origin}/second`), /Second page/);
    } finally {
      await remote.close();
    }
  });
});

describe('the in-app preview', () => {
  it('shows the forwarded page and steps back and forward', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const address = `http://127.0.0.1:${target.port}/`;
    await app.evalIn('main', `return window.preview.openPreviewLink(${JSON.stringify(address)}, 'devbox');`);
    const page = (script) => app.evalIn('main', `const p = window.preview.shownBrowserPage(); ${script}`);
    await waitFor(() => page(`return p && p.ready && p.frameReporting && p.currentUrl === ${JSON.stringify(address)};`), {
      timeout: 30000,
      what: 'the preview page to load',
    });
    await sleep(500);
    app.screenshot(join(process.env.CADRA_E2E_SHOTS ?? folder, 'in-app-preview.png'));

    await page(`p.submit('/second'); return true;`);
    await waitFor(() => page(`return p.ready && p.currentUrl.endsWith('/second');`), { what: 'the second page' });
    assert.deepEqual(await page('return [p.history.length, p.historyIndex];'), [2, 1]);

    await page(`document.querySelector('[data-browser-action="back"]').click(); return true;`);
    await waitFor(() => page(`return p.ready && p.historyIndex === 0 && p.currentUrl === ${JSON.stringify(address)};`), {
      what: 'back to the first page',
    });
    assert.equal(await page(`return document.querySelector('[data-browser-action="forward"]').disabled;`), false);

    await page(`document.querySelector('[data-browser-action="forward"]').click(); return true;`);
    await waitFor(() => page(`return p.ready && p.historyIndex === 1 && p.currentUrl.endsWith('/second');`), {
      what: 'forward to the second page',
    });
  });
});

/**
 * Stops the whole development service (relay, Bridge stand-in and all) and
 * starts it again on the same address with the same account, as a restart of
 * the remote side would. The new Bridge knows no tunnel, and its stream
 * frames count from 1 again.
 */
async function restartService({ awayMs }) {
  const { port } = new URL(service.address);
  const { accountKey } = service;
  await service.close();
  await sleep(awayMs);
  service = await startDevService({ port: Number(port), targetHost: TARGET_HOST, accountKey });
  return Date.now();
}

/** New connections after a restart: 20 pages and an 8 MiB download, each whole. */
async function assertWholeOnNewConnections(origin) {
  const pages = await Promise.all(Array.from({ length: 20 }, (_, i) => curl(`${origin}/page?i=${i}`)));
  pages.forEach((page, i) => assert.equal(page, `page ${i} `.repeat(2000), `connection ${i}`));
  const file = join(folder, 'part.bin');
  await curl('-o', file, `${origin}/part?bytes=${8 * MiB}`);
  const hash = createHash('sha256');
  for await (const chunk of createReadStream(file)) hash.update(chunk);
  assert.equal(hash.digest('hex'), sha256(BIG.subarray(0, 8 * MiB)));
}

describe('a remote side that restarts', () => {
  // The restarted Bridge counts its stream frames from 1 again; the page used
  // to drop them, "gone" included, as replays until the new count passed the
  // old one, and showed "Connecting to port ..." for seconds to minutes.
  it('forwards again within 3 s of coming back, under traffic', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const { origin } = await forward(target.port);
    let received = 0;
    const download = get(`${origin}/big`, (res) => res.on('data', (chunk) => (received += chunk.length)).on('error', () => {}));
    download.on('error', () => {});
    await waitFor(() => received > 4 * MiB, { timeout: 30000, what: 'the download to be under way' });
    // Away long enough for the page's reconnect waits to have grown.
    const back = await restartService({ awayMs: 10000 });
    await waitFor(() => curl('--max-time', '1', `${origin}/`).catch(() => null), {
      timeout: 15000,
      interval: 50,
      what: 'the forwarding to come back',
    });
    const elapsed = Date.now() - back;
    download.destroy();
    t.diagnostic(`forwarding back ${elapsed} ms after the remote side`);
    assert.ok(elapsed <= 3000, `back after ${elapsed} ms`);
    await assertWholeOnNewConnections(origin);
  });

  // An idle forwarding hears nothing while the remote side is away; the first
  // local connection after its return must not be the one that finds out.
  it('is ready for the first new connection after an idle restart', async (t) => {
    if (unavailable) return t.skip(unavailable);
    const { origin } = await forward(target.port);
    await restartService({ awayMs: 1500 });
    await sleep(3000);
    assert.match(await curl('--max-time', '10', `${origin}/`), /Hello from the remote computer/);
    await assertWholeOnNewConnections(origin);
    const state = await app.evalIn(
      'main',
      `const c = window.preview.allConnections().find((c) => c.target.port === ${target.port}); return { origin: c.origin, forwarding: c.forwarding };`,
    );
    assert.deepEqual(state, { origin, forwarding: true });
  });
});
