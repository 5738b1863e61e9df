// Text helpers for what crosses the process boundary: outside text in log lines, secrets in URLs
// and error texts, UTF-8 validity.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::text {

// Outside text (relay, broker, tunnel) as it may appear in a log line: control characters
// escaped (\n, \r, \t, \xNN, and \u{NNNN} for C1 controls and U+2028/U+2029), invalid UTF-8
// bytes as \xNN, and cut to at most `limit` bytes of input with "…" appended when cut.
std::string escape_for_log(std::string_view s, std::size_t limit = 1024);

// A URL as it may be logged: everything from the first "?api_key=" or "&api_key=" on is left out.
std::string url_without_api_key(std::string_view url);

// Any text that may carry the secret (a URL, a library's error text, a peer's text): the URL
// rule above, and every occurrence of the secret in any form a peer or a library may have
// written it replaced by "[redacted]": raw, percent-encoded (either hex case), JSON-escaped
// (also with "\/" and \uXXXX for non-ASCII, either hex case) and escaped as escape_for_log does.
// An empty secret leaves only the URL rule.
std::string redact(std::string_view text, std::string_view secret);

// The forms of `secret` that redact looks for, longest first (none for an empty secret).
std::vector<std::string> secret_forms(std::string_view secret);

// Peer or transport text for a log line: redacted first (so that a cut cannot split the
// secret into a part that escapes the search), then escaped and cut like escape_for_log.
std::string for_log(std::string_view text, std::string_view secret, std::size_t limit = 1024);

// Percent-encodes a query value: unreserved characters (ALPHA DIGIT - . _ ~) stay as they are.
std::string percent_encode(std::string_view value);

bool is_valid_utf8(std::string_view s);
// Invalid sequences replaced by U+FFFD (one per maximal invalid subpart).
std::string to_valid_utf8(std::string_view s);

// Leading and trailing white space (ASCII and Unicode White_Space) removed.
std::string_view trim(std::string_view s);

}  // namespace kestrin::text
