// The development service on loopback: the API server, the realtime relay,
// the object store, and a Bridge stand-in for each computer, all in one
// process. It lets the app run, and tests exercise the realtime and storage
// paths end to end, without an account on the real service.

import { randomBytes } from 'node:crypto';
import { createServer } from 'node:http';
import { createAccount, TicketIssuer } from './account.js';
import { BridgeStandIn } from './bridge.js';
import { CONTROL_PREFIX, handleControl } from './controls.js';
import { allowAnyOrigin, bearerToken, readJson, sameSecret, sendError, sendJson } from './http.js';
import { isValidObjectKey, ObjectStore } from './object-store.js';
import { isAddressedToUs, ownHosts } from './own-host.js';
import { Relay } from './relay.js';

export const DEFAULT_PORT = 8787;
export const DEFAULT_FRAME_LIMIT = 1048576;
/** Origins that may read the account key from /dev/account: the desktop app and the Vite dev server. */
export const DEFAULT_ACCOUNT_ORIGINS = ['cadra://localhost', 'http://127.0.0.1:5173', 'http://localhost:5173'];

/**
 * @typedef {object} DevServiceOptions
 * @property {number} [port] 0 for any free port
 * @property {string} [host]
 * @property {Array<{name: string, displayName?: string}>} [computers]
 * @property {string} [targetHost] where the Bridges' tunnels connect
 * @property {number} [frameLimit] the relay's largest frame in bytes
 * @property {boolean} [testControls] serve /__control/ (with a token)
 * @property {boolean} [offerAccount] serve the account key at /dev/account
 * @property {string[]} [accountOrigins] origins allowed to read /dev/account
 * @property {string} [accountKey] reuse an account key; a new one when absent
 * @property {number} [ticketLifetimeMs] how long one realtime connection lasts
 * @property {number} [urlLifetimeMs] how long a signed storage URL lasts
 * @property {number} [maxTunnels] previews per computer before "tunnel_limit"
 * @property {boolean} [sealedFilesOnly] the account refuses plain files
 * @property {Partial<typeof import('./tunnel-host.js').TUNNEL_HOST_TIMING>} [tunnelTiming] the Bridges' repeat and give-up times
 * @property {boolean} [baseProtocol] the Bridges speak the tunnel protocol without this service's
 *   answers to the ends of a connection, as a Bridge that knows only the base protocol does
 */

/**
 * @param {DevServiceOptions} [options]
 * @returns {Promise<DevService>}
 */
export async function startDevService(options = {}) {
  const service = new DevService(options);
  await service.start();
  return service;
}

export class DevService {
  /** @type {Map<string, BridgeStandIn>} */
  bridges = new Map();
  /** @type {Set<string>} the Host header values this service answers */
  hosts = new Set();
  address = '';
  accountKey = '';
  authToken = '';
  /** Present only with test controls. */
  controlToken = '';

