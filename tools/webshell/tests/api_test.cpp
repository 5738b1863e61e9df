// The engine-neutral pieces of the shell: page policy, page-access checks, versions, event names,
// command arguments, the events held for a page that does not listen yet.
#include <algorithm>
#include <deque>
#include <initializer_list>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "webshell/access.hpp"
#include "webshell/app_handle.hpp"
#include "webshell/command_args.hpp"
#include "webshell/context.hpp"
#include "webshell/event_hold.hpp"

namespace webshell {
namespace {

const ScriptHash script_a{ScriptHash::Kind::Script, "'sha256-A='"};
const ScriptHash script_b{ScriptHash::Kind::Script, "'sha256-B='"};
const ScriptHash style_c{ScriptHash::Kind::Style, "'sha256-C='"};

TEST(PagePolicy, HashesJoinTheScriptAndStyleSources) {
    struct Case {
        const char* configured;
        std::vector<ScriptHash> hashes;
        const char* expected;
    };
    const Case cases[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline';",
         {script_a, script_b},
         "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A=' 'sha256-B=';"},
        {"default-src 'self'; script-src 'self' https://x",
         {script_a},
         "default-src 'self'; script-src 'self' https://x 'sha256-A=';"},
        {"default-src 'none'; SCRIPT-SRC 'self';;", {script_a}, "default-src 'none'; SCRIPT-SRC 'self' 'sha256-A=';"},
        {"default-src 'self'", {style_c}, "default-src 'self'; style-src 'self' 'sha256-C=';"},
        {"default-src 'self';", {}, "default-src 'self';"},
        // Only the first of two script directives counts, so the hashes go there.
        {"script-src 'self'; script-src 'none'", {script_a}, "script-src 'self' 'sha256-A='; script-src 'none';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(page_policy(c.configured, c.hashes), c.expected);
    }
}

// The grant an application of one window gives its page: the event subscription and three window
// commands, for pages of its own assets in the window "main".
AccessControl page_grant() {
    return {
        "main",
        {"plugin:event|listen", "plugin:window|close", "plugin:window|set_always_on_top", "plugin:window|set_title"}};
}

TEST(AccessRules, OnlyTheGrantedCommandsInTheGrantedWindowAndEveryRefusalNamesCommandAndWindow) {
    const AccessControl access = page_grant();
    struct Case {
        const char* key;
        ExecutionContext origin;
        const char* window;
        const char* refusal;  // nullptr: allowed
    };
    const auto L = ExecutionContext::Local;
    const auto R = ExecutionContext::Remote;
    const Case cases[] = {
        {"plugin:event|listen", L, "main", nullptr},
        {"plugin:window|close", L, "main", nullptr},
        {"plugin:window|set_title", L, "main", nullptr},
        {"plugin:window|set_always_on_top", L, "main", nullptr},
        // Commands of the shell outside the grant, and commands it does not have.
        {"plugin:event|unlisten", L, "main", "Command plugin:event|unlisten is not allowed for window main"},
        {"plugin:window|maximize", L, "main", "Command plugin:window|maximize is not allowed for window main"},
        {"plugin:window|minimize", L, "main", "Command plugin:window|minimize is not allowed for window main"},
        {"plugin:window|explode", L, "main", "Command plugin:window|explode is not allowed for window main"},
        // Keys that only look like a granted one.
        {"plugin:window|set_titles", L, "main", "Command plugin:window|set_titles is not allowed for window main"},
        {"plugin:window|set_title ", L, "main", "Command plugin:window|set_title  is not allowed for window main"},
        {"plugin:Window|set_title", L, "main", "Command plugin:Window|set_title is not allowed for window main"},
        {"plugin:event|close", L, "main", "Command plugin:event|close is not allowed for window main"},
        {"plugin:", L, "main", "Command plugin: is not allowed for window main"},
        // Any other window, however close its label.
        {"plugin:window|set_title", L, "other", "Command plugin:window|set_title is not allowed for window other"},
        {"plugin:window|set_title", L, "main2", "Command plugin:window|set_title is not allowed for window main2"},
        {"plugin:window|set_title", L, "Main", "Command plugin:window|set_title is not allowed for window Main"},
        {"plugin:window|set_title", L, "mai", "Command plugin:window|set_title is not allowed for window mai"},
        {"plugin:event|listen", L, "*", "Command plugin:event|listen is not allowed for window *"},
        {"plugin:event|listen", L, "", "Command plugin:event|listen is not allowed for window "},
        // A page that is not the application's own, even in the granted window.
        {"plugin:event|listen", R, "main", "Command plugin:event|listen is not allowed for window main"},
        {"plugin:window|close", R, "main", "Command plugin:window|close is not allowed for window main"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + c.window);
        const auto st = access.check(c.key, c.origin, c.window);
        if (c.refusal == nullptr) {
            EXPECT_TRUE(st.ok()) << st.error();
        } else {
            ASSERT_FALSE(st.ok());
            EXPECT_EQ(st.error(), c.refusal);
        }
    }
}

TEST(AccessRules, RulesWithoutAGrantRefuseEverything) {
    const AccessControl none;
    for (const char* key : {"plugin:event|listen", "plugin:window|close", "plugin:window|set_title"}) {
        const auto st = none.check(key, ExecutionContext::Local, "main");
        ASSERT_FALSE(st.ok()) << key;
        EXPECT_EQ(st.error(), "Command " + std::string(key) + " is not allowed for window main");
    }
}

TEST(SemVer, ParsesTheThreeNumbersAndTheOptionalParts) {
    EXPECT_EQ(parse_semver("0.1.0").value(), (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(parse_semver("10.20.30-rc.1+build.5").value(), (SemVer{10, 20, 30, "rc.1", "build.5"}));
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3",
                            "1.2.3-a..b", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad).ok());
    }
}

TEST(EventNames, LettersDigitsAndFourMarks) {
    for (const char* good : {"depth-update", "a/b:c_d", "Ünïcødé", "事件", "x1"}) {
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "has space", "semi;colon", "quote\"", "dot.name", "\xff", "tab\t"}) {
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    }
}

