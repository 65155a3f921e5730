#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "paths/store_dir.h"
#include "testing/fixture_home.h"

namespace {

using testing_support::FixtureHome;

unsigned mode_of(const std::filesystem::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
}

TEST(Store, CreatedPrivateAndNarrowedWhenLooser) {
    FixtureHome home;
    const auto store = home.root() / "Library" / "Application Support" / "Velmora";
    ASSERT_TRUE(paths::create_store(store));
    EXPECT_EQ(mode_of(store), 0700u);
    EXPECT_EQ(mode_of(store.parent_path()) & 0700, 0700u);  // parents keep the usual modes

    std::filesystem::permissions(store, std::filesystem::perms(0755));
    ASSERT_TRUE(paths::create_store(store));
    EXPECT_EQ(mode_of(store), 0700u);

    // A file where the folder should be is an error, not replaced.
    home.write("occupied", "x");
    auto blocked = paths::create_store(home.root() / "occupied");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    EXPECT_EQ(home.read("occupied"), "x");
}

TEST(Store, OwnFilesNarrowedOthersLeftAlone) {
    FixtureHome home;
    const auto store = home.mkdir("store");
    for (const char* name : {"registry.json", "scan-state.json", "session-index.db-wal", "notes.txt"}) {
        home.write(store / name, "x");
        std::filesystem::permissions(store / name, std::filesystem::perms(0664));
    }
    home.write(home.root() / "target", "x");
    std::filesystem::permissions(home.root() / "target", std::filesystem::perms(0644));
    home.symlink(home.root() / "target", store / "service.json");
    paths::tighten_store_files(store);
    EXPECT_EQ(mode_of(store / "registry.json"), 0600u);
    EXPECT_EQ(mode_of(store / "scan-state.json"), 0600u);
    EXPECT_EQ(mode_of(store / "session-index.db-wal"), 0600u);
    EXPECT_EQ(mode_of(store / "notes.txt"), 0664u) << "not a file of Velmora's";
    EXPECT_EQ(mode_of(home.root() / "target"), 0644u) << "never narrowed through a link";

    // A lock file is created owner-only, and an older looser one narrowed when opened.
    std::FILE* lock = paths::open_private_file(store / "registry.lock");
    ASSERT_NE(lock, nullptr);
    std::fclose(lock);
    EXPECT_EQ(mode_of(store / "registry.lock"), 0600u);
    std::filesystem::permissions(store / "registry.lock", std::filesystem::perms(0644));
    lock = paths::open_private_file(store / "registry.lock");
    ASSERT_NE(lock, nullptr);
    std::fclose(lock);
    EXPECT_EQ(mode_of(store / "registry.lock"), 0600u);
}

}  // namespace
