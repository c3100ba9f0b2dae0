// Local clients that stop reading (a paused video, a suspended curl) leave
// native writes blocked in send. However many there are, and more than the
// machine has cores here, the program's other commands are still answered
// and a new local connection is still reported at once.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { connect } from 'node:net';
import { cpus } from 'node:os';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from './support/app.js';
import { withinTime } from './bridge/app-pages.js';

const TUNNEL = '5d0c9a7e-3b2f-4e8a-9c1d-7f6e5a4b3c2d';
const PIECES = 24;

/** A client with a tiny receive buffer that connects and never reads. */
function stalledClient(port) {
  const child = spawn('python3', [
    '-c',
    `import socket, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.connect(('127.0.0.1', ${port}))
print('connected', flush=True)
time.sleep(120)`,
  ]);
  const connected = new Promise((ok) => child.stdout.once('data', ok));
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
