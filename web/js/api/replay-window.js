// A sliding window over the sequence numbers of one sealed channel: every
// number is accepted once, and numbers that fall more than the window's width
// behind the highest one seen are refused, so a relay that repeats or holds
// back old frames cannot make the receiver act on them twice.

export const REPLAY_WINDOW_SIZE = 4096;
const MAX_SEQUENCE = 0xffffffff;

export class ReplayWindow {
  #highest = 0;
  #seen = new Uint32Array(REPLAY_WINDOW_SIZE / 32);

  /**
   * Records the number and answers whether it is new.
   * @param {number} seq
   */
  accept(seq) {
    if (!Number.isInteger(seq) || seq < 1 || seq > MAX_SEQUENCE) return false;
    if (seq > this.#highest) {
      if (seq - this.#highest >= REPLAY_WINDOW_SIZE) {
        this.#seen.fill(0);
      } else {
        for (let n = this.#highest + 1; n < seq; n++) this.#clear(n);
      }
      this.#highest = seq;
      this.#set(seq);
      return true;
    }
    if (this.#highest - seq >= REPLAY_WINDOW_SIZE || this.#has(seq)) return false;
    this.#set(seq);
    return true;
  }

  #slot(seq) {
    const bit = seq % REPLAY_WINDOW_SIZE;
    return [bit >>> 5, 1 << (bit & 31)];
  }

  #has(seq) {
    const [word, mask] = this.#slot(seq);
    return (this.#seen[word] & mask) !== 0;
  }

  #set(seq) {
    const [word, mask] = this.#slot(seq);
    this.#seen[word] |= mask;
  }

  #clear(seq) {
    const [word, mask] = this.#slot(seq);
    this.#seen[word] &= ~mask;
  }
}
