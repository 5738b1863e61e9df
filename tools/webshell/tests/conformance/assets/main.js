// The page side of the shell conformance run. Every check reports PASS or FAIL to the program
// through the bridge; the driver script fails on any FAIL and on any check that never reports.
'use strict';

const list = document.getElementById('checks');

function sleep(ms) {
  return new Promise(function (resolve) { setTimeout(resolve, ms); });
}

async function report(name, ok, detail) {
  const li = document.createElement('li');
  li.textContent = name + (ok ? ' ok' : ' FAILED ' + detail);
  li.className = ok ? 'pass' : 'fail';
  list.appendChild(li);
  await ShellBridge.invoke('report', { name: name, ok: ok, detail: String(detail || '') });
}

// fn returns true, or a text saying what was wrong.
async function check(name, fn) {
  let outcome;
  try {
    outcome = await fn();
  } catch (e) {
    outcome = 'threw: ' + (typeof e === 'string' ? e : (e && e.message) || String(e));
  }
  await report(name, outcome === true, outcome === true ? '' : outcome);
}

async function rejection(promise) {
  try {
    const value = await promise;
    return { resolved: value };
  } catch (e) {
    return { rejected: e };
  }
}

function same(a, b) {
  if (a === b) return true;
  if (typeof a !== 'object' || typeof b !== 'object' || a === null || b === null) return false;
  if (Array.isArray(a) !== Array.isArray(b)) return false;
  const ka = Object.keys(a), kb = Object.keys(b);
  return ka.length === kb.length && ka.every(function (k) { return same(a[k], b[k]); });
}

// Listeners registered as the script starts, for events the program sent before the page loaded.
const early = [];
ShellBridge.listen('early-trade', function (e) { early.push('t' + e.payload.n); });
ShellBridge.listen('early-status', function (e) { early.push('s' + e.payload.n); });

// The events sent before the page listened: the latest 256 of each name, once, in the order
// they were sent across the names.
function earlyExpected() {
  const out = [];
  for (let n = 0; n < 300; n++) {
    if (n >= 300 - 256) out.push('t' + n);
    if (n % 100 === 50) out.push('s' + n);
  }
  return out;
}

const frameResult = new Promise(function (resolve) {
  window.addEventListener('message', function (e) {
    if (e.data && e.data.frame) resolve(e.data.frame);
  });
});

// After the reload at the end of run(): what is sent before the new document listens is held
// for it too.
async function afterReload() {
  sessionStorage.removeItem('phase');
  await check('events-before-listen-held-across-reload', async function () {
    await ShellBridge.invoke('emit_before_listen', { count: 10 });
    const got = [];
    await ShellBridge.listen('late', function (e) { got.push(e.payload.n); });
    for (let i = 0; i < 100 && got.length < 10; i++) await sleep(20);
    await sleep(200);  // anything twice would arrive now
    return same(got, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]) || 'got ' + JSON.stringify(got);
  });
  document.getElementById('state').textContent = 'done';
  await ShellBridge.invoke('finished');
  await ShellBridge.invoke('await_close');
  await ShellBridge.invoke('plugin:window|close');
}

