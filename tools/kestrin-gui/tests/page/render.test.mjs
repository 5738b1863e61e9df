// What the page shows for each event of the native side.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { depthPayload, launchBrowser, level, openPage } from './harness.mjs';

const SEP = '\u2502';

let browser;
let h;
before(async () => {
  browser = await launchBrowser();
  h = await openPage(browser);
});
after(async () => {
  await h?.close();
  await browser?.close();
});

async function ladder() {
  return (await h.rows('#book-body')).map((r) => [r.cls, ...r.cells]);
}

test('ladder rows per level and exchange', async (t) => {
  const cases = [
    {
      name: 'three bid entries against one ask entry fill three rows of one colour',
      bids: [level(10.5, [['NSDQ', 300], ['ARCA', 200], ['EDGX', 100]])],
      asks: [level(10.51, [['BATS', 50]])],
      rows: [
        ['price-color-0', '300', 'NSDQ', '10.50', SEP, '10.51', 'BATS', '50'],
        ['price-color-0', '200', 'ARCA', '', SEP, '', '', ''],
        ['price-color-0', '100', 'EDGX', '', SEP, '', '', ''],
      ],
    },
    {
      name: 'an empty exchange reads L1; a level without entries still shows its price',
      bids: [level(0.5, [['', 7]])],
      asks: [level(1, [])],
      rows: [['price-color-0', '7', 'L1', '0.5000', SEP, '1.00', '', '']],
    },
    {
      name: 'more ask levels than bid levels leave the bid cells empty',
      bids: [],
      asks: [level(2, [['', 1], ['IEX', 2]]), level(2.01, [['MEMX', 3]])],
      rows: [
        ['price-color-0', '', '', '', SEP, '2.00', 'L1', '1'],
        ['price-color-0', '', '', '', SEP, '', 'IEX', '2'],
        ['price-color-1', '', '', '', SEP, '2.01', 'MEMX', '3'],
      ],
    },
    {
      name: 'levels pair by position, and the colours repeat every six levels',
      bids: Array.from({ length: 7 }, (_, i) => level(20 - i, [['B' + i, 10 + i]])),
      asks: Array.from({ length: 3 }, (_, i) => level(30 + i, [['A' + i, 20 + i]])),
      rows: Array.from({ length: 7 }, (_, i) => [
        'price-color-' + (i % 6), String(10 + i), 'B' + i, (20 - i).toFixed(2), SEP,
        i < 3 ? (30 + i).toFixed(2) : '', i < 3 ? 'A' + i : '', i < 3 ? String(20 + i) : '',
      ]),
    },
    { name: 'empty lists empty the ladder', bids: [], asks: [], rows: [] },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await h.emit('depth-update', depthPayload({ bids: c.bids, asks: c.asks }));
      assert.deepEqual(await ladder(), c.rows);
    });
  }
  await t.test('cells carry the side classes', async () => {
    await h.emit('depth-update', depthPayload({ bids: [level(1, [['X', 1]])], asks: [level(2, [['Y', 2]])] }));
    const [row] = await h.rows('#book-body');
    assert.deepEqual(row.cellClasses, ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size']);
  });
});

// A book that changes shape between updates must show exactly what a fresh page shows for the
// last update: nothing of an earlier, longer or differently shaped book may stay behind.
test('a ladder redrawn over an earlier one shows only the new book', async () => {
  const venues = ['NSDQ', 'ARCA', 'EDGX', ''];
  const book = (levels, perLevel, shift) => ({
    bids: Array.from({ length: levels }, (_, i) => level(10 - i * 0.01 - shift, Array.from({ length: 1 + ((i + perLevel) % 3) }, (_, k) => [venues[(i + k) % 4], 100 * (k + 1) + i]))),
    asks: Array.from({ length: Math.max(0, levels - 2) }, (_, i) => level(10.01 + i * 0.01 + shift, Array.from({ length: 1 + ((i + 2 * perLevel) % 3) }, (_, k) => [venues[(i + k + 1) % 4], 50 * (k + 1) + i]))),
  });
  const sequence = [book(20, 0, 0), book(3, 1, 0.5), book(12, 2, 0.02), book(1, 0, 0), book(25, 1, 0.03)];
  const fresh = await openPage(browser);
  try {
    for (const b of sequence) {
      await h.emit('depth-update', depthPayload(b));
      await fresh.page.reload();
      await fresh.emit('depth-update', depthPayload(b));
      assert.deepEqual(await h.rows('#book-body'), await fresh.rows('#book-body'));
    }
  } finally {
    await fresh.close();
  }
});

