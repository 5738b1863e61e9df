/*
 * Checks the synthetic feed by decoding everything it produces with decode_envelope. A feed is
 * built from a symbol and a seed. initial() gives the opening messages with seq counting from 1,
 * next() gives one change at a time continuing from last_seq(), and set_bands decides whether band
 * (luld) messages appear in either. Kinds are compared through the index of the decoded variant,
 * and the same symbol and seed must give the same bytes.
 */
#include "synthetic_feed.hpp"

#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "kestrin/relay.hpp"

namespace kestrin::testing {
namespace {

using namespace kestrin::relay;

// The opening messages are, in order, a snapshot, contract_info, depth_status and, only with bands
// on, a luld message; the snapshot has SyntheticFeed::depth rows on each side.
TEST(SyntheticFeed, InitialMessagesDecodeToABookTheCompanyAStatusAndABandOnlyWhenAskedFor) {
    const struct {
        bool bands;
        std::vector<std::size_t> kinds;
    } cases[] = {
        {true, {4, 3, 5, 6}},  // snapshot, contract_info, depth_status, luld
        {false, {4, 3, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bands ? "bands asked for" : "no bands asked for");
        SyntheticFeed feed("ACME", 7);
        feed.set_bands(c.bands);
        const auto initial = feed.initial();
        std::vector<std::size_t> kinds;
        // Starts at 0 so the first message must carry seq 1.
        std::uint64_t seq = 0;
        for (const auto& bytes : initial) {
            auto env = decode_envelope(bytes);
            ASSERT_TRUE(env.ok()) << env.error();
            EXPECT_EQ(env->seq, ++seq);
            kinds.push_back(env->message.index());
        }
        EXPECT_EQ(kinds, c.kinds);

        // The snapshot is the first opening message, as the kinds above show.
        const auto snapshot = std::get<SnapshotMsg>(decode_envelope(initial[0])->message);
        EXPECT_EQ(snapshot.symbol, "ACME");
        ASSERT_EQ(snapshot.bids.size(), static_cast<std::size_t>(SyntheticFeed::depth));
        ASSERT_EQ(snapshot.asks.size(), static_cast<std::size_t>(SyntheticFeed::depth));
        EXPECT_LT(snapshot.bids[0].price, snapshot.asks[0].price);  // not crossed
        for (const auto& row : snapshot.bids) {
            EXPECT_EQ(row.side, "bid");
            EXPECT_GT(row.size, 0);
            EXPECT_FALSE(row.exchange.empty());
        }
    }
}

// Two thousand changes must include every change kind and never a contract_info or snapshot; a set
// is used, so order and counts do not matter.
TEST(SyntheticFeed, ChangesCoverEveryKindWithIncreasingSeqAndBandsOnlyWhenAskedFor) {
    const struct {
        bool bands;
        std::set<std::size_t> kinds;
    } cases[] = {
        {true, {0, 1, 2, 5, 6}},  // depth, trade, rt_volume, status, band
        {false, {0, 1, 2, 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bands ? "bands asked for" : "no bands asked for");
        SyntheticFeed feed("XYZ", 3);
        feed.set_bands(c.bands);
        (void)feed.initial();
        std::set<std::size_t> kinds;
        std::uint64_t last = feed.last_seq();
        for (int i = 0; i < 2000; ++i) {
            auto env = decode_envelope(feed.next());
            ASSERT_TRUE(env.ok()) << env.error();
            // Each change takes the seq after the one before, starting right after last_seq().
            EXPECT_EQ(env->seq, last + 1);
            last = env->seq;
            kinds.insert(env->message.index());
            // Every message kind has a symbol, so the generic lambda checks it whichever kind was
            // decoded.
            std::visit([](const auto& m) { EXPECT_EQ(m.symbol, "XYZ"); }, env->message);
        }
        EXPECT_EQ(kinds, c.kinds);
    }
}

// Two feeds with one symbol and seed give the same opening messages and the same first 50 changes,
// while another seed changes the opening messages.
TEST(SyntheticFeed, SameSymbolAndSeedGiveTheSameBytes) {
    SyntheticFeed a("ACME", 11);
    SyntheticFeed b("ACME", 11);
    SyntheticFeed c("ACME", 12);
    EXPECT_EQ(a.initial(), b.initial());
    EXPECT_NE(SyntheticFeed("ACME", 11).initial(), c.initial());
    for (int i = 0; i < 50; ++i) EXPECT_EQ(a.next(), b.next());
}

}  // namespace
}  // namespace kestrin::testing
