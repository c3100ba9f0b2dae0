import assert from 'node:assert/strict';
import { describe, it } from 'node:test';
import { createSendChain, SEND_CHECK_MS, SEND_WAIT_MS } from '../../../js/api/send-chain.js';

/** A clock that moves only when the test moves it. */
class ManualClock {
  time = 0;
  /** @type {Array<{at: number, resolve: () => void}>} */
  sleepers = [];

  now() {
    return this.time;
  }

  sleep(ms) {
    return new Promise((resolve) => this.sleepers.push({ at: this.time + ms, resolve }));
  }

  /** Moves time forward in steps of 10 ms, waking sleepers as their time comes. */
  async advance(ms) {
    const end = this.time + ms;
    await new Promise((resolve) => setImmediate(resolve));
    while (this.time < end) {
      this.time = Math.min(end, this.time + 10);
      const due = this.sleepers.filter((sleeper) => sleeper.at <= this.time);
      this.sleepers = this.sleepers.filter((sleeper) => sleeper.at > this.time);
      due.forEach((sleeper) => sleeper.resolve());
      await new Promise((resolve) => setImmediate(resolve));
    }
  }
}

function setup() {
  const clock = new ManualClock();
  const state = { ready: false, checks: [] };
  const sent = [];
  const chain = createSendChain({
    clock,
    isReady: () => {
      state.checks.push(clock.now());
      return state.ready;
    },
  });
  const send = (message) => chain.enqueue(() => sent.push({ message, at: clock.now() }));
  return { clock, state, sent, send };
}

describe('send chain', () => {
  it('sends at once when the way is ready', async () => {
    const { clock, state, sent, send } = setup();
    state.ready = true;
    send('a');
    await clock.advance(10);
    assert.deepEqual(sent, [{ message: 'a', at: 0 }]);
  });

  it('looks again every 100 ms and sends once the way is ready', async () => {
    const { clock, state, sent, send } = setup();
    send('a');
    await clock.advance(350);
    assert.deepEqual(state.checks, [0, 100, 200, 300]);
    state.ready = true;
    await clock.advance(100);
    assert.deepEqual(sent, [{ message: 'a', at: 400 }]);
  });

  it('drops a message that cannot leave within 5 s of being handed over, and keeps going', async () => {
    const { clock, state, sent, send } = setup();
    send('lost');
    await clock.advance(1000);
    send('kept');
    await clock.advance(SEND_WAIT_MS - 1000 + SEND_CHECK_MS);
    assert.deepEqual(sent, []);
    state.ready = true;
    await clock.advance(SEND_CHECK_MS);
    assert.deepEqual(sent.map((entry) => entry.message), ['kept']);
  });

  it('keeps the order of messages and survives a failing send', async () => {
    const { clock, state, sent } = setup();
    const chain = createSendChain({ clock, isReady: () => state.ready });
    chain.enqueue(() => sent.push(1));
    chain.enqueue(() => {
      throw new Error('socket gone');
    });
    chain.enqueue(() => sent.push(3));
    await clock.advance(200);
    state.ready = true;
    await clock.advance(200);
    assert.deepEqual(sent, [1, 3]);
  });
});
