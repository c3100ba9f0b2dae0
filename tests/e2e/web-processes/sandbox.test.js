// Web processes render foreign pages too, so they run in the engine's
// sandbox: a mount namespace of their own in which the user's home folder
// is out of view, while the program itself sees it. Where the sandbox cannot
// start, the program starts as before and says why.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { descendants } from '../../../bench/support/process-memory.js';
import { App } from '../support/app.js';
import { invokeFrom, pageLoaded } from '../tabs/support.js';
import { webProcesses } from './processes.js';

/** The program's own process below `app` (which may run it through a launcher). */
function programProcess(app) {
  return descendants(app.process.pid).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'cadra');
}

function sameMountNamespace(a, b) {
  return readlinkSync(`/proc/${a}/ns/mnt`) === readlinkSync(`/proc/${b}/ns/mnt`);
}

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

    assert.equal(sameMountNamespace(web, app.process.pid), false);
    assert.equal(existsSync(`/proc/${app.process.pid}/root${secret}`), true, 'the program sees the file');
    assert.equal(existsSync(`/proc/${web}/root${secret}`), false, 'the web process sees the file');
    assert.equal(existsSync(`/proc/${web}/root${app.home}/config`), false, 'the web process sees the config folder');

    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_state')).ok, true);
    assert.doesNotMatch(app.output, /without the web engine's sandbox/);
  });
});

describe('a slow trial run of bubblewrap', () => {
  let app;
  let tools;
  before(async () => {
    // A loaded machine: bubblewrap takes 3 s to answer, in the program's
    // trial as in the engine's own runs. The program sees the stand-in at
    // the fixed path through a mount namespace of its own.
    tools = mkdtempSync(join(tmpdir(), 'cadra-e2e-bwrap-'));
    const real = join(tools, 'real-bwrap');
    const slow = join(tools, 'slow-bwrap');
    copyFileSync('/usr/bin/bwrap', real);
    chmodSync(real, 0o755);
    writeFileSync(slow, `#!/bin/sh\nsleep 3\nexec '${real}' "$@"\n`);
    chmodSync(slow, 0o755);
    app = await App.start({ launcher: ['bwrap', '--dev-bind', '/', '/', '--ro-bind', slow, '/usr/bin/bwrap', '--'] });
    await pageLoaded(app, 'main');
  });
  after(async () => {
    await app?.stop();
    if (tools) rmSync(tools, { recursive: true, force: true });
  });

  it('is waited for, and the web processes run in the sandbox', async () => {
    assert.doesNotMatch(app.output, /sandbox/);
    const [web] = webProcesses(app);
    assert.equal(sameMountNamespace(web, programProcess(app)), false);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_state')).ok, true);
  });
});

describe('without user namespaces', () => {
  let app;
  before(async () => {
    // An outer bubblewrap that forbids further user namespaces, as a system
    // that refuses them to users does.
    app = await App.start({
      launcher: ['bwrap', '--dev-bind', '/', '/', '--unshare-user', '--disable-userns', '--'],
      sandboxed: false,
    });
    await pageLoaded(app, 'main');
  });
  after(() => app?.stop());

  it('starts without the sandbox, says why in one line, and works', async () => {
    const lines = app.output.split('\n').filter((line) => line.includes('sandbox'));
    assert.equal(lines.length, 1, app.output);
    assert.match(lines[0], /^cadra: web pages run without the web engine's sandbox: \/usr\/bin\/bwrap cannot make its namespaces here: bwrap: .+/);
    const [web] = webProcesses(app);
    assert.equal(sameMountNamespace(web, programProcess(app)), true);
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_state')).ok, true);
  });
});
