// Render benchmark of the page (not a test): the time the page takes for one "depth-update" at
// depth 50 with 3 exchanges on every level of both sides, in headless Chromium, measured inside
// the page from the event handler's start until style and layout of the new ladder are done.
//
//   node tools/kestrin-gui/tests/bench/render_bench.mjs [iterations]
//
// Prints the median, the 90th percentile and the maximum in milliseconds. Target: under 4 ms.
import { launchBrowser, openPage, depthPayload, level } from '../page/harness.mjs';

const iterations = Number(process.argv[2] || 300);
const DEPTH = 50;
const EXCHANGES = ['NSDQ', 'ARCA', 'EDGX', 'BATS', 'IEX', 'MEMX'];

// Payloads whose sizes, prices and venues change from one update to the next, as a live book does.
function payload(seed) {
  const bids = [];
  const asks = [];
  for (let i = 0; i < DEPTH; i++) {
    const ex = (k) => [EXCHANGES[(i + k + seed) % EXCHANGES.length], 100 * (3 - k) + ((seed * 7 + i) % 97)];
    bids.push(level(25.5 - i * 0.01 - (seed % 3) * 0.01, [ex(0), ex(1), ex(2)]));
    asks.push(level(25.51 + i * 0.01 + (seed % 3) * 0.01, [ex(0), ex(1), ex(2)]));
  }
  return depthPayload({
    bids,
    asks,
    best_bid: bids[0].price,
    best_ask: asks[0].price,
    spread: asks[0].price - bids[0].price,
    update_count: seed,
    pressure: 1 + (seed % 10) / 50,
    pressure_z: (seed % 7) - 3,
    cum100: (seed % 11) - 5,
    cum20: (seed % 5) - 2,
    cum5: (seed % 3) - 1,
    upticks: seed % 9,
    downticks: (seed * 3) % 9,
    total_volume: 1234567 + seed,
    vwap: 25.5,
  });
}

const browser = await launchBrowser();
try {
  const h = await openPage(browser, { viewport: { width: 760, height: 450 } });
  const payloads = Array.from({ length: 16 }, (_, i) => payload(i + 1));
  const times = await h.page.evaluate(([list, n]) => {
    const out = [];
    // Warm-up: the first renders pay for compilation and style caches.
    for (let i = 0; i < 30; i++) {
      window.__stub.emit('depth-update', list[i % list.length]);
      void document.body.offsetHeight;
    }
    // The events arrive parsed; copying is left out of the timing like the bridge's own parse.
    const parsed = list.map((p) => JSON.parse(JSON.stringify(p)));
    for (let i = 0; i < n; i++) {
      const p = parsed[i % parsed.length];
      const t0 = performance.now();
      window.__stub.deliver('depth-update', p);
      window.__stub.frame();
      void document.body.offsetHeight;  // style and layout of the new ladder
      out.push(performance.now() - t0);
    }
    return out;
  }, [payloads, iterations]);
  const rows = await h.page.locator('#book-body tr').count();
  times.sort((a, b) => a - b);
  const q = (f) => times[Math.min(times.length - 1, Math.floor(f * times.length))];
  console.log(`depth-update at depth ${DEPTH}, 3 exchanges a level (${rows} ladder rows), ${times.length} renders:`);
  console.log(`  median ${q(0.5).toFixed(2)} ms, p90 ${q(0.9).toFixed(2)} ms, max ${times[times.length - 1].toFixed(2)} ms (target < 4 ms)`);
  await h.close();
} finally {
  await browser.close();
}
