// How the Bridge stand-in repeats and answers the ends of a connection
// ("fin" and "close"), with its times scaled down: each end goes again until
// the app answers it, and one the app never answers ends the connection with
// a reset at both ends within the give-up time.

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { b64, FAST_TUNNEL_TIMING as TIMING, signInAsPage, sleep, startService, tcpServer } from './support.js';
import { startTunnel } from './tunnel-app.js';

const REMOTE = '127.0.0.2';

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE, tunnelTiming: TIMING });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

/**
 * A server that answers "ok" to each connection and ends its side, and
 * records how each connection's input ended: "end" or the error code.
 */
async function answeringServer() {
  const ends = [];
  const server = await tcpServer(REMOTE, (socket) => {
    const record = { end: null };
    ends.push(record);
    socket.on('data', () => {});
    socket.on('end', () => (record.end ??= 'end'));
    socket.on('error', (error) => (record.end ??= error.code));
    socket.end('ok');
  });
  return { server, ends };
}

/** Opens a connection and waits for the Bridge's "fin" of the server's answer. */
async function openedAndAnswered(tunnel) {
  const streamId = randomUUID();
  tunnel.stream.send({ type: 'open', streamId });
  const fin = await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
  return { streamId, fin };
}

const count = (tunnel, streamId, test) => tunnel.received.filter((m) => m.streamId === streamId && test(m)).length;

describe("the ends of a connection at the Bridge's side", () => {
  it('answers the app\'s "fin" once passed on to the server, and each repeat of it', async () => {
    const { server, ends } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    const { streamId } = await openedAndAnswered(tunnel);
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('request') });
    tunnel.stream.send({ type: 'fin', streamId, seq: 1 });
    const answer = (m) => m.type === 'ack' && m.fin === true;
    assert.deepEqual(await tunnel.next(answer), { type: 'ack', streamId, seq: 1, fin: true });
    tunnel.stream.send({ type: 'fin', streamId, seq: 1 });
    await sleep(200);
    assert.equal(count(tunnel, streamId, answer), 2);
    assert.equal(ends[0].end, 'end');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('sends its "fin" again until the app answers it, and not after', async () => {
    const { server } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    const { streamId, fin } = await openedAndAnswered(tunnel);
    await sleep(3 * TIMING.repeatAfterMs);
    assert.ok(count(tunnel, streamId, (m) => m.type === 'fin') >= 2);
    tunnel.stream.send({ type: 'ack', streamId, seq: fin.seq, fin: true });
    await sleep(100);
    const answered = count(tunnel, streamId, (m) => m.type === 'fin');
    await sleep(3 * TIMING.repeatAfterMs);
    assert.equal(count(tunnel, streamId, (m) => m.type === 'fin'), answered);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('answers the app\'s "close" and its repeats, and a message of a connection it no longer has, with "close"', async () => {
    const { server, ends } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    const { streamId } = await openedAndAnswered(tunnel);
    const closes = () => count(tunnel, streamId, (m) => m.type === 'close');
    tunnel.stream.send({ type: 'close', streamId });
    await tunnel.next((m) => m.type === 'close' && m.streamId === streamId);
    tunnel.stream.send({ type: 'close', streamId });
    await sleep(200);
    assert.equal(closes(), 2);
    assert.equal(ends[0].end, 'ECONNRESET', "the server's input had not ended: it reads a reset");
    // Once the record has gone, a "close" is not answered (the app does not
    // answer one of a connection it does not have either), other messages are.
    await sleep(TIMING.giveUpMs);
    tunnel.stream.send({ type: 'close', streamId });
    await sleep(200);
    assert.equal(closes(), 2);
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    await tunnel.next((m) => m.type === 'close' && m.streamId === streamId && closes() === 3);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // An app that never answers: its "fin" is sent again until the give-up
  // time, then the connection ends with a reset of the server's socket and a
  // "close" to the app, sent again until answered or the give-up time passes.
  it('ends a connection whose "fin" and then "close" go unanswered within the give-up time, with a reset at both ends', async () => {
    const { server, ends } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    const started = Date.now();
    const { streamId, fin } = await openedAndAnswered(tunnel);
    // The data is acknowledged, the "fin" never answered.
    tunnel.stream.send({ type: 'ack', streamId, seq: fin.seq });
    const close = await tunnel.next((m) => m.type === 'close' && m.streamId === streamId, 2 * TIMING.giveUpMs);
    const closedAfter = Date.now() - started;
    assert.ok(close);
    assert.ok(closedAfter >= TIMING.giveUpMs - 100 && closedAfter < TIMING.giveUpMs + 1000, `closed after ${closedAfter} ms`);
    assert.ok(count(tunnel, streamId, (m) => m.type === 'fin') >= 3, 'the "fin" went again meanwhile');
    await sleep(100);
    assert.equal(ends[0].end, 'ECONNRESET');
    await sleep(TIMING.giveUpMs + 200);
    const closes = count(tunnel, streamId, (m) => m.type === 'close');
    assert.ok(closes >= 3, `${closes} copies of the "close"`);
    await sleep(3 * TIMING.repeatAfterMs);
    assert.equal(count(tunnel, streamId, (m) => m.type === 'close'), closes, 'given up after the give-up time');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('answers "stop" and each repeat of it with "gone", and resets the server\'s connections of the tunnel', async () => {
    const { server, ends } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    await openedAndAnswered(tunnel);
    const gone = () => tunnel.received.filter((m) => m.type === 'gone').length;
    tunnel.stream.send({ type: 'stop' });
    await tunnel.next((m) => m.type === 'gone');
    tunnel.stream.send({ type: 'stop' });
    await tunnel.next(() => gone() === 2);
    await sleep(100);
    assert.equal(ends[0].end, 'ECONNRESET');
    await server.close();
  });

  it('sends its "close" again until the app answers with its own', async () => {
    const { server } = await answeringServer();
    const tunnel = await startTunnel(server.port);
    const { streamId } = await openedAndAnswered(tunnel);
    // Data never sent cannot be acknowledged: the Bridge closes.
    tunnel.stream.send({ type: 'ack', streamId, seq: 40 });
    await sleep(3 * TIMING.repeatAfterMs);
    const closes = () => count(tunnel, streamId, (m) => m.type === 'close');
    assert.ok(closes() >= 2);
    tunnel.stream.send({ type: 'close', streamId });
    await sleep(100);
    const answered = closes();
    await sleep(3 * TIMING.repeatAfterMs);
    assert.equal(closes(), answered, 'neither repeated nor the answer answered');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });
});
