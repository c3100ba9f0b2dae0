// Shared helpers for browser tests: Debian's Chromium driven by playwright-core,
// and a static server for the built front end (dist/) on loopback.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

export const repoRoot = resolve(fileURLToPath(new URL('../../..', import.meta.url)));
// scripts/test points this at the front end of the build under test.
export const distDir = process.env.CADRA_DIST_DIR || join(repoRoot, 'dist');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
];

/** @param {import('playwright-core').LaunchOptions} [options] */
export function launchBrowser(options = {}) {
  return chromium.launch({
    executablePath: process.env.CHROMIUM_PATH || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ...options,
  });
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
};

/**
 * Serves a folder (dist/ by default) on 127.0.0.1 with an ephemeral port.
 * Extra routes answer first: {'/path': (req, res) => {...}}.
 * @returns {Promise<{url: string, close: () => Promise<void>}>}
 */
export async function serveStatic(root = distDir, routes = {}) {
  if (!existsSync(root)) throw new Error(`${root} is missing: run npm run build:web first`);
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (routes[path]) return routes[path](req, res);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end('not found');
      return;
    }
    res.writeHead(200, { 'content-type': TYPES[extname(file)] || 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

/**
 * An init script that installs a fake desktop host page interface. Commands
 * are answered by `window.__fakeHostHandlers[command](args)` (set by the test),
 * every call is recorded in `window.__fakeHostCalls`, and
 * `window.__fakeHostEmit(event, payload)` delivers an event to the listeners.
 */
export const FAKE_HOST_SCRIPT = `(() => {
  const listeners = new Map();
  let channels = 0;
  window.__fakeHostCalls = [];
  window.__fakeHostHandlers = window.__fakeHostHandlers || {};
  window.__fakeHostChannels = new Map();
  window.__fakeHostEmit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler({ event, payload });
  };
  window.__CADRA_HOST__ = {
    platform: 'linux',
    invoke(command, args = {}, options = {}) {
      window.__fakeHostCalls.push({ command, args, options });
      const handler = window.__fakeHostHandlers[command];
      if (!handler) return Promise.reject('Command ' + command + ' not found');
      try {
        return Promise.resolve(handler(args, options));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    // Like the real bridge: the handler hears events from the moment of the
    // call, also while the registration is still being answered, and is
    // removed again when the registration fails. A test can answer it with
    // __fakeHostHandlers['plugin:event|listen'] (a promise, or a throw).
    listen(event, handler) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      const set = listeners.get(event);
      set.add(handler);
      const register = window.__fakeHostHandlers['plugin:event|listen'];
      return Promise.resolve()
        .then(() => (register ? register({ event, target: { kind: 'Any' } }) : null))
        .then(
          () => () => set.delete(handler),
          (error) => {
            set.delete(handler);
            throw error;
          },
        );
    },
    channel(onMessage) {
      const id = ++channels;
      window.__fakeHostChannels.set(id, onMessage);
      return { id, toJSON: () => '__CHANNEL__:' + id, close: () => window.__fakeHostChannels.delete(id) };
    },
  };
})();`;
