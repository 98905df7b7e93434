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

namespace {

constexpr std::string_view kProofLabel = "vrex-page-proof";

}  // namespace

std::string pageProofMessage(int port, std::string_view nonce) {
    return std::string(kProofLabel) + " " + std::to_string(port) + " " + std::string(nonce);
}

std::string pageShimScript(const std::string& base_url, EventTransport transport, const std::string& page_secret, int port) {
    std::string script = "(function () {\n  'use strict';\n  if (window.__VREX__) return;\n  const base = " +
                         scriptStringLiteral(base_url) + ";\n  const ipcPrefix = " + scriptStringLiteral(kIpcPrefix) +
                         ";\n  const eventsPath = " + scriptStringLiteral(kEventsPath) +
                         ";\n  const eventsHeader = " + scriptStringLiteral(kEventsHeader) + ";\n  const sse = " +
                         (transport == EventTransport::ServerSentEvents ? "true" : "false") +
                         ";\n  const proofPath = " + scriptStringLiteral(kProofPath) +
                         ";\n  const proofLabel = " + scriptStringLiteral(kProofLabel) +
                         ";\n  const secret = " + scriptStringLiteral(page_secret) +
                         ";\n  const port = " + std::to_string(port) + ";\n";
    script += R"JS(
  const listeners = new Map();
  let nextListener = 1;
  let source = null;
  let sourceOpen = null;
  let reopening = null;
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

  // ---- The program that served the page (PageShim.h) ----
  // 'proven': the program answered since its last proof; 'unproven': something got no answer since;
  // 'refused': an answer came without the proof, and nothing goes out any more.
  let trust = 'proven';
  let checking = null;
  const noAnswerText = 'the program that served this page does not answer';
  const refusedText = 'the program that served this page could not prove itself; nothing more is sent to it';

  function hex(bytes) {
    return Array.from(new Uint8Array(bytes), function (b) { return b.toString(16).padStart(2, '0'); }).join('');
  }

  async function expectedProof(nonce) {
    const encoder = new TextEncoder();
    const key = await crypto.subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
    return hex(await crypto.subtle.sign('HMAC', key, encoder.encode(proofLabel + ' ' + port + ' ' + nonce)));
  }

  function refuse() {
    trust = 'refused';
    closeEvents();
  }

  // Asks the program on the page's port for its proof; neither the token (the path lies outside
  // it, and no referrer is sent) nor the secret goes with the question.
  async function askForProof() {
    const nonce = hex(crypto.getRandomValues(new Uint8Array(16)));
    let text;
    let status;
    try {
      const response = await fetch(new URL('/' + proofPath + '?nonce=' + nonce, base).href,
        { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' });
      status = response.status;
      text = await response.text();
    } catch (error) {
      if (trust !== 'refused') trust = 'unproven';
      return trust === 'refused' ? 'refused' : 'no-answer';
    }
    let proven = false;
    try {
      proven = status === 200 && text === (await expectedProof(nonce));
    } catch (error) {
      proven = false;  // no way to check the proof is no proof
    }
    if (trust === 'refused') return 'refused';
    if (!proven) {
      refuse();
      return 'refused';
    }
    trust = 'proven';
    return 'ok';
  }

  function check() {
    if (!sse) return Promise.resolve('ok');
    if (trust === 'refused') return Promise.resolve('refused');
    if (!checking) checking = askForProof().finally(function () { checking = null; });
    return checking;
  }

  // Resolves when something may go out to the program; rejects, having sent nothing, otherwise.
  async function mayReachProgram() {
    if (!sse || trust === 'proven') return;
    const found = await check();
    if (found !== 'ok') throw found === 'refused' ? refusedText : noAnswerText;
  }

  function lostAnswer() {
    if (sse && trust === 'proven') trust = 'unproven';
  }

  async function post(command, args) {
    await mayReachProgram();
    try {
      return await fetch(base + ipcPrefix + encodeURIComponent(command), {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    } catch (error) {
      lostAnswer();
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

  function closeEvents() {
    if (source) source.close();
    source = null;
    sourceOpen = null;
    streamUp = false;
    release();
  }

  // A stream that broke is closed rather than left to reconnect by itself, which would send the
  // token to whatever listens on the port by then; it opens again after a proof while the page
  // listens.
  function reopenEventsLater() {
    if (reopening || listeners.size === 0 || trust === 'refused') return;
    reopening = setTimeout(function () {
      reopening = null;
      if (source || listeners.size === 0) return;
      openEvents().catch(function () { reopenEventsLater(); });
    }, 2000);
  }

  function openEvents() {
    if (!sse) return Promise.resolve();
    if (sourceOpen) return sourceOpen;
    const opening = trust === 'proven' ? connectEvents() : mayReachProgram().then(connectEvents);
    sourceOpen = opening;
    opening.catch(function () { if (sourceOpen === opening) sourceOpen = null; });
    return opening;
  }

  function connectEvents() {
    return new Promise(function (resolve) {
      const stream = new EventSource(base + eventsPath);
      source = stream;
      stream.onopen = function () {
        streamUp = true;
        resolve();
      };
      stream.onerror = function () {
        // Events sent while it is down are lost; nothing waits for them.
        if (source !== stream) return;
        lostAnswer();
        closeEvents();
        resolve();
        reopenEventsLater();
      };
      stream.onmessage = function (message) {
        let data;
        try { data = JSON.parse(message.data); } catch (error) { data = {}; }
        if (data.event !== undefined) deliver(data.event, data.payload);
        const number = Number(message.lastEventId);
        if (number > heard) heard = number;
        release();
      };
    });
  }

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    try {
      await openEvents();
    } catch (error) {
      listeners.delete(id);
      throw error;
    }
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
      program: Object.freeze({ check: check, status: function () { return trust; } }),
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
