// The page's control side: start-up from the native state, the toolbar, the keys and the
// settings dialog, checked by the commands the page sends.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { depthPayload, launchBrowser, level, openPage } from './harness.mjs';

let browser;
before(async () => {
  browser = await launchBrowser();
});
after(async () => {
  await browser?.close();
});

async function withPage(options, body) {
  const h = await openPage(browser, options);
  try {
    await body(h);
    assert.deepEqual(h.pageErrors, []);
  } finally {
    await h.close();
  }
}

function bookOf(levels) {
  return depthPayload({
    bids: Array.from({ length: levels }, (_, i) => level(100 - i, [['B', i + 1]])),
    asks: Array.from({ length: levels }, (_, i) => level(101 + i, [['A', i + 1]])),
  });
}

async function ladderRows(h) {
  return h.page.locator('#book-body tr').count();
}

test('start-up restores the display from the native state', async (t) => {
  const cases = [
    {
      name: 'connected with a symbol and company',
      state: { symbol: 'ABAT', connected: true, depth: 25, company_info: { long_name: 'Acme', industry: 'Tech', category: '' },
        stats_visible: false, always_on_top: true, luld_enabled: true },
      want: { symbol: 'ABAT', slider: '25', depth: '25', status: 'ABAT', dot: 'connected', button: ['Disconnect', 'connected'],
        company: 'Acme | Tech / ', stats: [false, 'none', 'none'], aot: true, luld: true, focus: false },
    },
    {
      name: 'connected without a symbol',
      state: { symbol: null, connected: true },
      want: { symbol: '', slider: '10', depth: '10', status: 'Connected', dot: 'connected', button: ['Disconnect', 'connected'],
        company: '', stats: [true, 'flex', 'flex'], aot: false, luld: false, focus: false },
    },
    {
      name: 'a depth below the slider puts it at its lower end while the number shows the depth',
      state: { symbol: '', depth: 5, luld_enabled: false },
      want: { symbol: '', slider: '10', depth: '5', status: 'Disconnected', dot: 'disconnected', button: ['Connect', ''],
        company: '', stats: [true, 'flex', 'flex'], aot: false, luld: false, focus: true },
    },
    {
      name: 'a depth above the slider puts it at its upper end',
      state: { symbol: 'XYZ', depth: 500 },
      want: { symbol: 'XYZ', slider: '50', depth: '500', status: 'Disconnected', dot: 'disconnected', button: ['Connect', ''],
        company: '', stats: [true, 'flex', 'flex'], aot: false, luld: false, focus: true },
    },
  ];
  for (const c of cases) {
    await t.test(c.name, () => withPage({ state: c.state }, async (h) => {
      const got = await h.page.evaluate(() => {
        const el = (id) => document.getElementById(id);
        return {
          symbol: el('symbol-input').value,
          slider: el('depth-slider').value,
          depth: el('depth-value').textContent,
          status: el('status-text').textContent,
          dot: el('status-dot').className,
          button: [el('connect-btn').textContent, el('connect-btn').className],
          company: el('company-info').textContent,
          stats: [el('stats-checkbox').checked, el('stats-bar').style.display || 'flex', el('volume-bar').style.display || 'flex'],
          aot: el('aot-checkbox').checked,
          luld: el('luld-checkbox').checked,
          focus: document.activeElement === el('symbol-input'),
        };
      });
      assert.deepEqual(got, c.want);
    }));
  }
  await t.test('a failed state read keeps the load state, logs and still focuses the symbol', () =>
    withPage({ answers: { get_state: { error: 'no state' } } }, async (h) => {
      assert.equal(await h.text('#status-text'), 'Disconnected');
      assert.equal(await h.page.evaluate(() => document.activeElement.id), 'symbol-input');
      const logged = await h.page.evaluate(() => window.__stub.consoleErrors);
      assert.ok(logged.some((l) => l.startsWith('init failed:') && l.includes('no state')), logged.join('\n'));
    }));
});

