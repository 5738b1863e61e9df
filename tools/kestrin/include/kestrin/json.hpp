// Compact JSON writing: no white space between tokens, members in the order written, strings
// escaped minimally (quotation mark, backslash, the short escapes \b \t \n \f \r, other controls
// as \u00xx; everything else, "/" and non-ASCII included, unchanged). Writing never fails:
// invalid UTF-8 becomes U+FFFD, and floats that are not finite become null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::json {

void append_string(std::string& out, std::string_view text);
// Shortest digits that read back to the same double; positional with at least one decimal for
// decimal exponents -5..15 (100.0, 0.00123), exponent form otherwise (1e+16, 2.5e-7).
void append_double(std::string& out, double value);
std::string format_double(double value);
std::string quote(std::string_view text);

class Writer {
public:
    Writer& begin_object();
    Writer& end_object();
    Writer& begin_array();
    Writer& end_array();
    Writer& key(std::string_view name);

    Writer& value(std::string_view text);
    Writer& value(const char* text) { return value(std::string_view(text)); }
    Writer& value(const std::string& text) { return value(std::string_view(text)); }
    Writer& value(bool b);
    Writer& value(std::int32_t n) { return value(static_cast<std::int64_t>(n)); }
    Writer& value(std::int64_t n);
    Writer& value(std::uint32_t n) { return value(static_cast<std::uint64_t>(n)); }
    Writer& value(std::uint64_t n);
    Writer& value(double d);
    Writer& null();
    template <typename T>
    Writer& value(const std::optional<T>& v) {
        return v ? value(*v) : null();
    }
    // Inserts already-written JSON as one value.
    Writer& raw(std::string_view json);

    // Shorthand for key(name).value(v).
    template <typename T>
    Writer& member(std::string_view name, const T& v) {
        key(name);
        return value(v);
    }

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();

    std::string out_;
    std::vector<bool> first_;  // per open container: nothing written in it yet
    bool after_key_ = false;
};

}  // namespace kestrin::json
