// The preference "system" in the real program: while the program runs, the
// desktop switches between dark and light, and the windows' chrome and every
// page follow; with "dark" or "light" chosen nothing changes. The desktop is a
// portal stand-in on a private session bus (it sends the portal's
// SettingChanged), or, where no portal answers, an XSETTINGS daemon that
// changes GTK's theme name.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';

import { App, sleep, waitFor } from '../support/app.js';
import { spawnWithLines } from '../support/child.js';
import { DARK, LIGHT, captionButtons, evalWithin, findWindow, histogram, pageLoaded, screenWhere, webviewLabels } from './support.js';

const STANDIN = new URL('./portal-standin.py', import.meta.url).pathname;

/** A private session bus, with the portal stand-in on it unless `scheme` is null. */
class PortalDesktop {
  static async start(folder, scheme, { holdReads = false } = {}) {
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
    desktop.address = await desktop.bus.nextLine({ what: 'bus address' });
    if (scheme !== null) await desktop.startPortal(scheme, { holdReads });
    return desktop;
  }

  /** Puts the portal stand-in on the bus; with `holdReads` it answers reads only on `answerReads`. */
  async startPortal(scheme, { holdReads = false } = {}) {
    const args = [STANDIN, scheme, ...(holdReads ? ['hold'] : [])];
    this.portal = spawnWithLines('/usr/bin/python3', args, { env: { DBUS_SESSION_BUS_ADDRESS: this.address } });
    assert.equal(await this.portal.nextLine({ what: 'ready' }), 'ready');
  }

  /** The held reads are answered; resolves once the answers went out. */
  async answerReads() {
    this.portal.stdin.write('answer\n');
    assert.equal(await this.portal.nextLine({ what: 'answered' }), 'answered');
  }

  /** The desktop switches its colour scheme; resolves once the signal went out. */
  async switchTo(scheme) {
    this.portal.stdin.write(`${scheme}\n`);
    assert.equal(await this.portal.nextLine({ what: `changed ${scheme}` }), `changed ${scheme}`);
  }

  async stop() {
    await this.portal?.stop();
    await this.bus?.stop();
  }
}

/** The program on a desktop's bus, with its main page and strip loaded. */
async function startOn(desktop) {
  // The private bus has no accessibility bus to start, so GTK is told not to look for one.
  const app = await App.start({ env: { DBUS_SESSION_BUS_ADDRESS: desktop.address, NO_AT_BRIDGE: '1' } });
  await pageLoaded(app, 'main');
  await pageLoaded(app, 'tab-strip-main', ['/tabs.html']);
  return app;
}

/** Waits until main's page and its caption show `palette`'s theme. */
async function mainTurns(app, folder, theme, palette) {
  await waitFor(
    () => evalWithin(app, 'main', `return document.documentElement.dataset.theme === ${JSON.stringify(theme)}`),
    { what: `main to turn ${theme}` },
  );
  const close = captionButtons(await findWindow(app, 'main'))[2];
  await screenWhere(
    app,
    join(folder, 'caption.png'),
    (png) => histogram(png, close)[0].color === palette.strip,
    `the ${theme} caption`,
  );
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
    app = await startOn(desktop);
    labels = await webviewLabels(app);
    assert.deepEqual([...labels].sort(), ['main', 'tab-strip-main']);
  });

  after(async () => {
    await app?.stop();
    await desktop?.stop();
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

  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'cadra-e2e-desktop-'));
    // A bus without a portal: the theme name is all the program can go by.
    desktop = await PortalDesktop.start(folder, null);
    themeName('Adwaita-dark');
    settings = spawnWithLines('xsettingsd', ['-c', join(folder, 'xsettings.conf')], { stream: 'stderr' });
    // Earlier lines report the settings it loaded.
    await settings.lineMatching(/Took ownership/, { what: 'ownership of the XSETTINGS selection' });
    app = await startOn(desktop);
  });

  after(async () => {
    await app?.stop();
    await settings?.stop();
    await desktop?.stop();
    if (folder) rmSync(folder, { recursive: true, force: true });
  });

  it('follows a light and a dark theme name natively and in the page', async () => {
    await evalWithin(app, 'main', `window.cadraTheme.set('system'); return true;`);
    await mainTurns(app, folder, 'dark', DARK);

    themeName('Adwaita');
    settings.kill('SIGHUP');
    await mainTurns(app, folder, 'light', LIGHT);

    themeName('Adwaita-dark');
    settings.kill('SIGHUP');
    await mainTurns(app, folder, 'dark', DARK);
  });
});

// Without a portal the program goes by GTK's theme name, light under the
// test display ("Adwaita"); a portal that says dark shows that it followed.
describe('the preference "system" with a portal that is slow or comes late', () => {
  let folder;

  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'cadra-e2e-desktop-'));
  });

  after(() => rmSync(folder, { recursive: true, force: true }));

  /** Runs `steps` with the program on a desktop of its own, both ended afterwards whatever happens. */
  async function onDesktop(scheme, options, steps) {
    const desktop = await PortalDesktop.start(folder, scheme, options);
    let app;
    try {
      app = await startOn(desktop);
      await evalWithin(app, 'main', `window.cadraTheme.set('system'); return true;`);
      await steps(app, desktop);
    } finally {
      await app?.stop();
      await desktop.stop();
    }
  }

  it('follows a portal that answers seconds after it was asked', () =>
    onDesktop('dark', { holdReads: true }, async (app, desktop) => {
      await mainTurns(app, folder, 'light', LIGHT);
      await desktop.portal.lineMatching(/^asked$/, { what: 'the read of the colour scheme' });
      // Well past the first seconds of the program's wait.
      await sleep(3000);
      await desktop.answerReads();
      await mainTurns(app, folder, 'dark', DARK);

      await desktop.switchTo('light');
      await mainTurns(app, folder, 'light', LIGHT);
    }));

  it('follows a portal that appears on the bus after the start, and the theme name again once it leaves', () =>
    onDesktop(null, {}, async (app, desktop) => {
      await mainTurns(app, folder, 'light', LIGHT);

      await desktop.startPortal('dark');
      await mainTurns(app, folder, 'dark', DARK);
      await desktop.switchTo('light');
      await mainTurns(app, folder, 'light', LIGHT);
      await desktop.switchTo('dark');
      await mainTurns(app, folder, 'dark', DARK);

      await desktop.portal.stop();
      await mainTurns(app, folder, 'light', LIGHT);
    }));
});
