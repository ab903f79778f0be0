#include "case/case_records/collab_cli_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "case/case_records/json_forms.h"
#include "foundation/core/json.h"

namespace {

namespace fs = std::filesystem;
using qm::case_records::CliConfig;
using qm::case_records::write_collab_cli_config;

class CollabCliConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        home = fs::path(std::getenv("QM_TEST_HOME")) /
               ("collab-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::create_directories(home);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(home, fs::perms::owner_all, ec);
        fs::remove_all(home, ec);
    }
    static std::string read(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }

    fs::path home;
    CliConfig config{"https://collab.example.cn", "tok-秘密", "zhang", "张律师", 9007199254740993, "办公室电脑"};
};

TEST_F(CollabCliConfigTest, WritesPrettyJsonInKeyOrderWithNumericDeviceId) {
    ASSERT_TRUE(write_collab_cli_config(home, config).has_value());
    EXPECT_EQ(read(home / "config.json"),
              "{\n"
              "  \"server\": \"https://collab.example.cn\",\n"
              "  \"token\": \"tok-秘密\",\n"
              "  \"login\": \"zhang\",\n"
              "  \"display\": \"张律师\",\n"
              "  \"device_id\": 9007199254740993,\n"
              "  \"device_name\": \"办公室电脑\"\n"
              "}");
    auto back = qm::core::decode_json_text<CliConfig>(read(home / "config.json"));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, config);
}

TEST_F(CollabCliConfigTest, FileHoldingTheTokenIsOwnerOnly) {
    const mode_t old_mask = ::umask(022);  // the usual mask would leave it world-readable
    const bool written = write_collab_cli_config(home, config).has_value();
    ::umask(old_mask);
    ASSERT_TRUE(written);
    struct stat st {};
    ASSERT_EQ(::lstat((home / "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
}

TEST_F(CollabCliConfigTest, SecondWriteReplacesTheFirstAndLeftovers) {
    ASSERT_TRUE(write_collab_cli_config(home, config).has_value());
    // A second name for the first file shows whether it was rewritten in
    // place or replaced by a new one.
    fs::create_hard_link(home / "config.json", home / "first.json");
    CliConfig shorter = config;
    shorter.token = "t2";
    shorter.device_id = -1;
    ASSERT_TRUE(write_collab_cli_config(home, shorter).has_value());
    const std::string text = read(home / "config.json");
    EXPECT_NE(text.find("\"token\": \"t2\""), std::string::npos);
    EXPECT_NE(text.find("\"device_id\": -1"), std::string::npos);
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(read(home / "first.json"), qm::case_records::collab_cli_config_text(config));

    // A file left half written (and world-readable) by someone else is
    // replaced the same way, not appended to.
    {
        std::ofstream junk(home / "config.json", std::ios::trunc);
        junk << "{\"server\": \"half";
    }
    fs::permissions(home / "config.json", fs::perms::owner_read | fs::perms::others_read);
    ASSERT_TRUE(write_collab_cli_config(home, config).has_value());
    EXPECT_EQ(read(home / "config.json"), qm::case_records::collab_cli_config_text(config));
}

TEST_F(CollabCliConfigTest, LinkAtTheNameIsReplacedNotFollowed) {
    const fs::path target = home / "elsewhere.txt";
    { std::ofstream(target) << "keep"; }
    fs::create_symlink(target, home / "config.json");
    ASSERT_TRUE(write_collab_cli_config(home, config).has_value());
    EXPECT_FALSE(fs::is_symlink(home / "config.json"));
    EXPECT_EQ(read(target), "keep");
}

TEST_F(CollabCliConfigTest, FailuresCarryTheCodeAndTheErrorKind) {
    auto missing = write_collab_cli_config(home / "no-such-folder", config);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, "firm_collab_config_failed");
    EXPECT_EQ(missing.error().text(), "无法写出协同命令行的登录配置：entity not found");

    // A folder of that name cannot be removed or replaced.
    fs::create_directory(home / "config.json");
    auto taken = write_collab_cli_config(home, config);
    ASSERT_FALSE(taken.has_value());
    EXPECT_EQ(taken.error().text(), "无法写出协同命令行的登录配置：entity already exists");
    fs::remove(home / "config.json");

    if (::geteuid() != 0) {  // root writes through any mode
        fs::permissions(home, fs::perms::owner_read | fs::perms::owner_exec);
        auto denied = write_collab_cli_config(home, config);
        ASSERT_FALSE(denied.has_value());
        EXPECT_EQ(denied.error().text(), "无法写出协同命令行的登录配置：permission denied");
    }
}

TEST_F(CollabCliConfigTest, TextThatIsNotUtf8IsRefusedBeforeAnythingIsWritten) {
    CliConfig bad = config;
    bad.token = std::string("tok\xff\xfe", 5);
    auto r = write_collab_cli_config(home, bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, "firm_collab_config_failed");
    EXPECT_EQ(r.error().text(), "无法准备协同命令行的登录配置");
    EXPECT_FALSE(fs::exists(home / "config.json"));
}

}  // namespace
