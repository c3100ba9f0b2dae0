// A video played from the page's media endpoints, once per hardware
// acceleration policy (bench/support/compositing-policies.js): the CPU of the
// program and its web processes while it plays and the frames the engine
// dropped, against the same window idle for as long, measured in the same run.
//   node bench/playback/playback.mjs VIDEO [seconds]
// VIDEO is a WebM or Ogg file the engine can decode (the bench seals and
// uploads it to its own development service). Needs a display (DISPLAY) and
// the test build (CADRA_BIN, with the control channel).
import { spawn } from 'node:child_process';
import { cpus, loadavg } from 'node:os';
import { basename, resolve } from 'node:path';

import { openAppPage } from '../../tests/e2e/bridge/app-pages.js';
import { loadMediaModules, servePageModules } from '../../tests/e2e/media/page-modules.js';
import { App, repoRoot, sleep } from '../../tests/e2e/support/app.js';
import { startDevService } from '../../tools/dev-service/service.js';
import { cpuSnapshot, helperProcesses } from '../forwarding/cpu-time.mjs';
import { POLICIES, refuseInheritedSwitches } from '../support/compositing-policies.js';

const video = process.argv[2];
const seconds = Number(process.argv[3] || 15);
if (!video) throw new Error('usage: node bench/playback/playback.mjs VIDEO [seconds]');
refuseInheritedSwitches();
const KEY = 'files/bench/video';

function upload(service) {
  return new Promise((ok, fail) => {
    const args = ['tools/dev-service/upload.js', '--service', service.address, '--key', KEY, '--name', basename(video), resolve(video)];
    const child = spawn(process.execPath, args, {
      cwd: repoRoot,
      env: { ...process.env, CADRA_ACCOUNT_KEY: service.accountKey },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    let err = '';
    child.stderr.on('data', (d) => (err += d));
    child.once('exit', (code) => (code === 0 ? ok() : fail(new Error(`upload ended with ${code}: ${err}`))));
  });
}

/** CPU ms per second of the program and its web processes over `ms`. */
async function cpuPerSecond(app, ms) {
  const processes = [{ pid: app.process.pid }, ...helperProcesses(app.process.pid)].map(({ pid }) => ({ label: 'all', pid }));
  const cpu = cpuSnapshot(processes);
  await sleep(ms);
  return cpu.since().reduce((sum, { main, other }) => sum + main + other, 0) / (ms / 1000);
}

async function measurePolicy({ name, env }, service, modules) {
  const app = await App.start({ env });
  try {
    await openAppPage(app, 'main', 'setup.html');
    await loadMediaModules(app, modules.url, service);
    const idle = await cpuPerSecond(app, seconds * 1000);
    await app.evalIn(
      'main',
      `const element = document.createElement('video');
       element.muted = true;
       element.loop = true;
       element.style.cssText = 'position:fixed;inset:0;width:100%;height:100%;background:#000';
       element.src = await window.media.mediaUrlFor(await window.media.storage.fileInfo(${JSON.stringify(KEY)}));
       document.body.append(element);
       await element.play();
       window.__benchVideo = element;
       return true;`,
    );
    await sleep(1000);
    const before = await app.evalIn('main', `const q = window.__benchVideo.getVideoPlaybackQuality(); return [q.totalVideoFrames, q.droppedVideoFrames];`);
    const playing = await cpuPerSecond(app, seconds * 1000);
    const after = await app.evalIn('main', `const q = window.__benchVideo.getVideoPlaybackQuality(); return [q.totalVideoFrames, q.droppedVideoFrames];`);
    const frames = after[0] - before[0];
    const dropped = after[1] - before[1];
    console.log(
      `${name.padEnd(16)} idle ${idle.toFixed(0).padStart(5)} ms/s  playing ${playing.toFixed(0).padStart(5)} ms/s ` +
        `(${(playing / idle).toFixed(1)}x idle)  frames ${frames}, dropped ${dropped} (${((dropped / Math.max(frames, 1)) * 100).toFixed(1)}%)`,
    );
  } finally {
    await app.stop();
  }
}

console.log(`machine: ${cpus().length} CPUs, load average ${loadavg().map((l) => l.toFixed(2)).join(' ')} at the start`);
console.log(`${basename(video)}, ${seconds} s idle then ${seconds} s playing, CPU of the program and its web processes`);
const service = await startDevService({ port: 0 });
const modules = await servePageModules();
try {
  await upload(service);
  for (const policy of POLICIES) await measurePolicy(policy, service, modules);
} finally {
  await modules.close();
  await service.close();
}
console.log(`load average ${loadavg().map((l) => l.toFixed(2)).join(' ')} at the end`);
