// The page document: the elements the script relies on, their initial state, how the page loads
// under the served policy, and its layout at the window's default and minimum sizes.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { DEFAULT_QUIC_URL, ORIGIN, PAGE_DIR, depthPayload, inlineScripts, launchBrowser, level, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

test('the page loads from its own origin only, under the policy, with no errors', async () => {
  const h = await openPage(browser);
  const requested = [];
  h.page.on('request', (r) => requested.push(r.url()));
  await h.page.reload();
  await h.page.evaluate(() => Promise.resolve());
  assert.deepEqual(h.foreign, []);
  assert.ok(requested.length >= 3, requested.join(' '));
  for (const url of requested) assert.ok(url.startsWith(ORIGIN + '/'), url);
  assert.deepEqual(h.pageErrors, []);
  assert.deepEqual(h.cspViolations, []);
  // The inline script ran under the policy (its hash is the served one) and filled the badge.
  assert.equal(await h.text('#version-badge'), 'v0.5.29 (abc1234)');
  await h.close();
});

test('the document holds exactly one inline script, after main.js', () => {
  const html = readFileSync(path.join(PAGE_DIR, 'index.html'), 'utf8');
  assert.equal(inlineScripts(html).length, 1);
  assert.ok(html.indexOf('<script src="main.js"></script>') < html.lastIndexOf('<script>'));
  assert.ok(!/https?:\/\//.test(html.replace(/placeholder="[^"]*"/g, '')), 'no outside address in the document');
  for (const name of ['main.js', 'styles.css']) {
    const text = readFileSync(path.join(PAGE_DIR, name), 'utf8');
    assert.ok(!/(https?:)?\/\/[a-z0-9.-]+\.[a-z]{2,}\//i.test(text.replace(/\/\/ .*$/gm, '')), name + ' names no outside address');
    assert.ok(!/innerHTML|outerHTML|insertAdjacentHTML|document\.write/.test(text), name + ' writes no markup');
  }
});

test('subscriptions come first, in order, then the state is read', async () => {
  const h = await openPage(browser);
  const order = await h.page.evaluate(() => window.__stub.listenOrder);
  assert.deepEqual(order, ['depth-update', 'connection-status', 'company-info', 'trade-update',
    'luld-connection-status', 'luld-update', 'depth-status']);
  const calls = await h.calls();
  assert.deepEqual(calls.map((c) => c.cmd), ['get_state', 'get_version']);
  await h.close();
});

test('every element starts with its text, classes and state', async () => {
  const h = await openPage(browser);
  const dom = await h.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    const info = (id) => {
      const e = el(id);
      return e && { tag: e.tagName.toLowerCase(), text: e.textContent, cls: e.className };
    };
    const ids = ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider', 'depth-value',
      'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn', 'settings-overlay',
      'settings-remote', 'settings-apikey', 'apikey-toggle', 'settings-protocol', 'settings-quic-url',
      'tunnel-fields', 'settings-tunnel-quic-url', 'settings-tunnel-host', 'settings-save', 'settings-cancel',
      'depth-status-bar', 'company-info', 'main-content', 'book-side', 'stats-bar', 'stat-pressure',
      'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'volume-bar', 'stat-vol',
      'stat-vwap', 'book-fixed', 'book-fixed-table', 'tob-area', 'tob-bid', 'tob-spread', 'tob-ask',
      'luld-bar', 'luld-up', 'luld-down', 'book-container', 'book-table', 'book-body', 'tas-panel',
      'tas-header', 'tas-scroll', 'tas-table', 'tas-body', 'footer', 'spread-display', 'update-count',
      'version-badge', 'toolbar'];
    const out = {};
    for (const id of ids) out[id] = info(id);
    out.toolbarOrder = Array.from(el('toolbar').querySelectorAll('[id], .spacer')).map((e) => e.id || e.className);
    out.bodyOrder = Array.from(document.body.children).map((e) => e.id || e.tagName.toLowerCase());
    out.symbol = { value: el('symbol-input').value, placeholder: el('symbol-input').placeholder,
      spellcheck: el('symbol-input').spellcheck, autocomplete: el('symbol-input').getAttribute('autocomplete') };
    out.slider = { type: el('depth-slider').type, min: el('depth-slider').min, max: el('depth-slider').max,
      step: el('depth-slider').step, value: el('depth-slider').value };
    out.checks = ['stats-checkbox', 'aot-checkbox', 'luld-checkbox'].map((id) => [el(id).checked, el(id).parentElement.className, el(id).parentElement.textContent.trim()]);
    out.settingsTitle = el('settings-btn').title;
    out.labels = Array.from(document.querySelectorAll('.modal-body .modal-label')).map((e) => e.textContent);
    out.labelsBound = Array.from(document.querySelectorAll('.modal-label')).some((e) => e.tagName === 'LABEL');
    out.fields = Array.from(document.querySelectorAll('.modal-input')).map((e) => [e.id, e.type, e.placeholder || '']);
    out.options = Array.from(el('settings-protocol').options).map((o) => [o.value, o.textContent]);
    out.toggle = { type: el('apikey-toggle').type, title: el('apikey-toggle').title, wrap: el('apikey-toggle').parentElement.className,
      keyInWrap: el('settings-apikey').parentElement === el('apikey-toggle').parentElement };
    out.tunnelDisplay = el('tunnel-fields').style.display;
    out.bookHead = Array.from(document.querySelectorAll('#book-fixed-table th')).map((e) => [e.textContent, e.className]);
    out.bookCols = Array.from(document.querySelectorAll('#book-table col')).map((e) => e.className);
    out.headCols = Array.from(document.querySelectorAll('#book-fixed-table col')).map((e) => e.className);
    out.tasHead = Array.from(document.querySelectorAll('#tas-table th')).map((e) => e.textContent);
    out.tasCols = Array.from(document.querySelectorAll('#tas-table col')).map((e) => e.className);
    out.statsText = el('stats-bar').textContent.replace(/\s+/g, ' ').trim();
    out.volumeText = el('volume-bar').textContent.replace(/\s+/g, ' ').trim();
    out.luldText = el('luld-bar').textContent.replace(/\s+/g, ' ').trim();
    out.display = ['stats-bar', 'volume-bar', 'luld-bar', 'settings-overlay', 'depth-status-bar', 'tunnel-fields']
      .map((id) => getComputedStyle(el(id)).display);
    out.focus = document.activeElement && document.activeElement.id;
    out.meta = [document.documentElement.lang, document.characterSet, document.title,
      document.querySelector('meta[name=viewport]').content];
    return out;
  });

  const expected = {
    'symbol-input': ['input', '', ''],
    'connect-btn': ['button', 'Connect', ''],
    'status-dot': ['span', '', 'disconnected'],
    'status-text': ['span', 'Disconnected', ''],
    'depth-value': ['span', '10', ''],
    'luld-dot': ['span', '', 'luld-dot disconnected'],
    'settings-btn': ['button', '\u2699', ''],
    'settings-overlay': ['div', null, 'modal-overlay hidden'],
    'apikey-toggle': ['button', '\u{1F441}', 'apikey-toggle'],
    'settings-save': ['button', 'Save', ''],
    'settings-cancel': ['button', 'Cancel', ''],
    'depth-status-bar': ['div', '', 'hidden'],
    'company-info': ['div', '', ''],
    'tob-bid': ['span', '--', 'bid-price tob-price'],
    'tob-spread': ['span', '--', 'tob-spread'],
    'tob-ask': ['span', '--', 'ask-price tob-price'],
    'luld-up': ['span', '--', ''],
    'luld-down': ['span', '--', ''],
    'book-body': ['tbody', '', ''],
    'tas-body': ['tbody', '', ''],
    'tas-header': ['div', 'Time & Sales', ''],
    'spread-display': ['span', 'Spread: --', ''],
    'update-count': ['span', 'Updates: 0', ''],
  };
  for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
    expected[id] = ['span', '--', 'stat-value'];
  }
  for (const [id, [tag, text, cls]] of Object.entries(expected)) {
    assert.ok(dom[id], id + ' exists');
    assert.equal(dom[id].tag, tag, id);
    if (text !== null) assert.equal(dom[id].text, text, id);
    assert.equal(dom[id].cls, cls, id);
  }
  for (const [id, e] of Object.entries(dom)) if (id.includes('-') && !Array.isArray(e)) assert.ok(e, id + ' exists');

  assert.deepEqual(dom.toolbarOrder, ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'spacer',
    'depth-slider', 'depth-value', 'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn']);
  assert.deepEqual(dom.bodyOrder, ['toolbar', 'settings-overlay', 'depth-status-bar', 'company-info',
    'main-content', 'footer', 'script', 'script']);
  assert.deepEqual(dom.symbol, { value: '', placeholder: 'ABAT', spellcheck: false, autocomplete: 'off' });
  assert.deepEqual(dom.slider, { type: 'range', min: '10', max: '50', step: '1', value: '10' });
  assert.deepEqual(dom.checks, [[true, 'aot-label', 'Stats'], [false, 'aot-label', 'AOT'], [false, 'aot-label', 'LULD']]);
  assert.equal(dom.settingsTitle, 'Connection Settings (Ctrl+,)');
  assert.deepEqual(dom.labels, ['L2 WebSocket URL', 'API Key', 'Protocol', 'QUIC URL', 'Tunnel QUIC URL', 'Tunnel IBKR Host']);
  assert.equal(dom.labelsBound, false);
  assert.deepEqual(dom.fields, [
    ['settings-remote', 'text', ''],
    ['settings-apikey', 'password', ''],
    ['settings-protocol', 'select-one', ''],
    ['settings-quic-url', 'text', DEFAULT_QUIC_URL],
    ['settings-tunnel-quic-url', 'text', DEFAULT_QUIC_URL],
    ['settings-tunnel-host', 'text', 'ib-gateway.example.com:4001'],
  ]);
  assert.deepEqual(dom.options, [['ws', 'WebSocket'], ['quic', 'QUIC'], ['quic-tunnel', 'QUIC Tunnel']]);
  assert.deepEqual(dom.toggle, { type: 'button', title: 'Show/hide key', wrap: 'modal-input-wrap', keyInWrap: true });
  assert.equal(dom.tunnelDisplay, 'none');
  assert.deepEqual(dom.bookHead, [['Size', 'bid-side'], ['Exch', 'bid-side'], ['Bid', 'bid-side'], ['', 'sep-col'],
    ['Ask', 'ask-side'], ['Exch', 'ask-side'], ['Size', 'ask-side']]);
  const cols = ['cg-size', 'cg-exch', 'cg-price', 'cg-sep', 'cg-price', 'cg-exch', 'cg-size'];
  assert.deepEqual(dom.headCols, cols);
  assert.deepEqual(dom.bookCols, cols);
  assert.deepEqual(dom.tasHead, ['Time', 'Price', 'Size', 'Exch']);
  assert.deepEqual(dom.tasCols, ['tas-time', 'tas-price', 'tas-size', 'tas-exch']);
  assert.equal(dom.statsText, 'Pressure-- | Z-- | Cum100/20/5--/--/-- | Ticks--');
  assert.equal(dom.volumeText, 'Vol-- | VWAP--');
  assert.equal(dom.luldText, 'LU--|LD--');
  assert.deepEqual(dom.display, ['flex', 'flex', 'none', 'none', 'none', 'none']);
  assert.equal(dom.focus, 'symbol-input');
  assert.deepEqual(dom.meta, ['en', 'UTF-8', 'Vyra', 'width=device-width, initial-scale=1.0']);
  await h.close();
});

