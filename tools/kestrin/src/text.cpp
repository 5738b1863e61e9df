/*
 * Escapes text for logs, strips and redacts secrets, percent-encodes, and checks or repairs UTF-8.
 * All UTF-8 work goes through lead_of and fitting_prefix, which accept only shortest-form
 * sequences of scalar values: utf8_sequence_length says whether a sequence is whole, and
 * invalid_run says how many bytes a broken one spans. redact first cuts off the api_key query,
 * then replaces each form from secret_forms, longest first, and for_log escapes that result.
 */
#include "kestrin/text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kestrin::text {
namespace {

// What a lead byte promises: the length of its sequence (0 for a byte that starts none) and the
// range allowed for the byte after it (the later ones are always 0x80..0xBF).
struct Lead {
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
};

Lead lead_of(unsigned char b0) {
    Lead l;
    // These ranges reject overlong forms (C0, C1, E0 below A0, F0 below 90), surrogates (ED above
    // 9F) and values past U+10FFFF (F4 above 8F, F5 and up).
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        l.len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        l.len = 3;
        if (b0 == 0xE0) l.lo = 0xA0;
        if (b0 == 0xED) l.hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        l.len = 4;
        if (b0 == 0xF0) l.lo = 0x90;
        if (b0 == 0xF4) l.hi = 0x8F;
    }
    return l;
}

// The lead byte at s[i] and the continuation bytes after it that fit, counted together (at
// least 1, at most lead.len).
std::size_t fitting_prefix(std::string_view s, std::size_t i, const Lead& lead) {
    std::size_t k = 1;
    // The loop also stops at the end of the string, so a sequence cut short returns fewer than
    // lead.len bytes.
    for (; k < lead.len && i + k < s.size(); ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char lo = k == 1 ? lead.lo : 0x80, hi = k == 1 ? lead.hi : 0xBF;
        if (b < lo || b > hi) break;
    }
    return k;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is not valid.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return 1;
    const Lead lead = lead_of(b0);
    if (lead.len == 0) return 0;
    // A lead with too few fitting bytes after it is invalid as a whole, even when only the end of
    // the string cut it short.
    return fitting_prefix(s, i, lead) == lead.len ? lead.len : 0;
}

// Number of bytes of the maximal invalid subpart at s[i] (at least 1).
std::size_t invalid_run(std::string_view s, std::size_t i) {
    const Lead lead = lead_of(static_cast<unsigned char>(s[i]));
    // For example, in E2 82 41 the lead E2 promises three bytes, 82 fits and 41 does not, so the
    // invalid run is two bytes.
    return lead.len == 0 ? 1 : fitting_prefix(s, i, lead);
}

char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
    // len must come from utf8_sequence_length, so every byte read lies inside s and the masks keep
    // just the payload bits.
    const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
    switch (len) {
        case 1: return b(0);
        case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
        case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
        default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    }
}

}  // namespace

std::string escape_for_log(std::string_view s, std::size_t limit) {
    // The limit counts bytes, so the cut can split a multi-byte character; the ellipsis U+2026 is
    // added only after escaping.
    const bool cut = s.size() > limit;
    if (cut) {
        s = s.substr(0, limit);
    }
    std::string out;
    out.reserve(s.size() + 8);
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            // A sequence broken by the cut is not the sender's fault; drop it quietly.
            if (cut && invalid_run(s, i) + i == s.size()) break;
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[i]));
            ++i;
            continue;
        }
        const char32_t c = decode_at(s, i, len);
        switch (c) {
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\\': out += "\\\\"; break;
            default:
                // C0 controls and DEL become two-digit hex escapes, so 0x1B gives \x1b.
                if (c < 0x20 || c == 0x7F) {
                    fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned>(c));
                } else if ((c >= 0x80 && c < 0xA0) || c == 0x2028 || c == 0x2029 || (c >= 0x202A && c <= 0x202E) ||
                           (c >= 0x2066 && c <= 0x2069)) {
                    fmt::format_to(std::back_inserter(out), "\\u{{{:04x}}}", static_cast<unsigned>(c));
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    if (cut) out += "\xE2\x80\xA6";
    return out;
}

std::string url_without_api_key(std::string_view url) {
    // Everything from the first ?api_key= or &api_key= onward is dropped; with neither, both finds
    // return npos and substr keeps the whole string.
    std::size_t cut = url.find("?api_key=");
    const std::size_t amp = url.find("&api_key=");
    if (amp < cut) cut = amp;
    return std::string(url.substr(0, cut));
}

