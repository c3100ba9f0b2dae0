import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { importAccountSecret } from '../../../js/api/account-keys.js';
import { base64ToBytes, base64UrlToBytes, bytesToBase64 } from '../../../js/api/base64.js';
import { STRICT_BASE64_CASES } from '../../support/strict-base64-cases.js';
import { ReplayWindow, RETIRED_RUNS } from '../../../js/api/replay-window.js';
import {
  COMPRESS_FROM,
  deflateRaw,
  FLAG_DEFLATE,
  inflateRaw,
  MAX_INFLATED_BYTES,
  openBody,
  sealBody,
  SealedBodyError,
  sealText,
} from '../../../js/api/sealed-body.js';
import { StreamCipher } from '../../../js/api/stream-cipher.js';

const encoder = new TextEncoder();

async function aesKey() {
  return crypto.subtle.importKey('raw', crypto.getRandomValues(new Uint8Array(32)), 'AES-GCM', false, [
    'encrypt',
    'decrypt',
  ]);
}

/** Flips one bit of the sealed bytes at the given offset. */
function tamper(sealed, offset) {
  const bytes = base64ToBytes(sealed);
  bytes[offset < 0 ? bytes.length + offset : offset] ^= 0x01;
  return bytesToBase64(bytes);
}

describe('sealed body', () => {
  it('opens what it sealed, with the sequence number and the compression flag', async () => {
    const key = await aesKey();
    const aad = encoder.encode('stream a');
    const small = encoder.encode('{"type":"ack"}');
    // Text just under the size from which bodies are compressed, and at it.
    const text = (length) => encoder.encode(JSON.stringify({ data: 'abc'.repeat(length) }).slice(0, length));
    const below = text(COMPRESS_FROM - 1);
    const large = text(COMPRESS_FROM);
    const openedSmall = await openBody(key, await sealBody(key, 7, small, aad), aad);
    const openedBelow = await openBody(key, await sealBody(key, 8, below, aad), aad);
    const openedLarge = await openBody(key, await sealBody(key, 0xffffffff, large, aad), aad);
    assert.deepEqual([openedSmall.seq, openedSmall.flags, openedSmall.body], [7, 0, small]);
    assert.deepEqual([openedBelow.seq, openedBelow.flags, openedBelow.body], [8, 0, below]);
    assert.deepEqual([openedLarge.seq, openedLarge.flags, openedLarge.body], [0xffffffff, FLAG_DEFLATE, large]);
  });

  it('lays out a 12-byte IV, then ciphertext of sequence, flags and body, then the tag', async () => {
    const key = await aesKey();
    const sealed = base64ToBytes(await sealBody(key, 1, encoder.encode('hello'), new Uint8Array(0)));
    assert.equal(sealed.length, 12 + 4 + 1 + 5 + 16);
  });

  it('refuses a body whose IV, sequence, flags, body or tag was changed, or that names other data', async () => {
    const key = await aesKey();
    const aad = encoder.encode('stream a');
    const sealed = await sealBody(key, 1, encoder.encode('hello'), aad);
    const cases = {
      iv: tamper(sealed, 0),
      sequence: tamper(sealed, 12),
      flags: tamper(sealed, 16),
      body: tamper(sealed, 17),
      tag: tamper(sealed, -1),
      truncated: bytesToBase64(base64ToBytes(sealed).subarray(0, 30)),
      'not base64': sealed.slice(0, -2) + '!!',
    };
    for (const [name, text] of Object.entries(cases)) {
      await assert.rejects(openBody(key, text, aad), SealedBodyError, name);
    }
    await assert.rejects(openBody(key, sealed, encoder.encode('stream b')), SealedBodyError, 'other aad');
    await assert.rejects(openBody(await aesKey(), sealed, aad), SealedBodyError, 'other key');
  });
  it('inflates what it deflated, and refuses output past the limit or data that is no deflate stream', async () => {
    const body = encoder.encode('cadra '.repeat(50000));
    const deflated = await deflateRaw(body);
    assert.ok(deflated.length < body.length / 50);
    assert.deepEqual(await inflateRaw(deflated), body);
    assert.deepEqual(await inflateRaw(deflated, body.length), body);
    await assert.rejects(inflateRaw(deflated, body.length - 1), { message: 'Sealed body is too large' });
    await assert.rejects(inflateRaw(encoder.encode('no deflate stream')), { message: 'Sealed body could not be inflated' });
    await assert.rejects(inflateRaw(deflated.subarray(0, deflated.length / 2)), SealedBodyError);
  });

  // Text bodies share one kept buffer: each seal, started before the one
  // before it has finished (as a stream's queued messages are), must still
  // open to its own text, compressed or not, whatever is written after it.
  it('seals texts started together each as its own UTF-8, compressed on the same terms as bytes', async () => {
    const key = await aesKey();
    const aad = encoder.encode('stream a');
    const random = bytesToBase64(crypto.getRandomValues(new Uint8Array(16384)));
    const texts = {
      small: '{"type":"ack","seq":1}',
      'not ASCII': JSON.stringify({ title: 'Größe — 日本 ✓' }),
      compressible: JSON.stringify({ data: 'cadra '.repeat(4000) }),
      random: JSON.stringify({ data: random }),
      'longer than the kept buffer': JSON.stringify({ data: random.repeat(20) }),
      'compressible again': JSON.stringify({ data: 'tunnel '.repeat(4000) }),
    };
    const sealing = Object.values(texts).map((text, i) => sealText(key, i + 1, text, aad));
    const opened = await Promise.all((await Promise.all(sealing)).map((sealed) => openBody(key, sealed, aad)));
    Object.keys(texts).forEach((name, i) => {
      const expected = encoder.encode(texts[name]);
      const compressed = expected.length >= COMPRESS_FROM && !name.includes('random') && !name.includes('longer');
      assert.deepEqual([opened[i].seq, opened[i].flags, opened[i].body], [i + 1, compressed ? FLAG_DEFLATE : 0, expected], name);
    });
  });

  it('refuses a small sealed body that inflates past the limit', async () => {
    const key = await aesKey();
    const aad = encoder.encode('stream a');
    const sealed = await sealBody(key, 1, new Uint8Array(MAX_INFLATED_BYTES + 1), aad, { compress: true });
    assert.ok(sealed.length < 64 * 1024);
    await assert.rejects(openBody(key, sealed, aad), { message: 'Sealed body is too large' });
  });
});

