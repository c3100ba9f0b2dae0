// Forwarding a port as a user does it, for tests and benches of the real
// program: sign in through the shipped landing page, then forward a port
// through the Remote preview panel of the shipped app page.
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
