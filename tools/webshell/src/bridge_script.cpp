#include "webshell/context.hpp"

namespace webshell {

// The page bridge. It runs before the page's own scripts and keeps its own references to the
// built-ins it needs, so what the page later does to JSON or Promise does not reach the shell.
// The engine's transport has:
//   post(cmd, argsJson) -> Promise<{ok: boolean, text: string}>: text is the JSON result when ok,
//                          else the plain error text;
//   attach(deliver):       makes deliver(batchText) reachable from the shell, which calls it with
//                          the JSON text [[name, payload], ...] of queued events, in the order
//                          they were emitted;
//   rules:                 the JSON text of the application's event rules (see EventRules),
//                          which the page reads as `ShellBridge.eventRules`.
std::string_view bridge_script() {
    static constexpr std::string_view script = R"JS((function (transport) {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, 'ShellBridge')) return;
  const parse = JSON.parse;
  const stringify = JSON.stringify;
  const PromiseCtor = Promise;
  const microtask = queueMicrotask.bind(window);
  const handlers = new Map();       // event name -> [{id, fn}]
  const registrations = new Map();  // event name -> Promise of the shell's listen
  let nextId = 1;
  // Names asked for in the running script, registered with the shell in one call when it ends,
  // so that events the shell holds for them arrive in the order they were sent.
  let batch = null;

  function text(e) {
    if (typeof e === 'string') return e;
    if (e && typeof e.message === 'string') return e.message;
    return String(e);
  }

  function invoke(cmd, args) {
    let argsJson;
    try {
      argsJson = args === undefined || args === null ? '{}' : stringify(args);
    } catch (e) {
      return PromiseCtor.reject(text(e));
    }
    if (typeof argsJson !== 'string') argsJson = '{}';
    let pending;
    try {
      pending = transport.post(String(cmd), argsJson);
    } catch (e) {
      return PromiseCtor.reject(text(e));
    }
    return PromiseCtor.resolve(pending).then(function (answer) {
      if (answer && answer.ok === true) return parse(answer.text);
      throw answer && typeof answer.text === 'string' ? answer.text : 'The shell gave no answer';
    }, function (e) {
      throw text(e);
    });
  }

  function listen(name, handler) {
    name = String(name);
    if (typeof handler !== 'function') return PromiseCtor.reject('listen needs a handler function');
    const id = nextId++;
    let list = handlers.get(name);
    if (!list) {
      list = [];
      handlers.set(name, list);
    }
    list.push({ id: id, fn: handler });
    const unlisten = function () {
      const l = handlers.get(name);
      if (!l) return;
      const i = l.findIndex(function (h) { return h.id === id; });
      if (i >= 0) l.splice(i, 1);
    };
    let registered = registrations.get(name);
    if (!registered) {
      if (!batch) {
        const names = [];
        let settle;
        const result = new PromiseCtor(function (resolve) { settle = resolve; });
        batch = { names: names, result: result };
        microtask(function () {
          batch = null;
          settle(invoke('plugin:event|listen', { events: names }));
        });
      }
      // The shell answers each name of the batch on its own: null, or why it failed.
      const index = batch.names.push(name) - 1;
      registered = batch.result.then(function (answers) {
        const answer = answers && typeof answers === 'object' ? answers[index] : undefined;
        if (answer === null) return undefined;
        throw typeof answer === 'string' ? answer : 'The shell gave no answer for ' + name;
      });
      registrations.set(name, registered);
      registered.catch(function () {
        registrations.delete(name);
        handlers.delete(name);
      });
    }
    return registered.then(function () { return unlisten; });
  }

  function deliver(batchText) {
    let batch;
    try {
      batch = parse(batchText);
    } catch (e) {
      return;
    }
    for (let i = 0; i < batch.length; i++) {
      const name = batch[i][0];
      const list = handlers.get(name);
      if (!list || list.length === 0) continue;
      const snapshot = list.slice();
      for (let k = 0; k < snapshot.length; k++) {
        try {
          snapshot[k].fn({ event: name, id: snapshot[k].id, payload: batch[i][1] });
        } catch (e) {
          setTimeout(function () { throw e; });
        }
      }
    }
  }

  // name -> { kind: 'replace' | 'append' | 'effect', keep }, read-only.
  const eventRules = {};
  try {
    const table = parse(typeof transport.rules === 'string' ? transport.rules : '{}');
    for (const name of Object.keys(table)) {
      const r = table[name];
      eventRules[name] = Object.freeze({ kind: String(r.kind), keep: Number(r.keep) });
    }
  } catch (e) {
    // No table: every name counts as a list of the shell's default length.
  }
  Object.freeze(eventRules);

  transport.attach(deliver);
  Object.defineProperty(window, 'ShellBridge', {
    value: Object.freeze({ invoke: invoke, listen: listen, eventRules: eventRules }),
    enumerable: true,
  });
}))JS";
    return script;
}

}  // namespace webshell
