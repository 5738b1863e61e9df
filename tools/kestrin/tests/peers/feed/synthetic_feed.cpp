/*
 * Builds the feed's MessagePack messages from a random stream seeded by the seed and a hash of the
 * symbol. The constructor sets a mid price and fills ten rows per side. initial() encodes the
 * snapshot and, unless the feed is plain, the company, status and band messages. After that,
 * next() draws one number to choose a depth update, trade, RT Volume, band or status message.
 * Every message takes the next value of seq_, and every price comes from mid_, which only depth
 * updates move; trades add to the volume totals that RT Volume reports.
 */
#include "synthetic_feed.hpp"

#include <cmath>
#include <string_view>

#include "support/msgpack_writer.hpp"

namespace kestrin::testing {

namespace {

constexpr std::array<std::string_view, 6> exchanges{"NSDQ", "ARCA", "EDGX", "BATS", "IEX", "NYSE"};
constexpr std::array<std::string_view, 4> statuses{"Depth feed live", "Depth feed recovering",
                                                   "Market maker quotes delayed", "Depth feed live"};

// Rounds to whole cents: 99.996 becomes 100.00. The result is still the nearest double to that
// cent value, not an exact decimal.
double round_cents(double v) { return std::round(v * 100.0) / 100.0; }

// FNV-1a: the same symbol gives the same book in every process and on every platform.
std::uint64_t fnv1a(std::string_view s) {
    // Offset basis and prime of 64-bit FNV-1a. The hash depends only on the bytes, unlike
    // std::hash.
    std::uint64_t h = 1469598103934665603ull;
    for (const char c : s) {
        // The cast stops bytes at 0x80 and above from sign-extending into the high bits where char
        // is signed.
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ull;
    }
    return h;
}

}  // namespace

SyntheticFeed::SyntheticFeed(std::string symbol, std::uint64_t seed)
    : symbol_(std::move(symbol)), rng_(seed ^ fnv1a(symbol_)) {
    // rng_() % 48000 is 0..47999, so mid_ starts between 20.00 and 499.99.
    mid_ = 20.0 + static_cast<double>(rng_() % 48000) / 100.0;  // 20.00 .. 500.00
    for (int side = 0; side < 2; ++side) {
        for (int pos = 0; pos < depth; ++pos)
            rows_[static_cast<std::size_t>(side)][static_cast<std::size_t>(pos)] = fresh_row(side, pos);
    }
}

SyntheticFeed::Row SyntheticFeed::fresh_row(int side, int position) {
    Row r;
    // A row sits 1+position ticks from the mid, plus 0 to 2 more ticks. With mid 100.00, bid
    // position 0 and a draw of 2, the price is 99.97.
    const double offset = tick() * (1 + position) + tick() * static_cast<double>(rng_() % 3);
    r.price = round_cents(side == 0 ? mid_ - offset : mid_ + offset);
    // Sizes run from 100 to 4000 in steps of 100.
    r.size = static_cast<std::int64_t>(100 * (1 + rng_() % 40));
    r.exchange = std::string(exchanges[rng_() % exchanges.size()]);
    r.present = true;
    return r;
}

std::vector<std::vector<std::byte>> SyntheticFeed::initial() {
    std::vector<std::vector<std::byte>> out;
    {
        MsgpackWriter w;
        // Five keys: seq, type and symbol here, then bids and asks from the loop. The count must
        // match the pairs written.
        w.map(5).str("seq").uint(++seq_).kv("type", "snapshot").kv("symbol", symbol_);
        for (int side = 0; side < 2; ++side) {
            w.str(side == 0 ? "bids" : "asks").array(depth);
            for (int pos = 0; pos < depth; ++pos) {
                const auto& r = rows_[static_cast<std::size_t>(side)][static_cast<std::size_t>(pos)];
                w.map(5)
                    .kv_int("position", pos)
                    .kv("side", side == 0 ? "bid" : "ask")
                    .kv_f64("price", r.price)
                    .kv_int("size", r.size)
                    .kv("exchange", r.exchange);
            }
        }
        out.push_back(w.take());
    }
    // A plain feed sends only the snapshot.
    if (plain_) return out;
    {
        MsgpackWriter w;
        // Six pairs: seq, type, symbol, long_name, industry and category.
        w.map(6)
            .str("seq")
            .uint(++seq_)
            .kv("type", "contract_info")
            .kv("symbol", symbol_)
            .kv("long_name", symbol_ + " Synthetic Holdings Inc.")
            .kv("industry", "Technology")
            .kv("category", "Test Data");
        out.push_back(w.take());
    }
    out.push_back(status());
    if (bands_) out.push_back(band());
    return out;
}

std::vector<std::byte> SyntheticFeed::next() {
    // 0..69 gives a depth update (70%), 70..84 a trade, 85..94 RT Volume, 95..97 a band and 98..99
    // a status. Without bands, or on a plain feed, those last two fall back to depth updates.
    const auto roll = rng_() % 100;
    if (roll < 70) return depth_update();
    if (roll < 85) return trade();
    if (roll < 95) return rt_volume();
    if (roll < 98) return bands_ ? band() : depth_update();
    return plain_ ? depth_update() : status();
}

std::vector<std::byte> SyntheticFeed::depth_update() {
    // The mid price drifts a tick at a time; rows follow it.
    const auto drift = rng_() % 10;
    if (drift == 0) mid_ = round_cents(mid_ + tick());
    if (drift == 1) mid_ = round_cents(std::max(1.0, mid_ - tick()));
    const int side = static_cast<int>(rng_() % 2);
    const int pos = static_cast<int>(rng_() % depth);
    auto& row = rows_[static_cast<std::size_t>(side)][static_cast<std::size_t>(pos)];
    int operation = 1;  // update
    // Drawn on every call, even when unused, so the stream advances the same way whichever branch
    // runs.
    const auto what = rng_() % 10;
    // A deleted row comes back as an insert (operation 0) at its position. Otherwise one time in
    // ten deletes it (operation 2), and the rest update price and size but keep the exchange.
    if (!row.present) {
        row = fresh_row(side, pos);
        operation = 0;
    } else if (what == 0) {
        row.present = false;
        operation = 2;
    } else {
        const auto fresh = fresh_row(side, pos);
        row.price = fresh.price;
        row.size = fresh.size;
    }
    MsgpackWriter w;
    w.map(9)
        .str("seq")
        .uint(++seq_)
        .kv("type", "depth")
        .kv("symbol", symbol_)
        .kv_int("position", pos)
        .kv_int("operation", operation)
        .kv("side", side == 0 ? "bid" : "ask")
        .kv_f64("price", row.price)
        .kv_int("size", operation == 2 ? 0 : row.size)
        .kv("exchange", row.exchange);
    return w.take();
}

std::vector<std::byte> SyntheticFeed::trade() {
    const double price = round_cents(mid_ + tick() * (static_cast<double>(rng_() % 5) - 2.0));
    const auto size = static_cast<std::int64_t>(1 + rng_() % 500);
    volume_ += static_cast<double>(size);
    notional_ += price * static_cast<double>(size);
    // Uses seq_ before this message's increment. secs runs from 34200 to 57599, printed as
    // 09:30:00 to 15:59:59; seq_ 0 gives 09:30:00.
    const auto secs = 34200 + (seq_ % 23400);
    char time[16];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", static_cast<unsigned>(secs / 3600),
                  static_cast<unsigned>(secs / 60 % 60), static_cast<unsigned>(secs % 60));
    MsgpackWriter w;
    w.map(7)
        .str("seq")
        .uint(++seq_)
        .kv("type", "trade")
        .kv("symbol", symbol_)
        .kv("time", time)
        .kv_f64("price", price)
        .kv_int("size", size)
        .kv("exchange", exchanges[rng_() % exchanges.size()]);
    return w.take();
}

