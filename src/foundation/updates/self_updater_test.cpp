/*
 * Runs the pre-download and the install from cache end to end against a fake update site, with
 * packages signed by a test key. The site's two handlers build each reply from fixture fields, so
 * a test changes a field and calls again to play a new manifest, a failing server or another
 * signature. Results are judged by the returned error text, the progress events and the files left
 * in a temporary folder. The last test needs no site and checks the built-in public key.
 */
#include "foundation/updates/self_updater.h"

#include <gtest/gtest.h>

#include <atomic>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/updates/updates_test_support.h"

namespace qm::updates {
namespace {

namespace fs = std::filesystem;

// An update site that offers one package; what it offers can change.
class SelfUpdaterTest : public ::testing::Test {
protected:
    testing::FakeUpdateSite site;
    testing::TestSigner signer;
    qm::testing::TempDir dir;
    fs::path folder = dir.path() / "updates";
    std::string target = "stable-linux-x86_64";
    std::string package = std::string(300'000, 'q') + "package end";
    std::mutex mu;
    std::string offered_version = "0.5.44";
    // Declared after signer and package, because member initialisers run in declaration order and
    // this one signs the package with that signer.
    std::string offered_signature = signer.sign(package);
    int manifest_status = 200;
    int package_status = 200;
    bool chunked = false;
    // Raised in the server's handler and read by the test body, hence atomic.
    std::atomic<int> package_requests{0};

    void SetUp() override {
        // The optional group gives the plain and the mirror path the same manifest, so a fall-back
        // to the mirror brings no different answer.
        site.server().Get(R"(/quillmark/v5/updates(-mirror)?/.*)", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard g(mu);
            res.status = manifest_status;
            const std::string base = site.sources("").primary_base;
            res.set_content(fmt::format(R"({{"version":"{}","url":"{}/quillmark/v5/pkg.bin","signature":"{}",)"
                                        R"("download_url":"{}/quillmark/v5/pkg.bin","channel":"stable","target":"{}"}})",
                                        offered_version, base, offered_signature, base, target),
                            "application/json");
        });
        site.server().Get("/quillmark/v5/pkg.bin", [this](const httplib::Request&, httplib::Response& res) {
            ++package_requests;
            res.status = package_status;
            if (chunked) {
                res.set_chunked_content_provider("application/octet-stream", [this](size_t offset, httplib::DataSink& sink) {
                    // Pieces of at most 65,536 bytes: the package of 300,011 bytes goes out as
                    // four full pieces and a last one of 37,867.
                    const size_t n = std::min<size_t>(65536, package.size() - offset);
                    sink.write(package.data() + offset, n);
                    // Ends the stream; without it the provider would be asked again after the last
                    // byte.
                    if (offset + n == package.size()) sink.done();
                    return true;
                });
            } else {
                res.set_content(package, "application/octet-stream");
            }
        });
    }
    // The running version is one patch below the offered 0.5.44, so the default manifest counts as
    // an update.
    UpdaterContext ctx() {
        UpdaterContext c;
        c.sources = site.sources(signer.public_key());
        c.builder = core::http_client_builder_with_proxy(std::nullopt);
        c.current_version = "0.5.43";
        c.request_timeout = std::chrono::milliseconds(5000);
        return c;
    }
    // Asks for 0.5.44 whatever offered_version says, which is how a test brings about a version
    // mismatch.
    std::expected<CachedPackageInfo, std::string> predownload(std::vector<PredownloadProgress>* events = nullptr) {
        return predownload_to_disk(ctx(), folder, target, "0.5.44", [&](const PredownloadProgress& p) {
            if (events) events->push_back(p);
        }, core::CancelToken::never());
    }
    std::expected<void, std::string> install() {
        return install_cached_update(ctx(), folder, target, "0.5.44", core::CancelToken::never());
    }
    bool cached() { return fs::exists(cache_package_path(folder, "0.5.44", target)); }
};

TEST_F(SelfUpdaterTest, PredownloadStoresReportsProgressAndIsNotRepeated) {
    // Leftovers of an earlier version under the cache's own naming, which the next successful
    // download has to remove.
    qm::testing::write_file(folder / "0.5.43-stable-linux-x86_64.bin", "old");
    qm::testing::write_file(folder / "0.5.43-stable-linux-x86_64.json", "{}");
    std::vector<PredownloadProgress> events;
    auto info = predownload(&events);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(*info, (CachedPackageInfo{"0.5.44", package.size()}));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().downloaded, package.size());
    EXPECT_EQ(events.back().total, package.size());
    // Strictly greater: no progress event may repeat a byte count, not even the final one.
    for (std::size_t i = 1; i < events.size(); ++i) EXPECT_GT(events[i].downloaded, events[i - 1].downloaded);
    EXPECT_EQ(to_json(events.back()).dump(), fmt::format(R"({{"downloaded":{0},"total":{0}}})", package.size()));
    EXPECT_FALSE(fs::exists(folder / "0.5.43-stable-linux-x86_64.bin")) << "older packages are pruned";
    EXPECT_FALSE(fs::exists(folder / "0.5.43-stable-linux-x86_64.json"));

