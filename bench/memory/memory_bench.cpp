// Storage report benchmark: generates a home with the four tools' folders and times
// memory::report against `du -sb` over the same roots.
//
//   corvane_memory_bench generate <home> [files]   build the tree (default 220000 files)
//   corvane_memory_bench run <home> [runs]         time both, print the median ratio
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "memory/memory.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::mt19937_64 rng(20250131);
std::uint64_t files_made = 0;

void make_file(const fs::path& path, std::uint64_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        std::perror(path.c_str());
        std::exit(1);
    }
    if (::ftruncate(fd, static_cast<off_t>(size)) != 0) std::perror("ftruncate");
    ::close(fd);
    ++files_made;
}

std::uint64_t size_between(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng); }

// `count` files spread over folders of `per_dir` files, `depth` levels below `base`.
void tree(const fs::path& base, std::uint64_t count, std::uint64_t per_dir, int depth, const std::vector<std::string>& exts,
          std::uint64_t lo, std::uint64_t hi) {
    std::uint64_t made = 0;
    for (std::uint64_t d = 0; made < count; ++d) {
        fs::path dir = base;
        std::uint64_t k = d;
        for (int level = 0; level < depth; ++level) {
            dir /= "d" + std::to_string(k % 16);
            k /= 16;
        }
        dir /= "n" + std::to_string(d);
        fs::create_directories(dir);
        for (std::uint64_t i = 0; i < per_dir && made < count; ++i, ++made)
            make_file(dir / ("f" + std::to_string(i) + "." + exts[i % exts.size()]), size_between(lo, hi));
    }
}

