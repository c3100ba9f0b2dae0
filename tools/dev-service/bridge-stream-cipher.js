// The Bridge stand-in's stream cipher: the frames, keys, sequence numbers and
// replay windows of the page's StreamCipher, on node's synchronous crypto and
// zlib. WebCrypto and the compression streams send every call to the thread
// pool and back, which cost the stand-in more than the sealing itself and an
// event-loop turn on each frame; here a frame is sealed or opened within the
// call that needs it, so frames also stay in order without a queue.

import { createCipheriv, createDecipheriv, createSecretKey, hkdfSync, randomBytes, randomFillSync } from 'node:crypto';
import { deflateRawSync, inflateRawSync } from 'node:zlib';
import { KEY_LABELS } from '../../web/js/api/account-keys.js';
import { ReplayWindow } from '../../web/js/api/replay-window.js';
import {
  COMPRESS_FROM,
  FLAG_DEFLATE,
  looksCompressible,
  MAX_INFLATED_BYTES,
  SealedBodyError,
} from '../../web/js/api/sealed-body.js';
import { streamFrameAad } from '../../web/js/api/stream-cipher.js';
import { messageText } from './message-text.js';

const ACCOUNT_SALT = 'cadra account v1';
const IV_BYTES = 12;
const HEAD_BYTES = 5;
const TAG_BYTES = 16;
const MAX_SEQUENCE = 0xffffffff;
// Sequence state is kept for the most recently used streams, as the page does.
const MAX_TRACKED_STREAMS = 4096;
const RUN_BYTES = 8;
const RUN_TEXT = /^[A-Za-z0-9_-]{11}$/;
const RUN_SEPARATOR = '.';
const utf8 = new TextDecoder('utf-8', { fatal: true });
// IVs are drawn in batches: a call into the random source for every 12 bytes
// cost a sixth of sealing a small message.
const IV_BATCH = 256;
const ivPool = Buffer.alloc(IV_BATCH * IV_BYTES);
let ivsLeft = 0;

/** A fresh random IV, valid until the next call. */
function nextIv() {
  if (ivsLeft === 0) {
    randomFillSync(ivPool);
    ivsLeft = IV_BATCH;
  }
  ivsLeft -= 1;
  return ivPool.subarray(ivsLeft * IV_BYTES, (ivsLeft + 1) * IV_BYTES);
}

/**
 * A key object rather than the key's bytes: a cipher made from one skips
 * importing the key again, a third of making it.
 * @param {Uint8Array} secret the account key's 32 bytes
 * @param {string} label
 */
function sealingKey(secret, label) {
  return createSecretKey(Buffer.from(hkdfSync('sha256', secret, ACCOUNT_SALT, label, 32)));
}

/**
 * Decodes Base64 as strictly as the page does (padded, standard alphabet,
 * nothing else, no stray bits): a text is taken only when it is the one
 * encoding of its bytes.
 * @param {string} text
 * @returns {Buffer|null}
 */
