// Starts the real program under the X display of the test run and drives it
// through its test control channel (docs/test-control.md).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, existsSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { onExit } from './on-exit.js';

export const repoRoot = resolve(fileURLToPath(new URL('../../..', import.meta.url)));

/** The program under test: $CADRA_BIN, else the test build's. */
export function programPath() {
  const candidates = [process.env.CADRA_BIN, join(repoRoot, 'build/test/src/app/cadra'), join(repoRoot, 'build/src/app/cadra')];
  const found = candidates.find((path) => path && existsSync(path));
  if (!found) throw new Error('cadra is not built: run ./scripts/test or set CADRA_BIN');
  return found;
}

export function sleep(ms) {
  return new Promise((ok) => setTimeout(ok, ms));
}

/** Polls `probe` until it answers a truthy value or the time is up. */
export async function waitFor(probe, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await probe();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    await sleep(interval);
  }
  throw new Error(`timed out waiting for ${what}; last: ${last instanceof Error ? last.message : JSON.stringify(last)}`);
}

// Process groups of programs still running: an interrupted test run must not
// leave a program and its web processes behind.
const liveGroups = new Set();
onExit(() => {
  for (const pid of liveGroups) {
    try {
      process.kill(-pid, 'SIGKILL');
    } catch {
      // Already gone.
    }
  }
});

class ControlClient {
  #socket;
  #buffer = '';
  #next = 0;
  #pending = new Map();
  exitCode = null;

  constructor(socket) {
    this.#socket = socket;
    socket.setEncoding('utf8');
    socket.on('data', (chunk) => {
      this.#buffer += chunk;
      let end;
      while ((end = this.#buffer.indexOf('\n')) >= 0) {
        const message = JSON.parse(this.#buffer.slice(0, end));
        this.#buffer = this.#buffer.slice(end + 1);
        if (message.event === 'exit') this.exitCode = message.code;
        const pending = this.#pending.get(message.id);
        if (!pending) continue;
        this.#pending.delete(message.id);
        if ('error' in message) pending.reject(new Error(message.error));
        else pending.resolve(message.result);
      }
    });
    socket.on('close', () => {
      for (const pending of this.#pending.values()) pending.reject(new Error('control channel closed'));
      this.#pending.clear();
    });
  }

  request(op, fields = {}, timeout = 30000) {
    const id = ++this.#next;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.#pending.delete(id);
        reject(new Error(`control request ${op} got no answer in ${timeout} ms`));
      }, timeout);
      const settle = (fn) => (value) => {
        clearTimeout(timer);
        fn(value);
      };
      this.#pending.set(id, { resolve: settle(resolve), reject: settle(reject) });
      this.#socket.write(JSON.stringify({ id, op, ...fields }) + '\n');
    });
  }

  close() {
    this.#socket.destroy();
  }
}

/**
 * A running program with a fresh profile (or a given one, to test restarts).
 */
export class App {
  /** @type {import('node:child_process').ChildProcess} */
  process;
  /** @type {ControlClient} */
  control;
  output = '';
  exited;

  /**
   * `launcher`: a command line that runs the program (its path is appended),
   * to start it in a changed environment. `sandboxed`: whether the web
   * engine's sandbox must be on (every test but the one of its absence).
   */
  static async start({ home, env = {}, launcher = [], sandboxed = true } = {}) {
    const app = new App();
    app.home = home ?? mkdtempSync(join(tmpdir(), 'cadra-e2e-'));
    app.ownsHome = !home;
    const socketPath = join(app.home, 'control.sock');
    const [command, ...args] = [...launcher, programPath()];
    app.process = spawn(command, args, {
      env: {
        ...process.env,
        HOME: app.home,
        XDG_CONFIG_HOME: join(app.home, 'config'),
        XDG_DATA_HOME: join(app.home, 'data'),
        XDG_CACHE_HOME: join(app.home, 'cache'),
        CADRA_TEST_CONTROL_SOCKET: socketPath,
        ...env,
      },
      stdio: ['ignore', 'pipe', 'pipe'],
      // A group of its own, so that stopping it also ends its web processes.
      detached: true,
    });
    app.process.stdout.on('data', (d) => (app.output += d));
    app.process.stderr.on('data', (d) => (app.output += d));
    app.exited = new Promise((ok) => app.process.on('exit', (code, signal) => ok({ code, signal })));
    liveGroups.add(app.process.pid);
    app.exited.then(() => liveGroups.delete(app.process.pid));
    const socket = await app.#untilReady(() => waitFor(
      () =>
        new Promise((ok) => {
          const s = net.connect(socketPath);
          s.once('connect', () => ok(s));
          s.once('error', () => ok(null));
        }),
      { what: 'the control socket', timeout: 30000 },
    ));
    app.control = new ControlClient(socket);
    // The app page may send a signed-out user on to the landing page: wait
    // until the same loaded app page answers twice in a row.
    let last = null;
    await app.#untilReady(() =>
      waitFor(
        async () => {
          const page = await app.evalIn(
            'main',
            'return location.origin === "cadra://localhost" && document.readyState === "complete" ? location.pathname : null',
          );
          const settled = page !== null && page === last;
          last = page;
          return settled;
        },
        { what: 'the main page', timeout: 30000, interval: 300 },
      ),
    );
    // Every test runs with web processes in the engine's sandbox.
    if (sandboxed && /without the web engine's sandbox/.test(app.output)) {
      await app.stop();
      throw new Error(`the web engine's sandbox did not start:\n${app.output}`);
    }
    return app;
  }

  // Start-up failures carry what the program printed.
  async #untilReady(step) {
    try {
      return await step();
    } catch (error) {
      await this.stop();
      error.message += `\nprogram output:\n${this.output}`;
      throw error;
    }
  }

  windows() {
    return this.control.request('windows');
  }

  /** Runs a function body in a web view's top document; awaits promises. */
  evalIn(label, script) {
    return this.control.request('eval', { label, script });
  }

  /** Navigates a web view to an app page and waits until it has loaded. */
  async openPage(label, page) {
    // Deferred, so that the evaluation answers before the page changes; and
    // asked again should the start page move on by itself meanwhile.
    await waitFor(
      () => this.evalIn(label, `setTimeout(() => (location.href = 'cadra://localhost/${page}'), 0); return true`),
      { what: `the request to open ${page}` },
    );
    await waitFor(
      () => this.evalIn(label, `return location.pathname === '/${page}' && document.readyState === 'complete'`),
      { what: page },
    );
  }

  /** Calls a native command from an app page, answering {ok, value}. */
  invoke(label, command, args = {}) {
    return this.evalIn(
      label,
      `try { return { ok: true, value: await window.__CADRA_HOST__.invoke(${JSON.stringify(command)}, ${JSON.stringify(args)}) }; }
       catch (error) { return { ok: false, value: error }; }`,
    );
  }

  /** A PNG of the whole X screen. */
  screenshot(path) {
    execFileSync('import', ['-window', 'root', path]);
    return path;
  }

  async stop() {
    try {
      process.kill(-this.process.pid, 'SIGKILL');
    } catch {
      // The group is already gone.
    }
    await this.exited;
    this.control?.close();
    if (this.ownsHome) rmSync(this.home, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  }
}

/** Real input through the X server. */
export function xdotool(...args) {
  return execFileSync('xdotool', args.map(String), { encoding: 'utf8' });
}
