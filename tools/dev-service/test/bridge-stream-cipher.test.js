// The Bridge stand-in's stream cipher against the page's own: each opens what
// the other sealed, and the stand-in refuses what the page would refuse.

import assert from 'node:assert/strict';
import { randomBytes, randomUUID } from 'node:crypto';
import { describe, it } from 'node:test';
import { importAccountSecret } from '../../../web/js/api/account-keys.js';
import { SealedBodyError } from '../../../web/js/api/sealed-body.js';
import { StreamCipher } from '../../../web/js/api/stream-cipher.js';
import { BridgeStreamCipher } from '../bridge-stream-cipher.js';
import { streamFrameText } from '../stream-frame.js';

const DEVICE = 'devbox';
const ALPHABET = 'ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/';

async function ciphers() {
  const secret = new Uint8Array(randomBytes(32));
  return { page: await StreamCipher.create(await importAccountSecret(secret), 'app'), bridge: new BridgeStreamCipher(secret) };
}

/** The body of a frame the stand-in sealed, as the page receives it. */
function bridgeBody(bridge, id, message) {
  const sealed = bridge.seal(DEVICE, 'preview', id, message);
  return JSON.parse(streamFrameText({ to: 'page', channel: 'preview', id }, bridge.run, sealed).toString()).body;
}

describe('Bridge stream cipher', () => {
  it('opens what the page sealed and seals what the page opens, compressed or not', async () => {
    const { page, bridge } = await ciphers();
    const id = randomUUID();
    const bytes = randomBytes(40000);
    const messages = [
      { type: 'start', port: 80 },
      { type: 'note', text: 'plain text that compresses well, '.repeat(1000), unicode: 'ünï ✓ 𝄞' },
      { type: 'bytes', streamId: id, seq: 1, data: bytes.toString('base64') },
    ];
    for (const message of messages) {
      assert.deepEqual(bridge.open(DEVICE, 'preview', id, await page.seal(DEVICE, 'preview', id, message)), message);
      assert.deepEqual(await page.open(DEVICE, 'preview', id, bridgeBody(bridge, id, message)), message);
    }
    // Tunnel data given as bytes travels as its Base64 text.
    const fromBytes = await page.open(DEVICE, 'preview', id, bridgeBody(bridge, id, { type: 'bytes', streamId: id, seq: 2, data: bytes }));
    assert.deepEqual(fromBytes, { type: 'bytes', streamId: id, seq: 2, data: bytes.toString('base64') });
  });

  it('refuses bodies the page would refuse', async () => {
    const { page, bridge } = await ciphers();
    const id = randomUUID();
    const sealed = async () => page.seal(DEVICE, 'preview', id, { type: 'ack', streamId: id, seq: 1 });
    const replayed = await sealed();
    bridge.open(DEVICE, 'preview', id, replayed);
    // The sealed body of "{}" ends in padding; setting the unused low bit of
    // the symbol before it leaves the bytes as they were.
    const padded = await page.seal(DEVICE, 'preview', id, {});
    const last = padded.indexOf('=') - 1;
    const strayBits = padded.slice(0, last) + ALPHABET[ALPHABET.indexOf(padded[last]) + 1] + padded.slice(last + 1);
    const cases = [
      ['a repeated body', replayed],
      ['a body for another stream', await page.seal(DEVICE, 'preview', randomUUID(), { type: 'ack' })],
      ['a changed symbol', ((text) => text.slice(0, 20) + (text[20] === 'A' ? 'B' : 'A') + text.slice(21))(await sealed())],
      ['stray bits in the last group', strayBits],
      ['white space in the Base64', ((text) => `${text.slice(0, 20)}\n${text.slice(20, -4)}${text.slice(-4)}`)(await sealed())],
      ['no run', (await sealed()).slice(12)],
      ['not a string', 42],
    ];
    for (const [what, body] of cases) {
      assert.throws(() => bridge.open(DEVICE, 'preview', id, body), SealedBodyError, what);
    }
  });
});
