// The settings page: in this build it holds the appearance choice.
import { escapeHtml, readThemePreference } from './base.js';
import { initDesktopTabs, setTabTitle } from './base/desktop-tabs.js';

const CHOICES = [
  ['dark', 'Dark'],
  ['light', 'Light'],
  ['system', 'System'],
];

function render(root) {
  const current = readThemePreference();
  root.innerHTML = `
    <section class="settings">
      <h1>Settings</h1>
      <fieldset class="settings-theme">
        <legend>Appearance</legend>
        ${CHOICES.map(
          ([value, label]) => `
          <label><input type="radio" name="theme" value="${escapeHtml(value)}" ${value === current ? 'checked' : ''} />
          ${escapeHtml(label)}</label>`,
        ).join('')}
      </fieldset>
    </section>`;
  root.querySelector('.settings-theme').addEventListener('change', (event) => {
    const input = /** @type {HTMLInputElement} */ (event.target);
    if (input.name === 'theme') globalThis.cadraTheme?.set(input.value);
  });
}

render(document.getElementById('app'));
setTabTitle('Settings', window);
initDesktopTabs(window);
