// The page's bridge object, window.__HUB__, injected by the shell at document start into the top
// frame only. It is the page's whole reach into the native side: command calls, event listening,
// opening an address and the application's version. Nothing else of the shell is reachable through
// it (no exit, restart or updater: those would bypass the application's quit and update interlock).
// The shell fills in the two placeholders below; the channel token keeps frames that did not get this
// script from posting calls of their own.
(function (channel, version) {
  "use strict";
  if (window.__HUB__) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const native = handlers && handlers.hub;
  if (!native) return;
  const post = native.postMessage.bind(native);
  const listeners = new Map();

  // Every native answer is {ok: value} or {error: sentence}; a rejection carries the plain sentence.
  function call(message) {
    message.channel = channel;
    return post(message).then(function (answer) {
      if (answer && Object.prototype.hasOwnProperty.call(answer, "error")) throw String(answer.error);
      return answer ? answer.ok : null;
    });
  }

  function invoke(command, args) {
    if (typeof command !== "string") return Promise.reject("A command name must be a text.");
    let text;
    try {
      text = JSON.stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String((error && error.message) || error));
    }
    return call({ kind: "invoke", command: command, args: text });
  }

  function listen(name, handler) {
    if (typeof name !== "string" || typeof handler !== "function") {
      return Promise.reject("An event listener needs a name and a function.");
    }
    let set = listeners.get(name);
    if (!set) {
      set = new Set();
      listeners.set(name, set);
    }
    const entry = { handler: handler };
    set.add(entry);
    return Promise.resolve(function unlisten() {
      set.delete(entry);
    });
  }

  function deliver(token, name, payloadText) {
    if (token !== channel) return;
    const set = listeners.get(name);
    if (!set) return;
    let payload = null;
    try {
      payload = JSON.parse(payloadText);
    } catch (error) {
      return;
    }
    for (const entry of Array.from(set)) {
      try {
        entry.handler({ event: name, payload: payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  const hub = Object.freeze({
    core: Object.freeze({ invoke: invoke }),
    event: Object.freeze({ listen: listen }),
    opener: Object.freeze({
      openUrl: function (address) {
        return call({ kind: "open", address: String(address) });
      },
    }),
    app: Object.freeze({
      getVersion: function () {
        return Promise.resolve(version);
      },
    }),
  });
  Object.defineProperty(window, "__HUB__", { value: hub, enumerable: false, configurable: false, writable: false });
  Object.defineProperty(window, "__HUB_DELIVER__", { value: deliver, enumerable: false, configurable: false, writable: false });
})("@HUB_CHANNEL@", "@HUB_VERSION@");
