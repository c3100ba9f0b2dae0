#include "host/bridge/bridge_script.h"

#include <nlohmann/json.hpp>

namespace cadra::host {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  // The extension's function is taken off the window at once, so that only
  // this closure can call it.
  const native = window.__CADRA_IPC__;
  delete window.__CADRA_IPC__;
  if (location.origin !== 'cadra://localhost' || window.__CADRA_HOST__ || typeof native !== 'function') return;
  const key = __KEY__;
  const listeners = new Map();
  const channels = new Map();
  let nextListener = 0;
  // The JSON text goes to the extension as UTF-8 in a buffer this closure
  // keeps: the extension reads a typed array where it lies, while a string
  // would be converted into a new buffer three times its length at every
  // call. The extension copies the bytes before it returns, so one buffer
  // serves every call; a text too large for it gets a buffer of its own.
  const encoder = new TextEncoder();
  const KEPT_TEXT_BYTES = 1 << 20;
  let text = new Uint8Array(65536);

  function utf8(body) {
    // UTF-8 takes at most three bytes for each UTF-16 unit.
    const most = 3 * body.length;
    if (most > KEPT_TEXT_BYTES) return encoder.encode(body);
    if (most > text.length) text = new Uint8Array(Math.max(most, 2 * text.length));
    return text.subarray(0, encoder.encodeInto(body, text).written);
  }

  function invoke(command, args = {}, options = {}) {
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      const headers = {};
      for (const [name, value] of Object.entries(options.headers || {})) headers[name.toLowerCase()] = String(value);
      return native(key, String(command), args, headers);
    }
    let body;
    try {
      body = JSON.stringify(args ?? {}) ?? 'null';
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    return native(key, String(command), utf8(body), null);
  }

  async function listen(event, handler) {
    const id = ++nextListener;
    // The handler is in place before the native side starts sending, so an
    // event sent while the registration is answered is not lost.
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
    try {
      await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    } catch (error) {
      listeners.get(event)?.delete(id);
      throw error;
    }
    return () => {
      const set = listeners.get(event);
      if (set && set.delete(id)) invoke('plugin:event|unlisten', { event, eventId: id }).catch(() => {});
    };
  }

  function channel(onMessage) {
    const id = crypto.randomUUID();
    channels.set(id, onMessage);
    return Object.freeze({ id, toJSON: () => '__CHANNEL__:' + id, close: () => channels.delete(id) });
  }

  Object.defineProperty(window, '__CADRA_HOST_EVENT__', {
    value: (event, payload) => {
      const set = listeners.get(event);
      if (!set) return;
      for (const handler of [...set.values()]) {
        try {
          handler({ event, payload });
        } catch (error) {
          setTimeout(() => { throw error; });
        }
      }
    },
  });
  Object.defineProperty(window, '__CADRA_HOST_CHANNEL__', {
    value: (id, message) => {
      const handler = channels.get(id);
      if (handler) handler(message);
    },
  });
  Object.defineProperty(window, '__CADRA_HOST__', {
    value: Object.freeze({ platform: 'linux', invoke, listen, channel }),
  });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  std::string script(kScript);
  script.replace(script.find("__KEY__"), 7, nlohmann::json(std::string(invoke_key)).dump());
  return script;
}

std::string event_delivery_script(std::string_view event, const std::string& payload_json) {
  return "window.__CADRA_HOST_EVENT__&&window.__CADRA_HOST_EVENT__(" + nlohmann::json(std::string(event)).dump() +
         "," + payload_json + ")";
}

std::string channel_delivery_script(std::string_view channel_id, const std::string& message_json) {
  return "window.__CADRA_HOST_CHANNEL__&&window.__CADRA_HOST_CHANNEL__(" +
         nlohmann::json(std::string(channel_id)).dump() + "," + message_json + ")";
}

}  // namespace cadra::host
