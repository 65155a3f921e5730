// Text rules shared by every session reader: cleaning, clipping, titles, project labels, times.
#include <algorithm>
#include <array>
#include <cstring>

#include "sessions/internal.h"
#include "sessions/sessions.h"

namespace sessions {

namespace detail {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

constexpr Range kAlnumRanges[] = {
#include "sessions/alnum_ranges.inc"
};

// Byte length of a Unicode white-space character starting at `i`, 0 when there is none.
inline std::size_t whitespace_length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c == ' ' || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    const auto at = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    switch (c) {
        case 0xC2:  // U+0085, U+00A0
            return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
        case 0xE1:  // U+1680
            return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
        case 0xE2:  // U+2000..U+200A, U+2028, U+2029, U+202F, U+205F
            if (at(1) == 0x80) {
                const auto b = at(2);
                return ((b >= 0x80 && b <= 0x8A) || b == 0xA8 || b == 0xA9 || b == 0xAF) ? 3 : 0;
            }
            return (at(1) == 0x81 && at(2) == 0x9F) ? 3 : 0;
        case 0xE3:  // U+3000
            return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
        default:
            return 0;
    }
}

inline bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

bool is_alphanumeric(char32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const auto* end = std::end(kAlnumRanges);
    const auto* it = std::upper_bound(std::begin(kAlnumRanges), end, c,
                                      [](char32_t value, const Range& r) { return value < r.first; });
    if (it == std::begin(kAlnumRanges)) return false;
    --it;
    return c <= it->last;
}

char32_t decode_utf8(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int length = 0;
    char32_t value = 0;
    char32_t minimum = 0;
    if ((c & 0xE0) == 0xC0) length = 2, value = c & 0x1F, minimum = 0x80;
    else if ((c & 0xF0) == 0xE0) length = 3, value = c & 0x0F, minimum = 0x800;
    else if ((c & 0xF8) == 0xF0) length = 4, value = c & 0x07, minimum = 0x10000;
    if (length == 0 || i + length > s.size()) {
        ++i;
        return 0xFFFD;
    }
    for (int k = 1; k < length; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        value = (value << 6) | (b & 0x3F);
    }
    if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += length;
    return value;
}

std::string_view trim_space(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto ws = whitespace_length(s, i);
        if (!ws) break;
        i += ws;
    }
    std::size_t end = i;
    std::size_t j = i;
    while (j < s.size()) {
        if (const auto ws = whitespace_length(s, j)) {
            j += ws;
            continue;
        }
        ++j;
        while (j < s.size() && is_continuation(s[j])) ++j;
        end = j;
    }
    return s.substr(i, end - i);
}

void ascii_lower_into(std::string_view text, std::string& out) {
    out.resize(text.size());
    const char* src = text.data();
    char* dst = out.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = src[i];
        dst[i] = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    }
}

namespace {

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equal_folded(const char* text, std::string_view lowered) {
    for (std::size_t k = 0; k < lowered.size(); ++k)
        if (fold(text[k]) != lowered[k]) return false;
    return true;
}

inline bool is_lower_letter(char c) { return c >= 'a' && c <= 'z'; }

}  // namespace

std::size_t find_in(std::string_view haystack, std::string_view needle, bool fold_case) {
    const std::size_t n = needle.size();
    if (n == 0) return 0;
    if (haystack.size() < n) return std::string_view::npos;
    const char* h = haystack.data();
    const std::size_t last_start = haystack.size() - n;
    // Sixteen candidate positions at a time: compare the first and the last byte of the needle
    // (letters folded by setting bit 0x20, which also folds some punctuation: the candidates are
    // checked exactly), as in the generic SIMD substring search.
    typedef unsigned char v16 __attribute__((vector_size(16)));
    typedef std::uint64_t v2 __attribute__((vector_size(16)));
    const char first = needle[0];
    const char last = needle[n - 1];
    const unsigned char first_mask = fold_case && is_lower_letter(first) ? 0x20 : 0;
    const unsigned char last_mask = fold_case && is_lower_letter(last) ? 0x20 : 0;
    v16 F, L, MF, ML;
    for (int k = 0; k < 16; ++k) {
        F[k] = static_cast<unsigned char>(first);
        L[k] = static_cast<unsigned char>(last);
        MF[k] = first_mask;
        ML[k] = last_mask;
    }
    std::size_t i = 0;
    while (i + 16 <= last_start + 1) {
        v16 a, b;
        std::memcpy(&a, h + i, 16);
        std::memcpy(&b, h + i + n - 1, 16);
        const v16 hit = ((a | MF) == F) & ((b | ML) == L);
        const v2 wide = reinterpret_cast<const v2&>(hit);
        if (wide[0] | wide[1]) {
            for (std::size_t k = 0; k < 16; ++k)
                if (hit[k] && (fold_case ? equal_folded(h + i + k, needle)
                                         : std::memcmp(h + i + k, needle.data(), n) == 0))
                    return i + k;
        }
        i += 16;
    }
    for (; i <= last_start; ++i)
        if (fold_case ? fold(h[i]) == first && equal_folded(h + i, needle) : std::memcmp(h + i, needle.data(), n) == 0)
            return i;
    return std::string_view::npos;
}

