// The Bridge stand-in with `baseProtocol`: it speaks the tunnel protocol as a
// Bridge that knows none of this service's answers to the ends of a
// connection does, so that the app is tested against such a Bridge too. It
// ends the server's input on the app's "fin" without answering it, answers
// neither "close" nor "stop" nor a message of a connection it no longer has,
// sends its own "close" once, and sends its "fin" again while it knows the
// connection.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { b64, FAST_TUNNEL_TIMING as TIMING, signInAsPage, sleep, startService, tcpServer } from './support.js';
import { startTunnel } from './tunnel-app.js';

const REMOTE = '127.0.0.2';

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE, tunnelTiming: TIMING, baseProtocol: true });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

/** A server that records how each connection's input ended, and answers "ok" once it has. */
async function server() {
  const ends = [];
  const listening = await tcpServer(REMOTE, (socket) => {
    const record = { end: null, data: '' };
    ends.push(record);
    socket.on('data', (chunk) => (record.data += chunk));
    socket.on('end', () => {
      record.end ??= 'end';
      socket.end('ok');
    });
    socket.on('error', (error) => (record.end ??= error.code));
  });
  return { listening, ends };
}

async function opened(tunnel) {
  const streamId = randomUUID();
  tunnel.stream.send({ type: 'open', streamId });
  await tunnel.next((m) => m.type === 'opened' && m.streamId === streamId);
  return streamId;
}

const count = (tunnel, streamId, type) => tunnel.received.filter((m) => m.streamId === streamId && m.type === type).length;

describe('the Bridge stand-in speaking only the base protocol', () => {
  it('says nothing of answers in "started", passes the app\'s "fin" on without answering it, and repeats its own while it knows the connection', async () => {
    const { listening, ends } = await server();
    const tunnel = await startTunnel(listening.port);
    assert.deepEqual(tunnel.received.find((m) => m.type === 'started'), { type: 'started' });
    const streamId = await opened(tunnel);
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('request') });
    tunnel.stream.send({ type: 'fin', streamId, seq: 1 });
    const fin = await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
    assert.equal(ends[0].end, 'end');
    assert.equal(ends[0].data, 'request');
    // The repeat of the data it has taken is answered, as the base protocol asks.
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('request') });
    await tunnel.next((m) => m.type === 'ack' && m.streamId === streamId && m.seq === 1 && count(tunnel, streamId, 'ack') >= 2);
    await sleep(3 * TIMING.repeatAfterMs);
    assert.ok(count(tunnel, streamId, 'fin') >= 2, 'its "fin" goes again');
    assert.ok(tunnel.received.every((m) => !(m.type === 'ack' && 'fin' in m)), 'no answer to a "fin"');
    // The app's acknowledgement of its data (with the field it does not know) ends it.
    tunnel.stream.send({ type: 'ack', streamId, seq: fin.seq, fin: true });
    await sleep(TIMING.lingerMs + 3 * TIMING.repeatCheckMs);
    const fins = count(tunnel, streamId, 'fin');
    await sleep(2 * TIMING.repeatAfterMs);
    assert.equal(count(tunnel, streamId, 'fin'), fins, 'forgotten once finished');
    tunnel.stream.send({ type: 'stop' });
    await listening.close();
  });

  it('answers neither "close", nor "stop", nor a message of a connection it does not have', async () => {
    const { listening, ends } = await server();
    const tunnel = await startTunnel(listening.port);
    const streamId = await opened(tunnel);
    tunnel.stream.send({ type: 'close', streamId });
    tunnel.stream.send({ type: 'close', streamId });
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    const other = await opened(tunnel);
    tunnel.stream.send({ type: 'stop' });
    tunnel.stream.send({ type: 'stop' });
    await sleep(300);
    assert.equal(ends[0].end, 'ECONNRESET');
    assert.equal(ends[1].end, 'ECONNRESET');
    assert.equal(count(tunnel, streamId, 'close') + count(tunnel, other, 'close'), 0);
    assert.equal(tunnel.received.filter((m) => m.type === 'gone').length, 0);
    await listening.close();
  });

  it('sends its own "close" once', async () => {
    const { listening } = await server();
    const tunnel = await startTunnel(listening.port);
    const streamId = await opened(tunnel);
    // Data never sent cannot be acknowledged: the Bridge closes.
    tunnel.stream.send({ type: 'ack', streamId, seq: 40 });
    await sleep(4 * TIMING.repeatAfterMs);
    assert.equal(count(tunnel, streamId, 'close'), 1);
    tunnel.stream.send({ type: 'stop' });
    await listening.close();
  });
});
