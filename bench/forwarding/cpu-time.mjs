// CPU time of processes, read from /proc without touching them: each
// process's main thread apart from its other threads, so that work on the
// GTK main thread (the program) or the page thread (a web process) shows on
// its own.
import { readFileSync } from 'node:fs';
import { descendants } from '../support/process-memory.js';

const TICK_MS = 10; // USER_HZ is 100 on Linux

/** CPU milliseconds in a stat file of /proc; 0 when it is gone. */
function statMs(path) {
  try {
    const stat = readFileSync(path, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
  } catch {
    return 0;
  }
}

/**
 * @returns {{main: number, other: number}} milliseconds of CPU so far. The
 *   process's own figure counts the threads that have ended as well (a
 *   preview connection's reader), which a sum over the live threads would
 *   lose between two snapshots.
 */
function processMs(pid) {
  const main = statMs(`/proc/${pid}/task/${pid}/stat`);
  return { main, other: Math.max(0, statMs(`/proc/${pid}/stat`) - main) };
}

export function commandName(pid) {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '';
  }
}

/** The program's web processes and network process, found below its pid. */
export function helperProcesses(programPid) {
  return descendants(programPid).map((pid) => ({ pid, name: commandName(pid) })).filter(({ name }) => name.startsWith('WebKit'));
}

/**
 * Snapshots the CPU time of named processes; `since` answers what each spent
 * after the snapshot.
 * @param {Array<{label: string, pid: number}>} processes
 */
export function cpuSnapshot(processes) {
  const before = processes.map(({ pid }) => processMs(pid));
  return {
    since: () =>
      processes.map(({ label, pid }, i) => {
        const now = processMs(pid);
        return { label, main: now.main - before[i].main, other: now.other - before[i].other };
      }),
  };
}