test('texts from the network are shown literally, never as markup', async () => {
  const h = await openPage(browser);
  const markup = '<img src="http://x.example/a.png" onerror="window.__hit=1"><b>bold</b>';
  await h.emit('company-info', { long_name: markup, industry: '<i>x</i>', category: '&amp;' });
  await h.emit('depth-status', '<script>window.__hit=2</script>halted');
  await h.emit('trade-update', { time: '<u>10:00:01</u>', price: 1.5, size: 10, exchange: '<em>NSDQ</em>' });
  await h.emit('depth-update', depthPayload({ bids: [level(2, [['<s>ARCA</s>', 5]])] }));
  await h.page.keyboard.press('Escape');
  assert.equal(await h.text('#company-info'), markup + ' | <i>x</i> / &amp;');
  assert.equal(await h.text('#depth-status-bar'), '<script>window.__hit=2</script>halted');
  assert.deepEqual((await h.rows('#tas-body'))[0].cells, ['<u>10:00:01</u>', '1.50', '10', '<em>NSDQ</em>']);
  assert.equal((await h.rows('#book-body'))[0].cells[1], '<s>ARCA</s>');
  const injected = await h.page.evaluate(() => ({
    hit: window.__hit || 0,
    elements: document.querySelectorAll('#company-info *, #depth-status-bar *, #tas-body td *, #book-body td *').length,
  }));
  assert.deepEqual(injected, { hit: 0, elements: 0 });
  assert.deepEqual(h.foreign, []);
  await h.close();
});

