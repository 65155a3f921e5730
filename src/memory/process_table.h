// The platform's process table, reduced to what the storage report needs. One implementation
// file per platform (process_table_linux.cpp reads /proc; a macOS file plugs in the same way).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace memory {

// One running process as the platform reports it. Texts are raw bytes (not necessarily UTF-8).
struct ProcessRecord {
    std::uint32_t pid = 0;
    std::string name;
    std::string exe;                // executable path; empty when the platform has none
    std::vector<std::string> args;  // command line, one element per argument
    std::uint64_t resident_bytes = 0;

    bool operator==(const ProcessRecord&) const = default;
};

// A fresh snapshot of every process, in the platform's order. Never fails: processes that end
// or cannot be read while the table is taken are left out.
std::vector<ProcessRecord> snapshot_process_table();

}  // namespace memory
