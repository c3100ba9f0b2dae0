// Shared fixtures for the development service's tests: a service on an
// ephemeral loopback port, this process signed in as a page would be, and a
// collector of the messages that arrive on a stream channel.

import { randomUUID } from 'node:crypto';
import net from 'node:net';
import WebSocket from 'ws';
import { deriveAuthToken, importAccountSecret, parseAccountKey } from '../../../web/js/api/account-keys.js';
import { saveAccountKey } from '../../../web/js/api/key-store.js';
import { sharedState } from '../../../web/js/base/shared-state.js';
import { startDevService } from '../service.js';

// The page modules use the browser's WebSocket; in node the ws package stands in.
globalThis.WebSocket ??= WebSocket;

/** @param {import('../service.js').DevServiceOptions} [options] */
export function startService(options = {}) {
  return startDevService({ port: 0, ...options });
}

/**
 * Signs this process in to the service as a page would after the landing page.
 * @param {import('../service.js').DevService} service
 */
export async function signInAsPage(service) {
  const baseKey = await importAccountSecret(parseAccountKey(service.accountKey));
  await saveAccountKey(service.address, baseKey);
  sharedState.SERVER = service.address;
  sharedState.KEY = await deriveAuthToken(baseKey);
}

/**
 * Opens a stream channel and collects what arrives on it.
 * @param {typeof import('../../../web/js/api/stream.js').openStream} openStream
 */
export function collectingStream(openStream, device, channel, id = randomUUID()) {
  /** @type {any[]} */
  const received = [];
  /** @type {Array<{test: (m: any) => boolean, resolve: (m: any) => void}>} */
  const waiters = [];
  const collector = {
    id,
    received,
    /** Also called with each message as it arrives, when set. */
    onMessage: null,
  };
  const stream = openStream(device, channel, id, (message) => {
    received.push(message);
    collector.onMessage?.(message);
    for (const waiter of [...waiters]) {
      if (waiter.test(message)) {
        waiters.splice(waiters.indexOf(waiter), 1);
        waiter.resolve(message);
      }
    }
  });
  return Object.assign(collector, {
    stream,
    /**
     * The first message (already received or still to come) that matches.
     * @param {(m: any) => boolean} test
     */
    next(test, timeoutMs = 4000) {
      const found = received.find(test);
      if (found) return Promise.resolve(found);
      return new Promise((resolve, reject) => {
        const waiter = { test, resolve };
        waiters.push(waiter);
        setTimeout(() => {
          if (waiters.includes(waiter)) reject(new Error(`No matching message within ${timeoutMs} ms`));
        }, timeoutMs).unref();
      });
    },
  });
}

/**
 * A TCP server on a loopback address for the Bridge's tunnels to reach.
 * @param {string} host
 * @param {(socket: net.Socket) => void} onConnection
 * @returns {Promise<{port: number, close: () => Promise<void>}>}
 */
export async function tcpServer(host, onConnection) {
  const sockets = new Set();
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    sockets.add(socket);
    // The Bridge resets a connection that ends before the app's data was
    // whole; a test that cares reads that through its own handler.
    socket.on('error', () => {});
    socket.on('close', () => sockets.delete(socket));
    onConnection(socket);
  });
  await new Promise((resolve) => server.listen(0, host, resolve));
  return {
    port: /** @type {net.AddressInfo} */ (server.address()).port,
    close: () =>
      new Promise((resolve) => {
        for (const socket of sockets) socket.destroy();
        server.close(() => resolve());
      }),
  };
}

/** A port on the host that nothing listens on. */
export async function closedPort(host) {
  const { port, close } = await tcpServer(host, () => {});
  await close();
  return port;
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** The Bridges' tunnel times, scaled down so that repeats and give-ups come within a test. */
export const FAST_TUNNEL_TIMING = Object.freeze({
  repeatAfterMs: 300,
  repeatCheckMs: 50,
  longestRepeatAfterMs: 1000,
  promptAgainMs: 20,
  giveUpMs: 1500,
  lingerMs: 300,
});

/** Standard Base64 of a text, as tunnel messages carry bytes. */
export const b64 = (text) => Buffer.from(text).toString('base64');
