#include "vrex_framework/PageShim.h"

#include <cstdio>

namespace vrex::framework {

std::string scriptStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;  // never closes the script element
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

std::string pageShimScript(const std::string& base_url, EventTransport transport) {
    std::string script = "(function () {\n  'use strict';\n  if (window.__VREX__) return;\n  const base = " +
                         scriptStringLiteral(base_url) + ";\n  const ipcPrefix = " + scriptStringLiteral(kIpcPrefix) +
                         ";\n  const eventsPath = " + scriptStringLiteral(kEventsPath) +
                         ";\n  const eventsHeader = " + scriptStringLiteral(kEventsHeader) + ";\n  const sse = " +
                         (transport == EventTransport::ServerSentEvents ? "true" : "false") + ";\n";
    script += R"JS(
  const listeners = new Map();
  let nextListener = 1;
  let source = null;
  let sourceOpen = null;
  // The number of the last event the stream brought, whether the stream is up, and the answers
  // held until the events sent before them have come.
  let heard = 0;
  let streamUp = false;
  const held = [];

  function letGo(entry) {
    clearTimeout(entry.timer);
    entry.resolve();
  }

  function release() {
    for (let i = held.length - 1; i >= 0; i -= 1) {
      if (!streamUp || heard >= held[i].upTo) letGo(held.splice(i, 1)[0]);
    }
  }

  // Resolves once the events numbered up to `upTo` have been delivered, the stream is down, or a
  // few seconds have passed (a stalled stream never holds an answer for good).
  function eventsUpTo(upTo) {
    if (!sse || !source || !streamUp || heard >= upTo) return Promise.resolve();
    return new Promise(function (resolve) {
      const entry = { upTo: upTo, resolve: resolve, timer: null };
      entry.timer = setTimeout(function () {
        const at = held.indexOf(entry);
        if (at >= 0) letGo(held.splice(at, 1)[0]);
      }, 5000);
      held.push(entry);
    });
  }

  async function post(command, args) {
    try {
      return await fetch(base + ipcPrefix + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    } catch (error) {
      throw String(error && error.message ? error.message : error);
    }
  }

  async function invoke(command, args) {
    const response = await post(command, args);
    const text = await response.text();
    const sent = Number(response.headers.get(eventsHeader));
    if (sent > 0) await eventsUpTo(sent);
    if (response.status !== 200) throw text;
    return text === '' ? null : JSON.parse(text);
  }

  // The answer's JSON text as a stream of byte chunks, for a page that reads a large answer as
  // it arrives.
  async function invokeStream(command, args) {
    const response = await post(command, args);
    if (response.status !== 200) throw await response.text();
    if (response.body) return response.body;
    const bytes = new Uint8Array(await response.arrayBuffer());
    return new ReadableStream({ start(controller) { controller.enqueue(bytes); controller.close(); } });
  }

  function deliver(event, payload) {
    for (const [id, entry] of Array.from(listeners)) {
      if (entry.event !== event) continue;
      try {
        entry.handler({ event: event, id: id, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function openEvents() {
    if (!sse) return Promise.resolve();
    if (sourceOpen) return sourceOpen;
    sourceOpen = new Promise(function (resolve) {
      source = new EventSource(base + eventsPath);
      source.onopen = function () {
        streamUp = true;
        resolve();
      };
      source.onerror = function () {
        // Events sent while it is down are lost; nothing waits for them.
        streamUp = false;
        release();
      };
      source.onmessage = function (message) {
        let data;
        try { data = JSON.parse(message.data); } catch (error) { data = {}; }
        if (data.event !== undefined) deliver(data.event, data.payload);
        const number = Number(message.lastEventId);
        if (number > heard) heard = number;
        release();
      };
    });
    return sourceOpen;
  }

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    await openEvents();
    return function () { unlisten(id); };
  }

  function unlisten(id) { listeners.delete(id); }

  Object.defineProperty(window, '__VREX__', {
    value: Object.freeze({
      core: Object.freeze({ invoke: invoke, invokeStream: invokeStream }),
      event: Object.freeze({
        listen: listen,
        unlisten: unlisten,
        emit: function (event, payload) { return invoke('plugin:event|emit', { event: event, payload: payload }); },
      }),
      app: Object.freeze({ getVersion: function () { return invoke('plugin:app|version'); } }),
      window: Object.freeze({
        setTitle: function (title) {
          return invoke('plugin:window|set_title', { title: String(title) }).then(function () {
            document.title = String(title);
          });
        },
      }),
      __deliver: deliver,
    }),
  });
})();
)JS";
    return script;
}

std::string eventDeliveryScript(const std::string& event, const std::string& payload_json) {
    return "window.__VREX__ && window.__VREX__.__deliver(" + scriptStringLiteral(event) + ", " +
           (payload_json.empty() ? std::string("null") : payload_json) + ");";
}

}  // namespace vrex::framework
