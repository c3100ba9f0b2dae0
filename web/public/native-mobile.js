// Boot script: marks the page for the mobile app shells before the body is
// drawn. Those shells announce themselves through their bridge objects; in the
// desktop app and in a browser nothing happens.
(function () {
  var ua = navigator.userAgent || '';
  var mobileShell = !!(window.CadraAndroid || window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.cadraIOS || /CadraMobile\//.test(ua));
  if (mobileShell) document.documentElement.classList.add('native-mobile');
})();
