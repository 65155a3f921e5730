// The exact search's first look at a transcript: one pass over its raw bytes that answers
// whether any line could give an excerpt. Most files of a history hold no trace of a rare
// query, and for them this pass is all the work there is: no lines are split, no JSON is
// parsed, no text is validated. Only a file that may hold a match is read line by line.
//
// A query with no character that JSON escapes and no white space can only appear in a line's
// cleaned text if its bytes appear in the raw line (ASCII letters folded), or if a "\u" escape
// spells one of its characters. Candidates are found the way ripgrep finds them: two of the
// query's rarest bytes, in both letter cases, compared at their offsets 32 positions at a
// time, and each candidate verified in full.
#include <fcntl.h>
#include <immintrin.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sessions/internal.h"

namespace sessions::detail {

namespace {

inline char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

inline bool equal_folded(const char* text, std::string_view lowered) {
    for (std::size_t k = 0; k < lowered.size(); ++k)
        if (fold(text[k]) != lowered[k]) return false;
    return true;
}

// How common a byte is in transcripts (JSON of English text and code); higher is more common.
// Bytes not listed are taken as rare.
int commonness(unsigned char c) {
    static constexpr std::string_view kByFrequency = " e\"tao:ni,srlhdcu{}_pm.fgyb\\wv/k-0123456789x()[]jqz";
    const auto at = kByFrequency.find(static_cast<char>(c));
    return at == std::string_view::npos ? -1 : static_cast<int>(kByFrequency.size() - at);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

RawPrefilter::RawPrefilter(std::string_view lowered_query) : query_(lowered_query) {
    const std::size_t n = query_.size();
    // The two rarest offsets (letters rank by their more common case, the lower one).
    std::vector<std::size_t> order(n);
    for (std::size_t i = 0; i < n; ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return commonness(static_cast<unsigned char>(query_[a])) < commonness(static_cast<unsigned char>(query_[b]));
    });
    first_ = order[0];
    second_ = n > 1 ? order[1] : order[0];
    if (first_ > second_) std::swap(first_, second_);
    const auto letter = [](char c) { return c >= 'a' && c <= 'z'; };
    first_byte_ = static_cast<unsigned char>(query_[first_]);
    second_byte_ = static_cast<unsigned char>(query_[second_]);
    first_mask_ = letter(query_[first_]) ? 0x20 : 0;
    second_mask_ = letter(query_[second_]) ? 0x20 : 0;
    for (const char c : query_) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80) ascii_[u] = true;
        else non_ascii_ = true;
    }
}

// Whether a "\u" at `j` may stand for a character of the query (an incomplete escape may).
bool RawPrefilter::escape_matters(const char* p, std::size_t j, std::size_t len) const {
    if (j + 6 > len) return true;
    int value = 0;
    for (std::size_t k = j + 2; k < j + 6; ++k) {
        const int h = hex_value(p[k]);
        if (h < 0) return false;  // not an escape: its bytes are checked as they are
        value = value * 16 + h;
    }
    if (value >= 0x80) return non_ascii_;
    return ascii_[static_cast<unsigned char>(fold(static_cast<char>(value)))];
}

bool RawPrefilter::scan_tail(const char* p, std::size_t len, std::size_t from) const {
    const std::size_t n = query_.size();
    for (std::size_t i = from; i < len; ++i) {
        if (i + n <= len && fold(p[i]) == query_[0] && equal_folded(p + i, query_)) return true;
        if (p[i] == '\\' && i + 1 < len && p[i + 1] == 'u' && escape_matters(p, i, len)) return true;
    }
    return false;
}

// The candidates a vector step marked (bit k: position base + k): a folded match of the query, or
// a \u escape that could spell one.
bool RawPrefilter::confirm(const char* p, std::size_t len, std::size_t base, std::uint32_t found) const {
    const std::size_t n = query_.size();
    while (found) {
        const std::size_t at = base + static_cast<std::size_t>(__builtin_ctz(found));
        found &= found - 1;
        if (at + n <= len && equal_folded(p + at, query_)) return true;
        if (p[at] == '\\' && p[at + 1] == 'u' && escape_matters(p, at, len)) return true;
    }
    return false;
}

