/*
 * Runs the pinned installer end to end against a local server and a data folder under the fake
 * tool's root, then checks the returned JSON, the progress events, the logged codes and what is
 * left on disk. The fixture packs the fake tool into a tar.gz, takes that archive's SHA-256 as the
 * expected digest and points both download sources at the server. A test routes the two source
 * paths to the answers it wants before it calls install(). Logged codes are counted through a
 * LogMark, which has to be made before the run it observes. Unpackers, asset selection and URL
 * rules are also called directly.
 */
#include "foundation/feishu_base/cli_install.h"

#include <sys/stat.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <future>

#include "foundation/feishu_base/cli_locate.h"
#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/zip_writer.h"
#include "fakes/fake_lark_cli.h"
#include "fakes/fake_lark_download.h"

namespace qm::feishu_base {
namespace {

namespace fs = std::filesystem;
using testing::FakeLarkCli;
using testing::FakeLarkDownload;
using testing::TarEntry;
using testing::tar_bytes;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The default-built second iterator marks the end of the stream. A file that cannot be opened
    // reads as an empty string, so a missing file shows up as a content mismatch, not as an error.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The ASSERT macros need a function returning void, and on failure they leave only this helper:
// the calling test carries on with whatever file is there.
void write_gz(const fs::path& p, const std::string& bytes) {
    gzFile g = gzopen(p.c_str(), "wb");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(gzwrite(g, bytes.data(), static_cast<unsigned>(bytes.size())), static_cast<int>(bytes.size()));
    gzclose(g);
}

// fake has to stay the first member, because data_root and archive_file are initialised from
// fake.root() in declaration order.
struct Install : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FakeLarkDownload server;
    fs::path data_root = fake.root() / "data";
    fs::path archive_file = fake.root() / "archive.tar.gz";
    CliAsset asset;
    CliDownloadConfig config;
    std::vector<std::string> events;
    std::string program;

    void SetUp() override {
        ASSERT_TRUE(server.ready());
        fs::create_directories(data_root);
        program = read_file(fake.tool());
        // The second entry has nothing to do with the tool, so the installer has to pick the
        // executable by name and not take whatever the archive holds.
        write_gz(archive_file, tar_bytes({{"lark-cli", program}, {"README.md", "readme"}}));
        asset.file_name = "lark-cli-1.0.98-linux-amd64.tar.gz";
        asset.executable_name = "lark-cli";
        // The digest covers the compressed archive as it is downloaded, not the program inside it.
        asset.expected_digest = core::sha256_hex(read_file(archive_file));
        config.mirror_base = server.base();
        config.release_base = server.base();
        config.allowed = {{"localhost", server.port()}};
        config.ca_file = server.ca_file();
    }
    // Both sources share one host here, so the different path layouts are what lets a test answer
    // the mirror and the release source separately.
    std::string mirror_path() const { return "/-/binary/lark-cli/v1.0.98/" + asset.file_name; }
    std::string release_path() const { return "/larksuite/cli/releases/download/v1.0.98/" + asset.file_name; }
    // Each call appends to events and nothing clears it, so a test has to compare the list before
    // it installs a second time.
    std::expected<Json, std::string> install() {
        return install_pinned_cli(data_root, asset, config, [&](const std::string& step, unsigned done, unsigned total) {
            events.push_back(step + " " + std::to_string(done) + "/" + std::to_string(total));
        });
    }
};

TEST_F(Install, FallsBackToTheReleaseSourceAndPublishesTheTool) {
    server.route(mirror_path(), {.status = 404});
    server.route(release_path(), {.body = read_file(archive_file)});
    base::testing::LogMark mark;
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->dump(), R"({"version":"1.0.98"})");
    // The failed mirror attempt adds no event of its own: the download step is reported once
    // however many sources are tried. The last event repeats the install step with 3/3 to mark the
    // end.
    EXPECT_EQ(events, (std::vector<std::string>{"下载 0/3", "校验 1/3", "安装 2/3", "安装 3/3"}));
    EXPECT_EQ(mark.lines_with("code=download_http").size(), 1u);
    const fs::path exe = managed_cli_executable(data_root);
    EXPECT_EQ(read_file(exe), program);
    struct stat st{};
    ASSERT_EQ(::stat(exe.c_str(), &st), 0);
    // The mask 0777 drops the file type bits, leaving read, write and execute for the owner and
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // With neither a configured path nor a search path, the managed copy is the one place left
    // where the locator can find a tool.
    auto located = locate_feishu_cli_with({.configured_path = std::nullopt, .data_root = data_root, .search_path = {}});
    ASSERT_TRUE(located);
    EXPECT_EQ(located->source, FeishuCliSource::Managed);
    // Installing again over the identical copy changes nothing.
    auto again = install();
    ASSERT_TRUE(again) << again.error();
    // Staging folders carry the prefix ".install-" beside the version folder. A count of zero
    // after two successful runs shows that neither left one behind.
    int staging = 0;
    for (const auto& e : fs::directory_iterator(managed_cli_root(data_root)))
        staging += e.path().filename().string().starts_with(".install-") ? 1 : 0;
    EXPECT_EQ(staging, 0);
}

