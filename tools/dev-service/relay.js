// The realtime relay: app pages connect with a ticket, Bridges with the
// account token and their computer's name. The relay forwards sealed stream
// frames between them by address (a page's client id, a computer's name) and
// tells pages which computers are online. It holds no key and cannot read
// what it forwards. Frames over the frame limit are dropped.

import { WebSocketServer } from 'ws';
import { bearerToken, sameSecret } from './http.js';
import { passedOnFrame, readFrame } from './relay-frame.js';

const HEARTBEAT_MS = 30000;
const EXPIRED = 4001;

/**
 * @typedef {object} RelayStats
 * @property {number} forwarded frames handed on
 * @property {number} droppedOversize frames over the limit
 * @property {number} droppedUnroutable frames for a computer or page that is not connected
 */

export class Relay {
  /** @type {Map<string, import('ws').WebSocket>} the newest socket of each page */
  #clients = new Map();
  /** @type {Map<string, import('ws').WebSocket>} */
  #bridges = new Map();
  /** @type {Map<string, string>} each computer's sealed display name */
  #sealedNames = new Map();
  #server = new WebSocketServer({ noServer: true });
  #heartbeat;
  /** @type {RelayStats} */
  stats = { forwarded: 0, droppedOversize: 0, droppedUnroutable: 0 };
  /** Test controls: hold every frame this long, and deliver it twice. */
  faults = { delayMs: 0, duplicate: false };
  /** Counts the cuts: a frame held back across one is lost. */
  #run = 0;

  /**
   * @param {{frameLimit: number, tickets: import('./account.js').TicketIssuer, authToken: string,
   *   computers: string[]}} options
   */
  constructor({ frameLimit, tickets, authToken, computers }) {
    this.frameLimit = frameLimit;
    this.tickets = tickets;
    this.authToken = authToken;
    this.computers = computers;
    this.#heartbeat = setInterval(() => this.#checkAlive(), HEARTBEAT_MS);
    this.#heartbeat.unref();
  }