test('connect: Enter and the button', async (t) => {
  await t.test('Enter sends the trimmed, upper-cased symbol and the slider depth', () =>
    withPage({ answers: { connect: { hold: true } } }, async (h) => {
      await h.page.fill('#symbol-input', '  abat ');
      await h.page.press('#symbol-input', 'Enter');
      assert.deepEqual(await h.calls('connect'), [{ cmd: 'connect', args: { symbol: 'ABAT', depth: 10 } }]);
      assert.equal(await h.page.inputValue('#symbol-input'), 'ABAT');
      assert.equal(await h.text('#status-text'), 'Connecting\u2026');
      assert.equal(await h.page.locator('#connect-btn').isDisabled(), true);
      // Enter is not blocked while a connect is pending: each press sends its own.
      await h.page.press('#symbol-input', 'Shift+Enter');
      assert.equal((await h.calls('connect')).length, 2);
      // The event enables the button whichever way the answer comes.
      await h.emit('connection-status', { connected: true, symbol: 'ABAT', ibkr_rows: 10, protocol: 'ws' });
      assert.equal(await h.page.locator('#connect-btn').isEnabled(), true);
      await h.settle('connect', { value: null });
      await h.settle('connect', { value: null });
      assert.equal(await h.text('#status-text'), 'WebSocket');
    }));

  await t.test('an empty or blank symbol changes nothing', () => withPage({}, async (h) => {
    for (const typed of ['', '   ']) {
      await h.page.fill('#symbol-input', typed);
      await h.page.press('#symbol-input', 'Enter');
      await h.page.click('#connect-btn');
    }
    assert.deepEqual(await h.calls('connect'), []);
    assert.equal(await h.text('#status-text'), 'Disconnected');
    assert.equal(await h.page.locator('#connect-btn').isEnabled(), true);
  }));

  await t.test('a failed connect shows the error and enables the button', () =>
    withPage({ answers: { connect: { error: 'API key is required for quic-tunnel mode' } } }, async (h) => {
      await h.page.fill('#symbol-input', 'abat');
      await h.page.click('#connect-btn');
      assert.equal(await h.text('#status-text'), 'Error: API key is required for quic-tunnel mode');
      assert.equal(await h.page.locator('#connect-btn').isEnabled(), true);
      assert.equal(await h.className('#status-dot'), 'disconnected');
    }));

  await t.test('an error text is shown literally', () =>
    withPage({ answers: { connect: { error: '<img src=x onerror="window.__hit=1">refused' } } }, async (h) => {
      await h.page.fill('#symbol-input', 'abat');
      await h.page.press('#symbol-input', 'Enter');
      assert.equal(await h.text('#status-text'), 'Error: <img src=x onerror="window.__hit=1">refused');
      assert.deepEqual(await h.page.evaluate(() => [document.querySelectorAll('#status-text *').length, window.__hit || 0]), [0, 0]);
    }));

  await t.test('a connect clears trades and statistics but keeps the book', () => withPage({}, async (h) => {
    await h.emit('depth-update', depthPayload({ bids: [level(5, [['X', 1]])], pressure: 1.5, total_volume: 2000, vwap: 5 }));
    await h.emit('trade-update', { time: 't1', price: 5, size: 1, exchange: 'X' });
    await h.page.fill('#symbol-input', 'abc');
    await h.page.press('#symbol-input', 'Enter');
    assert.equal(await h.page.locator('#tas-body tr').count(), 0);
    for (const id of ['stat-pressure', 'stat-zscore', 'stat-cum100', 'stat-cum20', 'stat-cum5', 'stat-ticks', 'stat-vol', 'stat-vwap']) {
      assert.deepEqual([await h.text('#' + id), await h.className('#' + id)], ['--', 'stat-value'], id);
    }
    assert.equal(await ladderRows(h), 1);
    // The previous trade price went with the list: the next trade is flat again.
    await h.emit('trade-update', { time: 't2', price: 9, size: 1, exchange: 'X' });
    assert.equal(await h.className('#tas-body tr'), 'tas-flat');
  }));

  await t.test('while connected the button disconnects and Enter connects the typed symbol', () =>
    withPage({ state: { symbol: 'ABAT', connected: true } }, async (h) => {
      await h.page.fill('#symbol-input', 'xyz');
      await h.page.click('#connect-btn');
      assert.deepEqual(await h.commands(), ['get_state', 'get_version', 'disconnect']);
      assert.equal(await h.page.locator('#connect-btn').isEnabled(), true);
      await h.page.press('#symbol-input', 'Enter');
      assert.deepEqual((await h.calls('connect')).map((c) => c.args.symbol), ['XYZ']);
      assert.equal((await h.calls('disconnect')).length, 1);
    }));

  await t.test('a failed disconnect shows the error and enables the button', () =>
    withPage({ state: { connected: true }, answers: { disconnect: { error: 'stuck' } } }, async (h) => {
      await h.page.click('#connect-btn');
      assert.equal(await h.text('#status-text'), 'Error: stuck');
      assert.equal(await h.page.locator('#connect-btn').isEnabled(), true);
    }));
});