// A screenshot's pixels, read back in a blank page of the same browser.
async function pixelSummary(png) {
  const page = await browser.newPage();
  try {
    return await page.evaluate(async (b64) => {
      const bytes = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const bitmap = await createImageBitmap(new Blob([bytes], { type: 'image/png' }));
      const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
      const ctx = canvas.getContext('2d');
      ctx.drawImage(bitmap, 0, 0);
      const data = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const colours = new Set();
      let lit = 0;
      for (let i = 0; i < data.length; i += 4) {
        colours.add((data[i] << 16) | (data[i + 1] << 8) | data[i + 2]);
        if (data[i] + data[i + 1] + data[i + 2] > 150) lit++;
      }
      return { width: bitmap.width, height: bitmap.height, colours: colours.size, litShare: lit / (data.length / 4) };
    }, png.toString('base64'));
  } finally {
    await page.close();
  }
}

const SCREEN_DIR = process.env.KESTRIN_SCREENSHOT_DIR || path.join(os.tmpdir(), 'kestrin-page-screenshots');

for (const [width, height] of [[760, 450], [500, 300]]) {
  test(`layout at ${width} x ${height}: a filled window, the trade column keeps 240 px`, async () => {
    const h = await openPage(browser, {
      viewport: { width, height },
      state: { symbol: 'ABAT', connected: true, company_info: { long_name: 'American Battery Technology Co', industry: 'Industrials', category: 'Metals' } },
    });
    const venues = ['NSDQ', 'ARCA', 'EDGX', 'BATS'];
    const bids = [];
    const asks = [];
    for (let i = 0; i < 30; i++) {
      bids.push(level(3.25 - i * 0.01, [[venues[i % 4], 300 + i], ['', 100]].slice(0, 1 + (i % 2))));
      asks.push(level(3.26 + i * 0.01, [[venues[(i + 1) % 4], 200 + i]]));
    }
    await h.emit('depth-update', depthPayload({ bids, asks, best_bid: 3.25, best_ask: 3.26, spread: 0.01, update_count: 42,
      pressure: 1.2, pressure_z: 1.5, cum100: -2, cum20: 0.2, cum5: 1, upticks: 8, downticks: 4, total_volume: 1500000, vwap: 3.24 }));
    await h.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'quic' });
    await h.emit('luld-connection-status', { connected: true });
    await h.emit('luld-update', { symbol: 'ABAT', limit_up: 3.58, limit_down: 2.93, indicator: null });
    for (let i = 0; i < 60; i++) {
      await h.emit('trade-update', { time: `10:31:${String(i % 60).padStart(2, '0')}`, price: 3.25 + (i % 3) * 0.01, size: 100 + i, exchange: venues[i % 4] });
    }

    const box = await h.page.evaluate(() => {
      const r = (id) => document.getElementById(id).getBoundingClientRect();
      const head = Array.from(document.querySelectorAll('#book-fixed-table th')).map((e) => e.getBoundingClientRect());
      const body = Array.from(document.querySelector('#book-body tr').cells).map((e) => e.getBoundingClientRect());
      const container = document.getElementById('book-container');
      return {
        tas: [r('tas-panel').left, r('tas-panel').width],
        book: r('book-side').width,
        body: [r('toolbar').top, document.body.getBoundingClientRect().width, document.body.getBoundingClientRect().height,
          getComputedStyle(document.body).overflow],
        footerBottom: r('footer').bottom,
        bookScrolls: container.scrollHeight > container.clientHeight,
        scrollbar: container.offsetWidth - container.clientWidth,
        columns: head.map((hd, i) => [Math.round(hd.left), Math.round(body[i].left)]),
      };
    });
    assert.deepEqual(box.tas, [width - 240, 240]);
    assert.equal(box.book, width - 240);
    assert.deepEqual(box.body, [0, width, height, 'hidden'], 'the body fills the window and clips, so the page never scrolls');
    assert.equal(box.footerBottom, height);
    assert.ok(box.bookScrolls, 'the ladder scrolls inside its own area');
    if (box.scrollbar === 0) {
      for (const [head, body] of box.columns) assert.ok(Math.abs(head - body) <= 1, `head column at ${head}, body at ${body}`);
    }

    mkdirSync(SCREEN_DIR, { recursive: true });
    const png = await h.page.screenshot();
    writeFileSync(path.join(SCREEN_DIR, `page-${width}x${height}.png`), png);
    const shot = await pixelSummary(png);
    assert.equal(shot.width, width);
    assert.equal(shot.height, height);
    assert.ok(shot.colours > 50, `a drawn page has many colours, got ${shot.colours}`);
    assert.ok(shot.litShare > 0.1, `a filled ladder and trade list light the window, got ${shot.litShare}`);
    await h.close();
  });
}

