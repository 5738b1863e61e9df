// A synthetic, changing order book for any symbol, as encoded relay messages: depth rows across
// several exchanges, trades, RT Volume, company information, status texts and limit-up/limit-
// down bands, with increasing sequence numbers. Transport-neutral: the QUIC and the WebSocket
// test relays send the same bytes. Deterministic for a given symbol and seed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace kestrin::testing {

class SyntheticFeed {
public:
    static constexpr int depth = 10;  // rows per side

    SyntheticFeed(std::string symbol, std::uint64_t seed);

    // What a relay sends right after a subscription: a snapshot of both sides, the company
    // information, a status text and, when bands were asked for, a band.
    std::vector<std::vector<std::byte>> initial();

    // The next change: mostly depth updates (inserts, updates, deletes), then trades and RT
    // Volume, now and then a status text or (when bands were asked for) a new band.
    std::vector<std::byte> next();

    // Bands go out only to a client that asked for them (its band subscription), as a relay
    // does; off at first, and never for a plain feed.
    void set_bands(bool on) { bands_ = on && !plain_; }
    // A plain feed is a symbol the relay knows nothing more of than its book and trades: no
    // company information, no status texts and no bands.
    void set_plain(bool on) {
        plain_ = on;
        if (on) bands_ = false;
    }
    bool bands() const { return bands_; }
    bool plain() const { return plain_; }
    // The current band, for a band subscription that comes after the initial messages.
    std::vector<std::byte> band();

    const std::string& symbol() const { return symbol_; }
    std::uint64_t last_seq() const { return seq_; }

private:
    struct Row {
        double price = 0.0;
        std::int64_t size = 0;
        std::string exchange;
        bool present = false;
    };

    std::vector<std::byte> depth_update();
    std::vector<std::byte> trade();
    std::vector<std::byte> rt_volume();
    std::vector<std::byte> status();
    Row fresh_row(int side, int position);
    double tick() const { return 0.01; }

    std::string symbol_;
    std::mt19937_64 rng_;
    std::uint64_t seq_ = 0;
    bool bands_ = false;
    bool plain_ = false;
    double mid_ = 100.0;
    double volume_ = 0.0;
    double notional_ = 0.0;
    std::array<std::array<Row, depth>, 2> rows_{};  // [0] bids, [1] asks
};

}  // namespace kestrin::testing
