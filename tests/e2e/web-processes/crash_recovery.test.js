// A window whose web process dies (a crash, an out-of-memory kill; `kill -9`
// stands in for them) gets its pages back in a new process within seconds,
// and what the dead pages held is released. A process that keeps dying right
// after it started is not started again; the window says so, the other
// windows go on, and the user can try again.
import assert from 'node:assert/strict';
import { connect } from 'node:net';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor, xdotool } from '../support/app.js';
import { evalWithin, invokeFrom, pageLoaded, stripTabs } from '../tabs/support.js';
import { newWebProcess, webProcesses } from './processes.js';

/** Whether something listens on a loopback port. */
function listening(port) {
  return new Promise((ok) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => (socket.destroy(), ok(true)));
    socket.once('error', () => ok(false));
  });
}

/** Calls a command from the page and from the strip of a window; true once both answer. */
async function pageAndStripAnswer(app, window) {
  const [page, strip] = await Promise.all([
    invokeFrom(app, window, 'macos_tabs_state').catch(() => null),
    invokeFrom(app, `tab-strip-${window}`, 'macos_tabs_state').catch(() => null),
  ]);
  return page?.ok === true && strip?.ok === true;
}

async function windowOf(app, label) {
  return (await app.windows()).find((window) => window.label === label);
}

describe('a window whose web process died', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    await waitFor(() => stripTabs(app, 'main'), { what: 'the strip of main' });
  });
  after(() => app?.stop());

  it('works again within 5 s, in one new process, with the previews of its pages released', async () => {
    const started = await invokeFrom(app, 'main', 'preview_start', {
      tunnelId: '7c1e2d3f-4a5b-4c6d-8e7f-901a2b3c4d5e',
      preferredPort: 43100,
      mode: 'next',
    });
    assert.ok(started.ok, String(started.value));
    const port = Number(new URL(started.value).port);
    assert.equal(await listening(port), true);

    const [dead] = webProcesses(app);
    const killedAt = Date.now();
    process.kill(dead, 'SIGKILL');
    await waitFor(() => pageAndStripAnswer(app, 'main'), { what: 'calls from the page and the strip', timeout: 5000 });
    const recovered = Date.now() - killedAt;
    assert.ok(recovered < 5000, `took ${recovered} ms`);
    await waitFor(async () => !(await listening(port)), { what: 'the dead page’s preview listener to close', timeout: 5000 });

    // The page and the strip share the new process again.
    const after = webProcesses(app);
    assert.equal(after.length, 1, `web processes: ${after}`);
    assert.notEqual(after[0], dead);
    assert.equal((await windowOf(app, 'main')).stopped, null);
    assert.match(app.output, /web process of main ended \(it crashed\)/);
  });
});

describe('a window whose web process keeps dying right after it started', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    await waitFor(() => stripTabs(app, 'main'), { what: 'the strip of main' });
  });
  after(() => app?.stop());

  it('stops with a notice after a few quick deaths, leaves other windows alone, and tries again on request', async () => {
    const mainProcesses = webProcesses(app);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new_window')).ok, true);
    await pageLoaded(app, 'peek-1');
    const peek = await newWebProcess(app, mainProcesses, 'the web process of peek-1');

    // The first death restarts; so do the next two quick ones; the third
    // quick death in a row stops the window.
    const seen = [...mainProcesses, peek];
    let current = mainProcesses[0];
    for (let death = 1; death <= 4; death++) {
      process.kill(current, 'SIGKILL');
      if (death === 4) break;
      current = await newWebProcess(app, seen, `the web process of main after death ${death}`);
      seen.push(current);
      await pageLoaded(app, 'main');
    }
    const stopped = await waitFor(async () => (await windowOf(app, 'main')).stopped, { what: 'the notice', timeout: 5000 });
    assert.match(app.output, /web process of window main keeps ending/);
    // Nothing starts it again by itself.
    await sleep(2000);
    assert.deepEqual(webProcesses(app), [peek]);
    await assert.rejects(evalWithin(app, 'main', 'return 1', 2000));

    // The other window goes on as before.
    assert.equal((await invokeFrom(app, 'peek-1', 'macos_tabs_state')).ok, true);
    assert.equal(await pageAndStripAnswer(app, 'peek-1'), true);

    // Its button starts the pages again (once the other window, which lies
    // over it, is gone).
    // The page goes with its window, so the call is not waited for, and the
    // script's own result may be lost with the page: the window's end is
    // what counts.
    await evalWithin(app, 'peek-1', "window.__CADRA_HOST__.invoke('macos_tabs_close'); return true").catch(() => {});
    await waitFor(async () => !(await windowOf(app, 'peek-1')), { what: 'peek-1 to close' });
    const main = await windowOf(app, 'main');
    const { button } = stopped;
    xdotool('mousemove', main.x + button.x + Math.floor(button.width / 2), main.y + button.y + Math.floor(button.height / 2));
    xdotool('click', 1);
    await waitFor(() => pageAndStripAnswer(app, 'main'), { what: 'main to work again', timeout: 10000 });
    assert.equal((await windowOf(app, 'main')).stopped, null);
    assert.equal(webProcesses(app).length, 1);
  });
});
