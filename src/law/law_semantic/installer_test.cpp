/*
 * Runs the installer against real signed zip packages in a temporary folder and checks the
 * resulting files, the exact error texts and that no sibling folders remain. The fixture builds a
 * package, signs it with its own key and passes the matching public key in the request, so a test
 * changes just the part it is about. Most scenarios go through install_semantic_package as a
 * whole; the interrupted and the concurrent run use the between_renames hook to stop at the point
 * where the old version is already aside.
 */
#include "law/law_semantic/installer.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <future>

#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "law/law_semantic/package_test_support.h"
#include "law/law_semantic/service_probes.h"

namespace qm::law_semantic {
namespace {

namespace fs = std::filesystem;
using testing::package_entries;
using testing::package_files;
using testing::ZipEntry;

// Packages are written to one folder and installed under another, so the parent of the install
// folder holds nothing but what the installer puts there.
class InstallerTest : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(downloads_); }

    SemanticInstallRequest request_for(const fs::path& package) const {
        SemanticInstallRequest r;
        r.package_path = package;
        r.install_dir = install_;
        r.public_key = key_.public_key();
        r.platform = "linux-x64";
        // A short pause keeps tests quick when a rename fails and is retried.
        r.rename_pause = std::chrono::milliseconds(1);
        return r;
    }
    // The default file name matters: the signature is bound to it, and some expected messages
    // quote it. A second call with the same name overwrites the first package.
    fs::path package_of(const std::vector<ZipEntry>& entries, const std::string& file = "law-semantic-linux-x64.zip") {
        return testing::write_signed_package(downloads_, key_, testing::make_zip(entries), file);
    }
    // The manifest is computed from the same files that are packed, so digests and version agree.
    fs::path good_package(std::string_view version = "0.2.0") {
        const auto files = package_files(version);
        return package_of(package_entries(files, testing::manifest_for(files, version)));
    }
    std::expected<LawSemanticInstallResult, std::string> install(const fs::path& package) {
        return install_semantic_package(request_for(package));
    }
    // Lists what lies beside the install folder, which is where staging, backup and failed folders
    // would show. The parent must exist, or the iterator throws; the installer creates it before
    // it opens the package.
    std::vector<std::string> siblings() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(install_.parent_path()))
            if (e.path() != install_) out.push_back(e.path().filename().string());
        return out;
    }

    // Declared first because the paths below are initialised from it, and destroyed last for the
    // same reason.
    qm::testing::TempDir temp_;
    fs::path downloads_ = temp_.path() / "下载";
    fs::path install_ = temp_.path() / "share" / "law-semantic";
    testing::SigningKey key_;
};

// Covers a first installation, a reinstallation of the same version and a refused downgrade in one
// sequence, each step building on the folder left by the one before.
TEST_F(InstallerTest, InstallsThenReinstallsTheSameVersionKeepingTheKnowledgeBaseIndex) {
    auto first = install(good_package());
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->version, "0.2.0");
    EXPECT_EQ(first->law_index_corpus_version, "2026-06");
    EXPECT_FALSE(first->replaced);
    ASSERT_TRUE(inspect_semantic_home(install_)) << "a complete service folder";
    // Mask 0111 picks the execute bits of owner, group and others, and all three must be set.
    EXPECT_EQ(qm::testing::mode_of(install_ / "law-semantic") & 0111, 0111u) << "the program is executable";
    EXPECT_EQ(probe_semantic_version(install_ / "law-semantic"), (ServiceVersion{0, 2, 0}));

    // Two extra files in the old data folder: the first has the "kb-semantic-" prefix and moves to
    // the new version, the second does not and goes away with the backup.
    qm::testing::write_file(install_ / "data" / "kb-semantic-index.db", "kb index");
    qm::testing::write_file(install_ / "data" / "other.db", "dropped");
    auto again = install(good_package());
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->replaced);
    EXPECT_EQ(core::read_file(install_ / "data" / "kb-semantic-index.db").value_or(""), "kb index");
    EXPECT_FALSE(fs::exists(install_ / "data" / "other.db")) << "only the index files are carried over";
    EXPECT_TRUE(siblings().empty()) << "no staging or backup folder is left";

    auto newer = install(good_package("0.3.0"));
    ASSERT_TRUE(newer) << newer.error();
    // 0.2.9 is lower than the 0.3.0 just installed, although its last number is higher.
    auto older = install(good_package("0.2.9"));
    ASSERT_FALSE(older);
    EXPECT_EQ(older.error(), "已安装的是 0.3.0，比这个安装包（0.2.9）新，不能降级安装；同一个版本可以重装");
}

