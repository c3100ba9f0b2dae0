// The web views of one window (its own, the strip, its tabs) share one web
// process, which outlives the view it started with; another window has one
// of its own.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, before, describe, it } from 'node:test';

import { descendants } from '../../../bench/support/process-memory.js';
import { App, waitFor } from '../support/app.js';
import { invokeFrom, pageLoaded, stripTabs, tabState, webviewLabels } from './support.js';

/** The program's web processes (the engine's page processes, not its network process). */
function webProcesses(app) {
  return descendants(app.process.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch {
      return false;
    }
  });
}

async function webProcessCount(app, count, what) {
  try {
    await waitFor(() => webProcesses(app).length === count, { what: `${count} web process(es) ${what}` });
  } catch (error) {
    error.message += `; there are ${webProcesses(app).length}`;
    throw error;
  }
}

describe('web processes', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
    await waitFor(() => stripTabs(app, 'main'), { what: 'the strip of main' });
  });
  after(() => app?.stop());

  it('runs the page and the strip of a window in one web process', async () => {
    await webProcessCount(app, 1, 'for main and its strip');
  });

  it('adds the new tabs of the window to it, also once its first tab is gone', async () => {
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new')).ok, true);
    await pageLoaded(app, 'tab-1');
    await webProcessCount(app, 1, 'with a second tab');

    assert.equal((await invokeFrom(app, 'tab-1', 'macos_tabs_close', { id: 'main' })).ok, true);
    await waitFor(async () => !(await webviewLabels(app)).includes('main'), { what: 'the tab main to close' });
    assert.equal((await invokeFrom(app, 'tab-1', 'macos_tabs_new')).ok, true);
    await pageLoaded(app, 'tab-2');
    await webProcessCount(app, 1, 'after the first tab closed');
    // Each view keeps its own scripts: the new tab has the bridge and the strip shows both tabs.
    assert.deepEqual((await tabState(app, 'tab-2')).tabs.map((tab) => tab.id), ['tab-1', 'tab-2']);
    await waitFor(async () => (await stripTabs(app, 'main')).tabs.length === 2, { what: 'the strip with two tabs' });
  });

  it('gives an extra window a web process of its own', async () => {
    assert.equal((await invokeFrom(app, 'tab-2', 'macos_tabs_new_window')).ok, true);
    await waitFor(async () => (await webviewLabels(app)).includes('tab-strip-peek-1'), { what: 'peek-1 and its strip' });
    await pageLoaded(app, 'peek-1');
    await webProcessCount(app, 2, 'for two windows');
    // The engine took every view as it was made, without a complaint. (A
    // sandboxed web process warns that the test display has no
    // accessibility bus to reach; that says nothing about the views.)
    const complaints = app.output.split('\n').filter((line) => !/Can't connect to a11y bus/.test(line));
    assert.doesNotMatch(complaints.join('\n'), /CRITICAL|WARNING/);
  });
});
