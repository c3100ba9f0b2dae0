// The schedule on which the page sends an end of a connection or channel
// again. The ends went every 1.5 s for 30 s: twenty copies of each to a
// Bridge that speaks only the base protocol and never answers them.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { EndRepeat } from '../../../js/preview/end-repeat.js';
import { TUNNEL_TIMING } from '../../../js/preview/port-tunnel.js';

/** When an end never answered goes, checked every `tick` ms as the repeat check does. */
function sends(timing, tick) {
  const repeat = new EndRepeat(0, timing);
  const at = [0];
  for (let now = tick; !repeat.over(now); now += tick) {
    if (!repeat.due(now)) continue;
    repeat.sent(now);
    at.push(now);
  }
  return at;
}

test('an end never answered goes six times within the stall time, at waits that double up to the longest', () => {
  assert.deepEqual(sends(TUNNEL_TIMING, TUNNEL_TIMING.repeatCheckMs), [0, 1500, 4500, 10500, 18500, 26500]);
});

test('the schedule follows the times it is given', () => {
  const cases = [
    { timing: { repeatAfterMs: 100, longestEndRepeatMs: 100, stallAfterMs: 1000 }, expected: [0, 100, 200, 300, 400, 500, 600, 700, 800, 900] },
    { timing: { repeatAfterMs: 100, longestEndRepeatMs: 400, stallAfterMs: 1000 }, expected: [0, 100, 300, 700] },
    { timing: { repeatAfterMs: 500, longestEndRepeatMs: 8000, stallAfterMs: 400 }, expected: [0] },
  ];
  for (const { timing, expected } of cases) assert.deepEqual(sends(timing, 10), expected, JSON.stringify(timing));
});
