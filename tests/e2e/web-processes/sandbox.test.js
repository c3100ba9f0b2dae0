// Web processes render foreign pages too, so they run in the engine's
// sandbox: a mount namespace of their own in which the user's home folder
// is out of view, while the program itself sees it.
import assert from 'node:assert/strict';
import { existsSync, readlinkSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App } from '../support/app.js';
import { invokeFrom, pageLoaded } from '../tabs/support.js';
import { webProcesses } from './processes.js';

describe('the web process sandbox', () => {
  let app;
  before(async () => {
    app = await App.start();
    await pageLoaded(app, 'main');
  });
  after(() => app?.stop());

  it('keeps the home folder out of view of the web process, and pages still reach the program', async () => {
    const secret = join(app.home, 'private-notes.txt');
    writeFileSync(secret, 'only for the user');
    const [web] = webProcesses(app);
    assert.ok(web, 'no web process');

    assert.notEqual(readlinkSync(`/proc/${web}/ns/mnt`), readlinkSync(`/proc/${app.process.pid}/ns/mnt`));
    assert.equal(existsSync(`/proc/${app.process.pid}/root${secret}`), true, 'the program sees the file');
    assert.equal(existsSync(`/proc/${web}/root${secret}`), false, 'the web process sees the file');
    assert.equal(existsSync(`/proc/${web}/root${app.home}/config`), false, 'the web process sees the config folder');

    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_state')).ok, true);
    assert.doesNotMatch(app.output, /without the web engine's sandbox/);
  });
});
