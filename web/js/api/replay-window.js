// A sliding window over the sequence numbers of one sealed channel: every
// number is accepted once, and numbers that fall more than the window's width
// behind the highest one seen are refused, so a relay that repeats or holds
// back old frames cannot make the receiver act on them twice.
//
// Sequence numbers count per run of the sender: a Bridge or page that starts
// again counts from 1 under a new run identity. The first frame of a new run
// starts a fresh window, and the runs it replaces are remembered and refused
// from then on, so a restarted sender is heard at once while frames of an
// earlier run cannot be replayed into the new one.

export const REPLAY_WINDOW_SIZE = 4096;
/** How many earlier runs of a channel's sender are remembered and refused. */
export const RETIRED_RUNS = 16;
const MAX_SEQUENCE = 0xffffffff;

export class ReplayWindow {
  #run = '';
  /** @type {string[]} the runs this one replaced, oldest first */
  #retired = [];
  #highest = 0;
  #seen = new Uint32Array(REPLAY_WINDOW_SIZE / 32);

  /**
   * Records the number and answers whether it is new. Call it only for a
   * frame whose run and number were authenticated.
   * @param {string} run the sender's run identity
   * @param {number} seq
   */
  accept(run, seq) {
    if (typeof run !== 'string' || run === '') return false;
    if (!Number.isInteger(seq) || seq < 1 || seq > MAX_SEQUENCE) return false;
    if (run !== this.#run) {
      if (this.#retired.includes(run)) return false;
      if (this.#run) {
        this.#retired.push(this.#run);
        if (this.#retired.length > RETIRED_RUNS) this.#retired.shift();
      }
      this.#run = run;
      this.#highest = 0;
      this.#seen.fill(0);
    }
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
