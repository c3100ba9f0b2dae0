// The one account of the development service: its account key (from the
// caller or freshly made), the token that API calls and Bridges present, and
// the short-lived, single-use tickets that open realtime connections.

import { createHmac, randomBytes } from 'node:crypto';
import {
  ACCOUNT_SECRET_BYTES,
  deriveAuthToken,
  formatAccountKey,
  importAccountSecret,
  parseAccountKey,
} from '../../web/js/api/account-keys.js';
import { sameSecret } from './http.js';

/**
 * @param {string} [accountKeyText] an existing account key; a new one when absent
 * @returns {Promise<{accountKey: string, secret: Uint8Array, baseKey: CryptoKey, authToken: string}>}
 */
export async function createAccount(accountKeyText) {
  const secret = accountKeyText ? parseAccountKey(accountKeyText) : new Uint8Array(randomBytes(ACCOUNT_SECRET_BYTES));
  if (!secret) throw new Error('The account key must be URL-safe Base64 of 32 bytes');
  const baseKey = await importAccountSecret(secret);
  return { accountKey: formatAccountKey(secret), secret, baseKey, authToken: await deriveAuthToken(baseKey) };
}

export class TicketIssuer {
  #secret = randomBytes(32);
  /** @type {Map<string, number>} nonce of each redeemed ticket, until its expiry */
  #redeemed = new Map();

  /** @param {number} lifetimeMs how long a realtime session opened with a ticket lasts */
  constructor(lifetimeMs) {
    this.lifetimeMs = lifetimeMs;
  }

  /**
   * @param {string} clientId
   * @returns {{ticket: string, expiresIn: number}}
   */
  issue(clientId) {
    const payload = Buffer.from(
      JSON.stringify({ cid: clientId, exp: Date.now() + this.lifetimeMs, n: randomBytes(12).toString('base64url') }),
    ).toString('base64url');
    return { ticket: `${payload}.${this.#sign(payload)}`, expiresIn: this.lifetimeMs };
  }

  /**
   * Checks a ticket and uses it up.
   * @returns {{clientId: string, expiresAt: number}|null}
   */
  redeem(ticket) {
    const [payload, signature, extra] = String(ticket).split('.');
    if (!payload || !signature || extra !== undefined || !sameSecret(signature, this.#sign(payload))) return null;
    let fields;
    try {
      fields = JSON.parse(Buffer.from(payload, 'base64url').toString('utf8'));
    } catch (_) {
      return null;
    }
    const now = Date.now();
    for (const [nonce, expiresAt] of this.#redeemed) if (expiresAt <= now) this.#redeemed.delete(nonce);
    if (typeof fields?.cid !== 'string' || !(fields.exp > now) || this.#redeemed.has(fields.n)) return null;
    this.#redeemed.set(fields.n, fields.exp);
    return { clientId: fields.cid, expiresAt: fields.exp };
  }

  #sign(payload) {
    return createHmac('sha256', this.#secret).update(payload).digest('base64url');
  }
}
