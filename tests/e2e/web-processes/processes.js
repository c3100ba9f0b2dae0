// The program's web processes (the engine's page processes, not its network
// process), found below the program in /proc.
import { readFileSync } from 'node:fs';

import { descendants } from '../../../bench/support/process-memory.js';
import { waitFor } from '../support/app.js';

/** @param {import('../support/app.js').App} app */
export function webProcesses(app) {
  return descendants(app.process.pid).filter((pid) => {
    try {
      return readFileSync(`/proc/${pid}/comm`, 'utf8').trim() === 'WebKitWebProces';
    } catch {
      return false;
    }
  });
}

/** Waits for a web process that is not among `known` and answers its id. */
export async function newWebProcess(app, known, what) {
  return waitFor(() => webProcesses(app).find((pid) => !known.includes(pid)), { what, timeout: 10000 });
}
