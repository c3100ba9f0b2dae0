// JSON calls of any shape a hostile page may choose cannot take the real
// program down, hold its windows or leave its memory behind: a call whose
// memory cannot be had is refused on its own, a text is never parsed for long
// on the main thread, and the heap large calls used goes back to the system.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, describe, it } from 'node:test';

import { App } from '../support/app.js';
import { openAppPage } from './app-pages.js';
import { startInlineProbe, statusBytes } from './inline-probe.js';
import { callsIn } from './page-calls.js';

const MiB = 1024 * 1024;

describe('JSON calls of any shape on the page bridge', () => {
  let app;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
  });


  // Objects of many short keys to an inline command, then the larger one as
  // an extra argument of a framework command, of the opener and of a
  // download (each refused for its other arguments, so that nothing opens),
  // while another window calls an inline command over and over: its longest
  // wait is how long the main thread was held.
  it('keeps the main thread free while objects of many keys are called', async (t) => {
    const other = await startInlineProbe(app);
    const answers = await callsIn(
      app,
      'main',
      `const object = (count) => {
         const keys = {};
         for (let i = 0; i < count; i++) keys[i.toString(36)] = 1;
         return keys;
       };
       const small = object(115000);
       const large = object(400000);
       const began = performance.now();
       const answers = [
         await attempt('ios_build_number', small),
         await attempt('ios_build_number', large),
         await attempt('plugin:event|listen', { event: 'x', handler: 1, large }),
         await attempt('plugin:opener|open_url', { url: 'file:///etc/hostname', large }),
         await attempt('plugin:file-download|download', { url: 'https://example.com/a', large }),
       ];
       return { answers, ms: performance.now() - began, text: [JSON.stringify(small).length, JSON.stringify(large).length] };`,
    );
    const probe = await other.stop();
    await app.evalIn(other.label, `window.__CADRA_HOST__.invoke('macos_tabs_close', {}).catch(() => {}); return true;`)
      .catch(() => {});
    assert.deepEqual(answers.answers, [
      { ok: true, value: null },
      { ok: true, value: null },
      { ok: true, value: 1 },
      { ok: false, value: 'Not allowed to open url file:///etc/hostname' },
      { ok: false, value: 'invalid argument "name" of command "download": expected a string' },
    ]);
    t.diagnostic(
      `objects of ${answers.text.join(' and ')} bytes answered in ${Math.round(answers.ms)} ms; another window's ` +
        `longest round trip meanwhile ${Math.round(probe.longest)} ms over ${probe.calls} calls`,
    );
    // A bound far from the goal (bench/bridge/json-shapes.mjs measures the
    // parse itself) that catches the fault: the first object held every
    // window for about ten seconds, the second for minutes.
    assert.ok(probe.calls > 0);
    assert.ok(probe.longest < 2000, `another window waited ${Math.round(probe.longest)} ms for an inline command`);
  });

  // Four calls at once of 29 MiB of empty arrays each, then four of a million
  // values each (taken): a minute later the program is back near where it
  // rested, instead of keeping the gigabytes their values took.
  it('gives the memory of large calls back within a minute', async (t) => {
    const pid = app.process.pid;
    const resting = statusBytes(pid, 'VmRSS');
    const answers = await callsIn(
      app,
      'main',
      `const empties = (count) => new Array(count).fill([]);
       const rounds = [];
       for (const count of [10000000, 1048575]) {
         rounds.push(await Promise.all([0, 1, 2, 3].map(() => attempt('macos_tabs_state', empties(count)))));
       }
       return rounds;`,
      300000,
    );
    const peak = statusBytes(pid, 'VmHWM');
    const began = Date.now();
    let resident = statusBytes(pid, 'VmRSS');
    while (resident > resting + 128 * MiB && Date.now() - began < 60000) {
      await new Promise((ok) => setTimeout(ok, 500));
      resident = statusBytes(pid, 'VmRSS');
    }
    t.diagnostic(
      `resting ${Math.round(resting / MiB)} MiB, peak ${Math.round(peak / MiB)} MiB, ` +
        `${Math.round(resident / MiB)} MiB after ${Math.round((Date.now() - began) / 1000)} s`,
    );
    assert.ok(
      resident <= resting + 128 * MiB,
      `${Math.round(resident / MiB)} MiB resident a minute after, ${Math.round(resting / MiB)} MiB before`,
    );
    const tooMany = {
      ok: false,
      value: 'Command macos_tabs_state received a payload of more than 1048576 values',
    };
    assert.deepEqual(answers[0], [tooMany, tooMany, tooMany, tooMany]);
    for (const answer of answers[1]) assert.equal(answer.ok, true, JSON.stringify(answer.value));
  });

  // With an address-space limit on the program, a JSON text of 400 MiB to a
  // task command can be received but not parsed: that call is refused with
  // the text of a call whose memory cannot be had, from the worker it was
  // parsed on, and the program and the page go on.
  it('refuses a task call whose parse runs out of memory, and the program goes on', async () => {
    const pid = app.process.pid;
    const limit = statusBytes(pid, 'VmSize') + 600 * MiB;
    execFileSync('prlimit', ['--pid', String(pid), `--as=${limit}:`]);
    let answers;
    try {
      answers = await callsIn(
        app,
        'main',
        `const large = await attempt('macos_tabs_state', { text: 'x'.repeat(400 << 20) });
         return { large, after: await attempt('macos_tabs_state', {}) };`,
      );
    } finally {
      if (app.process.exitCode === null && app.process.signalCode === null) {
        execFileSync('prlimit', ['--pid', String(pid), '--as=unlimited:']);
      }
    }
    assert.deepEqual(answers.large, {
      ok: false,
      value: 'Command macos_tabs_state could not be received: out of memory',
    });
    assert.equal(answers.after.ok, true, JSON.stringify(answers.after.value));
    assert.equal(app.process.exitCode, null);
    assert.equal(app.process.signalCode, null);
    assert.deepEqual(await app.invoke('tab-strip-main', 'ios_build_number'), { ok: true, value: null });
  });
});
