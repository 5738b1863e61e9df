// The page script: renders the native side's events and turns the user's actions into commands.
// Every text that comes from the network or the settings is written as text, never parsed as markup.
'use strict';

const MAX_TAS_ROWS = 200;
const NUM_PRICE_COLORS = 6;
const DEPTH_DEBOUNCE_MS = 300;
const SEPARATOR = '\u2502';

const bridge = window.ShellBridge;

function byId(id) {
  return document.getElementById(id);
}

const symbolInput = byId('symbol-input');
const connectBtn = byId('connect-btn');
const statusDot = byId('status-dot');
const statusText = byId('status-text');
const depthSlider = byId('depth-slider');
const depthValue = byId('depth-value');
const statsCheckbox = byId('stats-checkbox');
const aotCheckbox = byId('aot-checkbox');
const luldCheckbox = byId('luld-checkbox');
const luldDot = byId('luld-dot');
const settingsBtn = byId('settings-btn');

const settingsOverlay = byId('settings-overlay');
const settingsRemote = byId('settings-remote');
const settingsApiKey = byId('settings-apikey');
const apiKeyToggle = byId('apikey-toggle');
const apiKeyClearRow = byId('apikey-clear-row');
const apiKeyClear = byId('apikey-clear');
const settingsProtocol = byId('settings-protocol');
const settingsQuicUrl = byId('settings-quic-url');
const settingsTunnelQuicUrl = byId('settings-tunnel-quic-url');
const settingsTunnelHost = byId('settings-tunnel-host');
const tunnelFields = byId('tunnel-fields');
const settingsSave = byId('settings-save');
const settingsCancel = byId('settings-cancel');

const depthStatusBar = byId('depth-status-bar');
const companyInfo = byId('company-info');
const statsBar = byId('stats-bar');
const volumeBar = byId('volume-bar');
const statPressure = byId('stat-pressure');
const statZscore = byId('stat-zscore');
const statCum100 = byId('stat-cum100');
const statCum20 = byId('stat-cum20');
const statCum5 = byId('stat-cum5');
const statTicks = byId('stat-ticks');
const statVol = byId('stat-vol');
const statVwap = byId('stat-vwap');
const tobBid = byId('tob-bid');
const tobSpread = byId('tob-spread');
const tobAsk = byId('tob-ask');
const luldBar = byId('luld-bar');
const luldUp = byId('luld-up');
const luldDown = byId('luld-down');
const bookBody = byId('book-body');
const tasBody = byId('tas-body');
const spreadDisplay = byId('spread-display');
const updateCount = byId('update-count');

// Page state.
let connected = false;
let lastTradePrice = null;
let lastBids = [];
let lastAsks = [];
let depthDebounceTimer = null;

function noop() {}

function errorText(e) {
  if (typeof e === 'string') return e;
  if (e && typeof e.message === 'string') return e.message;
  return String(e);
}

function asText(value) {
  return value === undefined || value === null ? '' : String(value);
}

function isNumber(v) {
  return typeof v === 'number' && Number.isFinite(v);
}

// Fixed-point text with exactly n decimals; an exact half rounds away from zero, and a negative
// value keeps its sign even when every shown digit is zero ("-0.0"). A missing value reads "--".
function fixed(v, n) {
  return isNumber(v) ? v.toFixed(n) : '--';
}

function fmtPrice(p) {
  return isNumber(p) ? p.toFixed(p >= 1 ? 2 : 4) : '--';
}

function fmtVolume(v) {
  if (!isNumber(v)) return '--';
  if (v >= 1000000) return (v / 1000000).toFixed(1) + 'M';
  if (v >= 1000) return (v / 1000).toFixed(0) + 'K';
  return v.toFixed(0);
}

function td(row, text, cls) {
  const cell = document.createElement('td');
  cell.textContent = text;
  if (cls) cell.className = cls;
  row.appendChild(cell);
  return cell;
}

// ---------------------------------------------------------------------------------------------
// Rendering

