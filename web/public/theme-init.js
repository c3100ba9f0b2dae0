// Boot script: the first script of every page. Sets the theme before the body
// is drawn and publishes window.cadraTheme. Classic script, no imports.
(function () {
  var KEY = 'cadra-theme';
  var root = document.documentElement;
  var current = 'dark';
  var currentMode = null;
  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function valid(value) {
    return value === 'dark' || value === 'light' || value === 'system';
  }

  function resolveMode(preference) {
    if (preference !== 'system') return preference;
    return darkQuery && !darkQuery.matches ? 'light' : 'dark';
  }

  function apply(value, store) {
    var preference = valid(value) ? value : 'dark';
    var mode = resolveMode(preference);
    var changed = mode !== currentMode || preference !== current;
    current = preference;
    currentMode = mode;
    root.dataset.themePreference = preference;
    root.dataset.theme = mode;
    root.style.colorScheme = mode;
    if (store) {
      try {
        localStorage.setItem(KEY, preference);
      } catch (_) {
        // Storage may be full or disabled; the theme still applies.
      }
    }
    if (changed) window.dispatchEvent(new CustomEvent('themechange', { detail: mode }));
    return mode;
  }

  function initialPreference() {
    var stored = null;
    try {
      stored = localStorage.getItem(KEY);
    } catch (_) {
      stored = null;
    }
    if (valid(stored)) return stored;
    var value = window.__CADRA_NATIVE_THEME__;
    try {
      if (window.CadraAndroid && typeof window.CadraAndroid.getTheme === 'function') value = window.CadraAndroid.getTheme();
      if (window.harmonyBridge && typeof window.harmonyBridge.getTheme === 'function') value = window.harmonyBridge.getTheme();
    } catch (_) {
      // A shell that fails to answer leaves the value it had.
    }
    return valid(value) ? value : 'dark';
  }

  window.cadraTheme = {
    preference: function () {
      return current;
    },
    set: function (value) {
      return apply(value, true);
    },
  };

  apply(initialPreference(), false);

  if (darkQuery) {
    var onSystemChange = function () {
      if (current === 'system') apply('system', false);
    };
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', onSystemChange);
    else if (darkQuery.addListener) darkQuery.addListener(onSystemChange);
  }
  window.addEventListener('storage', function (event) {
    if (event.key === KEY && valid(event.newValue)) apply(event.newValue, false);
  });
})();