  /** @returns {Array<{name: string, online: boolean}>} */
  presence() {
    return this.computers.map((name) => ({ name, online: this.#bridges.has(name) }));
  }

  /** How many page connections are open: tests see a page back after a cut by it. */
  get pageConnections() {
    let count = 0;
    for (const ws of this.#server.clients) if (ws.role === 'client') count += 1;
    return count;
  }

  /** @param {string} name */
  sealedName(name) {
    return this.#sealedNames.get(name);
  }

  /**
   * Takes a WebSocket upgrade of "/relay" or "/bridge"; answers false for
   * other paths.
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:stream').Duplex} socket
   * @param {Buffer} head
   * @param {URL} url
   */
  upgrade(req, socket, head, url) {
    if (url.pathname === '/relay') {
      const session = this.tickets.redeem(url.searchParams.get('ticket') ?? '');
      if (!session) return refuse(socket, 401);
      this.#server.handleUpgrade(req, socket, head, (ws) => this.#acceptClient(ws, session));
      return true;
    }
    if (url.pathname === '/bridge') {
      const device = url.searchParams.get('device') ?? '';
      if (!sameSecret(bearerToken(req), this.authToken)) return refuse(socket, 401);
      if (!this.computers.includes(device)) return refuse(socket, 404);
      this.#server.handleUpgrade(req, socket, head, (ws) => this.#acceptBridge(ws, device));
      return true;
    }
    return false;
  }

  /**
   * Closes every page connection, as a relay restart would; the frames the
   * relay still holds back (faults.delayMs), in either direction, are lost
   * with it.
   */
  cut() {
    this.#run += 1;
    for (const ws of this.#server.clients) if (ws.role === 'client') ws.terminate();
  }

  close() {
    clearInterval(this.#heartbeat);
    for (const ws of this.#server.clients) ws.terminate();
    this.#server.close();
  }

  #acceptClient(ws, { clientId, expiresAt }) {
    ws.role = 'client';
    this.#watch(ws);
    this.#clients.set(clientId, ws);
    const expiry = setTimeout(() => ws.close(EXPIRED, 'Session expired'), Math.max(0, expiresAt - Date.now()));
    ws.send(
      JSON.stringify({
        type: 'welcome',
        devices: this.presence(),
        maxFrameBytes: this.frameLimit,
        expiresIn: Math.max(0, expiresAt - Date.now()),
      }),
    );
    ws.on('message', (data, isBinary) => {
      const frame = this.#frame(data, isBinary);
      if (!frame || frame.type !== 'stream' || typeof frame.to !== 'string') return;
      const bridge = this.#bridges.get(frame.to);
      if (!bridge) {
        this.stats.droppedUnroutable += 1;
        return;
      }
      this.#deliver(bridge, passedOnFrame(data, { from: clientId, channel: frame.channel, id: frame.id, body: frame.body }));
    });
    ws.on('close', () => {
      clearTimeout(expiry);
      // A renewed connection of the same page may already have taken over.
      if (this.#clients.get(clientId) === ws) this.#clients.delete(clientId);
    });
  }

  #acceptBridge(ws, device) {
    ws.role = 'bridge';
    this.#watch(ws);
    this.#bridges.get(device)?.terminate();
    this.#bridges.set(device, ws);
    ws.send(JSON.stringify({ type: 'welcome', maxFrameBytes: this.frameLimit }));
    this.#announce(device, true);
    ws.on('message', (data, isBinary) => {
      const frame = this.#frame(data, isBinary);
      if (!frame) return;
      if (frame.type === 'hello' && typeof frame.displayName === 'string') {
        this.#sealedNames.set(device, frame.displayName);
        return;
      }
      if (frame.type !== 'stream' || typeof frame.to !== 'string') return;
      const client = this.#clients.get(frame.to);
      if (!client) {
        this.stats.droppedUnroutable += 1;
        return;
      }
      this.#deliver(client, passedOnFrame(data, { from: device, channel: frame.channel, id: frame.id, body: frame.body }));
    });
    ws.on('close', () => {
      if (this.#bridges.get(device) !== ws) return;
      this.#bridges.delete(device);
      this.#announce(device, false);
    });
  }

  /**
   * Reads a frame (a stream frame's body may be a Buffer, see readFrame), or
   * counts and drops it when it is over the limit.
   */
  #frame(data, isBinary) {
    if (isBinary) return null;
    if (data.length > this.frameLimit) {
      this.stats.droppedOversize += 1;
      return null;
    }
    try {
      const frame = readFrame(data);
      if (!frame || typeof frame !== 'object') return null;
      if (
        frame.type === 'stream' &&
        (typeof frame.channel !== 'string' || typeof frame.id !== 'string' || !isBody(frame.body))
      ) {
        return null;
      }
      return frame;
    } catch (_) {
      return null;
    }
  }

  /** @param {string|Buffer} text the frame's text */
  #deliver(ws, text) {
    this.stats.forwarded += 1;
    const copies = this.faults.duplicate ? 2 : 1;
    const run = this.#run;
    const send = () => {
      if (run !== this.#run) return;
      for (let i = 0; i < copies; i++) if (ws.readyState === ws.OPEN) ws.send(text, { binary: false });
    };
    if (this.faults.delayMs > 0) setTimeout(send, this.faults.delayMs);
    else send();
  }

  #announce(device, online) {
    const text = JSON.stringify({ type: 'presence', device, online });
    for (const ws of this.#clients.values()) if (ws.readyState === ws.OPEN) ws.send(text);
  }

  #watch(ws) {
    ws.alive = true;
    ws.on('pong', () => {
      ws.alive = true;
    });
  }

  #checkAlive() {
    for (const ws of this.#server.clients) {
      if (!ws.alive) {
        ws.terminate();
        continue;
      }
      ws.alive = false;
      ws.ping();
    }
  }
}

const isBody = (body) => typeof body === 'string' || Buffer.isBuffer(body);

/** Answers an upgrade request with a plain HTTP error and closes it. */
function refuse(socket, status) {
  const reason = status === 401 ? 'Unauthorized' : 'Not Found';
  socket.end(`HTTP/1.1 ${status} ${reason}\r\nConnection: close\r\nContent-Length: 0\r\n\r\n`);
  return true;
}
