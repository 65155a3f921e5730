#include "server/scan_state.h"

#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "access/access.h"
#include "discover/discover.h"
#include "discover/readers.h"
#include "permissions/collect.h"

namespace server {

namespace {

std::filesystem::path scan_state_file(const paths::Paths& paths) { return paths.store / "scan-state.json"; }

// Appends the MCP servers and permission rules of the project configuration files in the list.
void reread_project_files(model::Report& report) {
    const auto files = report.files;  // the readers append to the report
    for (const auto& file : files) {
        if (file.scope != model::Scope::Project) continue;
        if (file.kind != model::FileKind::Mcp && file.kind != model::FileKind::Settings &&
            file.kind != model::FileKind::Config) {
            continue;
        }
        discover::parse_mcp_file(report, file.path);
        if (auto value = paths::read_json(file.path)) permissions::collect_json(report, file.path, *value);
    }
}

// The fast-scan result merged into the cached report (the lock is held by the caller).
void merge_fresh(model::Report& cached, model::Report fresh) {
    std::vector<model::FoundFile> files = std::move(fresh.files);
    for (const auto& old : cached.files) {
        if (old.scope != model::Scope::Project) continue;
        bool present = false;
        for (const auto& file : files) {
            // Paths compare component by component (std::filesystem::path equality).
            if (file.kind == old.kind && file.path == old.path) {
                present = true;
                break;
            }
        }
        if (!present) files.push_back(old);
    }
    cached.installs = std::move(fresh.installs);
    cached.mcps = std::move(fresh.mcps);
    cached.skills = std::move(fresh.skills);
    cached.permissions = std::move(fresh.permissions);
    cached.files = std::move(files);
    // Re-read the project files a fast scan cannot see, so their servers and rules stay listed.
    reread_project_files(cached);
}

}  // namespace

Scanner default_scanner() {
    return [](const paths::Paths& paths, bool deep, bool include_protected) {
        return discover::scan(paths, deep, include_protected);
    };
}

AccessProbe default_access_probe() {
    return [] { return access::status(); };
}

bool initial_scan_completed(const paths::Paths& paths) {
    auto value = paths::read_json(scan_state_file(paths));
    if (!value || !value->is_object()) return false;
    auto it = value->find("initial_scan_completed");
    return it != value->end() && it->is_boolean() && it->get<bool>();
}

std::expected<void, std::string> save_initial_scan_completed(const paths::Paths& paths) {
    const auto file = scan_state_file(paths);
    return paths::write_json(file, nlohmann::json{{"initial_scan_completed", true}}, 0600);
}

model::Report cached_report(const AppState& state) {
    std::lock_guard lock(state.scan->lock);
    return state.scan->state.report;
}

nlohmann::json start_scan(const AppState& state, bool deep) {
    {
        std::lock_guard lock(state.scan->lock);
        if (state.scan->state.scanning) return nlohmann::json{{"scanning", true}};
        state.scan->state.scanning = true;
        state.scan->state.scanning_deep = deep;
        state.scan->overview_text.clear();
    }
    const bool include_protected = deep && state.access_status && state.access_status();
    auto paths = state.paths;
    auto scan = state.scan;
    auto scanner = state.scanner;
    state.blocking->submit([paths, scan, scanner, deep, include_protected] {
        std::optional<model::Report> report;
        try {
            report = scanner(*paths, deep, include_protected);
        } catch (...) {
            // Discovery does not fail; should it throw anyway, the old report stays.
        }
        if (report && deep) (void)save_initial_scan_completed(*paths);
        std::lock_guard lock(scan->lock);
        if (report) {
            scan->state.report = std::move(*report);
            if (deep) scan->state.initial_scan_completed = true;
        }
        // Always end the scanning state, or no later scan could ever start.
        scan->state.scanning = false;
        scan->overview_text.clear();
    });
    return nlohmann::json{{"protected_locations_included", include_protected}, {"scanning", true}};
}

void refresh_fast(const paths::Paths& paths, SharedScan& scan, const Scanner& scanner) {
    model::Report fresh;
    try {
        fresh = scanner(paths, false, false);
    } catch (...) {
        return;
    }
    std::lock_guard lock(scan.lock);
    if (scan.state.scanning) return;  // the running scan replaces the report anyway
    merge_fresh(scan.state.report, std::move(fresh));
    scan.overview_text.clear();
}

void refresh_fast(const AppState& state) { refresh_fast(*state.paths, *state.scan, state.scanner); }

nlohmann::json overview_json(const ScanState& state) {
    const auto& report = state.report;
    nlohmann::json projects = nlohmann::json::array();
    for (const auto& project : report.projects) projects.push_back(model::display(project));
    nlohmann::json answer = nlohmann::json::object();
    answer["deep"] = report.deep;
    answer["error"] = state.error ? nlohmann::json(*state.error) : nlohmann::json(nullptr);
    answer["files"] = report.files;
    answer["home"] = model::display(report.home);
    answer["initial_scan_completed"] = state.initial_scan_completed;
    answer["installs"] = report.installs;
    answer["projects"] = std::move(projects);
    answer["protected_locations_skipped"] = report.protected_locations_skipped;
    answer["scanned_dirs"] = report.scanned_dirs;
    answer["scanning"] = state.scanning;
    answer["scanning_deep"] = state.scanning_deep;
    answer["store"] = model::display(report.store);
    answer["truncated"] = report.truncated;
    return answer;
}

}  // namespace server