test('depth: the slider redraws at once and sends one set_depth after it is still', () =>
  withPage({}, async (h) => {
    await h.emit('depth-update', bookOf(40));
    assert.equal(await ladderRows(h), 40);
    await h.page.focus('#depth-slider');
    const seen = [];
    for (let d = 11; d <= 30; d++) {
      await h.page.keyboard.press('ArrowRight');
      seen.push([await h.text('#depth-value'), await ladderRows(h)]);
      await h.advance(299);  // each move restarts the wait
    }
    assert.deepEqual(seen, Array.from({ length: 20 }, (_, i) => [String(11 + i), 11 + i]));
    assert.deepEqual(await h.calls('set_depth'), []);
    await h.advance(1);
    assert.deepEqual(await h.calls('set_depth'), [{ cmd: 'set_depth', args: { depth: 30 } }]);
    assert.equal(await h.pendingTimers(), 0);
    // Raising the depth shows no more levels than the last update held.
    await h.emit('depth-update', bookOf(12));
    await h.page.keyboard.press('ArrowRight');
    assert.equal(await ladderRows(h), 12);
  }));

test('depth keys: "+", "=" and "-" outside text fields, held at 10 and 50', async (t) => {
  // [start depth, focus, key, depth shown after, set_depth sent]
  const cases = [
    [10, 'body', '+', '11', 11],
    [10, 'body', '=', '11', 11],
    [11, 'body', '-', '10', 10],
    [10, 'body', '-', '10', null],
    [50, 'body', '+', '50', null],
    [20, '#depth-slider', '+', '21', 21],
    [20, '#aot-checkbox', '-', '19', 19],
    [20, '#symbol-input', '+', '20', null],
    [20, '#symbol-input', '-', '20', null],
    [20, '#settings-remote', '-', '20', null],
  ];
  await withPage({}, async (h) => {
    for (const [start, focus, key, shown, sent] of cases) {
      await t.test(`${key} at ${start} with the focus on ${focus}`, async () => {
        await h.page.evaluate((d) => {
          const slider = document.getElementById('depth-slider');
          slider.value = String(d);
          document.getElementById('depth-value').textContent = String(d);
          document.getElementById('symbol-input').value = '';
        }, start);
        await h.emit('depth-update', bookOf(60));
        await h.clearCalls();
        if (focus === '#settings-remote') await h.page.keyboard.press('Escape');
        if (focus === 'body') await h.page.evaluate(() => document.activeElement.blur());
        else await h.page.focus(focus);
        await h.page.keyboard.press(key);
        assert.equal(await h.text('#depth-value'), shown);
        if (sent === null) {
          assert.equal(await h.pendingTimers(), 0, 'no timer');
          assert.equal(await ladderRows(h), 60, 'no redraw');
        } else {
          assert.equal(await ladderRows(h), sent);
        }
        await h.advance(300);
        assert.deepEqual((await h.calls('set_depth')).map((c) => c.args.depth), sent === null ? [] : [sent]);
        if (focus === '#symbol-input') assert.equal(await h.page.inputValue('#symbol-input'), key, 'typed as a character');
        if (focus === '#settings-remote') await h.page.keyboard.press('Escape');
      });
    }
  });
});

