// The relay of one local connection through a started tunnel: ordering,
// repeats, acknowledgements and credit, the budgets of the remote side, and
// the half-closes. The Bridge is scripted message by message.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { describe, test } from 'node:test';
import { FAST_TIMING, FakeBridge, settle, sleep } from './fake-tunnel.js';

const STREAM = 'aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee';
const data = (bytes, fill = 1) => Buffer.alloc(bytes, fill).toString('base64');

/** A started tunnel with one opened local connection. */
async function connection({ frameBytes = 1048576, timing = FAST_TIMING } = {}) {
  const bridge = new FakeBridge();
  bridge.frameBytes = frameBytes;
  bridge.timing = timing;
  const statuses = [];
  const traffic = [];
  const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text), onTraffic: (total) => traffic.push(total) });
  bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId: STREAM });
  bridge.reply({ type: 'opened', streamId: STREAM });
  const native = (event, fields) => bridge.emit(event, { tunnelId: tunnel.localId, streamId: STREAM, ...fields });
  const remote = (type, fields) => bridge.reply({ type, streamId: STREAM, ...fields });
  // How the local connection was closed: "reset" when its data could no
  // longer be complete, "in order" otherwise, or null while it is open.
  const localEnd = () => {
    const close = bridge.commands('preview_close_socket').find((args) => args.streamId === STREAM);
    if (!close) return null;
    return close.reset === true ? 'reset' : 'in order';
  };
  const toldBridge = () => bridge.sent('close').some((message) => message.streamId === STREAM);
  const resetOnBothSides = () => localEnd() === 'reset' && toldBridge();
  return { bridge, tunnel, statuses, traffic, native, remote, localEnd, toldBridge, resetOnBothSides };
}

describe('opening', () => {
  test('a native open sends "open"; "opened" grants the initial credit', async () => {
    const { bridge, tunnel, statuses } = await connection();
    assert.deepEqual(bridge.sent('open').at(-1), { type: 'open', streamId: STREAM });
    assert.deepEqual(bridge.commands('preview_credit'), [{ streamId: STREAM, bytes: 131072 }]);
    assert.deepEqual(statuses.slice(-3), [
      'Connecting to port 3000 on Dev computer',
      'Connected to port 3000 on Dev computer',
      'Loading http://127.0.0.1:3000/app?q=1#top',
    ]);
    await tunnel.close();
  });

  test('events of another tunnel or with a bad stream id are ignored', async () => {
    const { bridge, tunnel } = await connection();
    const opens = bridge.sent('open').length;
    bridge.emit('preview-socket-open', { tunnelId: 'other', streamId: 'bbbbbbbb-bbbb-4ccc-8ddd-eeeeeeeeeeee' });
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId: 'not-a-uuid' });
    assert.equal(bridge.sent('open').length, opens);
    assert.equal(tunnel.streams.size, 1);
    await tunnel.close();
  });

  test('an unanswered "open" is sent again', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId: STREAM });
    await sleep(80);
    assert.ok(bridge.sent('open').filter((m) => m.streamId === STREAM).length >= 2);
    await tunnel.close();
  });
});