// One ladder row: seven cells, each holding one text node, cloned for new rows so that no
// markup is parsed and only the texts are written.
const ladderRowTemplate = (function () {
  const row = document.createElement('tr');
  const classes = ['bid-size', '', 'bid-price', '', 'ask-price', '', 'ask-size'];
  for (let i = 0; i < classes.length; i++) {
    const cell = td(row, i === 3 ? SEPARATOR : '', classes[i]);
    if (!cell.firstChild) cell.appendChild(document.createTextNode(''));
  }
  return row;
})();

// The six written cells of a ladder row, in row order (the separator is fixed).
const LADDER_TEXT_CELLS = [0, 1, 2, 4, 5, 6];
const ROW_STRIDE = 7;  // the colour class, then the six texts

function exchangeName(entry) {
  const name = asText(entry[0]);
  return name === '' ? 'L1' : name;
}

// The ladder as a flat list of rows (ROW_STRIDE entries each): level i pairs the i-th bid level
// with the i-th ask level, takes one row per exchange entry of its longer side (at least one),
// and all its rows share the level's colour.
function ladderModel(bids, asks) {
  const model = [];
  const levels = Math.max(bids.length, asks.length);
  for (let i = 0; i < levels; i++) {
    const bid = bids[i] || null;
    const ask = asks[i] || null;
    const bidEx = bid && Array.isArray(bid.exchanges) ? bid.exchanges : [];
    const askEx = ask && Array.isArray(ask.exchanges) ? ask.exchanges : [];
    const rows = Math.max(bidEx.length, askEx.length, 1);
    const colour = 'price-color-' + (i % NUM_PRICE_COLORS);
    for (let s = 0; s < rows; s++) {
      const b = bidEx[s];
      const a = askEx[s];
      model.push(
        colour,
        b ? asText(b[1]) : '',
        b ? exchangeName(b) : '',
        s === 0 && bid ? fmtPrice(bid.price) : '',
        s === 0 && ask ? fmtPrice(ask.price) : '',
        a ? exchangeName(a) : '',
        a ? asText(a[1]) : '');
    }
  }
  return model;
}

function writeLadderRow(row, model, base) {
  if (row.className !== model[base]) row.className = model[base];
  const cells = row.cells;
  for (let k = 0; k < LADDER_TEXT_CELLS.length; k++) {
    const text = cells[LADDER_TEXT_CELLS[k]].firstChild;
    const value = model[base + 1 + k];
    if (text.data !== value) text.data = value;
  }
}

// Rebuilds the ladder. The whole new ladder is worked out apart from the document first and then
// written in one synchronous step, so the table never shows a partly built book; rows that are
// already on screen are rewritten in place (only changed texts and colours), which keeps the
// browser's style and layout work small for a deep book.
function renderBook(bids, asks) {
  const model = ladderModel(Array.isArray(bids) ? bids : [], Array.isArray(asks) ? asks : []);
  const count = model.length / ROW_STRIDE;
  const rows = bookBody.rows;
  const kept = Math.min(count, rows.length);
  if (count === 0) {
    bookBody.replaceChildren();
    return;
  }
  // No Range here: a live Range stays attached to the document, and is kept up to date by every
  // later change to it, until the engine collects it.
  while (rows.length > count) bookBody.lastChild.remove();
  for (let r = 0; r < kept; r++) writeLadderRow(rows[r], model, r * ROW_STRIDE);
  if (count > kept) {
    const fragment = document.createDocumentFragment();
    for (let r = kept; r < count; r++) {
      const row = ladderRowTemplate.cloneNode(true);
      writeLadderRow(row, model, r * ROW_STRIDE);
      fragment.appendChild(row);
    }
    bookBody.appendChild(fragment);
  }
}

// Writes a text only when it changed: an unchanged text left alone costs the browser no style,
// layout or repaint of its box at the next frame.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setStat(el, text, bull, bear) {
  setText(el, text);
  const cls = bull ? 'stat-value stat-bull' : bear ? 'stat-value stat-bear' : 'stat-value';
  if (el.className !== cls) el.className = cls;
}

