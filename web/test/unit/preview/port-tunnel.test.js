// The port tunnel as a whole: pairing, the check of the remote port, the
// start of the native tunnel, losses and reconnects, and closing. The Bridge
// and the native side are scripted (fake-tunnel.js); timers are short.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import { FAST_TIMING, FakeBridge, settle, sleep } from './fake-tunnel.js';

const NATIVE_EVENTS = [
  'preview-socket-open',
  'preview-socket-bytes',
  'preview-socket-fin',
  'preview-socket-close',
  'preview-listener-closed',
];

describe('starting a tunnel', () => {
  test('pairs, probes the port, listens, resets once and starts the native tunnel in that order', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = bridge.tunnel({ onStatus: (text) => statuses.push(text) });
    const address = await tunnel.start();

    assert.equal(address, 'http://127.0.0.1:3000/app?q=1#top');
    assert.equal(bridge.channels.length, 1);
    assert.equal(bridge.channel.channel, 'preview');
    assert.equal(bridge.channel.id, tunnel.tunnelId);
    const [start, open, close] = bridge.channel.sent;
    assert.deepEqual(start, { type: 'start', port: 3000 });
    assert.equal(open.type, 'open');
    assert.deepEqual(close, { type: 'close', streamId: open.streamId });
    assert.deepEqual([...bridge.listeners.keys()], NATIVE_EVENTS);
    assert.deepEqual(
      bridge.calls.map((call) => call.command),
      ['reset-once', 'preview_start'],
    );
    assert.deepEqual(bridge.commands('preview_start')[0], { tunnelId: tunnel.localId, preferredPort: 3000, mode: 'strict' });
    assert.deepEqual(statuses, [
      'Checking port 3000 on Dev computer…',
      'Opening http://127.0.0.1:3000/app?q=1#top on Dev computer',
    ]);
    await tunnel.close();
  });

  test('repeats "start" until the pairing times out', async () => {
    const bridge = new FakeBridge();
    bridge.pairing = 'silent';
    const tunnel = bridge.tunnel();
    await assert.rejects(tunnel.start(), { message: 'Preview pairing timed out' });
    // Repeated, not counted exactly: a loaded machine stretches the 20 ms
    // interval against the 120 ms deadline.
    assert.ok(bridge.sent('start').length >= 2, `${bridge.sent('start').length} starts`);
    assert.equal(bridge.sent('stop').length, 1);
    assert.equal(bridge.commands('preview_start').length, 0);
    assert.equal(tunnel.closed, true);
  });

  test('a second start is refused', async () => {
    const bridge = new FakeBridge();
    const tunnel = bridge.tunnel();
    const first = tunnel.start();
    await assert.rejects(tunnel.start(), { message: 'Preview already started' });
    await first;
    await tunnel.close();
  });

  const probeCases = [
    ['connection refused', (id) => ({ type: 'error', streamId: id, code: 'connection_refused' }), 'Port 3000 is not listening on Dev computer'],
    ['another error', (id) => ({ type: 'error', streamId: id, code: 'connect_failed' }), 'Could not connect to port 3000 on Dev computer'],
    ['a close', (id) => ({ type: 'close', streamId: id }), 'Could not connect to port 3000 on Dev computer'],
    ['a fin', (id) => ({ type: 'fin', streamId: id, seq: 0 }), 'Could not connect to port 3000 on Dev computer'],
    ['no answer', null, 'Port check timed out on Dev computer:3000'],
  ];
  for (const [name, answer, message] of probeCases) {
    test(`a probe answered with ${name} fails the start without a native tunnel`, async () => {
      const bridge = new FakeBridge();
      bridge.onProbe = (streamId) => answer && bridge.reply(answer(streamId));
      await assert.rejects(bridge.tunnel().start(), { message });
      assert.equal(bridge.commands('preview_start').length, 0);
      assert.equal(bridge.commands('preview_stop').length, 0);
    });
  }

  test('other messages for a probe are ignored while it waits', async () => {
    const bridge = new FakeBridge();
    bridge.onProbe = (streamId) => {
      bridge.reply({ type: 'ack', streamId, seq: 0 });
      setTimeout(() => bridge.reply({ type: 'opened', streamId }), 10);
    };
    const tunnel = bridge.tunnel();
    await tunnel.start();
    await tunnel.close();
  });

  test('a busy local port becomes a port-in-use error and closes the tunnel', async () => {
    const bridge = new FakeBridge();
    bridge.handlers.preview_start = () => {
      throw 'port-in-use:app:4242:node.exe';
    };
    const tunnel = bridge.tunnel();
    await assert.rejects(tunnel.start(), (error) => {
      assert.equal(error.message, 'Port 3000 is in use by node.exe');
      assert.equal(error.portInUse, 'node.exe');
      assert.equal(error.pid, '4242');
      return true;
    });
    assert.equal(tunnel.closed, true);
    assert.equal(bridge.sent('stop').length, 1);
    assert.equal(bridge.listeners.get('preview-socket-open').size, 0);
  });

  test('the mode is passed on', async () => {
    const bridge = new FakeBridge();
    const tunnel = bridge.tunnel({ mode: 'takeover' });
    await tunnel.start();
    assert.equal(bridge.commands('preview_start')[0].mode, 'takeover');
    await tunnel.close();
  });

  test('an invalid frame before the native start fails the tunnel at once', async () => {
    const bridge = new FakeBridge();
    bridge.onProbe = () => bridge.reply({ type: 'bytes', streamId: 'not-a-uuid', seq: 1, data: 'AAAA' });
    const tunnel = bridge.tunnel();
    await assert.rejects(tunnel.start(), { message: 'Invalid preview frame' });
    assert.equal(bridge.channels.length, 1, 'no second pairing');
  });

  test('closing while the native tunnel starts stops it again', async () => {
    const bridge = new FakeBridge();
    let answer;
    bridge.handlers.preview_start = () => new Promise((resolve) => (answer = resolve));
    const tunnel = bridge.tunnel();
    const starting = tunnel.start();
    while (!answer) await settle();
    const closing = tunnel.close();
    answer('http://127.0.0.1:3000');
    await assert.rejects(starting, { message: 'Preview closed' });
    await closing;
    assert.deepEqual(bridge.commands('preview_stop'), [{ tunnelId: tunnel.localId }]);
  });
});

