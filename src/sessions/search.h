// Session search: the exact mode (substring, ASCII case folded, through the transcripts and
// OpenCode's database), the vector mode (cosine over the session index), and `corvane search`.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sessions/sessions.h"

namespace sessions {

inline constexpr std::size_t kHitLimit = 200;
inline constexpr std::size_t kExcerptLimit = 5;
inline constexpr float kScoreFloor = 0.025f;

// Newest first, at most 200; up to five excerpts per session. An empty query lists the most
// recent sessions; a one-character query finds nothing. Never fails.
std::vector<SessionHit> search(const paths::Paths& paths, std::string_view query, std::span<const model::Tool> tools);

struct VectorResult {
    std::vector<SessionHit> hits;  // best first, at most 200, at most one snippet each
    std::uint64_t indexed = 0;     // rows in the index after synchronisation (all tools)
};
// Synchronises the index, then ranks the chosen tools' sessions by cosine with the query.
std::expected<VectorResult, std::string> vector_search(const paths::Paths& paths, std::string_view query,
                                                       std::span<const model::Tool> tools);

// An excerpt of `text` around the first occurrence of the (lower-cased) query.
std::string snippet(std::string_view text, std::string_view lowered_query);
// "%{query}%" with "\", "%" and "_" escaped by "\".
std::string like_pattern(std::string_view query);

// `corvane search <words>`: checks the query, resolves the locations, prints; returns 0 or 2.
int search_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace sessions