describe('local bytes to the Bridge', () => {
  test('go out in order, without gaps, repeats or runaways', async () => {
    const { bridge, tunnel, native } = await connection();
    native('preview-socket-bytes', { seq: 2, data: data(2, 2) });
    assert.equal(bridge.sent('bytes').length, 0, 'waits for 1');
    native('preview-socket-bytes', { seq: 1, data: data(1, 1) });
    native('preview-socket-bytes', { seq: 1, data: data(5) });
    native('preview-socket-bytes', { seq: 36, data: data(3) });
    native('preview-socket-bytes', { seq: 3, data: data(3, 3) });
    // Reads that wait together go out together.
    assert.deepEqual(
      bridge.sent('bytes').map((m) => [m.seq, m.data]),
      [
        [1, Buffer.from([1, 2, 2]).toString('base64')],
        [2, data(3, 3)],
      ],
    );
    await tunnel.close();
  });

  test('bytes of a connection not yet opened are dropped', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId: STREAM });
    bridge.emit('preview-socket-bytes', { tunnelId: tunnel.localId, streamId: STREAM, seq: 1, data: data(4) });
    bridge.reply({ type: 'opened', streamId: STREAM });
    assert.equal(bridge.sent('bytes').length, 0);
    await tunnel.close();
  });

  test('acknowledgements return credit; a stale one changes nothing', async () => {
    const { bridge, tunnel, native, remote } = await connection();
    for (let seq = 1; seq <= 5; seq += 1) native('preview-socket-bytes', { seq, data: data(seq * 100) });
    remote('ack', { seq: 3 });
    remote('ack', { seq: 2 });
    remote('ack', { seq: 3 });
    await settle();
    assert.deepEqual(bridge.commands('preview_credit').slice(1), [{ streamId: STREAM, bytes: 600 }]);
    assert.deepEqual([...tunnel.streams.get(STREAM).outstanding.keys()], [4, 5]);
    await tunnel.close();
  });

  test('an acknowledgement of data never sent closes the connection', async () => {
    const { tunnel, native, remote, resetOnBothSides } = await connection();
    native('preview-socket-bytes', { seq: 1, data: data(10) });
    remote('ack', { seq: 2 });
    await settle();
    assert.ok(resetOnBothSides());
    assert.equal(tunnel.streams.size, 0);
    await tunnel.close();
  });

  test('unacknowledged bytes are sent again', async () => {
    const { bridge, tunnel, native } = await connection();
    native('preview-socket-bytes', { seq: 1, data: data(10) });
    await sleep(80);
    assert.ok(bridge.sent('bytes').filter((m) => m.seq === 1).length >= 2);
    await tunnel.close();
  });

  test('a full realtime socket pauses sending and repeats until it drains', async () => {
    const { bridge, tunnel, native } = await connection();
    bridge.channel.bufferedAmount = 262144;
    native('preview-socket-bytes', { seq: 1, data: data(10) });
    await sleep(20);
    assert.equal(bridge.sent('bytes').length, 0);
    bridge.channel.bufferedAmount = 262143;
    await sleep(20);
    assert.equal(bridge.sent('bytes').length, 1);
    bridge.channel.bufferedAmount = 300000;
    await sleep(80);
    assert.equal(bridge.sent('bytes').length, 1, 'no repeats while full');
    await tunnel.close();
  });

  test('outgoing data of a bad size closes the connection', async () => {
    const { tunnel, native, resetOnBothSides } = await connection();
    native('preview-socket-bytes', { seq: 1, data: data(16385) });
    await settle();
    assert.ok(resetOnBothSides());
    await tunnel.close();
  });

  test('a client that ends without sending produces "fin" 0 after its data', async () => {
    const { bridge, tunnel, native } = await connection();
    native('preview-socket-fin', { seq: 0 });
    assert.deepEqual(bridge.sent('fin'), [{ type: 'fin', streamId: STREAM, seq: 0 }]);
    await tunnel.close();
  });

  test('"fin" waits for the data before it', async () => {
    const { bridge, tunnel, native } = await connection();
    native('preview-socket-bytes', { seq: 2, data: data(2) });
    native('preview-socket-fin', { seq: 2 });
    assert.equal(bridge.sent('fin').length, 0);
    native('preview-socket-bytes', { seq: 1, data: data(1) });
    assert.deepEqual(
      bridge.channel.sent.slice(-2).map((m) => [m.type, m.seq, m.data]),
      [
        ['bytes', 1, data(3)],
        ['fin', 1, undefined],
      ],
    );
    await tunnel.close();
  });
});

describe('how far local bytes run ahead of the Bridge', () => {
  // A chatty client: many small reads, each its own native event.
  const SMALL = 64;
  const read = (n) => Buffer.alloc(SMALL, n % 256);

  test('never more than 32 messages unacknowledged; the reads that wait go out together as room comes', async () => {
    const { bridge, tunnel, native, remote } = await connection();
    for (let seq = 1; seq <= 100; seq += 1) native('preview-socket-bytes', { seq, data: read(seq).toString('base64') });
    assert.deepEqual(
      bridge.sent('bytes').map((m) => m.seq),
      Array.from({ length: 32 }, (_, i) => i + 1),
    );
    native('preview-socket-fin', { seq: 100 });
    assert.equal(bridge.sent('fin').length, 0, 'the "fin" waits behind the data');
    remote('ack', { seq: 2 });
    // Two messages of room: one holds all 68 reads that wait (16,384 bytes
    // hold 256 of them), and the "fin" follows it.
    assert.deepEqual(bridge.sent('fin'), [{ type: 'fin', streamId: STREAM, seq: 33 }]);
    const after = bridge.sent('bytes').slice(32);
    assert.equal(after.length, 1);
    assert.deepEqual(
      Buffer.from(after[0].data, 'base64'),
      Buffer.concat(Array.from({ length: 68 }, (_, i) => read(33 + i))),
    );
    await settle();
    remote('ack', { seq: 33 });
    await settle();
    assert.deepEqual(bridge.commands('preview_credit').slice(1), [
      { streamId: STREAM, bytes: 2 * SMALL },
      { streamId: STREAM, bytes: 98 * SMALL },
    ]);
    await tunnel.close();
  });

  test('messages lost on the way come again within the 32 the Bridge takes', async () => {
    const { bridge, tunnel, native, remote } = await connection();
    let seq = 0;
    // Nothing is acknowledged (the messages or the answers were lost): the
    // repeats and the reads that follow stay within the 32 all the same.
    for (; seq < 40; seq += 1) native('preview-socket-bytes', { seq: seq + 1, data: read(seq).toString('base64') });
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    for (; seq < 60; seq += 1) native('preview-socket-bytes', { seq: seq + 1, data: read(seq).toString('base64') });
    const sent = bridge.sent('bytes');
    assert.ok(sent.some((m, i) => m.seq === 1 && i > 0), 'the lost messages went again');
    assert.ok(Math.max(...sent.map((m) => m.seq)) <= 32, 'nothing beyond the 32 the Bridge takes');
    remote('ack', { seq: 32 });
    assert.equal(bridge.sent('bytes').at(-1).seq, 33, 'what waited goes once acknowledged');
    assert.equal(Buffer.from(bridge.sent('bytes').at(-1).data, 'base64').length, 28 * SMALL);
    await tunnel.close();
  });
});

