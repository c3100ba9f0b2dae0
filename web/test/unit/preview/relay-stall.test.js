// A forwarded connection that the Bridge leaves with a hole in its data, run
// through the page's tunnel client, its stream module and the development
// service's relay and Bridge, to a real TCP server. Only the native side of
// the preview port is scripted. Once a message of the connection is lost for
// good, the local client used to wait for it for ever with part of its data;
// the connection must instead be closed on both sides: the local socket and
// the Bridge's connection to the server.
import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, test } from 'node:test';
import { openStream, relayFrameBytes } from '../../../js/api/stream.js';
import { realtime } from '../../../js/api/realtime.js';
import { PortTunnel } from '../../../js/preview/port-tunnel.js';
import { signInAsPage, startService, tcpServer } from '../../../../tools/dev-service/test/support.js';
import { FakeBridge, FAST_TIMING, sleep } from './fake-tunnel.js';

const REMOTE = '127.0.0.2';
// 16 KiB messages to the page, acknowledged once per 64 KiB.
const FRAME_LIMIT = 65536;
const CHUNK = 16384;
const STALL_AFTER_MS = 1500;

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE, frameLimit: FRAME_LIMIT });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

/** Waits until `check` holds, at most `ms`. */
async function until(check, ms) {
  const deadline = Date.now() + ms;
  while (!check() && Date.now() < deadline) await sleep(20);
  return check();
}

test('a message that never comes closes the connection on both sides', async () => {
  const payload = Buffer.alloc(6 * CHUNK);
  for (let i = 0; i < payload.length; i += 4) payload.writeUInt32LE(i, i);
  // The server sends its answer and keeps the connection open, as a kept-alive
  // web server does: only a close from the Bridge ends it. The first
  // connection is the tunnel's port check.
  const connections = [];
  const server = await tcpServer(REMOTE, (socket) => {
    const connection = { closed: false };
    connections.push(connection);
    for (const event of ['end', 'close']) {
      socket.on(event, () => {
        connection.closed = true;
      });
    }
    socket.on('error', () => {});
    socket.write(payload);
  });
  const serverClosed = () => connections.length === 2 && connections[1].closed;
  // The third message of every forwarded connection is lost each time it is
  // sent; the port check's connection has none.
  const bridgeStandIn = service.bridges.get('devbox');
  bridgeStandIn.faults.dropToApp = (message) => message.type === 'bytes' && message.seq === 3;

  const native = new FakeBridge();
  native.timing = {
    ...FAST_TIMING,
    pairingTimeoutMs: 5000,
    portCheckTimeoutMs: 5000,
    repeatCheckMs: 100,
    repeatAfterMs: 1500,
    stallAfterMs: STALL_AFTER_MS,
  };
  const target = { port: server.port, pathname: '/', search: '', hash: '', displayUrl: `http://127.0.0.1:${server.port}/` };
  const tunnel = new PortTunnel({ device: 'devbox', target }, { ...native.environment(), openStream, relayFrameBytes });
  try {
    await tunnel.start();
    const streamId = randomUUID();
    native.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
    const written = () =>
      Buffer.concat(
        native
          .commands('preview_write')
          .filter((args) => args.streamId === streamId)
          .map((args) => Buffer.from(args.data, 'base64')),
      );
    const closedLocally = () =>
      native.commands('preview_close_socket').some((args) => args.streamId === streamId && args.reset === true);

    assert.ok(await until(() => written().length === 2 * CHUNK, 5000), `${written().length} bytes written before the hole`);
    assert.ok(await until(() => closedLocally() && serverClosed(), STALL_AFTER_MS + 4000), 'reset locally, closed remotely');
    assert.ok(written().equals(payload.subarray(0, 2 * CHUNK)), 'nothing written past the hole');
    assert.ok(await until(() => tunnel.streams.size === 0, 2000), 'the Bridge answered the "close"');
  } finally {
    bridgeStandIn.faults.dropToApp = null;
    await tunnel.close();
    await server.close();
  }
});