function updateStats(p) {
  const pressure = p.pressure;
  setStat(statPressure, fixed(pressure, 2), pressure > 1.05, pressure < 0.95);

  const z = p.pressure_z;
  if (isNumber(z)) {
    setStat(statZscore, (z >= 0 ? '+' : '') + z.toFixed(2), z > 1, z < -1);
  } else {
    setStat(statZscore, '--', false, false);
  }

  function fmtCum(v) {
    return isNumber(v) ? (v >= 0 ? '+' : '') + v.toFixed(1) : '--';
  }
  setStat(statCum100, fmtCum(p.cum100), p.cum100 > 0.5, p.cum100 < -0.5);
  setStat(statCum20, fmtCum(p.cum20), p.cum20 > 0.5, p.cum20 < -0.5);
  setStat(statCum5, fmtCum(p.cum5), p.cum5 > 0.5, p.cum5 < -0.5);

  const up = isNumber(p.upticks) ? p.upticks : 0;
  const down = isNumber(p.downticks) ? p.downticks : 0;
  setStat(statTicks, '\u2191' + up + ' \u2193' + down, up > down + 2, down > up + 2);

  // Volume and VWAP keep their last positive values: an update without them carries 0.
  if (p.total_volume > 0) setStat(statVol, fmtVolume(p.total_volume), false, false);
  if (p.vwap > 0) setStat(statVwap, fmtPrice(p.vwap), false, false);
}

function resetStats() {
  for (const el of [statPressure, statZscore, statCum100, statCum20, statCum5, statTicks, statVol, statVwap]) {
    setStat(el, '--', false, false);
  }
}

function onDepthUpdate(event) {
  const p = (event && event.payload) || {};
  lastBids = Array.isArray(p.bids) ? p.bids : [];
  lastAsks = Array.isArray(p.asks) ? p.asks : [];
  renderBook(lastBids, lastAsks);
  setText(tobBid, p.best_bid === null || p.best_bid === undefined ? '--' : fmtPrice(p.best_bid));
  setText(tobAsk, p.best_ask === null || p.best_ask === undefined ? '--' : fmtPrice(p.best_ask));
  const spread = p.spread;
  const hasSpread = isNumber(spread);
  setText(tobSpread, hasSpread ? spread.toFixed(4) : '--');
  setText(updateCount, 'Updates: ' + asText(p.update_count));
  setText(spreadDisplay, hasSpread ? 'Spread: $' + fmtPrice(spread) : 'Spread: --');
  updateStats(p);
}

// A trade's colour compares its price with the trade before it, so it is settled when the trade
// arrives; the row is written with the next frame. What is kept until then is the row's texts:
// [colour class, time, price, size, exchange].
function tradeRow(p) {
  const price = isNumber(p.price) ? p.price : null;
  let cls = 'tas-flat';
  if (price !== null && lastTradePrice !== null && price !== lastTradePrice) {
    cls = price > lastTradePrice ? 'tas-up' : 'tas-down';
  }
  lastTradePrice = price;
  return [cls, asText(p.time), fmtPrice(price), asText(p.size), asText(p.exchange)];
}

// One trade row: four cells, each holding one text node; the price and size cells carry the
// row's colour class.
const tasRowTemplate = (function () {
  const row = document.createElement('tr');
  for (let i = 0; i < 4; i++) td(row, '', '').appendChild(document.createTextNode(''));
  return row;
})();

function writeTradeRow(row, model) {
  row.className = model[0];
  const cells = row.cells;
  cells[1].className = model[0];
  cells[2].className = model[0];
  for (let k = 0; k < 4; k++) cells[k].firstChild.data = model[k + 1];
}

