// Full Disk Access: whether the program may read the macOS-protected locations.
#pragma once

// A class rather than a namespace: POSIX declares a global function access() (<unistd.h>),
// which a namespace of the same name cannot live beside, while `access::status()` still finds
// a class of that name.
struct access {
    // True when a protected container folder below HOME can be listed (Full Disk Access
    // granted); false otherwise, when HOME is unset, or when it cannot be told.
    static bool status();
};
