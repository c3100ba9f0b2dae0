// The native side answers "port-in-use:..." when the local port it was asked
// for stays busy. The page turns that answer into an error that names the
// holder, so that the user can be offered the right way out.

const PORT_IN_USE = /^port-in-use:(?:(cadra)|app:(\d+):([\s\S]*))?$/;

/**
 * @typedef {Error & {portInUse: string, pid?: string}} PortInUseError
 */

/**
 * @param {unknown} failure a failure of starting the tunnel
 * @param {number} port the remote port, whose number the local port was to take
 * @returns {unknown} the port-in-use error, or the failure unchanged
 */
export function portInUseError(failure, port) {
  const message = /** @type {any} */ (failure)?.message;
  const text = typeof message === 'string' ? message : String(failure);
  const match = PORT_IN_USE.exec(text);
  if (!match) return failure;
  const [, cadra, pid, name] = match;
  let who = 'another app';
  let portInUse = '';
  if (cadra) {
    who = 'another Cadra preview';
    portInUse = 'cadra';
  } else if (name) {
    who = name;
    portInUse = name;
  }
  const error = /** @type {PortInUseError} */ (new Error(`Port ${port} is in use by ${who}`));
  error.portInUse = portInUse;
  if (pid !== undefined) error.pid = pid;
  return error;
}