// The trades since the last frame, oldest first, newest at the top once written. A full list
// reuses its oldest rows for the new trades instead of making rows and dropping old ones: at
// market rates that is hundreds of rows a second, which the engine frees only when it collects
// and which, in WebKit, piled up in the web process's memory.
function renderTrades(models) {
  const fragment = document.createDocumentFragment();
  const rows = tasBody.rows;
  let reusable = Math.max(0, rows.length + models.length - MAX_TAS_ROWS);
  for (let i = models.length - 1; i >= 0; i--) {
    let row;
    if (reusable > 0) {
      row = tasBody.lastChild;
      reusable--;
    } else {
      row = tasRowTemplate.cloneNode(true);
    }
    writeTradeRow(row, models[i]);
    fragment.appendChild(row);
  }
  tasBody.insertBefore(fragment, tasBody.firstChild);
  while (rows.length > MAX_TAS_ROWS) tasBody.lastChild.remove();
}

function companyText(info) {
  const industry = asText(info.industry);
  const category = asText(info.category);
  let text = asText(info.long_name);
  if (industry !== '' || category !== '') text += ' | ' + industry + ' / ' + category;
  return text;
}

function onCompanyInfo(event) {
  companyInfo.textContent = companyText((event && event.payload) || {});
}

function onDepthStatus(event) {
  const text = event ? event.payload : null;
  if (typeof text === 'string' && text !== '') {
    setText(depthStatusBar, text);
    if (depthStatusBar.classList.contains('hidden')) depthStatusBar.classList.remove('hidden');
  } else {
    if (!depthStatusBar.classList.contains('hidden')) depthStatusBar.classList.add('hidden');
    setText(depthStatusBar, '');
  }
}

function clearBandRow() {
  luldBar.style.display = 'none';
  luldUp.textContent = '--';
  luldDown.textContent = '--';
}

function onLuldUpdate(event) {
  const p = (event && event.payload) || {};
  setText(luldUp, fmtPrice(p.limit_up));
  setText(luldDown, fmtPrice(p.limit_down));
  if (luldBar.style.display !== 'flex') luldBar.style.display = 'flex';
}

function onLuldConnectionStatus(event) {
  const on = Boolean(event && event.payload && event.payload.connected);
  const dotClass = 'luld-dot ' + (on ? 'connected' : 'disconnected');
  if (luldDot.className !== dotClass) luldDot.className = dotClass;
  if (!on) clearBandRow();
}

function protocolName(protocol) {
  if (protocol === 'quic') return 'QUIC';
  if (protocol === 'quic-tunnel') return 'Tunnel';
  return 'WebSocket';
}

function showConnectButton(isConnected) {
  connectBtn.textContent = isConnected ? 'Disconnect' : 'Connect';
  connectBtn.className = isConnected ? 'connected' : '';
}

// A new session (its "connected" comes first of all its events) starts with no company line, no
// status text and no band row: what the previous symbol's session showed there is not this one's,
// and the new session's own events fill them again. A disconnect leaves them as they are.
function clearSessionLines() {
  setText(companyInfo, '');
  onDepthStatus(null);
  clearBandRow();
}

function onConnectionStatus(event) {
  const p = (event && event.payload) || {};
  connected = p.connected === true;
  if (connected) clearSessionLines();
  statusDot.className = connected ? 'connected' : 'disconnected';
  statusText.textContent = connected ? protocolName(p.protocol) : 'Disconnected';
  showConnectButton(connected);
  connectBtn.disabled = false;
}

// What arrived since the last frame, written into the page once per frame, by each event's rule
// (the shell's table, `ShellBridge.eventRules`, which also bounds what the shell keeps for the
// page): of an event that replaces the last ("replace") only the latest is applied; one whose
// every instance counts ("append": trades, up to what the list holds) is kept, and so is every
// event that clears or resets ("effect"), in the order they came. So a frame shows what the
// events in arrival order would have shown, at one layout and repaint a frame instead of one an
// event. Each handler runs on its own: one that fails is reported and the others still apply.
const eventRules = (bridge && bridge.eventRules) || {};
const pendingTrades = [];
const pending = [];  // [name, handler, event], in arrival order
let frameRequested = false;

function eventRule(name) {
  const rule = eventRules[name];
  if (rule && (rule.kind === 'replace' || rule.kind === 'append' || rule.kind === 'effect')) return rule;
  return { kind: 'effect', keep: Infinity };
}

