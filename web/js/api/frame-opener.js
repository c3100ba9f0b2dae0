// Opens the relay's frames in a worker, so that the page's main thread, which
// also has to write every forwarded byte out, spends on an inbound frame little
// more than its arrival and the opened message. A short frame is decrypted on
// the main thread, sparing it the way to the worker and back; only a
// compressed message in it, which unpacks to many times its size, still goes
// to the worker.
//
// Where no worker can be had (none in this engine, a script that does not
// load, a worker from another origin than the page) frames are opened on the
// main thread instead. A worker that reports an error, or leaves a frame
// unanswered for longer than any frame takes to open, is given up: the frames
// it had not answered are opened again on the main thread, in their order,
// so delivery goes on without a gap.

import { decryptInboundFrame, isCompressed, openInboundFrame, readInboundMessage, withMessage } from './inbound-frame.js';

// A short frame (presence, a keystroke, a small answer) costs the main thread
// little to decrypt, while the way to the worker and back costs it a wait of
// a millisecond or more on a busy machine.
export const WORKER_FROM_CHARS = 8192;
// The largest frame opens in well under a second, even inflated to its limit.
export const ANSWER_WAIT_MS = 10000;

/** @typedef {import('./inbound-frame.js').InboundFrame} InboundFrame */

export class FrameOpener {
  /** @type {Worker|null} */
  #worker = null;
  /** @type {CryptoKey|null} the key the worker holds */
  #workerKey = null;
  /**
   * Requests sent to the worker and not yet answered, oldest first, each
   * with the way to do its work on the main thread instead.
   * @type {Array<{redo: () => Promise<unknown>, sentAt: number, resolve: (answer: unknown) => void}>}
   */
  #waiting = [];
  #answerWaitMs;
  #answerTimer = 0;

  /** @param {{startWorker?: () => Worker, answerWaitMs?: number}} [options] */
  constructor({ startWorker = startFrameWorker, answerWaitMs = ANSWER_WAIT_MS } = {}) {
    this.#answerWaitMs = answerWaitMs;
    try {
      this.#worker = startWorker();
    } catch (_) {
      return;
    }
    this.#worker.onmessage = ({ data }) => this.#waiting.shift()?.resolve(data);
    this.#worker.onerror = () => this.#giveUpWorker();
    this.#worker.onmessageerror = () => this.#giveUpWorker();
  }

  /** Whether frames are opened in a worker. */
  get inWorker() {
    return this.#worker !== null;
  }

  /**
   * Opens one frame. Several may be open at once, and a short frame may be
   * answered before a long one given earlier: the caller hands the answers
   * on in its own order.
   * @param {CryptoKey|null} openKey
   * @param {string} text
   * @returns {Promise<InboundFrame>}
   */
  open(openKey, text) {
    if (typeof text === 'string' && text.length >= WORKER_FROM_CHARS) {
      return this.#inWorker(
        () => {
          if (openKey !== this.#workerKey) {
            this.#worker.postMessage({ openKey });
            this.#workerKey = openKey;
          }
          this.#worker.postMessage(text);
        },
        () => openInboundFrame(openKey, text),
      );
    }
    return this.#openShort(openKey, text);
  }

  /** @returns {Promise<InboundFrame>} */
  async #openShort(openKey, text) {
    const decrypted = await decryptInboundFrame(openKey, text);
    if (!decrypted || 'frame' in decrypted) return decrypted;
    const { flags, payload } = decrypted;
    const read = () => readInboundMessage(flags, payload);
    // The payload is copied to the worker, so it is still here to read
    // should the worker fail.
    const message = isCompressed(decrypted) ? await this.#inWorker(() => this.#worker.postMessage({ flags, payload }), read) : await read();
    return withMessage(decrypted, message);
  }

  /**
   * Sends a request to the worker and answers its answer; does the work on
   * the main thread without a worker, or when sending fails.
   * @param {() => void} send
   * @param {() => Promise<any>} redo
   */
  #inWorker(send, redo) {
    if (!this.#worker) return redo();
    try {
      send();
    } catch (_) {
      // A key the engine cannot hand to a worker, or a worker gone bad.
      this.#giveUpWorker();
      return redo();
    }
    if (!this.#answerTimer) this.#watchAnswers(this.#answerWaitMs);
    return new Promise((resolve) => this.#waiting.push({ redo, sentAt: performance.now(), resolve }));
  }

  /** One timer at a time watches the oldest frame the worker has not answered. */
  #watchAnswers(delay) {
    this.#answerTimer = setTimeout(() => {
      this.#answerTimer = 0;
      const oldest = this.#waiting[0];
      if (!oldest) return;
      const waited = performance.now() - oldest.sentAt;
      if (waited >= this.#answerWaitMs) this.#giveUpWorker();
      else this.#watchAnswers(this.#answerWaitMs - waited);
    }, delay);
  }

  #giveUpWorker() {
    const worker = this.#worker;
    if (!worker) return;
    this.#worker = null;
    clearTimeout(this.#answerTimer);
    worker.onmessage = null;
    worker.onerror = null;
    worker.onmessageerror = null;
    worker.terminate();
    const waiting = this.#waiting;
    this.#waiting = [];
    for (const { redo, resolve } of waiting) resolve(redo());
  }
}

/** @returns {Worker} */
function startFrameWorker() {
  if (typeof Worker !== 'function') throw new Error('No workers in this engine');
  return new Worker(new URL('./frame-opener-worker.js', import.meta.url), { type: 'module' });
}
