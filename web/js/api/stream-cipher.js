// Sealing of stream messages between the app and one account's Bridges. Each
// direction has its own key, each (computer, channel, id) its own sequence
// numbers and replay window, and the associated data binds a sealed body to
// that computer, channel and id. The page and the development Bridge share
// this module, so both ends agree on the format by construction.

import { deriveSealingKey, KEY_LABELS } from './account-keys.js';
import { ReplayWindow } from './replay-window.js';
import { openBody, sealBody, SealedBodyError } from './sealed-body.js';

const encoder = new TextEncoder();
const decoder = new TextDecoder('utf-8', { fatal: true });
const MAX_SEQUENCE = 0xffffffff;
// Sequence state is kept per channel id; ids are random per stream, so the
// oldest entries belong to streams long gone and can be forgotten.
const MAX_TRACKED_STREAMS = 4096;

/**
 * The associated data of a stream frame.
 * @param {string} device
 * @param {string} channel
 * @param {string} id
 */
export function streamFrameAad(device, channel, id) {
  return encoder.encode(`cadra stream\n${device}\n${channel}\n${id}`);
}

export class StreamCipher {
  #sealKey;
  #openKey;
  /** @type {Map<string, number>} */
  #counters = new Map();
  /** @type {Map<string, ReplayWindow>} */
  #windows = new Map();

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
   * @returns {Promise<string>} the sealed body
   */
  seal(device, channel, id, message) {
    const key = streamKey(device, channel, id);
    const seq = (this.#counters.get(key) ?? 0) + 1;
    if (seq > MAX_SEQUENCE) return Promise.reject(new SealedBodyError('Stream sequence exhausted'));
    remember(this.#counters, key, seq);
    const body = encoder.encode(JSON.stringify(message));
    return sealBody(this.#sealKey, seq, body, streamFrameAad(device, channel, id));
  }

  /**
   * Opens a sealed body into its JSON object; refuses bodies that are
   * damaged, belong elsewhere, repeat a sequence number or are no object.
   * @returns {Promise<object>}
   */
  async open(device, channel, id, text) {
    const { seq, body } = await openBody(this.#openKey, text, streamFrameAad(device, channel, id));
    let message;
    try {
      message = JSON.parse(decoder.decode(body));
    } catch (_) {
      throw new SealedBodyError('Sealed body is not JSON');
    }
    if (!message || typeof message !== 'object' || Array.isArray(message)) {
      throw new SealedBodyError('Sealed body is not a message');
    }
    const key = streamKey(device, channel, id);
    let window = this.#windows.get(key);
    if (!window) window = new ReplayWindow();
    remember(this.#windows, key, window);
    if (!window.accept(seq)) throw new SealedBodyError('Sealed body was replayed');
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