test('Ctrl+W closes the window once, also from the symbol field; Ctrl+Shift+W there does nothing', async (t) => {
  const cases = [
    ['body', 'Control+w', 1],
    ['#symbol-input', 'Control+w', 1],
    ['#symbol-input', 'Control+Shift+W', 0],
  ];
  await withPage({}, async (h) => {
    for (const [focus, key, count] of cases) {
      await t.test(`${key} in ${focus}`, async () => {
        await h.clearCalls();
        if (focus === 'body') await h.page.evaluate(() => document.activeElement.blur());
        else await h.page.focus(focus);
        await h.page.keyboard.press(key);
        assert.equal((await h.calls('close_window')).length, count);
      });
    }
  });
});

test('check boxes send their commands; Stats hides both rows; LULD off clears the band row', () =>
  withPage({}, async (h) => {
    await h.emit('luld-connection-status', { connected: true });
    await h.emit('luld-update', { symbol: 'A', limit_up: 2, limit_down: 1, indicator: null });
    await h.page.click('#stats-checkbox');
    assert.deepEqual([await h.display('#stats-bar'), await h.display('#volume-bar')], ['none', 'none']);
    await h.page.click('#stats-checkbox');
    assert.deepEqual([await h.display('#stats-bar'), await h.display('#volume-bar')], ['flex', 'flex']);
    await h.page.click('#aot-checkbox');
    await h.page.click('#luld-checkbox');
    assert.equal(await h.display('#luld-bar'), 'flex', 'ticking LULD leaves the band row');
    await h.page.click('#luld-checkbox');
    assert.deepEqual([await h.display('#luld-bar'), await h.text('#luld-up'), await h.text('#luld-down')], ['none', '--', '--']);
    assert.equal(await h.className('#luld-dot'), 'luld-dot connected', 'the light changes only by its event');
    const sent = (await h.calls()).filter((c) => c.cmd.startsWith('set_')).map((c) => [c.cmd, c.args]);
    assert.deepEqual(sent, [
      ['set_stats_visible', { visible: false }],
      ['set_stats_visible', { visible: true }],
      ['set_always_on_top', { enabled: true }],
      ['set_luld_enabled', { enabled: true }],
      ['set_luld_enabled', { enabled: false }],
    ]);
  }));

test('commands whose answers are not used fail silently', () =>
  withPage({ answers: Object.fromEntries(['set_depth', 'set_stats_visible', 'set_always_on_top', 'set_luld_enabled', 'close_window']
    .map((c) => [c, { error: 'failed ' + c }])) }, async (h) => {
    await h.page.click('#stats-checkbox');
    await h.page.click('#aot-checkbox');
    await h.page.click('#luld-checkbox');
    await h.page.evaluate(() => document.activeElement.blur());
    await h.page.keyboard.press('+');
    await h.advance(300);
    await h.page.keyboard.press('Control+w');
    assert.equal((await h.calls()).length, 7);
    assert.equal(await h.page.locator('#stats-checkbox').isChecked(), false);
    assert.equal(await h.page.locator('#aot-checkbox').isChecked(), true);
    assert.equal(await h.page.locator('#luld-checkbox').isChecked(), true);
    assert.equal(await h.text('#depth-value'), '11');
    assert.equal(await h.text('#status-text'), 'Disconnected');
    assert.deepEqual(h.dialogs, []);
  }));