describe('remote bytes to the local client', () => {
  /** Holds each preview_write until the test releases it. */
  function slowWrites(bridge) {
    const writes = [];
    bridge.handlers.preview_write = (args) =>
      new Promise((resolve) => {
        writes.push({ args, resolve });
      });
    return writes;
  }

  test('are written strictly one at a time, in order, the messages that are here in one piece', async () => {
    const { bridge, tunnel, remote, traffic } = await connection();
    const writes = slowWrites(bridge);
    remote('bytes', { seq: 2, data: data(2, 2) });
    remote('bytes', { seq: 3, data: data(3, 3) });
    await settle();
    assert.equal(writes.length, 0, 'waits for 1');
    remote('bytes', { seq: 1, data: data(1, 1) });
    await settle();
    remote('bytes', { seq: 4, data: data(4, 4) });
    for (const expected of [[1, 2, 2, 3, 3, 3], [4, 4, 4, 4]]) {
      await settle();
      assert.equal(writes.length, 1, 'one write in flight');
      assert.deepEqual([...Buffer.from(writes[0].args.data, 'base64')], expected);
      writes.shift().resolve(null);
    }
    await settle();
    assert.deepEqual(traffic, [1, 3, 6, 10]);
    await tunnel.close();
  });

  test('a repeat is answered with an acknowledgement of what was written', async () => {
    const { bridge, tunnel, remote } = await connection();
    remote('bytes', { seq: 1, data: data(10) });
    await settle();
    remote('bytes', { seq: 1, data: data(10) });
    assert.deepEqual(bridge.sent('ack'), [{ type: 'ack', streamId: STREAM, seq: 1 }]);
    assert.equal(bridge.commands('preview_write').length, 1);
    await tunnel.close();
  });

  test('acknowledgements are batched per acknowledgement size', async () => {
    const { bridge, tunnel, remote } = await connection({ frameBytes: 0 });
    for (let seq = 1; seq <= 8; seq += 1) remote('bytes', { seq, data: data(16384) });
    await sleep(10);
    assert.deepEqual(
      bridge.sent('ack').map((m) => m.seq),
      [4, 8],
    );
    await tunnel.close();
  });

  test('a message 33 ahead closes the connection', async () => {
    const { tunnel, remote, resetOnBothSides } = await connection();
    remote('bytes', { seq: 33, data: data(1) });
    assert.equal(tunnel.streams.size, 1, '32 ahead is allowed');
    remote('bytes', { seq: 34, data: data(1) });
    await settle();
    assert.ok(resetOnBothSides());
    await tunnel.close();
  });

  test('more than eight acknowledgement sizes held back closes the connection', async () => {
    const { bridge, tunnel, remote, resetOnBothSides } = await connection({ frameBytes: 0 });
    slowWrites(bridge);
    for (let seq = 2; seq <= 33; seq += 1) remote('bytes', { seq, data: data(16384) });
    remote('bytes', { seq: 33, data: data(16384) });
    assert.equal(tunnel.streams.size, 1, 'a repeat of a held message is no new data');
    remote('bytes', { seq: 1, data: data(16384) });
    await settle();
    assert.ok(resetOnBothSides());
    await tunnel.close();
  });

  test('pieces are as large as one write may be, and run on into the next message', async () => {
    const { bridge, tunnel, remote, traffic } = await connection();
    const writes = slowWrites(bridge);
    const whole = Buffer.alloc(250000 + 20000);
    for (let i = 0; i < whole.length; i += 1) whole[i] = i % 251;
    remote('bytes', { seq: 1, data: whole.subarray(0, 250000).toString('base64') });
    remote('bytes', { seq: 2, data: whole.subarray(250000).toString('base64') });
    const pieces = [];
    const trafficAfter = [];
    while (pieces.length < 17) {
      await settle();
      assert.equal(writes.length, 1);
      const { args, resolve } = writes.shift();
      pieces.push(Buffer.from(args.data, 'base64'));
      resolve(null);
      await settle();
      trafficAfter.push(traffic.at(-1) ?? 0);
    }
    await settle();
    assert.equal(writes.length, 0);
    // A long message goes in full pieces; its short tail runs on into the
    // next message.
    assert.deepEqual(
      pieces.map((piece) => piece.length),
      [...Array(16).fill(16384), whole.length - 16 * 16384],
    );
    assert.ok(Buffer.concat(pieces).equals(whole));
    assert.equal(trafficAfter[14], 0, 'a message counts as written only with its last byte');
    assert.equal(trafficAfter[15], 250000);
    assert.equal(trafficAfter[16], whole.length);
    await tunnel.close();
  });

  test('every piece is written as strict Base64, also from a message whose last group has stray bits', async () => {
    for (const length of [1, 16387]) {
      const { bridge, tunnel, remote } = await connection();
      const bytes = Buffer.alloc(length, 7);
      const text = bytes.toString('base64');
      // The symbol before the two padding symbols, with its unused low bits set.
      const loose = `${text.slice(0, -3)}${String.fromCharCode(text.charCodeAt(text.length - 3) + 1)}==`;
      remote('bytes', { seq: 1, data: loose });
      await settle();
      const written = bridge.commands('preview_write').map((args) => args.data);
      assert.ok(Buffer.concat(written.map((data) => Buffer.from(data, 'base64'))).equals(bytes), `${length} bytes`);
      for (const data of written) assert.equal(data, Buffer.from(data, 'base64').toString('base64'), `${length} bytes`);
      await tunnel.close();
    }
  });

  // A piece is made while the write before it is in flight, and several
  // connections write at once: a piece whose buffer a later piece reused
  // would change under the write that still holds it.
  test('pieces given as bytes keep their bytes until their write answers, with several connections at once', async () => {
    const bridge = new FakeBridge();
    /** @type {Array<{streamId: string, bytes: Uint8Array, copy: Buffer, resolve: Function}>} */
    const held = [];
    const nativeDataCommand = (command, fields, bytes) =>
      new Promise((resolve) => held.push({ command, streamId: fields.streamId, bytes, copy: Buffer.from(bytes), resolve }));
    const tunnel = await bridge.started({}, { nativeDataCommand });
    const streamIds = [1, 2, 3].map((i) => `aaaaaaaa-bbbb-4ccc-8ddd-00000000000${i}`);
    const sent = new Map();
    for (const streamId of streamIds) {
      bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
      bridge.reply({ type: 'opened', streamId });
      // Sizes that leave pieces starting inside a Base64 group, and a last
      // message whose last group has stray bits.
      const messages = [5000, 30001, 7, 16384, 20000, 1].map((size) => randomBytes(size));
      sent.set(streamId, Buffer.concat(messages));
      messages.forEach((bytes, i) => {
        let data = bytes.toString('base64');
        if (i === messages.length - 1) data = `${data[0]}${String.fromCharCode(data.charCodeAt(1) + 1)}==`;
        bridge.reply({ type: 'bytes', streamId, seq: i + 1, data });
      });
    }
    const written = new Map(streamIds.map((streamId) => [streamId, []]));
    await settle();
    for (let turn = 0; held.length > 0; turn += 1) {
      assert.equal(new Set(held.map((write) => write.streamId)).size, held.length, 'one write in flight per connection');
      for (const write of held) assert.ok(Buffer.from(write.bytes).equals(write.copy), 'a held piece kept its bytes');
      const [write] = held.splice(turn % held.length, 1);
      assert.equal(write.command, 'preview_write');
      written.get(write.streamId).push(write.copy);
      write.resolve(null);
      await settle();
    }
    for (const [streamId, pieces] of written) {
      assert.ok(pieces.every((piece) => piece.length >= 1 && piece.length <= 16384));
      assert.ok(Buffer.concat(pieces).equals(sent.get(streamId)), streamId);
    }
    assert.equal(bridge.commands('preview_write').length, 0, 'no write went as text');
    await tunnel.close();
  });

  test('a failed write closes the connection', async () => {
    const { bridge, tunnel, remote, resetOnBothSides } = await connection();
    bridge.handlers.preview_write = () => {
      throw 'Preview socket closed';
    };
    remote('bytes', { seq: 1, data: data(3) });
    await settle();
    assert.ok(resetOnBothSides());
    await tunnel.close();
  });
});

