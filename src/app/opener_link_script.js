// Hands external links to the desktop's default handler. A click with the
// primary button, without Meta or Alt and not already handled by the page, on
// a link that asks for a new window (target "_blank", or Ctrl or Shift held)
// and points at a web, mail or telephone address is cancelled and its address
// given to the opener plugin. Without the app's page interface (a page of
// another origin) the browser's own behaviour is left alone.
(() => {
  const EXTERNAL_SCHEMES = ['http:', 'https:', 'mailto:', 'tel:'];
  window.addEventListener('click', (event) => {
    if (event.defaultPrevented || event.button !== 0 || event.metaKey || event.altKey) return;
    const link = event.composedPath().find((node) => node instanceof HTMLAnchorElement);
    if (!link || !link.href) return;
    if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
    let url;
    try {
      url = new URL(link.href);
    } catch {
      return;
    }
    if (!EXTERNAL_SCHEMES.includes(url.protocol)) return;
    const host = window.__CADRA_HOST__;
    if (!host || typeof host.invoke !== 'function') return;
    event.preventDefault();
    // A refused address (the opener allows web addresses only) has nowhere
    // better to go than the click that was cancelled.
    Promise.resolve(host.invoke('plugin:opener|open_url', { url: url.href })).catch(() => {});
  });
})();
