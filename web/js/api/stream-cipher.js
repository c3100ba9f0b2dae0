// Sealing of stream messages between the app and one account's Bridges. Each
// direction has its own key, each (computer, channel, id) its own sequence
// numbers and replay window, and the associated data binds a sealed body to
// that computer, channel and id and to the sender's run. The page and the
// development Bridge share this module, so both ends agree on the format by
// construction.
//
// A run is one life of a sender's cipher: 8 random bytes drawn when it is
// made. Its sequence numbers start at 1, so the receiver must tell a restarted
// sender from a replay; the run travels in front of the sealed body, in the
// clear, and is bound to it by the associated data.

import { deriveSealingKey, KEY_LABELS } from './account-keys.js';
import { bytesToBase64Url } from './base64.js';
import { ReplayWindow } from './replay-window.js';
import { decryptBody, SealedBodyError, sealText, unpackBody } from './sealed-body.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });
const MAX_SEQUENCE = 0xffffffff;
// Sequence state is kept per channel id; ids are random per stream, so the
// oldest entries belong to streams long gone and can be forgotten.
const MAX_TRACKED_STREAMS = 4096;
const RUN_BYTES = 8;
/** A run as it travels: 8 bytes in URL-safe Base64 without padding. */
const RUN_TEXT = /^[A-Za-z0-9_-]{11}$/;
const RUN_SEPARATOR = '.';

/**
 * The associated data of a stream frame.
 * @param {string} device
 * @param {string} channel
 * @param {string} id
 * @param {string} run the sender's run
 */
export function streamFrameAad(device, channel, id, run) {
  return encoder.encode(`cadra stream\n${device}\n${channel}\n${id}\n${run}`);
}

export class StreamCipher {
  #sealKey;
  #openKey;
  /** @type {Map<string, number>} */
  #counters = new Map();
  /** @type {Map<string, ReplayWindow>} */
  #windows = new Map();
  /** This sender's run, sent with every frame it seals. */
  run = bytesToBase64Url(crypto.getRandomValues(new Uint8Array(RUN_BYTES)));

  /**
   * @param {CryptoKey} sealKey
   * @param {CryptoKey} openKey
   */
  constructor(sealKey, openKey) {
    this.#sealKey = sealKey;
    this.#openKey = openKey;
  }

  /**
   * @param {CryptoKey} baseKey the account's HKDF base key
   * @param {'app'|'bridge'} role the side this cipher seals for
   */
  static async create(baseKey, role) {
    const [toBridge, toApp] = await Promise.all([
      deriveSealingKey(baseKey, KEY_LABELS.appToBridge),
      deriveSealingKey(baseKey, KEY_LABELS.bridgeToApp),
    ]);
    return role === 'app' ? new StreamCipher(toBridge, toApp) : new StreamCipher(toApp, toBridge);
  }

  /**
   * Seals a JSON message with the stream's next sequence number. Callers that
   * need frames in order seal them one after another.
   * @returns {Promise<string>} the frame body: the run, ".", the sealed body
   */
  async seal(device, channel, id, message) {
    const key = streamKey(device, channel, id);
    const seq = (this.#counters.get(key) ?? 0) + 1;
    if (seq > MAX_SEQUENCE) throw new SealedBodyError('Stream sequence exhausted');
    remember(this.#counters, key, seq);
    const sealed = await sealText(this.#sealKey, seq, JSON.stringify(message), streamFrameAad(device, channel, id, this.run));
    return this.run + RUN_SEPARATOR + sealed;
  }

  /** The key that opens what the other side seals; it can be posted to a worker. */
  get openKey() {
    return this.#openKey;
  }

  /**
   * Opens a sealed body into its JSON object; refuses bodies that are
   * damaged, belong elsewhere, repeat a sequence number or are no object.
   * @returns {Promise<object>}
   */
  async open(device, channel, id, text) {
    const { run, seq, message } = await unsealStreamBody(this.#openKey, device, channel, id, text);
    if (!this.accept(device, channel, id, run, seq)) throw new SealedBodyError('Sealed body was replayed');
    return message;
  }

  /**
   * Records the run and sequence number of a body opened elsewhere, such as
   * in a worker; answers false for a replay. Call it in arrival order.
   */
  accept(device, channel, id, run, seq) {
    const key = streamKey(device, channel, id);
    let window = this.#windows.get(key);
    if (!window) window = new ReplayWindow();
    remember(this.#windows, key, window);
    return window.accept(run, seq);
  }
}

/**
 * Opens a sealed body without looking at the replay windows, which the
 * caller consults with the answer's run and number.
 * @param {CryptoKey} openKey
 * @returns {Promise<{run: string, seq: number, message: object}>}
 */
export async function unsealStreamBody(openKey, device, channel, id, text) {
  const { run, seq, flags, payload } = await decryptStreamBody(openKey, device, channel, id, text);
  return { run, seq, message: await readStreamMessage(flags, payload) };
}

/**
 * The first step of opening a sealed body: the sender's run, and what
 * `decryptBody` answers. The second, `readStreamMessage`, may run elsewhere.
 * @param {CryptoKey} openKey
 * @returns {Promise<{run: string, seq: number, flags: number, payload: Uint8Array}>}
 */
export async function decryptStreamBody(openKey, device, channel, id, text) {
  const at = typeof text === 'string' ? text.indexOf(RUN_SEPARATOR) : -1;
  const run = at < 0 ? '' : text.slice(0, at);
  if (!RUN_TEXT.test(run)) throw new SealedBodyError('Stream frame names no sender run');
  const { seq, flags, payload } = await decryptBody(openKey, text.slice(at + 1), streamFrameAad(device, channel, id, run));
  return { run, seq, flags, payload };
}

/**
 * The message in a decrypted payload; refuses one that is no JSON object.
 * @param {number} flags
 * @param {Uint8Array} payload
 * @returns {Promise<object>}
 */
export async function readStreamMessage(flags, payload) {
  const body = await unpackBody(flags, payload);
  let message;
  try {
    message = JSON.parse(decoder.decode(body));
  } catch (_) {
    throw new SealedBodyError('Sealed body is not JSON');
  }
  if (!message || typeof message !== 'object' || Array.isArray(message)) {
    throw new SealedBodyError('Sealed body is not a message');
  }
  return message;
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