function requestFrame() {
  if (frameRequested) return;
  frameRequested = true;
  window.requestAnimationFrame(applyPending);
}

function runHandler(name, handler, arg) {
  try {
    handler(arg);
  } catch (e) {
    console.error('The ' + name + ' handler failed:', e);
  }
}

function applyPending() {
  frameRequested = false;
  if (pendingTrades.length > 0) runHandler('trade-update', renderTrades, pendingTrades.splice(0));
  const due = pending.splice(0);
  for (const [name, handler, event] of due) runHandler(name, handler, event);
}

// An effect followed by one with the same payload leaves what that one leaves, so the earlier
// goes; past the rule's count the oldest go.
function queueEffect(name, handler, event, keep) {
  const text = JSON.stringify(event && event.payload);
  for (let i = pending.length - 1; i >= 0; i--) {
    if (pending[i][0] === name && JSON.stringify(pending[i][2] && pending[i][2].payload) === text) pending.splice(i, 1);
  }
  pending.push([name, handler, event]);
  dropOldest(name, keep);
}

// Past `keep` events of the name, its oldest go.
function dropOldest(name, keep) {
  let count = 0;
  for (const p of pending) if (p[0] === name) count++;
  for (let i = 0; i < pending.length && count > keep; i++) {
    if (pending[i][0] === name) {
      pending.splice(i--, 1);
      count--;
    }
  }
}

function subscribe(name, handler) {
  const rule = eventRule(name);
  const registered = bridge.listen(name, function (event) {
    if (rule.kind === 'replace') {
      const i = pending.findIndex(function (p) { return p[0] === name; });
      if (i >= 0) pending.splice(i, 1);
      pending.push([name, handler, event]);
    } else if (rule.kind === 'effect') {
      queueEffect(name, handler, event, rule.keep);
    } else {
      pending.push([name, handler, event]);
      dropOldest(name, rule.keep);
    }
    requestFrame();
  });
  if (registered && typeof registered.catch === 'function') registered.catch(noop);
}

// Trades: each row's colour is settled as it arrives; the rows are written with the frame, up to
// what the list holds.
function subscribeTrades(name) {
  const rule = eventRule(name);
  const keep = rule.kind === 'append' && rule.keep > 0 ? rule.keep : MAX_TAS_ROWS;
  const registered = bridge.listen(name, function (event) {
    try {
      pendingTrades.push(tradeRow((event && event.payload) || {}));
    } catch (e) {
      console.error('The ' + name + ' handler failed:', e);
      return;
    }
    if (pendingTrades.length > keep) pendingTrades.splice(0, pendingTrades.length - keep);
    requestFrame();
  });
  if (registered && typeof registered.catch === 'function') registered.catch(noop);
}

subscribe('depth-update', onDepthUpdate);
subscribe('connection-status', onConnectionStatus);
subscribe('company-info', onCompanyInfo);
subscribeTrades('trade-update');
subscribe('luld-connection-status', onLuldConnectionStatus);
subscribe('luld-update', onLuldUpdate);
subscribe('depth-status', onDepthStatus);

// ---------------------------------------------------------------------------------------------
// Behaviour

// A command whose answer the page does not use; its failure shows nothing.
function send(command, args) {
  bridge.invoke(command, args).catch(noop);
}

function setStatsRows(visible) {
  const display = visible ? 'flex' : 'none';
  statsBar.style.display = display;
  volumeBar.style.display = display;
}

