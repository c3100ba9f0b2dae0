// Page scripts that make calls and answer what came of them.

/**
 * Runs `body` in the web view's page, where `host` is the page's bridge and
 * `attempt(command, args)` answers a call's outcome as {ok, value}; answers
 * what `body` returns, within `timeout` ms.
 */
export function callsIn(app, label, body, timeout = 120000) {
  return app.control.request(
    'eval',
    {
      label,
      script: `const host = window.__CADRA_HOST__;
        const attempt = (command, args) => host.invoke(command, args).then(
          (value) => ({ ok: true, value }), (value) => ({ ok: false, value }));
        ${body}`,
    },
    timeout,
  );
}