// Both source paths answer with a redirect to chain[0], and /h1, /h2 and so on lead to the next
// element. The second case goes source, /h1, /h2, /file, which is three redirects and passes; the
// third adds /h3 and is refused at four.
TEST_F(Install, RedirectsStayOnAllowedHttpsHostsAndAreBounded) {
    const std::string body = read_file(archive_file);
    server.route("/file", {.body = body});
    struct Case {
        std::vector<std::string> chain;  // where each hop points, the last one at the file
        bool ok;
    };
    const std::string b = server.base();
    // These two addresses reach the same port as the allowed base and each differs in one point:
    // here the scheme, below the host name.
    const std::string http = "http://localhost:" + std::to_string(server.port());
    const std::string foreign = "https://127.0.0.1:" + std::to_string(server.port());
    const Case cases[] = {
        {{b + "/file"}, true},
        {{b + "/h1", b + "/h2", b + "/file"}, true},
        {{b + "/h1", b + "/h2", b + "/h3", b + "/file"}, false},  // the fourth redirect
        {{foreign + "/file"}, false},
        {{http + "/file"}, false},
    };
    for (const auto& c : cases) {
        // An emptied data root keeps a copy published by an earlier case from influencing the next
        // one.
        fs::remove_all(data_root);
        fs::create_directories(data_root);
        // Both sources get the same redirect, so falling back to the release source cannot turn a
        // refused chain into a success.
        server.route(mirror_path(), {.status = 302, .location = c.chain[0]});
        server.route(release_path(), {.status = 302, .location = c.chain[0]});
        for (std::size_t i = 0; i + 1 < c.chain.size(); ++i)
            server.route("/h" + std::to_string(i + 1), {.status = 302, .location = c.chain[i + 1]});
        base::testing::LogMark mark;
        auto r = install();
        EXPECT_EQ(r.has_value(), c.ok) << c.chain.back() << " " << c.chain.size();
        if (!c.ok) {
            EXPECT_EQ(r.error(), "飞书 CLI 下载失败，请检查网络或代理后重试。");
            // Two lines, one for each source, show that the refusal of the mirror's chain still
            // led to an attempt at the release source.
            EXPECT_EQ(mark.lines_with("code=download_transport").size(), 2u);
        }
    }
}

TEST_F(Install, RefusesOversizeAndAlteredArchives) {
    // 134'217'729 is 128 MiB (134'217'728 bytes) plus one. Both sources declare it, so the run has
    // no acceptable answer to fall back to and logs the size code twice.
    server.route(mirror_path(), {.declared = 134'217'729});
    server.route(release_path(), {.declared = 134'217'729});
    base::testing::LogMark mark;
    auto big = install();
    ASSERT_FALSE(big);
    EXPECT_EQ(mark.lines_with("code=download_size").size(), 2u);

    std::string altered = read_file(archive_file);
    // Flipping one bit leaves the length as it was, so the size limit cannot be what refuses this
    // archive.
    altered[altered.size() / 2] ^= 0x01;
    // The release path still declares the oversize length, so the digest message expected below
    // can only stem from the mirror's altered bytes.
    server.route(mirror_path(), {.body = altered});
    auto changed = install();
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error(), "飞书 CLI 安装包校验不符，已丢弃，请重试。");
    EXPECT_FALSE(fs::exists(managed_cli_executable(data_root)));
}

