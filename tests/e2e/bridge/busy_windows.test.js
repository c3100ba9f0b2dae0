// What the user sees while a page floods the page bridge: another window
// goes on drawing and taking input. That window animates a box (a new colour
// every 50 ms) and records when keys and clicks reach its page; the program
// counts its paints through the test control channel, and real X input goes
// to it every 500 ms. The flooding page's calls used to be taken by sources
// at the default priority that were always ready, above drawing: every
// window froze for the whole flood.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor, xdotool } from '../support/app.js';
import { openAppPage, openNewWindow } from './app-pages.js';
import { callsIn } from './page-calls.js';

// Far from the goal (100 ms of the program's own time), and far below the
// freezes seen before: over a second at once.
const BOUND_MS = 250;

/** Opens a new window showing an animated page that logs its input; answers its label. */
async function openAnimatedWindow(app) {
  const label = await openNewWindow(app, 'setup.html');
  await app.evalIn(
    label,
    `const box = document.createElement('div');
     box.style.cssText = 'position:fixed;inset:0;z-index:99999';
     document.body.append(box);
     let hue = 0;
     setInterval(() => { hue = (hue + 37) % 360; box.style.background = 'hsl(' + hue + ',60%,50%)'; }, 50);
     window.inputSeen = [];
     for (const kind of ['keydown', 'mousedown']) {
       addEventListener(kind, (event) => window.inputSeen.push({ kind, at: Date.now() }), true);
     }
     return true;`,
  );
  return label;
}

describe('windows while a page floods the bridge', () => {
  let app;
  let animated;
  let centre;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
    animated = await openAnimatedWindow(app);
    const window = (await app.windows()).find((w) => w.label === animated);
    centre = [Math.round(window.x + window.width / 2), Math.round(window.y + window.height / 2)];
    // The pointer rests on the animated window, which so takes the keys too.
    xdotool('mousemove', ...centre, 'click', 1);
    await waitFor(() => app.evalIn(animated, 'return window.inputSeen.length > 0'), { what: 'the first click' });
  });

  after(async () => {
    await app?.stop();
  });

  /**
   * Runs `flood` in the main window while the animated window's paints are
   * counted over `ms`, and a key or a click goes into it every 500 ms.
   * Answers the paints, the input's delays and what the flood answered.
   */
  async function whileFlooding(ms, flood) {
    await app.evalIn(animated, 'window.inputSeen = []; return true');
    const frames = app.control.request('frames', { label: animated, ms }, ms + 30000);
    const flooded = callsIn(app, 'main', flood);
    const sent = [];
    const ends = Date.now() + ms - 500;
    while (Date.now() < ends) {
      await sleep(500);
      const kind = sent.length % 2 ? 'mousedown' : 'keydown';
      sent.push({ kind, at: Date.now() });
      if (kind === 'keydown') xdotool('key', 'x');
      else xdotool('click', 1);
    }
    const result = await flooded;
    const paints = await frames;
    // Input still on its way is given time to arrive, and then counts late.
    await sleep(1000);
    const seen = await app.evalIn(animated, 'return window.inputSeen');
    const delays = sent.map((input, i) => (seen[i] && seen[i].kind === input.kind ? seen[i].at - input.at : Infinity));
    return { paints, delays, result };
  }

  function check(t, what, { paints, delays }) {
    const worst = Math.max(...delays);
    t.diagnostic(
      `${what}: ${paints.frames} paints, longest gap ${Math.round(paints.longestGapMs)} ms; ` +
        `${delays.length} inputs, slowest ${worst} ms (${delays.join(', ')})`,
    );
    assert.ok(paints.frames > 0, 'the animated window never painted');
    assert.ok(paints.longestGapMs < BOUND_MS, `the animated window drew nothing for ${Math.round(paints.longestGapMs)} ms`);
    assert.ok(worst < BOUND_MS, `input reached the page after ${worst} ms`);
  }

  it('keeps drawing and taking input during a burst of 256 calls of 64 KiB', async (t) => {
    const outcome = await whileFlooding(
      4000,
      `const text = new Array(21845).fill([]);
       const began = performance.now();
       const answers = await Promise.all(Array.from({ length: 256 }, () => attempt('ios_build_number', text)));
       return { ok: answers.every((answer) => answer.ok && answer.value === null), ms: performance.now() - began };`,
    );
    t.diagnostic(`the burst took ${Math.round(outcome.result.ms)} ms`);
    assert.ok(outcome.result.ok);
    check(t, 'burst', outcome);
  });

  it('keeps drawing and taking input while 256 such calls are kept in flight for 10 s', async (t) => {
    const outcome = await whileFlooding(
      11000,
      `const text = new Array(21845).fill([]);
       const until = performance.now() + 10000;
       let answered = 0;
       let failed = 0;
       await Promise.all(Array.from({ length: 256 }, async () => {
         while (performance.now() < until) {
           const answer = await attempt('ios_build_number', text);
           if (answer.ok) answered += 1; else failed += 1;
         }
       }));
       return { answered, failed };`,
    );
    t.diagnostic(`${outcome.result.answered} calls answered in 10 s`);
    assert.equal(outcome.result.failed, 0);
    assert.ok(outcome.result.answered > 256);
    check(t, 'in flight', outcome);
  });
});
