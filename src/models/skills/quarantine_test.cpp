/*
 * Drives skill acquisition from two entry points, a local zip path and a typed source address, and
 * then reads the pending candidates back. The zips are built in memory and written under the
 * fixture's directory, and their paths are handed to the acquisition call. Results are checked
 * through the returned JSON or error prefix, the entries in the quarantine directory and the rows
 * of the candidates table. A blocked archive still becomes a candidate, while a refused one
 * returns an error and must leave no row.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "models/skills/quarantine.h"
#include "models/skills/skills_test_fixture.h"
#include "models/skills/skills_test_zip.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using testing::make_zip;

// The CRLF line ends matter: the archives expected to succeed carry this text, so they also prove
// that front matter with CRLF is accepted.
const std::string kSkillMd = "---\r\nname: contract-review\r\ndescription: Reviews contracts.\r\n---\r\nBody\r\n";

class SkillQuarantine : public testing::SkillHome {
protected:
    // Binary mode keeps the bytes exact, which the hash comparisons rely on. The temporary stream
    // is destroyed at the end of its statement, so the file is closed before the path is returned.
    // Reusing a name replaces the earlier file.
    fs::path write_archive(const std::string& name, const std::string& bytes) {
        const fs::path p = dir_.path() / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p;
    }
    // Counts direct entries only. Opening with an error code makes a missing directory count as 0
    // instead of throwing.
    std::size_t quarantine_folders() {
        std::size_t n = 0;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(paths_->skill_quarantine_dir, ec)) {
            (void)e;
            ++n;
        }
        return n;
    }
    std::expected<core::Json, std::string> pick(const fs::path& p) {
        return acquire_local_archive(db_->pool(), *paths_, space_, p);
    }
};

TEST_F(SkillQuarantine, PickedArchivesBecomeCandidatesWithTheirDisposition) {
    // The curl command sits in a Markdown note, and the candidate is still expected to be
    // installable with no blocking reasons.
    const std::string plain = make_zip({{"SKILL.md", kSkillMd}, {"notes/a.md", "run curl https://x.example"}});
    auto first = pick(write_archive("review.zip", plain));
    ASSERT_TRUE(first) << first.error();
    const auto& v = *first;
    EXPECT_EQ(v["sourceKind"], "local_import");
    // Only the file name enters the address; the directory the archive was picked from does not.
    EXPECT_EQ(v["canonicalUrl"], "file:///review.zip");
    // A picked file has no commit to pin it, so the hash of the archive bytes serves as its
    // revision and equals archiveSha256.
    EXPECT_EQ(v["immutableRevision"], core::sha256_hex(plain));
    EXPECT_EQ(v["archiveSha256"], core::sha256_hex(plain));
    EXPECT_TRUE(v["version"].is_null());
    EXPECT_EQ(v["disposition"], "installable");
    EXPECT_TRUE(v["blockingReasonCodes"].empty());
    EXPECT_EQ(v["fileInventory"].size(), 2u);
    EXPECT_EQ(v["fileInventory"][1]["relativePath"], "notes/a.md");
    ASSERT_EQ(v["publisherSignals"].size(), 1u);
    EXPECT_EQ(v["publisherSignals"][0]["kind"], "no_signature");
    EXPECT_EQ(v["publisherSignals"][0]["detail"], "local_import");
    EXPECT_EQ(v["integrity"]["signature"], "not_provided");

    // Picking identical bytes again is not merged with the first pick: the content hash repeats,
    // but there is a new candidate id and a second folder.
    auto second = pick(write_archive("review.zip", plain));
    ASSERT_TRUE(second);
    EXPECT_NE((*second)["candidateId"], v["candidateId"]);
    EXPECT_EQ((*second)["contentSha256"], v["contentSha256"]);
    EXPECT_EQ(quarantine_folders(), 2u);

    struct Kind {
        std::string file;
        std::string content_kind, disposition;
    };
    // SKILL.md stays valid in both cases, so the extra file's name alone decides the content kind.
    // For tool.sh the single reason code must be "content_kind=scripted_disabled".
    for (const Kind& k : {Kind{"tool.sh", "scripted_disabled", "incompatible"},
                          Kind{"index.js", "pi_extension_rejected", "quarantined"}}) {
        auto got = pick(write_archive("k.zip", make_zip({{"SKILL.md", kSkillMd}, {k.file, "x"}})));
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ((*got)["contentKind"], k.content_kind);
        EXPECT_EQ((*got)["disposition"], k.disposition);
        EXPECT_EQ((*got)["blockingReasonCodes"], core::Json::array({"content_kind=" + k.content_kind}));
    }

    auto listed = list_pending_acquisitions(db_->pool(), space_);
    ASSERT_TRUE(listed) << listed.error();
    // Two picks of review.zip plus the two blocked kinds make 4, so blocked candidates are listed
    // as pending too.
    ASSERT_EQ(listed->size(), 4u);
}

TEST_F(SkillQuarantine, PickedFilesAreRefusedBeforeStaging) {
    const std::string ok = make_zip({{"SKILL.md", kSkillMd}});
    // Zero padding brings the file to 16,777,217 bytes, one over the limit.
    std::string huge = ok + std::string(16 * 1024 * 1024 + 1 - ok.size(), '\0');
    struct Case {
        fs::path path;
        std::string text;
    };
    // Building this list writes the archives, except missing.zip, which has to stay absent. Texts
    // ending in a colon and space pin only the error code, not its detail. upper.ZIP shows that
    // the suffix check is case-sensitive.
    const std::vector<Case> cases{
        {write_archive("upper.ZIP", ok), "invalid_source_url: 本地导入只接受 .zip 归档"},
        {write_archive("noext", ok), "invalid_source_url: 本地导入只接受 .zip 归档"},
        {dir_.path() / "missing.zip", "invalid_source_url: 本地归档不存在或不可读"},
        {write_archive("huge.zip", huge), "limit_exceeded: 本地归档超过 16 MiB 上限"},
        {write_archive("bad.zip", "not a zip"), "invalid_archive: "},
        {write_archive("nomd.zip", make_zip({{"README.md", "x"}})), "invalid_input: "},
        {write_archive("front.zip", make_zip({{"SKILL.md", "no front matter"}})), "invalid_input: "},
    };
    for (const auto& c : cases) {
        auto got = pick(c.path);
        ASSERT_FALSE(got) << c.path;
        EXPECT_TRUE(got.error().starts_with(c.text)) << c.path << ": " << got.error();
    }
    EXPECT_EQ(quarantine_folders(), 0u);
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_quarantine_candidates"), 0);
    // Exactly 16 MiB is read; its bytes are then judged as an archive.
    auto edge = pick(write_archive("edge.zip", huge.substr(1)));
    // Dropping the first byte of huge leaves 16,777,216 bytes, so an archive error here, rather
    // than limit_exceeded, shows that the limit itself is allowed.
    ASSERT_FALSE(edge);
    EXPECT_TRUE(edge.error().starts_with("invalid_archive")) << edge.error();
}

TEST_F(SkillQuarantine, TypedSourcesAreGithubOnlyAndNeverFetched) {
    // Forty hex digits form a full commit id, so that address gets past the unresolved_revision
    // error that the branch name main runs into.
    const std::string commit(40, 'a');
    // The upper-case HTTPS entry is refused like plain http, so the scheme must be lower case. The
    // entry padded with spaces gets as far as the revision check.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"HTTPS://github.com/o/r", "invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker"},
        {"http://github.com/o/r", "invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker"},
        {"file:///tmp/a.zip", "invalid_source_url: WebView 只接受 https 来源;本地归档必须经 Host picker"},
        {"https://gitlab.com/o/r", "unsupported_source: 非 GitHub 远程技能来源在 0.5 首版 fail-closed"},
        {"  https://github.com/o/r/tree/main  ", "unresolved_revision: "},
        {"https://github.com/o/r/tree/" + commit, "network_disabled: "},
    };
    for (const auto& [source, text] : cases) {
        auto got = propose_skill_acquisition(db_->pool(), *paths_, space_, source);
        ASSERT_FALSE(got) << source;
        EXPECT_TRUE(got.error().starts_with(text)) << source << ": " << got.error();
    }
    EXPECT_EQ(count("SELECT COUNT(*) FROM skill_quarantine_candidates"), 0);
}

TEST_F(SkillQuarantine, ListingFailsOnADamagedRowAndIsScopedToTheSpace) {
    auto empty = list_pending_acquisitions(db_->pool(), space_);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
    auto got = pick(write_archive("a.zip", make_zip({{"SKILL.md", kSkillMd}})));
    ASSERT_TRUE(got) << got.error();
    auto other = list_pending_acquisitions(db_->pool(), "another-space");
    ASSERT_TRUE(other);
    EXPECT_TRUE(other->empty());
    // The text is cut-off JSON. One unreadable row must fail the whole listing rather than be
    // skipped.
    exec("UPDATE skill_quarantine_candidates SET capability_findings_json = '[{'");
    auto broken = list_pending_acquisitions(db_->pool(), space_);
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("技能库数据损坏：技能库反序列化失败：")) << broken.error();
}

}  // namespace
}  // namespace qm::skills
