// Keeping the history small: whole changes go, oldest first, by age and then by size, and the
// objects no kept change needs any more are swept after their records are gone.
//
// Every save would pay for a walk of the whole history if pruning measured it each time, so
// after a save only a running estimate is updated (per data folder, in this process); the real
// measure runs when the estimate passes the limit, the oldest change passes its days, or an hour
// has gone since the last one.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>

#include "history/internal.h"
#include "sync/sync.h"

namespace history {

namespace fs = std::filesystem;
namespace sync = corvane::sync;
using nlohmann::json;
using namespace detail;

namespace {

using Clock = std::chrono::system_clock;

// Objects this young are never swept: a change being recorded may have made or reused one a
// moment before its record names it.
constexpr auto kGrace = std::chrono::minutes(5);
// The measure is taken again at least this often by a process that keeps recording.
constexpr auto kRemeasure = std::chrono::hours(1);
// Settings beyond these are mistakes, not wishes.
constexpr std::uint64_t kMaxDays = 36500;
constexpr std::uint64_t kMaxMb = 1ull << 24;
constexpr std::uint64_t kMb = 1024 * 1024;
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

struct Estimate {
    bool known = false;
    std::uint64_t total = 0;
    std::optional<std::time_t> oldest;  // of the oldest change kept
    Clock::time_point measured;
};

std::mutex estimates_mutex;
std::map<std::string, Estimate> estimates;  // by data folder

struct Tally {
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
};

// Regular files below a folder (links are not followed and count as nothing).
Tally tally(const Path& folder) {
    Tally t;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(folder, ec))) return t;
    for (fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code sec;
        const auto status = it->symlink_status(sec);
        if (sec || !fs::is_regular_file(status)) continue;
        const auto size = it->file_size(sec);
        ++t.files;
        if (!sec) t.bytes += size;
    }
    return t;
}

struct Object {
    std::uint64_t size = 0;
    std::string base;  // "" for a whole frame
    bool young = false;
    int users = 0;  // kept changes naming it, and kept objects based on it
};

// Everything below "history/objects": objects by SHA-256, and what is not one.
struct ObjectFolder {
    std::map<std::string, Object> objects;
    std::vector<Path> strays;  // temporary files left by a crash, past the grace
};

// Made or taken up within the grace.
bool young(const struct stat& st, Clock::time_point now) {
    const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    return mtime > now - kGrace;
}

ObjectFolder read_objects(const paths::Paths& p, Clock::time_point now) {
    ObjectFolder out;
    std::error_code ec;
    for (fs::directory_iterator shard(objects_dir(p), ec), end; !ec && shard != end; shard.increment(ec)) {
        std::error_code sec;
        if (!shard->is_directory(sec) || shard->is_symlink(sec)) continue;
        for (fs::directory_iterator it(shard->path(), sec), done; !sec && it != done; it.increment(sec)) {
            const std::string name = it->path().filename().native();
            struct stat st{};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            if (name.starts_with(".tmp-")) {
                if (S_ISREG(st.st_mode) && !young(st, now)) out.strays.push_back(it->path());
                continue;
            }
            if (!is_sha256_hex(name) || it->path().parent_path().filename() != name.substr(0, 2)) continue;
            Object o;
            o.young = young(st, now);
            if (S_ISREG(st.st_mode)) {
                o.size = static_cast<std::uint64_t>(st.st_size);
                if (const int fd = open_below(p.store, Path(object_copy(name))); fd >= 0) {
                    o.base = object_base(fd).value_or("");
                    ::close(fd);
                }
            }
            out.objects.emplace(name, std::move(o));
        }
    }
    return out;
}

// The objects a record names (a record that does not read names none).
std::set<std::string> named_objects(const paths::Paths& p, const std::string& id) {
    std::set<std::string> out;
    const auto change = read_record(p, id);
    if (!change) return out;
    for (const auto& f : change->files)
        for (const State* s : {&f.before, &f.after})
            if (s->type == State::Type::File && in_object_store(s->copy) && is_sha256_hex(s->sha256) &&
                s->copy == object_copy(s->sha256))
                out.insert(s->sha256);
    return out;
}

std::optional<std::uint64_t> whole_number(const json& settings, const char* key, std::uint64_t most) {
    if (!settings.contains(key)) return std::nullopt;
    const json& v = settings[key];
    if (!v.is_number_integer()) return std::nullopt;  // 30.5, "30", true: not a setting
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n >= 1 && n <= most) return n;
        return std::nullopt;
    }
    const auto n = v.get<std::int64_t>();
    if (n >= 1 && static_cast<std::uint64_t>(n) <= most) return static_cast<std::uint64_t>(n);
    return std::nullopt;
}

}  // namespace

Retention retention_from_settings(std::string_view text) {
    Retention r{kDefaultHistoryDays, kDefaultHistoryMaxMb * kMb};
    const json settings = json::parse(text, nullptr, false);
    if (settings.is_discarded() || !settings.is_object()) return r;
    if (auto days = whole_number(settings, "history_days", kMaxDays)) r.days = static_cast<std::uint32_t>(*days);
    if (auto mb = whole_number(settings, "history_max_mb", kMaxMb)) r.max_bytes = *mb * kMb;
    return r;
}

