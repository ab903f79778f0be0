/*
 * Exercises the conversion of an engaged consultation into a litigation case against a real
 * database and real folders. Each test seeds attachments through the fixture, calls the
 * conversion, then checks both sides: the files in the target folder and the rows in case_files
 * and consultation_profile. Beyond the plain success path, the tests provoke a refused target, a
 * failure inside the transaction, two simultaneous calls, and a process killed between copying and
 * committing. Most expect a failed attempt to leave no case and no marker, so that a later attempt
 * can still succeed.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "desks/consultation/consultation_test_support.h"
#include "desks/consultation/conversion.h"
#include "case/case_domain/case_files.h"
#include "case/case_domain/materials.h"
#include "case/materials/file_identity.h"
#include "support/fs_test_support.h"

namespace qm::consultation {
namespace {

namespace fs = std::filesystem;
using K = ConsultationError::Kind;

// Every test starts with one fresh consultation, whose engagement is not yet confirmed; a test
// that expects more than EngagementNotConfirmed calls engage() first. Sources and targets live in
// separate temporary folders, so listing a target shows only what the conversion put there.
class ConversionTest : public testing::ConsultationTest {
protected:
    void SetUp() override {
        ConsultationTest::SetUp();
        made = create();
        id = made.summary.consultation_id;
    }
    void engage() { ASSERT_TRUE(confirm_consultation_engagement(pool(), space, id)); }
    // An attachment of the consultation's workspace whose source is a real file.
    std::string attach(const std::string& filename, const std::string& content) {
        const std::string aid = core::new_uuid_v4();
        // The counter becomes the minute, giving 00:00, 00:01 and so on, so created_at rises in
        // the order of the calls. With a single digit after the fixed zero, the text stays well
        // formed for ten attachments per test.
        const std::string at = "2026-01-01T00:0" + std::to_string(attached++) + ":00+00:00";
        const fs::path source = sources.path() / aid;
        std::ofstream(source, std::ios::binary) << content;
        // The row names the file just written as both source and canonical path. Its hash and
        // byte_size are constants, not computed from the content, so a test must not draw
        // conclusions from them; the identity contains the new id and is therefore unique per row.
        db::testing::exec_unguarded(
            database(), "workspace_attachments",
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
            "updated_at, removed_at) VALUES ('" + aid + "', '" + space + "', '" + made.summary.workspace_id + "', '" +
                filename + "', '" + filename + "', '" + source.string() + "', '" + source.string() + "', 'linux:x:" +
                aid + "', '" + std::string(64, 'a') + "', 1, 'accessible', 'unsupported', '" + at + "', '" + at +
                "', NULL)");
        return aid;
    }
    ConvertConsultationToCaseInput input(const fs::path& target) {
        // The blanks around the title are deliberate input: the first test expects the stored
        // title without them.
        return {id, target.string(), "  张三诉李四借款案 ", "civil_commercial"};
    }
    std::expected<Json, ConsultationError> convert(const fs::path& target, const ConversionHooks& hooks = {}) {
        return convert_consultation_to_case(pool(), space, principal, input(target), hooks);
    }
    // Takes an error code so that a folder that does not exist yields an empty list instead of
    // throwing. Sorting is needed because directory iteration has no defined order.
    static std::vector<std::string> names(const fs::path& folder) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    qm::testing::TempDir sources, targets;
    ConsultationDetail made;
    std::string id;
    int attached = 0;
};

TEST_F(ConversionTest, CopiesAttachmentsAndMinutesOnce) {
    const fs::path target = targets / "新案";
    fs::create_directories(target);
    // One of the tolerated system files, so the folder still counts as empty and the conversion
    // below must succeed with it present.
    std::ofstream(target / "Thumbs.db") << "x";
    EXPECT_EQ(convert(target).error().kind, K::EngagementNotConfirmed);
    engage();
    // Two sources share one file name, which forces the numbered name for the second; the third
    // has no extension at all.
    attach("合同.pdf", "第一份");
    attach("合同.pdf", "第二份");
    attach("说明", "无扩展名");
    const std::string doc = document(made.summary.workspace_id, "## 纪要正文");
    // Ends the session and links the document as its summary, which is what makes minutes
    // available for copying into the new case.
    exec("UPDATE consultation_sessions SET ended_at = '" + std::string(testing::kT) + "', summary_artifact_id = '" + doc +
         "' WHERE case_id = '" + id + "'");
    auto done = convert(target);
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_EQ((*done)["status"], "created");
    EXPECT_EQ((*done)["case_title"], "张三诉李四借款案");
    const std::string case_id = (*done)["case_id"].get<std::string>();
    // The numbered file sorts first because the comparison is by byte: after the shared
    // characters, a space (0x20) comes before a full stop (0x2E).
    EXPECT_EQ(names(target / "接谈材料"), (std::vector<std::string>{"合同 (2).pdf", "合同.pdf", "说明"}));
    std::ifstream second(target / "接谈材料" / "合同 (2).pdf");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(second), {}), "第二份");
    EXPECT_EQ(text("SELECT title FROM workbench_documents WHERE workspace_id = (SELECT id FROM workbench_workspaces "
                   "WHERE case_id = '" + case_id + "')"),
              "纪要（来自接谈第 1 轮）");
    EXPECT_EQ(text("SELECT matter_kind || '/' || primary_classification FROM case_files WHERE id = '" + case_id + "'"),
              "litigation/civil_commercial");
    EXPECT_EQ(text("SELECT converted_case_id FROM consultation_profile"), case_id);
    // A second call answers the first case whatever the folder holds now.
    auto again = convert(target);
    ASSERT_TRUE(again);
    // The target now holds the copied material, which would be refused as not empty on a first
    // conversion. Getting this status shows that an existing marker is answered ahead of the
    // folder rule.
    EXPECT_EQ((*again)["status"], "alreadyConverted");
    EXPECT_EQ((*again)["case_id"], case_id);
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'litigation'"), 1);
}

TEST_F(ConversionTest, TargetFolderChecks) {
    engage();
    attach("a.txt", "a");
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> prepare;
        K kind;
    };
    const fs::path other_root = targets / "他案";
    fs::create_directories(other_root);
    // Each row spoils one thing in an otherwise valid request, so the error kind can be traced to
    // it. The folder is created before prepare runs, which is why the "missing" row removes it
    // again.
    const Case cases[] = {
        {"subfolder", [](const fs::path& p) { fs::create_directories(p / "空"); }, K::TargetNotEmpty},
        {"link", [&](const fs::path& p) { fs::create_symlink(other_root, p / "链接"); }, K::TargetNotEmpty},
        {"file", [](const fs::path& p) { std::ofstream(p / "笔记.txt") << "x"; }, K::TargetNotEmpty},
        {"missing", [](const fs::path& p) { fs::remove(p); }, K::InvalidTargetRoot},
        {"classification", [](const fs::path&) {}, K::InvalidClassification},
    };
    for (const auto& c : cases) {
        const fs::path target = targets / c.name;
        fs::create_directories(target);
        c.prepare(target);
        auto in = input(target);
        // The folder stays empty for this row, leaving the unsupported classification as the only
        // reason to refuse.
        if (c.name == "classification") in.primary_classification = "family";
        auto r = convert_consultation_to_case(pool(), space, principal, in);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name;
    }
    // An active root reached by a second path.
    {
        auto txn = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(txn);
        ASSERT_TRUE(case_domain::create_case_file(txn->conn(), core::new_uuid_v4(), space, principal, "他案",
                                                  case_domain::CaseClassification::civil_commercial));
        ASSERT_TRUE(txn->commit());
    }
    const std::string other_case = text("SELECT id FROM case_files WHERE title = '他案'");
    auto identity = materials::file_identity_and_path(other_root);
    ASSERT_TRUE(identity);
    {
        auto txn = db::begin_immediate_transaction(pool());
        // Registers the folder under its canonical path and file identity, as the root of another
        // case. The symlink made below has a different path text but leads to the same folder, so
        // comparing the given paths alone would not find the clash.
        ASSERT_TRUE(case_domain::reserve_material_root(
            txn->conn(), other_case, core::new_uuid_v4(),
            {other_root, identity->resolved.canonical_path, identity->resolved.file_identity}));
        ASSERT_TRUE(txn->commit());
    }
    fs::create_directory_symlink(other_root, targets / "另一条路");
    auto second_path = convert(targets / "另一条路");
    ASSERT_FALSE(second_path);
    EXPECT_EQ(second_path.error().kind, K::InvalidTargetRoot);
    EXPECT_TRUE(names(other_root).empty());
    // The single litigation case is the other one created above; none of the refused conversions
    // added to it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'litigation'"), 1);
}

TEST_F(ConversionTest, AFailureAfterTheCopiesRemovesThem) {
    engage();
    attach("证据.jpg", "jpg");
    attach("证据.jpg", "jpg2");
    const fs::path target = targets / "失败";
    fs::create_directories(target);
    // The false from before_commit fails the conversion when the copies already exist and the
    // transaction is open, so both kinds of undo are tested at once.
    auto failed = convert(target, {nullptr, [] { return false; }});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, K::PersistenceFailed);
    // An empty listing means that the material subfolder is gone too, not just the files in it.
    // The same target can therefore be used again below.
    EXPECT_TRUE(names(target).empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'litigation'"), 0);
    EXPECT_EQ(text("SELECT COALESCE(converted_case_id, '-') FROM consultation_profile"), "-");
    // A missing source stops before any copy, naming the file.
    attach("丢失.pdf", "x");
    fs::remove(text("SELECT canonical_path FROM workspace_attachments WHERE filename = '丢失.pdf'"));
    auto missing = convert(target);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, K::MaterialCopyFailed);
    EXPECT_NE(missing.error().message().find("丢失.pdf"), std::string::npos);
    EXPECT_TRUE(names(target).empty());
}

TEST_F(ConversionTest, TwoAtOnceMakeOneCase) {
    engage();
    attach("合同.pdf", "x");
    // Separate folders keep the two calls from meeting in the file system, so only the database
    // can decide which of them wins.
    const fs::path a = targets / "甲", b = targets / "乙";
    fs::create_directories(a);
    fs::create_directories(b);
    std::expected<Json, ConsultationError> ra, rb;
    std::thread ta([&] { ra = convert(a); });
    std::thread tb([&] { rb = convert(b); });
    ta.join();
    tb.join();
    // Losing the race is not an error: both calls must succeed and name the same case, and only
    // the status tells them apart.
    ASSERT_TRUE(ra && rb);
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'litigation'"), 1);
    EXPECT_EQ((*ra)["case_id"], (*rb)["case_id"]);
    const bool a_won = (*ra)["status"] == "created";
    EXPECT_EQ((a_won ? *rb : *ra)["status"], "alreadyConverted");
    EXPECT_TRUE(names(a_won ? b : a).empty());  // the loser removed its copies
}

TEST_F(ConversionTest, AKillBetweenCopiesAndCommitLeavesNoCase) {
    engage();
    attach("合同.pdf", "x");
    const fs::path target = targets / "中断";
    fs::create_directories(target);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // A separate process is needed because the test must stop the conversion without letting its
    // cleanup run. The child signals through the pipe once the copies are made, then waits inside
    // the hook to be killed.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        (void)convert(target, {[&] {
                                   (void)!::write(ready[1], "x", 1);
                                   while (true) ::pause();
                               },
                               nullptr});
        ::_exit(3);
    }
    ::close(ready[1]);
    char byte = 0;
    // Blocks until the child reaches the hook. The parent has closed its own write end, so if the
    // child exits early the read returns 0 and the test fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child has been reaped by now, so nothing of it can still be writing when the database
    // and the folder are inspected.
    EXPECT_EQ(count("SELECT COUNT(*) FROM case_files WHERE matter_kind = 'litigation'"), 0);
    EXPECT_EQ(text("SELECT COALESCE(converted_case_id, '-') FROM consultation_profile"), "-");
    // SIGKILL cannot be handled, so the copy stays behind. That leftover makes the same folder
    // unusable for a retry, while a fresh folder works because no marker was written.
    EXPECT_EQ(names(target / "接谈材料"), std::vector<std::string>{"合同.pdf"});
    EXPECT_EQ(convert(target).error().kind, K::TargetNotEmpty);
    const fs::path fresh = targets / "新的";
    fs::create_directories(fresh);
    auto retried = convert(fresh);
    ASSERT_TRUE(retried) << retried.error().message();
    EXPECT_EQ((*retried)["status"], "created");
}

}  // namespace
}  // namespace qm::consultation