async function init() {
  try {
    const state = await bridge.invoke('get_state');
    const symbol = state.symbol;
    if (typeof symbol === 'string' && symbol !== '') symbolInput.value = symbol;

    if (isNumber(state.depth)) {
      depthSlider.value = String(state.depth);  // the range control holds it within 10..50
      depthValue.textContent = String(state.depth);
    }

    if (state.connected === true) {
      connected = true;
      statusDot.className = 'connected';
      statusText.textContent = typeof symbol === 'string' && symbol !== '' ? symbol : 'Connected';
      showConnectButton(true);
    }

    if (state.company_info) companyInfo.textContent = companyText(state.company_info);

    if (typeof state.stats_visible === 'boolean') {
      statsCheckbox.checked = state.stats_visible;
      setStatsRows(state.stats_visible);
    }
    if (typeof state.always_on_top === 'boolean') aotCheckbox.checked = state.always_on_top;
    // The band switch lives on the native side; a reloaded page shows it as it stands.
    if (typeof state.luld_enabled === 'boolean') luldCheckbox.checked = state.luld_enabled;
  } catch (e) {
    console.error('init failed:', e);
  }
  if (!connected) symbolInput.focus();
}

async function handleConnect() {
  const symbol = symbolInput.value.trim().toUpperCase();
  if (symbol === '') return;
  symbolInput.value = symbol;
  statusText.textContent = 'Connecting\u2026';
  connectBtn.disabled = true;
  applyPending();  // what arrived before the click is shown, then cleared, as it always was
  lastTradePrice = null;
  tasBody.replaceChildren();
  resetStats();
  try {
    await bridge.invoke('connect', { symbol: symbol, depth: parseInt(depthSlider.value, 10) });
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
    connectBtn.disabled = false;
  }
}

async function handleDisconnect() {
  connectBtn.disabled = true;
  try {
    await bridge.invoke('disconnect');
  } catch (e) {
    statusText.textContent = 'Error: ' + errorText(e);
  }
  connectBtn.disabled = false;
}

// Redraws the ladder from the cached levels at once and sends the depth once the control has
// been still for a moment, so that a drag sends one command.
function changeDepth(depth) {
  depthValue.textContent = String(depth);
  applyPending();
  renderBook(lastBids.slice(0, depth), lastAsks.slice(0, depth));
  if (depthDebounceTimer !== null) clearTimeout(depthDebounceTimer);
  depthDebounceTimer = setTimeout(function () {
    depthDebounceTimer = null;
    send('set_depth', { depth: depth });
  }, DEPTH_DEBOUNCE_MS);
}

function adjustDepth(delta) {
  const current = parseInt(depthSlider.value, 10);
  const next = Math.min(parseInt(depthSlider.max, 10), Math.max(parseInt(depthSlider.min, 10), current + delta));
  if (next === current) return;
  depthSlider.value = String(next);
  changeDepth(next);
}

function closeWindow() {
  send('close_window');
}

// The stored API key never reaches the page: the key field starts empty, tells whether a key is
// stored, and a save changes the key only when one is typed or clearing is asked for.
function fillSettings(s) {
  settingsRemote.value = asText(s.remote);
  const keyStored = s.api_key_set === true || (typeof s.api_key === 'string' && s.api_key !== '');
  settingsApiKey.value = '';
  settingsApiKey.placeholder = keyStored ? 'Key stored; type a new one to replace it' : 'No key stored';
  apiKeyClear.checked = false;
  apiKeyClearRow.style.display = keyStored ? 'flex' : 'none';

  // A protocol that is none of the three choices is kept as a choice of its own, so that a
  // save sends it back unchanged.
  for (const option of Array.from(settingsProtocol.options)) {
    if (option.dataset.stored === 'true') option.remove();
  }
  let protocol = asText(s.protocol);
  if (protocol === '') protocol = 'quic';
  if (!Array.from(settingsProtocol.options).some(function (o) { return o.value === protocol; })) {
    const option = document.createElement('option');
    option.value = protocol;
    option.textContent = protocol;
    option.dataset.stored = 'true';
    settingsProtocol.appendChild(option);
  }
  settingsProtocol.value = protocol;

  settingsQuicUrl.value = asText(s.quic_url);
  settingsTunnelQuicUrl.value = asText(s.tunnel_quic_url);
  settingsTunnelHost.value = asText(s.tunnel_ibkr_host);
  showTunnelFields();
}