// Each case breaks one thing in an otherwise good package and expects the text of the check that
// should catch it, so the table also pins the order of the checks.
TEST_F(InstallerTest, BadPackagesAreRefusedWithTheirTextsAndLeaveNothingBehind) {
    const auto files = package_files();
    const std::string manifest = testing::manifest_for(files, "0.2.0");
    // Changes the zip entries but keeps the manifest of the unchanged files, for cases where the
    // two must disagree or an earlier check refuses first.
    auto with = [&](std::function<void(std::vector<ZipEntry>&)> change) {
        auto entries = package_entries(files, manifest);
        change(entries);
        return entries;
    };
    // Changes the files and computes the manifest anew, so a missing file is reported as an
    // incomplete package and not as a disagreement with the manifest.
    auto with_files = [&](std::function<void(std::map<std::string, std::string>&)> change) {
        auto changed = files;
        change(changed);
        return package_entries(changed, testing::manifest_for(changed, "0.2.0"));
    };
    // The package is a function because each one has to be built after the download folder was
    // emptied for its case.
    struct Case {
        std::string name;
        std::function<fs::path()> package;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"no signature",
         [&] {
             auto p = good_package();
             fs::remove(p.string() + ".minisig");
             return p;
         },
         "找不到签名文件 law-semantic-linux-x64.zip.minisig，请把它和安装包放在同一个文件夹里"},
        {"renamed",
         [&] {
             // Both files are renamed together, so the signature is found but was made for the old
             // name.
             auto p = good_package();
             fs::rename(p, downloads_ / "renamed.zip");
             fs::rename(p.string() + ".minisig", downloads_ / "renamed.zip.minisig");
             return downloads_ / "renamed.zip";
         },
         "安装包签名不是对应这个文件名的，请不要改文件名，或重新下载"},
        {"another key",
         [&] {
             testing::SigningKey other;
             return testing::write_signed_package(downloads_, other, testing::make_zip(package_entries(files, manifest)));
         },
         "安装包签名校验没通过：这不是作者发布的安装包"},
        {"one byte changed",
         [&] {
             auto p = good_package();
             std::string bytes = core::read_file(p).value();
             // Flips a single bit in the middle of the zip and leaves the signature file as it
             // was.
             bytes[bytes.size() / 2] ^= 0x01;
             qm::testing::write_file(p, bytes);
             return p;
         },
         "安装包签名校验没通过：这个文件不是作者发布的，或下载不完整，请重新下载"},
        {"65 entries",
         [&] {
             return package_of(with([](auto& e) {
                 for (int i = 0; e.size() < 65; ++i) e.push_back({"law-semantic/LICENSES/L" + std::to_string(i) + ".txt", "x"});
             }));
         },
         "安装包里的文件条目超过 64 个，不予安装"},
        {"parent path",
         [&] { return package_of(with([](auto& e) { e.push_back({"law-semantic/../x", "x"}); })); },
         "安装包里有不安全的文件路径 「law-semantic/../x」，不予安装"},
        {"symbolic link",
         [&] { return package_of(with([](auto& e) { e.push_back({"law-semantic/LICENSES/A.txt", "/etc/passwd", 0120777}); })); },
         "安装包里有符号链接或特殊文件 「law-semantic/LICENSES/A.txt」，不予安装"},
        {"512 MiB and one byte declared",
         [&] {
             std::string zip = testing::make_zip(package_entries(files, manifest));
             // 512 MiB is 536,870,912 bytes, so this declares one byte too many. The size is
             // patched before signing, otherwise the signature check would refuse the package
             // first.
             testing::patch_declared_size(zip, "law-semantic/data/semantic-lsa-zh.db", 536'870'913u);
             return testing::write_signed_package(downloads_, key_, zip);
         },
         "安装包里的文件 「law-semantic/data/semantic-lsa-zh.db」 超过 512 MiB 的单文件上限，不予安装"},
        {"no index",
         [&] { return package_of(with_files([](auto& f) { f.erase("data/semantic-lsa-zh.db"); })); },
         "安装包不完整，缺少：data/semantic-lsa-zh.db"},
        {"program and method files missing",
         [&] {
             return package_of(with_files([](auto& f) {
                 f.erase("law-semantic");
                 f.erase("models/lsa-zh/config.json");
                 f.erase("models/lsa-zh/stopwords.txt");
             }));
         },
         "安装包不完整，缺少：law-semantic、models/lsa-zh/config.json、models/lsa-zh/stopwords.txt"},
        {"a file outside the list",
         [&] { return package_of(with([](auto& e) { e.push_back({"law-semantic/models/bge/model.onnx", "x"}); })); },
         "安装包里有白名单之外的文件 「law-semantic/models/bge/model.onnx」，不予安装"},
        {"a file the manifest does not list",
         [&] { return package_of(with([](auto& e) { e.push_back({"law-semantic/LICENSES/Apache 2.0.txt", "x"}); })); },
         "安装包里有清单没列出的文件 「LICENSES/Apache 2.0.txt」，不予安装"},
        {"digest mismatch",
         [&] {
             auto changed = files;
             // The manifest still carries the digest of the original content, and the file set is
             // complete, so only the digest check can object.
             changed["models/lsa-zh/config.json"] = "{\"dimensions\": 65}";
             return package_of(package_entries(changed, manifest));
         },
         "文件 「models/lsa-zh/config.json」 的校验值与清单不一致，安装包可能已损坏，请重新下载"},
        {"another platform",
         [&] { return package_of(package_entries(files, testing::manifest_for(files, "0.2.0", "windows-x64"))); },
         "这个安装包是 windows-x64 版的，这台电脑需要 linux-x64 版"},
        {"a folder chosen", [&] { return downloads_; }, "选的不是安装包文件"},
        {"not a zip",
         [&] {
             const auto p = downloads_ / "law-semantic-linux-x64.zip";
             qm::testing::write_file(p, "not a zip");
             // The text is properly signed, which lets it pass the signature check and fail on
             // opening the archive.
             qm::testing::write_file(downloads_ / "law-semantic-linux-x64.zip.minisig", key_.sign("not a zip", p.filename().string()));
             return p;
         },
         "安装包不是有效的 zip 文件：Not a zip archive"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts each case with an empty folder, so a zip or signature of the case before cannot
        // be picked up.
        fs::remove_all(downloads_);
        fs::create_directories(downloads_);
        auto result = install(c.package());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.text);
        EXPECT_FALSE(fs::exists(install_));
        EXPECT_TRUE(siblings().empty()) << "the staging folder is removed";
    }
}

