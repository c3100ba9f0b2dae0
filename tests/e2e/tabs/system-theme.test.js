// The preference "system" in the real program: while the program runs, the
// desktop switches between dark and light, and the windows' chrome and every
// page follow; with "dark" or "light" chosen nothing changes. The desktop is a
// portal stand-in on a private session bus (it sends the portal's
// SettingChanged), or, where no portal answers, an XSETTINGS daemon that
// changes GTK's theme name.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor } from '../support/app.js';
import { DARK, LIGHT, captionButtons, evalWithin, findWindow, histogram, pageLoaded, screenWhere, webviewLabels } from './support.js';

const STANDIN = new URL('./portal-standin.py', import.meta.url).pathname;

/** A child process whose output lines can be awaited one by one. */
function spawnWithLines(command, args, env, stream = 'stdout') {
  const stdio = stream === 'stdout' ? ['pipe', 'pipe', 'inherit'] : ['pipe', 'inherit', 'pipe'];
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio });
  const waiting = [];
  const lines = [];
  createInterface({ input: child[stream] }).on('line', (line) => {
    const next = waiting.shift();
    if (next) next(line);
    else lines.push(line);
  });
  child.nextLine = () =>
    lines.length ? Promise.resolve(lines.shift()) : new Promise((ok) => waiting.push(ok));
  return child;
}

/** A private session bus, with the portal stand-in on it unless `scheme` is null. */
class PortalDesktop {
  static async start(folder, scheme) {
    const desktop = new PortalDesktop();
    // A bus of its own with no services to start: nothing else of the
    // machine's desktop reaches the program.
    const config = join(folder, 'bus.conf');
    writeFileSync(
      config,
      `<busconfig>
         <type>session</type>
         <listen>unix:path=${join(folder, 'bus')}</listen>
         <auth>EXTERNAL</auth>
         <policy context="default"><allow send_destination="*" eavesdrop="true"/><allow eavesdrop="true"/><allow own="*"/></policy>
       </busconfig>`,
    );
    desktop.bus = spawnWithLines('dbus-daemon', [`--config-file=${config}`, '--nofork', '--print-address=1']);
    desktop.address = await desktop.bus.nextLine();
    if (scheme === null) return desktop;
    desktop.portal = spawnWithLines('/usr/bin/python3', [STANDIN, scheme], {
      DBUS_SESSION_BUS_ADDRESS: desktop.address,
    });
    assert.equal(await desktop.portal.nextLine(), 'ready');
    return desktop;
  }

  /** The desktop switches its colour scheme; resolves once the signal went out. */
  async switchTo(scheme) {
    this.portal.stdin.write(`${scheme}\n`);
    assert.equal(await this.portal.nextLine(), `changed ${scheme}`);
  }

  stop() {
    this.portal?.kill();
    this.bus?.kill();
  }
}

