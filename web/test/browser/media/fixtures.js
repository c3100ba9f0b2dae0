// Fixtures for the media server's browser tests: the page modules served as
// they are written (no build) with the media service worker at the root, a
// blank page to run them in, and the development service with sealed files.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { uploadFile } from '../../../../tools/dev-service/upload.js';
import { repoRoot, serveStatic } from '../../support/browser.js';

const BLANK_PAGE = `<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>media test</title></head><body></body></html>`;

/** Serves web/ with the media page at /media.html and the worker at /media-sw.js. */
export function serveMediaSite() {
  const worker = readFileSync(join(repoRoot, 'web/public/media-sw.js'));
  return serveStatic(join(repoRoot, 'web'), {
    '/media.html': (_req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(BLANK_PAGE);
    },
    '/media-sw.js': (_req, res) => {
      res.writeHead(200, { 'content-type': 'text/javascript; charset=utf-8' });
      res.end(worker);
    },
  });
}

export function startService() {
  return startDevService({ port: 0 });
}

/**
 * Seals and stores bytes under a key.
 * @param {import('../../../../tools/dev-service/service.js').DevService} service
 */
export function storeSealed(service, key, data, name = key.split('/').pop()) {
  return uploadFile({ service: service.address, accountKey: service.accountKey, key, data, name });
}

/**
 * Opens the media page, signs it in to the service and loads the modules the
 * tests use into `window.media`.
 * @param {import('playwright-core').BrowserContext} context
 */
export async function openMediaPage(context, siteUrl, service) {
  const page = await context.newPage();
  await page.goto(`${siteUrl}/media.html`);
  await page.evaluate(
    async ({ address, accountKey }) => {
      const { signIn } = await import('/js/api/account.js');
      await signIn(address, accountKey);
      const [index, serve, settings, storage, worker, listener, pieces, downloads] = await Promise.all([
        import('/js/media/index.js'),
        import('/js/media/serve.js'),
        import('/js/media/media-settings.js'),
        import('/js/api/storage-client.js'),
        import('/js/media/media-worker.js'),
        import('/js/media/media-listener.js'),
        import('/js/media/media-pieces.js'),
        import('/js/api/downloads.js'),
      ]);
      window.media = { ...index, ...serve, ...settings, ...worker, ...listener, ...pieces, ...downloads, storage: storage.storageClient };
      window.failure = async (work) => {
        try {
          await work();
          return null;
        } catch (error) {
          return error instanceof Error ? error.message : String(error);
        }
      };
    },
    { address: service.address, accountKey: service.accountKey },
  );
  return page;
}
