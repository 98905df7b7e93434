/*
 * Builds the JavaScript that a served page runs to reach its program, the script that hands such a
 * page one event, and the proof text both sides must agree on. The values that differ from page to
 * page are written as constants at the head of the shim, through scriptStringLiteral, and a fixed
 * body uses them. With server-sent events the body proves the program by a keyed hash before it
 * trusts an answer, and events arrive on a stream. With another transport it skips those checks,
 * and events reach the same listeners through eventDeliveryScript. The message hashed in the page
 * and the one from pageProofMessage must stay identical byte for byte.
 */
#include "vrex_framework/PageShim.h"

#include <cstdio>

namespace vrex::framework {

std::string scriptStringLiteral(std::string_view text) {
    std::string out = "\"";
    for (const char ch : text) {
        // Plain char may be signed: the byte 0xC3, which begins many accented letters in UTF-8,
        // would then be -61 and pass the test for control characters below. As unsigned char it is
        // 195 and does not.
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            // A backslash left single would join the next character into an escape: C:\new would
            // reach the page with a line break in place of \n.
            case '\\': out += "\\\\"; break;
            // A raw line break inside a quoted JavaScript string is a syntax error, which would
            // stop the whole script from running, not just spoil this value.
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '<': out += "\\u003c"; break;  // never closes the script element
            default:
                if (c < 0x20) {
                    // Six characters and the closing zero need 7 bytes; c is below 0x20 here, so
                    // %04x never gives more than four digits.
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    // Bytes from 0x80 up pass through unchanged, so UTF-8 text stays UTF-8 and
                    // whatever carries the script must be read as such.
                    out += ch;
                }
        }
    }
    return out + "\"";
}

namespace {

// Opens the proof message, so that a hash made with the same secret over some other kind of text
// does not count as a proof. The script receives it as proofLabel, so both sides take it from
// here; a page already loaded keeps the value it was given.
constexpr std::string_view kProofLabel = "vrex-page-proof";

}  // namespace

