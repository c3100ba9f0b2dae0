// The Bridge stand-in's side of the tunnel protocol, driven through the
// page's own stream module over the relay, against real TCP servers on
// 127.0.0.2 (so a "remote" port may share its number with a local one).

import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { openStream } from '../../../web/js/api/stream.js';
import { realtime } from '../../../web/js/api/realtime.js';
import { b64, closedPort, collectingStream, signInAsPage, sleep, startService, tcpServer } from './support.js';
import { startTunnel, takeLikeTheApp } from './tunnel-app.js';

const REMOTE = '127.0.0.2';
// A 64 KiB frame limit gives 16 KiB chunks, a 64 KiB acknowledgement size and
// a window of two acknowledgement sizes (128 KiB), small enough to fill in a
// test.
const FRAME_LIMIT = 65536;
const CHUNK = 16384;
const ACK = 65536;

const text = (data) => Buffer.from(data, 'base64').toString();

let service;
before(async () => {
  service = await startService({ targetHost: REMOTE, frameLimit: FRAME_LIMIT, maxTunnels: 2 });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

describe('tunnel host', () => {
  it('relays a connection both ways with sequence numbers, acknowledgements and fins', async () => {
    const server = await tcpServer(REMOTE, (socket) => socket.pipe(socket));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'opened' && m.streamId === streamId);
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('hello ') });
    tunnel.stream.send({ type: 'bytes', streamId, seq: 2, data: b64('world') });
    tunnel.stream.send({ type: 'fin', streamId, seq: 2 });
    const fin = await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
    const bytes = tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId);
    assert.deepEqual(bytes.map((m) => m.seq), bytes.map((_, i) => i + 1));
    assert.equal(bytes.map((m) => text(m.data)).join(''), 'hello world');
    assert.equal(fin.seq, bytes.length);
    const acks = tunnel.received.filter((m) => m.type === 'ack' && m.streamId === streamId);
    assert.equal(acks.at(-1).seq, 2);
    tunnel.stream.send({ type: 'stop' });
    tunnel.stream.close();
    await server.close();
  });

  it('answers a repeated message with the last written sequence number', async () => {
    const received = [];
    const server = await tcpServer(REMOTE, (socket) => socket.on('data', (d) => received.push(d.toString())));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'opened');
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('once') });
    await tunnel.next((m) => m.type === 'ack' && m.seq === 1);
    const acksBefore = tunnel.received.filter((m) => m.type === 'ack').length;
    tunnel.stream.send({ type: 'bytes', streamId, seq: 1, data: b64('once') });
    await tunnel.next(() => tunnel.received.filter((m) => m.type === 'ack').length > acksBefore);
    assert.equal(tunnel.received.filter((m) => m.type === 'ack').at(-1).seq, 1);
    assert.equal(received.join(''), 'once');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('reports a port with nothing listening as connection_refused', async () => {
    const tunnel = await startTunnel(await closedPort(REMOTE));
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    const error = await tunnel.next((m) => m.type === 'error');
    assert.deepEqual(error, { type: 'error', streamId, code: 'connection_refused' });
    tunnel.stream.send({ type: 'stop' });
  });

  it('answers gone for a tunnel it does not know', async () => {
    const tunnel = collectingStream(openStream, 'devbox', 'preview');
    tunnel.stream.send({ type: 'open', streamId: randomUUID() });
    assert.deepEqual(await tunnel.next((m) => m.type === 'gone'), { type: 'gone' });
  });

  it('pairs a tunnel over the limit but refuses its connections with tunnel_limit', async () => {
    const server = await tcpServer(REMOTE, () => {});
    const first = await startTunnel(server.port);
    const second = await startTunnel(server.port);
    const third = await startTunnel(server.port);
    const streamId = randomUUID();
    third.stream.send({ type: 'open', streamId });
    assert.deepEqual(await third.next((m) => m.type === 'error'), { type: 'error', streamId, code: 'tunnel_limit' });
    for (const tunnel of [first, second, third]) tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('keeps to two acknowledgement sizes ahead, and delivers the rest as acknowledgements come', async () => {
    // More than the window: the rest is read (and the server's end seen)
    // while it waits for an acknowledgement.
    const payload = Buffer.alloc(32 * CHUNK + 10000, 7);
    const server = await tcpServer(REMOTE, (socket) => socket.end(payload));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'opened');
    const sent = () => tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId);
    const window = (2 * ACK) / CHUNK;
    await tunnel.next(() => sent().length >= window);
    await sleep(400);
    assert.equal(Math.max(...sent().map((m) => m.seq)), window, 'no message beyond the window before an acknowledgement');
    // The app ends its side too: the socket now closes cleanly while data
    // still waits for the window, and that data must not be lost.
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    await sleep(200);
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK });
    const fin = await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
    assert.ok(data().equals(payload));
    assert.equal(fin.seq, Math.max(...sent().map((m) => m.seq)));
    assert.ok(sent().every((m) => Buffer.from(m.data, 'base64').length <= CHUNK));
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('sends unacknowledged data again after 1.5 s', async () => {
    const server = await tcpServer(REMOTE, (socket) => socket.write('ping'));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'bytes' && m.seq === 1);
    const started = Date.now();
    await tunnel.next(() => tunnel.received.filter((m) => m.type === 'bytes' && m.seq === 1).length === 2, 4000);
    assert.ok(Date.now() - started >= 1000, 'repeated only after its time');
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // A kept-alive connection answers small messages one at a time; the app
  // acknowledges only once per acknowledgement size, so without asking, the
  // window of 32 messages filled and every 32nd answer waited for a nudge.
  it('asks the app where it stands once half the window holds small messages', async () => {
    const pieces = 40;
    const server = await tcpServer(REMOTE, async (socket) => {
      for (let i = 0; i < pieces; i++) {
        socket.write(`piece ${String(i).padStart(2, '0')};`);
        await sleep(5);
      }
      socket.end();
    });
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK });
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
    const expected = Array.from({ length: pieces }, (_, i) => `piece ${String(i).padStart(2, '0')};`).join('');
    assert.equal(data().toString(), expected);
    const bytes = tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId);
    const firstRepeat = bytes.findIndex((m, i) => i > 0 && m.seq <= bytes[i - 1].seq);
    assert.ok(firstRepeat > 0, 'the Bridge asked before the window was full');
    assert.ok(bytes[firstRepeat - 1].seq < 32, `asked at message ${bytes[firstRepeat - 1].seq}`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('sends a bulk transfer in whole chunks, without repeats, as the app acknowledges', async () => {
    const payload = Buffer.alloc(2 * 1024 * 1024);
    for (let i = 0; i < payload.length; i += 4) payload.writeUInt32LE(i, i);
    // The server writes in small pieces, as a web server streaming a file does.
    const server = await tcpServer(REMOTE, async (socket) => {
      for (let at = 0; at < payload.length; at += 4096) {
        if (!socket.write(payload.subarray(at, at + 4096))) await new Promise((ok) => socket.once('drain', ok));
      }
      socket.end();
    });
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK });
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId, 20000);
    assert.ok(data().equals(payload));
    const bytes = tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId);
    assert.equal(new Set(bytes.map((m) => m.seq)).size, bytes.length, 'no message sent twice');
    assert.ok(bytes.length < payload.length / 8192, `${bytes.length} messages for ${payload.length} bytes`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // The app acknowledges the last part of a connection below one
  // acknowledgement size only with its answer to the "fin": the tail used to
  // be sent again every 1.5 s for 30 s, and then a "fin" that no answer stopped.
  it('sends neither the tail nor the "fin" again once the app has answered the "fin", and forgets the connection', async () => {
    const server = await tcpServer(REMOTE, (socket) => socket.end('tail'));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const ours = (type) => tunnel.received.filter((m) => m.type === type && m.streamId === streamId).length;
    tunnel.stream.send({ type: 'open', streamId });
    const fin = await tunnel.next((m) => m.type === 'fin' && m.streamId === streamId);
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    await tunnel.next((m) => m.type === 'ack' && m.streamId === streamId && m.fin === true && m.seq === 0);
    tunnel.stream.send({ type: 'ack', streamId, seq: fin.seq, fin: true });
    await sleep(500);
    const settled = { bytes: ours('bytes'), fin: ours('fin') };
    await sleep(2000);
    assert.deepEqual({ bytes: ours('bytes'), fin: ours('fin') }, settled, 'nothing more once answered');
    // Forgotten after the linger: the connection is gone there.
    await sleep(1500);
    tunnel.stream.send({ type: 'fin', streamId, seq: 0 });
    await tunnel.next((m) => m.type === 'close' && m.streamId === streamId);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // A local client that stops reading holds the app's writes up while the app
  // already has the whole window: sending all of it again every round, for
  // every such connection, buried the tunnel's other connections.
  it('sends only the oldest message again to an app whose writes are held up', async () => {
    const server = await tcpServer(REMOTE, (socket) => socket.end(Buffer.alloc(64 * CHUNK, 5)));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const taken = new Set();
    tunnel.onMessage = (message) => {
      if (message.type !== 'bytes' || message.streamId !== streamId) return;
      if (taken.has(message.seq)) tunnel.stream.send({ type: 'ack', streamId, seq: 0 });
      taken.add(message.seq);
    };
    tunnel.stream.send({ type: 'open', streamId });
    await tunnel.next((m) => m.type === 'bytes' && m.streamId === streamId);
    await sleep(4000);
    const seqs = tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId).map((m) => m.seq);
    const repeats = seqs.filter((seq, i) => seqs.indexOf(seq) !== i);
    assert.ok(repeats.length >= 1, 'asked again where the app stands');
    assert.deepEqual([...new Set(repeats)], [1], `sent: ${seqs.join(' ')}`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  it('sends the rest of a lost window again once the oldest turns out lost', async () => {
    const payload = Buffer.alloc(32 * CHUNK);
    for (let i = 0; i < payload.length; i += 4) payload.writeUInt32LE(i, i);
    const server = await tcpServer(REMOTE, (socket) => socket.end(payload));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK });
    // The first copy of every message of the first window is lost.
    const take = tunnel.onMessage;
    const seen = new Set();
    tunnel.onMessage = (message) => {
      const lost = message.type === 'bytes' && message.seq <= (2 * ACK) / CHUNK && !seen.has(message.seq);
      if (message.type === 'bytes') seen.add(message.seq);
      if (!lost) take(message);
    };
    tunnel.stream.send({ type: 'open', streamId });
    const started = Date.now();
    while (data().length < payload.length && Date.now() - started < 8000) await sleep(20);
    assert.ok(data().equals(payload), `${data().length} of ${payload.length} bytes`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });

  // Data that waits its turn at a slow app is not lost: sending the window
  // again every 1.5 s while acknowledgements still came buried a slow app in
  // repeats, and a 200 MiB download ended as a trickle.
  it('sends nothing again to an app that writes slowly but acknowledges as it goes', async () => {
    const payload = Buffer.alloc(16 * CHUNK, 3);
    const server = await tcpServer(REMOTE, (socket) => socket.end(payload));
    const tunnel = await startTunnel(server.port);
    const streamId = randomUUID();
    // An acknowledgement every second; the window takes two to write.
    const data = takeLikeTheApp(tunnel, streamId, { ack: ACK, writeMs: 250 });
    tunnel.stream.send({ type: 'open', streamId });
    const started = Date.now();
    while (data().length < payload.length && Date.now() - started < 10000) await sleep(20);
    assert.ok(data().equals(payload));
    // Once everything is written, the last part below one acknowledgement
    // size may be sent again to learn that it arrived; before, nothing.
    const seqs = tunnel.received.filter((m) => m.type === 'bytes' && m.streamId === streamId).map((m) => m.seq);
    assert.equal(new Set(seqs).size, seqs.length, `sent: ${seqs.join(' ')}`);
    tunnel.stream.send({ type: 'stop' });
    await server.close();
  });
});
