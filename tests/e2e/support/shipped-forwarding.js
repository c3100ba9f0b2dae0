// Forwarding a port as a user does it, for tests and benches of the real
// program: sign in through the shipped landing page, then forward a port
// through the Remote preview panel of the shipped app page.
import net from 'node:net';

import { settledPage } from '../bridge/app-pages.js';
import { waitFor } from './app.js';

/** The computer of the development service that ports are forwarded from. */
export const DEVICE = 'devbox';

/** Signs in through the shipped landing page and waits for the app page. */
export async function signIn(app, service) {
  await waitFor(async () => (await settledPage(app, 'main')) === '/landing.html', { what: 'the landing page', timeout: 30000 });
  await app.evalIn(
    'main',
    `document.getElementById('service-address').value = ${JSON.stringify(service.address)};
     document.getElementById('account-key').value = ${JSON.stringify(service.accountKey)};
     document.getElementById('sign-in-form').requestSubmit();
     return true;`,
  );
  await waitFor(async () => (await settledPage(app, 'main')) === '/index.html', { what: 'the app page', timeout: 30000 });
}

/**
 * Forwards the target's port as a user does: the computer's card, the Remote
 * preview button, the port typed into the panel and Add. Answers the local
 * origin the panel shows. `label`: the web view of the app page to use.
 */
export async function forwardThroughPanel(app, port, label = 'main') {
  await waitFor(() => app.evalIn(label, `return !!document.querySelector('[data-device="${DEVICE}"]');`), {
    what: 'the computer list',
    timeout: 30000,
  });
  await app.evalIn(
    label,
    `document.querySelector('[data-device="${DEVICE}"]').click();
     return true;`,
  );
  await waitFor(() => app.evalIn(label, `return !document.getElementById('preview-button').disabled;`), { what: 'the Remote preview button' });
  await app.evalIn(
    label,
    `document.getElementById('preview-button').click();
     return true;`,
  );
  await waitFor(() => app.evalIn(label, `return !!document.getElementById('previewAddress');`), { what: 'the Remote preview panel' });
  await app.evalIn(
    label,
    `document.getElementById('previewAddress').value = '${port}';
     document.querySelector('.preview-form').requestSubmit();
     return true;`,
  );
  return waitFor(
    () =>
      app.evalIn(
        label,
        `const error = document.querySelector('.preview-form-error');
         if (error && !error.hidden) return 'error: ' + error.textContent;
         const row = [...document.querySelectorAll('.preview-connection')]
           .find((r) => r.querySelector('.preview-remote')?.textContent === '${port}');
         return row?.querySelector('.preview-local')?.title || null;`,
      ),
    { what: 'the forwarded port in the panel', timeout: 60000 },
  ).then((origin) => {
    if (origin.startsWith('error: ')) throw new Error(`forwarding failed: ${origin.slice(7)}`);
    return origin;
  });
}

/**
 * A TCP server on `host` whose connections each start with a line naming
 * their case: `served(name)` answers the server's socket of the next
 * connection of that case, paused, with the bytes after the line still to
 * read. Connections that send nothing (the page's port checks) are left
 * alone. Half-open connections stay open, so that a test sees each end.
 * @param {string} host
 */
export async function startCaseServer(host) {
  /** @type {Map<string, (socket: net.Socket) => void>} */
  const serving = new Map();
  /** @type {Set<net.Socket>} the server's connections, ended with it */
  const sockets = new Set();
  const server = net.createServer({ allowHalfOpen: true }, (socket) => {
    socket.on('error', () => {});
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
    let head = Buffer.alloc(0);
    const takeLine = (chunk) => {
      head = Buffer.concat([head, chunk]);
      const newline = head.indexOf(10);
      if (newline < 0) return;
      socket.off('data', takeLine);
      socket.pause();
      const rest = head.subarray(newline + 1);
      if (rest.length > 0) socket.unshift(rest);
      serving.get(head.subarray(0, newline).toString())?.(socket);
    };
    socket.on('data', takeLine);
  });
  await new Promise((ok, fail) => {
    server.once('error', fail);
    server.listen(0, host, ok);
  });
  return {
    port: server.address().port,
    /** @param {string} name @returns {Promise<net.Socket>} */
    served: (name) => new Promise((ok) => serving.set(name, ok)),
    close: async () => {
      for (const socket of sockets) socket.destroy();
      await new Promise((ok) => server.close(() => ok()));
    },
  };
}
