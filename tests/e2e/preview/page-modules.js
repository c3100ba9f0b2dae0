// Loads the port preview's page modules into the real program's page. The
// built front end names its chunks by hash and exposes none of them, so the
// modules come from a Vite server on loopback (which also turns the frame
// script into its raw-text module), readable from the app's origin.
import { join } from 'node:path';
import { createServer } from 'node:http';
import { createServer as createViteServer } from 'vite';
import { repoRoot } from '../support/app.js';

/** @returns {Promise<{url: string, close: () => Promise<void>}>} */
export async function servePreviewModules() {
  const vite = await createViteServer({
    configFile: false,
    root: join(repoRoot, 'web'),
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false, cors: { origin: '*' } },
  });
  const server = createServer((req, res) => vite.middlewares(req, res, () => res.writeHead(404).end()));
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    close: async () => {
      await new Promise((ok) => server.close(() => ok()));
      await vite.close();
    },
  };
}

/**
 * Signs the app's main page in to the development service and loads the
 * preview modules into `window.preview`.
 * @param {import('../support/app.js').App} app
 * @param {string} modulesUrl
 * @param {{address: string, accountKey: string}} service
 */
export function loadPreviewModules(app, modulesUrl, service) {
  return app.evalIn(
    'main',
    `const base = ${JSON.stringify(modulesUrl)};
     const { signIn } = await import(base + '/js/api/account.js');
     await signIn(${JSON.stringify(service.address)}, ${JSON.stringify(service.accountKey)});
     window.__deviceDisplayNames = { devbox: 'Dev computer' };
     const [index, connections, target, browserPage] = await Promise.all([
       import(base + '/js/preview/index.js'),
       import(base + '/js/preview/forwarded-connections.js'),
       import(base + '/js/base/preview-target.js'),
       import(base + '/js/preview/browser-page.js'),
     ]);
     window.preview = { ...index, ...connections, ...target, ...browserPage };
     return true;`,
  );
}
