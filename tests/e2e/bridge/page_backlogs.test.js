// One page's calls hold no other page of its web process. The tabs and the
// strip of a window share one web process and one link to the program; a tab
// that keeps many slow calls unanswered, or floods the link with large ones,
// must not delay its window's other tab, its strip, or its own next
// document, and the strip must still close it at once.
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { after, afterEach, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { openAppPage, probe } from './app-pages.js';
import { callsIn } from './page-calls.js';
import { webviewLabels } from '../tabs/support.js';

const MiB = 1024 * 1024;
// How long the server keeps a download's answer; the tests end every held
// request themselves, so that this costs a test only when the fault is there.
const HOLD_MS = 20000;
// The slow calls: more than a whole web process may keep unanswered
// (256 MiB), each with 8 MiB of arguments.
const SLOW_CALLS = 40;
const SLOW_CALL_BYTES = 8 * MiB;
// As many of them as a document may keep unanswered (64 MiB) at least reach
// the server before the tab counts as holding.
const HELD_AT_LEAST = 7;
// Far from the goal (a call's wait for another page is about a turn), well
// below the wait for the whole hold that the fault costs.
const BOUND_MS = 1000;

/**
 * A loopback server that keeps each request unanswered for HOLD_MS, then
 * answers a short body; `release` ends every request it still holds.
 */
async function startHoldingServer() {
  const held = new Set();
  let requests = 0;
  const server = createServer((req, res) => {
    requests++;
    const hold = { res, timer: setTimeout(() => res.end('held'), HOLD_MS) };
    held.add(hold);
    res.on('close', () => {
      clearTimeout(hold.timer);
      held.delete(hold);
    });
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    url: (name) => `${base}/${name}`,
    get requests() {
      return requests;
    },
    release() {
      for (const hold of held) {
        clearTimeout(hold.timer);
        hold.res.destroy();
      }
      held.clear();
      server.closeAllConnections();
    },
    close: () => new Promise((ok) => server.close(ok)),
  };
}

/** Calls a command from a web view's page and answers the outcome with the time it took there. */
function timedCall(app, label, command, args = {}) {
  return callsIn(
    app,
    label,
    `const began = performance.now();
     const answer = await attempt(${JSON.stringify(command)}, ${JSON.stringify(args)});
     return { answer, ms: performance.now() - began };`,
    HOLD_MS + 30000,
  );
}

describe('one page’s backlog on the page bridge', () => {
  let app;
  let server;
  let tab;

  before(async () => {
    server = await startHoldingServer();
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  afterEach(async () => {
    server.release();
    if (tab && (await webviewLabels(app)).includes(tab)) {
      await app.invoke('main', 'macos_tabs_close', { id: tab });
    }
    tab = null;
  });

  after(async () => {
    await app?.stop();
    server?.release();
    await server?.close();
  });

  /** Opens a new tab in the main window with an app page, and answers its label. */
  async function openTab() {
    const before = new Set(await webviewLabels(app));
    assert.equal((await app.invoke('main', 'macos_tabs_new')).ok, true);
    const label = await waitFor(
      async () => (await webviewLabels(app)).find((name) => !before.has(name) && name.startsWith('tab-')),
      { what: 'the new tab' },
    );
    await openAppPage(app, label, 'setup.html');
    return label;
  }

  /**
   * Has the tab start SLOW_CALLS downloads the server holds, and waits until
   * no further one reaches the server: the tab then holds as much as it may.
   */
  async function holdWithSlowCalls(label) {
    const first = server.requests;
    await callsIn(
      app,
      label,
      `const pad = 'x'.repeat(${SLOW_CALL_BYTES});
       for (let i = 0; i < ${SLOW_CALLS}; i++) {
         host.invoke('plugin:file-download|download', {
           url: ${JSON.stringify(server.url('held-'))} + i, name: 'held-' + i + '.bin', pad,
           onProgress: host.channel(() => {}),
         }).catch(() => {});
       }
       window.flooded = true;
       return true;`,
    );
    let seen = -1;
    await waitFor(
      () => {
        const now = server.requests - first;
        const steady = now >= HELD_AT_LEAST && now === seen;
        seen = now;
        return steady;
      },
      { what: 'the held downloads', timeout: 30000, interval: 1000 },
    );
    return seen;
  }

  /** Calls a command from the main tab and from the strip at once, and answers both outcomes with their times. */
  async function callOthers() {
    const [other, strip] = await Promise.all([
      timedCall(app, 'main', 'ios_build_number'),
      timedCall(app, 'tab-strip-main', 'macos_tabs_state'),
    ]);
    return { other, strip };
  }

  /** Checks that the main tab and the strip were answered at once. */
  function othersAnswered(t, what, { other, strip }) {
    t.diagnostic(`${what}: the other tab answered in ${Math.round(other.ms)} ms, the strip in ${Math.round(strip.ms)} ms`);
    assert.deepEqual(other.answer, { ok: true, value: null });
    assert.equal(strip.answer.ok, true);
    assert.ok(other.ms < BOUND_MS, `${what}, the other tab waited ${Math.round(other.ms)} ms`);
    assert.ok(strip.ms < BOUND_MS, `${what}, the strip waited ${Math.round(strip.ms)} ms`);
  }

  // The other tab's and the strip's calls, the reload and the reloaded
  // tab's first call all happen while the slow calls are held.
  it('answers the other tab, the strip and the next document of a tab whose slow calls are held', async (t) => {
    tab = await openTab();
    const running = await holdWithSlowCalls(tab);
    const others = callOthers();
    others.catch(() => {});  // awaited below; a failure before then must not go unhandled

    await probe(app, tab, 'setTimeout(() => location.reload(), 0); return true');
    await waitFor(() => probe(app, tab, `return !window.flooded && document.readyState === 'complete'`), {
      what: 'the reloaded tab',
      timeout: 30000,
    });
    const first = await timedCall(app, tab, 'ios_build_number');
    t.diagnostic(`the reloaded tab's first call answered in ${Math.round(first.ms)} ms`);
    othersAnswered(t, `while the tab held ${running} downloads`, await others);
    assert.deepEqual(first.answer, { ok: true, value: null });
    assert.ok(first.ms < BOUND_MS, `the reloaded tab's first call waited ${Math.round(first.ms)} ms`);
    othersAnswered(t, 'after the reload', await callOthers());
  });

  it('lets the strip close a tab whose slow calls are held', async (t) => {
    tab = await openTab();
    await holdWithSlowCalls(tab);

    const began = Date.now();
    const closing = timedCall(app, 'tab-strip-main', 'macos_tabs_close', { id: tab });
    await waitFor(async () => !(await webviewLabels(app)).includes(tab), {
      what: 'the closed tab to go',
      timeout: HOLD_MS + 10000,
      interval: 50,
    });
    const gone = Date.now() - began;
    const closed = await closing;
    t.diagnostic(`the strip's close answered in ${Math.round(closed.ms)} ms; the tab went after ${gone} ms`);
    assert.deepEqual(closed.answer, { ok: true, value: null });
    assert.ok(gone < BOUND_MS, `the closed tab stayed ${gone} ms`);
    othersAnswered(t, 'after the close', await callOthers());
  });

  // 300 calls of 1 MiB at once: each is parsed on a worker, and the program
  // takes a bounded part of them at a time. The other pages' calls used to
  // wait behind the whole backlog written ahead of them.
  it('answers the other tab and the strip while a tab floods the link', async (t) => {
    tab = await openTab();
    await callsIn(
      app,
      tab,
      `const pad = 'x'.repeat(${MiB});
       const began = performance.now();
       window.flood = Promise.all(Array.from({ length: 300 }, () => attempt('ios_build_number', { pad })))
         .then((answers) => ({ ok: answers.every((answer) => answer.ok), ms: performance.now() - began }));
       return true;`,
    );
    const waits = { other: [], strip: [] };
    let flood;
    const watching = callsIn(app, tab, 'return await window.flood;').then((result) => (flood = result));
    while (!flood) {
      const [other, strip] = await Promise.all([
        timedCall(app, 'main', 'ios_build_number'),
        timedCall(app, 'tab-strip-main', 'macos_tabs_state'),
      ]);
      assert.equal(other.answer.ok && strip.answer.ok, true);
      waits.other.push(other.ms);
      waits.strip.push(strip.ms);
      await new Promise((ok) => setTimeout(ok, 50));
    }
    await watching;
    const longest = (times) => Math.round(Math.max(...times));
    t.diagnostic(
      `300 calls of 1 MiB answered in ${Math.round(flood.ms)} ms; meanwhile the other tab's longest wait ` +
        `${longest(waits.other)} ms and the strip's ${longest(waits.strip)} ms over ${waits.other.length} calls each`,
    );
    assert.equal(flood.ok, true);
    assert.ok(longest(waits.other) < BOUND_MS, `the other tab waited ${longest(waits.other)} ms`);
    assert.ok(longest(waits.strip) < BOUND_MS, `the strip waited ${longest(waits.strip)} ms`);
  });
});
