// The web process's memory for a large raw call, from an app page of the real
// program: how far its peak resident size (VmHWM) rises while the page makes
// a 256 MiB body and sends it with `ios_build_number` (which ignores its
// body, so only the bridge's path counts), alone and with a small call made
// right behind it. The baseline, measured in the same run, is the page making
// the same body and sending nothing; each figure is also given as a multiple
// of the payload. Bodies of random bytes and of text; a fresh program for
// each case, its peak reset once the page has settled.
//   node bench/bridge/large-call-memory.mjs [MiB]
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel).
import { readFileSync, writeFileSync } from 'node:fs';

import { openAppPage } from '../../tests/e2e/bridge/app-pages.js';
import { webProcesses } from '../../tests/e2e/web-processes/processes.js';
import { App } from '../../tests/e2e/support/app.js';

const MIB = Number(process.argv[2] || 256);

function statusKiB(pid, field) {
  return Number(new RegExp(`^${field}:\\s+(\\d+)`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

const CASES = [
  ['no call (baseline)', 'none'],
  ['the call alone', 'alone'],
  ['a small call behind it', 'behind'],
];

/** Rise of the web process's peak, in MiB, for one case and kind of body. */
async function peakRise(mode, kind) {
  const app = await App.start();
  try {
    await openAppPage(app, 'main', 'setup.html');
    const [pid] = webProcesses(app);
    // Resets the peak to the present resident size.
    writeFileSync(`/proc/${pid}/clear_refs`, '5');
    const before = statusKiB(pid, 'VmRSS');
    await app.control.request(
      'eval',
      {
        label: 'main',
        script: `
          const host = window.__CADRA_HOST__;
          const bytes = new Uint8Array(${MIB} * 1024 * 1024);
          if (${JSON.stringify(kind)} === 'random') {
            for (let at = 0; at < bytes.length; at += 65536) crypto.getRandomValues(bytes.subarray(at, at + 65536));
          } else {
            const line = '{"role":"assistant","text":"The build passed; 3 files changed."}\\n';
            const chunk = new TextEncoder().encode(line.repeat(Math.ceil(65536 / line.length))).subarray(0, 65536);
            for (let at = 0; at < bytes.length; at += 65536) bytes.set(chunk, at);
          }
          const calls = [];
          if (${JSON.stringify(mode)} !== 'none') {
            calls.push(host.invoke('ios_build_number', bytes, { headers: { 'x-stream': 'bench', 'x-seq': '0' } }));
          }
          if (${JSON.stringify(mode)} === 'behind') calls.push(host.invoke('ios_build_number'));
          await Promise.all(calls);
          return bytes.length;`,
      },
      300_000,
    );
    return (statusKiB(pid, 'VmHWM') - before) / 1024;
  } finally {
    await app.stop();
  }
}

const fmt = (n, digits = 0) => n.toFixed(digits);
const row = (label, ...cells) => console.log(label.padEnd(28) + cells.map((c) => String(c).padStart(14)).join(''));
console.log(`web process peak rise for a ${MIB} MiB raw call (MiB; x payload; vs the baseline)`);
for (const kind of ['random', 'text']) {
  console.log();
  row(`${kind} bytes`, 'peak rise', 'x payload', 'vs baseline');
  let baseline;
  for (const [label, mode] of CASES) {
    const rise = await peakRise(mode, kind);
    baseline ??= rise;
    row(label, fmt(rise), fmt(rise / MIB, 2), `${fmt(rise / baseline, 2)}x`);
  }
}