TEST(CommandArgs, DecodesEachKindAndNamesCommandAndKeyInErrors) {
    const CommandArgs args("connect",
                           R"({"symbol":"abat","depth":20,"big":18446744073709551615,"on":true,"key":null,
                               "neg":-1,"frac":12.5,"whole_float":12.0,"exp":1e3,"text":"20","arr":[],"obj":{},
                               "huge":18446744073709551616})");
    EXPECT_EQ(args.text("symbol").value(), "abat");
    EXPECT_EQ(args.unsigned_integer("depth").value(), 20u);
    EXPECT_EQ(args.unsigned_integer("big").value(), 18446744073709551615u);
    EXPECT_TRUE(args.boolean("on").value());
    EXPECT_EQ(args.nullable_text("key").value(), std::nullopt);
    EXPECT_EQ(args.nullable_text("symbol").value(), std::optional<std::string>("abat"));

    struct Case {
        kestrin::Status outcome;
        const char* error;
    };
    auto status = [](const auto& r) -> kestrin::Status {
        if (r) return kestrin::Ok{};
        return kestrin::make_error(r.error());
    };
    const Case cases[] = {
        {status(args.text("missing")), "command connect missing required key missing"},
        {status(args.unsigned_integer("neg")),
         "invalid args `neg` for command `connect`: invalid value: integer `-1`, expected u64"},
        {status(args.unsigned_integer("frac")),
         "invalid args `frac` for command `connect`: invalid type: floating point `12.5`, expected u64"},
        {status(args.unsigned_integer("whole_float")),
         "invalid args `whole_float` for command `connect`: invalid type: floating point `12.0`, expected u64"},
        {status(args.unsigned_integer("exp")),
         "invalid args `exp` for command `connect`: invalid type: floating point `1000.0`, expected u64"},
        {status(args.unsigned_integer("huge")),
         "invalid args `huge` for command `connect`: invalid type: floating point `1.8446744073709552e+19`, "
         "expected u64"},
        {status(args.unsigned_integer("text")),
         "invalid args `text` for command `connect`: invalid type: string \"20\", expected u64"},
        {status(args.text("depth")),
         "invalid args `depth` for command `connect`: invalid type: integer `20`, expected a string"},
        {status(args.text("key")), "invalid args `key` for command `connect`: invalid type: null, expected a string"},
        {status(args.boolean("arr")),
         "invalid args `arr` for command `connect`: invalid type: sequence, expected a boolean"},
        {status(args.nullable_text("obj")),
         "invalid args `obj` for command `connect`: invalid type: map, expected a string or null"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.outcome);
        EXPECT_EQ(c.outcome.error(), c.error);
    }
}