describe('the preference "system" while the desktop switches', () => {
  let folder;
  let desktop;
  let app;
  let labels;

  /** What every page shows: its theme, its preference and the engine's colour scheme. */
  async function pages() {
    const seen = {};
    for (const label of labels) {
      seen[label] = await evalWithin(
        app,
        label,
        `const root = document.documentElement.dataset;
         return [root.theme, root.themePreference, matchMedia('(prefers-color-scheme: dark)').matches ? 'dark' : 'light'];`,
      );
    }
    return seen;
  }

  async function everyPage(theme, preference, scheme) {
    await waitFor(
      async () => Object.values(await pages()).every(([t, p, s]) => t === theme && p === preference && s === scheme),
      { what: `every page ${theme} with ${preference} and a ${scheme} colour scheme` },
    );
  }

  /** The colour behind main's close button: the strip colour the native side applied. */
  async function captionColour() {
    const close = captionButtons(await findWindow(app, 'main'))[2];
    return histogram(app.screenshot(join(folder, 'caption.png')), close)[0].color;
  }

  async function captionTurns(palette, what) {
    const close = captionButtons(await findWindow(app, 'main'))[2];
    await screenWhere(app, join(folder, 'caption.png'), (png) => histogram(png, close)[0].color === palette.strip, what);
  }

  async function choose(preference) {
    await evalWithin(app, 'main', `window.cadraTheme.set(${JSON.stringify(preference)}); return true;`);
  }

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'cadra-e2e-desktop-'));
    desktop = await PortalDesktop.start(folder, 'dark');
    // The private bus has no accessibility bus to start, so GTK is told not to look for one.
    app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: desktop.address, NO_AT_BRIDGE: '1' } });
    await pageLoaded(app, 'main');
    await pageLoaded(app, 'tab-strip-main', ['/tabs.html']);
    labels = await webviewLabels(app);
    assert.deepEqual([...labels].sort(), ['main', 'tab-strip-main']);
  });

  after(async () => {
    await app?.stop();
    desktop?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('follows each switch natively and in every page', async () => {
    await choose('system');
    await everyPage('dark', 'system', 'dark');

    await desktop.switchTo('light');
    await everyPage('light', 'system', 'light');
    await captionTurns(LIGHT, 'the light caption');

    await desktop.switchTo('dark');
    await everyPage('dark', 'system', 'dark');
    await captionTurns(DARK, 'the dark caption');
  });

  for (const [chosen, palette, other] of [
    ['dark', DARK, 'light'],
    ['light', LIGHT, 'dark'],
  ]) {
    it(`changes nothing while "${chosen}" is chosen`, async () => {
      await choose(chosen);
      await everyPage(chosen, chosen, chosen);
      await captionTurns(palette, `the ${chosen} caption`);

      await desktop.switchTo(other);
      // The native side has had its chance to react: nothing may follow.
      await sleep(1500);
      assert.ok(Object.values(await pages()).every(([t, p, s]) => t === chosen && p === chosen && s === chosen));
      assert.equal(await captionColour(), palette.strip);
      await desktop.switchTo(chosen);
    });
  }
});

describe('the preference "system" without a portal, while the GTK theme changes', () => {
  let folder;
  let desktop;
  let settings;
  let app;

  /** Writes the XSETTINGS daemon's theme name; it takes it on SIGHUP. */
  function themeName(name) {
    writeFileSync(join(folder, 'xsettings.conf'), `Net/ThemeName "${name}"\n`);
  }

  async function captionTurns(palette, what) {
    const close = captionButtons(await findWindow(app, 'main'))[2];
    await screenWhere(app, join(folder, 'caption.png'), (png) => histogram(png, close)[0].color === palette.strip, what);
  }

  async function mainPage(theme) {
    await waitFor(
      () => evalWithin(app, 'main', `return document.documentElement.dataset.theme === ${JSON.stringify(theme)}`),
      { what: `main to turn ${theme}` },
    );
  }

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'cadra-e2e-desktop-'));
    // A bus without a portal: the theme name is all the program can go by.
    desktop = await PortalDesktop.start(folder, null);
    themeName('Adwaita-dark');
    settings = spawnWithLines('xsettingsd', ['-c', join(folder, 'xsettings.conf')], {}, 'stderr');
    while (!(await settings.nextLine()).includes('Took ownership')) {
      // Earlier lines report the settings it loaded.
    }
    app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: desktop.address, NO_AT_BRIDGE: '1' } });
    await pageLoaded(app, 'main');
    await pageLoaded(app, 'tab-strip-main', ['/tabs.html']);
  });

  after(async () => {
    await app?.stop();
    settings?.kill();
    desktop?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('follows a light and a dark theme name natively and in the page', async () => {
    await evalWithin(app, 'main', `window.cadraTheme.set('system'); return true;`);
    await mainPage('dark');
    await captionTurns(DARK, 'the dark caption');

    themeName('Adwaita');
    settings.kill('SIGHUP');
    await mainPage('light');
    await captionTurns(LIGHT, 'the light caption');

    themeName('Adwaita-dark');
    settings.kill('SIGHUP');
    await mainPage('dark');
    await captionTurns(DARK, 'the dark caption again');
  });
});