__attribute__((target("avx2"))) bool RawPrefilter::scan_avx2(const char* p, std::size_t len) const {
    const std::size_t reach = std::max<std::size_t>(second_, 1);
    const __m256i b1 = _mm256_set1_epi8(static_cast<char>(first_byte_));
    const __m256i m1 = _mm256_set1_epi8(static_cast<char>(first_mask_));
    const __m256i b2 = _mm256_set1_epi8(static_cast<char>(second_byte_));
    const __m256i m2 = _mm256_set1_epi8(static_cast<char>(second_mask_));
    const __m256i backslash = _mm256_set1_epi8('\\');
    const __m256i u = _mm256_set1_epi8('u');
    std::size_t i = 0;
    for (; i + 32 + reach <= len; i += 32) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + first_));
        const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + second_));
        const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        const __m256i query = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, m1), b1),
                                               _mm256_cmpeq_epi8(_mm256_or_si256(b, m2), b2));
        const __m256i escape = _mm256_and_si256(_mm256_cmpeq_epi8(s, backslash), _mm256_cmpeq_epi8(t, u));
        const auto found = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(query, escape)));
        if (found && confirm(p, len, i, found)) return true;
    }
    return scan_tail(p, len, i);
}

bool RawPrefilter::scan_sse2(const char* p, std::size_t len) const {
    const std::size_t reach = std::max<std::size_t>(second_, 1);
    const __m128i b1 = _mm_set1_epi8(static_cast<char>(first_byte_));
    const __m128i m1 = _mm_set1_epi8(static_cast<char>(first_mask_));
    const __m128i b2 = _mm_set1_epi8(static_cast<char>(second_byte_));
    const __m128i m2 = _mm_set1_epi8(static_cast<char>(second_mask_));
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i u = _mm_set1_epi8('u');
    std::size_t i = 0;
    for (; i + 16 + reach <= len; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + first_));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + second_));
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        const __m128i query =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, m1), b1), _mm_cmpeq_epi8(_mm_or_si128(b, m2), b2));
        const __m128i escape = _mm_and_si128(_mm_cmpeq_epi8(s, backslash), _mm_cmpeq_epi8(t, u));
        const auto found = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(query, escape)));
        if (found && confirm(p, len, i, found)) return true;
    }
    return scan_tail(p, len, i);
}

bool RawPrefilter::scan(const char* p, std::size_t len) const {
    static const bool avx2 = __builtin_cpu_supports("avx2");
    return avx2 ? scan_avx2(p, len) : scan_sse2(p, len);
}

bool RawPrefilter::may_match(const Path& path) const {
    // O_NONBLOCK: a FIFO swapped in after listing reads as empty instead of blocking; anything
    // endless is cut at the cap and left to the careful reading, which refuses what is not a
    // regular file.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return false;  // the careful reading could not open it either
    std::uint64_t total = 0;
    // Windows that straddle two reads are seen whole: the last bytes of one read lead the next.
    const std::size_t keep = std::max<std::size_t>(query_.size(), 6) - 1;
    thread_local std::vector<char> buffer;
    if (buffer.size() < kReadBytes + keep) buffer.resize(kReadBytes + keep);
    std::size_t held = 0;
    bool result = false;
    while (true) {
        const ssize_t got = ::read(fd, buffer.data() + held, kReadBytes);
        if (got < 0) {
            if (errno == EINTR) continue;
            result = errno != EAGAIN;  // EAGAIN: an empty FIFO, nothing to find; else let the careful reading meet the error
            break;
        }
        if (got == 0) break;
        total += static_cast<std::uint64_t>(got);
        if (total > kMaxCollectedBytes + kReadBytes) {
            result = true;
            break;
        }
        const std::size_t len = held + static_cast<std::size_t>(got);
        if (scan(buffer.data(), len)) {
            result = true;
            break;
        }
        held = std::min(keep, len);
        std::memmove(buffer.data(), buffer.data() + len - held, held);
    }
    ::close(fd);
    return result;
}

}  // namespace sessions::detail
