// Start-up: process start to DOMContentLoaded of index.html, median of
// several runs, as a ratio against the least WebKitGTK program measured in the
// same run; then the idle memory (PSS) of one window of cadra with its web
// processes, as a ratio against the least program's.
//   node bench/startup/startup.mjs [runs]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel) and bench build (MINIMAL_WEBVIEW) binaries. Both programs follow
// the engine's compositing policy; WEBKIT_DISABLE_COMPOSITING_MODE=1 in the
// environment turns accelerated compositing off for both.
import { spawn } from 'node:child_process';

import { descendants, median, pssKiB } from '../support/process-memory.js';
import { App, sleep } from '../../tests/e2e/support/app.js';

const runs = Number(process.argv[2] || 7);
const minimal = process.env.MINIMAL_WEBVIEW || 'build/bench/bench/startup/bench_minimal_webview';

async function minimalRun() {
  const started = Date.now();
  const child = spawn(minimal, ['--exit'], { stdio: ['ignore', 'pipe', 'inherit'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  await new Promise((ok) => child.on('exit', ok));
  const match = /dom-content-loaded ([\d.]+)/.exec(output);
  if (!match) throw new Error('the minimal program reported nothing');
  return Number(match[1]) - started;
}

async function cadraRun() {
  const started = Date.now();
  const app = await App.start();
  const loaded = await app.evalIn(
    'main',
    `return performance.timing.domContentLoadedEventStart`,
  );
  await app.stop();
  return loaded - started;
}

const cadraTimes = [];
const minimalTimes = [];
for (let i = 0; i < runs; i++) {
  // Alternate, so that both see the same machine state.
  minimalTimes.push(await minimalRun());
  cadraTimes.push(await cadraRun());
}
const cadra = median(cadraTimes);
const base = median(minimalTimes);
console.log(`start to DOMContentLoaded, median of ${runs}: cadra ${cadra.toFixed(0)} ms, minimal WebKitGTK ${base.toFixed(0)} ms, ratio ${(cadra / base).toFixed(2)}`);

/** The idle PSS in KiB of a running program and of its child processes. */
function idlePss(pid) {
  return { own: pssKiB(pid), children: descendants(pid).reduce((sum, child) => sum + pssKiB(child), 0) };
}

/** The least program, idle after its page loaded. */
async function minimalIdlePss() {
  const child = spawn(minimal, [], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  await new Promise((ok) => child.stdout.on('data', (d) => String(d).includes('dom-content-loaded') && ok()));
  await sleep(IDLE_MS);
  const pss = idlePss(child.pid);
  process.kill(-child.pid, 'SIGKILL');
  await new Promise((ok) => child.on('exit', ok));
  return pss;
}

const IDLE_MS = 3000;
const mib = (kib) => (kib / 1024).toFixed(1);
console.log(
  `compositing: ${process.env.WEBKIT_DISABLE_COMPOSITING_MODE ? 'off (WEBKIT_DISABLE_COMPOSITING_MODE set)' : "the engine's default"}`,
);
const app = await App.start();
await sleep(IDLE_MS);
const cadraPss = idlePss(app.process.pid);
const processes = 1 + descendants(app.process.pid).length;
await app.stop();
const minimalPss = await minimalIdlePss();
const cadraTotal = cadraPss.own + cadraPss.children;
const minimalTotal = minimalPss.own + minimalPss.children;
console.log(
  `idle memory (PSS) of one window: cadra ${mib(cadraTotal)} MiB in ${processes} processes ` +
    `(itself ${mib(cadraPss.own)}, web processes ${mib(cadraPss.children)}); ` +
    `minimal WebKitGTK ${mib(minimalTotal)} MiB (itself ${mib(minimalPss.own)}, web processes ${mib(minimalPss.children)}); ` +
    `ratio ${(cadraTotal / minimalTotal).toFixed(2)}`,
);
