// Transcript files: where they are, how a line becomes a message, and a session's summary.
#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <simdjson.h>
#include <zstd.h>

#include "paths/walk.h"
#include "sessions/internal.h"
#include "sessions/resume.h"
#include "sessions/sessions.h"

namespace sessions {

namespace fs = std::filesystem;
using simdjson::dom::element;

namespace detail {

// ---- LineReader ---------------------------------------------------------------------------

struct LineReader::Expand {
    struct Free {
        void operator()(ZSTD_DCtx* d) const noexcept { ZSTD_freeDCtx(d); }
    };
    std::unique_ptr<ZSTD_DCtx, Free> dctx{ZSTD_createDCtx()};
    std::vector<char> input = std::vector<char>(ZSTD_DStreamInSize());
    ZSTD_inBuffer in{input.data(), 0, 0};
    bool input_done = false;
    std::size_t last = 0;  // 0 once a frame is complete
};

LineReader::LineReader() = default;

LineReader::~LineReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Raw bytes of the file, or the transcript an archived copy holds; 0 at the end.
std::expected<std::size_t, int> LineReader::read_into(char* data, std::size_t size) {
    if (!expand_) {
        while (true) {
            const ssize_t got = ::read(fd_, data, size);
            if (got >= 0) return static_cast<std::size_t>(got);
            if (errno != EINTR) return std::unexpected(errno);
        }
    }
    Expand& x = *expand_;
    while (true) {
        if (x.in.pos == x.in.size && !x.input_done) {
            const ssize_t got = ::read(fd_, x.input.data(), x.input.size());
            if (got < 0) {
                if (errno == EINTR) continue;
                return std::unexpected(errno);
            }
            x.in = {x.input.data(), static_cast<std::size_t>(got), 0};
            x.input_done = got == 0;
        }
        if (x.in.pos == x.in.size && x.input_done) {
            if (x.last != 0) return std::unexpected(EIO);  // the copy ends inside a frame
            return 0;
        }
        ZSTD_outBuffer out{data, size, 0};
        x.last = ZSTD_decompressStream(x.dctx.get(), &out, &x.in);
        if (ZSTD_isError(x.last)) return std::unexpected(EIO);
        if (out.pos > 0) return out.pos;
    }
}

std::expected<void, int> LineReader::open(const Path& path) {
    // A transcript swapped for a FIFO or a device after listing must not block or never end.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0) return std::unexpected(errno);
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errno);
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    if (path.native().ends_with(".zst")) {
        expand_ = std::make_unique<Expand>();
        if (!expand_->dctx) return std::unexpected(ENOMEM);
    }
    buffer_.resize(kBufferBytes);
    return {};
}

// Reads more bytes after end_; false at the end of the file.
std::expected<bool, int> LineReader::fill() {
    if (eof_) return false;
    if (begin_ > 0) {
        std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(begin_),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(end_), buffer_.begin());
        end_ -= begin_;
        begin_ = 0;
    }
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);  // one line longer than the buffer
    auto got = read_into(buffer_.data() + end_, buffer_.size() - end_);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) {
        eof_ = true;
        return false;
    }
    end_ += *got;
    return true;
}

std::expected<std::string_view, int> LineReader::block() {
    while (true) {
        const std::string_view held(buffer_.data() + begin_, end_ - begin_);
        const auto last = held.rfind('\n');
        if (last != std::string_view::npos) return held.substr(0, last + 1);
        if (eof_) return held;
        auto more = fill();
        if (!more) return std::unexpected(more.error());
    }
}

std::expected<std::optional<std::string_view>, int> LineReader::next_line() {
    while (true) {
        const std::string_view held(buffer_.data() + begin_, end_ - begin_);
        const auto nl = held.find('\n', scanned_);
        if (nl != std::string_view::npos) {
            begin_ += nl + 1;
            scanned_ = 0;
            return std::optional<std::string_view>(strip_line_end(held.substr(0, nl + 1)));
        }
        scanned_ = held.size();
        if (eof_) {
            if (held.empty()) return std::optional<std::string_view>();
            begin_ = end_;
            scanned_ = 0;
            return std::optional<std::string_view>(strip_line_end(held));
        }
        auto more = fill();
        if (!more) return std::unexpected(more.error());
    }
}