function showTunnelFields() {
  tunnelFields.style.display = settingsProtocol.value === 'quic-tunnel' ? 'block' : 'none';
}

async function openSettings() {
  try {
    const settings = await bridge.invoke('get_settings');
    fillSettings(settings || {});
  } catch (e) {
    console.error('get_settings failed:', e);
  }
  settingsOverlay.classList.remove('hidden');
  settingsApiKey.focus();
}

function closeSettings() {
  settingsOverlay.classList.add('hidden');
}

async function saveSettings() {
  settingsSave.disabled = true;
  // The key as typed (not trimmed) replaces the stored one, "" clears it, null keeps it.
  const typedKey = settingsApiKey.value;
  let apiKey = null;
  if (typedKey !== '') apiKey = typedKey;
  else if (apiKeyClear.checked) apiKey = '';
  const args = {
    remote: settingsRemote.value.trim(),
    apiKey: apiKey,
    protocol: settingsProtocol.value,
    quicUrl: settingsQuicUrl.value.trim(),
    tunnelQuicUrl: settingsTunnelQuicUrl.value.trim(),
    tunnelIbkrHost: settingsTunnelHost.value.trim(),
  };
  try {
    await bridge.invoke('save_settings', args);
    settingsApiKey.value = '';
    closeSettings();
  } catch (e) {
    window.alert('Failed to save settings: ' + errorText(e));
  }
  settingsSave.disabled = false;
}

function toggleKeyVisibility() {
  if (settingsApiKey.type === 'password') {
    settingsApiKey.type = 'text';
    apiKeyToggle.title = 'Hide key';
  } else {
    settingsApiKey.type = 'password';
    apiKeyToggle.title = 'Show key';
  }
}

// Fields where "+", "=" and "-" are typed as characters rather than taken as depth keys.
function isTextEntry(el) {
  if (!el) return false;
  if (el.tagName === 'TEXTAREA' || el.isContentEditable) return true;
  return el.tagName === 'INPUT' && (el.type === 'text' || el.type === 'password');
}

symbolInput.addEventListener('keydown', function (e) {
  if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    closeWindow();
    return;
  }
  if (e.key === 'Enter') handleConnect();
});

document.addEventListener('keydown', function (e) {
  if (e.ctrlKey && e.key === ',') {
    e.preventDefault();
    openSettings();
    return;
  }
  if (e.key === 'Escape') {
    if (settingsOverlay.classList.contains('hidden')) openSettings();
    else closeSettings();
    return;
  }
  const focus = document.activeElement;
  if (focus === symbolInput) return;
  if ((e.key === '+' || e.key === '=') && !isTextEntry(focus)) {
    adjustDepth(1);
  } else if (e.key === '-' && !isTextEntry(focus)) {
    adjustDepth(-1);
  } else if (e.ctrlKey && e.key === 'w') {
    e.preventDefault();
    closeWindow();
  }
});

connectBtn.addEventListener('click', function () {
  if (connected) handleDisconnect();
  else handleConnect();
});

depthSlider.addEventListener('input', function () {
  changeDepth(parseInt(depthSlider.value, 10));
});

statsCheckbox.addEventListener('change', function () {
  setStatsRows(statsCheckbox.checked);
  send('set_stats_visible', { visible: statsCheckbox.checked });
});

aotCheckbox.addEventListener('change', function () {
  send('set_always_on_top', { enabled: aotCheckbox.checked });
});

luldCheckbox.addEventListener('change', function () {
  send('set_luld_enabled', { enabled: luldCheckbox.checked });
  if (!luldCheckbox.checked) {
    applyPending();
    clearBandRow();
  }
});

settingsBtn.addEventListener('click', openSettings);
settingsCancel.addEventListener('click', closeSettings);
settingsOverlay.addEventListener('click', function (e) {
  if (e.target === settingsOverlay) closeSettings();
});
settingsSave.addEventListener('click', saveSettings);
settingsProtocol.addEventListener('change', showTunnelFields);
apiKeyToggle.addEventListener('click', toggleKeyVisibility);

init();
