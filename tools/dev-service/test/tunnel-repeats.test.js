// When the Bridge stand-in sends data again, gives a connection up, and
// forgets a finished one, with its times scaled down (a tenth, roughly) so
// that an app slower than those times fits in a short test.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { FAST_TUNNEL_TIMING as TIMING, signInAsPage, sleep, startService, tcpServer } from './support.js';
import { startTunnel, takeLikeTheApp } from './tunnel-app.js';

const REMOTE = '127.0.0.2';
// 16 KiB messages, acknowledged once per 64 KiB; a window of 128 KiB.
const FRAME_LIMIT = 65536;
const CHUNK = 16384;
const ACK = 65536;

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE, frameLimit: FRAME_LIMIT, tunnelTiming: TIMING });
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

function countingPayload(bytes) {
  const payload = Buffer.alloc(bytes);
  for (let i = 0; i < payload.length; i += 4) payload.writeUInt32LE(i, i);
  return payload;
}

describe('tunnel host repeats', () => {
  // An app that writes 64 KB/s acknowledges every second, and takes two to
  // write the window. It used to be cut once its oldest message was 1.5 s
  // old, although acknowledgements kept coming, and to be sent the rest of
  // its window again after every answer to a repeat.
  it('keeps a slow steady reader, and sends it less again than it writes', async () => {
    const payload = countingPayload(24 * CHUNK);
    const server = await tcpServer(REMOTE, (socket) => {
      socket.on('error', () => {});
      socket.end(payload);
    });
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK, writeMs: 250 });
    tunnel.stream.send({ type: 'open', streamId });
    const closed = () => tunnel.received.some((m) => m.type === 'close' && m.streamId === streamId);
    await until(() => data().length === payload.length || closed(), 12000);
    assert.ok(!closed(), `given up after ${data().length} bytes`);
    assert.ok(data().equals(payload));
    const seen = new Set();
    let repeated = 0;
    for (const m of tunnel.received) {
      if (m.type !== 'bytes' || m.streamId !== streamId) continue;
      if (seen.has(m.seq)) repeated += Buffer.from(m.data, 'base64').length;
      seen.add(m.seq);
    }
    assert.ok(repeated < payload.length, `${repeated} bytes sent again for ${payload.length}`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // A fast app that goes a repeat time without acknowledging has lost data;
  // its answer to the repeat of the oldest message brings the rest of the
  // window at once, not one message per repeat round.
  it('sends a fast app the rest of a window lost mid-transfer with its first answer', async () => {
    const payload = countingPayload(32 * CHUNK);
    const server = await tcpServer(REMOTE, (socket) => socket.end(payload));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK });
    const take = tunnel.onMessage;
    const seen = new Set();
    tunnel.onMessage = (message) => {
      const ours = message.type === 'bytes' && message.streamId === streamId;
      const lost = ours && message.seq >= 15 && message.seq <= 20 && !seen.has(message.seq);
      if (ours) seen.add(message.seq);
      if (!lost) take(message);
    };
    tunnel.stream.send({ type: 'open', streamId });
    await until(() => data().length === payload.length, 8000);
    assert.ok(data().equals(payload), `${data().length} of ${payload.length} bytes`);
    const copies = new Map();
    for (const m of tunnel.received) {
      if (m.type === 'bytes' && m.streamId === streamId) copies.set(m.seq, (copies.get(m.seq) ?? 0) + 1);
    }
    const sentThrice = [...copies].filter(([, count]) => count > 2).map(([seq]) => seq);
    assert.deepEqual(sentThrice, [], 'no message sent a third time');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('gives up a connection whose app stops answering', async () => {
    const server = await tcpServer(REMOTE, (socket) => socket.write(Buffer.alloc(CHUNK, 1)));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'bytes' && m.streamId === streamId);
    const started = Date.now();
    await tunnel.next((m) => m.type === 'close' && m.streamId === streamId, 5000);
    const waited = Date.now() - started;
    assert.ok(waited >= TIMING.giveUpMs - 100, `gave up after ${waited} ms`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // Both directions end while a slow app is still writing the first message,
  // and the last message is lost: the connection used to be forgotten a
  // moment later with that message never sent again.
  it('sends a lost last message to a slow app before it forgets the connection', async () => {
    const payload = countingPayload(5 * CHUNK);
    const server = await tcpServer(REMOTE, (socket) => socket.end(payload));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK, writeMs: 500 });
    const take = tunnel.onMessage;
    let lost = false;
    tunnel.onMessage = (message) => {
      if (message.type === 'bytes' && message.streamId === streamId && message.seq === 5 && !lost) lost = true;
      else take(message);
    };
    tunnel.stream.send({ type: 'open', streamId });
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    await until(() => data().length === payload.length, 8000);
    assert.ok(lost);
    assert.ok(data().equals(payload), `${data().length} of ${payload.length} bytes`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });
});