// The second run starts inside the first one's progress callback, so the overlap is certain and
// does not depend on timing.
TEST_F(Install, OneRunAtATime) {
    server.route(mirror_path(), {.body = read_file(archive_file)});
    std::optional<std::expected<Json, std::string>> second;
    auto first = install_pinned_cli(data_root, asset, config, [&](const std::string& step, unsigned, unsigned) {
        // The check of second keeps this to one nested run. Since get() blocks the first run's
        // callback, the second has to be refused at once; if it waited for its turn, the test
        // would hang.
        if (step == "下载" && !second)
            second = std::async(std::launch::async, [&] { return install_pinned_cli(data_root, asset, config, {}); }).get();
    });
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), "飞书 CLI 正在安装，请稍候。");
}

TEST_F(Install, NeverOverwritesAnotherFileAndIgnoresAnInterruptedRun) {
    server.route(mirror_path(), {.body = read_file(archive_file)});
    const fs::path exe = managed_cli_executable(data_root);
    // A run killed after staging left its folder behind.
    fs::create_directories(managed_cli_root(data_root) / ".install-Ab12Cd");
    std::ofstream(managed_cli_root(data_root) / ".install-Ab12Cd" / "lark-cli") << "partial";
    // The partial file lies in the staging folder and not at the version path, so the locator
    // reports Missing instead of an invalid managed copy.
    ASSERT_TRUE(locate_feishu_cli_with({.configured_path = std::nullopt, .data_root = data_root, .search_path = {}})
                    ->source == FeishuCliSource::Missing);
    auto ok = install();
    ASSERT_TRUE(ok) << ok.error();
    // Another file in place is kept.
    fs::remove(exe);
    // The file now sits at the exact path the installer would publish to, but with other contents.
    // This is the counterpart of the first test, where an identical copy counts as success.
    std::ofstream(exe) << "someone else's program";
    auto mismatch = install();
    ASSERT_FALSE(mismatch);
    EXPECT_EQ(mismatch.error(), "已有飞书 CLI 文件与官方安装包不同，未覆盖原文件。");
    EXPECT_EQ(read_file(exe), "someone else's program");
    // A version folder that is a link is not trusted.
    fs::remove_all(exe.parent_path());
    // The link's target exists and is an ordinary folder, so a check that followed links would
    // find nothing wrong with it.
    fs::create_directories(fake.root() / "elsewhere");
    fs::create_directory_symlink(fake.root() / "elsewhere", exe.parent_path());
    auto linked = install();
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), "已有飞书 CLI 安装位置不安全，请先检查。");
}