TEST(CommandArgs, ArgumentsThatAreNoObjectHaveNoKeys) {
    for (const char* json : {"null", "[1,2]", "\"depth\"", "7", "", "{not json", "{\"depth\":"}) {
        SCOPED_TRACE(json);
        const CommandArgs args("set_depth", json);
        auto depth = args.unsigned_integer("depth");
        ASSERT_FALSE(depth);
        EXPECT_EQ(depth.error(), "command set_depth missing required key depth");
    }
}

// A batch of events as the shell's queue holds them: name and JSON payload text.
std::deque<EventHold::Event> batch(std::initializer_list<std::pair<const char*, const char*>> events) {
    std::deque<EventHold::Event> out;
    for (const auto& [name, payload] : events) out.emplace_back(name, payload);
    return out;
}

// One drain that the page answers at once: what it hands over.
std::string deliver(EventHold& hold, const std::deque<EventHold::Event>& events) {
    hold.add(events);
    const auto document = hold.document();
    std::string text = hold.start();
    hold.finish(document, true);
    return text;
}

std::shared_ptr<const EventRules> rules(std::string_view json) {
    auto parsed = EventRules::parse(json);
    EXPECT_TRUE(parsed.ok()) << (parsed.ok() ? "" : parsed.error());
    return std::make_shared<const EventRules>(parsed.ok() ? parsed.value() : EventRules{});
}

// The rules of a viewer's page: a book snapshot and a status text replace, trades append up to a
// list of 3, the light is an effect.
const char* const viewer_rules = R"({"book": {"kind": "replace"}, "status": {"kind": "replace"},
    "trade": {"kind": "append", "keep": 3}, "light": {"kind": "effect"}})";

TEST(EventRules, ParseTheTableAndRefuseWhatIsNotOne) {
    auto table = rules(viewer_rules);
    EXPECT_EQ(table->rule("book"), (EventRule{EventKind::Replace, 1}));
    EXPECT_EQ(table->rule("trade"), (EventRule{EventKind::Append, 3}));
    EXPECT_EQ(table->rule("light"), (EventRule{EventKind::Effect, 16}));
    EXPECT_EQ(table->rule("other"), EventRules::fallback);
    EXPECT_EQ(table->to_json(), R"({"book":{"kind":"replace","keep":1},"light":{"kind":"effect","keep":16},)"
                                R"("status":{"kind":"replace","keep":1},"trade":{"kind":"append","keep":3}})");

    const std::pair<const char*, const char*> refused[] = {
        {"[]", "the event rules are not a JSON object"},
        {R"({"a b": {"kind": "replace"}})", "the event rules name an invalid event: a b"},
        {R"({"x": 1})", "the rule of event x is not an object"},
        {R"({"x": {}})", "the rule of event x has no kind"},
        {R"({"x": {"kind": "sometimes"}})", "the rule of event x has an unknown kind"},
        {R"({"x": {"kind": "append"}})", "the rule of event x needs a keep: how many the page shows"},
        {R"({"x": {"kind": "append", "keep": 0}})",
         "the rule of event x has a keep that is not a whole number from 1 to 100000"},
        {R"({"x": {"kind": "effect", "keep": -2}})",
         "the rule of event x has a keep that is not a whole number from 1 to 100000"},
        {R"({"x": {"kind": "replace", "keep": 2}})", "the rule of event x replaces: its keep can only be 1"},
    };
    for (const auto& [json, error] : refused) {
        auto parsed = EventRules::parse(json);
        ASSERT_FALSE(parsed.ok()) << json;
        EXPECT_EQ(parsed.error(), error) << json;
    }
}

