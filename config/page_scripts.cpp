/*
 * Supplies the JavaScript through which a page calls native commands and receives events. The
 * bridge defines window.talvex, and the other two scripts wrap its invoke in small plug-in APIs.
 * listen stores its handler under a fresh id before asking the native side to subscribe, so an
 * early event is not lost, and removes it again if that call fails. deliver walks a copy of the
 * listener list, so handlers may add or remove listeners, and one that throws does not stop the
 * others.
 */
#include "config/page_scripts.h"

namespace talvex {

namespace {

// Runs at document start in the top frame of our own pages only. Calls leave as JSON text and come
// back as an envelope, so a rejection can carry any JSON value (a text or an error record). Events
// arrive through one page function with the payload as JSON text, never as script source.
const char* kBridgeScript = R"JS((() => {
  'use strict';
  if (window.talvex) return;
  const mh = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.talvex;
  if (!mh) return;
  const post = mh.postMessage.bind(mh);
  const listeners = new Map();
  let nextId = 1;

  function invoke(cmd, args) {
    let text;
    try {
      text = JSON.stringify({ cmd: String(cmd), args: args === undefined || args === null ? {} : args });
    } catch (e) {
      return Promise.reject(String(e));
    }
    return post(text).then((reply) => {
      const env = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(env, 'err')) throw env.err;
      return env.ok;
    });
  }

  function listen(event, handler) {
    const id = nextId++;
    listeners.set(id, { event: String(event), handler });
    return invoke('plugin:event|listen', { event: String(event), handler: id }).then(
      () => () => {
        listeners.delete(id);
        return invoke('plugin:event|unlisten', { event: String(event), eventId: id });
      },
      (e) => {
        listeners.delete(id);
        throw e;
      });
  }

  function deliver(event, payload) {
    let value = null;
    try { value = JSON.parse(payload); } catch (e) { return; }
    for (const [id, l] of Array.from(listeners)) {
      if (l.event !== event) continue;
      try { l.handler({ event, id, payload: value }); } catch (e) { console.error(e); }
    }
  }

  const api = Object.freeze({ invoke, listen });
  Object.defineProperty(window, 'talvex', { value: api, enumerable: true });
  Object.defineProperty(window, '__talvexEvent', { value: deliver });
})();
)JS";

// Does nothing when the bridge is absent or the object already exists, so running it twice is
// harmless. Each function returns the promise of its invoke call.
const char* kAutostartScript = R"JS((() => {
  'use strict';
  const t = window.talvex;
  if (!t || window.talvexAutostart) return;
  Object.defineProperty(window, 'talvexAutostart', { value: Object.freeze({
    enable: () => t.invoke('plugin:autostart|enable'),
    disable: () => t.invoke('plugin:autostart|disable'),
    isEnabled: () => t.invoke('plugin:autostart|is_enabled'),
  }) });
})();
)JS";

// A check that finds nothing resolves to null; otherwise the reply's fields are copied onto an
// Update, whose rid names that update in later calls. Without options, headers is undefined and
// JSON.stringify leaves it out.
const char* kUpdaterScript = R"JS((() => {
  'use strict';
  const t = window.talvex;
  if (!t || window.talvexUpdater) return;
  class Update {
    constructor(meta) { Object.assign(this, meta); }
    download(onEvent) { return t.invoke('plugin:updater|download', { rid: this.rid, onEvent }); }
    install() { return t.invoke('plugin:updater|install', { rid: this.rid }); }
    downloadAndInstall(onEvent) { return t.invoke('plugin:updater|download_and_install', { rid: this.rid, onEvent }); }
    close() { return Promise.resolve(); }
  }
  Object.defineProperty(window, 'talvexUpdater', { value: Object.freeze({
    check: (options) => t.invoke('plugin:updater|check', { headers: options && options.headers })
      .then((meta) => (meta ? new Update(meta) : null)),
  }) });
})();
)JS";

}  // namespace

// The bridge has to come first: the other two read window.talvex as they run and would return
// without defining anything.
std::vector<std::string> shell_page_scripts() { return {kBridgeScript, kAutostartScript, kUpdaterScript}; }

}  // namespace talvex