std::string_view strip_line_end(std::string_view line) {
    if (!line.empty() && line.back() == '\n') {
        line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    return line;
}

simdjson::dom::parser& thread_parser() {
    thread_local simdjson::dom::parser parser;
    return parser;
}

// ---- Reading one parsed line ----------------------------------------------------------------

namespace {

std::optional<std::string_view> string_at(const element& value, std::string_view pointer) {
    std::string_view text;
    if (value.at_pointer(pointer).get_string().get(text) == simdjson::SUCCESS) return text;
    return std::nullopt;
}

std::optional<std::string_view> string_key(const element& value, std::string_view key) {
    simdjson::dom::object object;
    if (value.get_object().get(object) != simdjson::SUCCESS) return std::nullopt;
    std::string_view text;
    if (object[key].get_string().get(text) == simdjson::SUCCESS) return text;
    return std::nullopt;
}

std::optional<std::uint64_t> usable_time(simdjson::simdjson_result<element> candidate) {
    element value;
    if (candidate.get(value) != simdjson::SUCCESS) return std::nullopt;
    switch (value.type()) {
        case simdjson::dom::element_type::INT64: {
            const std::int64_t n = value.get_int64().value_unsafe();
            if (n < 0) return std::nullopt;
            return seconds_from_stored(n);
        }
        case simdjson::dom::element_type::UINT64: {
            const std::uint64_t n = value.get_uint64().value_unsafe();
            return n > 10'000'000'000ULL ? n / 1000 : n;
        }
        case simdjson::dom::element_type::STRING:
            return parse_rfc3339(value.get_string().value_unsafe());
        default:
            return std::nullopt;
    }
}

simdjson::simdjson_result<element> key_of(const element& value, std::string_view key) {
    simdjson::dom::object object;
    if (auto error = value.get_object().get(object)) return error;
    return object[key];
}

}  // namespace

std::optional<std::string_view> role_of(const element& value) {
    if (auto role = string_key(value, "role")) return role;
    if (auto role = string_at(value, "/message/role")) return role;
    return string_at(value, "/payload/role");
}

std::uint64_t timestamp_of(const element& value) {
    if (auto t = usable_time(key_of(value, "timestamp"))) return *t;
    if (auto t = usable_time(key_of(value, "created_at"))) return *t;
    if (auto t = usable_time(value.at_pointer("/message/timestamp"))) return *t;
    if (auto t = usable_time(value.at_pointer("/payload/timestamp"))) return *t;
    return 0;
}

std::optional<std::string> user_text_of(const element& value) {
    const auto role = role_of(value);
    const auto type = string_key(value, "type");
    if (!(role == "user" || type == "user")) return std::nullopt;
    const std::string text = content_text(value);
    // An empty cleaned text is no user text: tag-only lines must not become the title.
    std::string cleaned = clean_text(trim_space(text));
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::optional<std::string_view> session_id_of(const element& value) {
    if (auto id = string_key(value, "sessionId")) return id;
    if (string_key(value, "type") == "session_meta") return string_at(value, "/payload/id");
    return std::nullopt;
}

std::optional<std::string_view> project_of(const element& value) {
    if (auto p = string_key(value, "cwd")) return p;
    for (const char* pointer : {"/payload/cwd", "/message/cwd", "/workspace/path", "/payload/workspace/path", "/path"})
        if (auto p = string_at(value, pointer)) return p;
    return std::nullopt;
}

// ---- One pass over a transcript ----------------------------------------------------------------

namespace {

bool contains(std::string_view text, std::string_view part) { return contains_bytes(text, part); }

}  // namespace

std::expected<TranscriptScan, std::string> scan_transcript(const Path& path, ScanWants wants) {
    LineReader reader;
    if (auto opened = reader.open(path); !opened) return std::unexpected(paths::os_error_text(opened.error()));
    auto& parser = thread_parser();
    TranscriptScan scan;
    std::string previous_role;  // last counted line, for the turn count
    std::string previous_text;
    bool have_previous = false;
    bool summary_done = !wants.summary;
    for (std::size_t index = 0;; ++index) {
        // Usage lines are read to the end of the file; everything else stops at the line limit.
        const bool lines_done = index >= kMessageLineLimit;
        if (lines_done && !wants.usage) break;
        if (index >= kSummaryLineLimit) summary_done = true;
        const bool messages_done = !wants.messages || scan.messages.size() >= kMessageLimit;
        if (summary_done && messages_done && !wants.turns && !wants.usage) break;

        auto next = reader.next_line();
        if (!next) return std::unexpected(paths::os_error_text(next.error()));
        if (!*next) break;
        const std::string_view line = **next;
        const bool usage_line = wants.usage && wants.usage->wants(line);
        if (lines_done && !usage_line) continue;

        // Lines that cannot name a user or assistant need no parsing once the summary is done.
        const bool escaped = contains(line, "\\u");
        if (summary_done && !escaped && !usage_line && !contains(line, "\"user\"") && !contains(line, "\"assistant\""))
            continue;

        element value;
        if (parser.parse(line.data(), line.size()).get(value) != simdjson::SUCCESS) continue;
        if (usage_line) wants.usage->take(value);
        if (lines_done || (summary_done && !wants.messages && !wants.turns)) continue;

        if (!summary_done) {
            if (!scan.first_user && !contains(line, "environment_context"))
                if (auto text = user_text_of(value)) scan.first_user = clip(*text, kRecapChars);
            if (!scan.project)
                if (auto project = project_of(value)) {
                    scan.project = project_label(*project);
                    scan.folder = std::string(*project);
                }
            if (!scan.session_id)
                if (auto id = session_id_of(value)) scan.session_id = std::string(*id);
            summary_done = scan.first_user && scan.project && scan.session_id;
        }

        const auto role = role_of(value);
        if (!role || (*role != "user" && *role != "assistant")) continue;
        const std::string raw = content_text(value);
        // Injected environment context (Codex wraps it in tags, which cleaning removes) is no message.
        if (contains(raw, "environment_context")) continue;
        std::string cleaned = clean_text(raw);
        if (cleaned.empty()) continue;

        if (!(have_previous && previous_role == *role && previous_text == cleaned)) {
            if (*role == "user") ++scan.user_turns;
        }
        if (wants.messages && scan.messages.size() < kMessageLimit) {
            std::string clipped = clip(cleaned, kMessageChars);
            const bool duplicate = !scan.messages.empty() && scan.messages.back().role == *role &&
                                   scan.messages.back().text == clipped;
            if (!duplicate) scan.messages.push_back({std::string(*role), std::move(clipped), timestamp_of(value)});
        }
        previous_role.assign(*role);
        previous_text = std::move(cleaned);
        have_previous = true;
    }
    return scan;
}

}  // namespace detail

// ---- Text of a JSON value ----------------------------------------------------------------------

void gather(const element& value, std::vector<std::string_view>& out) {
    std::string_view text;
    switch (value.type()) {
        case simdjson::dom::element_type::STRING:
            out.push_back(value.get_string().value_unsafe());
            break;
        case simdjson::dom::element_type::ARRAY: {
            const simdjson::dom::array items = value.get_array().value_unsafe();
            for (element item : items) {
                if (item.is_object()) {
                    if (item.get_object().value_unsafe()["text"].get_string().get(text) == simdjson::SUCCESS)
                        out.push_back(text);
                } else if (item.is_string()) {
                    out.push_back(item.get_string().value_unsafe());
                }
            }
            break;
        }
        case simdjson::dom::element_type::OBJECT:
            if (value.get_object().value_unsafe()["text"].get_string().get(text) == simdjson::SUCCESS)
                out.push_back(text);
            break;
        default:
            break;
    }
}

std::string content_text(const element& value) {
    std::vector<std::string_view> pieces;
    element part;
    if (value.is_object()) {
        auto object = value.get_object().value_unsafe();
        if (object["content"].get(part) == simdjson::SUCCESS) gather(part, pieces);
    }
    if (value.at_pointer("/message/content").get(part) == simdjson::SUCCESS) gather(part, pieces);
    if (value.at_pointer("/payload/content").get(part) == simdjson::SUCCESS) gather(part, pieces);
    if (pieces.empty()) {
        std::string_view text;
        if (value.is_object() && value.get_object().value_unsafe()["text"].get_string().get(text) == simdjson::SUCCESS)
            return std::string(text);
        return {};
    }
    std::size_t total = pieces.size();
    for (auto p : pieces) total += p.size();
    std::string joined;
    joined.reserve(total);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined.push_back(' ');
        joined.append(pieces[i]);
    }
    return joined;
}

