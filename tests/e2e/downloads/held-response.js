// A response body under the test's control: the head (with its length) and a
// first piece go out at once, then the server holds the rest until the test
// releases it, and sends it in small pieces spread over time, so that a
// download lasts long enough to report its progress several times.

import { sleep } from '../support/app.js';

export class HeldResponse {
  #release;
  #released = new Promise((ok) => (this.#release = ok));
  #started;
  /** Resolves once a client has asked for the body. */
  started = new Promise((ok) => (this.#started = ok));

  /**
   * @param {Buffer} body
   * @param {{firstPiece?: number, piece?: number, pause?: number}} [pacing]
   */
  constructor(body, { firstPiece = 1000, piece = 8192, pause = 25 } = {}) {
    this.body = body;
    this.pacing = { firstPiece, piece, pause };
  }

  /** Lets the rest of the body go. */
  release() {
    this.#release();
  }

  /** A request handler of node:http. */
  handle = async (req, res) => {
    const { firstPiece, piece, pause } = this.pacing;
    res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': this.body.length });
    res.write(this.body.subarray(0, firstPiece));
    this.#started();
    await this.#released;
    for (let offset = firstPiece; offset < this.body.length; offset += piece) {
      if (res.destroyed) return;
      res.write(this.body.subarray(offset, offset + piece));
      await sleep(pause);
    }
    res.end();
  };
}
