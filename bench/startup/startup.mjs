// Start-up: process start to DOMContentLoaded of index.html, median of
// several runs, as a ratio against the least WebKitGTK program measured in the
// same run; then the idle memory of cadra and of its web processes.
//   node bench/startup/startup.mjs [runs]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel) and bench build (MINIMAL_WEBVIEW) binaries.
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

const app = await App.start();
await sleep(3000);
const own = pssKiB(app.process.pid);
const web = descendants(app.process.pid).reduce((sum, pid) => sum + pssKiB(pid), 0);
console.log(`idle memory (PSS): cadra ${(own / 1024).toFixed(1)} MiB, its web processes ${(web / 1024).toFixed(1)} MiB, total ${((own + web) / 1024).toFixed(1)} MiB`);
await app.stop();