Retention retention(const paths::Paths& paths) {
    // The settings file is read as the history is: never through a link, never without bound.
    std::string text;
    if (const int fd = open_below(paths.store, Path("settings.json")); fd >= 0) {
        struct stat st{};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) <= kMaxSettingsBytes) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) != 0;) {
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 || text.size() + static_cast<std::size_t>(n) > kMaxSettingsBytes) {
                    text.clear();
                    break;
                }
                text.append(buf, static_cast<std::size_t>(n));
            }
        }
        ::close(fd);
    }
    return retention_from_settings(text);
}

std::expected<Pruned, std::string> prune(const paths::Paths& paths, const Retention& retention, bool dry_run) {
    try {
        sync::StoreLock lock(paths.store);
        const auto now = detail::now();
        const std::vector<std::string> ids = change_ids(paths);
        ObjectFolder folder = read_objects(paths, now);
        auto& objects = folder.objects;

        // A kept change keeps the objects it names, and each kept object keeps its base.
        const auto use = [&](std::string sha) {
            for (std::size_t step = 0; step <= objects.size(); ++step) {
                auto it = objects.find(sha);
                if (it == objects.end() || it->second.users++ > 0 || it->second.base.empty()) return;
                sha = it->second.base;
            }
        };
        // Gives the bytes this frees. An object no change needs counts as gone even while it is
        // too young to sweep (the next sweep takes it), so a save never costs older changes.
        const auto release = [&](std::string sha) {
            std::uint64_t freed = 0;
            for (std::size_t step = 0; step <= objects.size(); ++step) {
                auto it = objects.find(sha);
                if (it == objects.end() || it->second.users == 0 || --it->second.users > 0) break;
                freed += it->second.size;
                if (it->second.base.empty()) break;
                sha = it->second.base;
            }
            return freed;
        };

        struct Kept {
            std::string id;
            std::uint64_t bytes = 0;  // its folder and the copies of the older layout
            std::set<std::string> objects;
        };
        std::vector<std::string> removed;
        std::vector<Kept> kept;
        const auto cutoff = Clock::to_time_t(now - std::chrono::days(retention.days.value_or(0)));
        for (const auto& id : ids) {
            const auto when = id_time(id);
            if (retention.days && when && *when < cutoff) {
                removed.push_back(id);
                continue;
            }
            Kept k{id, tally(change_dir(paths, id)).bytes + tally(paths.store / "backups" / id).bytes, named_objects(paths, id)};
            for (const auto& sha : k.objects) use(sha);
            kept.push_back(std::move(k));
        }
        std::uint64_t total = 0;
        for (const auto& k : kept) total += k.bytes;
        for (const auto& [sha, o] : objects)
            if (o.users > 0) total += o.size;
        // Then by size, oldest first; the newest change stays whatever its size.
        std::size_t first_kept = 0;
        while (retention.max_bytes && total > *retention.max_bytes && kept.size() - first_kept > 1) {
            Kept& k = kept[first_kept++];
            removed.push_back(k.id);
            total -= k.bytes;
            for (const auto& sha : k.objects) total -= release(sha);
        }
        std::sort(removed.begin(), removed.end());

        Pruned result;
        result.changes = removed;
        result.kept_bytes = total;
        for (const auto& id : removed)
            for (const Path& place : {change_dir(paths, id), paths.store / "backups" / id}) {
                const Tally t = tally(place);
                result.files += t.files;
                result.bytes += t.bytes;
            }
        for (const auto& [sha, o] : objects)
            if (o.users == 0 && !o.young) {
                ++result.files;
                result.bytes += o.size;
            }
        if (dry_run) return result;

        // Each record first, so a change is either listed whole or gone; then what it named.
        for (const auto& id : removed) {
            std::error_code ec;
            const Path dir = change_dir(paths, id);
            if (::unlink((dir / "change.json").c_str()) != 0 && errno != ENOENT) continue;  // kept whole
            fs::remove_all(dir, ec);
            fs::remove_all(paths.store / "backups" / id, ec);
        }
        for (const auto& [sha, o] : objects) {
            if (o.users > 0 || o.young) continue;
            // Looked at again just before: a change recorded meanwhile may have taken it up.
            const Path file = paths.store / object_copy(sha);
            struct stat st{};
            if (::lstat(file.c_str(), &st) == 0 && !young(st, now)) ::unlink(file.c_str());
        }
        for (const Path& stray : folder.strays) ::unlink(stray.c_str());

        std::lock_guard guard(estimates_mutex);
        Estimate& e = estimates[model::display(paths.store)];
        e.known = true;
        e.total = total;
        e.oldest = first_kept < kept.size() ? id_time(kept[first_kept].id) : std::nullopt;
        e.measured = now;
        return result;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

namespace detail {

void after_record(const paths::Paths& paths, std::uint64_t added_bytes) {
    try {
        const Retention limits = retention(paths);
        const auto now = detail::now();
        bool measure = false;
        {
            std::lock_guard guard(estimates_mutex);
            Estimate& e = estimates[model::display(paths.store)];
            e.total += added_bytes;
            if (!e.known || now - e.measured > kRemeasure || now < e.measured) measure = true;
            if (limits.max_bytes && e.total > *limits.max_bytes) measure = true;
            if (limits.days && e.oldest && *e.oldest < Clock::to_time_t(now - std::chrono::days(*limits.days))) measure = true;
        }
        if (measure) (void)prune(paths, limits);
    } catch (...) {
        // Pruning is housekeeping: a failure leaves the history as it was, and the next save tries again.
    }
}

}  // namespace detail

}  // namespace history
