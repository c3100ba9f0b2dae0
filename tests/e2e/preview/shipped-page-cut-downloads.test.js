// A download whose answer ends with the connection (HTTP/1.0, no length),
// through a port forwarded in the shipped pages, cut by the user or by a
// crash while it runs: closing the tab that forwards the port, closing a
// second window, closing the last window (the program quits), or the death
// of the web process. Each used to end the local connection in order, so
// that curl exited 0 with a short file; the client must see a reset instead.
// Connections beyond the 24 a port holds are refused the same way.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { connect, createServer } from 'node:net';
import { after, describe, it } from 'node:test';
import { randomBytes } from 'node:crypto';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App, waitFor } from '../support/app.js';
import { forwardThroughPanel, signIn } from '../support/shipped-forwarding.js';
import { webProcesses } from '../web-processes/processes.js';

const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';
// Random bytes, as most downloads are. The first part goes at once, the rest
// at a pace that keeps the download running while the test cuts it.
const BODY = randomBytes(64 * MiB);
const FIRST_PART = 4 * MiB;
const PACED_PIECE = 256 * 1024;
const PACE_MS = 50;
// curl's exit codes for a failure in receiving data (a reset among them) and
// for a transfer that ended short of its announced size.
const CURL_CUT = [56, 18];
const PORT_LIMIT = 24;

const work = mkdtempSync(join(tmpdir(), 'cadra-cut-downloads-'));
const running = [];
after(async () => {
  for (const stop of running.splice(0).reverse()) await stop();
  rmSync(work, { recursive: true, force: true });
});

/**
 * An HTTP/1.0 server whose answers have no length, so the close ends them:
 * "/download" sends BODY, "/hold" sends its head and then waits.
 */
function startTarget() {
  const sockets = new Set();
  const server = createServer((socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    socket.on('error', () => {});
    socket.once('data', (request) => {
      socket.write('HTTP/1.0 200 OK\r\ncontent-type: application/octet-stream\r\n\r\n');
      if (!request.toString('latin1').startsWith('GET /download ')) return;
      socket.write(BODY.subarray(0, FIRST_PART));
      let sent = FIRST_PART;
      const timer = setInterval(() => {
        if (socket.destroyed) return clearInterval(timer);
        socket.write(BODY.subarray(sent, sent + PACED_PIECE));
        sent += PACED_PIECE;
        if (sent >= BODY.length) {
          clearInterval(timer);
          socket.end();
        }
      }, PACE_MS);
      socket.on('close', () => clearInterval(timer));
    });
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () =>
      ok({
        port: server.address().port,
        close: () => {
          for (const socket of sockets) socket.destroy();
          return new Promise((done) => server.close(() => done()));
        },
      }),
    );
  });
}

/**
 * A raw client of the forwarded port: sends the request and answers how the
 * connection ended ("end" for an end of data, else the error's code). Node's
 * own sockets report a reset that follows a short read as an end of data, so
 * a download is read by a plain Python client; it writes what it reads to
 * `file`. Without `file` the client is a Node socket, for connections that
 * end before any byte arrives.
 */