TEST(EventHold, WhatIsSentBeforeThePageListensArrivesOnceInTheOrderSent) {
    EventHold hold;
    // The session starts while the page loads: nothing listens yet.
    EXPECT_EQ(deliver(hold, batch({{"status", "\"live\""}, {"trade", "1"}, {"band-light", "true"}})), "");
    EXPECT_EQ(deliver(hold, batch({{"band", "{\"up\":2}"}, {"trade", "2"}})), "");
    EXPECT_EQ(hold.held(), 5u);

    // The page listens for four names in one go; the next delivery hands over what was held, in
    // the order it was sent across the names, then the new events.
    for (const char* name : {"trade", "band", "band-light", "status"}) hold.listen(name);
    EXPECT_TRUE(hold.ready());
    EXPECT_EQ(deliver(hold, batch({{"trade", "3"}, {"unheard", "0"}})),
              R"([["status","live"],["trade",1],["band-light",true],["band",{"up":2}],["trade",2],["trade",3]])");
    EXPECT_EQ(hold.held(), 1u);  // "unheard" waits for a listener

    // Once only: the next delivery has only what is new.
    EXPECT_EQ(deliver(hold, batch({{"trade", "4"}})), R"([["trade",4]])");
    EXPECT_EQ(deliver(hold, {}), "");
}

TEST(EventHold, WhatWaitsIsKeptToEachNamesRule) {
    // Held for a page that does not listen yet, and waiting behind a hand-over the page has not
    // finished: the same rules, the same outcome.
    for (const bool listening : {false, true}) {
        SCOPED_TRACE(listening ? "waiting behind a hand-over" : "held before the page listens");
        EventHold hold(rules(viewer_rules));
        std::uint64_t document = hold.document();
        if (listening) {
            for (const char* name : {"book", "status", "trade", "light"}) hold.listen(name);
            hold.add(batch({{"status", "\"first\""}}));
            ASSERT_EQ(hold.start(), R"([["status","first"]])");  // ...and the page does not answer
        }
        // A session ends and the next starts while the page waits: the light goes off (clearing
        // the band row) and on again; books and trades keep coming.
        hold.add(batch({{"book", "1"},
                        {"trade", "1"},
                        {"light", "true"},
                        {"status", "\"a\""},
                        {"book", "2"},
                        {"trade", "2"},
                        {"light", "false"},
                        {"trade", "3"},
                        {"book", "3"},
                        {"light", "true"},
                        {"trade", "4"},
                        {"trade", "5"},
                        {"status", "\"\""}}));
        EXPECT_EQ(listening ? hold.waiting() : hold.held(), 7u);
        EXPECT_EQ(hold.start(), "") << "one hand-over at a time";
        if (listening) {
            hold.finish(document, true);
        } else {
            for (const char* name : {"book", "status", "trade", "light"}) hold.listen(name);
        }
        // The latest book and status; the last three trades in order; each light change that a
        // later one with the same payload does not repeat, in order, with everything in the order
        // it was sent.
        EXPECT_EQ(hold.start(),
                  R"([["light",false],["trade",3],["book",3],["light",true],["trade",4],["trade",5],["status",""]])");
        document = hold.document();
        hold.finish(document, true);
        EXPECT_FALSE(hold.ready());
    }
}

