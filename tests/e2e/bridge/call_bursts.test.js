// What per-call bounds miss: many calls at once, and the calls of a document
// that has gone. A burst of calls the main thread parses holds it only in
// short turns, a reload lets go of the old document's waiting calls unrun,
// and a large download keeps its place among its page's calls.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage, settledPage } from './app-pages.js';
import { startInlineProbe, statusBytes } from './inline-probe.js';
import { callsIn } from './page-calls.js';
import { webProcesses } from '../web-processes/processes.js';

const MiB = 1024 * 1024;

describe('bursts of calls on the page bridge', () => {
  let app;

  before(async () => {
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
  });


  // 256 calls of 64 KiB of empty arrays at once, each parsed on the main
  // thread (about 3 ms apiece), while another window calls an inline command
  // over and over: its longest wait is how long the main thread was held.
  // All of them used to be handled in one turn of the main loop.
  it('serves other windows between the calls of a burst', async (t) => {
    const other = await startInlineProbe(app);
    const answers = await callsIn(
      app,
      'main',
      `const text = new Array(21845).fill([]);
       const began = performance.now();
       const answers = await Promise.all(Array.from({ length: 256 }, () => attempt('ios_build_number', text)));
       return { answers, ms: performance.now() - began, size: JSON.stringify(text).length };`,
    );
    const probe = await other.stop();
    await app.evalIn(other.label, `window.__CADRA_HOST__.invoke('macos_tabs_close', {}).catch(() => {}); return true;`)
      .catch(() => {});
    assert.equal(answers.size, 65536);
    assert.ok(answers.answers.every((answer) => answer.ok && answer.value === null));
    t.diagnostic(
      `256 calls of ${answers.size} bytes answered in ${Math.round(answers.ms)} ms; another window's longest ` +
        `round trip meanwhile ${Math.round(probe.longest)} ms over ${probe.calls} calls`,
    );
    assert.ok(probe.calls > 0);
    // A bound far from the goal that catches the fault: the burst held the
    // main thread for its whole length, about a second.
    assert.ok(probe.longest < 400, `another window waited ${Math.round(probe.longest)} ms for an inline command`);
  });

  // A download whose text is parsed away from the main thread is routed in
  // its page's order: its refusal (it names no file) comes before the answer
  // of a call sent after it.
  it('keeps a large download in its page order', async () => {
    const order = await callsIn(
      app,
      'main',
      `const order = [];
       const pad = new Array(300000).fill([]);
       await Promise.all([
         attempt('plugin:file-download|download', { url: 'https://example.com/a', pad }).then((answer) => order.push(answer)),
         attempt('ios_build_number').then((answer) => order.push(answer)),
       ]);
       return order;`,
    );
    assert.deepEqual(order, [
      { ok: false, value: 'invalid argument "name" of command "download": expected a string' },
      { ok: true, value: null },
    ]);
  });

  // A page queues many calls of 1 MiB (each parsed on a worker, one after
  // another, in its order), and then its document goes: a reload, or its web
  // process is killed and the program loads the page again. The old
  // document's calls must not run after it has gone: each would set the
  // appearance, so the new document's own setting must stay. The new
  // document's first call answers at once, and the program holds a bounded
  // part of the flood.
  const ways = [
    ['a reload', () => 'setTimeout(() => location.reload(), 300);'],
    ['a killed web process', () => ''],
  ];
  for (const [way, leave] of ways) {
    it(`lets go of the waiting calls of a document that went with ${way}`, async (t) => {
      const pid = app.process.pid;
      const resting = statusBytes(pid, 'VmRSS');
      const appearance = (canvas) =>
        `{ mode: 'dark', preference: 'dark', canvas: '${canvas}', surface: '#161b22', strip: '#010409' }`;
      const processes = webProcesses(app);
      await callsIn(
        app,
        'main',
        `const pad = new Array(349000).fill([]);
         for (let i = 0; i < 600; i++) {
           host.invoke('appearance_set', { appearance: ${appearance('#0d1117')}, pad }).catch(() => {});
         }
         window.flooded = true;
         ${leave()}
         return true;`,
      );
      if (way === 'a killed web process') {
        await new Promise((ok) => setTimeout(ok, 300));
        for (const web of processes) process.kill(web, 'SIGKILL');
      }
      const left = Date.now();
      await waitFor(
        async () => {
          const page = await settledPage(app, 'main');
          return page && (await app.evalIn('main', 'return !window.flooded').catch(() => false));
        },
        { what: 'the page loaded again', timeout: 60000 },
      );
      const first = await callsIn(
        app,
        'main',
        `const began = performance.now();
         const answer = await attempt('appearance_set', { appearance: ${appearance('#123456')} });
         return { answer, ms: performance.now() - began };`,
      );
      assert.deepEqual(first.answer, { ok: true, value: null });
      // Time for any old call still around to run and write over it.
      await new Promise((ok) => setTimeout(ok, 3000));
      const file = join(app.home, 'config', 'com.velquor.app', 'appearance.json');
      const stored = JSON.parse(readFileSync(file, 'utf8'));
      const peak = statusBytes(pid, 'VmHWM');
      t.diagnostic(
        `first call of the new document answered in ${Math.round(first.ms)} ms, ` +
          `${Math.round((Date.now() - left) / 1000)} s after the old one went; ` +
          `resting ${Math.round(resting / MiB)} MiB, peak ${Math.round(peak / MiB)} MiB`,
      );
      assert.equal(stored.canvas, '#123456', 'an old document’s call ran after it had gone');
      assert.ok(first.ms < 2000, `the new document's first call waited ${Math.round(first.ms)} ms`);
      // Before, the program took in the whole flood: about a gigabyte.
      assert.ok(peak - resting < 512 * MiB, `the program grew by ${Math.round((peak - resting) / MiB)} MiB`);
    });
  }
});
