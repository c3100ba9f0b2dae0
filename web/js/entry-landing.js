// The landing page: sign in with the service's address and an account key.
import './base.js';
import '../styles/dialogs.css';
import '../styles/landing.css';
import { normalizeServerAddress, readCredentials } from './base/credentials.js';
import { initDesktopTabs, setTabTitle } from './base/desktop-tabs.js';
import { loadingSpinner, setButtonLoading } from './base/loading.js';
import { signIn } from './api/account.js';
import { DEFAULT_SERVICE_ADDRESS, discoverDevAccount } from './api/dev-account.js';
import { parseAccountKey } from './api/account-keys.js';

const APP_PAGE = 'index.html';

const form = /** @type {HTMLFormElement} */ (document.getElementById('sign-in-form'));
const serverInput = /** @type {HTMLInputElement} */ (document.getElementById('service-address'));
const keyInput = /** @type {HTMLInputElement} */ (document.getElementById('account-key'));
const button = /** @type {HTMLButtonElement} */ (document.getElementById('sign-in-button'));
const note = /** @type {HTMLElement} */ (document.getElementById('landing-note'));
const errorLine = /** @type {HTMLElement} */ (document.getElementById('sign-in-error'));

/** @param {string} message empty to hide */
function showError(message) {
  errorLine.textContent = message;
  errorLine.hidden = !message;
}

/** The address to start with: the page's "server" parameter, the last one used, or the development service. */
function initialServer() {
  const fromQuery = normalizeServerAddress(new URLSearchParams(location.search).get('server') ?? '');
  return fromQuery || readCredentials().server || DEFAULT_SERVICE_ADDRESS;
}

// Raised with every lookup so that only the newest address's answer counts.
let discovery = 0;

/** Fills in the key a development service at the typed address offers. */
async function offerDevAccount() {
  const lookup = ++discovery;
  const server = normalizeServerAddress(serverInput.value);
  if (!server || keyInput.value) return;
  const accountKey = await discoverDevAccount(server);
  if (lookup !== discovery || !accountKey || keyInput.value) return;
  keyInput.value = accountKey;
  note.textContent = 'The development service on this computer filled in its account key.';
  note.hidden = false;
}

async function submit(event) {
  event.preventDefault();
  if (button.disabled) return;
  showError('');
  const server = normalizeServerAddress(serverInput.value);
  if (!server) {
    showError(`Enter the service address, such as ${DEFAULT_SERVICE_ADDRESS}.`);
    serverInput.focus();
    return;
  }
  if (!parseAccountKey(keyInput.value)) {
    showError('Enter the account key as the service printed it (43 characters).');
    keyInput.focus();
    return;
  }
  button.disabled = true;
  serverInput.disabled = true;
  keyInput.disabled = true;
  setButtonLoading([button], true);
  try {
    await signIn(server, keyInput.value);
    location.replace(APP_PAGE);
  } catch (error) {
    showError(error.message || 'Signing in failed.');
    setButtonLoading([button], false);
    button.disabled = false;
    serverInput.disabled = false;
    keyInput.disabled = false;
    keyInput.focus();
  }
}

button.insertAdjacentHTML('beforeend', loadingSpinner({ size: 'small', label: 'Signing in' }));
serverInput.value = initialServer();
form.addEventListener('submit', submit);
serverInput.addEventListener('change', () => {
  note.hidden = true;
  offerDevAccount();
});
setTabTitle('Cadra', window);
initDesktopTabs(window);
offerDevAccount();
(keyInput.value ? button : serverInput.value ? keyInput : serverInput).focus();