test('top of book, spread and update counter', async () => {
  const cases = [
    [{ best_bid: null, best_ask: null, spread: null }, ['--', '--', '--', 'Spread: --']],
    [{ best_bid: 10.5, best_ask: 10.51, spread: 0.01 }, ['10.50', '10.51', '0.0100', 'Spread: $0.0100']],
    [{ best_bid: 1, best_ask: 2.5, spread: 1.5 }, ['1.00', '2.50', '1.5000', 'Spread: $1.50']],
    [{ best_bid: 0.5, best_ask: 0.49, spread: -0.01 }, ['0.5000', '0.4900', '-0.0100', 'Spread: $-0.0100']],
    [{ best_bid: 0.99995, best_ask: null, spread: null }, ['1.0000', '--', '--', 'Spread: --']],
  ];
  let count = 100;
  for (const [values, [bid, ask, spread, footer]] of cases) {
    count += 1;
    await h.emit('depth-update', depthPayload({ ...values, update_count: count }));
    assert.deepEqual(
      [await h.text('#tob-bid'), await h.text('#tob-ask'), await h.text('#tob-spread'), await h.text('#spread-display'), await h.text('#update-count')],
      [bid, ask, spread, footer, 'Updates: ' + count], JSON.stringify(values));
  }
});

test('statistics texts and colour classes', async (t) => {
  const V = 'stat-value';
  const BULL = 'stat-value stat-bull';
  const BEAR = 'stat-value stat-bear';
  // [payload fields, element, text, class]
  const cases = [
    [{ pressure: 1.05 }, 'stat-pressure', '1.05', V],
    [{ pressure: 1.06 }, 'stat-pressure', '1.06', BULL],
    [{ pressure: 0.95 }, 'stat-pressure', '0.95', V],
    [{ pressure: 0.94 }, 'stat-pressure', '0.94', BEAR],
    [{ pressure: 1.005 }, 'stat-pressure', '1.00', V],
    [{ pressure_z: null }, 'stat-zscore', '--', V],
    [{ pressure_z: 1 }, 'stat-zscore', '+1.00', V],
    [{ pressure_z: 1.01 }, 'stat-zscore', '+1.01', BULL],
    [{ pressure_z: -1 }, 'stat-zscore', '-1.00', V],
    [{ pressure_z: -1.5 }, 'stat-zscore', '-1.50', BEAR],
    [{ pressure_z: 0 }, 'stat-zscore', '+0.00', V],
    [{ pressure_z: -0.004 }, 'stat-zscore', '-0.00', V],
    [{ cum100: 0.5 }, 'stat-cum100', '+0.5', V],
    [{ cum100: 0.51 }, 'stat-cum100', '+0.5', BULL],
    [{ cum20: 0 }, 'stat-cum20', '+0.0', V],
    [{ cum20: -0.04 }, 'stat-cum20', '-0.0', V],
    [{ cum20: -0.05 }, 'stat-cum20', '-0.1', V],
    [{ cum5: -0.6 }, 'stat-cum5', '-0.6', BEAR],
    [{ cum5: 12.25 }, 'stat-cum5', '+12.3', BULL],
    [{ upticks: 5, downticks: 3 }, 'stat-ticks', '\u21915 \u21933', V],
    [{ upticks: 6, downticks: 3 }, 'stat-ticks', '\u21916 \u21933', BULL],
    [{ upticks: 3, downticks: 6 }, 'stat-ticks', '\u21913 \u21936', BEAR],
    [{ total_volume: 999 }, 'stat-vol', '999', V],
    [{ total_volume: 1500 }, 'stat-vol', '2K', V],
    [{ total_volume: 999499 }, 'stat-vol', '999K', V],
    [{ total_volume: 999500 }, 'stat-vol', '1000K', V],
    [{ total_volume: 1000000 }, 'stat-vol', '1.0M', V],
    [{ total_volume: 0 }, 'stat-vol', '1.0M', V],
    [{ vwap: 3.2412 }, 'stat-vwap', '3.24', V],
    [{ vwap: 0.5 }, 'stat-vwap', '0.5000', V],
    [{ vwap: 0 }, 'stat-vwap', '0.5000', V],
  ];
  for (const [fields, id, text, cls] of cases) {
    await t.test(`${JSON.stringify(fields)} -> ${id} "${text}" ${cls}`, async () => {
      // Each case starts from a coloured value, so a class left behind shows.
      await h.emit('depth-update', depthPayload({ pressure: 2, pressure_z: 5, cum100: 9, cum20: 9, cum5: 9, upticks: 9, downticks: 0 }));
      await h.emit('depth-update', depthPayload(fields));
      assert.equal(await h.text('#' + id), text);
      assert.equal(await h.className('#' + id), cls);
    });
  }
});

