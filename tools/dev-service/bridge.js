// A stand-in for the Bridge of one computer: it connects to the relay under
// the computer's name, opens the app's sealed stream frames with the account
// key, and answers on two channels: "preview" (the tunnel protocol, against
// real TCP ports of the target host) and "echo" (every message sent back, for
// tests and benchmarks of the stream path).

import WebSocket from 'ws';
import { deriveSealingKey, KEY_LABELS } from '../../web/js/api/account-keys.js';
import { sealDeviceName } from '../../web/js/api/sealed-device-name.js';
import { BridgeStreamCipher } from './bridge-stream-cipher.js';
import { streamFrameText } from './stream-frame.js';
import { TunnelHost } from './tunnel-host.js';

const RECONNECT_MS = 250;
// The page of each tunnel is remembered for this many tunnels, the oldest
// forgotten first; a forgotten tunnel learns its page again from its next frame.
const REMEMBERED_PEERS = 4096;
const DEFAULT_FRAME_BYTES = 1048576;

export class BridgeStandIn {
  /** @type {WebSocket|null} */
  #ws = null;
  #wantOnline = false;
  #frameBytes = DEFAULT_FRAME_BYTES;
  /** @type {BridgeStreamCipher|null} */
  #cipher = null;
  #sealedName = '';
  /** @type {Map<string, string>} the page each tunnel last heard from */
  #peers = new Map();
  #reconnectTimer = null;
  /** Test controls: a message to a page for which this answers true is never sent. */
  faults = { dropToApp: /** @type {((message: any) => boolean)|null} */ (null) };

  /**
   * @param {{name: string, displayName: string, relayUrl: string, authToken: string,
   *   accountSecret: Uint8Array, baseKey: CryptoKey, targetHost: string, maxTunnels: number,
   *   tunnelTiming?: Partial<typeof import('./tunnel-host.js').TUNNEL_HOST_TIMING>, baseProtocol?: boolean}} options
   */
  constructor(options) {
    this.name = options.name;
    this.displayName = options.displayName;
    this.options = options;
    this.tunnels = new TunnelHost({
      send: (tunnelId, message) => this.#send(this.#peers.get(tunnelId), 'preview', tunnelId, message),
      targetHost: options.targetHost,
      maxTunnels: options.maxTunnels,
      frameLimit: () => this.#frameBytes,
      timing: options.tunnelTiming,
      baseProtocol: options.baseProtocol,
    });
  }

  get online() {
    return this.#ws?.readyState === WebSocket.OPEN;
  }

  /**
   * Seals the display name and comes online. The cipher made here is this
   * Bridge's run: its frames count from 1 under a run of their own, so pages
   * hear a Bridge that started again at once. Going offline and online keeps
   * the run, as the tunnels are kept.
   */
  async start() {
    this.#cipher = new BridgeStreamCipher(this.options.accountSecret);
    const nameKey = await deriveSealingKey(this.options.baseKey, KEY_LABELS.deviceNames);
    this.#sealedName = await sealDeviceName(nameKey, this.name, this.displayName);
    await this.setOnline(true);
  }

  /**
   * Comes online (connects to the relay) or goes offline (disconnects and
   * stays away). Tunnels and their connections survive, as on a computer
   * whose network drops for a while.
   * @param {boolean} online
   */
  setOnline(online) {
    this.#wantOnline = online;
    clearTimeout(this.#reconnectTimer);
    if (!online) {
      this.#ws?.terminate();
      this.#ws = null;
      return Promise.resolve();
    }
    return this.online ? Promise.resolve() : this.#connect();
  }

  close() {
    this.#wantOnline = false;
    clearTimeout(this.#reconnectTimer);
    this.#ws?.terminate();
    this.tunnels.close();
  }

  #connect() {
    return new Promise((resolve) => {
      const url = `${this.options.relayUrl}/bridge?device=${encodeURIComponent(this.name)}`;
      const ws = new WebSocket(url, { headers: { authorization: `Bearer ${this.options.authToken}` } });
      this.#ws = ws;
      ws.on('message', (data, isBinary) => {
        if (isBinary) return;
        let frame;
        try {
          frame = JSON.parse(data.toString('utf8'));
        } catch (_) {
          return;
        }
        if (frame?.type === 'welcome') {
          this.#frameBytes = Number(frame.maxFrameBytes) || DEFAULT_FRAME_BYTES;
          ws.send(JSON.stringify({ type: 'hello', displayName: this.#sealedName }));
          resolve();
        } else if (frame?.type === 'stream') {
          this.#receive(frame);
        }
      });
      ws.on('error', () => {});
      ws.on('close', () => {
        if (this.#ws === ws) this.#ws = null;
        resolve();
        if (this.#wantOnline && !this.#ws) {
          this.#reconnectTimer = setTimeout(() => {
            if (this.#wantOnline && !this.#ws) this.#connect();
          }, RECONNECT_MS);
        }
      });
    });
  }

  #receive({ from, channel, id, body }) {
    if (typeof from !== 'string' || typeof channel !== 'string' || typeof id !== 'string') return;
    let message;
    try {
      message = this.#cipher.open(this.name, channel, id, body);
    } catch (_) {
      return;
    }
    try {
      if (channel === 'preview') {
        this.#peers.delete(id);
        this.#peers.set(id, from);
        if (this.#peers.size > REMEMBERED_PEERS) this.#peers.delete(this.#peers.keys().next().value);
        this.tunnels.handle(id, message);
      } else if (channel === 'echo') {
        this.#send(from, channel, id, message);
      }
    } catch (error) {
      this.#report(error);
    }
  }

  #report(error) {
    console.error(`Bridge ${this.name}: ${error?.stack || error}`);
  }

  #send(peer, channel, id, message) {
    if (!peer || this.faults.dropToApp?.(message)) return;
    const ws = this.#ws;
    if (ws?.readyState !== WebSocket.OPEN) return;
    let sealed;
    try {
      sealed = this.#cipher.seal(this.name, channel, id, message);
    } catch (error) {
      this.#report(error);
      return;
    }
    ws.send(streamFrameText({ to: peer, channel, id }, this.#cipher.run, sealed), { binary: false });
  }
}