describe('ends of a connection', () => {
  test('a remote "fin" shuts the local write side down after the writes before it', async () => {
    // One write, and two: the second piece is taken while the first is written.
    for (const [bytes, pieces] of [
      [3, 1],
      [20000, 2],
    ]) {
      const { bridge, tunnel, remote } = await connection();
      let release;
      bridge.handlers.preview_write = () => new Promise((resolve) => (release = resolve));
      remote('bytes', { seq: 1, data: data(bytes) });
      remote('fin', { seq: 1 });
      for (let piece = 0; piece < pieces; piece += 1) {
        await settle();
        assert.equal(bridge.commands('preview_shutdown_write').length, 0, `${bytes} bytes, piece ${piece}`);
        release(null);
      }
      await settle();
      assert.equal(bridge.commands('preview_write').length, pieces);
      assert.deepEqual(bridge.commands('preview_shutdown_write'), [{ streamId: STREAM }]);
      await tunnel.close();
    }
  });

  test('a misplaced "fin" closes the connection', async () => {
    for (const [written, fin] of [
      [2, 0],
      [0, 34],
    ]) {
      const { tunnel, remote, resetOnBothSides } = await connection();
      for (let seq = 1; seq <= written; seq += 1) remote('bytes', { seq, data: data(1) });
      await settle();
      remote('fin', { seq: fin });
      await settle();
      assert.ok(resetOnBothSides(), `fin ${fin} after ${written}`);
      await tunnel.close();
    }
  });

  test('a connection that ended both ways closes in order and is forgotten once its "fin" is answered, without a "close"', async () => {
    const { bridge, tunnel, native, remote, toldBridge } = await connection();
    const finAnswers = () => bridge.sent('ack').filter((m) => m.streamId === STREAM && m.fin === true);
    remote('fin', { seq: 0 });
    await settle();
    assert.deepEqual(finAnswers(), [{ type: 'ack', streamId: STREAM, seq: 0, fin: true }], 'the remote "fin" is answered once passed on');
    native('preview-socket-fin', { seq: 0 });
    await settle();
    assert.deepEqual(bridge.commands('preview_close_socket'), [{ streamId: STREAM }]);
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.ok(bridge.sent('fin').filter((m) => m.streamId === STREAM).length >= 2, 'the local "fin" goes again');
    remote('fin', { seq: 0 });
    assert.equal(finAnswers().length, 2, 'a repeated remote "fin" is answered again');
    remote('ack', { seq: 0, fin: true });
    assert.equal(tunnel.streams.size, 0);
    assert.equal(toldBridge(), false);
    await tunnel.close();
  });

  test('a remote error reports, resets the local connection and does not tell the Bridge', async () => {
    for (const [code, status] of [
      ['connection_refused', 'Port 3000 is not listening on Dev computer'],
      ['reset', 'Remote preview service failed'],
    ]) {
      const { tunnel, statuses, remote, localEnd, toldBridge } = await connection();
      remote('bytes', { seq: 1, data: data(3) });
      await settle();
      remote('error', { code });
      assert.equal(statuses.at(-1), status);
      assert.equal(tunnel.streams.size, 0);
      assert.equal(localEnd(), 'reset', code);
      assert.equal(toldBridge(), false);
      await tunnel.close();
    }
  });

  // The Bridge drops a connection with "close" when it gives it up or its
  // server failed: the local client's answer is whole only if the remote
  // "fin" came with every message before it. Writes still held then go on.
  // The "close" is answered with one, so that the Bridge stops repeating it.
  test('a remote "close" resets the local connection unless the remote data came whole with its "fin"', async () => {
    const cases = [
      { name: 'data but no "fin"', messages: [['bytes', 1]], end: 'reset' },
      { name: '"fin" behind a missing message', messages: [['bytes', 1], ['fin', 2]], end: 'reset' },
      { name: 'data and "fin" written', messages: [['bytes', 1], ['fin', 1]], end: 'in order' },
      { name: 'data and "fin" still being written', messages: [['bytes', 1], ['bytes', 2], ['fin', 2]], end: 'in order', held: true },
    ];
    for (const { name, messages, end, held } of cases) {
      const { bridge, tunnel, remote, localEnd, toldBridge } = await connection();
      const writes = [];
      if (held) bridge.handlers.preview_write = () => new Promise((resolve) => writes.push(resolve));
      for (const [type, seq] of messages) remote(type, type === 'bytes' ? { seq, data: data(3, seq) } : { seq });
      await settle();
      remote('close', {});
      await settle();
      if (held) {
        assert.equal(localEnd(), null, `${name}: open while its writes are held`);
        while (writes.length > 0) {
          writes.shift()(null);
          await settle();
        }
        assert.deepEqual(bridge.commands('preview_shutdown_write'), [{ streamId: STREAM }], name);
      }
      assert.equal(localEnd(), end, name);
      assert.equal(bridge.sent('close').filter((m) => m.streamId === STREAM).length, 1, name);
      assert.equal(tunnel.streams.size, 0, name);
      await tunnel.close();
    }
  });

  test('a native close tells the Bridge and closes the local connection in order', async () => {
    const { tunnel, native, localEnd, toldBridge } = await connection();
    native('preview-socket-close', {});
    await settle();
    assert.equal(localEnd(), 'in order');
    assert.ok(toldBridge());
    await tunnel.close();
  });
});

