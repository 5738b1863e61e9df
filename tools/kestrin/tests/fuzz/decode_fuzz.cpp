// libFuzzer target: decode_envelope on arbitrary bytes. Besides the sanitizers' checks, every
// decoded message is checked for a few properties that hold for any input.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "kestrin/relay.hpp"
#include "msgpack/reader.hpp"
#include "relay_passes.hpp"

namespace {

using kestrin::relay::L2Envelope;
using kestrin::relay::SnapshotEntry;

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "decode_fuzz: invariant broken: %s\n", what);
        std::abort();
    }
}

// Every field of a decoded message as one text (doubles by their bits), plus checks on the way.
struct Digest {
    std::string out;
    std::size_t rows = 0;

    void text(const std::string& s) {
        require(kestrin::msgpack::is_valid_utf8({reinterpret_cast<const std::byte*>(s.data()), s.size()}),
                "decoded text is not UTF-8");
        out += s;
        out += '\x1f';
    }
    void number(double v) { bits(&v, sizeof v); }
    void number(std::int64_t v) { bits(&v, sizeof v); }
    void number(std::int32_t v) { bits(&v, sizeof v); }
    void bits(const void* p, std::size_t n) { out.append(static_cast<const char*>(p), n); }
    void list(const std::vector<SnapshotEntry>& entries) {
        rows += entries.size();
        number(static_cast<std::int64_t>(entries.size()));
        for (const auto& e : entries) {
            number(e.position);
            text(e.side);
            number(e.price);
            number(e.size);
            text(e.exchange);
        }
    }
};

Digest digest(const L2Envelope& e) {
    Digest d;
    d.number(static_cast<std::int64_t>(e.seq));
    d.number(static_cast<std::int64_t>(e.message.index()));
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            namespace r = kestrin::relay;
            d.text(m.symbol);
            if constexpr (std::is_same_v<M, r::DepthMsg>) {
                d.number(m.position);
                d.number(m.operation);
                d.text(m.side);
                d.number(m.price);
                d.number(m.size);
                d.text(m.exchange);
            } else if constexpr (std::is_same_v<M, r::TradeMsg>) {
                d.text(m.time);
                d.number(m.price);
                d.number(m.size);
                d.text(m.exchange);
            } else if constexpr (std::is_same_v<M, r::RtVolumeMsg>) {
                d.number(m.total_volume);
                d.number(m.vwap);
            } else if constexpr (std::is_same_v<M, r::ContractInfoMsg>) {
                d.text(m.long_name);
                d.text(m.industry);
                d.text(m.category);
            } else if constexpr (std::is_same_v<M, r::SnapshotMsg>) {
                d.list(m.bids);
                d.list(m.asks);
            } else if constexpr (std::is_same_v<M, r::DepthStatusMsg>) {
                d.text(m.message);
            } else {
                d.number(m.limit_up);
                d.number(m.limit_down);
                if (m.indicator) d.text(*m.indicator);
                d.number(static_cast<std::int32_t>(m.indicator.has_value()));
            }
        },
        e.message);
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::byte> input(reinterpret_cast<const std::byte*>(data), size);
    const auto result = kestrin::relay::decode_envelope(input);
    // The one-pass path and the full passes agree: the same error text or the same message.
    const auto by_passes = kestrin::relay::detail::decode_envelope_by_passes(input);
    require(result.ok() == by_passes.ok(), "one pass and full passes disagree on success");
    if (!result) {
        require(!result.error().empty(), "empty error text");
        require(result.error() == by_passes.error(), "one pass and full passes report different errors");
        return 0;
    }
    const Digest first = digest(*result);
    require(digest(*by_passes).out == first.out, "one pass and full passes decode different messages");
    // Each row takes at least five bytes of input (an array header and four values).
    require(first.rows * 5 <= size, "more rows than the input can hold");

    // Bytes after the message change nothing, and decoding keeps no state between calls.
    std::vector<std::byte> longer(input.begin(), input.end());
    longer.push_back(std::byte{0xc1});
    const auto again = kestrin::relay::decode_envelope(longer);
    require(again.ok(), "trailing byte changed the outcome");
    require(digest(*again).out == first.out, "trailing byte changed the message");
    return 0;
}
