// The page's stream channels against the relay and the Bridge stand-in's
// echo channel: waiting for a computer, duplicated and delayed frames, and
// closing a channel.

import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { openStream, relayFrameBytes } from '../../../web/js/api/stream.js';
import { collectingStream, signInAsPage, sleep, startService } from './support.js';

let service;
before(async () => {
  service = await startService({ frameLimit: 262144 });
  await signInAsPage(service);
});
after(async () => {
  realtime.stop();
  await service.close();
});

describe('stream channels', () => {
  it('learn the relay frame limit from the connection', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    echo.stream.send({ n: 0 });
    await echo.next((m) => m.n === 0);
    assert.equal(relayFrameBytes(), 262144);
  });

  it('deliver a message once when the relay delivers its frame twice', async () => {
    service.relay.faults = { delayMs: 0, duplicate: true };
    const echo = collectingStream(openStream, 'devbox', 'echo');
    for (let n = 1; n <= 3; n++) echo.stream.send({ n });
    await echo.next((m) => m.n === 3);
    await sleep(200);
    service.relay.faults = { delayMs: 0, duplicate: false };
    assert.deepEqual(echo.received.map((m) => m.n), [1, 2, 3]);
  });

  it('keep the order of messages through a slow relay', async () => {
    service.relay.faults = { delayMs: 150, duplicate: false };
    const echo = collectingStream(openStream, 'devbox', 'echo');
    for (let n = 1; n <= 20; n++) echo.stream.send({ n, pad: 'x'.repeat(n * 500) });
    await echo.next((m) => m.n === 20);
    service.relay.faults = { delayMs: 0, duplicate: false };
    assert.deepEqual(echo.received.map((m) => m.n), Array.from({ length: 20 }, (_, i) => i + 1));
  });

  it('hold a message while the computer is offline for less than 5 s', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    echo.stream.send({ n: 'warm' });
    await echo.next((m) => m.n === 'warm');
    await service.setComputerOnline('devbox', false);
    await sleep(100);
    echo.stream.send({ n: 'late' });
    await sleep(2000);
    await service.setComputerOnline('devbox', true);
    assert.deepEqual(await echo.next((m) => m.n === 'late'), { n: 'late' });
  });

  it('stop delivering after close, and still send what was queued', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    echo.stream.send({ n: 1 });
    await echo.next((m) => m.n === 1);
    const readsBefore = service.relay.stats.forwarded;
    echo.stream.send({ n: 2 });
    echo.stream.close();
    await sleep(300);
    assert.deepEqual(echo.received.map((m) => m.n), [1]);
    assert.equal(service.relay.stats.forwarded - readsBefore, 2, 'the message went out and its echo came back');
  });

  it('come back after the relay cut the connection', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    echo.stream.send({ n: 'before' });
    await echo.next((m) => m.n === 'before');
    service.relay.cut();
    await sleep(50);
    echo.stream.send({ n: 'after' });
    assert.deepEqual(await echo.next((m) => m.n === 'after', 6000), { n: 'after' });
  });

  // A restarted Bridge seals from sequence number 1 again; the page used to
  // drop its frames as replays until the new count passed the old one.
  it('hear a restarted relay and Bridge at once on a stream they used before', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    for (let n = 1; n <= 50; n++) echo.stream.send({ n });
    await echo.next((m) => m.n === 50);
    const { port } = new URL(service.address);
    const { accountKey } = service;
    await service.close();
    service = await startService({ port: Number(port), accountKey, frameLimit: 262144 });
    echo.stream.send({ n: 'after restart' });
    assert.deepEqual(await echo.next((m) => m.n === 'after restart', 6000), { n: 'after restart' });
  });
});
