// Fixtures for the page-service browser tests: the page modules served as
// they are written (no build), on a blank page of their own origin.
import { join } from 'node:path';
import { repoRoot, serveStatic } from '../../support/browser.js';

const BLANK_PAGE = `<!doctype html>
<html lang="en" data-theme="dark"><head><meta charset="utf-8"><title>test</title>
<link rel="stylesheet" href="/styles/base.css"><link rel="stylesheet" href="/styles/dialogs.css">
</head><body><button id="before">Before</button></body></html>`;

/** Serves web/ with a blank page at /blank.html. */
export function serveSource() {
  return serveStatic(join(repoRoot, 'web'), {
    '/blank.html': (_req, res) => {
      res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
      res.end(BLANK_PAGE);
    },
  });
}

/**
 * Signs the page in to a development service, as the landing page does.
 * @param {import('playwright-core').Page} page
 * @param {{address: string, accountKey: string}} service
 */
export function signInPage(page, { address, accountKey }) {
  return page.evaluate(
    async ({ address, accountKey }) => {
      const { signIn } = await import('/js/api/account.js');
      await signIn(address, accountKey);
    },
    { address, accountKey },
  );
}
