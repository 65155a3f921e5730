#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>

#include "paths/paths.h"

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

// Backups and the change history hold copies of the user's files: at start everything in them is
// narrowed to the owner, without following or changing a link; new ones are made private.
TEST(Store, BackupsAndHistoryNarrowedWhole) {
    FixtureHome home;
    const auto store = home.mkdir("store");
    const auto outside = home.write("outside/file.json", "x");
    std::filesystem::permissions(outside, std::filesystem::perms(0644));
    std::filesystem::permissions(outside.parent_path(), std::filesystem::perms(0755));

    const auto copy = home.write(store / "backups/20261215T073512123/settings.json", "{}");
    const auto deep = home.write(store / "backups/20261215T073512123/2/skill/SKILL.md", "x");
    const auto record = home.write(store / "history/20261215T073512123/change.json", "{}");
    const auto written = home.write(store / "history/20261215T073512123/written/0", "{}");
    home.symlink(outside, store / "backups/20261215T073512123/link.json");
    home.symlink(outside.parent_path(), store / "backups/linked-folder");
    for (const auto& file : {copy, deep, record, written}) {
        std::filesystem::permissions(file, std::filesystem::perms(0644));
        for (auto dir = file.parent_path(); dir != store; dir = dir.parent_path())
            std::filesystem::permissions(dir, std::filesystem::perms(0755));
    }
    ::chmod(copy.c_str(), 04755);  // an executable hook script's copy

    paths::tighten_store_files(store);
    for (const auto& file : {copy, deep, record, written}) {
        SCOPED_TRACE(file.string());
        EXPECT_EQ(mode_of(file), 0600u);
        for (auto dir = file.parent_path(); dir != store; dir = dir.parent_path()) EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    EXPECT_EQ(mode_of(outside), 0644u) << "never narrowed through a link";
    EXPECT_EQ(mode_of(outside.parent_path()), 0755u) << "never narrowed through a link";
    EXPECT_TRUE(std::filesystem::is_symlink(store / "backups/20261215T073512123/link.json"));

    // A link standing for the whole folder is left alone too.
    FixtureHome other;
    const auto elsewhere = other.mkdir("elsewhere");
    std::filesystem::permissions(elsewhere, std::filesystem::perms(0755));
    other.symlink(elsewhere, "store/history");
    paths::tighten_store_files(other.root() / "store");
    EXPECT_EQ(mode_of(elsewhere), 0755u);
}

TEST(Store, BackupFoldersCreatedPrivate) {
    FixtureHome home;
    const mode_t mask = ::umask(022);
    const auto file = home.write("settings.json", "{}");
    const auto store = home.root() / "data" / "store";
    auto made = paths::backup_file(store, file);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_EQ(mode_of(store), 0700u);
    EXPECT_EQ(mode_of(store / "backups"), 0700u);
    EXPECT_EQ(mode_of((*made)->parent_path()), 0700u);

    // A looser folder left by an older run is narrowed by the next private_store_folder.
    std::filesystem::permissions(store / "backups", std::filesystem::perms(0755));
    auto again = paths::private_store_folder(store, "backups");
    ::umask(mask);
    ASSERT_TRUE(again.has_value()) << again.error();
    EXPECT_EQ(*again, store / "backups");
    EXPECT_EQ(mode_of(store / "backups"), 0700u);
}

}  // namespace