std::optional<std::string> content_text_of_json(std::string_view json_text) {
    element value;
    if (detail::thread_parser().parse(json_text.data(), json_text.size()).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return content_text(value);
}

std::optional<std::string> user_text(std::string_view raw_line) {
    if (raw_line.find("environment_context") != std::string_view::npos) return std::nullopt;
    element value;
    if (detail::thread_parser().parse(raw_line.data(), raw_line.size()).get(value) != simdjson::SUCCESS)
        return std::nullopt;
    return detail::user_text_of(value);
}

// ---- Files -------------------------------------------------------------------------------------

namespace {

enum class Source { Collect, HistoryFile, CursorTranscripts };

struct SourceRule {
    model::Tool tool;
    Source source;
    Path (*root)(const paths::Paths&);
    std::span<const std::string_view> extensions;
};

constexpr std::string_view kJsonl[] = {"jsonl"};
constexpr std::string_view kOpenCodeStorage[] = {"md", "txt", "json", "jsonl"};

// Where each tool keeps its transcripts, in listing order.
const SourceRule kSources[] = {
    {model::Tool::Claude, Source::Collect, [](const paths::Paths& p) { return p.claude_dir / "projects"; }, kJsonl},
    {model::Tool::Claude, Source::Collect, [](const paths::Paths& p) { return p.claude_dir / "sessions"; }, kJsonl},
    {model::Tool::Claude, Source::HistoryFile, [](const paths::Paths& p) { return p.claude_dir / "history.jsonl"; }, {}},
    {model::Tool::Codex, Source::Collect, [](const paths::Paths& p) { return p.codex_home / "sessions"; }, kJsonl},
    // `codex archive` moves a rollout here; it is still the user's conversation.
    {model::Tool::Codex, Source::Collect, [](const paths::Paths& p) { return p.codex_home / "archived_sessions"; },
     kJsonl},
    {model::Tool::Codex, Source::HistoryFile, [](const paths::Paths& p) { return p.codex_home / "history.jsonl"; }, {}},
    {model::Tool::Cursor, Source::CursorTranscripts, [](const paths::Paths& p) { return p.cursor_dir / "projects"; },
     kJsonl},
    {model::Tool::OpenCode, Source::Collect, [](const paths::Paths& p) { return p.opencode_data / "storage"; },
     kOpenCodeStorage},
};

// Tools are listed Claude Code, Codex, Cursor, OpenCode whatever order they are asked in.
constexpr model::Tool kListingOrder[] = {model::Tool::Claude, model::Tool::Codex, model::Tool::Cursor,
                                         model::Tool::OpenCode};

// The text after the file name's last dot ("" without one).
std::string_view extension_of(const Path& path) {
    std::string_view name = path.native();
    if (const auto slash = name.rfind('/'); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// A file found by a walk, with its modification time when the walk read it.
struct Found {
    Path path;
    std::optional<std::uint64_t> modified;
};

// Walks `root` without following links; `keep(path)` decides on each regular file. A folder
// that vanishes or cannot be read mid-walk is passed by and the walk goes on.
template <typename Keep>
void walk(const Path& root, std::vector<Found>& out, Keep keep, bool sizes = false) {
    paths::walk_tree(
        root,
        [&](const paths::WalkEntry& entry) {
            if (!entry.directory && keep(entry)) out.push_back({entry.path, entry.modified});
            return paths::WalkStep::Enter;
        },
        sizes);
}

// Whether a folder or file named `name` lies on the way from `root` to `path` (which the walk
// built from `root`, so it starts with it).
bool has_component_below(const Path& root, const Path& path, std::string_view name) {
    std::string_view rest = path.native();
    rest.remove_prefix(std::min(root.native().size(), rest.size()));
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        if (rest.substr(0, slash) == name) return true;
        if (slash == std::string_view::npos) break;
        rest.remove_prefix(slash + 1);
    }
    return false;
}

}  // namespace

namespace {

std::vector<Found> collect_up_to(const Path& root, std::span<const std::string_view> extensions,
                                 std::optional<std::uintmax_t> max_bytes) {
    std::vector<Found> out;
    walk(
        root, out,
        [&](const paths::WalkEntry& entry) {
            // Only folders below the root count: a home folder that happens to be named
            // "memory" must not hide every session.
            if (has_component_below(root, entry.path, "memory")) return false;
            const std::string_view extension = extension_of(entry.path);
            if (std::find(extensions.begin(), extensions.end(), extension) == extensions.end()) return false;
            return !max_bytes || !entry.size || *entry.size <= *max_bytes;  // a size that cannot be read is taken
        },
        true);
    return out;
}

}  // namespace

std::vector<Path> collect(const Path& root, std::span<const std::string_view> extensions) {
    std::vector<Path> out;
    for (auto& found : collect_up_to(root, extensions, kMaxCollectedBytes)) out.push_back(std::move(found.path));
    return out;
}

namespace detail {

std::vector<Path> session_roots(const paths::Paths& paths) {
    std::vector<Path> roots;
    for (const SourceRule& rule : kSources) roots.push_back(rule.root(paths));
    return roots;
}

bool transcript_gone(const paths::Paths& paths, const Path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxCollectedBytes) return true;
    const auto roots = session_roots(paths);
    return std::none_of(roots.begin(), roots.end(), [&](const Path& root) { return paths::starts_with(path, root); });
}

}  // namespace detail

std::vector<SessionFile> session_files(const paths::Paths& paths, std::span<const model::Tool> tools) {
    return detail::list_session_files(paths, tools, kMaxCollectedBytes);
}

std::vector<SessionFile> detail::list_session_files(const paths::Paths& paths, std::span<const model::Tool> tools,
                                                    std::optional<std::uintmax_t> max_bytes,
                                                    std::vector<std::uint64_t>* modified) {
    std::vector<SessionFile> out;
    for (const model::Tool tool : kListingOrder) {
        if (std::find(tools.begin(), tools.end(), tool) == tools.end()) continue;
        for (const SourceRule& rule : kSources) {
            if (rule.tool != tool) continue;
            const Path root = rule.root(paths);
            std::vector<Found> found;
            switch (rule.source) {
                case Source::Collect:
                    found = collect_up_to(root, rule.extensions, max_bytes);
                    break;
                case Source::HistoryFile: {
                    std::error_code ec;
                    if (fs::is_regular_file(root, ec)) found.push_back({root, std::nullopt});
                    break;
                }
                case Source::CursorTranscripts:
                    walk(
                        root, found,
                        [&](const paths::WalkEntry& entry) {
                            return extension_of(entry.path) == "jsonl" &&
                                   has_component_below(root, entry.path, "agent-transcripts");
                        },
                        modified != nullptr);
                    break;
            }
            for (auto& file : found) {
                if (modified) modified->push_back(file.modified ? *file.modified : file_modified(file.path));
                out.emplace_back(tool, std::move(file.path));
            }
        }
    }
    return out;
}

std::uint64_t file_modified(const Path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || st.st_mtime < 0) return 0;
    return static_cast<std::uint64_t>(st.st_mtime);
}