int generate(const fs::path& home, std::uint64_t total) {
    fs::create_directories(home);
    const auto share = [&](double fraction) { return static_cast<std::uint64_t>(static_cast<double>(total) * fraction); };
    const auto claude = home / ".claude";
    const auto codex = home / ".codex";
    const auto cursor = home / ".cursor";
    const auto app = paths::Paths::for_home(home).cursor_support;
    const auto global = app / "User/globalStorage";

    // Claude Code: transcripts, file history, temp folders, plugins and the helper checkout.
    tree(claude / "projects", share(0.10), 40, 1, {"jsonl", "jsonl", "md"}, 2'000, 400'000);
    tree(claude / "file-history", share(0.12), 60, 1, {"txt", "ts", "py"}, 100, 20'000);
    tree(claude / "shell-snapshots", share(0.01), 100, 0, {"sh"}, 1'000, 5'000);
    tree(claude / "session-env", share(0.01), 50, 0, {"env"}, 10, 200);
    tree(claude / "plugins", share(0.10), 30, 3, {"js", "json", "md"}, 100, 30'000);
    tree(claude / "claude-helpers", share(0.06), 25, 3, {"py", "pyc", "txt"}, 100, 50'000);
    fs::create_directories(claude / "backups");
    make_file(claude / "backups/.claude.json.backup.1", 300'000);
    make_file(home / ".claude.json", 200'000);
    make_file(home / ".claude.json.backup", 200'000);
    make_file(claude / "history.jsonl", 1'000'000);

    // Codex: date-sharded rollouts, temp and logs, plugins, SQLite logs.
    tree(codex / "sessions/2025", share(0.08), 20, 2, {"jsonl"}, 5'000, 800'000);
    tree(codex / "tmp", share(0.02), 40, 1, {"tmp"}, 10, 10'000);
    tree(codex / "cache", share(0.02), 40, 1, {"bin"}, 10, 10'000);
    tree(codex / "plugins", share(0.03), 30, 2, {"js", "json"}, 100, 20'000);
    fs::create_directories(codex / "log");
    make_file(codex / "logs_1.sqlite", 40'000'000);
    make_file(codex / "logs_1.sqlite-wal", 4'000'000);
    make_file(codex / "log/codex-tui.log", 3'000'000);

    // OpenCode: session storage, logs, config node_modules, the database.
    tree(home / ".local/share/opencode/storage", share(0.08), 50, 2, {"json"}, 200, 8'000);
    tree(home / ".local/share/opencode/log", share(0.005), 50, 0, {"log"}, 1'000, 100'000);
    tree(home / ".config/opencode/node_modules", share(0.06), 20, 3, {"js", "json", "ts"}, 100, 20'000);
    make_file(home / ".local/share/opencode/opencode.db", 50'000'000);
    make_file(home / ".local/share/opencode/opencode.db-wal", 5'000'000);

    // Cursor: project transcripts and tool output, extensions, editor caches and storage.
    for (int p = 0; p < 40; ++p) {
        const auto project = cursor / "projects" / ("p" + std::to_string(p));
        tree(project / "agent-transcripts", share(0.05) / 40, 50, 0, {"jsonl"}, 1'000, 200'000);
        tree(project / "agent-tools", share(0.03) / 40, 50, 0, {"txt"}, 100, 50'000);
    }
    tree(cursor / "extensions", share(0.10), 30, 3, {"js", "json", "map"}, 100, 40'000);
    for (int i = 0; i < 5; ++i) make_file(cursor / ("statsig-cache.json." + std::to_string(i) + ".tmp"), 20'000);
    tree(app / "Cache", share(0.03), 100, 1, {"data"}, 100, 100'000);
    tree(app / "CachedData", share(0.02), 50, 1, {"code"}, 100, 100'000);
    tree(app / "User/workspaceStorage", share(0.04), 10, 1, {"vscdb", "json"}, 100, 500'000);
    tree(global / "anysphere.cursor-agent-worker/agent-cli", share(0.02), 30, 2, {"js", "node"}, 100, 500'000);
    tree(global / "anysphere.cursor-agent-worker/logs", share(0.005), 50, 0, {"log"}, 100, 500'000);
    make_file(global / "state.vscdb", 100'000'000);
    tree(home / ".local/share/cursor-agent", share(0.01), 30, 1, {"js"}, 100, 50'000);

    std::cout << "generated " << files_made << " files under " << home.string() << "\n";
    return 0;
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double run_du(const std::vector<std::string>& roots) {
    std::vector<std::string> argv_text = {"du", "-sb"};
    argv_text.insert(argv_text.end(), roots.begin(), roots.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawnp(&pid, "du", &actions, nullptr, argv.data(), environ) != 0) {
        std::perror("du");
        std::exit(1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    const double elapsed = seconds_since(start);
    posix_spawn_file_actions_destroy(&actions);
    return elapsed;
}

// What measuring every root and bucket with its own walk costs (for comparison only).
double run_separate(const paths::Paths& paths) {
    const auto start = Clock::now();
    std::uint64_t sink = 0;
    for (const auto tool : model::Tool::all) {
        for (const auto& root : memory::roots_for(tool, paths)) sink += root.bytes;
        for (const auto& bucket : memory::buckets_for(tool, paths)) {
            if (auto one = memory::buckets_for_id(paths, bucket.id)) sink += one->bytes;
        }
    }
    const double elapsed = seconds_since(start);
    if (sink == 42) std::cout << "";
    return elapsed;
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int run(const fs::path& home, int runs) {
    const auto paths = paths::Paths::for_home(home);
    std::vector<std::string> roots;
    std::uint64_t files = 0;
    for (const auto tool : model::Tool::all)
        for (const auto& root : memory::roots_for(tool, paths)) roots.push_back(root.path);
    for (const auto& entry : fs::recursive_directory_iterator(home))
        if (entry.is_regular_file()) ++files;

    // Warm the caches for both.
    auto report = memory::report(paths);
    run_du(roots);

    // Each run times the report, du and the one-walk-per-location variant back to back, so a
    // busy machine slows all three alike; the ratios are taken per run.
    std::vector<double> ours, du, separate, ratios, separate_ratios;
    for (int i = 0; i < runs; ++i) {
        const auto start = Clock::now();
        report = memory::report(paths);
        const double a = seconds_since(start);
        const double b = run_du(roots);
        const double c = run_separate(paths);
        ours.push_back(a);
        du.push_back(b);
        separate.push_back(c);
        ratios.push_back(a / b);
        separate_ratios.push_back(c / b);
        std::printf("run %d: report %.1f ms, du -sb %.1f ms, ratio %.2f (one walk per location: %.1f ms)\n", i + 1,
                    a * 1e3, b * 1e3, a / b, c * 1e3);
    }
    std::uint64_t disk = 0;
    for (const auto& tool : report.tools) disk += tool.disk_bytes;
    std::printf("tree: %llu files, %zu roots, %.1f MB reported\n", static_cast<unsigned long long>(files), roots.size(),
                static_cast<double>(disk) / 1e6);
    std::printf("median: report %.1f ms, du -sb %.1f ms, one walk per location %.1f ms\n", median(ours) * 1e3,
                median(du) * 1e3, median(separate) * 1e3);
    std::printf("median ratio report/du: %.2f (target <= 1.5)\n", median(ratios));
    std::printf("median ratio one-walk-per-location/du: %.2f\n", median(separate_ratios));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if ((mode == "generate" || mode == "run") && argc > 2) {
        if (mode == "generate") return generate(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 220'000);
        return run(argv[2], argc > 3 ? std::atoi(argv[3]) : 7);
    }
    std::cerr << "usage: corvane_memory_bench generate <home> [files] | run <home> [runs]\n";
    return 2;
}
