// Drives the page in headless Chromium (Debian's /usr/bin/chromium, never a downloaded browser)
// with a stub of the shell's page bridge in place of the native side.
//
// The page files are served from a made-up origin under the same content security policy the
// shell sends, with the inline script admitted by its hash; any request for another origin is
// refused and recorded, so a test can check that the page loads nothing from outside.
//
// The stub (window.__stub inside the page) records every invoke, answers by script, delivers
// events to the page's listeners and runs its own fake timers in place of setTimeout, and its
// own frames in place of requestAnimationFrame.
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const PAGE_DIR = process.env.KESTRIN_PAGE_DIR || path.resolve(here, '../../src');
export const ORIGIN = 'http://kestrin.app.test';
export const CHROMIUM = process.env.KESTRIN_CHROMIUM || '/usr/bin/chromium';
// The build writes its default QUIC URL into the document's QUIC fields in place of this token;
// the tests serve the document the same way (CTest passes the configured value).
export const QUIC_URL_TOKEN = '@KESTRIN_DEFAULT_QUIC_URL@';
export const DEFAULT_QUIC_URL = process.env.KESTRIN_DEFAULT_QUIC_URL || 'quic://relay.brantle.example:4433';
// The application's event rules, as the shell hands them to the page (`ShellBridge.eventRules`).
export const EVENT_RULES = (function () {
  const table = JSON.parse(readFileSync(path.resolve(here, '../../shell/src/context/page_events.json'), 'utf8'));
  const rules = {};
  for (const [name, r] of Object.entries(table)) {
    rules[name] = { kind: r.kind, keep: r.kind === 'replace' ? 1 : r.keep || (r.kind === 'effect' ? 16 : 256) };
  }
  return rules;
})();

// The document as the build embeds it.
export function pageDocument() {
  return readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8').split(QUIC_URL_TOKEN).join(DEFAULT_QUIC_URL);
}

const CSP_BASE = "default-src 'self'; style-src 'self' 'unsafe-inline';";

export function inlineScripts(html) {
  const scripts = [];
  const re = /<script(\s[^>]*)?>([\s\S]*?)<\/script>/gi;
  let m;
  while ((m = re.exec(html)) !== null) {
    if (!/\bsrc\s*=/i.test(m[1] || '')) scripts.push(m[2]);
  }
  return scripts;
}

function sha256(text) {
  return "'sha256-" + createHash('sha256').update(text, 'utf8').digest('base64') + "'";
}

// The policy as the shell serves it: the configured text plus a script directive holding the
// page's own origin and the hashes of main.js (LF form) and of the document's inline scripts.
export function servedPolicy() {
  const html = pageDocument();
  const mainJs = readFileSync(path.join(PAGE_DIR, 'main.js'), 'utf8').replace(/\r\n/g, '\n');
  const hashes = [sha256(mainJs), ...inlineScripts(html).map(sha256)];
  return CSP_BASE + " script-src 'self' " + hashes.join(' ') + ';';
}

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

export const DEFAULT_STATE = {
  symbol: null,
  connected: false,
  depth: 10,
  ibkr_rows: 10,
  company_info: null,
  stats_visible: true,
  always_on_top: false,
};

export const DEFAULT_SETTINGS = {
  remote: 'wss://relay.brantle.example/api/ws/l2',
  api_key: '',
  protocol: 'quic',
  quic_url: 'quic://relay.brantle.example:4433',
  tunnel_quic_url: 'quic://relay.brantle.example:4433',
  tunnel_ibkr_host: '',
  api_key_set: false,
};