    events.clear();
    ASSERT_TRUE(predownload(&events));
    EXPECT_TRUE(events.empty()) << "a valid cached package answers at once";
    // Still one request after two calls, so the second answer came from the disk.
    EXPECT_EQ(package_requests.load(), 1);
}

TEST_F(SelfUpdaterTest, WithoutContentLengthTheTotalIsZero) {
    chunked = true;
    std::vector<PredownloadProgress> events;
    ASSERT_TRUE(predownload(&events));
    ASSERT_FALSE(events.empty());
    // A chunked reply carries no Content-Length; a total of zero tells the receiver that the size
    // is unknown.
    for (const auto& e : events) EXPECT_EQ(e.total, 0u);
    EXPECT_EQ(events.back().downloaded, package.size());
}

TEST_F(SelfUpdaterTest, ATamperedOrWronglySignedPackageIsRefusedAndNothingIsWritten) {
    testing::TestSigner other;
    offered_signature = other.sign(package);
    auto wrong_key = predownload();
    ASSERT_FALSE(wrong_key);
    EXPECT_TRUE(wrong_key.error().starts_with("下载更新包失败: 更新包签名校验失败: ")) << wrong_key.error();
    offered_signature = signer.sign("another package");
    auto tampered = predownload();
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().starts_with("下载更新包失败: 更新包签名校验失败: ")) << tampered.error();
    // A missing folder and an empty one both pass, while a leftover part file would fail. The
    // existence test comes first because is_empty throws on a missing path.
    EXPECT_FALSE(fs::exists(folder) && !fs::is_empty(folder));
}

TEST_F(SelfUpdaterTest, CheckFailuresHaveTheirTexts) {
    package_status = 404;
    EXPECT_EQ(predownload().error(), "下载更新包失败: Download request failed with status: 404 Not Found");
    // The package status stays 404 from here on, so getting a version text shows that the versions
    // are compared before the package is requested.
    offered_version = "0.5.45";
    EXPECT_EQ(predownload().error(), "更新源指向的版本(0.5.45)与提示的版本(0.5.44)不一致,先重新检查更新");
    offered_version = "0.5.43";
    EXPECT_EQ(predownload().error(), "更新源没有比当前更新的版本");
}

TEST_F(SelfUpdaterTest, InstallFromCache) {
    EXPECT_EQ(install().error(), "本机没有可用的已下载更新包(可能已损坏并被清理),请改用「立即更新」在线下载");
    ASSERT_TRUE(predownload());

    // The sites confirm the package: installing is the step this platform lacks; the cache stays.
    EXPECT_EQ(install().error(), "安装更新失败: 当前平台不在自动更新支持范围:linux-x86_64");
    EXPECT_TRUE(cached());

    // The network is down: a transient failure keeps the package.
    manifest_status = 503;
    auto down = install();
    ASSERT_FALSE(down);
    EXPECT_TRUE(down.error().starts_with("检查更新源失败: ")) << down.error();
    EXPECT_TRUE(cached());

    // The same version with another signature: the package behind the source was replaced.
    manifest_status = 200;
    // This signature is valid for the same bytes and key, only in the legacy form. So the cache is
    // dropped because the signature differs from the stored one, not because verification fails.
    offered_signature = signer.sign(package, false);
    EXPECT_EQ(install().error(), "更新源里的包已更换,已丢弃本机旧缓存,请重新下载");
    EXPECT_FALSE(cached());

    // No newer version any more: the cached package goes.
    offered_signature = signer.sign(package);
    // The step before emptied the cache; without a new download the final check would pass for no
    // reason.
    ASSERT_TRUE(predownload());
    offered_version = "0.5.43";
    EXPECT_EQ(install().error(), "更新源没有比当前更新的版本");
    EXPECT_FALSE(cached());
}

TEST(BuiltinUpdateKeyTest, TheReleaseKeyParses) {
    testing::TestSigner signer;
    // The key is parsed before the signature, and key ids are compared only once both are read.
    // The mismatch text therefore proves that the built-in key decodes.
    auto r = verify_update_signature("x", signer.sign("x"), builtin_update_sources().public_key);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "更新包签名校验失败: Incompatible key identifiers");
}

}  // namespace
}  // namespace qm::updates
