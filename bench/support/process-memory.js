// Memory of a program and its child processes, read from /proc, and the
// median the whole-program benchmarks report.
import { readdirSync, readFileSync } from 'node:fs';

/** Every process below `pid`, found through the parent ids in /proc. */
export function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(entry));
    } catch {
      // The process ended while the list was read.
    }
  }
  const all = [];
  const walk = (parent) => (children.get(parent) || []).forEach((child) => (all.push(child), walk(child)));
  walk(pid);
  return all;
}

/** Proportional set size of one process in KiB; 0 when it is gone. */
export function pssKiB(pid) {
  try {
    return Number(/^Pss:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
  } catch {
    return 0;
  }
}

export function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}
