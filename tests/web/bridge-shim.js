// A stand-in for the desktop shell's bridge object, for page tests that run the real back end
// behind an HTTP test bridge. Loaded as an init script before any page script, it defines
// `window.__HUB__` with the four facilities the page uses:
//   core.invoke(command, args)  POST {base}/invoke/<command> with the JSON arguments; the answer
//                               {"ok": result} resolves, {"error": sentence} rejects with the
//                               plain sentence, as the shell does.
//   event.listen(name, handler) one server-sent event stream GET {base}/events whose messages are
//                               `data: {"event": name, "payload": json}`; resolves to an unlisten
//                               function once the stream is open (or could not be opened); the
//                               handler receives {event, payload}.
//   opener.openUrl(address)     records the address (tests never open a browser) and resolves.
//   app.getVersion()            GET {base}/bridge/version, whose {"version": text} gives the
//                               Hub's version (the back end has no command for it).
// {base} is `globalThis.__HUB_SHIM_BASE__` when set, else the page's own origin.
(function install(global) {
  'use strict';
  const base = String(global.__HUB_SHIM_BASE__ ?? '').replace(/\/+$/, '');
  const RETRY_MS = 1000;

  async function invoke(command, args) {
    let response;
    try {
      response = await fetch(`${base}/invoke/${encodeURIComponent(command)}`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(args ?? {}),
      });
    } catch (error) {
      throw `Test bridge unreachable: ${error && error.message ? error.message : error}`;
    }
    let body;
    try {
      body = await response.json();
    } catch {
      throw `Test bridge answered ${response.status} without JSON`;
    }
    if (body && typeof body === 'object' && Object.prototype.hasOwnProperty.call(body, 'ok')) return body.ok;
    if (body && typeof body === 'object' && typeof body.error === 'string') throw body.error;
    throw `Test bridge answered ${response.status} without a result`;
  }

  const listeners = new Map();
  let streaming = false;
  let connected = false;
  // listen() callers waiting for the stream: the bridge subscribes a stream when it answers the
  // request, so once the answer's head arrived no later event can be missed.
  let waiters = [];

  function settleWaiters() {
    const pending = waiters;
    waiters = [];
    for (const resolve of pending) resolve();
  }

  function dispatch(data) {
    let message;
    try {
      message = JSON.parse(data);
    } catch {
      return;
    }
    if (!message || typeof message.event !== 'string') return;
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler({ event: message.event, payload: message.payload });
      } catch (error) {
        console.error(error);
      }
    }
  }

  function hasListeners() {
    for (const set of listeners.values()) if (set.size > 0) return true;
    return false;
  }

  // Server-sent events read over fetch, so that the same code runs in the page and under Node.
  async function stream() {
    if (streaming) return;
    streaming = true;
    try {
      while (hasListeners()) {
        try {
          let response;
          try {
            response = await fetch(`${base}/events`, { headers: { Accept: 'text/event-stream' } });
            connected = response.ok;
          } finally {
            settleWaiters(); // refused too: listen() never hangs on an absent bridge
          }
          const reader = response.body.getReader();
          const decoder = new TextDecoder();
          let buffer = '';
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            buffer += decoder.decode(value, { stream: true });
            let end;
            while ((end = buffer.search(/\r?\n\r?\n/)) >= 0) {
              const block = buffer.slice(0, end);
              buffer = buffer.slice(end).replace(/^\r?\n\r?\n/, '');
              const data = block
                .split(/\r?\n/)
                .filter((line) => line.startsWith('data:'))
                .map((line) => line.slice(5).replace(/^ /, ''))
                .join('\n');
              if (data !== '') dispatch(data);
            }
            if (!hasListeners()) {
              await reader.cancel();
              break;
            }
          }
        } catch {
          // Dropped or refused: try again shortly while anyone still listens.
        }
        connected = false;
        if (hasListeners()) await new Promise((resolve) => setTimeout(resolve, RETRY_MS));
      }
    } finally {
      streaming = false;
      settleWaiters();
      // A listener that arrived while the loop was ending gets a stream of its own.
      if (hasListeners()) void stream();
    }
  }

  async function listen(name, handler) {
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    if (!connected) {
      const ready = new Promise((resolve) => waiters.push(resolve));
      void stream();
      await ready;
    }
    return () => {
      listeners.get(name)?.delete(handler);
    };
  }

  async function getVersion() {
    let response;
    try {
      response = await fetch(`${base}/bridge/version`);
    } catch (error) {
      throw `Test bridge unreachable: ${error && error.message ? error.message : error}`;
    }
    let body;
    try {
      body = await response.json();
    } catch {
      throw `Test bridge answered ${response.status} without JSON`;
    }
    if (body && typeof body === 'object' && typeof body.version === 'string') return body.version;
    throw `Test bridge answered ${response.status} without a version`;
  }

  const opened = [];
  global.__HUB_SHIM_OPENED__ = opened;
  global.__HUB__ = {
    core: { invoke },
    event: { listen },
    opener: {
      openUrl: async (address) => {
        opened.push(String(address));
      },
    },
    app: { getVersion },
  };
})(globalThis);
