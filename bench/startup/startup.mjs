// Start-up: process start to DOMContentLoaded of index.html, median of
// several runs, as a ratio against the least WebKitGTK program measured in the
// same run; then the idle memory of cadra and of its web processes.
//   node bench/startup/startup.mjs [runs]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel) and bench build (MINIMAL_WEBVIEW) binaries.
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';

import { App, sleep } from '../../tests/e2e/support/app.js';

const runs = Number(process.argv[2] || 7);
const minimal = process.env.MINIMAL_WEBVIEW || 'build/bench/bench/startup/bench_minimal_webview';

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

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

function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {}
  }
  const all = [];
  const walk = (p) => (children.get(p) || []).forEach((c) => (all.push(c), walk(c)));
  walk(pid);
  return all;
}

function pssKiB(pid) {
  try {
    const text = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    return Number(/^Pss:\s+(\d+)/m.exec(text)[1]);
  } catch {
    return 0;
  }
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