std::vector<std::byte> SyntheticFeed::rt_volume() {
    // With no trade yet, 100 shares at the mid are seeded, so the division has a nonzero volume
    // and the vwap starts at the mid.
    if (volume_ == 0.0) {
        volume_ = 100.0;
        notional_ = mid_ * 100.0;
    }
    MsgpackWriter w;
    w.map(5)
        .str("seq")
        .uint(++seq_)
        .kv("type", "rt_volume")
        .kv("symbol", symbol_)
        .kv_f64("total_volume", volume_)
        .kv_f64("vwap", round_cents(notional_ / volume_));
    return w.take();
}

std::vector<std::byte> SyntheticFeed::status() {
    MsgpackWriter w;
    w.map(4)
        .str("seq")
        .uint(++seq_)
        .kv("type", "depth_status")
        .kv("symbol", symbol_)
        .kv("message", statuses[rng_() % statuses.size()]);
    return w.take();
}

std::vector<std::byte> SyntheticFeed::band() {
    MsgpackWriter w;
    // Bands sit 5% either side of the mid: mid 100.00 gives 105.00 and 95.00. The sixth pair is
    // the indicator, written as nil.
    w.map(6)
        .str("seq")
        .uint(++seq_)
        .kv("type", "luld")
        .kv("symbol", symbol_)
        .kv_f64("limit_up", round_cents(mid_ * 1.05))
        .kv_f64("limit_down", round_cents(mid_ * 0.95))
        .str("indicator")
        .nil();
    return w.take();
}

}  // namespace kestrin::testing
