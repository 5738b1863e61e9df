#include "webshell/command_args.hpp"

#include <cctype>
#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace webshell {

using json = nlohmann::json;

struct CommandArgs::Parsed {
    json value;
    // Text that is not JSON parses to a discarded value, which has no keys.
    static json parse(std::string_view text) {
        return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    }
};

namespace {

// What the decoder found, in the words of its messages: `integer `-1``, `string "abc"`, `map`.
std::string describe(const json& v) {
    switch (v.type()) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::string: return fmt::format("string {}", v.dump());
        case json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float: return fmt::format("floating point `{}`", v.dump());
        case json::value_t::array: return "sequence";
        case json::value_t::object: return "map";
        default: return "value";
    }
}

}  // namespace

CommandArgs::CommandArgs(std::string_view command, std::string_view args_json)
    : command_(command), parsed_(std::make_unique<Parsed>()) {
    parsed_->value = Parsed::parse(args_json);
}

CommandArgs::~CommandArgs() = default;
CommandArgs::CommandArgs(CommandArgs&&) noexcept = default;
CommandArgs& CommandArgs::operator=(CommandArgs&&) noexcept = default;

namespace {

struct Lookup {
    const json* value = nullptr;
};

kestrin::Result<Lookup> find(const json& args, std::string_view command, std::string_view key) {
    if (args.is_object()) {
        auto it = args.find(key);
        if (it != args.end()) return Lookup{&*it};
    }
    return kestrin::make_error(fmt::format("command {} missing required key {}", command, key));
}

kestrin::Error invalid(std::string_view command, std::string_view key, std::string_view message) {
    return kestrin::make_error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, message));
}

}  // namespace

kestrin::Result<std::string> CommandArgs::text(std::string_view key) const {
    auto found = find(parsed_->value, command_, key);
    if (!found) return kestrin::make_error(found.error());
    const json& v = *found.value().value;
    if (!v.is_string()) return invalid(command_, key, "invalid type: " + describe(v) + ", expected a string");
    return v.get<std::string>();
}

kestrin::Result<std::optional<std::string>> CommandArgs::nullable_text(std::string_view key) const {
    auto found = find(parsed_->value, command_, key);
    if (!found) return kestrin::make_error(found.error());
    const json& v = *found.value().value;
    if (v.is_null()) return std::optional<std::string>{};
    if (!v.is_string()) {
        return invalid(command_, key, "invalid type: " + describe(v) + ", expected a string or null");
    }
    return std::optional<std::string>{v.get<std::string>()};
}

kestrin::Result<std::uint64_t> CommandArgs::unsigned_integer(std::string_view key) const {
    auto found = find(parsed_->value, command_, key);
    if (!found) return kestrin::make_error(found.error());
    const json& v = *found.value().value;
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        return invalid(command_, key, "invalid value: " + describe(v) + ", expected u64");
    }
    // A number written with a fraction or an exponent ("12.0", "1e3") is not whole here, and
    // neither is one too large for 64 bits, which the parser hands over as a double.
    return invalid(command_, key, "invalid type: " + describe(v) + ", expected u64");
}

kestrin::Result<bool> CommandArgs::boolean(std::string_view key) const {
    auto found = find(parsed_->value, command_, key);
    if (!found) return kestrin::make_error(found.error());
    const json& v = *found.value().value;
    if (!v.is_boolean()) return invalid(command_, key, "invalid type: " + describe(v) + ", expected a boolean");
    return v.get<bool>();
}

}  // namespace webshell