namespace {

// The secret inside a JSON string as a writer may put it: `"` and `\` escaped, the short escapes
// for the usual controls, other controls as \u00xx; `ascii_only` also writes "/" as "\/" and
// every non-ASCII character as \uXXXX (a surrogate pair above U+FFFF), as stricter writers do.
std::string json_escaped(std::string_view s, bool ascii_only, bool upper_hex) {
    const char* const hex = upper_hex ? "0123456789ABCDEF" : "0123456789abcdef";
    const auto u16 = [&](std::string& out, unsigned v) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += hex[(v >> shift) & 0xF];
    };
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                ++i;
                continue;
            case '\\':
                out += "\\\\";
                ++i;
                continue;
            case '\b':
                out += "\\b";
                ++i;
                continue;
            case '\t':
                out += "\\t";
                ++i;
                continue;
            case '\n':
                out += "\\n";
                ++i;
                continue;
            case '\f':
                out += "\\f";
                ++i;
                continue;
            case '\r':
                out += "\\r";
                ++i;
                continue;
            default: break;
        }
        if (c < 0x20) {
            u16(out, c);
            ++i;
            continue;
        }
        if (c == '/' && ascii_only) {
            out += "\\/";
            ++i;
            continue;
        }
        const std::size_t len = utf8_sequence_length(s, i);
        // ASCII bytes, every byte in the default mode, and any byte that starts no valid sequence
        // are copied as they are.
        if (c < 0x80 || !ascii_only || len == 0) {
            out += s[i];
            ++i;
            continue;
        }
        const char32_t cp = decode_at(s, i, len);
        // Above U+FFFF a surrogate pair is written: for U+1F600, v is 0xF600, which gives D83D
        // (0xD800 + 0x3D) and DE00 (0xDC00 + 0x200).
        if (cp >= 0x10000) {
            const char32_t v = cp - 0x10000;
            u16(out, 0xD800 + static_cast<unsigned>(v >> 10));
            u16(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
        } else {
            u16(out, static_cast<unsigned>(cp));
        }
        i += len;
    }
    return out;
}

std::string percent_encoded_lower(std::string_view s) {
    // percent_encode writes upper-case hex; this lowers the two digits after each %, so %2F
    // becomes %2f.
    std::string out = percent_encode(s);
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (out[i] != '%') continue;
        for (std::size_t k = i + 1; k < i + 3 && k < out.size(); ++k) {
            if (out[k] >= 'A' && out[k] <= 'F') out[k] = static_cast<char>(out[k] - 'A' + 'a');
        }
        // Skipping the two digits is sound because percent_encode never emits a literal %, which
        // it writes as %25.
        i += 2;
    }
    return out;
}

}  // namespace

std::vector<std::string> secret_forms(std::string_view secret) {
    std::vector<std::string> forms;
    // An empty secret yields no forms, and add skips empty and duplicate forms, so each needle is
    // non-empty and distinct.
    if (secret.empty()) return forms;
    const auto add = [&](std::string form) {
        if (form.empty()) return;
        if (std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(std::move(form));
    };
    add(std::string(secret));
    add(percent_encode(secret));
    add(percent_encoded_lower(secret));
    // Four JSON variants: plain or ASCII-only escaping, each with lower- and upper-case hex.
    for (const bool ascii_only : {false, true}) {
        for (const bool upper : {false, true}) {
            const std::string j = json_escaped(secret, ascii_only, upper);
            add(j);
            add(escape_for_log(j, std::string_view::npos));  // a JSON echo, then escaped for the log
        }
    }
    add(escape_for_log(secret, std::string_view::npos));
    // Longest first: a form that contains a shorter one is replaced whole.
    std::stable_sort(forms.begin(), forms.end(),
                     [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    return forms;
}

std::string redact(std::string_view text, std::string_view secret) {
    // The api_key cut happens before any search, so text after the first api_key parameter never
    // reaches the output.
    std::string out = url_without_api_key(text);
    if (secret.empty()) return out;
    static constexpr std::string_view mark = "[redacted]";
    for (const std::string& needle : secret_forms(secret)) {
        // Resuming past the inserted mark keeps a secret that occurs inside "[redacted]" from
        // matching again without end.
        for (std::size_t pos = out.find(needle); pos != std::string::npos; pos = out.find(needle, pos + mark.size())) {
            out.replace(pos, needle.size(), mark);
        }
    }
    return out;
}

std::string for_log(std::string_view text, std::string_view secret, std::size_t limit) {
    // Redaction runs on the full text before truncation, so a secret split by the limit is still
    // removed.
    return escape_for_log(redact(text, secret), limit);
}

std::string percent_encode(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // Only the RFC 3986 unreserved characters pass through; every other byte, including each
        // byte of a multi-byte character, becomes %XX in upper-case hex.
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += ch;
        } else {
            fmt::format_to(std::back_inserter(out), "%{:02X}", c);
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

std::string to_valid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t len = utf8_sequence_length(s, i);
        if (len == 0) {
            // Each maximal invalid subpart becomes one U+FFFD, so E2 82 41 gives U+FFFD followed
            // by "A".
            out += "\xEF\xBF\xBD";
            i += invalid_run(s, i);
        } else {
            out.append(s.substr(i, len));
            i += len;
        }
    }
    return out;
}

std::string_view trim(std::string_view s) {
    const auto is_space_at = [&](std::size_t i, std::size_t& len) {
        len = utf8_sequence_length(s, i);
        if (len == 0) return false;
        const char32_t c = decode_at(s, i, len);
        // These are the characters Unicode marks as white space; invalid bytes never count as
        // space.
        return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
               (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    };
    std::size_t begin = 0, len = 0;
    while (begin < s.size() && is_space_at(begin, len)) begin += len;
    std::size_t end = s.size();
    while (end > begin) {
        // Step back to the start of the previous character.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        // The sequence found must end exactly at end, otherwise a stray continuation byte or an
        // invalid sequence stops the trim. For "a" C2 A0, start steps back from 2 to 1, the
        // two-byte U+00A0 ends at 3, and end becomes 1.
        if (!is_space_at(start, len) || start + len != end) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

}  // namespace kestrin::text
