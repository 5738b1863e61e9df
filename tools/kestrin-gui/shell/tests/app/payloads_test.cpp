#include "app/payloads.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "app/events.hpp"
#include "recording_app.hpp"

namespace kestrin_gui {
namespace {

using kestrin::book::AggregatedLevel;
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(PayloadJson, ConnectionStatus) {
    EXPECT_EQ(to_json(ConnectionStatusPayload{true, "ABAT", 10, "quic-tunnel"}),
              R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic-tunnel"})");
    // Never a symbol, disconnected: nulls, but ibkr_rows is still there.
    EXPECT_EQ(to_json(ConnectionStatusPayload{false, std::nullopt, -3, std::nullopt}),
              R"({"connected":false,"symbol":null,"ibkr_rows":-3,"protocol":null})");
}

TEST(PayloadJson, LuldConnectionStatus) {
    EXPECT_EQ(to_json(LuldConnectionStatusPayload{true}), R"({"connected":true})");
    EXPECT_EQ(to_json(LuldConnectionStatusPayload{false}), R"({"connected":false})");
}

TEST(PayloadJson, CompanyInfoTextsSurviveEscaping) {
    EXPECT_EQ(to_json(CompanyInfoPayload{"Say \"Hi\" \\ Co\nLtd", "", "Tech/AI"}),
              R"({"long_name":"Say \"Hi\" \\ Co\nLtd","industry":"","category":"Tech/AI"})");
}

TEST(PayloadJson, TradeUpdate) {
    EXPECT_EQ(to_json(TradeUpdatePayload{"09:30:01", 12.5, 300, "ARCA"}),
              R"({"time":"09:30:01","price":12.5,"size":300,"exchange":"ARCA"})");
    // A price that is not a number is null; the other keys are unchanged.
    EXPECT_EQ(to_json(TradeUpdatePayload{"t", nan, -7, "X"}), R"({"time":"t","price":null,"size":-7,"exchange":"X"})");
}

TEST(PayloadJson, LuldUpdate) {
    EXPECT_EQ(to_json(LuldUpdatePayload{"ABAT", 12.34, 10.1, std::nullopt}),
              R"({"symbol":"ABAT","limit_up":12.34,"limit_down":10.1,"indicator":null})");
    EXPECT_EQ(to_json(LuldUpdatePayload{"ABAT", nan, -inf, std::nullopt}),
              R"({"symbol":"ABAT","limit_up":null,"limit_down":null,"indicator":null})");
}

TEST(PayloadJson, DepthStatusIsAJsonString) {
    EXPECT_EQ(to_json(std::string_view("")), R"("")");
    EXPECT_EQ(to_json(std::string_view("Depth: \"lagging\"\t")), R"("Depth: \"lagging\"\t")");
}

TEST(PayloadJson, DepthUpdateWithLevels) {
    DepthUpdatePayload p;
    p.bids = {AggregatedLevel{10.5, 300, {{"ARCA", 200}, {"NSDQ", 100}}}, AggregatedLevel{10.0, 5, {{"", 5}}}};
    p.asks = {AggregatedLevel{11.0, 1, {{"BATS", 1}}}};
    p.spread = 0.5;
    p.best_bid = 10.5;
    p.best_ask = 11.0;
    p.update_count = 42;
    p.pressure = 305.0;
    p.pressure_z = std::nullopt;
    p.cum100 = 0.25;
    p.cum20 = -0.5;
    p.cum5 = 0.0;
    p.upticks = 3;
    p.downticks = 0;
    p.total_volume = 1e16;
    p.vwap = 10.75;
    EXPECT_EQ(to_json(p), R"({"bids":[{"price":10.5,"total_size":300,"exchanges":[["ARCA",200],["NSDQ",100]]},)"
                          R"({"price":10.0,"total_size":5,"exchanges":[["",5]]}],)"
                          R"("asks":[{"price":11.0,"total_size":1,"exchanges":[["BATS",1]]}],)"
                          R"("spread":0.5,"best_bid":10.5,"best_ask":11.0,"update_count":42,"pressure":305.0,)"
                          R"("pressure_z":null,"cum100":0.25,"cum20":-0.5,"cum5":0.0,"upticks":3,"downticks":0,)"
                          R"("total_volume":1e+16,"vwap":10.75})");
}

TEST(PayloadJson, EmptyBook) {
    DepthUpdatePayload p;
    p.pressure_z = 0.0;
    EXPECT_EQ(to_json(p), R"({"bids":[],"asks":[],"spread":null,"best_bid":null,"best_ask":null,"update_count":0,)"
                          R"("pressure":1.0,"pressure_z":0.0,"cum100":0.0,"cum20":0.0,"cum5":0.0,"upticks":0,)"
                          R"("downticks":0,"total_volume":0.0,"vwap":0.0})");
}

// Floats: shortest round-trip digits; positional for decimal exponents -5..15, else exponent form.
TEST(PayloadJson, FloatForms) {
    struct Case {
        double value;
        const char* json;
    };
    const Case cases[] = {
        {1e16, "1e+16"},
        {1e15, "1000000000000000.0"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {0.00123, "0.00123"},
        {2.5e-7, "2.5e-7"},
        {-1234.5678, "-1234.5678"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {5e-324, "5e-324"},
        {123456789012345.6, "123456789012345.6"},
        {inf, "null"},
        {nan, "null"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_json(TradeUpdatePayload{"", c.value, 0, ""}),
                  std::string(R"({"time":"","price":)") + c.json + R"(,"size":0,"exchange":""})")
            << c.json;
    }
}

TEST(PayloadJson, TextEscapes) {
    struct Case {
        std::string text;
        const char* json;
    };
    const Case cases[] = {
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {std::string(1, '\0'), R"("\u0000")"},
        {"a/b", R"("a/b")"},
        {"\x7f", "\"\x7f\""},
        {"Zürich \u2014 株", "\"Zürich \u2014 株\""},
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // invalid UTF-8 becomes U+FFFD
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(std::string_view(c.text)), c.json) << c.json;
}

TEST(EmitEvent, SendsNameAndPayloadOrRejectsTheName) {
    boost::asio::io_context ctx;
    testing::RecordingAppHandle app(ctx.get_executor());
    EXPECT_TRUE(emit_connection_status(app, {true, "ABAT", 10, "ws"}).ok());
    EXPECT_TRUE(emit_luld_connection_status(app, false).ok());
    EXPECT_TRUE(emit_event(app, event::depth_status, std::string_view("")).ok());

    const auto bad = emit_event(app, "depth update", CompanyInfoPayload{});
    EXPECT_FALSE(bad.ok());
    EXPECT_EQ(app.events(),
              (std::vector<testing::RecordedEvent>{
                  {"connection-status", R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})"},
                  {"luld-connection-status", R"({"connected":false})"},
                  {"depth-status", R"("")"},
              }));
}

}  // namespace
}  // namespace kestrin_gui
