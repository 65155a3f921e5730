#include "server/permission_catalog.h"

#include <algorithm>
#include <map>
#include <string>

#include "permissions/spelling.h"
#include "permissions/write.h"

namespace server {

namespace {

using nlohmann::json;

std::string_view source_label(model::PermissionSource source) {
    switch (source) {
        case model::PermissionSource::Rule: return "Saved rule";
        case model::PermissionSource::Remembered: return "Remembered approval";
        case model::PermissionSource::Session: return "This session";
    }
    return "";
}

int effect_rank(const json& group) {
    const auto effect = model::PermissionEffect::from_word(group["effect"].get<std::string>());
    return effect ? static_cast<int>(static_cast<model::PermissionEffect::Value>(*effect)) : 3;
}

}  // namespace

nlohmann::json build_permission_catalog(const model::Report& report) {
    std::map<std::string, json> by_key;  // byte-wise key order
    for (const auto& hit : report.permissions) {
        const std::string project = hit.project ? model::display(*hit.project) : "";
        std::string key;
        key += hit.effect.word();
        key += '\0';
        // One rule in any tool's spelling ("Bash(npm:*)", Cursor's "Shell(npm)") forms one group.
        key += model::ascii_lower(permissions::rule_key(hit.rule));
        key += '\0';
        key += model::debug_name(hit.source);
        key += '\0';
        key += model::debug_name(hit.scope);
        key += '\0';
        key += project;
        auto [it, created] = by_key.try_emplace(std::move(key));
        json& group = it->second;
        if (created) {
            group = json::object();
            group["effect"] = hit.effect;
            group["effect_label"] = permissions::effect_label(hit.effect);
            group["rule"] = hit.rule;
            group["source"] = hit.source;
            group["source_label"] = source_label(hit.source);
            group["syncable"] = hit.source == model::PermissionSource::Rule;
            group["scope"] = hit.scope;
            group["project"] = hit.project ? json(project) : json(nullptr);
            group["targets"] = json::array();
            group["locations"] = json::array();
        }
        const json tool = hit.tool;
        if (std::find(group["targets"].begin(), group["targets"].end(), tool) == group["targets"].end()) {
            group["targets"].push_back(tool);
        }
        group["locations"].push_back(json{{"tool", tool}, {"path", model::display(hit.path)}, {"scope", hit.scope}});
    }
    std::vector<json> groups;
    groups.reserve(by_key.size());
    for (auto& [key, group] : by_key) groups.push_back(std::move(group));
    // By rule text (byte-wise), ties by effect; equal pairs keep the key order.
    std::stable_sort(groups.begin(), groups.end(), [](const json& a, const json& b) {
        const auto& rule_a = a["rule"].get_ref<const std::string&>();
        const auto& rule_b = b["rule"].get_ref<const std::string&>();
        if (rule_a != rule_b) return rule_a < rule_b;
        return effect_rank(a) < effect_rank(b);
    });
    json projects = json::array();
    for (const auto& project : report.projects) projects.push_back(model::display(project));
    return json{{"groups", std::move(groups)}, {"projects", std::move(projects)}};
}

}  // namespace server
