// Start-up: process start to DOMContentLoaded of index.html, median of
// several runs, as a ratio against the least WebKitGTK program measured in the
// same run; then, once per hardware acceleration policy, the idle memory (PSS)
// of one window of cadra with its web processes and its CPU while idle, as a
// ratio against the least program with the engine's default policy.
//   node bench/startup/startup.mjs [runs]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel) and bench build (MINIMAL_WEBVIEW) binaries. The policies are set
// per run through the engine's switches (bench/support/compositing-policies.js).
import { spawn } from 'node:child_process';
import { cpus, loadavg } from 'node:os';

import { cpuSnapshot } from '../forwarding/cpu-time.mjs';
import { POLICIES, refuseInheritedSwitches } from '../support/compositing-policies.js';
import { descendants, median, pssKiB } from '../support/process-memory.js';
import { App, sleep } from '../../tests/e2e/support/app.js';

const runs = Number(process.argv[2] || 7);
const minimal = process.env.MINIMAL_WEBVIEW || 'build/bench/bench/startup/bench_minimal_webview';
const IDLE_MS = 3000;
// CPU while idle is read over this long, after the idle memory.
const IDLE_CPU_MS = 5000;
refuseInheritedSwitches();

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

async function cadraRun(env) {
  const started = Date.now();
  const app = await App.start({ env });
  const loaded = await app.evalIn('main', `return performance.timing.domContentLoadedEventStart`);
  await app.stop();
  return loaded - started;
}

/** The idle PSS in KiB of a running program with its child processes, and its CPU ms per second while idle. */
async function idleFigures(pid) {
  await sleep(IDLE_MS);
  const pids = [pid, ...descendants(pid)];
  const pss = { own: pssKiB(pid), children: pids.slice(1).reduce((sum, child) => sum + pssKiB(child), 0) };
  const cpu = cpuSnapshot(pids.map((p) => ({ label: 'all', pid: p })));
  await sleep(IDLE_CPU_MS);
  const spent = cpu.since().reduce((sum, { main, other }) => sum + main + other, 0);
  return { pss, processes: pids.length, cpuMsPerSecond: spent / (IDLE_CPU_MS / 1000) };
}

/** The least program, idle after its page loaded. */
async function minimalIdle() {
  const child = spawn(minimal, [], { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
  await new Promise((ok) => child.stdout.on('data', (d) => String(d).includes('dom-content-loaded') && ok()));
  const figures = await idleFigures(child.pid);
  process.kill(-child.pid, 'SIGKILL');
  await new Promise((ok) => child.on('exit', ok));
  return figures;
}

async function cadraIdle(env) {
  const app = await App.start({ env });
  try {
    return await idleFigures(app.process.pid);
  } finally {
    await app.stop();
  }
}

const load = () => loadavg().map((l) => l.toFixed(2)).join(' ');
const mib = (kib) => (kib / 1024).toFixed(1);
const total = ({ pss }) => pss.own + pss.children;
console.log(`machine: ${cpus().length} CPUs, load average ${load()} at the start`);

const minimalTimes = [];
const cadraTimes = POLICIES.map(() => []);
for (let i = 0; i < runs; i++) {
  // Alternate, so that all see the same machine state, and rotate the
  // policies: the first program after another one starts slower.
  minimalTimes.push(await minimalRun());
  for (let step = 0; step < POLICIES.length; step++) {
    const at = (i + step) % POLICIES.length;
    cadraTimes[at].push(await cadraRun(POLICIES[at].env));
  }
}
const base = median(minimalTimes);
console.log(`start to DOMContentLoaded, median of ${runs}: minimal WebKitGTK (engine's default) ${base.toFixed(0)} ms`);
for (const [at, { name }] of POLICIES.entries()) {
  const time = median(cadraTimes[at]);
  console.log(`  cadra, ${name}: ${time.toFixed(0)} ms, ratio ${(time / base).toFixed(2)}`);
}

const minimalFigures = await minimalIdle();
console.log(
  `idle one window: minimal WebKitGTK (engine's default) ${mib(total(minimalFigures))} MiB ` +
    `(itself ${mib(minimalFigures.pss.own)}, web processes ${mib(minimalFigures.pss.children)}), ` +
    `CPU ${minimalFigures.cpuMsPerSecond.toFixed(1)} ms/s`,
);
for (const { name, env } of POLICIES) {
  const figures = await cadraIdle(env);
  console.log(
    `  cadra, ${name}: ${mib(total(figures))} MiB in ${figures.processes} processes ` +
      `(itself ${mib(figures.pss.own)}, web processes ${mib(figures.pss.children)}), ratio ${(total(figures) / total(minimalFigures)).toFixed(2)}; ` +
      `CPU ${figures.cpuMsPerSecond.toFixed(1)} ms/s`,
  );
}
console.log(`load average ${load()} at the end`);