function rawClient(port, path, file) {
  if (!file) {
    const socket = connect(port, '127.0.0.1');
    const client = { socket, bytes: 0, stop: () => socket.destroy() };
    client.ended = new Promise((ok) => {
      socket.on('data', (data) => (client.bytes += data.length));
      socket.on('end', () => ok('end'));
      socket.on('error', (error) => ok(error.code));
    });
    socket.write(`GET ${path} HTTP/1.0\r\nhost: 127.0.0.1\r\n\r\n`);
    return client;
  }
  const child = spawn('python3', ['-c', RAW_READER, String(port), path, file], { stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  child.stdout.on('data', (data) => (said += data));
  const ended = new Promise((ok) => child.on('exit', () => ok(said.trim())));
  return { ended, stop: () => child.kill('SIGKILL') };
}

const RAW_READER = `
import errno, socket, sys
connection = socket.create_connection(('127.0.0.1', int(sys.argv[1])), timeout=60)
connection.sendall(('GET %s HTTP/1.0\\r\\nhost: 127.0.0.1\\r\\n\\r\\n' % sys.argv[2]).encode())
with open(sys.argv[3], 'wb') as out:
    try:
        while True:
            data = connection.recv(1 << 20)
            if not data:
                print('end')
                break
            out.write(data)
            out.flush()
    except OSError as failure:
        print(errno.errorcode.get(failure.errno, str(failure)))
`;

/** curl downloading to a file; `exit` answers its exit code. */
function curlDownload(origin, file) {
  const child = spawn('curl', ['--silent', '--show-error', '--noproxy', '*', '--max-time', '60', '-o', file, `${origin}/download`], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (data) => (stderr += data));
  const exit = new Promise((ok) => child.on('exit', (code) => ok(code)));
  return { exit, stderr: () => stderr, stop: () => child.kill('SIGKILL') };
}

function fileSize(file) {
  try {
    return statSync(file).size;
  } catch {
    return 0;
  }
}

/** A program signed in to a fresh dev service, with a target to forward. */
async function startProgram() {
  const service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  const target = await startTarget();
  const app = await App.start();
  running.push(() => service.close(), () => target.close(), () => app.stop());
  await signIn(app, service);
  return { app, target };
}

/** Opens a new tab in the main window and answers its label once its app page is ready. */
async function openTab(app) {
  const opened = await app.invoke('main', 'macos_tabs_new');
  assert.ok(opened.ok, JSON.stringify(opened.value));
  const state = await app.invoke('main', 'macos_tabs_state');
  return state.value.selected;
}

/** Opens a second window and answers the label of its app page. */
async function openWindow(app) {
  const known = new Set((await app.windows()).map((window) => window.label));
  const opened = await app.invoke('main', 'macos_tabs_new_window');
  assert.ok(opened.ok, JSON.stringify(opened.value));
  const window = await waitFor(async () => (await app.windows()).find((w) => !known.has(w.label)), { what: 'the second window' });
  return window.label;
}

// Each cut: where the port is forwarded from, and how the download is cut.
const cuts = [
  {
    name: 'closing its tab',
    forwardFrom: openTab,
    cut: (app, label) => app.invoke('main', 'macos_tabs_close', { id: label }),
  },
  {
    name: 'closing a second window',
    forwardFrom: openWindow,
    cut: (app, label) => app.evalIn(label, "window.__CADRA_HOST__.invoke('macos_tabs_close'); return true").catch(() => {}),
  },
  {
    name: 'closing the last window, which quits the program',
    forwardFrom: async () => 'main',
    cut: async (app) => {
      await app.evalIn('main', "window.__CADRA_HOST__.invoke('macos_tabs_close'); return true").catch(() => {});
      const { code } = await app.exited;
      assert.equal(code, 0, app.output);
    },
  },
  {
    name: 'the death of the web process',
    forwardFrom: async () => 'main',
    cut: async (app) => {
      for (const pid of webProcesses(app)) process.kill(pid, 'SIGKILL');
    },
  },
];

describe('a close-delimited download through a port forwarded in the shipped pages', () => {
  for (const { name, forwardFrom, cut } of cuts) {
    it(`ends with a reset for curl and a raw client when cut by ${name}`, async () => {
      const { app, target } = await startProgram();
      const label = await forwardFrom(app);
      const origin = await forwardThroughPanel(app, target.port, label);
      const port = Number(new URL(origin).port);

      const file = join(work, `${label}-${Date.now()}`);
      const curl = curlDownload(origin, file);
      running.push(async () => curl.stop());
      const rawFile = `${file}-raw`;
      const raw = rawClient(port, '/download', rawFile);
      running.push(async () => raw.stop());
      await waitFor(() => fileSize(file) > MiB && fileSize(rawFile) > MiB, { what: 'both downloads to run', timeout: 30000 });

      await cut(app, label);
      const [curlCode, rawEnd] = await Promise.all([curl.exit, raw.ended]);
      const [curlBytes, rawBytes] = [fileSize(file), fileSize(rawFile)];
      assert.ok(CURL_CUT.includes(curlCode), `curl exited ${curlCode} with ${curlBytes} of ${BODY.length} bytes: ${curl.stderr()}`);
      assert.equal(rawEnd, 'ECONNRESET', `the raw client read ${rawBytes} of ${BODY.length} bytes`);
      assert.ok(rawBytes < BODY.length && curlBytes < BODY.length);
    });
  }

  it(`resets the connections beyond the ${PORT_LIMIT} a port holds`, async () => {
    const { app, target } = await startProgram();
    const port = Number(new URL(await forwardThroughPanel(app, target.port)).port);
    const clients = Array.from({ length: PORT_LIMIT + 6 }, () => rawClient(port, '/hold'));
    running.push(async () => clients.forEach((client) => client.stop()));
    const ends = clients.map(() => null);
    clients.forEach((client, index) => client.ended.then((how) => (ends[index] = how)));
    // Every admitted connection gets its answer's head; the others end.
    await waitFor(() => clients.every((client, index) => client.bytes > 0 || ends[index] !== null), {
      what: 'every connection to be answered or ended',
      timeout: 30000,
    });
    const refused = clients.filter((_, index) => ends[index] !== null);
    assert.equal(refused.length, 6, `ends: ${JSON.stringify(ends)}`);
    for (const client of refused) {
      assert.equal(await client.ended, 'ECONNRESET');
      assert.equal(client.bytes, 0);
    }
  });
});
