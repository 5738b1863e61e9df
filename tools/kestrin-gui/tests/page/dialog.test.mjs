// The settings dialog: how it opens and closes, how it fills from the settings, what a save
// sends, and that the stored key never reaches the page.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { DEFAULT_SETTINGS, launchBrowser, openPage } from './harness.mjs';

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

test('Ctrl+comma and Escape open the dialog; Escape, Cancel and the dim overlay close it', () =>
  withPage({}, async (h) => {
    const shown = async () => !(await h.className('#settings-overlay')).includes('hidden');
    await h.page.keyboard.press('Control+Comma');
    assert.equal(await shown(), true);
    assert.equal(await h.page.evaluate(() => document.activeElement.id), 'settings-apikey');
    await h.page.keyboard.press('Escape');
    assert.equal(await shown(), false);
    await h.page.focus('#symbol-input');
    await h.page.keyboard.press('Escape');
    assert.equal(await shown(), true);
    await h.page.focus('#symbol-input');
    await h.page.keyboard.press('Escape');
    assert.equal(await shown(), false, 'Escape closes also from the symbol field');
    await h.page.click('#settings-btn');
    await h.page.click('.modal-dialog .modal-body', { position: { x: 5, y: 5 } });
    assert.equal(await shown(), true, 'a click inside the box keeps it open');
    await h.page.mouse.click(5, 5);
    assert.equal(await shown(), false, 'a click on the overlay closes it');
    await h.page.click('#settings-btn');
    await h.page.click('#settings-cancel');
    assert.equal(await shown(), false);
    assert.equal((await h.calls('get_settings')).length, 4);
    assert.deepEqual(await h.calls('save_settings'), []);
  }));

async function dialogFields(h) {
  return h.page.evaluate(() => {
    const el = (id) => document.getElementById(id);
    return {
      remote: el('settings-remote').value,
      apiKey: el('settings-apikey').value,
      protocol: el('settings-protocol').value,
      options: Array.from(el('settings-protocol').options).map((o) => o.value),
      quicUrl: el('settings-quic-url').value,
      tunnelQuicUrl: el('settings-tunnel-quic-url').value,
      tunnelHost: el('settings-tunnel-host').value,
      tunnel: el('tunnel-fields').style.display,
    };
  });
}

test('the dialog fills from the settings; an unknown protocol round-trips', async (t) => {
  const base = ['ws', 'quic', 'quic-tunnel'];
  const cases = [
    ['', 'quic', base, 'none'],
    ['ws', 'ws', base, 'none'],
    ['quic-tunnel', 'quic-tunnel', base, 'block'],
    ['direct', 'direct', [...base, 'direct'], 'none'],
  ];
  for (const [stored, shown, options, tunnel] of cases) {
    await t.test(`protocol "${stored}"`, () => withPage({ settings: { protocol: stored, tunnel_ibkr_host: 'gw:4001' } }, async (h) => {
      await h.page.click('#settings-btn');
      const f = await dialogFields(h);
      assert.deepEqual([f.protocol, f.options, f.tunnel, f.tunnelHost, f.remote], [shown, options, tunnel, 'gw:4001', DEFAULT_SETTINGS.remote]);
      await h.page.click('#settings-save');
      assert.equal((await h.calls('save_settings'))[0].args.protocol, shown);
      // A later fill with a known protocol drops the extra choice.
      await h.setAnswer('get_settings', { value: { ...DEFAULT_SETTINGS, protocol: 'ws' } });
      await h.page.click('#settings-btn');
      assert.deepEqual((await dialogFields(h)).options, base);
    }));
  }
  await t.test('the protocol choice shows the tunnel fields only for the tunnel', () => withPage({}, async (h) => {
    await h.page.click('#settings-btn');
    const seen = [];
    for (const p of ['quic-tunnel', 'ws', 'quic-tunnel', 'quic']) {
      await h.page.selectOption('#settings-protocol', p);
      seen.push(await h.display('#tunnel-fields'));
    }
    assert.deepEqual(seen, ['block', 'none', 'block', 'none']);
  }));
  await t.test('a failed read logs and opens the dialog with the previous contents', () => withPage({}, async (h) => {
    await h.page.click('#settings-btn');
    await h.page.fill('#settings-remote', 'wss://edited.example/x');
    await h.page.click('#settings-cancel');
    await h.setAnswer('get_settings', { error: 'unreadable' });
    await h.page.click('#settings-btn');
    assert.equal((await dialogFields(h)).remote, 'wss://edited.example/x');
    assert.equal(await h.className('#settings-overlay'), 'modal-overlay');
    const logged = await h.page.evaluate(() => window.__stub.consoleErrors);
    assert.ok(logged.some((l) => l.startsWith('get_settings failed:') && l.includes('unreadable')), logged.join('\n'));
  }));
});