  /** @param {DevServiceOptions} options */
  constructor(options) {
    this.options = {
      port: DEFAULT_PORT,
      host: '127.0.0.1',
      computers: [{ name: 'devbox', displayName: 'Dev computer' }],
      targetHost: '127.0.0.1',
      frameLimit: DEFAULT_FRAME_LIMIT,
      testControls: false,
      offerAccount: false,
      accountOrigins: DEFAULT_ACCOUNT_ORIGINS,
      ticketLifetimeMs: 60 * 60 * 1000,
      urlLifetimeMs: 15 * 60 * 1000,
      maxTunnels: 16,
      sealedFilesOnly: false,
      baseProtocol: false,
      ...options,
    };
    this.computers = this.options.computers.map((computer) => computer.name);
    this.http = createServer((req, res) => this.#route(req, res));
    this.store = new ObjectStore({ baseUrl: () => this.address, urlLifetimeMs: this.options.urlLifetimeMs });
  }

  async start() {
    const account = await createAccount(this.options.accountKey);
    this.accountKey = account.accountKey;
    this.authToken = account.authToken;
    if (this.options.testControls) this.controlToken = randomBytes(24).toString('base64url');
    this.relay = new Relay({
      frameLimit: this.options.frameLimit,
      tickets: new TicketIssuer(this.options.ticketLifetimeMs),
      authToken: this.authToken,
      computers: this.computers,
    });
    this.http.on('upgrade', (req, socket, head) => {
      if (!isAddressedToUs(req, this.hosts)) {
        socket.end('HTTP/1.1 421 Misdirected Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n');
        return;
      }
      const url = new URL(req.url, 'http://service');
      if (!this.relay.upgrade(req, socket, head, url)) socket.destroy();
    });
    await new Promise((resolve, reject) => {
      this.http.once('error', reject);
      this.http.listen(this.options.port, this.options.host, resolve);
    });
    const { port } = /** @type {import('node:net').AddressInfo} */ (this.http.address());
    this.hosts = ownHosts(port);
    this.address = `http://${this.options.host}:${port}`;
    this.relayUrl = `ws://${this.options.host}:${port}`;
    for (const { name, displayName } of this.options.computers) {
      const bridge = new BridgeStandIn({
        name,
        displayName: displayName || name,
        relayUrl: this.relayUrl,
        authToken: this.authToken,
        accountSecret: account.secret,
        baseKey: account.baseKey,
        targetHost: this.options.targetHost,
        maxTunnels: this.options.maxTunnels,
        tunnelTiming: this.options.tunnelTiming,
        baseProtocol: this.options.baseProtocol,
      });
      this.bridges.set(name, bridge);
      await bridge.start();
    }
  }

  /**
   * Takes a computer's Bridge off the relay or brings it back.
   * @param {string} name
   * @param {boolean} online
   */
  async setComputerOnline(name, online) {
    const bridge = this.bridges.get(name);
    if (!bridge) throw new Error(`No computer named ${name}`);
    await bridge.setOnline(online);
  }

  stats() {
    return {
      storageReads: this.store.reads,
      relay: { ...this.relay.stats },
      computers: Object.fromEntries(
        [...this.bridges].map(([name, bridge]) => [name, { online: bridge.online, tunnels: bridge.tunnels.tunnelCount }]),
      ),
    };
  }

  async close() {
    for (const bridge of this.bridges.values()) bridge.close();
    this.relay?.close();
    this.http.closeAllConnections();
    await new Promise((resolve) => this.http.close(() => resolve()));
  }

  /**
   * @param {import('node:http').IncomingMessage} req
   * @param {import('node:http').ServerResponse} res
   */
  async #route(req, res) {
    if (!isAddressedToUs(req, this.hosts)) {
      sendError(res, 421, 'Misdirected request');
      return;
    }
    const url = new URL(req.url, 'http://service');
    try {
      if (this.store.handles(url.pathname)) {
        await this.store.handle(req, res, url);
      } else if (url.pathname.startsWith('/api/')) {
        await this.#api(req, res, url);
      } else if (url.pathname === '/dev/account' && this.options.offerAccount) {
        this.#offerAccount(req, res);
      } else if (url.pathname.startsWith(CONTROL_PREFIX) && this.controlToken) {
        await handleControl(req, res, url, { token: this.controlToken, service: this });
      } else {
        sendError(res, 404, 'Not found');
      }
    } catch (error) {
      if (!res.headersSent) sendError(res, error.status || 500, error.message);
      else res.destroy();
    }
  }

  async #api(req, res, url) {
    allowAnyOrigin(res);
    if (req.method === 'OPTIONS') {
      res.writeHead(204).end();
      return;
    }
    if (!sameSecret(bearerToken(req), this.authToken)) {
      sendError(res, 401, 'Unauthorized');
      return;
    }
    const route = `${req.method} ${url.pathname}`;
    if (route === 'GET /api/account') {
      sendJson(res, 200, { sealedFilesOnly: this.options.sealedFilesOnly });
    } else if (route === 'GET /api/devices') {
      const devices = this.relay.presence().map(({ name, online }) => ({
        name,
        displayName: this.relay.sealedName(name),
        online,
      }));
      sendJson(res, 200, { devices });
    } else if (route === 'POST /api/realtime') {
      const { clientId } = await readJson(req);
      if (typeof clientId !== 'string' || !/^[A-Za-z0-9-]{1,64}$/.test(clientId)) {
        sendError(res, 400, 'clientId is required');
        return;
      }
      const { ticket, expiresIn } = this.relay.tickets.issue(clientId);
      sendJson(res, 200, { url: `${this.relayUrl}/relay`, ticket, expiresIn, maxFrameBytes: this.options.frameLimit });
    } else if (route === 'POST /api/storage/sign') {
      const { key, method, download, contentType } = await readJson(req);
      if (!isValidObjectKey(key) || (method !== 'GET' && method !== 'PUT')) {
        sendError(res, 400, 'A valid key and method are required');
        return;
      }
      const optional = (value) => (typeof value === 'string' ? value : '');
      sendJson(res, 200, this.store.sign({ key, method, download: optional(download), contentType: optional(contentType) }));
    } else {
      sendError(res, 404, 'Not found');
    }
  }

  /**
   * Hands the account key to the app on this machine so that a newcomer can
   * sign in without an account. Browsers send the page's origin, and only the
   * app's own origins may read the answer; other local programs could read
   * the service's output anyway.
   */
  #offerAccount(req, res) {
    const origin = req.headers.origin;
    if (origin !== undefined && !this.options.accountOrigins.includes(origin)) {
      sendError(res, 403, 'Origin not allowed');
      return;
    }
    if (origin !== undefined) {
      res.setHeader('access-control-allow-origin', origin);
      res.setHeader('vary', 'Origin');
    }
    if (req.method !== 'GET') {
      sendError(res, 405, 'Method not allowed');
      return;
    }
    sendJson(res, 200, { accountKey: this.accountKey });
  }
}
