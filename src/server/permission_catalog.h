// The permissions page's catalog: every permission hit of the cached scan, one group per rule.
#pragma once

#include <nlohmann/json.hpp>

#include "model/model.h"

namespace server {

// {"groups": [...], "projects": [...]}
nlohmann::json build_permission_catalog(const model::Report& report);

}  // namespace server