describe('strict Base64', () => {
  it('accepts only canonical text', () => {
    for (const [text, expected] of STRICT_BASE64_CASES) {
      const bytes = base64ToBytes(text);
      assert.equal(bytes === null ? null : new TextDecoder().decode(bytes), expected, text);
    }
    assert.equal(base64UrlToBytes('aGVsbG8')?.length, 5);
    assert.equal(base64UrlToBytes('aGVsbG8='), null);
  });
});

describe('ReplayWindow', () => {
  it('accepts each number of a run once and refuses numbers too far behind', () => {
    const window = new ReplayWindow();
    const steps = [
      [1, true],
      [1, false],
      [3, true],
      [2, true],
      [2, false],
      [5000, true],
      [904, false], // 4096 behind the highest
      [905, true],
      [905, false],
      [4999, true],
      [0, false],
      [2 ** 32, false],
      [1.5, false],
    ];
    for (const [seq, accepted] of steps) assert.equal(window.accept('run-a', seq), accepted, `seq ${seq}`);
  });

  it('forgets old numbers as the window slides past them', () => {
    const window = new ReplayWindow();
    assert.equal(window.accept('run-a', 10), true);
    assert.equal(window.accept('run-a', 10 + 4095), true);
    assert.equal(window.accept('run-a', 10), false, 'still inside the window');
    assert.equal(window.accept('run-a', 11), true);
    assert.equal(window.accept('run-a', 10 + 4096 + 4096), true);
    assert.equal(window.accept('run-a', 10 + 4096 + 1), true, 'a number that slid out and back in as new');
  });

  // A Bridge that restarted counts from 1 again: before runs, its frames were
  // refused as replays until its count passed the old one.
  it('starts afresh for a new run of the sender and refuses every earlier run from then on', () => {
    const window = new ReplayWindow();
    const steps = [
      ['old', 1, true],
      ['old', 70000, true],
      ['new', 1, true],
      ['new', 1, false],
      ['new', 2, true],
      ['old', 70001, false],
      ['old', 2, false],
      ['newer', 1, true],
      ['new', 3, false],
      ['', 1, false],
      [undefined, 1, false],
    ];
    for (const [run, seq, accepted] of steps) assert.equal(window.accept(run, seq), accepted, `${run} ${seq}`);
  });

  it('remembers the last 16 runs it replaced', () => {
    const window = new ReplayWindow();
    for (let run = 0; run <= RETIRED_RUNS + 1; run++) assert.equal(window.accept(`run-${run}`, 1), true);
    assert.equal(window.accept('run-2', 2), false, 'among the last 16');
    assert.equal(window.accept('run-0', 2), true, 'forgotten, so taken as a new run');
  });
});

