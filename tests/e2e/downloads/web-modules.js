// Serves the page modules of web/js on loopback, readable from any origin, so
// that a test can import the download helpers into a page of the running
// program: the built front end names its chunks by hash and bundles only what
// its pages import.
import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { join, normalize, sep } from 'node:path';

import { repoRoot } from '../support/app.js';

const modulesRoot = join(repoRoot, 'web', 'js');

/** @returns {Promise<{url: string, close: () => Promise<void>}>} */
export async function serveWebModules() {
  const server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    const file = normalize(join(modulesRoot, path));
    res.setHeader('access-control-allow-origin', '*');
    if (!file.startsWith(modulesRoot + sep) || !file.endsWith('.js') || !existsSync(file) || !statSync(file).isFile()) {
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
