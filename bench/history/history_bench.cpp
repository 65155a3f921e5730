// Change history benchmark: saves of one MCP server into a ~200 KB ~/.claude.json, in a
// throw-away home, as a user editing it does (the server saved again and again with its values
// changed), through the same calls the service makes (a change scope around registry::save_entry).
//
// Prints the disk the data folder's history takes (apparent bytes and allocated blocks) against
// what the older layout kept for the same changes (a full copy of every file before it changed
// and one as written: the sum of both sizes over every file of every change), and the median
// time of a save with the history against the same save with the history off (no change is
// recorded, no copy made), both measured in one run, saves of the two homes interleaved.
//
//   corvane_history_bench [saves] [file_kb] [values]   values: "alternating" (two values in turn,
//                                                      the default) or "distinct" (a new one each)
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "history/history.h"
#include "paths/change.h"
#include "registry/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A ~/.claude.json as Claude Code keeps it after months of use: many projects with their
// history and settings, a few servers.
std::string claude_json(std::size_t target) {
    std::mt19937 rng(42);
    std::string out = "{\n  \"numStartups\": 412,\n  \"theme\": \"dark\",\n  \"projects\": {\n";
    for (int p = 0; out.size() < target; ++p) {
        out += "    \"/home/user/code/project-" + std::to_string(p) + "\": {\n      \"allowedTools\": [],\n      \"history\": [\n";
        for (int h = 0; h < 6; ++h)
            out += "        {\"display\": \"fix the failing test in module " + std::to_string(rng() % 1000) +
                   " and run the suite again\", \"pastedContents\": {}},\n";
        out += "        {\"display\": \"done\", \"pastedContents\": {}}\n      ],\n      \"lastCost\": " +
               std::to_string(rng() % 100) + "." + std::to_string(rng() % 100) + ",\n      \"lastSessionId\": \"" +
               std::to_string(rng()) + "-" + std::to_string(rng()) + "\"\n    },\n";
    }
    out += "    \"/home/user\": {}\n  },\n  \"mcpServers\": {\n    \"memory\": {\"command\": \"npx\", \"args\": [\"-y\", "
           "\"@modelcontextprotocol/server-memory\"]}\n  }\n}\n";
    return out;
}

// History off: the writers see an observer that records nothing and copies nothing.
class NoHistory final : public paths::ChangeObserver {
public:
    bool dry_run() const override { return false; }
    std::expected<void, std::string> before(const paths::FileChange&) override { return {}; }
    void after(const paths::FileChange&, bool) override {}
    std::expected<std::optional<paths::Path>, std::string> backup(const paths::Path&) override {
        return std::optional<paths::Path>{};
    }
    std::optional<std::string> written(const paths::Path&) const override { return std::nullopt; }
};

struct Home {
    fs::path root;
    paths::Paths paths;
    std::string id;  // the server's entry
};

