// Opening app pages in the running program without hanging the test. An
// evaluation that reaches a web view while it is between two documents is
// never run and never answered, so every probe here has a time limit of its
// own, and a probe that runs out counts as "not yet".

import { waitFor } from '../support/app.js';

const PROBE_MS = 2000;

/** Settles a promise within `ms`, else rejects with a text naming `what`. */
export function withinTime(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

/** Runs `script` in the web view; undefined when no answer came in time. */
export function probe(app, label, script) {
  return withinTime(app.evalIn(label, script), PROBE_MS, 'a probe').catch(() => undefined);
}

/** Waits until the web view shows a loaded app page that stays put; answers its path. */
export async function settledPage(app, label) {
  let last = null;
  return waitFor(
    async () => {
      const path = await probe(
        app,
        label,
        `return location.origin === 'cadra://localhost' && document.readyState === 'complete'
           ? location.pathname : null`,
      );
      const settled = typeof path === 'string' && path === last;
      last = path;
      return settled ? path : null;
    },
    { what: `a settled page in ${label}`, timeout: 30000, interval: 300 },
  );
}

/**
 * Opens an app page in a web view once its page has settled, and waits until
 * it has loaded. A page that was about to move on by itself (the start page
 * sends a signed-out user to the landing page) can swallow the request, so it
 * is sent again when the page does not arrive.
 */
export async function openAppPage(app, label, page) {
  const loaded = `return location.pathname === ${JSON.stringify(`/${page}`)} && document.readyState === 'complete'`;
  for (let attempt = 1; ; attempt++) {
    await settledPage(app, label);
    const sent = await probe(app, label, `location.href = ${JSON.stringify(`cadra://localhost/${page}`)}; return true`);
    try {
      if (!sent) throw new Error(`the request to open ${page} in ${label} went unanswered`);
      await waitFor(() => probe(app, label, loaded), { what: `${page} in ${label}`, timeout: 10000 });
      return;
    } catch (error) {
      if (attempt === 3) throw error;
    }
  }
}

/**
 * Opens a new window (it has a web process of its own), shows `page` in it
 * and answers the label of its web view: the window's label, one that was
 * not there before.
 */
export async function openNewWindow(app, page) {
  const before = new Set((await app.windows()).map((w) => w.label));
  const opened = await app.invoke('main', 'macos_tabs_new_window');
  if (!opened.ok) throw new Error(`no new window: ${JSON.stringify(opened.value)}`);
  const label = await waitFor(
    async () => (await app.windows()).map((w) => w.label).find((name) => name.startsWith('peek-') && !before.has(name)),
    { what: 'the new window' },
  );
  await openAppPage(app, label, page);
  return label;
}