test('trades: direction classes, newest on top, 200 rows at most', async () => {
  await h.page.evaluate(() => document.getElementById('tas-body').replaceChildren());
  const prices = [10, 10, 10.5, 10.2, 10.2, 0.75];
  // The first trade the page ever sees is flat; so is a repeat of the previous price.
  const expected = ['tas-flat', 'tas-flat', 'tas-up', 'tas-down', 'tas-flat', 'tas-down'];
  for (let i = 0; i < prices.length; i++) {
    await h.emit('trade-update', { time: `09:30:0${i}`, price: prices[i], size: 100 + i, exchange: i === 1 ? '' : 'NSDQ' });
  }
  const rows = await h.rows('#tas-body');
  assert.deepEqual(rows.map((r) => r.cls), expected.slice().reverse());
  assert.deepEqual(rows[0].cells, ['09:30:05', '0.7500', '105', 'NSDQ']);
  assert.deepEqual(rows[0].cellClasses, ['', 'tas-down', 'tas-down', '']);
  assert.deepEqual(rows[4].cells, ['09:30:01', '10.00', '101', '']);

  await h.page.evaluate(() => {
    for (let i = 0; i < 200; i++) {
      window.__stub.deliver('trade-update', { time: 'T' + i, price: 5, size: i, exchange: 'X' });
    }
    window.__stub.frame();
  });
  const capped = await h.rows('#tas-body');
  assert.equal(capped.length, 200);
  assert.equal(capped[0].cells[0], 'T199');
  assert.equal(capped[199].cells[0], 'T0', 'the six earlier trades were dropped, oldest first');
});

test('company line', async () => {
  const cases = [
    [{ long_name: 'Acme Corp', industry: '', category: '' }, 'Acme Corp'],
    [{ long_name: 'Acme Corp', industry: 'Tech', category: '' }, 'Acme Corp | Tech / '],
    [{ long_name: 'Acme Corp', industry: '', category: 'Chips' }, 'Acme Corp |  / Chips'],
    [{ long_name: 'A "quoted" \\ name', industry: 'Tech', category: 'Chips' }, 'A "quoted" \\ name | Tech / Chips'],
  ];
  for (const [payload, text] of cases) {
    await h.emit('company-info', payload);
    assert.equal(await h.text('#company-info'), text);
  }
});

