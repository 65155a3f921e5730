#include "model/kind_word.h"

namespace model {

std::string_view kind_word(Kind kind) {
    switch (kind) {
        case Kind::Mcp: return "server";
        case Kind::Skill: return "skill";
        case Kind::Tool: return "command";
        case Kind::Hook: return "hook";
    }
    return "entry";
}

}  // namespace model