function strictBase64(text) {
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export class BridgeStreamCipher {
  #sealKey;
  #openKey;
  /** @type {Map<string, number>} */
  #counters = new Map();
  /** @type {Map<string, ReplayWindow>} */
  #windows = new Map();
  // The plain text of a message is read only while it is sealed. Fresh memory
  // for each chunk's text cost more in page faults than writing it.
  #scratch = Buffer.alloc(0);
  /** This Bridge's run, sent in front of every frame it seals. */
  run = randomBytes(RUN_BYTES).toString('base64url');

  /** @param {Uint8Array} secret the account key's 32 bytes */
  constructor(secret) {
    this.#sealKey = sealingKey(secret, KEY_LABELS.bridgeToApp);
    this.#openKey = sealingKey(secret, KEY_LABELS.appToBridge);
  }

  /**
   * Seals a message with the stream's next sequence number, compressing it
   * when the page would. Bytes in `message.data` travel as Base64 text.
   * @returns {Buffer} IV, ciphertext and tag: the sealed body before Base64
   */
  seal(device, channel, id, message) {
    const key = streamKey(device, channel, id);
    const seq = (this.#counters.get(key) ?? 0) + 1;
    if (seq > MAX_SEQUENCE) throw new SealedBodyError('Stream sequence exhausted');
    remember(this.#counters, key, seq);
    const body = messageText(message, (size) => this.#scratchOf(size));
    let payload = body;
    let flags = 0;
    if (body.length >= COMPRESS_FROM && looksCompressible(body)) {
      const deflated = deflateRawSync(body);
      if (deflated.length < body.length) {
        payload = deflated;
        flags = FLAG_DEFLATE;
      }
    }
    const head = Buffer.allocUnsafe(HEAD_BYTES);
    head.writeUInt32BE(seq, 0);
    head[4] = flags;
    const iv = nextIv();
    const cipher = createCipheriv('aes-256-gcm', this.#sealKey, iv);
    cipher.setAAD(streamFrameAad(device, channel, id, this.run));
    const parts = [iv, cipher.update(head), cipher.update(payload), cipher.final(), cipher.getAuthTag()];
    return Buffer.concat(parts, IV_BYTES + HEAD_BYTES + payload.length + TAG_BYTES);
  }

  #scratchOf(size) {
    if (this.#scratch.length < size) this.#scratch = Buffer.allocUnsafeSlow(size);
    return this.#scratch.subarray(0, size);
  }

  /**
   * Opens a frame body (run, ".", sealed body) into its JSON object; throws
   * SealedBodyError for bodies that are damaged, belong elsewhere, repeat a
   * sequence number or are no object.
   * @returns {object}
   */
  open(device, channel, id, text) {
    const at = typeof text === 'string' ? text.indexOf(RUN_SEPARATOR) : -1;
    const run = at < 0 ? '' : text.slice(0, at);
    if (!RUN_TEXT.test(run)) throw new SealedBodyError('Stream frame names no sender run');
    const bytes = strictBase64(text.slice(at + 1));
    if (!bytes || bytes.length < IV_BYTES + HEAD_BYTES + TAG_BYTES) throw new SealedBodyError('Malformed sealed body');
    let plain;
    try {
      const decipher = createDecipheriv('aes-256-gcm', this.#openKey, bytes.subarray(0, IV_BYTES));
      decipher.setAAD(streamFrameAad(device, channel, id, run));
      decipher.setAuthTag(bytes.subarray(bytes.length - TAG_BYTES));
      // GCM gives all of the plain text from update; final checks the tag.
      plain = decipher.update(bytes.subarray(IV_BYTES, bytes.length - TAG_BYTES));
      decipher.final();
    } catch (_) {
      throw new SealedBodyError('Sealed body could not be opened');
    }
    const seq = plain.readUInt32BE(0);
    const flags = plain[4];
    if (flags & ~FLAG_DEFLATE) throw new SealedBodyError('Unsupported sealed body flags');
    let body = plain.subarray(HEAD_BYTES);
    if (flags & FLAG_DEFLATE) {
      try {
        body = inflateRawSync(body, { maxOutputLength: MAX_INFLATED_BYTES });
      } catch (_) {
        throw new SealedBodyError('Sealed body could not be inflated');
      }
    }
    let message;
    try {
      message = JSON.parse(utf8.decode(body));
    } catch (_) {
      throw new SealedBodyError('Sealed body is not JSON');
    }
    if (!message || typeof message !== 'object' || Array.isArray(message)) {
      throw new SealedBodyError('Sealed body is not a message');
    }
    const key = streamKey(device, channel, id);
    const window = this.#windows.get(key) ?? new ReplayWindow();
    remember(this.#windows, key, window);
    if (!window.accept(run, seq)) throw new SealedBodyError('Sealed body was replayed');
    return message;
  }
}

function streamKey(device, channel, id) {
  return `${device}\n${channel}\n${id}`;
}

/** Stores a value as the most recent entry of a bounded map. */
function remember(map, key, value) {
  map.delete(key);
  map.set(key, value);
  if (map.size > MAX_TRACKED_STREAMS) map.delete(map.keys().next().value);
}
