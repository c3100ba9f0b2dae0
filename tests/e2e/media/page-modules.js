// Serves the page modules of web/ on loopback, readable from any origin, so
// that a test can load the media server's own modules into the app's page
// (the built front end names its chunks by hash and exposes none of them).
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize } from 'node:path';
import { repoRoot } from '../support/app.js';

const webRoot = join(repoRoot, 'web');

/** @returns {Promise<{url: string, close: () => Promise<void>}>} */
export async function servePageModules() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(webRoot, path));
    res.setHeader('access-control-allow-origin', '*');
    if (!file.startsWith(join(webRoot, 'js')) || !file.endsWith('.js') || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
    createReadStream(file).pipe(res);
  });
  await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = /** @type {import('node:net').AddressInfo} */ (server.address());
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((ok) => server.close(() => ok())),
  };
}

/**
 * Signs the app's main page in to the development service and loads the
 * media modules into `window.media`.
 * @param {import('../support/app.js').App} app
 */
export async function loadMediaModules(app, modulesUrl, service) {
  return app.evalIn(
    'main',
    `const base = ${JSON.stringify(modulesUrl)};
     const { signIn } = await import(base + '/js/api/account.js');
     await signIn(${JSON.stringify(service.address)}, ${JSON.stringify(service.accountKey)});
     const [index, serve, pieces, storage] = await Promise.all([
       import(base + '/js/media/index.js'),
       import(base + '/js/media/serve.js'),
       import(base + '/js/media/media-pieces.js'),
       import(base + '/js/api/storage-client.js'),
     ]);
     window.media = { ...index, ...serve, ...pieces, storage: storage.storageClient };
     return true;`,
  );
}
