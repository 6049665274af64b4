// The global API object that pages use to call the program's commands. The webview provides
// `window.__TOVREL_IPC__.postMessage(text)`; the program answers through `core.answer`.
(function () {
  "use strict";
  if (typeof window === "undefined" || window.__TOVREL__) return;

  const pending = new Map();
  let nextCallback = 1;

  function invoke(cmd, payload) {
    return new Promise(function (resolve, reject) {
      const channel = window.__TOVREL_IPC__;
      if (!channel || typeof channel.postMessage !== "function") {
        reject("the command channel is not available in this page");
        return;
      }
      const callback = nextCallback++;
      pending.set(callback, { resolve: resolve, reject: reject });
      channel.postMessage(JSON.stringify({ cmd: cmd, callback: callback, payload: payload || {} }));
    });
  }

  // A success carries the command's JSON value, a failure its error text.
  function answer(callback, ok, value) {
    const call = pending.get(callback);
    if (!call) return;
    pending.delete(callback);
    if (ok) call.resolve(value);
    else call.reject(value);
  }

  // Functions the program calls back any number of times (event listeners), by id: a page
  // listens with `invoke("plugin:event|listen", { event, handler: callback(fn) })`.
  const callbacks = new Map();
  let nextHandler = 1;

  function callback(fn) {
    const id = nextHandler++;
    callbacks.set(id, fn);
    return id;
  }

  function uncallback(id) {
    callbacks.delete(id);
  }

  function event(id, message) {
    const fn = callbacks.get(id);
    if (fn) fn(message);
  }

  Object.defineProperty(window, "__TOVREL__", {
    value: {
      core: Object.freeze({
        invoke: invoke,
        answer: answer,
        callback: callback,
        uncallback: uncallback,
        event: event,
      }),
    },
    enumerable: false,
    configurable: false,
    writable: false,
  });
})();
