// The page's realtime connection to the service's relay. The relay carries
// sealed stream frames between this page and the account's Bridges and tells
// which computers are online; it never sees a key. The connection opens with a
// short-lived ticket from the API server, is renewed before the relay's
// session for it runs out, and comes back after a loss with growing waits.

import { sharedState } from '../base/shared-state.js';
import { FrameOpener } from './frame-opener.js';
import { loadAccountKey } from './key-store.js';
import { ServiceError, serviceJson } from './service.js';
import { StreamCipher } from './stream-cipher.js';

export const DEFAULT_FRAME_BYTES = 1048576;
// A frame leaves only while the relay session has this much time left, so it
// is never sent on a connection that the relay is about to close.
export const CREDENTIAL_MARGIN_MS = 5000;
// The waits stop growing at 2 s, so that a page is back within about 2 s of a
// relay that restarted, however long it was away.
const RECONNECT_DELAYS_MS = [500, 1000, 2000];
// A ticket request that gets no answer is given up like a failed one.
const TICKET_TIMEOUT_MS = 10000;
const RENEW_BEFORE_MS = 30000;
// The relay welcomes a connection as soon as it takes it; a socket that is
// still silent after this long (a proxy that swallows frames, a relay that
// hangs) is given up and counts as a failed attempt.
export const WELCOME_TIMEOUT_MS = 10000;
const OPEN = 1;

export class RealtimeConnection {
  /** This page's address on the relay: Bridges answer to it. */
  clientId = crypto.randomUUID();
  /** @type {WebSocket|null} */
  #socket = null;
  #expiresAt = 0;
  #frameBytes = DEFAULT_FRAME_BYTES;
  /** @type {Map<string, boolean>} */
  #online = new Map();
  /** @type {Map<string, (message: object) => void>} */
  #streams = new Map();
  /** @type {Set<() => void>} */
  #presenceListeners = new Set();
  /** @type {StreamCipher|null} */
  #cipher = null;
  #cipherServer = '';
  /** @type {FrameOpener|null} */
  #opener = null;
  /** Settles once every frame received so far has been handed on. */
  #inbound = Promise.resolve();
  #wanted = false;
  #opening = false;
  #failures = 0;
  #retryTimer = 0;
  #renewTimer = 0;
  #welcomeTimeoutMs;

  /** @param {{welcomeTimeoutMs?: number}} [options] */
  constructor({ welcomeTimeoutMs = WELCOME_TIMEOUT_MS } = {}) {
    this.#welcomeTimeoutMs = welcomeTimeoutMs;
  }

