// Whether the drag card exists: the executable's place in a bundle, the path's bytes, the thread.
#include <gtest/gtest.h>

#include "native_drag/native_drag.h"
#include "testing/fixture_home.h"

namespace {

TEST(DragCard, OnlyAnExecutableInsideABundleOnTheMainThreadGetsOne) {
    testing_support::FixtureHome temp;
    struct Case {
        const char* executable;  // relative to the temporary folder; created as a file
        bool main_thread;
        const char* bundle;      // expected, relative; nullptr for none
    };
    const Case cases[] = {
        {"Applications/Velmora.app/Contents/MacOS/corvane", true, "Applications/Velmora.app"},
        {"My Tools/V\xC3\xA9lmora.app/Contents/MacOS/corvane", true, "My Tools/V\xC3\xA9lmora.app"},
        {"Applications/Velmora.app/Contents/MacOS/corvane", false, nullptr},  // not the main thread
        {"Applications/Velmora.app/Contents/macos/corvane", true, nullptr},   // letter case counts
        {"Applications/Velmora.app/contents/MacOS/corvane", true, nullptr},
        {"Applications/Velmora.App/Contents/MacOS/corvane", true, nullptr},
        {"Applications/Velmora/Contents/MacOS/corvane", true, nullptr},
        {"Applications/.app/Contents/MacOS/corvane", true, nullptr},          // no name before ".app"
        {"Applications/Velmora.app/Contents/corvane", true, nullptr},
        {"Applications/Velmora.app/Contents/MacOS/bin/corvane", true, nullptr},
        {"usr/bin/corvane", true, nullptr},                                     // the bare executable
        {"Bad\xFF.app/Contents/MacOS/corvane", true, nullptr},                  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.executable);
        const auto executable = temp.write(c.executable, "");
        const auto bundle = native_drag::bundle_to_drag(executable, c.main_thread);
        if (c.bundle) {
            ASSERT_TRUE(bundle);
            EXPECT_EQ(*bundle, temp.root() / c.bundle);
        } else {
            EXPECT_FALSE(bundle);
        }
    }
    EXPECT_FALSE(native_drag::bundle_to_drag(std::nullopt, true));  // the executable's path is unknown
}

TEST(DragCard, Utf8Validation) {
    for (const char* good : {"", "plain", "caf\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80"}) {
        EXPECT_TRUE(native_drag::valid_utf8(good)) << good;
    }
    for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xE0\x80\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x80"}) {
        EXPECT_FALSE(native_drag::valid_utf8(bad)) << testing::PrintToString(std::string(bad));
    }
}

}  // namespace
