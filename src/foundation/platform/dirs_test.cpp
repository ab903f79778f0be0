/*
 * Checks the folder lookup by building real folders, links and user-dirs.dirs files and pointing
 * the environment at them. The fixture supplies a fresh base with a home inside it, and ScopedEnv
 * objects set the variables a test depends on. Results are compared as whole paths, so the base
 * must itself be free of links for the resolved paths to match.
 */
#include "foundation/platform/dirs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "fs_test_support.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScopedEnv;

class KnownFoldersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // QM_TEST_HOME must be set, as the result of getenv goes straight into a path. The test's
        // name keeps each test in a folder of its own.
        base_ = fs::path(std::getenv("QM_TEST_HOME")) /
                ("dirs-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        home_ = base_ / "home";
        // Clears what an earlier run left behind; creating a symlink that already exists would
        // throw.
        fs::remove_all(base_);
        fs::create_directories(home_);
    }
    fs::path base_, home_;
};

TEST_F(KnownFoldersTest, DataHomeRules) {
    fs::create_directories(base_ / "xdg");
    fs::create_directory_symlink(base_ / "xdg", base_ / "xdg-link");
    fs::create_directory_symlink(home_, base_ / "home-link");
    struct Case {
        const char* name;
        std::optional<std::string> xdg;
        std::string home;
        fs::path expected;
    };
    // The "missing part" case covers the prefix search: xdg-link resolves to xdg, while new/share
    // does not exist and is appended unchanged.
    const Case cases[] = {
        {"absolute XDG_DATA_HOME", (base_ / "xdg").string(), home_.string(), base_ / "xdg"},
        {"linked XDG_DATA_HOME is resolved", (base_ / "xdg-link").string(), home_.string(), base_ / "xdg"},
        {"missing part is kept", (base_ / "xdg-link" / "new" / "share").string(), home_.string(),
         base_ / "xdg" / "new" / "share"},
        {"relative XDG_DATA_HOME is ignored", std::string("rel/share"), home_.string(),
         home_ / ".local" / "share"},
        {"unset", std::nullopt, home_.string(), home_ / ".local" / "share"},
        {"linked home is resolved", std::nullopt, (base_ / "home-link").string(), home_ / ".local" / "share"},
    };
    for (const auto& c : cases) {
        ScopedEnv xdg("XDG_DATA_HOME", c.xdg);
        ScopedEnv home("HOME", c.home);
        auto got = data_home();
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        EXPECT_EQ(*got, c.expected) << c.name;
    }
}

TEST_F(KnownFoldersTest, MissingHomeIsAnError) {
    ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    // The path is absolute, so the passwd entry is not consulted and the failed realpath reaches
    // both callers.
    ScopedEnv home("HOME", (base_ / "no-such-home").string());
    EXPECT_FALSE(data_home());
    EXPECT_FALSE(documents_dir());
}

TEST_F(KnownFoldersTest, UserDirsFileThenEnvironmentThenFallback) {
    ScopedEnv home("HOME", home_.string());
    ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
    // No user-dirs.dirs exists yet and no variable is set here, so the fallback names are
    // expected.
    EXPECT_EQ(documents_dir(), home_ / "Documents");
    EXPECT_EQ(desktop_dir(), home_ / "Desktop");
    {
        ScopedEnv env("XDG_DESKTOP_DIR", "/srv/desk");
        EXPECT_EQ(desktop_dir(), fs::path("/srv/desk"));
    }
    fs::create_directories(home_ / ".config");
    // The first documents line is neither absolute nor under $HOME and is skipped; the second has
    // blanks around the key and '=' as well as escaped quotes, and must still be read.
    std::ofstream(home_ / ".config" / "user-dirs.dirs")
        << "# written by xdg-user-dirs-update\n"
        << "XDG_DESKTOP_DIR=\"$HOME/桌面\"\n"
        << "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n"
        << "  XDG_DOCUMENTS_DIR = \"/data/my \\\"docs\\\"\"\n";
    EXPECT_EQ(desktop_dir(), home_ / "桌面");
    EXPECT_EQ(documents_dir(), fs::path("/data/my \"docs\""));

    const fs::path other = base_ / "config";
    fs::create_directories(other);
    // An entry of just "$HOME/" means the home folder itself.
    std::ofstream(other / "user-dirs.dirs") << "XDG_DESKTOP_DIR=\"$HOME/\"\n";
    ScopedEnv config2("XDG_CONFIG_HOME", other.string());
    EXPECT_EQ(desktop_dir(), home_);
    // This file has no documents entry, so the fallback returns; the earlier file under home is no
    // longer consulted.
    EXPECT_EQ(documents_dir(), home_ / "Documents");
}

}  // namespace
}  // namespace qm::platform
