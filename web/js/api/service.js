// REST calls to the service's API server, authenticated with the account
// credential. Failures become ServiceError with a text the page can show.

import { sharedState } from '../base/shared-state.js';

export class ServiceError extends Error {
  /**
   * @param {string} message
   * @param {number} status the HTTP status, 0 when the service was not reached
   */
  constructor(message, status) {
    super(message);
    this.status = status;
  }
}

/**
 * @param {string} path beginning with "/"
 * @param {{method?: string, body?: object, server?: string, key?: string, signal?: AbortSignal}} [options]
 * @returns {Promise<any>} the parsed JSON answer
 */
export async function serviceJson(path, options = {}) {
  const { method = 'GET', body, server = sharedState.SERVER, key = sharedState.KEY, signal } = options;
  if (!server || !key) throw new ServiceError('You are signed out.', 401);
  const headers = { authorization: `Bearer ${key}` };
  if (body !== undefined) headers['content-type'] = 'application/json';
  let response;
  try {
    response = await fetch(`${server}${path}`, {
      method,
      headers,
      body: body === undefined ? undefined : JSON.stringify(body),
      signal,
    });
  } catch (error) {
    if (signal?.aborted) throw signal.reason;
    throw new ServiceError(`Could not reach the service at ${server}.`, 0);
  }
  const answer = await response.json().catch(() => null);
  if (response.status === 401) throw new ServiceError('The account key was not accepted.', 401);
  if (!response.ok) {
    const text = typeof answer?.error === 'string' ? answer.error : `The service answered ${response.status}.`;
    throw new ServiceError(text, response.status);
  }
  return answer;
}