// Each row pairs an archive with the code its refusal must log; an empty code means that the
// archive must unpack to exactly the bytes of exe.
TEST_F(Install, UnpacksOnlyASafeTarArchive) {
    // 100 bytes do not fill a 512-byte tar block, so comparing the output also shows that the
    // padding after the entry is not written.
    const std::string exe(100, 'x');
    struct Case {
        std::string bytes;
        std::string code;
    };
    // 127 entries pass; the 128th header ends the run.
    std::vector<TarEntry> many;
    for (int i = 0; i < 126; ++i) many.push_back({"f" + std::to_string(i), "a"});
    // The copy is taken before the tool is added to many. It ends with 126 + 1 + 1 = 128 entries
    // and the tool last, while many ends with 126 + 1 = 127.
    std::vector<TarEntry> too_many = many;
    too_many.push_back({"f126", "a"});
    too_many.push_back({"lark-cli", exe});
    many.push_back({"lark-cli", exe});
    // The third field is the tar type flag: '1' is a hard link, '2' a symbolic link, 'x' an
    // extended header and '5' a directory, here with three bytes of data. In the tar_number rows
    // the text "9" is not an octal digit and "-1" has a sign. A leading "./" is accepted, but
    // "bin/" and other letter case do not match the wanted name.
    const Case cases[] = {
        {tar_bytes({{"./lark-cli", exe}}), ""},
        {tar_bytes({{"bin/lark-cli", exe}}), "archive_missing"},
        {tar_bytes({{"LARK-CLI", exe}}), "archive_missing"},
        {tar_bytes({{"../x", "a"}, {"lark-cli", exe}}), "archive_path"},
        {tar_bytes({{"/x", "a"}, {"lark-cli", exe}}), "archive_path"},
        {tar_bytes({{"a\\b", "a"}, {"lark-cli", exe}}), "archive_path"},
        {tar_bytes({{"link", "", '2'}, {"lark-cli", exe}}), "archive_link"},
        {tar_bytes({{"hard", "", '1'}, {"lark-cli", exe}}), "archive_link"},
        {tar_bytes({{"ext", "", 'x'}, {"lark-cli", exe}}), "archive_link"},
        {tar_bytes({{"dir", "abc", '5'}, {"lark-cli", exe}}), "archive_link"},
        {tar_bytes({{"lark-cli", ""}}), "archive_binary"},
        {tar_bytes({{"lark-cli", exe}, {"lark-cli", exe}}), "archive_binary"},
        {tar_bytes({{"f", "a", '0', "-1"}, {"lark-cli", exe}}), "tar_number"},
        {tar_bytes({{"f", "a", '0', "9"}, {"lark-cli", exe}}), "tar_number"},
        {tar_bytes({{"lark-cli", exe}}, 1), "tar_end"},
        {tar_bytes({{"lark-cli", exe}}, 2, std::string(512, 'z')), "tar_trailing"},
        {tar_bytes(too_many), "archive_entries"},
        {tar_bytes(many), ""},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path a = fake.root() / ("t" + std::to_string(n) + ".tar.gz");
        // The counter moves on here, after the archive name has used it, so an archive and its
        // output share a number and no case can read the output of another.
        const fs::path out = fake.root() / ("out" + std::to_string(n++));
        write_gz(a, c.bytes);
        base::testing::LogMark mark;
        auto r = unpack_tar_gz_executable(a, out, "lark-cli");
        if (c.code.empty()) {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(read_file(out), exe);
        } else {
            ASSERT_FALSE(r) << c.code;
            // Exactly one line with the code is wanted, counted from this case's own mark. The
            // returned text is printed to help when another code was logged.
            EXPECT_EQ(mark.lines_with("code=" + c.code).size(), 1u) << c.code << " got " << r.error();
        }
    }
}

TEST_F(Install, ReadsTheExecutableOutOfAZip) {
    const fs::path a = fake.root() / "a.zip";
    {
        core::MemoryZipWriter w;
        ASSERT_TRUE(w.open());
        ASSERT_TRUE(w.add("readme.txt", "hello"));
        // The tool is not the first entry, so the lookup has to go by name.
        ASSERT_TRUE(w.add("lark-cli", program));
        auto bytes = w.finish();
        ASSERT_TRUE(bytes);
        // The temporary stream is closed at the end of this statement, so the file is complete on
        // disk before the unpacker opens it.
        std::ofstream(a, std::ios::binary) << *bytes;
    }
    ASSERT_TRUE(unpack_zip_executable(a, fake.root() / "z1", "lark-cli"));
    EXPECT_EQ(read_file(fake.root() / "z1"), program);
    const fs::path b = fake.root() / "b.zip";
    {
        core::MemoryZipWriter w;
        ASSERT_TRUE(w.open());
        // As in the tar cases, a tool inside a folder does not count as the tool itself.
        ASSERT_TRUE(w.add("bin/lark-cli", program));
        std::ofstream(b, std::ios::binary) << *w.finish();
    }
    auto missing = unpack_zip_executable(b, fake.root() / "z2", "lark-cli");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "飞书 CLI 安装包未包含所需可执行文件。");
}