async function run() {
  await check('events-before-listen-held-in-order', async function () {
    const expected = earlyExpected();
    for (let i = 0; i < 100 && early.length < expected.length; i++) await sleep(20);
    await sleep(200);  // anything twice would arrive now
    if (early.length !== expected.length) return 'received ' + early.length + ' of ' + expected.length + ': ' + early.slice(0, 8).join(' ');
    const at = early.findIndex(function (v, i) { return v !== expected[i]; });
    return at < 0 || 'at ' + at + ' got ' + early[at] + ' where ' + expected[at] + ' was due';
  });

  await check('bridge-is-global-and-frozen', function () {
    return typeof ShellBridge === 'object' && Object.isFrozen(ShellBridge) &&
      typeof ShellBridge.invoke === 'function' && typeof ShellBridge.listen === 'function' || 'bridge missing';
  });

  await check('event-rules-reach-the-page', function () {
    const rules = ShellBridge.eventRules;
    return Object.isFrozen(rules) && Object.isFrozen(rules['rule-book']) &&
      same(rules, { burst: { kind: 'append', keep: 1000 }, 'rule-book': { kind: 'replace', keep: 1 },
        'rule-trade': { kind: 'append', keep: 5 } }) ||
      'got ' + JSON.stringify(rules);
  });

  await check('listen-names-fail-alone', async function () {
    // Asked for in one script turn, registered with the shell in one call: each name on its own.
    const got = [];
    const bad = rejection(ShellBridge.listen('bad name!', function () { got.push('bad'); }));
    const good = rejection(ShellBridge.listen('alone-good', function (e) { got.push('good' + e.payload.n); }));
    const [b, g] = await Promise.all([bad, good]);
    if (b.rejected !== 'Invalid event name: bad name!') return 'the bad name gave ' + JSON.stringify(b);
    if (typeof g.resolved !== 'function') return 'the good name gave ' + JSON.stringify(g);
    await ShellBridge.invoke('emit_named', { name: 'alone-good' });
    for (let i = 0; i < 100 && got.length < 1; i++) await sleep(20);
    return same(got, ['good1']) || 'got ' + JSON.stringify(got);
  });

  await check('setup-hook-called-once-before-load', async function () {
    const n = await ShellBridge.invoke('setup_count');
    return n === 1 || 'setup count ' + n;
  });

  await check('hashed-inline-script-runs', function () {
    return window.hashedRan === true || 'did not run';
  });

  await check('unhashed-inline-script-blocked', async function () {
    for (let i = 0; i < 50 && window.violations.length === 0; i++) await sleep(20);
    if (window.unhashedRan === true) return 'the unhashed inline script ran';
    return window.violations.some(function (d) { return d.indexOf('script-src') === 0; }) ||
      'no script-src violation seen: ' + JSON.stringify(window.violations);
  });

  await check('invoke-resolves-with-json', async function () {
    const value = { text: 'quote " backslash \\ </script> \u2028 é € 😀', list: [1, 2.5, -3e-7, true, null], nested: { a: {} } };
    const answer = await ShellBridge.invoke('echo', value);
    return same(answer, value) || 'got ' + JSON.stringify(answer);
  });

  await check('invoke-without-arguments-sends-empty-object', async function () {
    const answer = await ShellBridge.invoke('echo');
    return same(answer, {}) || 'got ' + JSON.stringify(answer);
  });

  await check('invoke-rejects-with-plain-text', async function () {
    const r = await rejection(ShellBridge.invoke('fail'));
    const expected = 'Bad "thing" \\ </script>\n\u2713';
    return (typeof r.rejected === 'string' && r.rejected === expected) || 'got ' + JSON.stringify(r);
  });

  await check('unknown-command-rejected-with-its-name', async function () {
    const r = await rejection(ShellBridge.invoke('no_such_command', {}));
    return (typeof r.rejected === 'string' && r.rejected.indexOf('no_such_command') >= 0) || 'got ' + JSON.stringify(r);
  });

  await check('shell-command-outside-grant-rejected', async function () {
    const r = await rejection(ShellBridge.invoke('plugin:window|maximize', {}));
    return (typeof r.rejected === 'string' && r.rejected.indexOf('plugin:window|maximize') >= 0) || 'got ' + JSON.stringify(r);
  });

  await check('unknown-shell-command-rejected', async function () {
    const r = await rejection(ShellBridge.invoke('plugin:window|explode', {}));
    return (typeof r.rejected === 'string' && r.rejected.indexOf('plugin:window|explode') >= 0) || 'got ' + JSON.stringify(r);
  });

  await check('set-title-allowed', async function () {
    const answer = await ShellBridge.invoke('plugin:window|set_title', { title: 'Vyra \u2713 conformance' });
    return answer === null || 'got ' + JSON.stringify(answer);
  });

  await check('set-always-on-top-allowed', async function () {
    const answer = await ShellBridge.invoke('plugin:window|set_always_on_top', { enabled: true });
    return answer === null || 'got ' + JSON.stringify(answer);
  });

  await check('events-from-several-threads-in-order', async function () {
    const threads = 4, perThread = 250;
    const next = new Array(threads).fill(0);
    let count = 0, bad = '';
    await ShellBridge.listen('burst', function (event) {
      const p = event.payload;
      count++;
      if (event.event !== 'burst') bad = bad || 'event name ' + event.event;
      if (p.n !== next[p.t]) bad = bad || 'thread ' + p.t + ' sent ' + p.n + ' where ' + next[p.t] + ' was due';
      if (p.s !== 'a "quoted" \\ </script> é') bad = bad || 'payload text changed: ' + JSON.stringify(p.s);
      next[p.t] = p.n + 1;
    });
    await ShellBridge.invoke('emit_burst', { threads: threads, per_thread: perThread });
    for (let i = 0; i < 1000 && count < threads * perThread; i++) await sleep(20);
    await sleep(200);  // anything extra would arrive now
    if (bad) return bad;
    return count === threads * perThread || 'received ' + count;
  });

  await check('navigation-away-refused', async function () {
    const before = location.href;
    location.href = 'https://example.org/';
    await sleep(700);
    location.href = 'app://elsewhere/index.html';
    await sleep(700);
    return location.href === before || 'now at ' + location.href;
  });

  await check('new-window-refused', function () {
    const w = window.open('app://localhost/index.html', '_blank');
    return w === null || 'window.open returned a window';
  });

  await check('message-from-other-origin-refused', async function () {
    const r = await Promise.race([frameResult, sleep(10000).then(function () { return null; })]);
    if (!r) return 'the frame never reported';
    if (r.hasBridge) return 'the frame has ShellBridge';
    if (r.parentBridge !== 'blocked') return 'the frame reached the top page\'s bridge';
    if (r.direct === 'accepted') return 'the frame\'s direct message was accepted';
    return true;
  });

  // The last checks run in the reloaded page; the driver then checks the window from outside
  // and asks for the close.
  sessionStorage.setItem('phase', 'reloaded');
  location.reload();
}

(sessionStorage.getItem('phase') === 'reloaded' ? afterReload() : run()).catch(function (e) {
  ShellBridge.invoke('report', { name: 'page-script', ok: false, detail: String(e) });
});