test('depth-status bar shows a text and hides on an empty one', async () => {
  await h.emit('depth-status', 'Market depth halted');
  assert.equal(await h.text('#depth-status-bar'), 'Market depth halted');
  assert.equal(await h.className('#depth-status-bar'), '');
  assert.equal(await h.display('#depth-status-bar'), 'block');
  await h.emit('depth-status', '');
  assert.equal(await h.text('#depth-status-bar'), '');
  assert.equal(await h.className('#depth-status-bar'), 'hidden');
  assert.equal(await h.display('#depth-status-bar'), 'none');
});

test('band row and band light', async () => {
  await h.emit('luld-connection-status', { connected: true });
  assert.equal(await h.className('#luld-dot'), 'luld-dot connected');
  await h.emit('luld-update', { symbol: 'OTHER', limit_up: 12.5, limit_down: 0.9, indicator: null });
  assert.deepEqual([await h.text('#luld-up'), await h.text('#luld-down'), await h.display('#luld-bar')], ['12.50', '0.9000', 'flex']);
  await h.emit('luld-connection-status', { connected: false });
  assert.equal(await h.className('#luld-dot'), 'luld-dot disconnected');
  assert.deepEqual([await h.text('#luld-up'), await h.text('#luld-down'), await h.display('#luld-bar')], ['--', '--', 'none']);
});

test('connection light, status text and button per protocol', async () => {
  const cases = [
    [{ connected: true, protocol: 'quic' }, 'QUIC'],
    [{ connected: true, protocol: 'quic-tunnel' }, 'Tunnel'],
    [{ connected: true, protocol: 'ws' }, 'WebSocket'],
    [{ connected: true, protocol: 'direct' }, 'WebSocket'],
    [{ connected: true, protocol: null }, 'WebSocket'],
    [{ connected: true, protocol: '<b>x</b>' }, 'WebSocket'],
    [{ connected: false, protocol: null }, 'Disconnected'],
  ];
  for (const [payload, text] of cases) {
    await h.page.evaluate(() => { document.getElementById('connect-btn').disabled = true; });
    await h.emit('connection-status', { symbol: 'ABAT', ibkr_rows: 10, ...payload });
    const on = payload.connected;
    assert.deepEqual(
      [await h.text('#status-text'), await h.className('#status-dot'), await h.text('#connect-btn'), await h.className('#connect-btn'),
        await h.page.locator('#connect-btn').isEnabled()],
      [text, on ? 'connected' : 'disconnected', on ? 'Disconnect' : 'Connect', on ? 'connected' : '', true], JSON.stringify(payload));
  }
});

test('a disconnect leaves the book, statistics, trades and company line as they were', async () => {
  await h.emit('depth-update', depthPayload({ bids: [level(5, [['X', 1]])], pressure: 1.5, best_bid: 5 }));
  await h.emit('trade-update', { time: 't', price: 5, size: 1, exchange: 'X' });
  await h.emit('company-info', { long_name: 'Kept', industry: '', category: '' });
  const before = [await ladder(), await h.text('#stat-pressure'), await h.rows('#tas-body'), await h.text('#company-info'), await h.text('#tob-bid')];
  await h.emit('connection-status', { connected: false, symbol: 'ABAT', ibkr_rows: 10, protocol: null });
  const afterwards = [await ladder(), await h.text('#stat-pressure'), await h.rows('#tas-body'), await h.text('#company-info'), await h.text('#tob-bid')];
  assert.deepEqual(afterwards, before);
});