Home make_home(const fs::path& root, std::size_t file_bytes) {
    fs::remove_all(root);
    fs::create_directories(root);
    Home h{root, paths::Paths::for_home(root), {}};
    const std::string text = claude_json(file_bytes);
    std::FILE* f = std::fopen((root / ".claude.json").c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return h;
}

model::Entry server(int value) {
    model::Entry e;
    e.kind = model::Kind::Mcp;
    e.name = "github";
    e.scope = model::Scope::Global;
    e.targets = {model::Tool::Claude};
    e.command = "npx";
    e.args = {"-y", "@modelcontextprotocol/server-github", "--page-size", std::to_string(value)};
    e.env = {{"GITHUB_API_URL", "https://api.github.com/v" + std::to_string(value)}};
    return e;
}

// One save as the service makes it; gives its wall time in microseconds.
double save(Home& h, int value, bool with_history) {
    model::Entry e = server(value);
    e.id = h.id;
    const auto start = Clock::now();
    std::expected<std::pair<model::Entry, std::vector<model::SyncAction>>, std::string> stored;
    if (with_history) {
        history::ChangeScope change(h.paths, "save", "Saved server github");
        stored = registry::save_entry(h.paths, e, true);
        if (stored) change.finish(stored->second, "for", "Removed server github");
        change.close();
    } else {
        NoHistory none;
        paths::ObserveChanges observe(&none);
        stored = registry::save_entry(h.paths, e, true);
    }
    const auto elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (!stored) {
        std::cerr << "save failed: " << stored.error() << "\n";
        std::exit(1);
    }
    h.id = stored->first.id;
    return elapsed;
}

struct Disk {
    std::uint64_t apparent = 0;
    std::uint64_t allocated = 0;
    std::uint64_t files = 0;
};

Disk disk(const fs::path& folder) {
    Disk d;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st{};
        if (::lstat(it->path().c_str(), &st) != 0) continue;
        d.allocated += static_cast<std::uint64_t>(st.st_blocks) * 512;
        if (S_ISREG(st.st_mode)) {
            d.apparent += static_cast<std::uint64_t>(st.st_size);
            ++d.files;
        }
    }
    return d;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string mb(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(bytes) / (1024.0 * 1024.0));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    const int saves = argc > 1 ? std::atoi(argv[1]) : 500;
    const std::size_t file_kb = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 200;
    const std::string values = argc > 3 ? argv[3] : "alternating";
    const fs::path base = fs::temp_directory_path() / ("corvane-history-bench-" + std::to_string(::getpid()));

    Home on = make_home(base / "with-history", file_kb * 1024);
    Home off = make_home(base / "without-history", file_kb * 1024);
    const auto file_size = fs::file_size(on.root / ".claude.json");
    std::cout << "history benchmark: " << saves << " saves of one server (" << values << " values) into a "
              << file_size / 1024 << " KB ~/.claude.json\n";

    // The server is saved once in each home first; then every save edits it.
    save(on, 0, true);
    save(off, 0, false);
    std::vector<double> with, without;
    for (int i = 1; i <= saves; ++i) {
        const int value = values == "distinct" ? i : i % 2;
        // In turn, so that both see the same machine.
        if (i % 2) {
            with.push_back(save(on, value, true));
            without.push_back(save(off, value, false));
        } else {
            without.push_back(save(off, value, false));
            with.push_back(save(on, value, true));
        }
    }

    // What the older layout kept for the same changes: every file's full copy before and as written.
    std::uint64_t older = 0;
    std::size_t changes = 0;
    for (const auto& c : history::list(on.paths, std::nullopt, 1'000'000)) {
        ++changes;
        for (const auto& f : c.files) older += f.before.size + f.after.size;
    }
    const Disk now = disk(on.paths.store / "history");
    const Disk backups = disk(on.paths.store / "backups");
    const double ratio = older ? static_cast<double>(now.allocated + backups.allocated) / static_cast<double>(older) : 0;
    std::cout << "changes recorded: " << changes << "\n";
    std::cout << "history on disk: " << mb(now.apparent + backups.apparent) << " in " << now.files + backups.files
              << " files (" << mb(now.allocated + backups.allocated) << " allocated)\n";
    std::cout << "older layout for the same changes: " << mb(older) << " (" << saves << " x 2 x "
              << file_size / 1024 << " KB = " << mb(static_cast<std::uint64_t>(saves) * 2 * file_size)
              << " for ~/.claude.json alone)\n";
    std::printf("disk ratio (allocated / older layout): %.2f %% (goal: at most 5 %%, at most 11 MB)\n", ratio * 100);
    const double t_with = median(with), t_without = median(without);
    std::printf("median save: %.2f ms with history, %.2f ms without; ratio %.2fx (goal: at most 1.2x)\n", t_with / 1000,
                t_without / 1000, t_without > 0 ? t_with / t_without : 0);

    // A full pass of pruning over this history (a save runs one only when a limit may be passed,
    // or once an hour): every record read, every object looked at.
    const auto start = Clock::now();
    const auto pruned = history::prune(on.paths, history::retention(on.paths), true);
    std::printf("a full pruning pass over %zu changes: %.1f ms%s\n", changes,
                std::chrono::duration<double, std::milli>(Clock::now() - start).count(), pruned ? "" : " (failed)");

    // The History page's list: its 50 newest changes read, and each checked for undo against the
    // files as they are, after Claude Code rewrote ~/.claude.json (every check then goes member by
    // member). The reference is the same list read without the check.
    {
        std::ifstream in(on.root / ".claude.json");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const auto at = text.find("\"numStartups\": "); at != std::string::npos) text.insert(at + 15, "1");
        std::ofstream(on.root / ".claude.json", std::ios::trunc) << text;
    }
    std::vector<double> listed, checked;
    std::size_t undoable = 0;
    for (int run = 0; run < 5; ++run) {
        const auto t0 = Clock::now();
        const auto page = history::list(on.paths, std::nullopt, 50);
        const auto t1 = Clock::now();
        const auto answers = history::can_undo(on.paths, page);
        const auto t2 = Clock::now();
        listed.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        checked.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
        undoable = static_cast<std::size_t>(std::count_if(answers.begin(), answers.end(), [](const auto& a) { return a.can; }));
    }
    std::printf("History list of 50 after a rewrite by the tool: %.1f ms with the undo check (%zu undoable), %.1f ms "
                "without; ratio %.2fx\n",
                median(checked), undoable, median(listed), median(listed) > 0 ? median(checked) / median(listed) : 0);

    std::error_code ec;
    fs::remove_all(base, ec);
    return 0;
}
