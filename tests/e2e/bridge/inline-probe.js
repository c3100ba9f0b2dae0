// Another window that calls an inline command over and over, so that a test
// or a bench can tell how long the program's main thread kept pages waiting
// while something else ran. The window has a web process of its own.
import { readFileSync } from 'node:fs';

import { openNewWindow } from './app-pages.js';

/** A field of /proc/<pid>/status in bytes (VmRSS, VmHWM, VmSize). */
export function statusBytes(pid, field) {
  return 1024 * Number(new RegExp(`^${field}:\\s+(\\d+) kB`, 'm').exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);
}

/**
 * Opens a new window on setup.html and starts its calls of `ios_build_number`,
 * 5 ms apart. `stop` ends them and answers the longest round trip in ms and
 * the number of calls; `label` is the window's web view.
 */
export async function startInlineProbe(app) {
  const label = await openNewWindow(app, 'setup.html');
  await app.evalIn(
    label,
    `const probe = { longest: 0, calls: 0, running: true };
     window.inlineProbe = probe;
     probe.done = (async () => {
       while (probe.running) {
         const began = performance.now();
         await window.__CADRA_HOST__.invoke('ios_build_number');
         probe.longest = Math.max(probe.longest, performance.now() - began);
         probe.calls += 1;
         await new Promise((ok) => setTimeout(ok, 5));
       }
     })();
     return true;`,
  );
  return {
    label,
    stop: () =>
      app.evalIn(
        label,
        `const probe = window.inlineProbe;
         probe.running = false;
         await probe.done;
         return { longest: probe.longest, calls: probe.calls };`,
      ),
  };
}
