// A web process speaks on its page bridge link for its own pages only. Code
// that took over one window's web process (an engine bug reached from a
// preview page would do) writes on that process's end of its link, as the
// extension would, the news that it holds every page, the main window's
// among them. The main window's page keeps its events, and the other window
// keeps its commands. Before links were tied to the pages of their own web
// process, the main window's events went to the other process from then on.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';

import { App, waitFor } from '../support/app.js';
import { invokeFrom, pageLoaded } from '../tabs/support.js';
import { newWebProcess, webProcesses } from '../web-processes/processes.js';
import { webProcessLinkDescriptor, writeOn } from './links.js';

/** The 31-byte frame that told the program a web process held a page, as the extension once sent it. */
function pageShownFrame(page) {
  const frame = Buffer.alloc(31);
  frame.writeUInt32LE(27, 0); // the head's length
  frame.writeBigUInt64LE(0n, 4); // no payload
  frame.writeUInt32LE(0, 12); // no call
  frame.writeBigUInt64LE(BigInt(page), 16);
  frame.writeUInt8(2, 24); // the page is shown here; command, key and headers empty
  return frame;
}

describe('a page bridge link and the pages it serves', () => {
  let app;

  before(async () => {
    app = await App.start();
  });

  after(async () => {
    await app?.stop();
  });

  it("gives no web process another window's page", async () => {
    const known = webProcesses(app);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new_window')).ok, true);
    const other = await newWebProcess(app, known, "the new window's web process");
    await pageLoaded(app, 'peek-1');
    assert.deepEqual(await app.invoke('peek-1', 'ios_build_number'), { ok: true, value: null });

    // Page ids are small numbers counted from 1: every one the program has
    // given so far is claimed.
    const frames = Buffer.concat(Array.from({ length: 64 }, (_, i) => pageShownFrame(i + 1)));
    writeOn(other, webProcessLinkDescriptor(other, app.process.pid), frames);

    await app.evalIn(
      'main',
      `window.cadraTheme = undefined;
       window.themes = [];
       await window.__CADRA_HOST__.listen('cadra-theme', ({ payload }) => window.themes.push(payload));
       return true;`,
    );
    const appearance = { mode: 'light', preference: 'light', canvas: '#fafbfc', surface: '#ffffff', strip: '#f0f1f2' };
    assert.deepEqual(await app.invoke('main', 'appearance_set', { appearance }), { ok: true, value: null });
    const themes = await waitFor(
      async () => {
        const got = await app.evalIn('main', 'return window.themes');
        return got.length > 0 ? got : null;
      },
      { what: "the main window's theme event", timeout: 5000 },
    );
    assert.equal(themes[0], 'light');

    // The other window goes on reaching its commands, over a new link if
    // the program ended the one that spoke out of turn.
    await waitFor(async () => (await app.invoke('peek-1', 'ios_build_number')).ok, {
      what: 'a call from the other window',
      timeout: 5000,
    });
    assert.equal(app.process.exitCode, null, 'the program still runs');
  });
});
