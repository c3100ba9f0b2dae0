// A large save through the page bridge of the real program, as a page makes
// it: `plugin:file-download|save` with the file as one Base64 text in JSON.
// For each size, in a fresh program each time:
// - the longest round trip of an inline command (`ios_build_number`) that
//   another window calls over and over meanwhile: the longest the program's
//   main thread kept pages waiting;
// - the program's peak memory (VmHWM) above its resident size before the
//   call, as a multiple of the file's size.
// The baseline is a raw call of the same bytes as the Base64 text, which the
// program only reads (`ios_build_number` ignores its body); both figures are
// printed for it and as the save's ratio against it.
//   node bench/bridge/large-save.mjs [MiB ...]   (default: 64 256)
// Needs a display (DISPLAY) and the test build (CADRA_BIN, with the control
// channel).
import { rmSync } from 'node:fs';
import { join } from 'node:path';

import { openAppPage } from '../../tests/e2e/bridge/app-pages.js';
import { startInlineProbe, statusBytes } from '../../tests/e2e/bridge/inline-probe.js';
import { App } from '../../tests/e2e/support/app.js';

const MiB = 1024 * 1024;
const sizes = process.argv.slice(2).map(Number);
if (sizes.length === 0) sizes.push(64, 256);

// Runs in the main page: makes the file and sends it as the chosen call.
function callScript(kind, bytes) {
  return `const bytes = new Uint8Array(${bytes});
    for (let i = 0; i < bytes.length; i++) bytes[i] = Math.random() * 256;
    const url = await new Promise((ok, fail) => {
      const reader = new FileReader();
      reader.onload = () => ok(reader.result);
      reader.onerror = () => fail(reader.error);
      reader.readAsDataURL(new Blob([bytes]));
    });
    const data = url.slice(url.indexOf(',') + 1);
    const host = window.__CADRA_HOST__;
    const call = ${JSON.stringify(kind)} === 'save'
      ? host.invoke('plugin:file-download|save', { name: 'bench.bin', data })
      : host.invoke('ios_build_number', new TextEncoder().encode(data));
    return call.then((value) => ({ ok: true, value }), (value) => ({ ok: false, value }));`;
}

async function measure(kind, mib) {
  const app = await App.start();
  try {
    await openAppPage(app, 'main', 'setup.html');
    const other = await startInlineProbe(app);
    const pid = app.process.pid;
    const before = statusBytes(pid, 'VmRSS');
    const answer = await app.control.request('eval', { label: 'main', script: callScript(kind, mib * MiB) }, 600000);
    const growth = statusBytes(pid, 'VmHWM') - before;
    const probe = await other.stop();
    if (!answer.ok && kind === 'save') throw new Error(`the save failed: ${JSON.stringify(answer.value)}`);
    if (kind === 'save') rmSync(join(app.home, 'Downloads'), { recursive: true, force: true });
    return { longest: probe.longest, calls: probe.calls, growth };
  } finally {
    await app.stop();
  }
}

for (const mib of sizes) {
  const raw = await measure('raw', mib);
  const save = await measure('save', mib);
  const line = (name, m) =>
    `${name.padEnd(5)} longest wait ${Math.round(m.longest).toString().padStart(6)} ms (${m.calls} calls), ` +
    `peak +${Math.round(m.growth / MiB)} MiB = ${(m.growth / (mib * MiB)).toFixed(2)}x the file`;
  console.log(`${mib} MiB of random bytes`);
  console.log(`  ${line('raw', raw)}`);
  console.log(`  ${line('save', save)}`);
  console.log(
    `  save/raw: longest wait ${(save.longest / raw.longest).toFixed(2)}x, peak memory ${(save.growth / raw.growth).toFixed(2)}x`,
  );
}