namespace {

// Size, creation and modification times; each 0 when unavailable.
struct FileTimes {
    std::uint64_t bytes = 0;
    std::uint64_t created = 0;
    std::uint64_t modified = 0;
};

FileTimes file_times(const Path& path) {
    FileTimes times;
#if defined(__linux__)
    struct statx stx {};
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_SIZE | STATX_MTIME | STATX_BTIME, &stx) == 0) {
        if (stx.stx_mask & STATX_SIZE) times.bytes = stx.stx_size;
        if ((stx.stx_mask & STATX_MTIME) && stx.stx_mtime.tv_sec > 0) times.modified = stx.stx_mtime.tv_sec;
        if ((stx.stx_mask & STATX_BTIME) && stx.stx_btime.tv_sec > 0) times.created = stx.stx_btime.tv_sec;
    }
#else
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        times.bytes = static_cast<std::uint64_t>(st.st_size);
        if (st.st_mtime > 0) times.modified = static_cast<std::uint64_t>(st.st_mtime);
#if defined(__APPLE__)
        if (st.st_birthtimespec.tv_sec > 0) times.created = static_cast<std::uint64_t>(st.st_birthtimespec.tv_sec);
#endif
    }
#endif
    return times;
}

// Project from the transcript's folder: Claude Code's "-Users-ana-code-shop" gives "shop";
// a Cursor transcript takes the project folder above "agent-transcripts".
std::string project_from_folder(const Path& path) {
    const Path folder = path.parent_path();
    std::string name = folder.filename().string();
    if (name == "sessions" || name == "projects") return {};
    if (name == "agent-transcripts") {
        name = folder.parent_path().filename().string();
    } else if (folder.parent_path().filename() == "agent-transcripts") {
        // Newer Cursor layout: agent-transcripts/<id>/<id>.jsonl
        name = folder.parent_path().parent_path().filename().string();
    }
    std::string_view rest = name;
    bool stripped = false;
    if (rest.starts_with("-Users-")) rest.remove_prefix(7), stripped = true;
    else if (rest.starts_with("Users-")) rest.remove_prefix(6), stripped = true;
    if (!stripped) return name;
    const auto dash = rest.rfind('-');
    return std::string(dash == std::string_view::npos ? rest : rest.substr(dash + 1));
}

}  // namespace