TEST_F(Install, ADigestFromTheSettingsStillPinsTheDownload) {
    server.route(mirror_path(), {.body = read_file(archive_file)});
    // When the build carries a digest of its own, these calls would succeed without one from the
    // settings, so the block is skipped.
    if (std::string(QM_BUILD_LARK_DIGEST_AMD64).empty()) {
        // This build was given no digest: nothing to install with, unless
        // the settings name a well-formed one.
        const std::string no_digest =
            "这台电脑上的程序没有随附飞书 CLI 的校验值，不能自动安装；请自行安装 lark-cli 后在设置里填写它的位置。";
        for (const char* arch : {"x86_64", "aarch64"})
            EXPECT_EQ(select_cli_asset("linux", arch).error(), no_digest) << arch;
        for (const char* bad : {"xyz", "", "  "})
            EXPECT_EQ(select_cli_asset("linux", "x86_64", bad).error(), no_digest) << bad;
    }
    // The upper-case copy serves twice: to show that a well-formed digest does not open an
    // unsupported platform, and later that letter case does not matter.
    std::string upper = asset.expected_digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(select_cli_asset("linux", "riscv64", upper).error(), "此平台暂不支持安装这份飞书 CLI。");
    // Another archive's digest: the download is refused and nothing is left.
    std::string other = asset.expected_digest;
    // Changing the first digit keeps the text a well-formed digest that no longer fits the
    // archive: a leading 0 becomes 1, and any other digit becomes 0.
    other[0] = other[0] == '0' ? '1' : '0';
    auto wrong = select_cli_asset("linux", "x86_64", other);
    ASSERT_TRUE(wrong);
    // install() reads the asset from the fixture, so the selected one has to be stored there
    // before the run.
    asset = *wrong;
    auto refused = install();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "飞书 CLI 安装包校验不符，已丢弃，请重试。");
    EXPECT_FALSE(fs::exists(managed_cli_executable(data_root)));
    // Blanks around the digest and upper-case letters are accepted, as happens with a value pasted
    // into the settings.
    auto right = select_cli_asset("linux", "x86_64", " " + upper + "\n");
    ASSERT_TRUE(right) << right.error();
    EXPECT_EQ(right->file_name, "lark-cli-1.0.98-linux-amd64.tar.gz");
    asset = *right;
    auto r = install();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(managed_cli_executable(data_root)), program);
}

TEST(CliInstallRules, SafePathsAndAllowedHosts) {
    EXPECT_EQ(*safe_archive_path("./lark-cli"), fs::path("lark-cli"));
    // "a/../b" is refused although it would resolve to a place inside the folder: a ".." part is
    // enough. "C:x" stands for a path with a drive prefix.
    for (const char* bad : {"", "../x", "/x", "C:x", "a\\b", "a/../b"}) EXPECT_FALSE(safe_archive_path(bad)) << bad;
    CliDownloadConfig c = default_cli_download_config();
    // The result of the parse is dereferenced directly, so each address passed here has to be one
    // that parses.
    auto allowed = [&](const char* u) { return is_allowed_download_url(*core::parse_web_url(u), c); };
    EXPECT_TRUE(allowed("https://github.com/larksuite/cli/releases/download/v1.0.98/x"));
    // Naming port 443 is the same as leaving it out for https, whereas 8443 below is a different
    // port and is refused.
    EXPECT_TRUE(allowed("https://github.com:443/x"));
    EXPECT_FALSE(allowed("http://github.com/x"));
    EXPECT_FALSE(allowed("https://github.com:8443/x"));
    EXPECT_FALSE(allowed("https://user@github.com/x"));
    // The host has to match as a whole; ending in an allowed name is not enough.
    EXPECT_FALSE(allowed("https://evilgithub.com/x"));
    // A build without a digest for its platform does not install.
    auto none = select_cli_asset("linux", "riscv64");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "此平台暂不支持安装这份飞书 CLI。");
}

}  // namespace
}  // namespace qm::feishu_base
