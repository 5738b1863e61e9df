// The control stream of a QUIC relay or tunnel endpoint: the authentication exchange that
// opens it and the line reader both sides use on it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kestrin/quic.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"

namespace kestrin::quic {

// {"action":"auth","api_key":"<key as JSON string contents>"} and a line feed; an absent key is
// the empty string.
std::string auth_line(const std::optional<std::string>& api_key);

// Opens the control stream, writes the authentication line and reads the answer line. The
// answer must contain "ok" (with its quotation marks); otherwise the error is `refused_prefix`
// followed by the whole answer ("QUIC auth failed: " or "Tunnel auth failed: ").
rt::awaitable<Result<BiStream>> authenticate_quic(Connection& connection, const std::optional<std::string>& api_key,
                                                  std::string_view refused_prefix);

// One line of at most 4,096 bytes before its line feed, read a byte at a time (nothing after
// the line feed is consumed). The line feed is dropped, a carriage return before it kept.
// Errors: "read_line failed: {stream error}", "Response too large", or the UTF-8 decoder's text.
rt::awaitable<Result<std::string>> read_line(RecvStream& stream);

// The UTF-8 check of read_line: the text, or "invalid utf-8 sequence of {n} bytes from index
// {i}" / "incomplete utf-8 byte sequence from index {i}".
Result<std::string> decode_utf8(std::string bytes);

}  // namespace kestrin::quic