  /** Connects, unless already connected or connecting; idempotent. */
  start() {
    if (this.#wanted) return;
    this.#wanted = true;
    this.#connect();
  }

  /** Closes the connection and stops reconnecting. */
  stop() {
    this.#wanted = false;
    clearTimeout(this.#retryTimer);
    clearTimeout(this.#renewTimer);
    const socket = this.#socket;
    this.#socket = null;
    socket?.close(1000);
    this.#setPresence([]);
  }

  /** The cipher of the signed-in account, null before the first connection. */
  get cipher() {
    return this.#cipher;
  }

  /** The relay's largest frame in bytes. */
  get frameBytes() {
    return this.#frameBytes;
  }

  /** Bytes queued on the socket for sending; 0 without a socket. */
  get bufferedAmount() {
    return this.#socket?.bufferedAmount ?? 0;
  }

  /** @param {string} device */
  isOnline(device) {
    return this.#online.get(device) === true;
  }

  /**
   * Whether a frame to this computer can leave now: signed in, connected,
   * the computer online and the relay session valid for a while longer.
   * @param {string} device
   */
  isReady(device) {
    return (
      !!sharedState.KEY &&
      this.#cipher !== null &&
      this.#socket?.readyState === OPEN &&
      this.isOnline(device) &&
      this.#expiresAt - Date.now() > CREDENTIAL_MARGIN_MS
    );
  }

  /**
   * @param {string} frame
   * @returns {boolean} false when there is no open socket
   */
  send(frame) {
    if (this.#socket?.readyState !== OPEN) return false;
    this.#socket.send(frame);
    return true;
  }

  /**
   * Routes the inbound stream messages of one computer, channel and id.
   * @param {(message: object) => void} handler gets each message opened, in
   *   arrival order; frames that do not open or repeat an earlier one are dropped
   * @returns {() => void} removes the route (only if it is still this one)
   */
  addStream(device, channel, id, handler) {
    const key = routeKey(device, channel, id);
    this.#streams.set(key, handler);
    return () => {
      if (this.#streams.get(key) === handler) this.#streams.delete(key);
    };
  }

  /**
   * @param {() => void} listener called whenever the online computers change
   * @returns {() => void} removes the listener
   */
  onPresence(listener) {
    this.#presenceListeners.add(listener);
    return () => this.#presenceListeners.delete(listener);
  }

  async #connect() {
    if (this.#opening || !this.#wanted) return;
    this.#opening = true;
    clearTimeout(this.#retryTimer);
    try {
      const server = sharedState.SERVER;
      if (!this.#cipher || this.#cipherServer !== server) {
        const baseKey = await loadAccountKey(server);
        if (!baseKey) throw new ServiceError('The account key is not stored on this device.', 401);
        this.#cipher = await StreamCipher.create(baseKey, 'app');
        this.#cipherServer = server;
      }
      // The worker loads while the ticket is on its way.
      this.#opener ??= new FrameOpener();
      const ticket = await serviceJson('/api/realtime', {
        method: 'POST',
        body: { clientId: this.clientId },
        signal: AbortSignal.timeout(TICKET_TIMEOUT_MS),
      });
      const socket = await this.#openSocket(ticket);
      // A welcome without a usable lifetime counts as a failure, so that its
      // renewals back off like any other failed attempt instead of spinning.
      if (socket?.usable) this.#failures = 0;
    } catch (error) {
      // Without valid credentials retrying cannot help; signing in again
      // starts a new page.
      if (error instanceof ServiceError && error.status === 401) this.#wanted = false;
      else this.#scheduleRetry();
    } finally {
      this.#opening = false;
    }
  }

  #scheduleRetry() {
    if (!this.#wanted) return;
    clearTimeout(this.#retryTimer);
    const delay = RECONNECT_DELAYS_MS[Math.min(this.#failures, RECONNECT_DELAYS_MS.length - 1)];
    this.#failures += 1;
    this.#retryTimer = setTimeout(() => this.#connect(), delay);
  }

  /**
   * Opens a socket and waits for its welcome, for at most the welcome time.
   * @param {{url: string, ticket: string}} ticket
   * @returns {Promise<{usable: boolean}|null>} null when the connection was stopped meanwhile
   */
  #openSocket(ticket) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(`${ticket.url}?ticket=${encodeURIComponent(ticket.ticket)}`);
      let welcomed = false;
      const giveUp = setTimeout(() => {
        socket.onmessage = null;
        socket.onclose = null;
        socket.close();
        reject(new Error('Realtime connection was not welcomed'));
      }, this.#welcomeTimeoutMs);
      socket.onmessage = (event) => {
        if (welcomed) {
          this.#receive(socket, event.data);
          return;
        }
        const frame = parseFrame(event.data);
        if (frame?.type === 'welcome') {
          welcomed = true;
          clearTimeout(giveUp);
          // A connection that was stopped while this socket opened keeps none.
          if (this.#wanted) {
            resolve({ usable: this.#adopt(socket, frame) });
          } else {
            socket.close(1000);
            resolve(null);
          }
        }
      };
      socket.onclose = () => {
        if (!welcomed) {
          clearTimeout(giveUp);
          reject(new Error('Realtime connection closed'));
        } else if (socket === this.#socket) {
          this.#socket = null;
          clearTimeout(this.#renewTimer);
          this.#setPresence([]);
          this.#scheduleRetry();
        }
      };
    });
  }

  /**
   * Makes a welcomed socket the current one; a socket it replaces (a renewal)
   * is closed.
   * @returns {boolean} whether the session lasts long enough to send on
   */
  #adopt(socket, welcome) {
    const previous = this.#socket;
    this.#socket = socket;
    if (previous && previous !== socket) previous.close(1000);
    const stated = Number(welcome.expiresIn);
    const lifetime = Number.isFinite(stated) && stated > 0 ? stated : 0;
    this.#expiresAt = Date.now() + lifetime;
    const frameBytes = Number(welcome.maxFrameBytes);
    this.#frameBytes = Number.isInteger(frameBytes) && frameBytes > 0 ? frameBytes : DEFAULT_FRAME_BYTES;
    this.#setPresence(Array.isArray(welcome.devices) ? welcome.devices : []);
    clearTimeout(this.#renewTimer);
    // A session too short to send on (no lifetime, or 5 s or less) is
    // replaced after the growing waits of a failed attempt, never at once.
    if (lifetime <= CREDENTIAL_MARGIN_MS) {
      this.#scheduleRetry();
      return false;
    }
    const renewIn = lifetime - Math.min(RENEW_BEFORE_MS, lifetime / 2);
    this.#renewTimer = setTimeout(() => this.#connect(), renewIn);
    return true;
  }

  /**
   * Frames are opened as they arrive, several at once, and handed on strictly
   * in arrival order, so presence changes keep their place among messages.
   * @param {WebSocket} socket
   * @param {unknown} text
   */
  #receive(socket, text) {
    const opened = this.#opener.open(this.#cipher?.openKey ?? null, text);
    this.#inbound = this.#inbound.then(async () => {
      const inbound = await opened;
      try {
        if (inbound) this.#dispatch(socket, inbound);
      } catch (error) {
        // A failing listener must not stop later frames; the error still
        // surfaces as an uncaught one.
        queueMicrotask(() => {
          throw error;
        });
      }
    });
  }

  /**
   * @param {WebSocket} socket the socket the frame came on
   * @param {import('./inbound-frame.js').ControlFrame|import('./inbound-frame.js').OpenedStreamFrame} inbound
   */
  #dispatch(socket, inbound) {
    if (!('frame' in inbound)) {
      const { from, channel, id, run, seq, message } = inbound;
      const handler = this.#streams.get(routeKey(from, channel, id));
      if (handler && this.#cipher?.accept(from, channel, id, run, seq)) handler(message);
      return;
    }
    const { frame } = inbound;
    // A change that was still being handed on when its socket was closed or
    // replaced is older than what the page knows since.
    if (socket !== this.#socket) return;
    if (frame.type === 'presence' && typeof frame.device === 'string') {
      this.#online.set(frame.device, frame.online === true);
      this.#notifyPresence();
    }
  }

  /** @param {Array<{name: string, online: boolean}>} devices */
  #setPresence(devices) {
    this.#online.clear();
    for (const device of devices) {
      if (device && typeof device.name === 'string') this.#online.set(device.name, device.online === true);
    }
    this.#notifyPresence();
  }

  #notifyPresence() {
    for (const listener of this.#presenceListeners) listener();
  }
}

function routeKey(device, channel, id) {
  return `${device}\n${channel}\n${id}`;
}

function parseFrame(data) {
  if (typeof data !== 'string') return null;
  try {
    const frame = JSON.parse(data);
    return frame && typeof frame === 'object' ? frame : null;
  } catch (_) {
    return null;
  }
}

/** The page's one realtime connection. */
export const realtime = new RealtimeConnection();