// Accepts the form that the script's freshNonce gives a page id: 16 random bytes, each padded to
// two lowercase hex digits, 32 characters in all. Uppercase digits are refused, since the script
// never writes them. A change to the length or the digits there has to be made here too.
bool isPageId(std::string_view text) {
    // The length test is needed beside the search, which finds no wrong character in an empty text
    // either.
    return text.size() == 32 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The text whose HMAC-SHA-256, keyed with the page's secret and written in lowercase hex, is the
// proof. The script's expectedProof joins the same three parts with single spaces: port 8080 and
// nonce ab12 give "vrex-page-proof 8080 ab12" on both sides. A difference of one byte makes the
// page judge the answer wrong, after which it sends nothing more until it is loaded again. The
// port is part of the text, so a proof made for one port does not hold on another.
std::string pageProofMessage(int port, std::string_view nonce) {
    return std::string(kProofLabel) + " " + std::to_string(port) + " " + std::string(nonce);
}

// base_url must be an absolute URL: commands and the stream are joined to it with no separator
// added, while the question for a proof takes only its origin. page_secret is used as the UTF-8
// bytes of the key, not decoded. image must equal the text the program sends with its proofs; a
// right proof with a different or absent image means a restart to the page, which then sends
// nothing more. The page needs crypto.subtle, which browsers offer only in secure contexts such as
// HTTPS or localhost; without it no proof can be checked.
std::string pageShimScript(const std::string& base_url, EventTransport transport, const std::string& page_secret, int port,
                           const std::string& image) {
    // Opens the function that the end of the body closes, so neither part is valid script alone.
    // The values are constants local to that function, not properties of window. The early return
    // lets the script run twice in one page without starting a second line or replacing the first
    // object. sse and port are written bare, as a boolean and a number; joined into the proof
    // message, the port gives the same decimal digits as std::to_string.
    std::string script = "(function () {\n  'use strict';\n  if (window.__VREX__) return;\n  const base = " +
                         scriptStringLiteral(base_url) + ";\n  const ipcPrefix = " + scriptStringLiteral(kIpcPrefix) +
                         ";\n  const eventsPath = " + scriptStringLiteral(kEventsPath) +
                         ";\n  const eventsHeader = " + scriptStringLiteral(kEventsHeader) + ";\n  const sse = " +
                         (transport == EventTransport::ServerSentEvents ? "true" : "false") +
                         ";\n  const proofPath = " + scriptStringLiteral(kProofPath) +
                         ";\n  const proofLabel = " + scriptStringLiteral(kProofLabel) +
                         ";\n  const nonceHeader = " + scriptStringLiteral(kNonceHeader) +
                         ";\n  const proofHeader = " + scriptStringLiteral(kProofHeader) +
                         ";\n  const imageHeader = " + scriptStringLiteral(kImageHeader) +
                         ";\n  const pageHeader = " + scriptStringLiteral(kPageHeader) +
                         ";\n  const pageParameter = " + scriptStringLiteral(kPageParameter) +
                         ";\n  const secret = " + scriptStringLiteral(page_secret) +
                         ";\n  const port = " + std::to_string(port) +
                         ";\n  const image = " + scriptStringLiteral(image) + ";\n";
    // The numbering, traced: the line goes out as request 1, since nothing came before it. A
    // command sent before the line has proved the program needs an answer to request 1 or later,
    // so question 2 is asked, and once it is answered the command goes out as 3. If a command with
    // a secret is then given, it needs an answer to 4 or later: a question already under way may
    // have a lower number, so the loop in mayReachProgram asks again. The literal is raw:
    // backslashes reach the page as written, and the closing delimiter must not occur inside it.
    script += R"JS(
  const listeners = new Map();
  let nextListener = 1;
  // This load of the page, named to the program on every request so that it knows when the page
  // has gone (PageShim.h).
  const pageId = freshNonce();
  // The event stream, which is also the page's line to its program (PageShim.h): kept open for as
  // long as the page lives, it breaks the moment the program ends.
  let source = null;
  let lineOpening = null;
  let reopening = null;
  // The number of the last event the stream brought, whether the stream stands (its first message
  // proved the program), and the answers held until the events sent before them have come.
  let heard = 0;
  let streamUp = false;
  const held = [];
  // The program put this page's line aside for a newer page's (it serves a few at a time): the
  // line stays closed until the page takes it back, and the program, still there, answers as ever.
  let setAside = false;
  // The line broke while it stood: the program closed it, as it does when it ends. Until it proves
  // itself again, whatever holds a question open on the port is not taken for the program, slow.
  // Only a proof asked for after the break counts: the answer to a question the program took just
  // before it ended can reach the page after the break.
  let lineBroke = false;
  let brokeAfter = 0;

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
  // 'proven': the program proved itself and nothing since says it has gone; 'unproven': something
  // got no answer, or an answer without a proof, since; 'refused': a wrong proof came, and nothing
  // goes out any more; 'restarted': a new start of the program proved itself, which holds none of
  // what this page shows, and nothing goes out any more.
  let trust = 'proven';
  let asking = null;
  let proofKey = null;
  // Requests are numbered as they go out (commands, questions, the line). A request that carries
  // the token (a command, the line) goes out only once the program has answered, with its proof, a
  // request sent no earlier than the one before it (else a question is asked first): a program that
  // ended gets at most one, however many the page sends before it hears of the end.
  let sent = 0;
  let lastCommand = 0;
  let answeredUpTo = 0;
  // A check asks for at most this long; a question answered with no proof at all (an error status,
  // a dropped connection) is asked again after a pause, this many questions at most.
  const checkWaitMs = 3000;
  const askAgainMs = 250;
  const questionsPerCheck = 3;
  // The stream's first message, with the proof, comes within this; a line that broke or did not
  // open is opened again after this pause.
  const lineWaitMs = 3000;
  const reopenMs = 2000;
  const failureTexts = {
    'no-answer': 'the program that served this page does not answer',
    refused: 'the program that served this page could not prove itself; nothing more is sent to it',
    restarted: 'the program that served this page has started again; the page must be loaded again',
  };

  // A failure to reach the program, told apart from the program's own rejections by its `program`:
  // 'no-answer', 'refused' or 'restarted'.
  function failure(kind) {
    const error = new Error(failureTexts[kind]);
    error.program = kind;
    return error;
  }

  function hex(bytes) {
    return Array.from(new Uint8Array(bytes), function (b) { return b.toString(16).padStart(2, '0'); }).join('');
  }

  function freshNonce() {
    return hex(crypto.getRandomValues(new Uint8Array(16)));
  }

  async function expectedProof(nonce) {
    const encoder = new TextEncoder();
    if (!proofKey) {
      proofKey = crypto.subtle.importKey('raw', encoder.encode(secret), { name: 'HMAC', hash: 'SHA-256' }, false, ['sign']);
      proofKey.catch(function () { proofKey = null; });
    }
    return hex(await crypto.subtle.sign('HMAC', await proofKey, encoder.encode(proofLabel + ' ' + port + ' ' + nonce)));
  }

  function answered(number) {
    if (number > answeredUpTo) answeredUpTo = number;
  }

  // What a proof given for `nonce` says of whoever gave it: 'ok'; 'no-proof' (none, or none this
  // page can check); 'wrong' (another program); or 'restarted' (the program, started again).
  async function judge(nonce, proof, servedBy) {
    if (typeof proof !== 'string' || proof === '') return 'no-proof';
    let expected;
    try {
      expected = await expectedProof(nonce);
    } catch (error) {
      return 'no-proof';
    }
    if (proof !== expected) return 'wrong';
    return servedBy === image ? 'ok' : 'restarted';
  }

  // Takes what was learnt of the program into the trust; gives 'ok', 'no-answer', 'slow', 'refused'
  // or 'restarted'. Only a proof raises the trust (`number`: the request it answered); nothing lifts
  // a refusal or a restart.
  function settle(outcome, number) {
    if (trust === 'refused' || trust === 'restarted') return trust;
    if (outcome === 'ok') {
      trust = 'proven';
      if (number > brokeAfter) lineBroke = false;
      return 'ok';
    }
    if (outcome === 'wrong' || outcome === 'restarted') {
      trust = outcome === 'wrong' ? 'refused' : 'restarted';
      closeEvents();
      return trust;
    }
    if (trust === 'proven') trust = 'unproven';
    return outcome === 'slow' && !lineBroke ? 'slow' : 'no-answer';
  }

  // One question to the program on the page's port: neither the token (the path lies outside it,
  // and no referrer is sent) nor the secret goes with it. Gives what was learnt and the question's
  // number.
  async function askOnce(waitMs) {
    const nonce = freshNonce();
    const stop = new AbortController();
    const timer = setTimeout(function () { stop.abort(); }, Math.max(0, waitMs));
    const number = ++sent;
    try {
      const response = await fetch(new URL('/' + proofPath + '?nonce=' + nonce, base).href,
        { cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer', signal: stop.signal });
      const text = await response.text();
      if (response.status !== 200) return { outcome: 'no-proof', number: number };
      const outcome = await judge(nonce, text, response.headers.get(imageHeader));
      if (outcome === 'ok') answered(number);
      return { outcome: outcome, number: number };
    } catch (error) {
      // Dropped or refused (nothing takes the question: the program has gone); or taken and not
      // answered in time, which is asked no more: the program is there but slow, or frozen.
      return { outcome: stop.signal.aborted ? 'slow' : 'no-proof', number: number };
    } finally {
      clearTimeout(timer);
    }
  }

  async function askForProof() {
    const end = Date.now() + checkWaitMs;
    for (let asked = 1; ; asked += 1) {
      const found = await askOnce(end - Date.now());
      if (found.outcome !== 'no-proof' || asked >= questionsPerCheck || Date.now() + askAgainMs >= end) return found;
      await new Promise(function (resolve) { setTimeout(resolve, askAgainMs); });
    }
  }

  // Has the program prove itself now; checks asked for meanwhile share the answer.
  function question() {
    if (trust === 'refused' || trust === 'restarted') return Promise.resolve(trust);
    if (!asking) {
      asking = askForProof().then(function (found) { return settle(found.outcome, found.number); })
        .finally(function () { asking = null; });
    }
    return asking;
  }

  // 'ok' at once while the line to the program stands, else the program's answer to a question.
  function check() {
    if (!sse) return Promise.resolve('ok');
    if (trust === 'proven' && streamUp) return Promise.resolve('ok');
    return question();
  }

  // Resolves with the number of a request with the token that may go out now, once the program has
  // answered something sent no earlier than the one before it (arguments with a secret: something
  // sent since they were given); rejects, having sent nothing, when it does not prove itself.
  async function mayReachProgram(carriesSecret) {
    if (!sse) return 0;
    const given = sent;
    for (;;) {
      if (trust === 'refused' || trust === 'restarted') throw failure(trust);
      const needed = Math.max(lastCommand, carriesSecret ? given + 1 : 0);
      if (trust === 'proven' && answeredUpTo >= needed) {
        lastCommand = ++sent;
        return lastCommand;
      }
      const found = await question();
      // A command that cannot go out fails alike whether the program is slow or gone.
      if (found !== 'ok') throw failure(found === 'slow' ? 'no-answer' : found);
    }
  }

  async function post(command, args, options) {
    const number = await mayReachProgram(Boolean(options && options.secret));
    const nonce = freshNonce();
    const headers = { 'Content-Type': 'application/json' };
    headers[nonceHeader] = nonce;
    headers[pageHeader] = pageId;
    let response;
    try {
      response = await fetch(base + ipcPrefix + encodeURIComponent(command), {
        method: 'POST',
        headers: headers,
        body: JSON.stringify(args === undefined || args === null ? {} : args),
      });
    } catch (error) {
      throw failure(settle('no-proof'));
    }
    if (!sse) return response;
    // Every answer of the program proves it; one without the proof is dropped unread.
    const outcome = await judge(nonce, response.headers.get(proofHeader), response.headers.get(imageHeader));
    if (outcome === 'ok') {
      answered(number);
      if (!streamUp) openLine().catch(function () {});
      return response;
    }
    if (response.body) response.body.cancel().catch(function () {});
    throw failure(settle(outcome));
  }

  async function invoke(command, args, options) {
    const response = await post(command, args, options);
    const text = await response.text();
    const sent = Number(response.headers.get(eventsHeader));
    if (sent > 0) await eventsUpTo(sent);
    if (response.status !== 200) throw text;
    return text === '' ? null : JSON.parse(text);
  }

  // The answer's JSON text as a stream of byte chunks, for a page that reads a large answer as
  // it arrives.
  async function invokeStream(command, args, options) {
    const response = await post(command, args, options);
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
    streamUp = false;
    release();
  }

  // A stream that broke is closed rather than left to reconnect by itself, which would send the
  // token to whatever listens on the port by then; it opens again only once the program has proved
  // itself.
  function reopenLater() {
    if (reopening || trust === 'refused' || trust === 'restarted') return;
    reopening = setTimeout(function () {
      reopening = null;
      openLine().catch(function () {});
    }, reopenMs);
  }

  // Opens the line to the program, as a command goes out.
  function openLine() {
    if (!sse || streamUp || setAside) return Promise.resolve();
    if (!lineOpening) {
      const opening = mayReachProgram(false).then(connectEvents);
      lineOpening = opening;
      opening.catch(reopenLater).finally(function () {
        if (lineOpening === opening) lineOpening = null;
      });
    }
    return lineOpening;
  }

  // The stream, asked for with a fresh nonce as request `request`, stands once its first message
  // proved the program.
  async function connectEvents(request) {
    const nonce = freshNonce();
    let expected;
    try {
      expected = await expectedProof(nonce);
    } catch (error) {
      throw failure(settle('no-proof'));
    }
    return new Promise(function (resolve, reject) {
      const stream = new EventSource(base + eventsPath + '?nonce=' + nonce + '&' + pageParameter + '=' + pageId);
      source = stream;
      let ended = false;
      const end = function (error) {
        if (ended) return;
        ended = true;
        clearTimeout(timer);
        if (error) reject(error); else resolve();
      };
      // Also ends an opening that a refusal elsewhere closed meanwhile.
      const timer = setTimeout(function () {
        if (ended) return;
        if (source === stream) closeEvents();
        end(failure(settle('no-proof')));
      }, lineWaitMs);
      stream.onerror = function () {
        // Events sent while it is down are lost; nothing waits for them.
        if (source !== stream) return;
        const wasUp = streamUp;
        if (wasUp) {
          lineBroke = true;
          brokeAfter = sent;
        }
        closeEvents();
        const found = settle('no-proof');
        if (wasUp) {
          reopenLater();
        } else {
          end(failure(found));
        }
      };
      stream.onmessage = function (message) {
        if (source !== stream) return;
        let data;
        try { data = JSON.parse(message.data); } catch (error) { data = {}; }
        if (!data || typeof data !== 'object') data = {};
        const first = !streamUp;
        if (first) {
          const proof = typeof data.proof === 'string' ? data.proof : '';
          const outcome = proof === '' ? 'no-proof' : proof !== expected ? 'wrong' : data.image === image ? 'ok' : 'restarted';
          if (outcome !== 'ok') {
            closeEvents();
            end(failure(settle(outcome)));
            return;
          }
          answered(request);
          settle('ok', request);
          streamUp = true;
        } else if (data.setAside === true) {
          // Not an end of the program, which said it on the line that it proved: opened again,
          // the line would put another page's aside in turn, without end.
          setAside = true;
          closeEvents();
          return;
        } else if (data.event !== undefined) {
          deliver(data.event, data.payload);
        }
        const number = Number(message.lastEventId);
        if (number > heard) heard = number;
        release();
        if (first) end();
      };
    });
  }

  async function listen(event, handler) {
    const id = nextListener++;
    listeners.set(id, { event: String(event), handler: handler });
    try {
      await openLine();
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
      program: Object.freeze({
        check: check,
        status: function () { return trust; },
        line: function () { return setAside ? 'set-aside' : streamUp ? 'open' : 'down'; },
        takeLineBack: function () {
          setAside = false;
          return openLine();
        },
      }),
      page: Object.freeze({ id: pageId }),
      __deliver: deliver,
    }),
  });
  openLine().catch(function () {});
})();
)JS";
    // When run, the script opens the line at once; a failure there is swallowed, and reopenLater
    // tries again. invoke hands over an answer only after the events sent before it: if the last
    // event heard was 7 and the answer's header says 9, it waits for 9, for the stream to go down,
    // or for five seconds. This rests on event ids being numbers that keep rising when the line is
    // reopened, because heard is never reset. invokeStream does not wait for events.
    return script;
}

// Gives one statement that calls the page's listeners for event. The name is escaped, but
// payload_json goes in as it stands and is read as a JavaScript expression, so it must already be
// complete JSON. In a page where the shim has not run, the guard makes the statement do nothing,
// and the event is not kept for later.
std::string eventDeliveryScript(const std::string& event, const std::string& payload_json) {
    // An empty payload becomes null, so handlers get null and not undefined: event tick without a
    // payload ends in __deliver("tick", null);
    return "window.__VREX__ && window.__VREX__.__deliver(" + scriptStringLiteral(event) + ", " +
           (payload_json.empty() ? std::string("null") : payload_json) + ");";
}

}  // namespace vrex::framework
