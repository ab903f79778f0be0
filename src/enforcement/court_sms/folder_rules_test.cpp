/*
 * Tests the naming rules and folder checks on the local file system alone. The stem and file name
 * tests are pure string checks, while the CourtFolder tests work in a temporary directory that is
 * made for each test and removed afterwards. The replay test changes one folder step by step, so
 * its later expectations depend on the files that earlier steps wrote, restored or removed.
 */
#include "enforcement/court_sms/folder_rules.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "foundation/core/hash.h"

namespace qm::court_sms {
namespace {
namespace fs = std::filesystem;

// 64 hex digits, so it passes both as a document reference and as a digest without belonging to
// any content.
const std::string kRef(64, 'a');

class CourtFolder : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/qm-court-folder-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        // The checks compare parents with the canonical folder, so a temporary path that runs
        // through a link would make them fail.
        dir_ = fs::canonical(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }
    // Replaces an existing file of that name, which the replay test uses to alter a stored
    // document and restore it.
    std::string write(const std::string& name, const std::string& bytes) {
        std::ofstream(dir_ / name, std::ios::binary) << bytes;
        return name;
    }
    fs::path dir_;
};

TEST(CourtFileStem, NamesAndFormats) {
    struct Case {
        std::string name;
        std::string format;
        // The expected name part without the reference; empty means that the name or format is
        // refused.
        std::optional<std::string> stem;
    };
    // Three bytes per Chinese character put 26 of them at 78 bytes and 27 at 81, on either side of
    // the 80-byte limit. The 61 ASCII letters stay under 80 bytes and exceed only the limit of 60
    // characters.
    std::string cjk27, ascii61(61, 'a'), cjk26;
    for (int i = 0; i < 27; ++i) cjk27 += "字";
    for (int i = 0; i < 26; ++i) cjk26 += "字";
    // The mixed-case ".Pdf" stays in the stem, while ".pdf" and ".PDF" are cut off. COM0 and
    // CONSOLE are near misses of reserved names and must pass.
    const Case cases[] = {
        {"起诉状.pdf", "PDF", "起诉状"},
        {"  判决书.PDF", " pdf ", "判决书"},
        {"裁定书.Pdf", "pdf", "裁定书.Pdf"},
        {"通知书", "docx", std::nullopt},
        {"CON", "pdf", std::nullopt},
        {"con.txt", "pdf", std::nullopt},
        {"LPT9", "pdf", std::nullopt},
        {"COM0", "pdf", "COM0"},
        {"CONSOLE", "pdf", "CONSOLE"},
        {"a:b", "pdf", std::nullopt},
        {"a*b", "pdf", std::nullopt},
        {"name.", "pdf", std::nullopt},
        {"name ", "pdf", std::nullopt},
        {"..", "pdf", std::nullopt},
        {".pdf", "pdf", std::nullopt},
        {"a\tb", "pdf", std::nullopt},
        {cjk27, "pdf", std::nullopt},
        {cjk26, "pdf", cjk26},
        {ascii61, "pdf", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = court_document_file_stem(c.name, c.format, kRef);
        if (c.stem) {
            ASSERT_TRUE(r.has_value()) << c.name;
            EXPECT_EQ(*r, *c.stem + "-" + kRef) << c.name;
        } else {
            ASSERT_FALSE(r.has_value()) << c.name;
            EXPECT_EQ(r.error(), CourtDeliveryReason::unsafe_file_name) << c.name;
        }
    }
    // The reference must be 64 hex digits, but upper case is accepted for it.
    EXPECT_FALSE(court_document_file_stem("x", "pdf", "abc").has_value());
    EXPECT_TRUE(court_document_file_stem("x", "pdf", std::string(64, 'F')).has_value());
}

TEST(CourtFileName, DigestAndLength) {
    EXPECT_EQ(*court_document_file_name("s", kRef), "s-" + kRef + ".pdf");
    EXPECT_FALSE(court_document_file_name("s", "12").has_value());
    // 200 + 1 + 64 + 4 = 269 bytes, over the limit of 255.
    EXPECT_FALSE(court_document_file_name(std::string(200, 's'), kRef).has_value());
}

TEST_F(CourtFolder, RootMustBeARealAbsoluteDirectory) {
    EXPECT_EQ(*check_download_root(dir_), dir_);
    EXPECT_FALSE(check_download_root("relative/dir").has_value());
    fs::create_directory(dir_ / "real");
    // The target is a proper directory, so the link itself must be what is refused.
    fs::create_directory_symlink(dir_ / "real", dir_ / "link");
    EXPECT_EQ(check_download_root(dir_ / "link").error(), CourtDeliveryReason::unsafe_destination);
    write("file", "x");
    EXPECT_EQ(check_download_root(dir_ / "file").error(), CourtDeliveryReason::unsafe_destination);
}

TEST_F(CourtFolder, ReplayLookupAndVerification) {
    const std::string stem = "判决书-" + kRef;
    // The outer value is present and the inner one is not: finding nothing is a success, not an
    // error.
    EXPECT_FALSE(find_replayable_download(dir_, stem, 1 << 20)->has_value());
    write("unrelated.pdf", "%PDF-x");
    EXPECT_FALSE(find_replayable_download(dir_, stem, 1 << 20)->has_value());

    const std::string content = "%PDF-1.4 body";
    const std::string digest = core::sha256_hex(content);
    write(stem + "-" + digest + ".PDF", content);  // upper-case extension: ignored
    EXPECT_FALSE(find_replayable_download(dir_, stem, 1 << 20)->has_value());
    fs::remove(dir_ / (stem + "-" + digest + ".PDF"));

    const std::string good = write(stem + "-" + digest + ".pdf", content);
    auto found = find_replayable_download(dir_, stem, 1 << 20);
    ASSERT_TRUE(found.has_value());
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->sha256, digest);
    EXPECT_EQ((*found)->bytes, content.size());
    // The content is 13 bytes, so a cap of 4 turns a sound file into a conflict.
    EXPECT_EQ(find_replayable_download(dir_, stem, 4).error(), CourtDeliveryReason::destination_conflict);

    // Same length and same header, with one letter changed, so only the digest can reveal it.
    write(good, "%PDF-1.4 bodY");  // changed after it was stored
    EXPECT_EQ(find_replayable_download(dir_, stem, 1 << 20).error(), CourtDeliveryReason::destination_conflict);
    write(good, content);

    // The digest is compared as exact text, so the right value in upper case does not match.
    std::string upper = digest;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(verify_existing_download(dir_, dir_ / good, good, upper, 1 << 20).error(),
              CourtDeliveryReason::destination_conflict);

    // The sound file is still in the folder, yet a malformed name with the same stem blocks the
    // replay.
    write(stem + "-abc.pdf", "x");
    EXPECT_EQ(find_replayable_download(dir_, stem, 1 << 20).error(), CourtDeliveryReason::destination_conflict);
    fs::remove(dir_ / (stem + "-abc.pdf"));
    // Now both names are well formed. Two candidates are a conflict before either file is read.
    write(stem + "-" + std::string(64, 'b') + ".pdf", content);
    EXPECT_EQ(find_replayable_download(dir_, stem, 1 << 20).error(), CourtDeliveryReason::destination_conflict);
}

TEST_F(CourtFolder, CandidateThatIsADirectoryOrOutsideIsRefused) {
    const std::string stem = "x-" + kRef;
    // The name passes the scan, so the refusal comes from the destination check and is
    // unsafe_destination, not a conflict.
    fs::create_directory(dir_ / (stem + "-" + std::string(64, 'c') + ".pdf"));
    EXPECT_EQ(find_replayable_download(dir_, stem, 1 << 20).error(), CourtDeliveryReason::unsafe_destination);
    // "sub" does not exist; the parent is compared as text before the file system is asked.
    EXPECT_EQ(check_download_destination(dir_, dir_ / "sub" / "a.pdf").error(), CourtDeliveryReason::unsafe_destination);
    EXPECT_TRUE(check_download_destination(dir_, dir_ / "new.pdf").has_value());
    // The link is refused for being a link, whether or not its target exists.
    fs::create_symlink("/etc/hostname", dir_ / "link.pdf");
    EXPECT_EQ(check_download_destination(dir_, dir_ / "link.pdf").error(), CourtDeliveryReason::unsafe_destination);
}

}  // namespace
}  // namespace qm::court_sms
