// Decoding a command's arguments from the page's JSON argument object, with the shell's own
// error texts: a missing key names the command and the key; a value of the wrong type or range
// names the key, the command and what the decoder found.
//
//   auto args = webshell::CommandArgs(call.command, call.args_json);
//   auto depth = args.unsigned_integer("depth");   // Result<std::uint64_t>
//
// The arguments may be any JSON text: anything but an object (or text that is not JSON) has no
// keys, so every required argument of it is missing. Keys nobody asks for are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/result.hpp"

namespace webshell {

class CommandArgs {
public:
    CommandArgs(std::string_view command, std::string_view args_json);
    ~CommandArgs();
    CommandArgs(CommandArgs&&) noexcept;
    CommandArgs& operator=(CommandArgs&&) noexcept;

    // A JSON string.
    kestrin::Result<std::string> text(std::string_view key) const;
    // A JSON string or null (null: absent). The key itself is still required.
    kestrin::Result<std::optional<std::string>> nullable_text(std::string_view key) const;
    // A whole JSON number from 0 to 2^64 - 1, written without a fraction or an exponent.
    kestrin::Result<std::uint64_t> unsigned_integer(std::string_view key) const;
    // A JSON boolean.
    kestrin::Result<bool> boolean(std::string_view key) const;

private:
    struct Parsed;
    std::string command_;
    std::unique_ptr<Parsed> parsed_;
};

}  // namespace webshell
