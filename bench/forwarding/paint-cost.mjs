// What the screen costs while bytes flow: the CPU of the web processes'
// painting threads (Mesa's software rasteriser, the engine's compositor and
// its Skia painting workers, found by thread name in /proc) and the DOM
// changes of the app page, both per MiB carried. While nothing on screen
// changes, both stay close to zero.
import { readdirSync, readFileSync } from 'node:fs';
import { waitFor } from '../../tests/e2e/support/app.js';
import { helperProcesses } from './cpu-time.mjs';

const TICK_MS = 10; // USER_HZ is 100 on Linux
const MiB = 1024 * 1024;

// Thread names are cut to their last 15 characters ("eadedCompositor").
const PAINTING_THREAD = /^llvmpipe-\d+$|Compositor|^Skia\w*Worker$/;

/** CPU milliseconds so far of the painting threads of one process. */
function paintingMs(pid) {
  let sum = 0;
  let tids = [];
  try {
    tids = readdirSync(`/proc/${pid}/task`);
  } catch {
    return 0; // The process has ended.
  }
  for (const tid of tids) {
    try {
      if (!PAINTING_THREAD.test(readFileSync(`/proc/${pid}/task/${tid}/comm`, 'utf8').trim())) continue;
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      sum += (Number(fields[11]) + Number(fields[12])) * TICK_MS;
    } catch {
      // The thread has ended.
    }
  }
  return sum;
}

function webProcesses(app) {
  return helperProcesses(app.process.pid)
    .filter(({ name }) => name.startsWith('WebKitWebProc'))
    .map(({ pid }) => pid);
}

// Counts every DOM change of the page from now on; installing it again
// keeps the count.
const COUNT_CHANGES = `
  if (!window.__benchDomChanges) {
    window.__benchDomChanges = { count: 0 };
    new MutationObserver((records) => (window.__benchDomChanges.count += records.length)).observe(document, {
      subtree: true, childList: true, attributes: true, characterData: true,
    });
  }
  await new Promise((resolve) => setTimeout(resolve, 0));
  return window.__benchDomChanges.count;`;

/**
 * Starts counting in the app page `label` of the running program; `stop`
 * answers painting CPU and DOM changes per MiB of `bytes` carried meanwhile.
 */
export async function paintCost(app, label = 'main') {
  const pids = webProcesses(app);
  const changesBefore = await app.evalIn(label, COUNT_CHANGES);
  const before = pids.map(paintingMs);
  return {
    async stop(bytes) {
      const paint = pids.reduce((sum, pid, i) => sum + paintingMs(pid) - before[i], 0);
      const changes = (await app.evalIn(label, COUNT_CHANGES)) - changesBefore;
      const mib = bytes / MiB;
      return { paintMsPerMiB: paint / mib, domChangesPerMiB: changes / mib };
    },
  };
}

/**
 * The download measured with the app's preview UI in each of its states: the
 * Remote preview panel open (as the bench leaves it), the forwarded site
 * shown in the in-app preview, and neither. `download` carries the bytes and
 * answers how many arrived.
 */
export async function paintCostPerScreen(app, download) {
  const settle = () => new Promise((resolve) => setTimeout(resolve, 1500));
  const states = [
    ['Remote preview panel open', async () => {}],
    [
      'in-app preview shown',
      async () => {
        await app.evalIn('main', `document.querySelector('.preview-connection [data-preview-action="local"]').click(); return true;`);
        await waitInPage(app, `const page = document.getElementById('internalBrowserPage');
          return !!page && !page.hidden && !page.classList.contains('is-loading');`);
      },
    ],
    [
      'neither',
      async () => {
        // Closing a preview opened from the panel brings the panel back.
        await app.evalIn('main', `document.querySelector('[data-browser-action="close"]').click(); return true;`);
        await waitInPage(app, `return !!document.querySelector('#previewOverlay.open');`);
        await app.evalIn('main', `document.querySelector('.preview-close').click(); return true;`);
        await waitInPage(app, `return !document.getElementById('previewOverlay');`);
      },
    ],
  ];
  const results = [];
  for (const [name, enter] of states) {
    await enter();
    await settle();
    const cost = await paintCost(app);
    const bytes = await download();
    results.push({ name, ...(await cost.stop(bytes)) });
  }
  return results;
}

function waitInPage(app, script) {
  return waitFor(() => app.evalIn('main', script), { what: script.replace(/\s+/g, ' '), timeout: 20000 });
}