// Runs in the page before any of its scripts. `config.answers` maps a command to
// {value}, {error} or {hold: true} (the call stays pending until the test settles it).
function installStub(config) {
  const calls = [];
  const listeners = new Map();
  const listenOrder = [];
  const held = [];
  const answers = config.answers || {};
  const consoleErrors = [];

  const origError = console.error.bind(console);
  console.error = function () {
    consoleErrors.push(Array.prototype.map.call(arguments, String).join(' '));
    origError.apply(null, arguments);
  };

  const timers = new Map();
  let now = 0;
  let nextTimer = 1;
  window.setTimeout = function (fn, ms) {
    const id = nextTimer++;
    timers.set(id, { due: now + Math.max(0, Number(ms) || 0), fn: fn });
    return id;
  };
  window.clearTimeout = function (id) {
    timers.delete(id);
  };
  // Frames come when the test says: requestAnimationFrame callbacks wait for __stub.frame().
  let frameCallbacks = [];
  window.requestAnimationFrame = function (fn) {
    frameCallbacks.push(fn);
    return frameCallbacks.length;
  };

  function copy(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  window.__stub = {
    calls: calls,
    consoleErrors: consoleErrors,
    listenOrder: listenOrder,
    answers: answers,
    pendingTimers: function () {
      return timers.size;
    },
    advance: function (ms) {
      const end = now + ms;
      for (;;) {
        let next = null;
        for (const [id, t] of timers) {
          if (t.due <= end && (next === null || t.due < timers.get(next).due)) next = id;
        }
        if (next === null) break;
        const t = timers.get(next);
        timers.delete(next);
        now = t.due;
        t.fn();
      }
      now = end;
    },
    // Delivers, then runs a frame: what the page shows once the event has been drawn.
    emit: function (name, payload) {
      const count = window.__stub.deliver(name, copy(payload));
      window.__stub.frame();
      return count;
    },
    // Runs the frame callbacks requested so far; returns how many there were.
    frame: function () {
      const due = frameCallbacks;
      frameCallbacks = [];
      for (const fn of due) fn(performance.now());
      return due.length;
    },
    // Hands an already parsed payload to the listeners, as the bridge does after its parse.
    deliver: function (name, payload) {
      const list = listeners.get(name) || [];
      for (const fn of list.slice()) fn({ event: name, id: 1, payload: payload });
      return list.length;
    },
    held: function () {
      return held.map(function (h) { return h.cmd; });
    },
    settle: function (cmd, outcome) {
      const i = held.findIndex(function (h) { return h.cmd === cmd; });
      if (i < 0) throw new Error('no held call of ' + cmd);
      const h = held.splice(i, 1)[0];
      if (outcome && 'error' in outcome) h.reject(outcome.error);
      else h.resolve(copy(outcome ? outcome.value : null));
    },
  };

  Object.defineProperty(window, 'ShellBridge', {
    value: Object.freeze({
      invoke: function (cmd, args) {
        calls.push({ cmd: cmd, args: copy(args) });
        const a = answers[cmd];
        return new Promise(function (resolve, reject) {
          if (a && a.hold) held.push({ cmd: cmd, resolve: resolve, reject: reject });
          else if (a && 'error' in a) reject(a.error);
          else resolve(copy(a ? a.value : null));
        });
      },
      eventRules: Object.freeze(config.eventRules || {}),
      listen: function (name, fn) {
        listenOrder.push(name);
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(fn);
        return Promise.resolve(function () {});
      },
    }),
    enumerable: true,
  });
}

export async function launchBrowser() {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
}

const sharedContexts = new WeakMap();

// Opens the page in a new page of the browser's shared context. Options: answers (per command, merged over the defaults),
// viewport ({width, height}), hold (commands whose calls stay pending).
export async function openPage(browser, options = {}) {
  const answers = {
    get_state: { value: { ...DEFAULT_STATE, ...(options.state || {}) } },
    get_settings: { value: { ...DEFAULT_SETTINGS, ...(options.settings || {}) } },
    get_version: { value: '0.5.29 (abc1234)' },
    ...(options.answers || {}),
  };
  // Pages share one context per browser: a new page costs far less than a new context.
  let context = sharedContexts.get(browser);
  if (!context) {
    context = await browser.newContext({ viewport: { width: 760, height: 450 } });
    sharedContexts.set(browser, context);
  }
  const page = await context.newPage();
  if (options.viewport) await page.setViewportSize(options.viewport);
  const foreign = [];
  const pageErrors = [];
  const cspViolations = [];
  const dialogs = [];
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('dialog', async (d) => {
    dialogs.push({ type: d.type(), message: d.message() });
    await d.dismiss();
  });
  page.on('console', (m) => {
    if (/Content Security Policy/i.test(m.text())) cspViolations.push(m.text());
  });
  const policy = servedPolicy();
  await page.route('**/*', async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== ORIGIN) {
      foreign.push(url.href);
      return route.abort();
    }
    const name = url.pathname === '/' ? 'index.html' : url.pathname.slice(1);
    const ext = path.extname(name);
    let body;
    try {
      body = name === 'index.html' ? Buffer.from(pageDocument(), 'utf8') : readFileSync(path.join(PAGE_DIR, path.basename(name)));
    } catch {
      return route.fulfill({ status: 404, body: 'not found' });
    }
    const headers = { 'content-type': CONTENT_TYPES[ext] || 'application/octet-stream' };
    if (ext === '.html') headers['content-security-policy'] = policy;
    return route.fulfill({ status: 200, headers, body });
  });
  await page.addInitScript(installStub, { answers, eventRules: options.eventRules || EVENT_RULES });
  await page.goto(ORIGIN + '/index.html');
  await page.evaluate(() => Promise.resolve());

  const h = {
    page,
    context,
    foreign,
    pageErrors,
    cspViolations,
    dialogs,
    calls: (cmd) => page.evaluate((c) => window.__stub.calls.filter((x) => !c || x.cmd === c), cmd || null),
    commands: () => page.evaluate(() => window.__stub.calls.map((x) => x.cmd)),
    clearCalls: () => page.evaluate(() => { window.__stub.calls.length = 0; }),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__stub.emit(n, p), [name, payload]),
    // Hands the event to the listeners without drawing a frame.
    deliver: (name, payload) => page.evaluate(([n, p]) => window.__stub.deliver(n, p), [name, payload]),
    frame: () => page.evaluate(() => window.__stub.frame()),
    advance: (ms) => page.evaluate((t) => window.__stub.advance(t), ms),
    pendingTimers: () => page.evaluate(() => window.__stub.pendingTimers()),
    setAnswer: (cmd, answer) => page.evaluate(([c, a]) => { window.__stub.answers[c] = a; }, [cmd, answer]),
    settle: (cmd, outcome) => page.evaluate(([c, o]) => window.__stub.settle(c, o), [cmd, outcome]),
    text: (selector) => page.locator(selector).textContent(),
    className: (selector) => page.locator(selector).evaluate((e) => e.className),
    display: (selector) => page.locator(selector).evaluate((e) => getComputedStyle(e).display),
    // Rows of a table body as arrays of [text, class] per cell, plus the row's class.
    rows: (selector) => page.locator(selector).evaluate((body) =>
      Array.from(body.rows).map((r) => ({
        cls: r.className,
        cells: Array.from(r.cells).map((c) => c.textContent),
        cellClasses: Array.from(r.cells).map((c) => c.className),
      }))),
    close: () => page.close(),
  };
  return h;
}

// A depth-update payload with the keys the native side writes.
export function depthPayload(overrides = {}) {
  return {
    bids: [],
    asks: [],
    best_bid: null,
    best_ask: null,
    spread: null,
    update_count: 1,
    pressure: 1.0,
    pressure_z: null,
    cum100: 0,
    cum20: 0,
    cum5: 0,
    upticks: 0,
    downticks: 0,
    total_volume: 0,
    vwap: 0,
    ...overrides,
  };
}

export function level(price, exchanges) {
  const total = exchanges.reduce((s, e) => s + e[1], 0);
  return { price, total_size: total, exchanges };
}
