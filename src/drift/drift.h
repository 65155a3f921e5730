// Drift: whether each tool still holds what Velmora saved. For every saved entry and every tool
// it is published to, the tool's file is set against what publishing the entry would write
// there (the writers' own definitions, through `sync::held`). Only reads, so it works with or
// without the service running.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "model/model.h"
#include "paths/paths.h"
#include "sync/sync.h"

namespace drift {

enum class State : std::uint8_t {
    InSync,        // the tool holds what Velmora saved
    Edited,        // the tool holds something else since it was published ("edited in the tool")
    Missing,       // it was published, and the tool no longer has it
    NotPublished,  // saved in Velmora only: the tool does not hold the saved version
};

// "in_sync", "edited", "missing", "not_published"
std::string_view word(State state);

struct ToolState {
    model::Tool tool;
    State state = State::InSync;
    // Edited: the members that differ, in the tool's own words ("args", "env", "link"), sorted.
    std::vector<std::string> keys;
    // A short sentence for the page ("Edited in the tool (args).").
    std::string text;
    // The file, link or folder looked at ("" when there is none).
    std::string path;
    // Edited, and the tool's values can become the saved ones (not for a file the tool cannot
    // read, or a skill folder that is not Velmora's copy).
    bool can_take = false;
    bool operator==(const ToolState&) const = default;
};

// The entry's state in each tool it is published to, in the tools' order (none for a server its
// host tool manages). `files` holds the tool files already read by this comparison.
std::vector<ToolState> compare(const paths::Paths& paths, const model::Entry& entry, corvane::sync::FileCache& files);

// {"can_take", "keys", "path", "state", "text", "tool"}
nlohmann::json to_json(const ToolState& state);

// The saved entry with `tool`'s version of its values ("Take the tool's version"); it stays
// saved only, to be applied to the other tools.
std::expected<model::Entry, std::string> tool_version(const paths::Paths& paths, const model::Entry& entry,
                                                      model::Tool tool);

// `corvane check [--json]`: one line per entry and tool that is not in sync and status 1, or one
// all-clear line and status 0; 2 for a registry that cannot be read or other arguments.
int check_command(const paths::Paths& paths, const std::vector<std::string>& args, std::ostream& out,
                  std::ostream& err);

}  // namespace drift
