/*
 * Checks the signature verification and the on-disk cache without a network. The signature tests
 * feed good, altered and malformed inputs and look at which step the error names. The cache tests
 * store a correct pair through the fixture, damage or surround it with other files, and then look
 * at the answer, the files left and the log.
 */
#include "foundation/updates/update_cache.h"

#include <gtest/gtest.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/updates/updates_test_support.h"

namespace qm::updates {
namespace {

namespace fs = std::filesystem;

// A substring is enough, so a caller can leave out the end of a message that depends on the exact
// verification error.
bool log_has(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

TEST(UpdateSignatureTest, AcceptsBothMinisignFormsAndRefusesTampering) {
    testing::TestSigner signer;
    const std::string pkg = "package bytes";
    // True asks the signer for the hashed form, false on the next line for the legacy one.
    EXPECT_TRUE(verify_update_signature(pkg, signer.sign(pkg, true), signer.public_key()));
    EXPECT_TRUE(verify_update_signature(pkg, signer.sign(pkg, false), signer.public_key()));
    // A public key with surrounding white space still decodes.
    EXPECT_TRUE(verify_update_signature(pkg, signer.sign(pkg), "  " + signer.public_key() + "\r\n"));

    // One letter differs and the length stays the same, so only the signature can notice it.
    auto tampered = verify_update_signature("package bytez", signer.sign(pkg), signer.public_key());
    ASSERT_FALSE(tampered);
    EXPECT_TRUE(tampered.error().starts_with("更新包签名校验失败: ")) << tampered.error();

    testing::TestSigner other;
    auto wrong_key = verify_update_signature(pkg, other.sign(pkg), signer.public_key());
    ASSERT_FALSE(wrong_key);
    EXPECT_TRUE(wrong_key.error().starts_with("更新包签名校验失败: "));

    // The trusted comment is covered by the global signature.
    const std::string sig_text = *decode_base64_text(signer.sign(pkg, true, "timestamp:1"));
    std::string forged = sig_text;
    // Swaps 11 characters for 11 others inside the trusted comment. The package signature still
    // holds, so the refusal can come only from the global signature.
    forged.replace(forged.find("timestamp:1"), 11, "timestamp:2");
    // The edited text has to be encoded again, because verification expects the outer Base64
    // layer.
    auto forged_comment = verify_update_signature(pkg, core::base64_encode(forged), signer.public_key());
    ASSERT_FALSE(forged_comment);
    EXPECT_TRUE(forged_comment.error().starts_with("更新包签名校验失败: "));
}

TEST(UpdateSignatureTest, DecodingFailuresNameTheirStep) {
    testing::TestSigner signer;
    EXPECT_TRUE(verify_update_signature("x", "!!!", signer.public_key()).error().starts_with("base64 解码失败: "));
    // Valid Base64, but the bytes FF and FE never occur in UTF-8, so this stops one step after the
    // case above.
    EXPECT_EQ(verify_update_signature("x", core::base64_encode("\xff\xfe"), signer.public_key()).error(),
              "base64 内容不是 UTF-8");
    // Decodes to a single line where a signature needs four.
    EXPECT_TRUE(verify_update_signature("x", core::base64_encode("just text"), signer.public_key())
                    .error()
                    .starts_with("更新签名解析失败: "));
    // The signature is good here, so the error can only be about the key.
    EXPECT_TRUE(verify_update_signature("x", signer.sign("x"), core::base64_encode("junk"))
                    .error()
                    .starts_with("更新公钥解析失败: "));
}

TEST(UpdateCacheNamesTest, SanitisesVersionAndTarget) {
    EXPECT_EQ(cache_base_name("0.5.44", "stable-linux-x86_64"), "0.5.44-stable-linux-x86_64");
    // "+" and "/" each become one "_", while the dots stay.
    EXPECT_EQ(cache_base_name("1.2.3+build/4", "stable-linux-x86_64"), "1.2.3_build_4-stable-linux-x86_64");
    EXPECT_EQ(sanitize_cache_name("0.5.44 beta"), "0.5.44_beta");
    // Two characters of three bytes each give two underscores, not six.
    EXPECT_EQ(sanitize_cache_name("版本"), "__");
    EXPECT_EQ(cache_meta_path("/c", "1.0.0", "t").string(), "/c/1.0.0-t.json");
}

// The members are public because the damage functions below reach them through a reference to this
// class, which protected access would not allow from the derived test class.
class UpdateCacheTest : public ::testing::Test {
public:
    qm::testing::TempDir dir;
    // Two levels that do not exist yet, so the first store has to create both.
    fs::path folder = dir.path() / "v5" / "updates";
    testing::TestSigner signer;
    std::string target = "stable-linux-x86_64";
    std::string pkg = std::string(4096, 'p') + "end";

    // Gives metadata in which each field fits the bytes. A test then spoils one field and knows
    // which check has to refuse it. The time is fixed, as no check compares it with anything.
    CachedUpdateMeta meta_for(const std::string& version, const std::string& bytes) {
        return CachedUpdateMeta{version, target, core::sha256_hex(bytes), bytes.size(), signer.sign(bytes),
                                "2026-01-02T03:04:05+00:00"};
    }
    // ASSERT_TRUE leaves only this helper, not the calling test, and needs a function that returns
    // void.
    void store(const std::string& version, const std::string& bytes) {
        ASSERT_TRUE(store_cached_update(folder, meta_for(version, bytes), bytes));
    }
    bool both_gone(const std::string& version) {
        return !fs::exists(cache_package_path(folder, version, target)) && !fs::exists(cache_meta_path(folder, version, target));
    }
};

TEST_F(UpdateCacheTest, StoredPackageLoadsAndMetadataIsIndented) {
    store("0.5.44", pkg);
    auto info = cached_update_package(folder, "0.5.44", target, signer.public_key());
    ASSERT_TRUE(info);
    EXPECT_EQ(*info, (CachedPackageInfo{"0.5.44", pkg.size()}));
    EXPECT_EQ(to_json(*info).dump(), fmt::format(R"({{"version":"0.5.44","bytes":{}}})", pkg.size()));
    const std::string meta_text = *core::read_file(cache_meta_path(folder, "0.5.44", target));
    // Pins the two-space indentation and the key order, which starts with version and target.
    EXPECT_TRUE(meta_text.starts_with("{\n  \"version\": \"0.5.44\",\n  \"target\""));
    EXPECT_FALSE(meta_text.ends_with("\n"));
    // The part file was renamed to the package, so none may remain after a successful store.
    EXPECT_FALSE(fs::exists(cache_part_path(folder, "0.5.44", target)));
}

TEST_F(UpdateCacheTest, EveryFailedCheckDiscardsBothFiles) {
    const struct {
        const char* name;
        std::function<void(UpdateCacheTest&)> damage;
    } cases[] = {
        {"changed bytes, same size",
         [](UpdateCacheTest& t) { qm::testing::write_file(cache_package_path(t.folder, "0.5.44", t.target), std::string(t.pkg.size(), 'x')); }},
        {"truncated package",
         [](UpdateCacheTest& t) { qm::testing::write_file(cache_package_path(t.folder, "0.5.44", t.target), "p"); }},
        {"metadata for another target",
         [](UpdateCacheTest& t) {
             // Size, digest and signature still fit the package, so only the comparison of the
             // targets can refuse it.
             auto m = t.meta_for("0.5.44", t.pkg);
             m.target = "stable-windows-x86_64";
             qm::testing::write_file(cache_meta_path(t.folder, "0.5.44", t.target), to_json(m).dump(2));
         }},
        {"metadata not JSON",
         [](UpdateCacheTest& t) { qm::testing::write_file(cache_meta_path(t.folder, "0.5.44", t.target), "{"); }},
        {"metadata without a key",
         [](UpdateCacheTest& t) {
             // No check uses the value of saved_at, yet its absence alone makes the metadata
             // unreadable.
             auto j = to_json(t.meta_for("0.5.44", t.pkg));
             j.erase("saved_at");
             qm::testing::write_file(cache_meta_path(t.folder, "0.5.44", t.target), j.dump());
         }},
        {"upper-case digest",
         [](UpdateCacheTest& t) {
             auto m = t.meta_for("0.5.44", t.pkg);
             // The same digest in other letters: the comparison is of text, so this counts as a
             // mismatch.
             for (char& c : m.sha256) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             qm::testing::write_file(cache_meta_path(t.folder, "0.5.44", t.target), to_json(m).dump(2));
         }},
        {"signed by another key",
         [](UpdateCacheTest& t) {
             // The digest and size are right, so this case gets as far as the signature check.
             testing::TestSigner other;
             auto m = t.meta_for("0.5.44", t.pkg);
             m.signature = other.sign(t.pkg);
             qm::testing::write_file(cache_meta_path(t.folder, "0.5.44", t.target), to_json(m).dump(2));
         }},
        {"package missing",
         [](UpdateCacheTest& t) { fs::remove(cache_package_path(t.folder, "0.5.44", t.target)); }},
    };
    for (const auto& c : cases) {
        // Each case needs a fresh pair, since the one before ended with both files deleted.
        store("0.5.44", pkg);
        c.damage(*this);
        EXPECT_FALSE(cached_update_package(folder, "0.5.44", target, signer.public_key())) << c.name;
        EXPECT_TRUE(both_gone("0.5.44")) << c.name;
    }
    // Written by the cases with changed bytes, a truncated package and an upper-case digest; the
    // line after it comes from the foreign signature. The remaining cases are discarded without a
    // log line of their own.
    EXPECT_TRUE(log_has("[update-cache] 缓存包 sha256/大小对不上,丢弃 version=0.5.44"));
    EXPECT_TRUE(log_has("[update-cache] 缓存包签名校验失败,丢弃 version=0.5.44: 更新包签名校验失败: "));
}

TEST_F(UpdateCacheTest, PruneKeepsOnlyThePackageJustSaved) {
    store("0.5.43", "old");
    store("0.5.44", pkg);
    // A part file of the very version that is kept, which still has to go.
    qm::testing::write_file(cache_part_path(folder, "0.5.44", target), "partial");
    qm::testing::write_file(folder / "stray.txt", "x");
    // A folder is not a regular file, so pruning leaves it alone.
    fs::create_directories(folder / "keep-me");
    prune_update_cache(folder, "0.5.44", target);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(folder)) left.push_back(e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted before they are compared.
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"0.5.44-stable-linux-x86_64.bin", "0.5.44-stable-linux-x86_64.json", "keep-me"}));
}

TEST_F(UpdateCacheTest, DiscardOfNothingChangesNothingAndStoreReportsAFolderFailure) {
    // Discarding in a folder that does not exist must neither fail nor create it.
    discard_cached_update(folder, "9.9.9", target);
    EXPECT_FALSE(fs::exists(folder));
    qm::testing::write_file(dir.path() / "file", "x");
    // A regular file stands where a parent folder is needed, so creating the folder fails before
    // any package byte is written.
    auto failed = store_cached_update(dir.path() / "file" / "updates", meta_for("1.0.0", "a"), "a");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("建更新缓存目录失败: ")) << failed.error();
}

}  // namespace
}  // namespace qm::updates