describe('StreamCipher', () => {
  async function pair() {
    const baseKey = await importAccountSecret(crypto.getRandomValues(new Uint8Array(32)));
    return { app: await StreamCipher.create(baseKey, 'app'), bridge: await StreamCipher.create(baseKey, 'bridge') };
  }

  it('carries messages from the app to the Bridge and back', async () => {
    const { app, bridge } = await pair();
    const toBridge = await app.seal('devbox', 'preview', 't1', { type: 'start', port: 3000 });
    assert.deepEqual(await bridge.open('devbox', 'preview', 't1', toBridge), { type: 'start', port: 3000 });
    const toApp = await bridge.seal('devbox', 'preview', 't1', { type: 'started' });
    assert.deepEqual(await app.open('devbox', 'preview', 't1', toApp), { type: 'started' });
  });

  it('refuses a replayed frame, a frame for another stream, and its own frames reflected back', async () => {
    const { app, bridge } = await pair();
    const first = await app.seal('devbox', 'preview', 't1', { n: 1 });
    await bridge.open('devbox', 'preview', 't1', first);
    await assert.rejects(bridge.open('devbox', 'preview', 't1', first), /replayed/);
    const second = await app.seal('devbox', 'preview', 't1', { n: 2 });
    await assert.rejects(bridge.open('devbox', 'preview', 't2', second), SealedBodyError);
    await assert.rejects(bridge.open('laptop', 'preview', 't1', second), SealedBodyError);
    await assert.rejects(bridge.open('devbox', 'terminal', 't1', second), SealedBodyError);
    await assert.rejects(app.open('devbox', 'preview', 't1', second), SealedBodyError);
    assert.deepEqual(await bridge.open('devbox', 'preview', 't1', second), { n: 2 });
  });

  it('hears a restarted Bridge at once and refuses frames of its earlier run', async () => {
    const baseKey = await importAccountSecret(crypto.getRandomValues(new Uint8Array(32)));
    const app = await StreamCipher.create(baseKey, 'app');
    const before = await StreamCipher.create(baseKey, 'bridge');
    const late = [];
    for (let n = 1; n <= 5; n++) {
      const frame = await before.seal('devbox', 'preview', 't1', { n });
      if (n === 5) late.push(frame);
      else await app.open('devbox', 'preview', 't1', frame);
    }
    const restarted = await StreamCipher.create(baseKey, 'bridge');
    assert.notEqual(restarted.run, before.run);
    const gone = await restarted.seal('devbox', 'preview', 't1', { type: 'gone' });
    assert.deepEqual(await app.open('devbox', 'preview', 't1', gone), { type: 'gone' });
    await assert.rejects(app.open('devbox', 'preview', 't1', gone), /replayed/);
    await assert.rejects(app.open('devbox', 'preview', 't1', late[0]), /replayed/, 'the earlier run is over');
  });

  it('binds the run to the frame: a frame under another run, or none, does not open', async () => {
    const { app, bridge } = await pair();
    const frame = await bridge.seal('devbox', 'preview', 't1', { n: 1 });
    const [run, sealed] = frame.split('.');
    const otherRun = run === 'AAAAAAAAAAA' ? 'BBBBBBBBBBB' : 'AAAAAAAAAAA';
    for (const forged of [`${otherRun}.${sealed}`, sealed, `.${sealed}`, `${run}x.${sealed}`]) {
      await assert.rejects(app.open('devbox', 'preview', 't1', forged), SealedBodyError, forged.slice(0, 16));
    }
    assert.deepEqual(await app.open('devbox', 'preview', 't1', frame), { n: 1 });
  });

  it('accepts frames that arrive out of order within the window', async () => {
    const { app, bridge } = await pair();
    const frames = [];
    for (let n = 1; n <= 3; n++) frames.push(await app.seal('devbox', 'echo', 'x', { n }));
    const opened = [];
    for (const frame of [frames[2], frames[0], frames[1]]) opened.push((await bridge.open('devbox', 'echo', 'x', frame)).n);
    assert.deepEqual(opened, [3, 1, 2]);
  });
});