// The family fontconfig gives for "monospace": what the page's text falls back to in the
// WebKitGTK window, and what Chromium picks here too (both ask fontconfig).
function systemMonospace() {
  try {
    return execFileSync('fc-match', ['-f', '%{family[0]}', 'monospace'], { encoding: 'utf8' }).trim() || null;
  } catch {
    return null;
  }
}

// Every control and value must be inside the window and not cut by its row, at the default and
// the smallest window, with the dialog's tunnel fields shown or not. Wide values and the
// longest status text make the rows as wide as they get.
for (const [width, height] of [[760, 450], [500, 300]]) {
  for (const tunnel of [false, true]) {
    test(`every control and value is in view and uncut at ${width} x ${height}${tunnel ? ' with the tunnel fields' : ''}`, async () => {
      const h = await openPage(browser, {
        viewport: { width, height },
        settings: { protocol: tunnel ? 'quic-tunnel' : 'quic', api_key_set: true },
      });
      await h.emit('depth-update', depthPayload({ bids: [level(123.45, [['NSDQ', 12345]])], asks: [level(123.46, [['ARCA', 2000]])],
        best_bid: 123.45, best_ask: 123.46, spread: 0.01, update_count: 123456, pressure: 12.34, pressure_z: -12.34,
        cum100: -12.3, cum20: 10.2, cum5: -3.3, upticks: 123, downticks: 456, total_volume: 999400, vwap: 123.45 }));
      await h.emit('luld-connection-status', { connected: true });
      await h.emit('luld-update', { symbol: 'ABAT', limit_up: 135.8, limit_down: 111.1, indicator: null });
      await h.emit('company-info', { long_name: 'American Battery Technology Company Incorporated', industry: 'Industrials', category: 'Metals & Mining' });

      // [id, the row that holds it]
      const toolbar = ['symbol-input', 'connect-btn', 'status-dot', 'status-text', 'depth-slider', 'depth-value',
        'stats-checkbox', 'aot-checkbox', 'luld-checkbox', 'luld-dot', 'settings-btn'].map((id) => [id, 'toolbar']);
      const stats = ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks'].map((id) => [id, 'stats-bar']);
      const volume = ['stat-vol', 'stat-vwap'].map((id) => [id, 'volume-bar']);
      const check = (items) => h.page.evaluate((list) => {
        const faults = [];
        const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
        const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
        for (const [id, rowId] of list) {
          const e = document.getElementById(id);
          const row = document.getElementById(rowId) || document.querySelector(rowId);
          const r = e.getBoundingClientRect();
          if (r.width === 0 || r.height === 0) faults.push(`${id} has no size`);
          if (!inside(r, view)) faults.push(`${id} lies outside the window: ${JSON.stringify(r)}`);
          if (!inside(r, row.getBoundingClientRect())) faults.push(`${id} is cut by its row ${rowId}`);
          if (e.scrollWidth > e.clientWidth + 0.5 && e.clientWidth > 0) faults.push(`${id} cuts its text: ${e.scrollWidth} > ${e.clientWidth}`);
        }
        for (const rowId of new Set(list.map((x) => x[1]))) {
          const row = document.getElementById(rowId) || document.querySelector(rowId);
          if (row.scrollWidth > row.clientWidth) faults.push(`row ${rowId} is wider than the window allows: ${row.scrollWidth} > ${row.clientWidth}`);
        }
        return faults;
      }, items);

      assert.deepEqual(await check([...toolbar, ...stats, ...volume]), []);
      // The ladder's cells show their whole text: sizes, exchanges and prices (the separator
      // column is a drawn line).
      const cutCells = await h.page.evaluate(() => Array.from(document.querySelectorAll('#book-body td:not(:nth-child(4))'))
        .filter((td) => td.scrollWidth > td.clientWidth).map((td) => td.textContent));
      assert.deepEqual(cutCells, []);
      // Labels of the statistics are as readable as their values.
      const labels = await h.page.evaluate(() => Array.from(document.querySelectorAll('#stats-bar .stat-label, #volume-bar .stat-label'))
        .filter((e) => { const r = e.getBoundingClientRect(); const row = e.closest('#stats-bar, #volume-bar').getBoundingClientRect();
          return r.left < row.left || r.right > row.right || r.bottom > row.bottom || e.scrollWidth > e.clientWidth; })
        .map((e) => e.textContent));
      assert.deepEqual(labels, []);
      assert.deepEqual(await h.page.evaluate(() => document.getElementById('status-text').textContent), 'Disconnected');

      const font = systemMonospace();
      if (font) {
        const cdp = await h.context.newCDPSession(h.page);
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument');
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: '#stat-pressure' });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        assert.deepEqual(fonts.map((f) => f.familyName), [font], 'the page is laid out in the system monospace font');
        await cdp.detach();
      }
      mkdirSync(SCREEN_DIR, { recursive: true });
      writeFileSync(path.join(SCREEN_DIR, `fit-${width}x${height}.png`), await h.page.screenshot());

      // The dialog: heading and Save in view; every field reachable by scrolling the dialog.
      await h.page.click('#settings-btn');
      await h.page.waitForSelector('#settings-overlay:not(.hidden)');
      assert.equal(await h.display('#tunnel-fields'), tunnel ? 'block' : 'none');
      writeFileSync(path.join(SCREEN_DIR, `fit-${width}x${height}-dialog${tunnel ? '-tunnel' : ''}.png`), await h.page.screenshot());
      const fields = ['settings-remote', 'settings-apikey', 'apikey-toggle', 'apikey-clear', 'settings-protocol', 'settings-quic-url'];
      if (tunnel) fields.push('settings-tunnel-quic-url', 'settings-tunnel-host');
      const dialogFaults = await h.page.evaluate((ids) => {
        const faults = [];
        const view = { left: 0, top: 0, right: window.innerWidth, bottom: window.innerHeight };
        const inside = (r, box) => r.left >= box.left - 0.5 && r.right <= box.right + 0.5 && r.top >= box.top - 0.5 && r.bottom <= box.bottom + 0.5;
        const dialog = document.querySelector('.modal-dialog');
        const body = document.querySelector('.modal-body');
        const fixed = [['heading', document.querySelector('.modal-header')], ['Save', document.getElementById('settings-save')],
          ['Cancel', document.getElementById('settings-cancel')]];
        const visible = () => {
          for (const [name, e] of fixed) {
            const r = e.getBoundingClientRect();
            if (!inside(r, view) || !inside(r, dialog.getBoundingClientRect())) faults.push(`${name} is not in view at scroll ${body.scrollTop}`);
          }
        };
        visible();
        for (const id of ids) {
          const e = document.getElementById(id);
          e.scrollIntoView({ block: 'nearest' });
          const r = e.getBoundingClientRect();
          if (!inside(r, view) || !inside(r, body.getBoundingClientRect())) faults.push(`${id} cannot be scrolled into view: ${JSON.stringify(r)}`);
          visible();
        }
        if (dialog.scrollWidth > dialog.clientWidth) faults.push('the dialog is wider than it shows');
        if (document.querySelector('.modal-header').scrollWidth > document.querySelector('.modal-header').clientWidth) faults.push('the heading is cut');
        return faults;
      }, fields);
      assert.deepEqual(dialogFaults, []);
      await h.close();
    });
  }
}
