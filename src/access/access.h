// Full Disk Access: whether the program may read the locations macOS protects. One file per
// platform: access_linux.cpp here, the probe in status_macos.cpp on macOS.
#pragma once

#include <expected>
#include <string>

// A class rather than a namespace: POSIX declares a global function access() (<unistd.h>),
// which a namespace of the same name cannot live beside, while `access::status()` still finds
// a class of that name. Other access operations are further static members, each defined in
// the file of its own platform.
struct access {
    // macOS: true when a protected container folder below HOME can be listed (Full Disk Access
    // granted); false otherwise, when HOME is unset, or when it cannot be told. Linux: true.
    static bool status();

    // Opens System Settings at Privacy & Security > Full Disk Access; an error where there is
    // no such setting.
    static std::expected<void, std::string> open_full_disk_access_settings();
};
