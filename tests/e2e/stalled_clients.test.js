// Local clients that stop reading (a paused video, a suspended curl) leave
// native writes blocked in send. However many there are, and more than the
// machine has cores here, the program's other commands are still answered
// and a new local connection is still reported at once; on a forwarded port
// a new request still gets its whole answer from the remote server.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { cpus } from 'node:os';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';

import { startDevService } from '../../tools/dev-service/service.js';
import { App, waitFor } from './support/app.js';
import { spawnWithLines } from './support/child.js';
import { withinTime } from './bridge/app-pages.js';
import { loadPreviewModules, servePreviewModules } from './preview/page-modules.js';

const TUNNEL = '5d0c9a7e-3b2f-4e8a-9c1d-7f6e5a4b3c2d';
const PIECES = 24;

const run = promisify(execFile);
const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';

/**
 * A client with a tiny receive buffer that connects, sends `request` if
 * given, and never reads.
 */
function stalledClient(port, request = '') {
  const child = spawnWithLines('python3', [
    '-c',
    `import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', ${port}))
s.sendall(${JSON.stringify(request)}.encode())
print('connected', flush=True)
time.sleep(120)`,
  ]);
  const connected = child.lineMatching(/^connected$/, { what: 'connection' });
  return { child, connected };
}

describe('stalled local clients', () => {
  let app;
  const clients = [];
  before(async () => {
    app = await App.start();
    await app.openPage('main', 'setup.html');
  });
  after(async () => {
    for (const { child } of clients) child.kill();
    await app?.stop();
  });

  it('leave tab commands and new connections answered', async () => {
    const url = await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       window.opened = [];
       await host.listen('preview-socket-open', ({ payload }) => window.opened.push(payload.streamId));
       return await host.invoke('preview_start', { tunnelId: '${TUNNEL}', preferredPort: 42000, mode: 'media' });`,
    );
    const port = Number(new URL(url).port);
    const count = cpus().length + 2;
    for (let i = 0; i < count; i++) clients.push(stalledClient(port));
    await Promise.all(clients.map(({ connected }) => connected));
    await waitFor(async () => (await app.evalIn('main', 'return window.opened.length')) >= count, {
      what: 'every stalled client to be reported',
    });

    // Far more media than a client that reads nothing can take: the first
    // pieces fill its buffers, one write blocks, and the rest wait behind it.
    await app.evalIn(
      'main',
      `const host = window.__CADRA_HOST__;
       const piece = new Uint8Array(256 * 1024);
       window.mediaAnswers = 0;
       for (const streamId of window.opened) {
         for (let seq = 0; seq < ${PIECES}; seq++) {
           host.invoke('media_write', piece, { headers: { 'x-stream': streamId, 'x-seq': String(seq) } })
             .finally(() => window.mediaAnswers++);
         }
       }
       return true;`,
    );
    // Some writes stay blocked for as long as the clients do not read.
    await new Promise((ok) => setTimeout(ok, 1000));
    assert.ok((await app.evalIn('main', 'return window.mediaAnswers')) < count * PIECES);

    const state = await withinTime(app.invoke('main', 'macos_tabs_state'), 5000, 'macos_tabs_state');
    assert.equal(state.ok, true, String(state.value));
    const before = await app.evalIn('main', 'return window.opened.length');
    const fresh = connect(port, '127.0.0.1');
    fresh.on('error', () => {});
    try {
      await waitFor(async () => (await app.evalIn('main', 'return window.opened.length')) > before, {
        timeout: 5000,
        what: 'the new connection',
      });
    } finally {
      fresh.destroy();
    }

    // Stopping the tunnel closes the stalled connections: every write is answered.
    const stopped = await withinTime(app.invoke('main', 'preview_stop', { tunnelId: TUNNEL }), 10000, 'preview_stop');
    assert.equal(stopped.ok, true, String(stopped.value));
    await waitFor(async () => (await app.evalIn('main', 'return window.mediaAnswers')) === count * PIECES, {
      what: 'every media write to be answered',
    });
  });
});

describe('stalled forwarded clients', () => {
  // Far more than the dev service's send window and every socket buffer on
  // the way: the native write for each stalled client blocks and stays blocked.
  const LARGE = Buffer.alloc(64 * MiB, 0x61);
  const PAGE = 'fresh answer '.repeat(20000);
  let app;
  let service;
  let modules;
  let target;
  const clients = [];
  before(async () => {
    service = await startDevService({ port: 0, targetHost: TARGET_HOST });
    modules = await servePreviewModules();
    target = createServer((req, res) => {
      const body = req.url === '/large' ? LARGE : Buffer.from(PAGE);
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': body.length });
      res.end(body);
    });
    await new Promise((ok) => target.listen(0, TARGET_HOST, ok));
    app = await App.start();
    await app.openPage('main', 'setup.html');
    await loadPreviewModules(app, modules.url, service);
  });
  after(async () => {
    for (const { child } of clients) child.kill();
    await app?.stop();
    target?.closeAllConnections();
    await new Promise((ok) => (target ? target.close(() => ok()) : ok()));
    await modules?.close();
    await service?.close();
  });

  it('leave tab commands and a fresh forwarded request answered', async (t) => {
    const remotePort = target.address().port;
    // Each write the page hands to the native side is watched until it is
    // answered, so the test sees for itself that writes are blocked.
    const origin = await app.evalIn(
      'main',
      `const connection = window.preview.connectionFor(window.preview.parsePreviewTarget('http://127.0.0.1:${remotePort}/'), 'devbox');
       const origin = await window.preview.connectPreview(connection);
       if (!origin) throw new Error(connection.status);
       const env = connection.tunnel.env;
       const nativeCommand = env.nativeCommand;
       window.writesSince = new Map();
       env.nativeCommand = (command, args) => {
         const answer = nativeCommand(command, args);
         if (command !== 'preview_write') return answer;
         window.writesSince.set(args.streamId, Date.now());
         const done = () => window.writesSince.delete(args.streamId);
         answer.then(done, done);
         return answer;
       };
       window.forwarded = connection;
       return origin;`,
    );
    const port = Number(new URL(origin).port);
    // More stalled clients than workers, and enough that the remote side's
    // repeats to all of them are a real load; below the native limit of 24
    // connections per tunnel, so that the fresh request has room.
    const count = Math.min(Math.max(cpus().length + 2, 20), 23);
    const request = `GET /large HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n\r\n`;
    for (let i = 0; i < count; i++) clients.push(stalledClient(port, request));
    await Promise.all(clients.map(({ connected }) => connected));
    await waitFor(
      () =>
        app.evalIn(
          'main',
          `const now = Date.now();
           return [...window.writesSince.values()].filter((since) => now - since > 4000).length >= ${count};`,
        ),
      // Blocked for several of the remote side's repeat rounds (1.5 s).
      { what: 'a native write of every stalled client to stay blocked' },
    );

    let started = Date.now();
    const state = await withinTime(app.invoke('main', 'macos_tabs_state'), 5000, 'macos_tabs_state');
    assert.equal(state.ok, true, String(state.value));
    const opened = await withinTime(app.invoke('main', 'macos_tabs_new'), 5000, 'macos_tabs_new');
    assert.equal(opened.ok, true, String(opened.value));
    t.diagnostic(`tab commands answered in ${Date.now() - started} ms behind ${count} stalled clients`);

    // A new connection to the forwarded port, and the remote server's whole answer.
    started = Date.now();
    const { stdout } = await run('curl', ['--silent', '--show-error', '--fail', '--noproxy', '*', '--max-time', '10', `${origin}/page`], {
      maxBuffer: 4 * MiB,
    });
    assert.equal(stdout, PAGE);
    t.diagnostic(`fresh forwarded request answered in ${Date.now() - started} ms`);

    const stopped = await withinTime(
      app.evalIn('main', 'await window.preview.stopForwarding(window.forwarded); return true;'),
      10000,
      'stopping the forwarding',
    );
    assert.equal(stopped, true);
  });
});
