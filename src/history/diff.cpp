// What a change did to one file, as the page sees it: sizes, hashes and a unified diff.
#include <algorithm>
#include <sstream>

#include <dtl/dtl.hpp>
#include <openssl/evp.h>

#include "history/history.h"
#include "history/internal.h"

namespace history {

using nlohmann::json;

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 15]);
    }
    return out;
}

namespace {

// Lines without their line feed; a last line without one carries the usual marker, so a change
// of only the final line feed still shows.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) {
            lines.emplace_back(std::string(text.substr(start)) + "\n\\ No newline at end of file");
            break;
        }
        lines.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

std::string whole(const std::vector<std::string>& lines, char mark) {
    std::string out;
    for (const auto& line : lines) {
        out.push_back(mark);
        out += line;
        out.push_back('\n');
    }
    return out;
}

bool is_text(std::string_view bytes) {
    return bytes.size() <= detail::kMaxTextBytes && bytes.find('\0') == std::string_view::npos &&
           model::lossy_utf8(bytes) == bytes;
}

const char* status_of(const FileRecord& f) {
    using T = State::Type;
    if (f.before == f.after) return "unchanged";
    if (f.before.type == T::None) return "created";
    if (f.after.type == T::None) return "removed";
    return "changed";
}

const char* kind_of(const FileRecord& f) {
    const State& s = f.after.type != State::Type::None ? f.after : f.before;
    switch (s.type) {
        case State::Type::Link: return "link";
        case State::Type::Folder: return "folder";
        default: return "file";
    }
}

}  // namespace

std::string unified_diff(std::string_view before, std::string_view after, const std::string& from_name,
                         const std::string& to_name) {
    const auto a = lines_of(before);
    const auto b = lines_of(after);
    std::string out = "--- " + from_name + "\n+++ " + to_name + "\n";
    if (a == b) return out;
    if (a.empty() || b.empty()) {
        // A file made or taken away: one hunk of every line.
        out += "@@ -" + std::string(a.empty() ? "0,0" : "1," + std::to_string(a.size())) + " +" +
               (b.empty() ? "0,0" : "1," + std::to_string(b.size())) + " @@\n";
        return out + (a.empty() ? whole(b, '+') : whole(a, '-'));
    }
    dtl::Diff<std::string> diff(a, b);
    diff.onHuge();
    diff.compose();
    diff.composeUnifiedHunks();
    std::ostringstream hunks;
    diff.printUnifiedFormat(hunks);
    return out + hunks.str();
}

namespace detail {

std::vector<std::string> registry_secrets(const std::vector<std::optional<std::string>>& registry_texts) {
    std::vector<std::string> secrets;
    for (const auto& text : registry_texts) {
        if (!text) continue;
        json tree = json::parse(*text, nullptr, false);
        if (tree.is_discarded() || !tree.is_object() || !tree.contains("entries") || !tree["entries"].is_array()) continue;
        for (const auto& entry : tree["entries"])
            for (const char* key : {"env", "headers"})
                if (entry.is_object() && entry.contains(key) && entry[key].is_object())
                    for (const auto& [name, value] : entry[key].items())
                        // Short values ("1", "true") would hide ordinary text and protect nothing.
                        if (value.is_string() && value.get_ref<const std::string&>().size() >= 6)
                            secrets.push_back(value.get<std::string>());
    }
    std::sort(secrets.begin(), secrets.end(), [](const auto& x, const auto& y) { return x.size() > y.size() || (x.size() == y.size() && x < y); });
    secrets.erase(std::unique(secrets.begin(), secrets.end()), secrets.end());
    return secrets;
}

json file_json(const FileRecord& f, const std::optional<std::string>& before, const std::optional<std::string>& after,
               const std::vector<std::string>& secrets, bool is_registry) {
    using T = State::Type;
    json j{{"tool", f.tool ? json(*f.tool) : json(nullptr)}, {"path", f.path}, {"kind", kind_of(f)}, {"status", status_of(f)}};
    j["backup"] = f.before.type == T::None ? json("did not exist") : json(nullptr);
    j["before_size"] = f.before.type == T::File ? json(f.before.size) : json(nullptr);
    j["after_size"] = f.after.type == T::File ? json(f.after.size) : json(nullptr);
    j["sha256"] = f.after.type == T::File ? json(f.after.sha256) : json(nullptr);
    j["mode"] = f.after.type == T::File ? json(f.after.mode) : json(nullptr);
    j["before_target"] = f.before.type == T::Link ? json(f.before.target) : json(nullptr);
    j["after_target"] = f.after.type == T::Link ? json(f.after.target) : json(nullptr);
    j["diff"] = nullptr;
    j["note"] = nullptr;
    // Only files (or a file made or taken away) have content to compare.
    const auto content = [](T t) { return t == T::File || t == T::None; };
    const bool files = content(f.before.type) && content(f.after.type) &&
                       (f.before.type == T::File || f.after.type == T::File);
    if (!files) return j;
    if (!before || !after) {
        j["note"] = "The file's content was not kept, so only its sizes are shown.";
        return j;
    }
    if (!is_text(*before) || !is_text(*after)) {
        j["note"] = "Too large or not text, so only its sizes are shown.";
        return j;
    }
    // Both sides are masked before they are compared: a secret never reaches the diff, and a line
    // whose only change was a secret value shows as unchanged. The registry reads as JSON
    // whatever it is called.
    const std::string format = is_registry ? std::string("registry.json") : f.path;
    j["diff"] = unified_diff(masked(*before, format, secrets), masked(*after, format, secrets),
                             f.before.type == T::None ? "/dev/null" : f.path, f.after.type == T::None ? "/dev/null" : f.path);
    return j;
}

}  // namespace detail

}  // namespace history
