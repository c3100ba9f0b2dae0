// Web processes render foreign pages too, so they run in the engine's
// sandbox: a mount namespace of their own in which the user's home folder
// is out of view, while the program itself sees it. Where the sandbox cannot
// start, the program starts as before and says why.
import assert from 'node:assert/strict';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readlinkSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { descendants } from '../../../bench/support/process-memory.js';
import { App, waitFor, xdotool } from '../support/app.js';
import { invokeFrom, pageLoaded } from '../tabs/support.js';
import { profileWithRecordingBrowser } from '../web-views/system-browser.js';
import { webProcesses } from './processes.js';

/** The program's own process below `app` (which may run it through a launcher). */
function programProcess(app) {
  return descendants(app.process.pid).find((pid) => readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'cadra');
}

function sameMountNamespace(a, b) {
  return readlinkSync(`/proc/${a}/ns/mnt`) === readlinkSync(`/proc/${b}/ns/mnt`);
}

/** The mount points below `folder` that a process may write to. */
function writableMountsBelow(pid, folder) {
  return readFileSync(`/proc/${pid}/mountinfo`, 'utf8')
    .split('\n')
    .map((line) => line.split(' '))
    .filter((fields) => fields.length > 5 && fields[5].split(',').includes('rw'))
    .map((fields) => fields[4].replace(/\\040/g, ' '))
    .filter((point) => point.startsWith(`${folder}/`));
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

// The engine binds the folder it takes for the user's cache folder into every
// web process read-write; only the program's own cache folder may be that.
for (const { setting, env, cacheFolder, userSetting } of [
  { setting: 'XDG_CACHE_HOME set', env: {}, cacheFolder: (home) => join(home, 'cache'), userSetting: (home) => join(home, 'cache') },
  { setting: 'XDG_CACHE_HOME unset', env: { XDG_CACHE_HOME: undefined }, cacheFolder: (home) => join(home, '.cache'), userSetting: () => '(unset)' },
]) {
  describe(`the user's cache folder, ${setting}`, () => {
    let app;
    let browser;
    let cache;
    before(async () => {
      browser = profileWithRecordingBrowser();
      cache = cacheFolder(browser.home);
      mkdirSync(join(cache, 'other-program'), { recursive: true });
      writeFileSync(join(cache, 'other-program/cached.txt'), 'of another program');
      app = await App.start({ home: browser.home, env });
      await pageLoaded(app, 'main');
    });
    after(async () => {
      await app?.stop();
      if (browser) rmSync(browser.home, { recursive: true, force: true });
    });

    it('is out of view of the web process and closed to its writes, as is every folder of the home but the program\'s own', () => {
      const [web] = webProcesses(app);
      const inside = `/proc/${web}/root`;
      const cached = join(cache, 'other-program/cached.txt');
      assert.equal(existsSync(`/proc/${app.process.pid}/root${cached}`), true, 'the program sees the file');
      assert.equal(existsSync(`${inside}${cached}`), false, 'the web process sees the file');

      // Writes through the web process's view of the folders land in its own
      // namespace at most, never in the real folders.
      for (const folder of [cache, join(cache, 'other-program')]) {
        try {
          writeFileSync(`${inside}${folder}/planted.txt`, 'from a page');
        } catch {
          // Refused: as it should be.
        }
        assert.equal(existsSync(join(folder, 'planted.txt')), false, `a web process wrote into ${folder}`);
      }

      const own = [join(cache, 'com.velquor.app/xdg-cache'), join(browser.home, 'data/com.velquor.app')];
      const writable = writableMountsBelow(web, browser.home);
      assert.ok(writable.length > 0, 'the web process has no cache folder');
      for (const point of writable) {
        assert.ok(own.some((folder) => point === folder || point.startsWith(`${folder}/`)), `${point} is writable in the web process`);
      }
    });

    it("keeps the website cache in the user's cache folder and gives the desktop's browser the user's setting", async () => {
      assert.equal(existsSync(join(cache, 'com.velquor.app/WebKitCache')), true, 'the website cache has moved');
      const address = 'https://example.com/cache-setting';
      assert.deepEqual(await app.invoke('main', 'plugin:opener|open_url', { url: address }), { ok: true, value: null });
      await waitFor(() => browser.opened().includes(address), { what: 'the address in the browser' });
      assert.deepEqual(browser.cacheSettings(), [userSetting(browser.home)]);
    });
  });
}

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

describe('a bubblewrap that never starts the web process', () => {
  let app;
  let tools;
  let hang;
  before(async () => {
    // While the file `hang` exists, every run of bubblewrap for a web process
    // hangs; the program's own trial and the engine's other helpers run as
    // usual.
    tools = mkdtempSync(join(tmpdir(), 'cadra-e2e-bwrap-'));
    const real = join(tools, 'real-bwrap');
    const stalling = join(tools, 'stalling-bwrap');
    hang = join(tools, 'hang');
    copyFileSync('/usr/bin/bwrap', real);
    chmodSync(real, 0o755);
    writeFileSync(stalling, `#!/bin/sh\ncase "$*" in *WebKitWebProcess*) [ -e '${hang}' ] && exec sleep 600;; esac\nexec '${real}' "$@"\n`);
    chmodSync(stalling, 0o755);
    app = await App.start({
      launcher: ['bwrap', '--dev-bind', '/', '/', '--ro-bind', stalling, '/usr/bin/bwrap', '--'],
      env: { CADRA_TEST_WEB_PROCESS_START_BOUND_MS: '5000' },
    });
    await pageLoaded(app, 'main');
  });
  after(async () => {
    await app?.stop();
    if (tools) rmSync(tools, { recursive: true, force: true });
  });

  const stoppedNotice = async (label) => (await app.windows()).find((window) => window.label === label)?.stopped;

  it('stops the window with its notice, for a new window and for a restart alike, and tries again on request', async () => {
    writeFileSync(hang, '');
    // A new window's first process.
    assert.equal((await invokeFrom(app, 'main', 'macos_tabs_new_window')).ok, true);
    const notice = await waitFor(() => stoppedNotice('peek-1'), { what: 'the notice of peek-1', timeout: 15000 });
    assert.match(app.output, /web process of window peek-1 did not start within 5 s/);
    // The process that replaces a dead one.
    const [dead] = webProcesses(app);
    process.kill(dead, 'SIGKILL');
    await waitFor(() => stoppedNotice('main'), { what: 'the notice of main', timeout: 15000 });
    assert.doesNotMatch(app.output, /keeps ending|failed to start/);

    // Once bubblewrap works again, the newest window's button (on top)
    // brings its pages back.
    rmSync(hang);
    const peek = (await app.windows()).find((window) => window.label === 'peek-1');
    const { button } = notice;
    xdotool('mousemove', peek.x + button.x + Math.floor(button.width / 2), peek.y + button.y + Math.floor(button.height / 2));
    xdotool('click', 1);
    await pageLoaded(app, 'peek-1');
    assert.equal((await invokeFrom(app, 'peek-1', 'macos_tabs_state')).ok, true);
    assert.equal(await stoppedNotice('peek-1'), null);
  });
});