// The entry declares 10 bytes but unpacks to 2,200,000 zeros. With the limit at 1,048,576 the
// declared size passes, and only counting the bytes while unpacking can stop it. The staging
// folder must be gone afterwards.
TEST_F(InstallerTest, ABombIsStoppedByTheRealBytesWhateverTheArchiveDeclares) {
    auto files = package_files();
    files["data/semantic-lsa-zh.db"] = std::string(2'200'000, '\0');
    std::string zip = testing::make_zip(package_entries(files, testing::manifest_for(files, "0.2.0")));
    testing::patch_declared_size(zip, "law-semantic/data/semantic-lsa-zh.db", 10);
    auto request = request_for(testing::write_signed_package(downloads_, key_, zip));
    request.limits.max_file_bytes = 1'048'576;
    auto result = install_semantic_package(request);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "安装包里有文件解开后超过 1 MiB 的单文件上限，不予安装");
    EXPECT_TRUE(siblings().empty());
}

TEST_F(InstallerTest, AProgramThatDoesNotStartPutsTheEarlierVersionBack) {
    ASSERT_TRUE(install(good_package()));
    auto files = package_files("0.3.0");
    // Replaced before the manifest is made, so the digests match and the package passes its
    // checks; it fails only when the installed program is started.
    files["law-semantic"] = "#!/bin/sh\nexit 1\n";
    auto result = install(package_of(package_entries(files, testing::manifest_for(files, "0.3.0"))));
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("新安装的服务程序起不来（运行 --version 没有正常返回）")) << result.error();
    EXPECT_TRUE(result.error().ends_with("，已恢复原来的状态")) << result.error();
    // The program answers with the first version again, so the backup really was moved back.
    EXPECT_EQ(probe_semantic_version(install_ / "law-semantic"), (ServiceVersion{0, 2, 0}));
    EXPECT_TRUE(siblings().empty());
}

