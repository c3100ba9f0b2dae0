// Helper processes of a test (a bus, a portal stand-in, an XSETTINGS daemon,
// a stalled client) whose output lines the test waits for. Every wait is
// bounded, and a helper that exits or closes its output fails the wait at
// once with what it printed, instead of leaving the test waiting for a line
// that can no longer come. Helpers still running when the test process ends
// are killed with it.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

import { onExit } from './on-exit.js';

const running = new Set();
onExit(() => {
  for (const child of running) child.kill('SIGKILL');
});

/**
 * Starts `command` with the lines of one output stream ('stdout' or
 * 'stderr') to wait for; the other stream goes to the test's own stderr.
 */
export function spawnWithLines(command, args, { env = {}, stream = 'stdout' } = {}) {
  const stdio = stream === 'stdout' ? ['pipe', 'pipe', 'inherit'] : ['pipe', 'ignore', 'pipe'];
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio });
  const name = `${command} ${args.join(' ')}`.trim();
  const lines = [];
  const seen = [];
  const waiting = [];
  let ended = null;
  let exit = 'still running';

  running.add(child);
  child.on('error', (error) => finish(`could not start: ${error.message}`));
  child.on('exit', (code, signal) => {
    running.delete(child);
    exit = `exited with ${signal ?? `code ${code}`}`;
  });
  // The stream closes once its last line is in: the end of the lines, whether
  // the helper exited or only closed it.
  createInterface({ input: child[stream] })
    .on('line', (line) => {
      seen.push(line);
      const next = waiting.shift();
      if (next) next.ok(line);
      else lines.push(line);
    })
    .on('close', () => {
      // Its exit, which usually follows at once, tells why.
      const why = `its ${stream} ended`;
      if (child.exitCode !== null || child.signalCode !== null) return finish(why);
      const timer = setTimeout(() => finish(why), 1000);
      child.once('exit', () => {
        clearTimeout(timer);
        finish(why);
      });
    });

  function finish(how) {
    if (ended) return;
    ended = how;
    for (const next of waiting.splice(0)) next.fail(ended);
  }

  function failure(what, why) {
    const output = seen.length ? seen.slice(-20).join('\n') : '(nothing)';
    return new Error(`${name}: no ${what}: ${why} (${exit}); its ${stream} so far:\n${output}`);
  }

  /** The next line, within `timeout` ms. */
  child.nextLine = ({ timeout = 15000, what = 'line' } = {}) => {
    if (lines.length) return Promise.resolve(lines.shift());
    if (ended) return Promise.reject(failure(what, ended));
    return new Promise((ok, fail) => {
      const entry = {
        ok: (line) => {
          clearTimeout(timer);
          ok(line);
        },
        fail: (why) => {
          clearTimeout(timer);
          fail(failure(what, why));
        },
      };
      const timer = setTimeout(() => {
        waiting.splice(waiting.indexOf(entry), 1);
        fail(failure(what, `none within ${timeout} ms`));
      }, timeout);
      waiting.push(entry);
    });
  };

  /** Skips lines until one matches `pattern`, all within `timeout` ms; answers that line. */
  child.lineMatching = async (pattern, { timeout = 15000, what = String(pattern) } = {}) => {
    const deadline = Date.now() + timeout;
    for (;;) {
      const line = await child.nextLine({ timeout: Math.max(0, deadline - Date.now()), what });
      if (pattern.test(line)) return line;
    }
  };

  /** Ends the helper and waits until it has gone (a few seconds at most, then SIGKILL). */
  child.stop = async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    const gone = new Promise((ok) => child.once('exit', ok));
    child.kill('SIGTERM');
    const timer = setTimeout(() => child.kill('SIGKILL'), 3000);
    await gone;
    clearTimeout(timer);
  };

  return child;
}
