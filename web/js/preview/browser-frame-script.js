// Runs inside every sub-frame of the app's web views, and is evaluated again
// by the in-app preview after each load. It tells the preview page, its
// parent, where the framed document is and what it is doing, and obeys the
// toolbar's commands. It talks to the parent window only, and only by posted
// messages, because the framed page is of another origin.
(function () {
  'use strict';
  if (window === window.parent || window.__cadraBrowserFrame) return;
  window.__cadraBrowserFrame = true;

  var parentWindow = window.parent;
  var documentId = Math.random().toString(36).slice(2);
  var token = null;

  function report(mode) {
    if (token === null) return;
    parentWindow.postMessage({
      type: 'cadra-browser-state',
      token: token,
      mode: mode,
      url: location.href,
      title: document.title,
      documentId: documentId,
      readyState: document.readyState
    }, '*');
  }

  function wrapHistory(name, mode) {
    var original = history[name];
    history[name] = function () {
      var result = original.apply(this, arguments);
      report(mode);
      return result;
    };
  }
  wrapHistory('pushState', 'push');
  wrapHistory('replaceState', 'replace');

  window.addEventListener('popstate', function () { report('pop'); });
  window.addEventListener('hashchange', function () { report('hash'); });
  window.addEventListener('pagehide', function () { report('navigating'); });
  window.addEventListener('pageshow', function () { report('ready'); });
  window.addEventListener('load', function () { report('ready'); });
  document.addEventListener('DOMContentLoaded', function () { report('ready'); });

  window.addEventListener('message', function (event) {
    var data = event.data;
    if (event.source !== parentWindow || !data || typeof data !== 'object') return;
    if (data.type === 'cadra-browser-init' && typeof data.token === 'string') {
      if (data.documentId != null && data.documentId !== documentId) return;
      token = data.token;
      report(document.readyState === 'loading' ? 'loading' : 'ready');
    } else if (data.type === 'cadra-browser-command' && token !== null && data.token === token) {
      if (data.action === 'back') history.back();
      else if (data.action === 'forward') history.forward();
      else if (data.action === 'reload') location.reload();
      else if (data.action === 'stop') {
        window.stop();
        report('stopped');
      }
    }
  });

  var available = { type: 'cadra-browser-available', documentId: documentId, url: location.href };
  var activation = window.navigation && window.navigation.activation;
  if (activation && activation.navigationType) available.navigationType = activation.navigationType;
  parentWindow.postMessage(available, '*');
})();
