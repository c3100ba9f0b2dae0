// The page's stream channels against the relay and the Bridge stand-in's
// echo channel: waiting for a computer, duplicated and delayed frames, and
// closing a channel.

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { after, before, describe, it } from 'node:test';
import { realtime } from '../../../web/js/api/realtime.js';
import { MAX_INFLATED_BYTES } from '../../../web/js/api/sealed-body.js';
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

  // The Bridge stand-in seals with node's crypto and zlib, the page with
  // WebCrypto and the compression streams: each must open what the other
  // sealed, compressed (text of 16 KiB or more) or not.
  it('carry large messages both ways, compressed or not', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    const text = 'a sealed message of plain text, '.repeat(2048);
    const binary = randomBytes(48 * 1024).toString('base64');
    const messages = [
      { n: 'text', text, unicode: 'ünïcødé ✓ 𝄞' },
      { n: 'binary', binary },
    ];
    for (const message of messages) echo.stream.send(message);
    await echo.next((m) => m.n === 'binary');
    assert.deepEqual(echo.received, messages);
  });

  it('drop a message that inflates past the limit at the Bridge, and go on', async () => {
    const echo = collectingStream(openStream, 'devbox', 'echo');
    echo.stream.send({ n: 'warm' });
    await echo.next((m) => m.n === 'warm');
    const before = service.relay.stats.forwarded;
    echo.stream.send({ n: 'too large', pad: 'x'.repeat(MAX_INFLATED_BYTES) });
    echo.stream.send({ n: 'after' });
    await echo.next((m) => m.n === 'after', 10000);
    // The Bridge handles a stream's frames in order: an echo of the large
    // message would have gone through the relay before the last one.
    assert.equal(service.relay.stats.forwarded - before, 3, 'both messages went out; only the second came back');
    assert.deepEqual(echo.received.map((m) => m.n), ['warm', 'after']);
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