test('save sends the fields, trimmed except the key, and closes', () =>
  withPage({ settings: { protocol: 'quic-tunnel' } }, async (h) => {
    await h.page.click('#settings-btn');
    await h.page.fill('#settings-remote', '  wss://r.example/api/ws/l2 ');
    await h.page.fill('#settings-apikey', ' k3y ');
    await h.page.fill('#settings-quic-url', ' quic://q:4433 ');
    await h.page.fill('#settings-tunnel-quic-url', '\tquic://t:4433');
    await h.page.fill('#settings-tunnel-host', 'gw:4001  ');
    await h.page.click('#settings-save');
    assert.deepEqual(await h.calls('save_settings'), [{ cmd: 'save_settings', args: {
      remote: 'wss://r.example/api/ws/l2', apiKey: ' k3y ', protocol: 'quic-tunnel',
      quicUrl: 'quic://q:4433', tunnelQuicUrl: 'quic://t:4433', tunnelIbkrHost: 'gw:4001' } }]);
    assert.equal(await h.className('#settings-overlay'), 'modal-overlay hidden');
    assert.equal(await h.page.inputValue('#settings-apikey'), '', 'the typed key does not stay in the page');
    assert.deepEqual(h.dialogs, []);
  }));

test('a failed save alerts, keeps the dialog open with its values, and one click sends one save', () =>
  withPage({ answers: { save_settings: { hold: true } } }, async (h) => {
    await h.page.click('#settings-btn');
    await h.page.fill('#settings-remote', 'wss://r.example');
    await h.page.click('#settings-save');
    assert.equal(await h.page.locator('#settings-save').isDisabled(), true);
    await h.page.locator('#settings-save').click({ force: true });
    assert.equal((await h.calls('save_settings')).length, 1);
    await h.settle('save_settings', { error: 'API key is required for quic-tunnel mode' });
    await h.page.waitForFunction(() => !document.getElementById('settings-save').disabled);
    assert.deepEqual(h.dialogs, [{ type: 'alert', message: 'Failed to save settings: API key is required for quic-tunnel mode' }]);
    assert.equal(await h.className('#settings-overlay'), 'modal-overlay');
    assert.equal(await h.page.inputValue('#settings-remote'), 'wss://r.example');
  }));

test('the stored key never reaches the page; a save keeps, replaces or clears it', async (t) => {
  // [key stored, typed key, clear ticked, apiKey sent]
  const cases = [
    ['keeps the stored key when nothing is typed', true, '', false, null],
    ['replaces it with a typed key', true, 'new-key', false, 'new-key'],
    ['a typed key wins over clearing', true, 'new-key', true, 'new-key'],
    ['clears it when asked', true, '', true, ''],
    ['without a stored key nothing typed sends no key', false, '', false, null],
  ];
  for (const [name, stored, typed, clear, sent] of cases) {
    await t.test(name, () => withPage({ settings: { api_key_set: stored } }, async (h) => {
      await h.page.click('#settings-btn');
      const field = await h.page.evaluate(() => {
        const key = document.getElementById('settings-apikey');
        return [key.value, key.placeholder, getComputedStyle(document.getElementById('apikey-clear-row')).display];
      });
      assert.equal(field[0], '');
      assert.equal(field[1], stored ? 'Key stored; type a new one to replace it' : 'No key stored');
      assert.equal(field[2], stored ? 'flex' : 'none');
      if (typed) await h.page.fill('#settings-apikey', typed);
      if (clear) await h.page.check('#apikey-clear');
      await h.page.click('#settings-save');
      assert.equal((await h.calls('save_settings'))[0].args.apiKey, sent);
    }));
  }
  await t.test('a key text sent by an older native side is not shown', () =>
    withPage({ settings: { api_key: 'secret-from-store', api_key_set: undefined } }, async (h) => {
      await h.page.click('#settings-btn');
      assert.equal(await h.page.inputValue('#settings-apikey'), '');
      const html = await h.page.content();
      assert.ok(!html.includes('secret-from-store'));
    }));
});

test('the key toggle shows and hides the typed key and keeps its state across openings', () =>
  withPage({}, async (h) => {
    await h.page.click('#settings-btn');
    const state = () => h.page.evaluate(() => [document.getElementById('settings-apikey').type,
      document.getElementById('apikey-toggle').title, document.getElementById('apikey-toggle').textContent]);
    await h.page.click('#apikey-toggle');
    assert.deepEqual(await state(), ['text', 'Hide key', '\u{1F441}']);
    await h.page.click('#settings-cancel');
    await h.page.click('#settings-btn');
    assert.deepEqual(await state(), ['text', 'Hide key', '\u{1F441}']);
    await h.page.click('#apikey-toggle');
    assert.deepEqual(await state(), ['password', 'Show key', '\u{1F441}']);
    assert.deepEqual(await h.calls('save_settings'), []);
  }));
