/*
 * Produces the page bridge's JavaScript with the invoke key embedded, and the short expressions
 * the native side evaluates to reach that script's handlers. Names are inserted as JSON string
 * literals, which are valid JavaScript literals. Payloads and messages are inserted as
 * already-serialised JSON text. The delivery expressions first check that the handler exists, so
 * evaluating one in a page where the bridge never set itself up does nothing.
 */
#include "host/bridge/bridge_script.h"

#include <nlohmann/json.hpp>

namespace cadra::host {
namespace {

// In invokeData, empty fields stringify to "{", so the comma is dropped, giving {"data":"…"}. Four
// bytes make two groups: the first three bytes fill two Uint16 pairs, and the last byte yields two
// symbols plus two '=' paddings. room() reserves one extra byte so the head can move back one
// place. With head "{" the cursor is at 2, plus 8 for the field, which is even, so it stays put.
// Globals defined through defineProperty are neither writable nor configurable. A throwing event
// handler is rethrown on a timer so the remaining handlers still run. A channel serialises as a
// marker string that carries its id.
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
  // call. The extension copies up to 1 MiB before it returns, so one buffer
  // serves every call; a larger text gets a buffer of its own, which the
  // extension reads while it sends it and which nothing here touches again.
  const encoder = new TextEncoder();
  const KEPT_TEXT_BYTES = 1 << 20;
  let text = new Uint8Array(65536);

  function utf8(body) {
    // UTF-8 takes at most three bytes for each UTF-16 unit.
    const most = 3 * body.length;
    if (most > KEPT_TEXT_BYTES) return encoder.encode(body);
    const out = room(most);
    return out.subarray(0, encoder.encodeInto(body, out).written);
  }

  // The kept buffer, grown to hold `bytes`, or one of the call's own.
  function room(bytes) {
    if (bytes > KEPT_TEXT_BYTES) return new Uint8Array(bytes);
    if (bytes > text.length) text = new Uint8Array(Math.max(bytes, 2 * text.length));
    return text;
  }

  // A call with one field of bytes (a piece that a preview write carries)
  // has its text written here as UTF-8 straight from the bytes: the text
  // JSON.stringify gives for the fields with `data`, the bytes' Base64, put
  // last. Making a Base64 string, stringifying it and encoding it again
  // character by character costs several times as much.
  const SYMBOLS = encoder.encode('ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/');
  const littleEndian = new Uint8Array(new Uint16Array([1]).buffer)[0] === 1;
  // The two symbols of each 12 bits, as the Uint16 that holds them in text
  // order in memory.
  const SYMBOL_PAIRS = new Uint16Array(4096);
  for (let bits = 0; bits < 4096; bits++) {
    const first = SYMBOLS[bits >> 6];
    const second = SYMBOLS[bits & 63];
    SYMBOL_PAIRS[bits] = littleEndian ? first | (second << 8) : (first << 8) | second;
  }
  const DATA_FIELD = encoder.encode(',"data":"');
  const QUOTE = 34;
  const CLOSING_BRACE = 125;
  const PADDING = 61;

  // Plain fields only: another prototype or a toJSON of their own could
  // change what the text says, and a `data` of their own would be sent twice.
  function plainFields(fields) {
    if (fields === null || typeof fields !== 'object') return false;
    const prototype = Object.getPrototypeOf(fields);
    return (
      (prototype === Object.prototype || prototype === null) &&
      !Object.hasOwn(fields, 'data') &&
      !Object.hasOwn(fields, 'toJSON')
    );
  }

  function invokeData(command, fields, bytes) {
    fields = fields ?? {};
    if (!plainFields(fields)) return Promise.reject('The fields of a data call must be a plain object without data');
    if (!(bytes instanceof Uint8Array)) return Promise.reject('The data of a data call must be a Uint8Array');
    let head;
    try {
      head = JSON.stringify(fields);
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    // Everything but the closing brace, then the data field (without its
    // comma when it is the only one).
    head = head.slice(0, -1);
    const field = head.length === 1 ? DATA_FIELD.subarray(1) : DATA_FIELD;
    const groups = Math.ceil(bytes.length / 3);
    const out = room(1 + 3 * head.length + field.length + 4 * groups + 2);
    // The head goes in one byte in, and moves back by one when that puts
    // the Base64 at an odd offset, where the Uint16 view cannot write.
    let begin = 1;
    let at = 1 + encoder.encodeInto(head, out.subarray(1)).written;
    if ((at + field.length) & 1) {
      out.copyWithin(0, 1, at);
      begin = 0;
      at -= 1;
    }
    out.set(field, at);
    at += field.length;
    const pairs = new Uint16Array(out.buffer, out.byteOffset + at, 2 * groups);
    const whole = bytes.length - (bytes.length % 3);
    let pair = 0;
    for (let i = 0; i < whole; i += 3) {
      const bits = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
      pairs[pair++] = SYMBOL_PAIRS[bits >> 12];
      pairs[pair++] = SYMBOL_PAIRS[bits & 4095];
    }
    at += 2 * pair;
    if (whole < bytes.length) {
      const first = bytes[whole];
      const second = whole + 1 < bytes.length ? bytes[whole + 1] : 0;
      out[at++] = SYMBOLS[first >> 2];
      out[at++] = SYMBOLS[((first & 3) << 4) | (second >> 4)];
      out[at++] = whole + 1 < bytes.length ? SYMBOLS[(second & 15) << 2] : PADDING;
      out[at++] = PADDING;
    }
    out[at++] = QUOTE;
    out[at++] = CLOSING_BRACE;
    return native(key, String(command), out.subarray(begin, at), null);
  }

  // Raw bytes of more than 1 MiB are sent from where they lie: the caller
  // leaves them as they are until the call has answered.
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
    value: Object.freeze({ platform: 'linux', invoke, invokeData, listen, channel }),
  });
})();)JS";

}  // namespace

std::string bridge_script(std::string_view invoke_key) {
  std::string script(kScript);
  // The placeholder "__KEY__" occurs once, on the script's `const key` line, and 7 is its length.
  // The key is written as a quoted, escaped JSON string, so quotes or backslashes in it cannot end
  // the literal.
  script.replace(script.find("__KEY__"), 7, nlohmann::json(std::string(invoke_key)).dump());
  return script;
}

// payload_json goes in unquoted and must already be JSON text. For example, event "tick" with
// payload {"n":1} becomes
// window.__CADRA_HOST_EVENT__&&window.__CADRA_HOST_EVENT__("tick",{"n":1}).
std::string event_delivery_script(std::string_view event, const std::string& payload_json) {
  return "window.__CADRA_HOST_EVENT__&&window.__CADRA_HOST_EVENT__(" + nlohmann::json(std::string(event)).dump() +
         "," + payload_json + ")";
}

// Same shape as the event script, but it reaches the channel registry by id. A channel closed on
// the page side has no handler, so its messages are dropped there.
std::string channel_delivery_script(std::string_view channel_id, const std::string& message_json) {
  return "window.__CADRA_HOST_CHANNEL__&&window.__CADRA_HOST_CHANNEL__(" +
         nlohmann::json(std::string(channel_id)).dump() + "," + message_json + ")";
}

}  // namespace cadra::host