TEST(EventHold, APageThatNeverFinishesAHandOverHoldsABoundedAmount) {
    EventHold hold(rules(viewer_rules));
    for (const char* name : {"book", "status", "trade", "light"}) hold.listen(name);
    hold.add(batch({{"book", "0"}}));
    const auto document = hold.document();
    ASSERT_EQ(hold.start(), R"([["book",0]])");
    // A stopped page at market rates: a book every tick, trades, a status now and then, one light.
    std::size_t most = 0;
    for (int i = 1; i <= 20000; ++i) {
        std::deque<EventHold::Event> events;
        events.emplace_back("book", std::to_string(i));
        events.emplace_back("trade", std::to_string(i));
        if (i % 100 == 0) events.emplace_back("status", "\"s" + std::to_string(i) + "\"");
        if (i == 10) events.emplace_back("light", "true");
        hold.add(events);
        most = std::max(most, hold.waiting());
        EXPECT_EQ(hold.start(), "");
    }
    EXPECT_LE(most, 6u);
    EXPECT_EQ(hold.in_flight(), 1u);
    // Once the page answers, it gets what it would have shown had it taken every event.
    hold.finish(document, true);
    EXPECT_EQ(hold.start(),
              R"([["light",true],["trade",19998],["trade",19999],["book",20000],["trade",20000],["status","s20000"]])");
}

TEST(EventHold, BoundedInNamesHeld) {
    EventHold hold(rules(viewer_rules), EventHold::Limits{2});
    EXPECT_EQ(deliver(hold, batch({{"trade", "1"}, {"status", "\"a\""}, {"trade", "2"}})), "");
    // A third name pushes out the name whose latest event is the oldest: the status.
    EXPECT_EQ(deliver(hold, batch({{"band", "5"}})), "");
    EXPECT_EQ(hold.held(), 3u);
    for (const char* name : {"trade", "status", "band"}) hold.listen(name);
    EXPECT_EQ(deliver(hold, {}), R"([["trade",1],["trade",2],["band",5]])");
}

TEST(EventHold, ANewDocumentListensAgainAndGetsWhatWasSentMeanwhile) {
    EventHold hold;
    hold.listen("trade");
    EXPECT_EQ(deliver(hold, batch({{"trade", "1"}})), R"([["trade",1]])");

    // A reload: the old document's listeners are gone; what is sent until the new one listens is
    // held for it, and what the old one got is not sent again.
    hold.new_document();
    EXPECT_FALSE(hold.listens("trade"));
    EXPECT_EQ(deliver(hold, batch({{"trade", "2"}, {"trade", "3"}})), "");
    hold.listen("trade");
    EXPECT_EQ(deliver(hold, batch({{"trade", "4"}})), R"([["trade",2],["trade",3],["trade",4]])");

    // A name the page stops listening to is held again until it listens anew.
    hold.unlisten("trade");
    EXPECT_EQ(deliver(hold, batch({{"trade", "5"}})), "");
    hold.listen("trade");
    EXPECT_EQ(deliver(hold, {}), R"([["trade",5]])");
}

TEST(EventHold, AReloadDuringAHandOverHoldsItsEventsForTheNewDocument) {
    for (const bool old_call_ends : {false, true}) {
        SCOPED_TRACE(old_call_ends ? "the old document's call ends after the reload" : "it never ends");
        EventHold hold(rules(viewer_rules));
        hold.listen("trade");
        hold.listen("book");
        hold.add(batch({{"trade", "1"}, {"book", "1"}}));
        const auto old_document = hold.document();
        ASSERT_EQ(hold.start(), R"([["trade",1],["book",1]])");
        hold.add(batch({{"trade", "2"}}));  // waits behind the hand-over

        // The page reloads before its call has run: the new document has heard none of it.
        hold.new_document();
        EXPECT_EQ(hold.held(), 3u);
        EXPECT_FALSE(hold.ready());
        if (old_call_ends) hold.finish(old_document, true);  // the old document's: it counts for nothing
        EXPECT_FALSE(hold.delivering());
        hold.add(batch({{"book", "2"}}));
        hold.listen("trade");
        hold.listen("book");
        const auto document = hold.document();
        EXPECT_EQ(hold.start(), R"([["trade",1],["trade",2],["book",2]])");
        hold.finish(document, true);
        EXPECT_EQ(hold.start(), "");
    }
}

