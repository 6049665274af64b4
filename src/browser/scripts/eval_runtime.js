// Keeps the outcome of the agent's asynchronous expressions under keys, so that the program can
// start an expression in one evaluation and read its outcome in later ones. Everything it uses
// is captured at installation: a page that replaces these later changes nothing here.
(function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__tovrelEval')) return;

  var stringify = JSON.stringify;
  var apply = Reflect.apply;
  var then = Promise.prototype.then;
  var create = Object.create;
  var freeze = Object.freeze;
  var defineProperty = Object.defineProperty;
  var toText = String;
  var hasOwn = Object.prototype.hasOwnProperty;
  var getRandomValues = crypto.getRandomValues;
  var cryptoObject = crypto;

  var doc = (function () {
    var bytes = new Uint8Array(16);
    apply(getRandomValues, cryptoObject, [bytes]);
    var digits = '0123456789abcdef';
    var out = '';
    for (var i = 0; i < bytes.length; i++) {
      out += digits[bytes[i] >> 4] + digits[bytes[i] & 15];
    }
    return out;
  })();

  var store = create(null);

  function record(state, extraName, extraValue) {
    var r = create(null);
    r.state = state;
    r.doc = doc;
    if (extraName) r[extraName] = extraValue;
    return r;
  }

  function has(key) {
    return apply(hasOwn, store, [key]);
  }

  function settleDone(key, value) {
    if (!has(key)) return;
    var text;
    try {
      text = apply(stringify, JSON, [value]);
    } catch (e) {
      settleError(key, e);
      return;
    }
    store[key] = record('done', 'value', text === undefined ? null : text);
  }

  function settleError(key, e) {
    if (!has(key)) return;
    var reason = e && e.message ? e.message : e ? e : 'Eval failed';
    store[key] = record('error', 'error', toText(reason));
  }

  function begin(key, promise) {
    if (typeof key !== 'string' || has(key)) return record('taken');
    store[key] = record('pending');
    apply(then, promise, [
      function (v) { settleDone(key, v); },
      function (e) { settleError(key, e); }
    ]);
    return record('started');
  }

  function read(key) {
    if (typeof key === 'string' && has(key)) return store[key];
    return record('missing');
  }

  function forget(key) {
    if (typeof key === 'string') delete store[key];
  }

  defineProperty(window, '__tovrelEval', {
    value: freeze({ begin: begin, read: read, forget: forget }),
    writable: false,
    enumerable: false,
    configurable: false
  });
})();
