// An upload through a port forwarded in the shipped pages, as the remote
// server sees it. When the user deletes the forwarding mid-upload, the
// server used to read a clean end after part of the data, and could take it
// for the whole; it must read a connection reset. An upload that the client
// ends itself still ends cleanly at the server, with every byte.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { startDevService } from '../../../tools/dev-service/service.js';
import { App, waitFor } from '../support/app.js';
import { forwardThroughPanel, signIn } from '../support/shipped-forwarding.js';

const MiB = 1024 * 1024;
const TARGET_HOST = '127.0.0.2';
const PIECE = randomBytes(64 * 1024);

let service;
let target;
let app;
let localPort;
/** @type {Array<{bytes: number, end: Promise<string>}>} what the server saw of each connection, in order */
const uploads = [];

/**
 * A server that reads each connection to its end, and records how it ended:
 * "end" for a clean end, "reset" for a reset. Node reports a reset that
 * comes while data is still arriving as a clean end (its event loop takes
 * the hang-up after a partial read for the end of data), so a clean end is
 * checked with a write: the system refuses it on a connection that was reset
 * and takes it on one whose peer only ended its side.
 */
function startTarget() {
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    const upload = { bytes: 0, end: null };
    upload.end = new Promise((ok) => {
      socket.on('data', (chunk) => (upload.bytes += chunk.length));
      socket.on('end', () => socket.end('.', (error) => ok(error ? 'reset' : 'end')));
      socket.on('error', () => ok('reset'));
    });
    uploads.push(upload);
  });
  return new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, TARGET_HOST, () => ok(server));
  });
}

/**
 * Writes pieces to the forwarded port, with back-pressure, until `stop`
 * (given the bytes written) answers true; answers the bytes written.
 */
async function upload(socket, stop) {
  let written = 0;
  while (!stop(written) && !socket.destroyed) {
    written += PIECE.length;
    if (!socket.write(PIECE)) await new Promise((ok) => socket.once('drain', ok).once('close', ok));
  }
  return written;
}

function connect() {
  const socket = net.connect({ host: '127.0.0.1', port: localPort });
  socket.on('error', () => {});
  return new Promise((ok, fail) => {
    socket.once('connect', () => ok(socket));
    socket.once('error', fail);
  });
}

/**
 * The server's outcome of a connection, or "no end" when it has none within
 * the time. The panel's check of the remote port may reach the server as a
 * connection of its own, so each test names the one it made.
 */
function endOf(upload) {
  return Promise.race([upload.end, new Promise((ok) => setTimeout(() => ok('no end'), 20000))]);
}

/** The first connection the server saw from `seen` on that carried at least `bytes`. */
function uploadFrom(seen, bytes) {
  return uploads.slice(seen).find((upload) => upload.bytes >= bytes);
}

before(async () => {
  service = await startDevService({ port: 0, targetHost: TARGET_HOST });
  target = await startTarget();
  app = await App.start();
  await signIn(app, service);
  localPort = Number(new URL(await forwardThroughPanel(app, target.address().port)).port);
});
after(async () => {
  await app?.stop();
  if (target) await new Promise((ok) => target.close(() => ok()));
  await service?.close();
});

describe('an upload through a port forwarded from the shipped app page, as the remote server sees it', () => {
  it('ends cleanly with every byte when the client ends it', async () => {
    const seen = uploads.length;
    const socket = await connect();
    const written = await upload(socket, (bytes) => bytes >= 8 * MiB);
    socket.end();
    await waitFor(() => uploadFrom(seen, 1), { what: 'the upload at the server', timeout: 30000 });
    const mine = uploadFrom(seen, 1);
    assert.equal(await endOf(mine), 'end');
    assert.equal(mine.bytes, written);
    socket.destroy();
  });

  it('ends with a reset when the forwarding is deleted in the panel mid-upload', async () => {
    const seen = uploads.length;
    const socket = await connect();
    let stopped = false;
    const writing = upload(socket, () => stopped);
    await waitFor(() => uploadFrom(seen, 2 * MiB), { what: '2 MiB at the server', timeout: 30000 });
    const mine = uploadFrom(seen, 2 * MiB);
    await app.evalIn(
      'main',
      `const row = [...document.querySelectorAll('.preview-connection')]
         .find((r) => r.querySelector('.preview-remote')?.textContent === '${target.address().port}');
       row.querySelector('[data-preview-action="delete"]').click();
       return true;`,
    );
    const end = await endOf(mine);
    stopped = true;
    socket.destroy();
    await writing;
    assert.equal(end, 'reset', `the server read ${mine.bytes} bytes, then ${end}`);
  });
});
