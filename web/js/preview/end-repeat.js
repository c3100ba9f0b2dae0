// When an end of a connection ("fin", "close") or of a channel ("stop") is
// sent again. An end lost to a relay cut or to a computer offline for a while
// must still arrive, so it goes again until the Bridge shows that it has it.
// But a Bridge that speaks only the base protocol never answers "close" or
// "stop", and has no answer of its own to "fin": its ends would go again for
// nothing. So the waits between sends double from the repeat time up to the
// longest end repeat, and the sends stop once the stall time has passed since
// the first. With the page's times (1.5 s, 8 s, 30 s) one end goes at most six
// times: at 0, 1.5, 4.5, 10.5, 18.5 and 26.5 s. The stream underneath holds a
// message up to 5 s while its computer is away, so a repeat that falls into
// an outage of a few seconds still goes out as soon as it is over.

/**
 * @typedef {object} EndRepeatTiming
 * @property {number} repeatAfterMs the wait before the first repeat
 * @property {number} longestEndRepeatMs the longest wait between two sends
 * @property {number} stallAfterMs how long after the first send the repeats stop
 */

export class EndRepeat {
  /**
   * The end has just been sent for the first time.
   * @param {number} now
   * @param {EndRepeatTiming} timing
   */
  constructor(now, timing) {
    this.timing = timing;
    /** When the end was first sent. */
    this.since = now;
    /** When it was last sent. */
    this.sentAt = now;
    /** The wait after the last send. */
    this.wait = timing.repeatAfterMs;
  }

  /**
   * Whether it is time to send the end again.
   * @param {number} now
   */
  due(now) {
    return now - this.sentAt >= this.wait;
  }

  /**
   * Whether the repeats are over: the stall time has passed since the first send.
   * @param {number} now
   */
  over(now) {
    return now - this.since >= this.timing.stallAfterMs;
  }

  /**
   * The end was sent again.
   * @param {number} now
   */
  sent(now) {
    this.sentAt = now;
    this.wait = Math.min(2 * this.wait, this.timing.longestEndRepeatMs);
  }
}
