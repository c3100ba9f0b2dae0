// Helpers shared by the tests of tabbed windows: screen pixels, page loads,
// and what the tab strip shows.
import { execFileSync, spawn } from 'node:child_process';

import { waitFor } from '../support/app.js';

/** Logical metrics of the window chrome at scale 1. */
export const STRIP_HEIGHT = 41;
export const BUTTON_WIDTH = 46;

/** Anti-aliased strokes: the core of a caption glyph lies this close to its colour (see `closestDistance`). */
export const GLYPH_TOLERANCE = 24;

/** The palettes, with the caption glyph colours of an active and an inactive window. */
export const DARK = {
  canvas: '#0d1117',
  surface: '#161b22',
  strip: '#010409',
  glyph: '#e6edf3',
  inactiveGlyph: '#686d72',
};
export const LIGHT = {
  canvas: '#ffffff',
  surface: '#f6f8fa',
  strip: '#d8dee4',
  glyph: '#1f2328',
  inactiveGlyph: '#858a8f',
};

/** @param {string} hex "#rrggbb" */
function channels(hex) {
  return [1, 3, 5].map((at) => parseInt(hex.slice(at, at + 2), 16));
}

/** The colours of some screen pixels, as "#rrggbb", read in one pass. */
export function pixels(png, points) {
  const format = points.map(([x, y]) => `%[hex:p{${x},${y}}]`).join(' ');
  const text = execFileSync('convert', [png, '-format', format, 'info:'], { encoding: 'utf8' });
  return text
    .trim()
    .split(/\s+/)
    .map((hex) => '#' + hex.slice(0, 6).toLowerCase());
}

/** The colours found in a rectangle of the screen with their pixel counts, most frequent first. */
export function histogram(png, { x, y, width, height }) {
  const text = execFileSync(
    'convert',
    [png, '-crop', `${width}x${height}+${x}+${y}`, '+repage', '-format', '%c', 'histogram:info:-'],
    { encoding: 'utf8' },
  );
  return [...text.matchAll(/^\s*(\d+):.*?#([0-9A-Fa-f]{6})/gm)]
    .map(([, count, hex]) => ({ color: '#' + hex.toLowerCase(), count: Number(count) }))
    .sort((a, b) => b.count - a.count);
}

/**
 * How far the pixel of a rectangle closest to a colour lies from it (the sum
 * of the channel differences): glyph strokes are anti-aliased, so only their
 * core carries the exact colour.
 */
export function closestDistance(png, rect, color) {
  const wanted = channels(color);
  return Math.min(
    ...histogram(png, rect).map(({ color: found }) =>
      channels(found).reduce((sum, value, index) => sum + Math.abs(value - wanted[index]), 0),
    ),
  );
}

/** The three caption buttons of a window on the screen, left to right. */
export function captionButtons(window) {
  const left = window.x + window.width - 3 * BUTTON_WIDTH;
  return ['minimize', 'maximize', 'close'].map((name, index) => ({
    name,
    x: left + index * BUTTON_WIDTH,
    y: window.y,
    width: BUTTON_WIDTH,
    height: STRIP_HEIGHT,
    centre: [left + index * BUTTON_WIDTH + BUTTON_WIDTH / 2, window.y + Math.floor(STRIP_HEIGHT / 2)],
  }));
}

/**
 * Runs a function body in a web view like `app.evalIn`, but fails after a
 * while: the web view answers an evaluation that a navigation overtook only
 * when it drops the old page, which may take minutes, and a poll must go on.
 */
export function evalWithin(app, label, body, timeout = 5000) {
  let timer;
  return Promise.race([
    app.evalIn(label, body),
    new Promise((_, fail) => {
      timer = setTimeout(() => fail(new Error(`no answer from ${label} within ${timeout} ms`)), timeout);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** Waits until a web view shows one of the given app pages, fully loaded. */
export function pageLoaded(app, label, pages = ['/landing.html']) {
  return waitFor(
    () =>
      evalWithin(
        app,
        label,
        `return ${JSON.stringify(pages)}.includes(location.pathname) && document.readyState === 'complete'`,
      ),
    { what: `${label} to load ${pages.join(' or ')}` },
  );
}

/** Sends a web view to an app page and waits until it has loaded. */
export async function showPage(app, label, page) {
  await evalWithin(app, label, `location.href = 'cadra://localhost/${page}'; return true`);
  await pageLoaded(app, label, [`/${page}`]);
}

/** Calls a native command from a web view's page, answering {ok, value}. */
export function invokeFrom(app, label, command, args = {}) {
  return evalWithin(
    app,
    label,
    `const call = window.__CADRA_HOST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)});
     try { return { ok: true, value: await call }; }
     catch (error) { return { ok: false, value: String(error?.message ?? error) }; }`,
  );
}

/** What a window's strip page shows: its tabs in order with their titles and the active one. */
export function stripTabs(app, window) {
  return evalWithin(
    app,
    `tab-strip-${window}`,
    `const tabs = [...document.querySelectorAll('#tab-strip .tab')];
     return {
       tabs: tabs.map((tab) => ({ id: tab.dataset.id, title: tab.querySelector('.tab-title').textContent })),
       active: tabs.filter((tab) => tab.classList.contains('active')).map((tab) => tab.dataset.id),
     };`,
  );
}

/** The tab snapshot of a window, asked from one of its web views. */
export async function tabState(app, webview) {
  const answer = await invokeFrom(app, webview, 'macos_tabs_state');
  if (!answer.ok) throw new Error(`macos_tabs_state from ${webview}: ${answer.value}`);
  return answer.value;
}

/** Every web view of the program, by label. */
export async function webviewLabels(app) {
  return (await app.windows()).flatMap((window) => window.webviews.map((view) => view.label));
}

/** A window of the program by label. */
export async function findWindow(app, label) {
  return (await app.windows()).find((window) => window.label === label);
}

/** Takes screenshots until `check` accepts one; the web views paint some time after they load. */
export async function screenWhere(app, path, check, what) {
  return waitFor(
    () => {
      app.screenshot(path);
      return check(path) ? path : null;
    },
    { what, interval: 300 },
  );
}

/**
 * Runs openbox on the test display, for tests of what a real window manager
 * does with the window (resizing by its edges, moving, maximising); answers a
 * function that ends it. A display that already has a window manager keeps
 * it: openbox then exits at once and the function does nothing.
 */
export async function startWindowManager() {
  const manager = spawn('openbox', ['--sm-disable'], { stdio: 'ignore' });
  const exited = new Promise((ok) => manager.once('exit', ok));
  // A window manager names a window of its own on the root window once it
  // manages the screen; a name left behind by one that has ended names a
  // window that no longer exists.
  await waitFor(
    () => {
      try {
        const check = execFileSync('xprop', ['-root', '_NET_SUPPORTING_WM_CHECK'], { encoding: 'utf8' });
        const id = /window id # (0x[0-9a-f]+)/.exec(check)?.[1];
        return id && execFileSync('xprop', ['-id', id, '_NET_WM_NAME'], { encoding: 'utf8' }).includes('=');
      } catch {
        return false;
      }
    },
    { what: 'a window manager' },
  );
  return async () => {
    if (manager.exitCode === null) manager.kill('SIGTERM');
    await exited;
  };
}