// The local "fin" and "close" were sent once: one lost to a relay cut or an
// offline computer left the remote server waiting for the end for ever.
describe('ends sent again until answered', () => {
  test('a local "fin" goes again until the Bridge answers it, and the connection stays open for the remote data', async () => {
    const { bridge, tunnel, native, remote, localEnd } = await connection();
    const fins = () => bridge.sent('fin').filter((m) => m.streamId === STREAM);
    native('preview-socket-fin', { seq: 0 });
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.ok(fins().length >= 2);
    assert.ok(fins().every((m) => m.seq === 0));
    remote('ack', { seq: 0, fin: true });
    const answered = fins().length;
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.equal(fins().length, answered, 'not after the answer');
    assert.equal(localEnd(), null);
    assert.equal(tunnel.streams.size, 1);
    await tunnel.close();
  });

  // The local socket is closed once both directions have ended; credit
  // granted to it then failed, and the failure sent a "close" that reset the
  // remote server's connection before it had the whole request.
  test('data acknowledged after both directions ended grants no credit and closes nothing', async () => {
    const { bridge, tunnel, native, remote, localEnd, toldBridge } = await connection();
    bridge.handlers.preview_credit = (args) => {
      if (localEnd()) throw 'Preview socket closed';
      return null;
    };
    native('preview-socket-bytes', { seq: 1, data: data(5) });
    native('preview-socket-fin', { seq: 1 });
    remote('fin', { seq: 0 });
    await settle();
    assert.equal(localEnd(), 'in order');
    remote('ack', { seq: 1 });
    await settle();
    assert.equal(bridge.commands('preview_credit').length, 1, 'only the initial credit');
    assert.equal(toldBridge(), false);
    remote('ack', { seq: 1, fin: true });
    assert.equal(tunnel.streams.size, 0);
    await tunnel.close();
  });

  test('an answer to a "fin" not yet sent, or to a "fin" at another place, answers nothing', async () => {
    const { bridge, tunnel, native, remote } = await connection();
    remote('ack', { seq: 0, fin: true });
    native('preview-socket-bytes', { seq: 1, data: data(5) });
    native('preview-socket-fin', { seq: 1 });
    remote('ack', { seq: 0, fin: true });
    const sent = bridge.sent('fin').length;
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.ok(bridge.sent('fin').length > sent);
    await tunnel.close();
  });

  test('a "close" goes again until the Bridge answers with its own, and the record then goes', async () => {
    const { bridge, tunnel, native, localEnd } = await connection();
    bridge.answersClose = false;
    const closes = () => bridge.sent('close').filter((m) => m.streamId === STREAM);
    native('preview-socket-close', {});
    assert.equal(localEnd(), 'in order', 'the local connection closes at once');
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.ok(closes().length >= 2);
    bridge.reply({ type: 'close', streamId: STREAM });
    assert.equal(tunnel.streams.size, 0);
    const answered = closes().length;
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.equal(closes().length, answered, 'neither repeated nor the answer answered');
    await tunnel.close();
  });

  test('a port check closes its remote connection until the Bridge answers', async () => {
    const bridge = new FakeBridge();
    bridge.answersClose = false;
    const tunnel = await bridge.started();
    const [probe] = bridge.probes;
    await sleep(FAST_TIMING.repeatAfterMs * 3);
    assert.ok(bridge.sent('close').filter((m) => m.streamId === probe).length >= 2);
    bridge.reply({ type: 'close', streamId: probe });
    assert.equal(tunnel.streams.size, 0);
    await tunnel.close();
  });
});