TEST(EventHold, AFailedHandOverGoesAgainInItsPlace) {
    EventHold hold(rules(viewer_rules));
    hold.listen("trade");
    hold.listen("book");
    hold.add(batch({{"trade", "1"}, {"book", "1"}}));
    const auto document = hold.document();
    ASSERT_EQ(hold.start(), R"([["trade",1],["book",1]])");
    hold.add(batch({{"trade", "2"}, {"book", "2"}}));
    hold.finish(document, false);
    // The failed events go before the ones that came since, and the older book gives way.
    EXPECT_EQ(hold.start(), R"([["trade",1],["trade",2],["book",2]])");
}

// A copy would share the original's list through the index's iterators: the queue and the hold
// only move.
static_assert(!std::is_copy_constructible_v<EventQueue> && !std::is_copy_assignable_v<EventQueue>);
static_assert(!std::is_copy_constructible_v<EventHold> && !std::is_copy_assignable_v<EventHold>);
static_assert(std::is_nothrow_move_constructible_v<EventQueue> && std::is_nothrow_move_assignable_v<EventQueue>);
static_assert(std::is_move_constructible_v<EventHold> && std::is_move_assignable_v<EventHold>);

TEST(EventQueue, AMoveTakesTheEventsWithTheirIndexAndLeavesAnEmptyQueueWithItsRules) {
    const auto table = rules(viewer_rules);
    std::uint64_t seq = 0;
    const auto add = [&seq](EventQueue& queue, const char* name, const char* payload) {
        queue.add(EventQueue::Entry{seq++, name, payload});
    };
    EventQueue first(table);
    add(first, "book", "1");
    add(first, "trade", "1");

    // The index moves with the events: the next book replaces the moved one through it.
    EventQueue moved(std::move(first));
    add(moved, "book", "2");
    EXPECT_EQ(moved.to_json(), R"([["trade",1],["book",2]])");
    // The source is empty, and its rules still hold: a book replaces a book there too.
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(first.names(), 0u);
    add(first, "book", "3");
    add(first, "book", "4");
    EXPECT_EQ(first.to_json(), R"([["book",4]])");

    // Assigned over a queue with events of its own: those go, the moved ones stay indexed.
    first = std::move(moved);
    EXPECT_TRUE(moved.empty());
    add(first, "trade", "2");
    add(first, "book", "5");
    EXPECT_EQ(first.to_json(), R"([["trade",1],["trade",2],["book",5]])");
    EXPECT_EQ(first.take("trade").size(), 2u);
    EXPECT_EQ(first.to_json(), R"([["book",5]])");
    add(moved, "book", "6");
    add(moved, "book", "7");
    EXPECT_EQ(moved.to_json(), R"([["book",7]])");
}

TEST(EventHold, AHoldMovedDuringAHandOverFinishesIt) {
    EventHold hold(rules(viewer_rules));
    hold.listen("book");
    hold.add(batch({{"book", "1"}, {"unheard", "1"}}));
    const auto document = hold.document();
    ASSERT_EQ(hold.start(), R"([["book",1]])");
    hold.add(batch({{"book", "2"}, {"book", "3"}}));

    EventHold moved(std::move(hold));
    moved.finish(document, false);
    EXPECT_EQ(moved.held(), 1u);
    EXPECT_EQ(moved.start(), R"([["book",3]])");  // the failed book gives way to the later one
}

}  // namespace
}  // namespace webshell
