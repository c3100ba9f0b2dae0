#include "host/bridge/bridge_script.h"

#include <nlohmann/json.hpp>

namespace cadra::host {
namespace {

constexpr std::string_view kScript = R"JS((() => {
  if (location.origin !== 'cadra://localhost' || window.__CADRA_HOST__) return;
  const key = __KEY__;
  const post = window.fetch.bind(window);
  const listeners = new Map();
  const channels = new Map();
  let nextListener = 0;

  async function answer(response) {
    const type = response.headers.get('content-type') || '';
    const text = await response.text();
    const value = type.startsWith('application/json') ? (text ? JSON.parse(text) : null) : text;
    if (response.ok) return value;
    throw value;
  }

  function invoke(command, args = {}, options = {}) {
    const headers = { 'x-cadra-key': key };
    let body;
    if (args instanceof Uint8Array || args instanceof ArrayBuffer) {
      body = args;
      headers['content-type'] = 'application/octet-stream';
      for (const [name, value] of Object.entries(options.headers || {})) headers[name.toLowerCase()] = String(value);
    } else {
      body = JSON.stringify(args ?? {});
      headers['content-type'] = 'application/json';
    }
    return post('ipc://localhost/' + encodeURIComponent(command), { method: 'POST', headers, body }).then(
      answer,
      (error) => {
        throw String((error && error.message) || error);
      },
    );
  }

  async function listen(event, handler) {
    const id = ++nextListener;
    await invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: id });
    if (!listeners.has(event)) listeners.set(event, new Map());
    listeners.get(event).set(id, handler);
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
