// Tabs and extra windows of the real program, signed in to the development
// service so that every new tab stays on the app page:
// - the time from `macos_tabs_new` to the new tab's DOMContentLoaded, median
//   of several tabs, as a ratio against loading the same page again in an
//   existing, visible tab (the cost of making the web view on top of the page
//   load); each new tab is timed right before its own reload, so both see
//   the same machine state;
// - the memory (PSS of cadra and all its descendant processes) that each of
//   those tabs and each extra window adds, as a ratio against the whole
//   program with its one window.
// Each figure once per hardware acceleration policy, set through the engine's
// switches (bench/support/compositing-policies.js).
//   node bench/tabs/tabs.mjs [tabs] [windows]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel).
import { cpus, loadavg } from 'node:os';

import { startDevService } from '../../tools/dev-service/service.js';
import { POLICIES, refuseInheritedSwitches } from '../support/compositing-policies.js';
import { descendants, median, pssKiB } from '../support/process-memory.js';
import { App, sleep, waitFor } from '../../tests/e2e/support/app.js';
import { evalWithin } from '../../tests/e2e/tabs/support.js';

const tabs = Number(process.argv[2] || 10);
const windows = Number(process.argv[3] || 3);
// Time for new web processes to finish starting before memory is read.
const SETTLE_MS = 4000;

const load = () =>
  loadavg()
    .map((value) => value.toFixed(2))
    .join(' ');

/** PSS of the program and its web processes in KiB, the median of three readings. */
async function programPss(app) {
  const readings = [];
  for (let i = 0; i < 3; i++) {
    const pids = [app.process.pid, ...descendants(app.process.pid)];
    readings.push(pids.reduce((sum, pid) => sum + pssKiB(pid), 0));
    await sleep(300);
  }
  return { kib: median(readings), processes: 1 + descendants(app.process.pid).length };
}

/**
 * The epoch times in ms at which a web view's app page started its
 * navigation and reached DOMContentLoaded, once it got there.
 */
function pageTimes(app, label) {
  return waitFor(
    () =>
      evalWithin(
        app,
        label,
        `const entry = performance.getEntriesByType('navigation')[0];
         return location.pathname === '/index.html' && entry && entry.domContentLoadedEventStart > 0
           ? { navigation: performance.timeOrigin, loaded: performance.timeOrigin + entry.domContentLoadedEventStart }
           : null;`,
      ),
    { what: `DOMContentLoaded in ${label}`, interval: 20 },
  );
}

/**
 * Opens a tab from `main`; answers its label, the ms to its DOMContentLoaded
 * and the part of them before its navigation started (making the web view
 * and its web process).
 */
async function timedNewTab(app) {
  const started = await evalWithin(
    app,
    'main',
    `const started = performance.timeOrigin + performance.now();
     await window.__CADRA_HOST__.invoke('macos_tabs_new');
     return started;`,
  );
  const state = await evalWithin(app, 'main', `return await window.__CADRA_HOST__.invoke('macos_tabs_state')`);
  const label = state.selected;
  const times = await pageTimes(app, label);
  return { label, ms: times.loaded - started, beforeNavigation: times.navigation - started };
}

/** Loads the app page again in an existing tab and answers the ms to its DOMContentLoaded. */
async function timedReload(app, label) {
  const started = await evalWithin(
    app,
    label,
    `const started = performance.timeOrigin + performance.now();
     location.assign('index.html?again=' + started);
     return started;`,
  );
  await waitFor(() => evalWithin(app, label, `return location.search.startsWith('?again=')`), { interval: 20 });
  return (await pageTimes(app, label)).loaded - started;
}

refuseInheritedSwitches();
console.log(`machine: ${cpus().length} CPUs, load average ${load()} at the start`);
const service = await startDevService({ port: 0 });
/** @type {App|null} */
let app = null;
// The program runs in a process group of its own; an interrupted run must
// not leave it behind.
for (const signal of ['SIGINT', 'SIGTERM']) {
  process.once(signal, () => (app?.stop() ?? Promise.resolve()).finally(() => process.exit(1)));
}
try {
  for (const policy of POLICIES) await measurePolicy(policy);
} finally {
  await service.close();
  console.log(`load average ${load()} at the end`);
}

async function measurePolicy({ name, env }) {
  console.log(`\npolicy: ${name}`);
  app = await App.start({ env });
  try {
    await evalWithin(
      app,
      'main',
      `document.getElementById('service-address').value = ${JSON.stringify(service.address)};
       document.getElementById('account-key').value = ${JSON.stringify(service.accountKey)};
       document.getElementById('sign-in-form').requestSubmit();
       return true;`,
    );
    await pageTimes(app, 'main');
    await sleep(SETTLE_MS);
    const base = await programPss(app);

    const newTab = [];
    const beforeNavigation = [];
    const reload = [];
    for (let i = 0; i < tabs; i++) {
      const opened = await timedNewTab(app);
      newTab.push(opened.ms);
      beforeNavigation.push(opened.beforeNavigation);
      reload.push(await timedReload(app, opened.label));
    }
    const tabMs = median(newTab);
    const reloadMs = median(reload);
    console.log(
      `macos_tabs_new to DOMContentLoaded, median of ${tabs}: ${tabMs.toFixed(1)} ms; ` +
        `the same page again in an existing tab: ${reloadMs.toFixed(1)} ms; ratio ${(tabMs / reloadMs).toFixed(2)}`,
    );
    console.log(`  new tab, each: ${newTab.map((ms) => ms.toFixed(0)).join(' ')}`);
    console.log(`  of which before its navigation started, median: ${median(beforeNavigation).toFixed(1)} ms`);
    console.log(`  reload, each:  ${reload.map((ms) => ms.toFixed(0)).join(' ')}`);

    await sleep(SETTLE_MS);
    const withTabs = await programPss(app);

    for (let n = 1; n <= windows; n++) {
      await evalWithin(app, 'main', `return await window.__CADRA_HOST__.invoke('macos_tabs_new_window')`);
      await waitFor(async () => (await app.windows()).some((window) => window.label === `peek-${n}`), {
        what: `peek-${n}`,
      });
      await pageTimes(app, `peek-${n}`);
    }
    await sleep(SETTLE_MS);
    const withWindows = await programPss(app);

    const mib = (kib) => (kib / 1024).toFixed(1);
    const perTab = (withTabs.kib - base.kib) / tabs;
    const perWindow = (withWindows.kib - withTabs.kib) / windows;
    console.log(`PSS of the program with one window: ${mib(base.kib)} MiB in ${base.processes} processes`);
    console.log(
      `  per tab: +${mib(perTab)} MiB (${tabs} tabs, ${withTabs.processes} processes), ` +
        `ratio to the one-window program ${(perTab / base.kib).toFixed(3)}`,
    );
    console.log(
      `  per extra window: +${mib(perWindow)} MiB (${windows} windows, ${withWindows.processes} processes), ` +
        `ratio to the one-window program ${(perWindow / base.kib).toFixed(3)}`,
    );
  } finally {
    await app.stop();
    app = null;
  }
}