namespace detail {

SessionHit summary_from(model::Tool tool, const Path& path, std::vector<std::string> snippets,
                        const TranscriptScan* scan) {
    const FileTimes times = file_times(path);
    SessionHit hit;
    hit.tool = tool;
    hit.label = std::string(tool.display_name());
    hit.path = model::display(path);
    const std::string first_user = scan && scan->first_user ? *scan->first_user : std::string();
    hit.title = title_from(first_user);
    hit.project = scan && scan->project ? *scan->project : project_from_folder(path);
    hit.recap = snippets.empty() ? first_user : std::string();
    hit.snippets = std::move(snippets);
    hit.bytes = times.bytes;
    hit.turn_count = scan ? scan->user_turns : 0;
    hit.created = times.created ? times.created : times.modified;
    hit.modified = times.modified;
    if (scan) hit.resume = resume_command(tool, resume_facts(tool, path, scan->session_id, scan->folder));
    return hit;
}

SessionHit archived_summary(const ArchivedCopy& copy, std::vector<std::string> snippets, const TranscriptScan* scan) {
    SessionHit hit = summary_from(copy.tool, copy.source, std::move(snippets), scan);
    hit.bytes = copy.bytes;
    hit.modified = copy.modified();
    hit.created = copy.created ? copy.created : hit.modified;
    hit.archived = true;
    return hit;
}

SessionHit archived_summary(const ArchivedCopy& copy, std::vector<std::string> snippets) {
    auto scan = scan_transcript(copy.copy, {.messages = false, .turns = true, .summary = true});
    return archived_summary(copy, std::move(snippets), scan ? &*scan : nullptr);
}

}  // namespace detail