test('what arrives between frames is drawn at the next frame, as in arrival order', async (t) => {
  const cases = [
    {
      name: 'the band cleared after it came stays cleared',
      events: [
        ['luld-connection-status', { connected: true }],
        ['luld-update', { symbol: 'A', limit_up: 2, limit_down: 1, indicator: null }],
        ['luld-connection-status', { connected: false }],
      ],
      band: ['luld-dot disconnected', '--', '--', 'none'],
    },
    {
      name: 'a band after the light went out shows, a later band replaces it',
      events: [
        ['luld-connection-status', { connected: false }],
        ['luld-update', { symbol: 'A', limit_up: 2, limit_down: 1, indicator: null }],
        ['luld-update', { symbol: 'A', limit_up: 3, limit_down: 1.5, indicator: null }],
      ],
      band: ['luld-dot disconnected', '3.00', '1.50', 'flex'],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      await h.page.evaluate(() => document.getElementById('tas-body').replaceChildren());
      await h.emit('depth-update', depthPayload({ update_count: 1 }));
      await h.emit('depth-status', '');
      const mixed = [
        ['depth-update', depthPayload({ update_count: 2 })],
        ['trade-update', { time: 'a', price: 5, size: 1, exchange: 'X' }],
        ['depth-status', 'Depth feed recovering'],
        ...c.events,
        ['trade-update', { time: 'b', price: 6, size: 2, exchange: 'Y' }],
        ['depth-update', depthPayload({ update_count: 3 })],
        ['trade-update', { time: 'c', price: 4, size: 3, exchange: 'Z' }],
      ];
      for (const [name, payload] of mixed) await h.deliver(name, payload);
      assert.equal(await h.text('#update-count'), 'Updates: 1', 'nothing is written before the frame');
      assert.equal((await h.rows('#tas-body')).length, 0);
      assert.equal(await h.frame(), 1, 'one frame was asked for');
      assert.equal(await h.text('#update-count'), 'Updates: 3');
      assert.equal(await h.text('#depth-status-bar'), 'Depth feed recovering');
      const rows = await h.rows('#tas-body');
      assert.deepEqual(rows.map((r) => [r.cells[0], r.cls]), [['c', 'tas-down'], ['b', 'tas-up'], ['a', rows[2].cls]]);
      assert.deepEqual([await h.className('#luld-dot'), await h.text('#luld-up'), await h.text('#luld-down'),
        await h.display('#luld-bar')], c.band);
      assert.equal(await h.frame(), 0, 'nothing more is pending');
    });
  }
});

test('an event that clears or resets takes place even when a later one of its name comes in the same frame', async (t) => {
  const band = async () => [await h.className('#luld-dot'), await h.text('#luld-up'), await h.text('#luld-down'),
    await h.display('#luld-bar')];
  const status = async () => [await h.className('#status-dot'), await h.text('#status-text'),
    await h.text('#connect-btn'), await h.page.locator('#connect-btn').evaluate((b) => b.disabled)];
  const cases = [
    {
      // A new symbol: the old session's band task ends, the new one's starts, in one delivery.
      name: 'band light off then on: the old band row is cleared and the light is lit',
      before: [['luld-connection-status', { connected: true }],
        ['luld-update', { symbol: 'OLD', limit_up: 9, limit_down: 8, indicator: null }]],
      events: [['luld-connection-status', { connected: false }], ['luld-connection-status', { connected: true }]],
      check: band,
      want: ['luld-dot connected', '--', '--', 'none'],
    },
    {
      name: 'band light off, a band, on: the band shows under the lit light',
      before: [],
      events: [['luld-connection-status', { connected: false }],
        ['luld-update', { symbol: 'NEW', limit_up: 3, limit_down: 2, indicator: null }],
        ['luld-connection-status', { connected: true }]],
      check: band,
      want: ['luld-dot connected', '3.00', '2.00', 'flex'],
    },
    {
      name: 'connection off then on: connected, with the new protocol, button enabled',
      before: [],
      events: [['connection-status', { connected: false, symbol: 'OLD', ibkr_rows: 10, protocol: null }],
        ['connection-status', { connected: true, symbol: 'NEW', ibkr_rows: 10, protocol: 'quic' }]],
      check: status,
      want: ['connected', 'QUIC', 'Disconnect', false],
    },
    {
      name: 'connection on then off: disconnected',
      before: [],
      events: [['connection-status', { connected: true, symbol: 'NEW', ibkr_rows: 10, protocol: 'ws' }],
        ['connection-status', { connected: false, symbol: 'NEW', ibkr_rows: 10, protocol: null }]],
      check: status,
      want: ['disconnected', 'Disconnected', 'Connect', false],
    },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      for (const [name, payload] of c.before) await h.emit(name, payload);
      for (const [name, payload] of c.events) await h.deliver(name, payload);
      assert.equal(await h.frame(), 1);
      assert.deepEqual(await c.check(), c.want);
    });
  }
});

