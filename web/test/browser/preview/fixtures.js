// Fixtures for the port preview's browser tests: the page modules served by
// Vite (the frame script is imported as raw text, the style sheet from a
// module), an app-like test page, a "remote" web site on loopback that the
// development Bridge reaches, and the development service itself. The native
// preview proxy is replaced by the fake host: its `preview_start` answers the
// site's own origin, so the preview frame loads the site directly.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { createServer as createViteServer } from 'vite';
import { startDevService } from '../../../../tools/dev-service/service.js';
import { FAKE_HOST_SCRIPT, launchBrowser, repoRoot } from '../../support/browser.js';

const webRoot = join(repoRoot, 'web');
export const FRAME_SCRIPT = readFileSync(join(webRoot, 'js/preview/browser-frame-script.js'), 'utf8');

const TEST_PAGE = `<!doctype html>
<html lang="en" data-theme="dark"><head><meta charset="utf-8"><title>Preview test</title>
<meta name="viewport" content="width=device-width, initial-scale=1">
<link rel="stylesheet" href="/styles/base.css"><link rel="stylesheet" href="/styles/dialogs.css"><link rel="stylesheet" href="/styles/app.css">
</head><body>
<header class="top-bar"><span class="top-bar-brand">Cadra</span><nav id="breadcrumb" class="breadcrumb"><span class="crumb current">Dev computer</span></nav>
<div class="top-bar-actions"><button id="preview-button" type="button" class="top-bar-button">Remote preview</button></div></header>
<main id="content" class="page"><section class="device-view"><h1 class="view-title">Dev computer</h1>
<p class="device-view-hint">Open <strong>Remote preview</strong> to view a web server that runs on this computer.</p></section></main>
<script type="module">
import * as preview from '/js/preview/index.js';
import * as connections from '/js/preview/forwarded-connections.js';
import * as browserPage from '/js/preview/browser-page.js';
import { sharedState } from '/js/base/shared-state.js';
window.__preview = { preview, connections, browserPage, sharedState };
document.getElementById('preview-button').addEventListener('click', () => window.openPreviewPanel('devbox'));
window.__ready = true;
</script></body></html>`;

/** Pages of the "remote" web site. */
function sitePage(title, body = '', script = '') {
  return `<!doctype html><html><head><meta charset="utf-8"><title>${title}</title>
<style>body{font:15px/1.5 system-ui,sans-serif;margin:32px;color:#1f2328}h1{font-size:22px}a{color:#0969da}</style></head>
<body><h1>${title}</h1>${body}<script>${script}</script></body></html>`;
}

function siteRoutes(req, res) {
  const url = new URL(req.url, 'http://site');
  const html = (text) => res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(text);
  switch (url.pathname) {
    case '/':
    case '/index.html':
      return html(sitePage('Forwarded site', '<p>Served from the remote computer.</p><p><a href="/second">Second page</a></p>'));
    case '/second':
      return html(sitePage('Second page'));
    case '/spa':
      return html(sitePage('Single-page app', '<p id="view">home</p>'));
    case '/replace':
      return html(sitePage('Replacing', '', "setTimeout(() => location.replace('/second'), 50)"));
    case '/bare':
      return html(sitePage('Without frame script'));
    case '/slow':
      // Sends the start of a page and never finishes it.
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.write(`<!doctype html><html><head><title>Slow</title></head><body><h1>Slow page</h1>${' '.repeat(2048)}`);
      return undefined;
    default:
      res.writeHead(404, { 'content-type': 'text/plain' }).end('not found');
      return undefined;
  }
}

async function listen(server) {
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return `http://127.0.0.1:${server.address().port}`;
}

/**
 * Starts everything one test file needs.
 * @returns {Promise<PreviewFixture>}
 */
export async function startPreviewFixture() {
  const vite = await createViteServer({
    configFile: false,
    root: webRoot,
    logLevel: 'error',
    appType: 'custom',
    server: { middlewareMode: true, hmr: false, ws: false },
  });
  const app = createServer((req, res) => {
    if (req.url === '/preview-test.html') {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' }).end(TEST_PAGE);
      return;
    }
    vite.middlewares(req, res, () => res.writeHead(404).end('not found'));
  });
  const appUrl = await listen(app);
  const sockets = new Set();
  const site = createServer(siteRoutes);
  site.on('connection', (socket) => {
    sockets.add(socket);
    socket.on('close', () => sockets.delete(socket));
  });
  const siteUrl = await listen(site);
  const service = await startDevService({ port: 0, targetHost: '127.0.0.1' });
  const browser = await launchBrowser();
  return {
    appUrl,
    siteUrl,
    sitePort: Number(new URL(siteUrl).port),
    service,
    browser,
    async close() {
      await browser.close();
      await service.close();
      for (const socket of sockets) socket.destroy();
      await new Promise((resolve) => site.close(resolve));
      await new Promise((resolve) => app.close(resolve));
      await vite.close();
    },
  };
}

/**
 * A fake native host whose preview commands answer like the proxy would,
 * with `window.__previewStart(args)` deciding each start; the frame script
 * in every frame but the bare page, as the native shell injects it.
 */
const HOST_HANDLERS = `(() => {
  window.__fakeHostHandlers = {
    preview_reset: () => null,
    preview_stop: () => null,
    preview_credit: () => null,
    preview_close_socket: () => null,
    preview_start: (args) => window.__previewStart(args),
    'plugin:opener|open_url': () => null,
  };
  window.__previewStart = (args) => 'http://127.0.0.1:' + args.preferredPort;
})();`;

/**
 * Opens the test page, signed in to the development service.
 * @param {PreviewFixture} fixture
 * @param {{theme?: 'dark'|'light', viewport?: {width: number, height: number}}} [options]
 */
export async function openTestPage(fixture, { theme = 'dark', viewport = { width: 1100, height: 720 } } = {}) {
  const context = await fixture.browser.newContext({ viewport });
  await context.addInitScript(`if (window === window.top) { ${FAKE_HOST_SCRIPT}\n${HOST_HANDLERS} }`);
  await context.addInitScript(`if (!location.pathname.startsWith('/bare')) {\n${FRAME_SCRIPT}\n}`);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  await page.goto(`${fixture.appUrl}/preview-test.html`);
  await page.evaluate((theme) => (document.documentElement.dataset.theme = theme), theme);
  await page.waitForFunction(() => window.__ready);
  await page.evaluate(
    async ({ address, accountKey }) => {
      const { signIn } = await import('/js/api/account.js');
      await signIn(address, accountKey);
      window.__deviceDisplayNames = { devbox: 'Dev computer' };
    },
    { address: fixture.service.address, accountKey: fixture.service.accountKey },
  );
  return { page, context, errors, close: () => context.close() };
}

/** A port on 127.0.0.1 that nothing listens on. */
export async function closedPort() {
  const server = createServer();
  await listen(server);
  const { port } = /** @type {any} */ (server.address());
  await new Promise((resolve) => server.close(resolve));
  return port;
}

/**
 * @typedef {object} PreviewFixture
 * @property {string} appUrl
 * @property {string} siteUrl
 * @property {number} sitePort
 * @property {import('../../../../tools/dev-service/service.js').DevService} service
 * @property {import('playwright-core').Browser} browser
 * @property {() => Promise<void>} close
 */