std::size_t find_folded(std::string_view haystack, std::string_view lowered_needle) {
    return find_in(haystack, lowered_needle, true);
}

bool contains_bytes(std::string_view haystack, std::string_view needle) {
    return find_in(haystack, needle, false) != std::string_view::npos;
}

}  // namespace detail

std::string clean_text(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool pending_space = false;
    std::size_t i = 0;
    const std::size_t n = s.size();
    while (i < n) {
        const char c = s[i];
        if (c == '<') {
            const auto close = s.find('>', i + 1);
            if (close == std::string_view::npos) break;  // an unclosed tag swallows the rest
            pending_space = true;
            i = close + 1;
            continue;
        }
        if (const auto ws = detail::whitespace_length(s, i)) {
            pending_space = true;
            i += ws;
            continue;
        }
        if (pending_space && !out.empty()) out.push_back(' ');
        pending_space = false;
        // Copy the run of ordinary ASCII bytes (or one byte of a wider character) in one go.
        std::size_t j = i + 1;
        if (static_cast<unsigned char>(c) < 0x80) {
            while (j < n) {
                const auto d = static_cast<unsigned char>(s[j]);
                if (d >= 0x80 || d == '<' || d == ' ' || (d >= 0x09 && d <= 0x0D)) break;
                ++j;
            }
        }
        out.append(s.data() + i, j - i);
        i = j;
    }
    return out;
}

std::string clip(std::string_view text, std::size_t count) {
    std::string cleaned = clean_text(text);
    std::size_t chars = 0;
    for (std::size_t i = 0; i < cleaned.size(); ++i) {
        if (detail::is_continuation(cleaned[i])) continue;
        if (chars == count) {
            cleaned.resize(i);
            cleaned += "\u2026";
            return cleaned;
        }
        ++chars;
    }
    return cleaned;
}

std::string title_from(std::string_view text) {
    const std::string cleaned = clean_text(text);
    std::string_view rest = cleaned;
    while (true) {
        const auto cut = rest.find_first_of("\n.!?");
        const std::string_view piece = rest.substr(0, cut);
        if (!clean_text(piece).empty()) return clip(piece, kTitleChars);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return "Untitled session";
}

std::string project_label(std::string_view text) {
    std::string_view s = text;
    // Trailing separators and "." components do not name anything.
    while (true) {
        if (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
        else if (s.size() > 2 && s.ends_with("/.")) s.remove_suffix(2);
        else break;
    }
    const auto slash = s.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? s : s.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return std::string(text);
    return std::string(name);
}

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool digits(std::string_view s, std::size_t at, std::size_t count, int& value) {
    if (at + count > s.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        value = value * 10 + (s[i] - '0');
    }
    return true;
}

}  // namespace

std::optional<std::uint64_t> parse_rfc3339(std::string_view s) {
    int year, month, day, hour, minute, second;
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return std::nullopt;
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return std::nullopt;
    std::size_t i = 19;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
        if (i == start) return std::nullopt;
    }
    std::int64_t offset = 0;
    if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        int oh, om;
        if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
            om > 59)
            return std::nullopt;
        offset = (s[i] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
        i += 6;
    } else {
        return std::nullopt;
    }
    if (i != s.size()) return std::nullopt;
    static constexpr std::array<int, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 60)
        return std::nullopt;
    const std::int64_t total = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                               hour * 3600 + minute * 60 + std::min(second, 59) - offset;
    return total < 0 ? 0 : static_cast<std::uint64_t>(total);
}

std::uint64_t seconds_from_stored(std::int64_t value) {
    if (value < 0) return 0;
    if (value > 10'000'000'000LL) return static_cast<std::uint64_t>(value / 1000);
    return static_cast<std::uint64_t>(value);
}

}  // namespace sessions
