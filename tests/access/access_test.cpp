#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "access/access.h"
#include "testing/fixture_home.h"

namespace {

// Sets or unsets HOME for one test and puts the old value back.
class HomeVariable {
public:
    explicit HomeVariable(const char* value) {
        if (const char* old = std::getenv("HOME")) old_ = old;
        if (value) ::setenv("HOME", value, 1);
        else ::unsetenv("HOME");
    }
    ~HomeVariable() {
        if (old_) ::setenv("HOME", old_->c_str(), 1);
        else ::unsetenv("HOME");
    }

private:
    std::optional<std::string> old_;
};

#if defined(__APPLE__)
TEST(AccessStatus, FalseWithoutHomeOrWhenTheProbeFolderCannotBeListed) {
    testing_support::FixtureHome home;
    {
        HomeVariable unset(nullptr);
        EXPECT_FALSE(access::status());
    }
    {
        HomeVariable fixture(home.root().c_str());
        EXPECT_FALSE(access::status());  // no such folder
    }
}

TEST(AccessStatus, TrueWhenTheProtectedContainerCanBeListed) {
    testing_support::FixtureHome home;
    home.write("Library/Containers/com.apple.stocks/Data/x", "");
    HomeVariable fixture(home.root().c_str());
    EXPECT_TRUE(access::status());
}
#else
// Nothing in the home folder is protected here: access is granted with or without HOME, and
// there is no settings pane to open.
TEST(AccessStatus, AlwaysGrantedWithoutAProtectionLayer) {
    testing_support::FixtureHome home;
    {
        HomeVariable unset(nullptr);
        EXPECT_TRUE(access::status());
    }
    {
        HomeVariable fixture(home.root().c_str());
        EXPECT_TRUE(access::status());
    }
    const auto opened = access::open_full_disk_access_settings();
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().find("macOS"), std::string::npos);
}
#endif

}  // namespace
