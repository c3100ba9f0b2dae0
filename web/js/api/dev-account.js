// The development service on this computer. Its address is the default
// service address, and when it offers its account key the landing page fills
// it in, so that the app can be used without an account on the real service.

/** The development service's default address (tools/dev-service). */
export const DEFAULT_SERVICE_ADDRESS = 'http://127.0.0.1:8787';
const DISCOVERY_TIMEOUT_MS = 1500;

/**
 * The account key a development service at this address offers, or null.
 * @param {string} server a normalised API base
 * @returns {Promise<string|null>}
 */
export async function discoverDevAccount(server) {
  try {
    const response = await fetch(`${server}/dev/account`, { signal: AbortSignal.timeout(DISCOVERY_TIMEOUT_MS) });
    if (!response.ok) return null;
    const answer = await response.json();
    return typeof answer?.accountKey === 'string' ? answer.accountKey : null;
  } catch (_) {
    return null;
  }
}