// The Bridge may lose a message for good, or the whole connection, without a
// word: the local client used to wait for the rest of its data for ever.
describe('a connection the Bridge leaves stalled', () => {
  const STALL_AFTER_MS = 150;
  const stalling = () => connection({ timing: { ...FAST_TIMING, stallAfterMs: STALL_AFTER_MS } });

  test('is reset on both sides once it has waited the stall time', async () => {
    const cases = {
      'remote data behind a missing message': ({ remote }) => remote('bytes', { seq: 2, data: data(5) }),
      'a remote "fin" behind a missing message': ({ remote }) => remote('fin', { seq: 1 }),
      'local data that is never acknowledged': ({ native }) => native('preview-socket-bytes', { seq: 1, data: data(5) }),
    };
    for (const [name, stall] of Object.entries(cases)) {
      const side = await stalling();
      stall(side);
      await sleep(STALL_AFTER_MS / 2);
      assert.equal(side.tunnel.streams.size, 1, `${name}: open before its time`);
      await sleep(STALL_AFTER_MS + 100);
      assert.ok(side.resetOnBothSides(), name);
      await side.tunnel.close();
    }
  });

  test('an "open" that is never answered ends with a "close" within the stall time', async () => {
    const unopened = new FakeBridge();
    unopened.timing = { ...FAST_TIMING, stallAfterMs: STALL_AFTER_MS };
    const quiet = await unopened.started();
    quiet.relay.nativeOpen({ tunnelId: quiet.localId, streamId: STREAM });
    await sleep(STALL_AFTER_MS / 2);
    assert.equal(unopened.sent('close').filter((m) => m.streamId === STREAM).length, 0);
    await sleep(STALL_AFTER_MS + 100);
    assert.deepEqual(unopened.commands('preview_close_socket'), [{ streamId: STREAM, reset: true }]);
    assert.ok(unopened.sent('close').some((m) => m.streamId === STREAM));
    assert.equal(quiet.streams.size, 0, 'the answered "close" ends the record');
    await quiet.close();
  });
  test('a "close" that is never answered is given up after the stall time', async () => {
    const { bridge, tunnel, native } = await stalling();
    bridge.answersClose = false;
    native('preview-socket-close', {});
    await sleep(STALL_AFTER_MS / 2);
    assert.equal(tunnel.streams.size, 1);
    await sleep(STALL_AFTER_MS / 2 + 100);
    assert.equal(tunnel.streams.size, 0);
    const sent = bridge.sent('close').length;
    await sleep(FAST_TIMING.repeatAfterMs * 2);
    assert.equal(bridge.sent('close').length, sent);
    await tunnel.close();
  });

  test('is not while the Bridge answers every repeat of local data', async () => {
    const { tunnel, native, remote } = await stalling();
    native('preview-socket-bytes', { seq: 1, data: data(5) });
    native('preview-socket-bytes', { seq: 2, data: data(5) });
    remote('ack', { seq: 1 });
    for (let i = 0; i < 6; i += 1) {
      await sleep(STALL_AFTER_MS / 2);
      remote('ack', { seq: 1 });
    }
    assert.equal(tunnel.streams.size, 1);
    await tunnel.close();
  });

  test('is not while the local client is slow to take what came before the gap', async () => {
    const { bridge, tunnel, remote } = await stalling();
    const writes = [];
    bridge.handlers.preview_write = () => new Promise((resolve) => writes.push(resolve));
    remote('bytes', { seq: 1, data: data(5) });
    remote('bytes', { seq: 3, data: data(5) });
    await sleep(2 * STALL_AFTER_MS);
    assert.equal(tunnel.streams.size, 1, 'its write is still in flight');
    writes.shift()(null);
    await sleep(STALL_AFTER_MS / 2);
    assert.equal(tunnel.streams.size, 1, 'the gap is timed from when the write ended');
    remote('bytes', { seq: 2, data: data(5) });
    for (let i = 0; i < 2; i += 1) {
      await sleep(5);
      writes.shift()?.(null);
    }
    await sleep(STALL_AFTER_MS + 100);
    assert.equal(tunnel.streams.size, 1, 'a filled gap does not count');
    await tunnel.close();
  });
});