describe('a running tunnel', () => {
  test('reconnects after "gone" on the same local tunnel', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text) });
    const firstChannel = bridge.channel;
    const streamId = '11111111-2222-4333-8444-555555555555';
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
    bridge.reply({ type: 'opened', streamId });

    bridge.reply({ type: 'gone' });
    await sleep(30);

    assert.equal(bridge.channels.length, 2);
    assert.notEqual(bridge.channel.id, firstChannel.id);
    assert.ok(firstChannel.sent.some((message) => message.type === 'stop'));
    assert.equal(firstChannel.closed, true);
    assert.deepEqual(bridge.commands('preview_close_socket'), [{ streamId, reset: true }], 'its data was cut');
    assert.equal(bridge.commands('preview_start').length, 1, 'the native tunnel stays');
    assert.ok(statuses.includes('Preview connection closed'));
    assert.equal(statuses.at(-1), 'Connected to port 3000 on Dev computer');
    assert.equal(tunnel.streams.size, 0);
    await tunnel.close();
  });

  test('a connection made while reconnecting is opened once pairing succeeds', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    bridge.pairing = 'silent';
    bridge.reply({ type: 'gone' });
    await sleep(10);
    assert.equal(bridge.channels.length, 2, 'pairing again');
    const streamId = '21111111-2222-4333-8444-555555555555';
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
    assert.equal(bridge.sent('open').length, 0);
    bridge.reply({ type: 'started' });
    await sleep(30);
    assert.deepEqual(bridge.sent('open'), [{ type: 'open', streamId }]);
    await tunnel.close();
  });

  test('five failed pairing rounds fail the tunnel with the last reason', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text) });
    bridge.pairing = 'silent';
    bridge.reply({ type: 'gone' });
    while (!tunnel.closed) await sleep(20);
    await settle();
    assert.equal(bridge.channels.length, 6, 'the first pairing and five rounds');
    assert.equal(statuses.at(-1), 'Preview pairing timed out');
    assert.deepEqual(bridge.commands('preview_stop'), [{ tunnelId: tunnel.localId }]);
  });

  test('an invalid frame after the start is a loss', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text) });
    bridge.frameBytes = 0;
    bridge.reply({ type: 'bytes', streamId: '31111111-2222-4333-8444-555555555555', seq: 1, data: Buffer.alloc(16385).toString('base64') });
    await sleep(30);
    assert.ok(statuses.includes('Invalid preview frame'));
    assert.equal(bridge.channels.length, 2);
    assert.equal(tunnel.closed, false);
    await tunnel.close();
  });

  test('"tunnel_limit" fails the tunnel', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text) });
    bridge.reply({ type: 'error', streamId: '41111111-2222-4333-8444-555555555555', code: 'tunnel_limit' });
    await settle();
    assert.equal(tunnel.closed, true);
    assert.equal(statuses.at(-1), 'Too many previews on this device');
  });

  test('only its own listener-closed event fails the tunnel', async () => {
    const bridge = new FakeBridge();
    const statuses = [];
    const tunnel = await bridge.started({ onStatus: (text) => statuses.push(text) });
    bridge.emit('preview-listener-closed', { tunnelId: '51111111-2222-4333-8444-555555555555', streamId: '' });
    assert.equal(tunnel.closed, false);
    bridge.emit('preview-listener-closed', { tunnelId: tunnel.localId, streamId: '' });
    await settle();
    assert.equal(tunnel.closed, true);
    assert.equal(statuses.at(-1), 'Preview failed: local port closed');
    assert.equal(bridge.commands('preview_stop').length, 1);
  });

  test('closing is final and idempotent', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    const probe = tunnel.checkPort();
    await Promise.all([tunnel.close(), tunnel.close()]);
    await probe.catch(() => {});
    assert.equal(bridge.sent('stop').length, 1);
    assert.equal(bridge.commands('preview_stop').length, 1);
    for (const event of NATIVE_EVENTS) assert.equal(bridge.listeners.get(event).size, 0, event);
    await assert.rejects(tunnel.checkPort(), { message: 'Preview closed' });
  });

  // The Bridge ends a tunnel's connections with its "stop": one lost to an
  // offline computer or a relay cut left them open there for ever.
  test('closing sends "stop" again until the Bridge answers with "gone", or the stall time has passed', async () => {
    for (const answered of [true, false]) {
      const bridge = new FakeBridge();
      bridge.answersStop = false;
      bridge.timing = { ...FAST_TIMING, stallAfterMs: 200 };
      const tunnel = await bridge.started();
      const channel = bridge.channel;
      await tunnel.close();
      await sleep(FAST_TIMING.repeatAfterMs * 3);
      assert.ok(bridge.sent('stop').length >= 2, 'sent again');
      assert.equal(channel.closed, false, 'kept open for the answer');
      if (answered) bridge.deliverOn(channel, { type: 'gone' });
      else await sleep(200);
      assert.equal(channel.closed, true, answered ? 'answered' : 'given up');
      const stops = bridge.sent('stop').length;
      await sleep(FAST_TIMING.repeatAfterMs * 2);
      assert.equal(bridge.sent('stop').length, stops);
    }
  });

  // The native stop ends the connections it still has in order, which would
  // make a download cut by the close look complete to its client.
  test('closing resets the connections still open before the native stop', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    const streamId = '61111111-2222-4333-8444-555555555555';
    bridge.emit('preview-socket-open', { tunnelId: tunnel.localId, streamId });
    bridge.reply({ type: 'opened', streamId });
    bridge.reply({ type: 'bytes', streamId, seq: 1, data: 'AAAA' });
    await settle();
    await tunnel.close();
    const closes = bridge.calls.filter((call) => ['preview_close_socket', 'preview_stop'].includes(call.command));
    assert.deepEqual(closes, [
      { command: 'preview_close_socket', args: { streamId, reset: true } },
      { command: 'preview_stop', args: { tunnelId: tunnel.localId } },
    ]);
    assert.equal(bridge.sent('close').filter((m) => m.streamId === streamId).length, 0, 'the Bridge hears "stop" instead');
  });

  test('a probe in flight when the channel is lost is told so', async () => {
    const bridge = new FakeBridge();
    const tunnel = await bridge.started();
    bridge.relaying = true;
    const probe = tunnel.checkPort();
    bridge.reply({ type: 'gone' });
    await assert.rejects(probe, { message: 'Preview reconnecting' });
    await tunnel.close();
  });
});