test('a new session starts with no company line, status text or band row; a disconnect keeps them', async (t) => {
  const lines = async () => [await h.text('#company-info'), await h.text('#depth-status-bar'),
    await h.className('#depth-status-bar'), await h.text('#luld-up'), await h.display('#luld-bar')];
  const OLD = [['company-info', { long_name: 'Drill Corp', industry: 'Tools', category: 'Test' }],
    ['depth-status', 'Depth feed live'], ['luld-connection-status', { connected: true }],
    ['luld-update', { symbol: 'DRILL', limit_up: 110, limit_down: 90, indicator: null }]];
  const shown = ['Drill Corp | Tools / Test', 'Depth feed live', '', '110.00', 'flex'];
  const empty = ['', '', 'hidden', '--', 'none'];
  const on = (symbol) => ['connection-status', { connected: true, symbol, ibkr_rows: 10, protocol: 'quic' }];
  const off = ['connection-status', { connected: false, symbol: 'DRILL', ibkr_rows: 10, protocol: null }];
  const cases = [
    // [name, events delivered in one frame after the old lines are drawn, lines then]
    ['a disconnect', [off], shown],
    ['a new session with nothing of its own yet', [on('NOBAND')], empty],
    ['the old session\'s last lines and the new start in one frame', [...OLD, on('NOBAND')], empty],
    ['a disconnect, then a new session', [off, on('NOBAND')], empty],
    ['the new session\'s own lines after its start, in the same frame',
      [on('DRILL'), ['company-info', { long_name: 'New Co', industry: '', category: '' }], ['depth-status', 'Halted'],
        ['luld-connection-status', { connected: true }],
        ['luld-update', { symbol: 'DRILL', limit_up: 5, limit_down: 4, indicator: null }]],
      ['New Co', 'Halted', '', '5.00', 'flex']],
  ];
  for (const [name, events, want] of cases) {
    await t.test(name, async () => {
      for (const [n, payload] of OLD) await h.emit(n, payload);
      assert.deepEqual(await lines(), shown);
      for (const [n, payload] of events) await h.deliver(n, payload);
      assert.equal(await h.frame(), 1);
      assert.deepEqual(await lines(), want);
    });
  }
});

test('a handler that fails is reported and the rest of the frame still applies', async () => {
  const errorsBefore = await h.page.evaluate(() => window.__stub.consoleErrors.length);
  await h.emit('depth-status', '');
  // A size that cannot be written as text: the ladder's handler throws.
  await h.deliver('depth-update', depthPayload({ update_count: 7, bids: [{ price: 1, total_size: 1, exchanges: [['X', { toString: 1 }]] }] }));
  await h.deliver('depth-status', 'Depth feed recovering');
  await h.deliver('company-info', { long_name: 'After Inc', industry: '', category: '' });
  await h.deliver('trade-update', { time: 'after', price: 1, size: 1, exchange: 'X' });
  assert.equal(await h.frame(), 1);
  assert.equal(await h.text('#depth-status-bar'), 'Depth feed recovering');
  assert.equal(await h.text('#company-info'), 'After Inc');
  assert.equal((await h.rows('#tas-body'))[0].cells[0], 'after');
  const errors = await h.page.evaluate((n) => window.__stub.consoleErrors.slice(n), errorsBefore);
  assert.equal(errors.length, 1, errors.join('\n'));
  assert.match(errors[0], /^The depth-update handler failed:/);
  // The next book draws as usual.
  await h.emit('depth-update', depthPayload({ update_count: 8 }));
  assert.equal(await h.text('#update-count'), 'Updates: 8');
});
