// How the Bridge stand-in ends its socket to the remote server when a
// connection goes: the server must tell a cut upload from a whole one. Real
// TCP servers on 127.0.0.2, driven through the page's own stream module over
// the relay.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { signInAsPage, startService, tcpServer } from './support.js';
import { startTunnel } from './tunnel-app.js';

const REMOTE = '127.0.0.2';
const PIECE = Buffer.alloc(16384, 7);
const PIECES = 8;

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

/**
 * A server that reads one connection to its end, starting after `pauseMs`:
 * answers how it ended ("end" or the error code) and how many bytes it read.
 */
async function readingServer(pauseMs) {
  let settle;
  const outcome = new Promise((resolve) => (settle = resolve));
  const server = await tcpServer(REMOTE, (socket) => {
    let bytes = 0;
    if (pauseMs > 0) {
      socket.pause();
      setTimeout(() => socket.resume(), pauseMs);
    }
    socket.on('data', (chunk) => (bytes += chunk.length));
    socket.on('end', () => settle({ end: 'end', bytes }));
    socket.on('error', (error) => settle({ end: error.code, bytes }));
  });
  return { server, outcome };
}

describe("the remote server's socket when a connection ends", () => {
  // Each case uploads `pieces` messages (PIECES unless it says), then ends
  // the connection its way.
  const cases = [
    { name: '"close" before the app\'s "fin"', end: 'ECONNRESET', finish: (send) => send({ type: 'close' }) },
    { name: 'the tunnel stopped before the app\'s "fin"', end: 'ECONNRESET', finish: (send) => send({ type: 'stop' }, false) },
    {
      name: 'a message that breaks the rules before the app\'s "fin"',
      end: 'ECONNRESET',
      finish: (send) => send({ type: 'bytes', seq: PIECES + 40, data: PIECE.toString('base64') }),
    },
    {
      name: '"close" after the app\'s "fin" and all its data',
      end: 'end',
      finish: (send) => {
        send({ type: 'fin', seq: PIECES });
        send({ type: 'close' });
      },
    },
    // Far more than the sockets' buffers hold is still queued in the Bridge
    // when the "close" comes; it is written before the end.
    {
      name: '"close" right after the app\'s "fin", to a server slow to read',
      end: 'end',
      pieces: 400,
      pauseMs: 500,
      finish: (send, pieces) => {
        send({ type: 'fin', seq: pieces });
        send({ type: 'close' });
      },
    },
  ];
  for (const { name, end, finish, pieces = PIECES, pauseMs = 0 } of cases) {
    it(`${name}: the server reads ${end === 'end' ? 'a clean end after all the data' : 'a reset'}`, async () => {
      const { server, outcome } = await readingServer(pauseMs);
      const tunnel = await startTunnel(server.port);
      const streamId = randomUUID();
      const send = (message, ofStream = true) => tunnel.stream.send(ofStream ? { ...message, streamId } : message);
      send({ type: 'open' });
      await tunnel.next((m) => m.type === 'opened' && m.streamId === streamId);
      for (let seq = 1; seq <= pieces; seq += 1) send({ type: 'bytes', seq, data: PIECE.toString('base64') });
      if (pauseMs === 0) await tunnel.next((m) => m.type === 'ack' && m.streamId === streamId && m.seq === pieces);
      finish(send, pieces);
      const result = await Promise.race([outcome, new Promise((resolve) => setTimeout(() => resolve('no end'), 10000).unref())]);
      assert.deepEqual(result, { end, bytes: pieces * PIECE.length });
      send({ type: 'stop' }, false);
      tunnel.stream.close();
      await server.close();
    });
  }
});
