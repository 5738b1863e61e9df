/*
 * Serialises JSON into a std::string. Strings are escaped, with invalid UTF-8 repaired first, and
 * doubles are written as their shortest round-trip digits. Writer builds objects and arrays by
 * appending. It keeps a stack with one flag per open container saying whether that container's
 * next item is its first, so before_value knows when to write a comma. after_key_ suppresses the
 * comma for the value that follows a key. Each begin_ call must be paired with its end_ call,
 * because end_ pops the stack.
 */
#include "kestrin/json.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "kestrin/text.hpp"

namespace kestrin::json {

void append_string(std::string& out, std::string_view text) {
    // Most texts (keys, exchange names, symbols) are printable ASCII with nothing to escape:
    // copied whole.
    bool plain = true;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    }
    if (plain) {
        out += '"';
        out.append(text);
        out += '"';
        return;
    }
    std::string repaired;
    // Only the non-plain path validates the text. Invalid input is replaced by a valid UTF-8 copy,
    // and text then points at repaired, which lives until the function returns.
    if (!text::is_valid_utf8(text)) {
        repaired = text::to_valid_utf8(text);
        text = repaired;
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += hex[c >> 4];
                    out += hex[c & 0xF];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
}

std::string quote(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

void append_double(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // The sign is written separately, so -0.0 comes out as "-0.0" and the digit logic below only
    // sees non-negative values.
    if (std::signbit(value)) out += '-';
    value = std::fabs(value);
    if (value == 0.0) {
        out += "0.0";
        return;
    }
    // Shortest round-trip digits in scientific form: "d[.ddd]e[+-]XX".
    char buf[64];
    // Scientific format without a precision gives the shortest digits that round-trip; 1234.5
    // gives "1.2345e+03".
    const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    const auto e_pos = sci.find('e');
    char digit_buf[32];
    std::size_t nd = 0;
    // Collects the mantissa digits without the point: for "1.2345e+03", digits is "12345".
    for (const char c : sci.substr(0, e_pos)) {
        if (c != '.' && nd < sizeof digit_buf) digit_buf[nd++] = c;
    }
    const std::string_view digits(digit_buf, nd);
    int exp = 0;
    {
        std::string_view e = sci.substr(e_pos + 1);
        const bool negative = !e.empty() && e.front() == '-';
        if (!e.empty() && (e.front() == '-' || e.front() == '+')) e.remove_prefix(1);
        // Parses the exponent after an optional sign, so "e+03" gives 3 and "e-07" gives -7.
        for (const char c : e) exp = exp * 10 + (c - '0');
        if (negative) exp = -exp;
    }

    // Exponents from -5 to 15 are written in plain decimal. For 1.2345e+03, n is 5 and exp + 1 is
    // 4, which gives "1234.5". For 1.5e-03 the result is "0.", then two zeros, then "15", giving
    // "0.0015". For 1e+02, exp + 1 is 3, which is at least n, giving "1" + "00" + ".0" = "100.0".
    if (exp >= -5 && exp <= 15) {
        const int n = static_cast<int>(digits.size());
        if (exp < 0) {
            out += "0.";
            out.append(static_cast<std::size_t>(-exp - 1), '0');
            out += digits;
        } else if (exp + 1 >= n) {
            out += digits;
            out.append(static_cast<std::size_t>(exp + 1 - n), '0');
            out += ".0";
        } else {
            out += digits.substr(0, static_cast<std::size_t>(exp + 1));
            out += '.';
            out += digits.substr(static_cast<std::size_t>(exp + 1));
        }
    } else {
        // Outside that range the scientific form stays, without leading exponent zeros: 1.5e+20
        // gives "1.5e+20" and 1e-07 gives "1e-7".
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += 'e';
        out += exp < 0 ? '-' : '+';
        char ebuf[8];
        const auto er = std::to_chars(ebuf, ebuf + sizeof ebuf, exp < 0 ? -exp : exp);
        out.append(ebuf, static_cast<std::size_t>(er.ptr - ebuf));
    }
}

std::string format_double(double value) {
    std::string out;
    append_double(out, value);
    return out;
}

// Runs before every key and value. Right after a key it only clears after_key_. Otherwise, inside
// a container, it writes a comma unless this is the container's first item. At top level the stack
// is empty and nothing is written, so successive top-level values are simply concatenated.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (!first_.empty()) {
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
}

Writer& Writer::begin_object() {
    before_value();
    out_ += '{';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_object() {
    out_ += '}';
    first_.pop_back();
    return *this;
}

Writer& Writer::begin_array() {
    before_value();
    out_ += '[';
    first_.push_back(true);
    return *this;
}

Writer& Writer::end_array() {
    out_ += ']';
    first_.pop_back();
    return *this;
}

// A key counts as the container's item for comma purposes. The value that follows skips the comma
// through after_key_.
Writer& Writer::key(std::string_view name) {
    before_value();
    append_string(out_, name);
    out_ += ':';
    after_key_ = true;
    return *this;
}

Writer& Writer::value(std::string_view text) {
    before_value();
    append_string(out_, text);
    return *this;
}

Writer& Writer::value(bool b) {
    before_value();
    out_ += b ? "true" : "false";
    return *this;
}

Writer& Writer::value(std::int64_t n) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return *this;
}

Writer& Writer::value(std::uint64_t n) {
    before_value();
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, n);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
    return *this;
}

Writer& Writer::value(double d) {
    before_value();
    append_double(out_, d);
    return *this;
}

Writer& Writer::null() {
    before_value();
    out_ += "null";
    return *this;
}

// Appends already-serialised JSON as it stands, with only the comma handling; the text itself is
// not checked.
Writer& Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
    return *this;
}

}  // namespace kestrin::json
