// Boot script: applies the app zoom before the body is drawn. Only the macOS
// app zooms its pages; every other host leaves them at their natural size.
(function () {
  var host = window.__CADRA_HOST__;
  if (!host || host.platform !== 'macos') return;
  var scale = NaN;
  try {
    scale = parseFloat(localStorage.getItem('cadra-macos-zoom'));
  } catch (_) {
    scale = NaN;
  }
  if (isFinite(scale) && scale >= 0.75 && scale <= 2 && scale !== 1) {
    document.documentElement.style.zoom = String(scale);
  }
})();
