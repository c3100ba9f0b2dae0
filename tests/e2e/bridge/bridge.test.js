// The page bridge of the real program: events reach the web views they are
// meant for in the order the native side sent them, and a call whose page or
// web view goes away while its task runs leaves the program healthy.
import assert from 'node:assert/strict';
import { existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { connect } from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { HeldResponse } from '../downloads/held-response.js';
import { openAppPage, withinTime } from './app-pages.js';

const TROUBLE = /CRITICAL|assertion|Segmentation|Aborted|terminate called|core dumped/i;

async function webviewLabels(app) {
  return (await app.windows()).flatMap((window) => window.webviews.map((view) => view.label));
}

/** Records every payload of `event` that reaches the web view, in `window.heard[event]`. */
function record(app, label, event) {
  return app.evalIn(
    label,
    `window.heard ??= {};
     const heard = (window.heard[${JSON.stringify(event)}] = []);
     await window.__CADRA_HOST__.listen(${JSON.stringify(event)}, ({ payload }) => heard.push(payload));
     return true;`,
  );
}

function heard(app, label, event) {
  return app.evalIn(label, `return window.heard?.[${JSON.stringify(event)}] ?? null`);
}

describe('the page bridge in the real program', () => {
  let app;
  let files;
  /** @type {Map<string, (req: any, res: any) => void>} */
  const routes = new Map();

  before(async () => {
    files = createServer((req, res) => {
      const route = routes.get(new URL(req.url, 'http://x').pathname);
      if (route) route(req, res);
      else res.writeHead(404).end();
    });
    await new Promise((ok) => files.listen(0, '127.0.0.1', ok));
    files.url = `http://127.0.0.1:${files.address().port}`;
    app = await App.start();
    await openAppPage(app, 'main', 'setup.html');
  });

  after(async () => {
    await app?.stop();
    files?.closeAllConnections();
    await new Promise((ok) => (files ? files.close(ok) : ok()));
  });

  /** Opens a tab in the main window and gives it an app page; answers its label. */
  async function openTab() {
    const before = new Set(await webviewLabels(app));
    assert.deepEqual(await app.invoke('main', 'macos_tabs_new'), { ok: true, value: null });
    const label = (await webviewLabels(app)).find((name) => !before.has(name) && name.startsWith('tab-'));
    assert.ok(label, 'a new tab web view');
    await openAppPage(app, label, 'setup.html');
    return label;
  }

  /**
   * Starts a download from `label` whose server sends a first piece and then
   * waits; resolves once the page has heard of that piece, so the command's
   * task is known to be running.
   */
  async function startHeldDownload(label, name) {
    const held = new HeldResponse(Buffer.alloc(64 * 1024, name.length), { firstPiece: 4096, pause: 5 });
    routes.set(`/${name}`, held.handle);
    await app.evalIn(
      label,
      `const host = window.__CADRA_HOST__;
       window.progress = [];
       host.invoke('plugin:file-download|download', {
         url: ${JSON.stringify(`${files.url}/${name}`)},
         name: ${JSON.stringify(name)},
         onProgress: host.channel((message) => window.progress.push(message)),
       }).catch(() => {});
       return true;`,
    );
    await withinTime(held.started, 15000, `the request of ${name}`);
    await waitFor(() => app.evalIn(label, 'return window.progress.length > 0'), { what: `progress in ${label}` });
    return held;
  }

  /** The transfer goes on to its end although nobody waits for its answer. */
  async function transferCompletes(held, name) {
    held.release();
    const path = join(app.home, 'Downloads', name);
    await waitFor(() => existsSync(path) && statSync(path).size === held.body.length, { what: `${name} complete` });
  }

  async function assertHealthy() {
    assert.deepEqual(await app.invoke('main', 'ios_build_number'), { ok: true, value: null });
    const state = await app.invoke('main', 'macos_tabs_state');
    assert.equal(state.ok, true);
    assert.equal(app.process.exitCode, null, 'the program still runs');
    assert.doesNotMatch(app.output, TROUBLE);
  }

  it('delivers "cadra-theme" to every app web view in the order emitted', async () => {
    const tab = await openTab();
    const labels = ['main', 'tab-strip-main', tab];
    for (const label of labels) {
      // The pages would apply each theme and send their own appearance back,
      // which the native side announces again; without the page's theme
      // object they only listen, so every event heard is one this test caused.
      await app.evalIn(label, 'window.cadraTheme = undefined; return true;');
      await record(app, label, 'cadra-theme');
    }

    const preferences = ['light', 'dark', 'system', 'light', 'light', 'dark'];
    preferences.push('system', 'system', 'dark', 'light', 'dark', 'dark');
    for (const [i, preference] of preferences.entries()) {
      const mode = preference === 'light' ? 'light' : 'dark';
      // Each appearance differs from the one before, so each one is announced.
      const canvas = `#0d11${(16 + i).toString(16)}`;
      const answer = await app.invoke('main', 'appearance_set', {
        appearance: { mode, preference, canvas, surface: '#161b22', strip: '#010409' },
      });
      assert.deepEqual(answer, { ok: true, value: null }, `appearance ${i}`);
    }
    for (const label of labels) {
      const events = await waitFor(
        async () => {
          const got = await heard(app, label, 'cadra-theme');
          return got && got.length >= preferences.length ? got : null;
        },
        { what: `the theme events in ${label}` },
      );
      assert.deepEqual(events, preferences, label);
    }
    await app.invoke('main', 'macos_tabs_close', { id: tab });
  });

  it('delivers "macos-tabs-notify" only to the tab that shows the session, in the order sent', async () => {
    const tab = await openTab();
    const recorded = await app.invoke(tab, 'macos_tabs_set_session', { session: 'claude:abc' });
    assert.deepEqual(recorded, { ok: true, value: null });
    for (const label of ['main', tab]) await record(app, label, 'macos-tabs-notify');

    const targets = Array.from({ length: 10 }, (_, i) => ({
      device: 'laptop',
      projectHash: '-home-me-project',
      sessionId: 'claude:abc',
      rootSessionId: 'claude:abc',
      projectName: 'project',
      // Text that JSON has to escape, and text beyond ASCII, arrive as sent.
      sessionTitle: `Fix "the" build \\ \u0000\u2028 ${'é日本🙂'.repeat(i)}`,
      body: `step ${i}`,
      eventId: `event-${i}`,
    }));
    for (const target of targets) {
      const answer = await app.invoke('main', 'macos_tabs_open_session', { session: 'claude:abc', target });
      assert.equal(answer.ok, true, JSON.stringify(answer));
    }
    const events = await waitFor(
      async () => {
        const got = await heard(app, tab, 'macos-tabs-notify');
        return got && got.length >= targets.length ? got : null;
      },
      { what: 'the notify events' },
    );
    assert.deepEqual(events, targets);
    assert.deepEqual(await heard(app, 'main', 'macos-tabs-notify'), []);
    await app.invoke('main', 'macos_tabs_close', { id: tab });
  });

  // "appearance_set" announces the theme to every web view and then answers:
  // the caller must have heard the event by the time its promise settles.
  it('delivers the event a command sends before its answer', async () => {
    await app.evalIn('main', 'window.cadraTheme = undefined; return true;');
    await record(app, 'main', 'cadra-theme');
    const heardAtAnswer = await app.evalIn(
      'main',
      `const heard = window.heard['cadra-theme'];
       const counts = [];
       for (let i = 0; i < 20; i++) {
         const before = heard.length;
         await window.__CADRA_HOST__.invoke('appearance_set', {
           appearance: {
             mode: 'dark',
             preference: i % 2 ? 'dark' : 'system',
             canvas: '#2a3b' + (16 + i).toString(16),
             surface: '#161b22',
             strip: '#010409',
           },
         });
         counts.push(heard.length - before);
       }
       return counts;`,
    );
    assert.deepEqual(heardAtAnswer, Array(20).fill(1));
  });

  // A task's answer arrives after its web view is gone: the answer must be
  // dropped without touching the destroyed view, and the transfer still ends.
  it('stays healthy when a tab is closed while its call runs', async () => {
    const tab = await openTab();
    const held = await startHeldDownload(tab, 'closed-tab.bin');
    assert.deepEqual(await app.invoke('main', 'macos_tabs_close', { id: tab }), { ok: true, value: null });
    assert.equal((await webviewLabels(app)).includes(tab), false);
    await transferCompletes(held, 'closed-tab.bin');
    await assertHealthy();
  });

  it('stays healthy when a window closes itself while its call runs', async () => {
    assert.deepEqual(await app.invoke('main', 'macos_tabs_new_window'), { ok: true, value: null });
    const window = await waitFor(
      async () => (await app.windows()).map((w) => w.label).find((label) => label.startsWith('peek-')),
      { what: 'the new window' },
    );
    await openAppPage(app, window, 'setup.html');
    const held = await startHeldDownload(window, 'closed-window.bin');
    // Closing its only tab closes the window; the page does not wait for that
    // answer, and the script's own result may go with the page: the window's
    // end is what counts.
    await app.evalIn(window, `window.__CADRA_HOST__.invoke('macos_tabs_close', {}).catch(() => {}); return true;`).catch(() => {});
    await waitFor(async () => !(await app.windows()).some((w) => w.label === window), { what: `${window} closed` });
    await transferCompletes(held, 'closed-window.bin');
    await assertHealthy();
  });

  it('answers later calls of a web view whose page was replaced while a call ran', async () => {
    const held = await startHeldDownload('main', 'replaced-page.bin');
    await openAppPage(app, 'main', 'landing.html');
    await openAppPage(app, 'main', 'setup.html');
    await transferCompletes(held, 'replaced-page.bin');
    await assertHealthy();
    // The new page's own channel works: the old page's messages went nowhere.
    const again = await startHeldDownload('main', 'after-replace.bin');
    await transferCompletes(again, 'after-replace.bin');
  });

  // The page registers for an event and is busy while the registration is
  // answered; the native side sends the event in that time. The event must
  // reach the new listener, whichever of the two the page sees first.
  it('delivers an event sent while its listener is being registered', async () => {
    const tunnelId = '0b8e6f3a-5c1d-4e7f-9a2b-3c4d5e6f7a8b';
    const started = await app.invoke('main', 'preview_start', { tunnelId, preferredPort: 41000, mode: 'next' });
    assert.ok(started.ok, String(started.value));
    const port = Number(new URL(started.value).port);
    try {
      const registering = app.evalIn(
        'main',
        `window.opened = [];
         window.__CADRA_HOST__.listen('preview-socket-open', ({ payload }) => window.opened.push(payload.tunnelId));
         const until = performance.now() + 1500;
         while (performance.now() < until) {}
         return true;`,
      );
      await new Promise((ok) => setTimeout(ok, 500));
      const client = connect(port, '127.0.0.1');
      client.on('error', () => {});
      await registering;
      const opened = await waitFor(
        async () => {
          const seen = await app.evalIn('main', 'return window.opened');
          return seen.length > 0 ? seen : null;
        },
        { what: 'the open event', timeout: 5000 },
      );
      assert.deepEqual(opened, [tunnelId]);
      client.destroy();
    } finally {
      await app.invoke('main', 'preview_stop', { tunnelId });
    }
  });
});