SessionHit summarize(model::Tool tool, const Path& path, std::vector<std::string> snippets) {
    auto scan = detail::scan_transcript(path, {.messages = false, .turns = true, .summary = true});
    return detail::summary_from(tool, path, std::move(snippets), scan ? &*scan : nullptr);
}

std::expected<std::vector<SessionMessage>, std::string> file_messages(const Path& path) {
    auto scan = detail::scan_transcript(path, {.messages = true, .turns = false, .summary = false});
    if (!scan) return std::unexpected(scan.error());
    return std::move(scan->messages);
}

std::expected<std::uint32_t, std::string> file_user_turn_count(const Path& path) {
    auto scan = detail::scan_transcript(path, {.messages = false, .turns = true, .summary = false});
    if (!scan) return std::unexpected(scan.error());
    return scan->user_turns;
}

namespace detail {

bool valid_opencode_id(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

}  // namespace detail

std::expected<std::pair<Path, std::optional<ArchivedCopy>>, std::string> detail::transcript_file(
    const paths::Paths& paths, model::Tool tool, std::string_view session_path) {
    const Path wanted{std::string(session_path)};
    const model::Tool only[] = {tool};
    for (const auto& [file_tool, file] : session_files(paths, only))
        if (file == wanted) return std::pair{file, std::optional<ArchivedCopy>()};
    // A session whose transcript is gone (or too large to list) reads from its archived copy.
    if (auto copy = find_copy(paths, tool, wanted)) {
        struct stat st {};
        if (::lstat(wanted.c_str(), &st) != 0 || copy->bytes > kMaxCollectedBytes) {
            Path read = copy->copy;
            return std::pair{std::move(read), std::optional<ArchivedCopy>(std::move(*copy))};
        }
    }
    return std::unexpected(std::string("That session is outside the known session folders."));
}

std::expected<std::vector<SessionMessage>, std::string> messages(const paths::Paths& paths, model::Tool tool,
                                                                 std::string_view session_path) {
    if (tool == model::Tool::OpenCode) {
        const Path db_path = opencode_db_path(paths.opencode_data);
        const std::string prefix = model::display(db_path) + "#";
        if (session_path.starts_with(prefix)) {
            const std::string_view id = session_path.substr(prefix.size());
            if (!detail::valid_opencode_id(id)) return std::unexpected(std::string("Invalid session identifier."));
            auto db = open_db(db_path);
            if (!db) return std::unexpected(db.error());
            return opencode_messages(db->get(), id);
        }
    }
    auto file = detail::transcript_file(paths, tool, session_path);
    if (!file) return std::unexpected(file.error());
    return file_messages(file->first);
}

std::string detail::resume_of(const paths::Paths& paths, model::Tool tool, const Path& path, const Path& read) {
    if (tool == model::Tool::OpenCode) {
        const Path db_path = opencode_db_path(paths.opencode_data);
        const std::string prefix = model::display(db_path) + "#";
        const std::string text = model::display(path);
        if (text.starts_with(prefix)) {
            const std::string id = text.substr(prefix.size());
            if (!valid_opencode_id(id)) return {};
            auto db = open_db(db_path);
            if (!db) return {};
            auto statement = Statement::prepare(db->get(), "SELECT ifnull(directory, '') FROM session WHERE id = ?1");
            if (!statement || !statement->bind(1, std::string_view(id)) || statement->step() != SQLITE_ROW) return {};
            return resume_command(tool, {id, std::string(statement->text(0).value_or(""))});
        }
    }
    auto scan = scan_transcript(read, {.messages = false, .turns = false, .summary = true});
    if (!scan) return {};
    return resume_command(tool, resume_facts(tool, path, scan->session_id, scan->folder));
}

// ---- JSON ---------------------------------------------------------------------------------------

void to_json(nlohmann::json& j, const SessionMessage& message) {
    j = nlohmann::json::object();
    j["role"] = message.role;
    j["text"] = message.text;
    j["timestamp"] = message.timestamp;
}

void to_json(nlohmann::json& j, const SessionHit& hit) {
    j = nlohmann::json::object();
    j["archived"] = hit.archived;
    j["bytes"] = hit.bytes;
    j["created"] = hit.created;
    j["label"] = hit.label;
    j["modified"] = hit.modified;
    j["path"] = hit.path;
    j["project"] = hit.project;
    j["recap"] = hit.recap;
    j["resume"] = hit.resume;
    j["snippets"] = hit.snippets;
    j["title"] = hit.title;
    j["tool"] = std::string(hit.tool.word());
    j["turn_count"] = hit.turn_count;
}

nlohmann::json to_json(const std::vector<SessionHit>& hits) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& hit : hits) out.push_back(hit);
    return out;
}

nlohmann::json to_json(const std::vector<SessionMessage>& messages) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& message : messages) out.push_back(message);
    return out;
}

}  // namespace sessions
