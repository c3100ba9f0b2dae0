// The send chain of one stream: messages leave one after another, in the order
// they were handed over. Each waits until the way to its computer is ready,
// looking again at a fixed interval, and is dropped silently when it is not
// ready within its time limit, counted from the moment it was handed over.

export const SEND_WAIT_MS = 5000;
export const SEND_CHECK_MS = 100;

/** @typedef {{now: () => number, sleep: (ms: number) => Promise<void>}} Clock */

/** @type {Clock} */
export const realClock = {
  now: () => Date.now(),
  sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
};

/**
 * @param {{isReady: () => boolean, clock?: Clock, waitMs?: number, checkMs?: number}} options
 * @returns {{enqueue: (send: () => unknown) => void}}
 */
export function createSendChain({ isReady, clock = realClock, waitMs = SEND_WAIT_MS, checkMs = SEND_CHECK_MS }) {
  let tail = Promise.resolve();
  return {
    enqueue(send) {
      const deadline = clock.now() + waitMs;
      tail = tail
        .then(async () => {
          while (!isReady()) {
            if (clock.now() >= deadline) return;
            await clock.sleep(Math.min(checkMs, deadline - clock.now()));
          }
          await send();
        })
        .catch(() => {});
    },
  };
}