// The stall check counted a "fin" without its answer as unanswered data, and
// only an acknowledgement moved its clock. A Bridge that speaks only the base
// protocol has no answer to "fin": every half-closed connection still open
// after the stall time was reset, its server's data still coming or about to.
describe('a half-closed connection', () => {
  const STALL_AFTER_MS = 150;
  /** A connection to a Bridge that answers "fin" (`answers`) or speaks only the base protocol. */
  async function halfClosed(answers, { withData = false } = {}) {
    const bridge = new FakeBridge();
    bridge.timing = { ...FAST_TIMING, stallAfterMs: STALL_AFTER_MS };
    bridge.endsAnswered = answers;
    const tunnel = await bridge.started();
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId: STREAM });
    bridge.reply({ type: 'opened', streamId: STREAM });
    const native = (event, fields) => bridge.emit(event, { tunnelId: tunnel.localId, streamId: STREAM, ...fields });
    const remote = (type, fields) => bridge.reply({ type, streamId: STREAM, ...fields });
    if (withData) {
      native('preview-socket-bytes', { seq: 1, data: data(5, 7) });
      remote('ack', { seq: 1 });
    }
    native('preview-socket-fin', { seq: withData ? 1 : 0 });
    const mine = (type) => bridge.sent(type).filter((m) => m.streamId === STREAM);
    const localEnd = () => {
      const close = bridge.commands('preview_close_socket').find((args) => args.streamId === STREAM);
      return close ? (close.reset ? 'reset' : 'in order') : null;
    };
    return { bridge, tunnel, native, remote, mine, localEnd };
  }

  test('to a Bridge without an answer to "fin" stays open while its server is silent, and is not reset', async () => {
    for (const withData of [false, true]) {
      const side = await halfClosed(false, { withData });
      // The Bridge answers each probe (a repeat of the data it has taken) as the base protocol does.
      const probes = () => side.mine('bytes').length - 1;
      let answered = 0;
      const answering = setInterval(() => {
        if (probes() > answered) side.remote('ack', { seq: 1 });
        answered = probes();
      }, 5);
      await sleep(3 * STALL_AFTER_MS);
      clearInterval(answering);
      assert.equal(side.localEnd(), null, `with data: ${withData}`);
      assert.equal(side.mine('close').length, 0);
      assert.equal(side.tunnel.streams.size, 1);
      const fins = side.mine('fin').length;
      assert.ok(fins >= 1 && fins <= 6, `${fins} "fin"`);
      assert.ok(side.mine('fin').every((m) => m.seq === (withData ? 1 : 0)));
      if (withData) assert.ok(probes() >= 1 && fins <= 2, 'the answered probe ends the repeats');
      await sleep(2 * FAST_TIMING.repeatAfterMs);
      assert.equal(side.mine('fin').length, fins, 'no "fin" once the repeats are over');
      // The server answers at last, and the connection ends in order.
      side.remote('bytes', { seq: 1, data: data(4, 9) });
      side.remote('fin', { seq: 1 });
      await settle();
      assert.equal(side.localEnd(), 'in order');
      assert.equal(side.tunnel.streams.size, 0);
      await side.tunnel.close();
    }
  });

  test('is not reset while the Bridge still sends on it, whether it answers "fin" or not', async () => {
    for (const answers of [false, true]) {
      const side = await halfClosed(answers, { withData: true });
      for (let seq = 1; seq <= 8; seq += 1) {
        await sleep(STALL_AFTER_MS / 2);
        side.remote('bytes', { seq, data: data(4, seq) });
      }
      assert.equal(side.localEnd(), null, `answers "fin": ${answers}`);
      assert.equal(side.tunnel.streams.size, 1);
      await side.tunnel.close();
    }
  });

  // A Bridge that has lost the connection says nothing more about it: it is
  // found by what it leaves unanswered, a probe or, once it has shown that it
  // answers "fin", the "fin" itself.
  test('is reset on both sides when the Bridge says nothing for the stall time while its answer waits', async () => {
    const cases = [
      { name: 'a probe behind the "fin", to a Bridge without an answer to "fin"', answers: false, withData: true },
      { name: 'a "fin" to a Bridge that says in "started" that it answers "fin"', answers: true, withData: false },
    ];
    for (const { name, answers, withData } of cases) {
      const side = await halfClosed(answers, { withData });
      await sleep(STALL_AFTER_MS / 2);
      assert.equal(side.localEnd(), null, `${name}: open before its time`);
      await sleep(STALL_AFTER_MS + 100);
      assert.equal(side.localEnd(), 'reset', name);
      assert.ok(side.mine('close').length >= 1, name);
      if (!answers) assert.ok(side.mine('bytes').length >= 2, `${name}: the probe went`);
      await side.tunnel.close();
    }
  });

  test('learns from the first answer to a "fin" that the Bridge answers "fin"', async () => {
    const side = await halfClosed(false);
    side.native('preview-socket-fin', { seq: 0 });
    assert.equal(side.tunnel.bridgeAnswersFin, false);
    side.remote('ack', { seq: 0, fin: true });
    assert.equal(side.tunnel.bridgeAnswersFin, true);
    // A second connection now waits for that answer, and is reset without it.
    const second = 'aaaaaaaa-bbbb-4ccc-8ddd-ffffffffffff';
    side.bridge.emit('preview-socket-open', { tunnelId: side.tunnel.localId, streamId: second });
    side.bridge.reply({ type: 'opened', streamId: second });
    side.bridge.emit('preview-socket-fin', { tunnelId: side.tunnel.localId, streamId: second, seq: 0 });
    await sleep(STALL_AFTER_MS + 100);
    assert.deepEqual(side.bridge.commands('preview_close_socket').find((args) => args.streamId === second), { streamId: second, reset: true });
    assert.equal(side.localEnd(), null, 'the answered one stays open');
    await side.tunnel.close();
  });

  test('that ended both ways, to a Bridge without an answer to "fin", goes once its repeats are over, without a "close"', async () => {
    const side = await halfClosed(false);
    side.remote('fin', { seq: 0 });
    await settle();
    assert.equal(side.localEnd(), 'in order');
    assert.equal(side.tunnel.streams.size, 1, 'kept while its "fin" goes again');
    await sleep(STALL_AFTER_MS + 100);
    assert.equal(side.tunnel.streams.size, 0);
    assert.equal(side.mine('close').length, 0);
    await side.tunnel.close();
  });
});