// Goes through the refusals that concern the place and the service. The install folder is turned
// in turn into a locked folder, a file and a link.
TEST_F(InstallerTest, RefusalsOfTheLocationAndOfARunningService) {
    auto request = request_for(good_package());
    request.service_active = true;
    EXPECT_EQ(install_semantic_package(request).error(), "服务正在运行，先在设置里点「停止」再安装");

    ASSERT_TRUE(install(good_package()));
    const int fd = ::open((install_ / "serve.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    // flock belongs to the open file description, so this lock also blocks a second open of the
    // same file in this process. Closing the descriptor releases it.
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(install(good_package()).error(), "这个服务目录正被另一个服务进程使用，先把它停掉");
    ::close(fd);

    fs::remove_all(install_);
    qm::testing::write_file(install_, "a file");
    EXPECT_EQ(install(good_package()).error(), "安装位置被一个文件占用，不予安装");
    fs::remove(install_);
    // The link points to an existing folder, so it is refused for being a link and not for a
    // missing target.
    fs::create_directory_symlink(temp_.path(), install_);
    EXPECT_EQ(install(good_package()).error(), "安装位置是符号链接，不予安装");
    fs::remove(install_);

    // Reset so that the unknown platform is the only reason left to refuse.
    request.service_active = false;
    request.platform = "linux-riscv";
    EXPECT_EQ(install_semantic_package(request).error(), "这个系统暂不支持本机语义检索服务的安装包");
}

// The end of a process is simulated with a real SIGKILL, which runs no destructors; neither the
// rollback nor the staging guard gets to act.
TEST_F(InstallerTest, KilledBetweenTheRenamesTheOldVersionComesBackAndTheNextInstallationSucceeds) {
    ASSERT_TRUE(install(good_package()));
    qm::testing::write_file(install_ / "data" / "kb-semantic-index.db", "kb index");
    auto request = request_for(good_package("0.3.0"));
    request.between_renames = [] { ::raise(SIGKILL); };
    // The kill happens in a child so that the test itself survives. If the hook were never
    // reached, the child would leave through _exit and WIFSIGNALED below would be false.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        (void)install_semantic_package(request);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(fs::exists(install_)) << "the old version is only beside the folder";
    // These are the ".old-" folder with version 0.2.0 and the ".incoming-" folder with 0.3.0.
    ASSERT_EQ(siblings().size(), 2u) << "the backup and the staging folder";

    auto result = install(good_package("0.3.0"));
    ASSERT_TRUE(result) << result.error();
    EXPECT_TRUE(result->replaced) << "the old version was put back first";
    // The index passed through two moves: back with the restored old version, then over into the
    // new one.
    EXPECT_EQ(core::read_file(install_ / "data" / "kb-semantic-index.db").value_or(""), "kb index");
    EXPECT_EQ(probe_semantic_version(install_ / "law-semantic"), (ServiceVersion{0, 3, 0}));
    EXPECT_TRUE(siblings().empty());
}

// Holds the first installation inside the hook, where it has the lock, and starts a second one
// meanwhile. The two promises make the order certain without sleeping.
TEST_F(InstallerTest, ASecondInstallationWhileOneRunsIsRefusedAtOnce) {
    std::promise<void> reached;
    std::promise<void> go_on;
    auto request = request_for(good_package());
    request.between_renames = [&] {
        reached.set_value();
        go_on.get_future().wait();
    };
    auto first = std::async(std::launch::async, [&] { return install_semantic_package(request); });
    reached.get_future().wait();
    // Writing the same package file again does not disturb the first run, which has finished
    // unpacking by now. This is an EXPECT because leaving the test here would skip go_on, and the
    // future from std::async would then wait for its thread in the destructor.
    EXPECT_EQ(install(good_package()).error(), "正在安装另一个安装包，请稍候");
    go_on.set_value();
    EXPECT_TRUE(first.get());
}

TEST(InstallerNames, SiblingsAndSuffixes) {
    EXPECT_EQ(install_sibling_path("/data/law-semantic", "old-abc"), fs::path("/data/law-semantic.old-abc"));
    const std::string a = random_install_suffix();
    EXPECT_EQ(a.size(), 12u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two calls in a row must differ, since the suffix is what keeps the folders of separate runs
    // apart.
    EXPECT_NE(a, random_install_suffix());
}

}  // namespace
}  // namespace qm::law_semantic
