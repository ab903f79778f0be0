#include "case/material_actions/password_unlock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/core/fs.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"
#include "documents/pdf/locked_pdf_test_support.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/unlock.h"
#include "foundation/commands/command_table.h"
#include "case/material_actions/commands.h"
#include "foundation/db/business_db_test_support.h"
#include "case/ocr/reocr.h"

namespace qm::material_actions {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

constexpr const char* kPassword = "Zs#2026-mima";

using pdf::testing::locked_pdf;

class PasswordUnlock : public materials::testing::SourceViewFixture {
protected:
    void SetUp() override {
        SourceViewFixture::SetUp();
        folder = fs::canonical(dir.path()) / "case";
        fs::create_directories(folder / "合同");
        paths.artifacts_dir = dir.path() / "artifacts";
        exec("UPDATE material_roots SET canonical_path = '" + folder.string() + "' WHERE id = '" + root_id + "'");
    }
    Material place(const std::string& rel, const std::string& bytes) {
        write_file(folder / rel, bytes);
        return add_material(rel, bytes);
    }
    std::expected<core::Json, std::string> unlock(const std::string& rel, const std::string& password,
                                                  bool others = false) {
        return unlock_password_protected_material(pool(), paths, space, UnlockRequest{case_id, rel, password, others});
    }
    int64_t requests_for(const std::string& link) {
        return scalar("SELECT COUNT(*) FROM material_reocr_requests WHERE document_link_id = '" + link +
                      "' AND state = 'queued'");
    }
    TempDir dir, scratch;
    fs::path folder;
    base::V5Paths paths;
};

TEST_F(PasswordUnlock, TheRightPasswordGivesAPrivateUnencryptedCopyAndQueuesRecognition) {
    const std::string bytes = locked_pdf(scratch.path() / "a.pdf", kPassword);
    const Material m = place("合同/借款合同.pdf", bytes);
    ASSERT_EQ(pdf::check_pdf_opens(folder / "合同/借款合同.pdf").error().kind, pdf::OpenFailure::locked);

    auto report = unlock("合同/借款合同.pdf", kPassword);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(), R"({"unlocked":1,"stillLocked":0,"failed":[],"locked":[],"unlockedPaths":["合同/借款合同.pdf"]})");
    const std::string digest = core::sha256_hex(bytes);
    const fs::path copy = paths.artifacts_dir / "unlocked-pdfs" / space / (digest + ".pdf");
    EXPECT_TRUE(pdf::check_pdf_opens(copy)) << "the copy opens without a password";
    struct stat st {};
    ASSERT_EQ(::stat(copy.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(copy.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(core::read_file(copy.parent_path() / (digest + ".ready")).value_or(""), digest);
    EXPECT_EQ(requests_for(m.link_id), 1);
    // The case folder keeps the protected file as it was.
    EXPECT_EQ(core::read_file(folder / "合同/借款合同.pdf").value_or(""), bytes);
    for (const auto& line : base::recent_log_lines()) EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
}

TEST_F(PasswordUnlock, AWrongPasswordStoresNothingAndNamesNoPassword) {
    const Material m = place("合同/借款合同.pdf", locked_pdf(scratch.path() / "a.pdf", kPassword));
    const std::string wrong = "wrong-Zs#2026";
    auto report = unlock("合同/借款合同.pdf", wrong);
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(report->dump(),
              R"({"unlocked":0,"stillLocked":1,"failed":[],"locked":[{"relativePath":"合同/借款合同.pdf","reason":"密码不正确"}],"unlockedPaths":[]})");
    EXPECT_FALSE(fs::exists(paths.artifacts_dir / "unlocked-pdfs" / space) &&
                 !fs::is_empty(paths.artifacts_dir / "unlocked-pdfs" / space));
    EXPECT_EQ(requests_for(m.link_id), 0);
    EXPECT_EQ(report->dump().find(wrong), std::string::npos);
    for (const auto& line : base::recent_log_lines()) EXPECT_EQ(line.find(wrong), std::string::npos) << line;
}

TEST_F(PasswordUnlock, TryOthersTakesEveryMaterialThatAskedForAPassword) {
    const std::string first = locked_pdf(scratch.path() / "a.pdf", kPassword);
    const std::string other = locked_pdf(scratch.path() / "b.pdf", "另一个密码");
    place("合同/甲.pdf", first);
    place("合同/乙.pdf", other);
    for (const auto& [rel, bytes] : {std::pair{"合同/甲.pdf", first}, std::pair{"合同/乙.pdf", other}}) {
        const std::string obs = core::new_uuid_v4(), sha = core::sha256_hex(bytes);
        exec("INSERT INTO prelink_material_observations (id, data_space_id, material_root_id, source_ref, "
             "scan_generation, relative_path, file_name, file_identity, source_sha256, byte_size, access_state, "
             "observed_at) VALUES ('" + obs + "', '" + space + "', '" + root_id + "', 'source:" + obs + "', 1, '" +
             rel + "', 'f.pdf', 'linux:1:" + obs + "', '" + sha + "', 1, 'accessible', '" + kT + "')");
        // The attempt's job is beside the point here.
        exec("PRAGMA foreign_keys = OFF; INSERT INTO ocr_execution_attempts (id, data_space_id, analysis_job_id, "
             "source_sha256, provider_id, engine_id, attempt_index, attempted, outcome, timeout_seconds, elapsed_ms, "
             "error_code, created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'job', '" + sha +
             "', 'p', 'e', 0, 1, 'failed', 60, 1, 'ocr_password_required', '" + kT + "'); PRAGMA foreign_keys = ON;");
    }
    auto report = unlock("合同/甲.pdf", kPassword, true);
    ASSERT_TRUE(report) << report.error();
    // The named material comes first and only once; the other refuses this password.
    EXPECT_EQ(report->dump(),
              R"({"unlocked":1,"stillLocked":1,"failed":[],"locked":[{"relativePath":"合同/乙.pdf","reason":"密码不正确"}],"unlockedPaths":["合同/甲.pdf"]})");
}

TEST_F(PasswordUnlock, PathsThatLeaveTheCaseFolderAreRefusedPerMaterial) {
    write_file(scratch.path() / "outside.pdf", "x");
    fs::create_symlink(scratch.path() / "outside.pdf", folder / "合同/链接.pdf");
    const std::pair<std::string, std::string> cases[] = {
        {"../outside.pdf", "路径不能跳出案件文件夹"},
        {"/etc/passwd", "路径不能跳出案件文件夹"},
        {"  ", "路径不能跳出案件文件夹"},
        {"合同/链接.pdf", "路径不能跳出案件文件夹"},
        {"合同", "这不是一份文件"},
        {"合同/没有.pdf", "找不到这份材料"},
    };
    for (const auto& [rel, reason] : cases) {
        auto report = unlock(rel, kPassword);
        ASSERT_TRUE(report) << report.error();
        ASSERT_EQ((*report)["failed"].size(), 1u) << rel;
        EXPECT_EQ((*report)["failed"][0]["reason"], reason) << rel;
    }
    EXPECT_EQ(unlock("合同/没有.pdf", "").error(), "请输入密码");
    auto spaces = unlock("合同/没有.pdf", " ");
    ASSERT_TRUE(spaces) << "a password of one space is tried";
}

TEST(UnlockedCopyPath, OnlySafeSpacesAndDigestsNameACopy) {
    base::V5Paths paths;
    paths.artifacts_dir = "/a";
    const std::string d(64, 'a');
    const std::tuple<std::string, std::string, bool> cases[] = {
        {"space", d, true},           {std::string(80, 's'), d, true}, {std::string(81, 's'), d, false},
        {"a/b", d, false},            {"a\\b", d, false},             {"..", d, false},
        {"", d, false},               {"space", std::string(63, 'a'), false},
        {"space", std::string(65, 'a'), false}, {"space", std::string(63, 'a') + "g", false},
        {"space", std::string(64, 'A'), true},
    };
    for (const auto& [space, digest, ok] : cases) {
        EXPECT_EQ(unlocked_pdf_copy_path(paths, space, digest).has_value(), ok) << space << " " << digest;
    }
}

// A file the library cannot open for another reason than the password says
// so before the library's own text, without the password.
TEST_F(PasswordUnlock, AnUnreadableFileIsAnOpenFailure) {
    const std::string damaged[] = {"这不是 PDF " + std::string(kPassword), "", "%PDF-1.7\n" + std::string(64, 'x')};
    for (const std::string& bytes : damaged) {
        auto done = pdf::unlock_pdf_with_password(bytes, kPassword, scratch.path() / "copy.pdf");
        ASSERT_FALSE(done) << bytes;
        EXPECT_EQ(done.error().kind, pdf::UnlockError::Kind::OpenFailed);
        EXPECT_TRUE(done.error().message.starts_with("PDF 打开失败:")) << done.error().message;
        EXPECT_GT(done.error().message.size(), std::string("PDF 打开失败:").size()) << done.error().message;
        EXPECT_EQ(done.error().message.find(kPassword), std::string::npos) << done.error().message;
        EXPECT_FALSE(fs::exists(scratch.path() / "copy.pdf"));
    }
}

TEST(MaskSecret, EveryOccurrenceOfThePasswordIsHidden) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"open failed for pw123 (pw123)", "pw123", "open failed for ****** (******)"},
        {"no secret here", "pw", "no secret here"},
        {"empty secret", "", "empty secret"},
        {"aaaa", "aa", "************"},
    };
    for (const auto& [text, secret, masked] : cases) EXPECT_EQ(pdf::mask_secret(text, secret), masked);
}

}  // namespace
}  // namespace qm::material_actions

namespace qm::material_actions {
namespace {

// The command as the page calls it, on a database of its own (the host has
// one data space) with the round starter the program composes stood in for.
class UnlockCommandTest : public ::testing::Test {
protected:
    void SetUp() override {
        const base::V5Paths layout = db::testing::fresh_layout(dir);
        auto opened = db::testing::copy_business_database(layout);
        ASSERT_TRUE(opened) << opened.error().text();
        database = std::make_shared<db::V5Database>(std::move(*opened));
        paths = std::make_shared<base::V5Paths>(layout);
        folder = fs::canonical(dir.path()) / "张三诉李四";
        fs::create_directories(folder / "证据");
        space = core::new_uuid_v4();
        case_id = core::new_uuid_v4();
        const std::string principal = core::new_uuid_v4(), t = "2026-01-01T00:00:00+00:00";
        db::testing::exec_on(*database,
            "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', '" + t + "');"
            "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
            principal + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', '" + t + "');"
            "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
            "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
            "', '张三诉李四', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + t + "', '" + t +
            "');"
            "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
            "file_identity, confirmed_at, updated_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'case', '" +
            case_id + "', '" + folder.string() + "', '" + folder.string() + "', 'linux:root:1', '" + t + "', '" + t + "')");
        register_material_actions_commands(table);
        state.manage(database);
        state.manage(paths);
    }
    // A round starter that records the cases it was asked for and answers
    // `round_answer` (a JSON value or a failure text).
    void manage_starter() {
        state.manage(std::make_shared<ocr::CaseReanalysisStarter>(ocr::CaseReanalysisStarter{
            [this](std::string_view s, std::string_view c) -> std::expected<core::Json, std::string> {
                rounds.push_back(std::string(s) + "/" + std::string(c));
                return round_answer;
            }}));
    }
    commands::CommandAnswer unlock(const std::string& rel, const std::string& password) {
        return commands::call_command(
            table, state,
            commands::CommandRequest{"unlock_password_protected_material_v5",
                                     commands::CommandPayload::json(core::Json{{"caseId", case_id},
                                                                               {"relativePath", rel},
                                                                               {"password", password},
                                                                               {"tryOthers", true}}),
                                     {}});
    }
    static core::Json answer_of(const commands::CommandAnswer& a) {
        EXPECT_TRUE(a.ok()) << (a.ok() ? "" : a.error()->text());
        const auto* json = a.json();
        return json ? *json : core::Json();
    }

    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    TempDir dir, scratch;
    std::shared_ptr<db::V5Database> database;
    std::shared_ptr<base::V5Paths> paths;
    fs::path folder;
    std::string space, case_id;
    commands::CommandTable table{&queue()};
    commands::ManagedState state;
    std::vector<std::string> rounds;
    std::expected<core::Json, std::string> round_answer = core::Json{{"status", "queued"}};
};

TEST_F(UnlockCommandTest, AWrongPasswordIsAnsweredAsStillLockedAndStartsNoRound) {
    write_file(folder / "证据/银行流水.pdf", locked_pdf(scratch.path() / "a.pdf", kPassword));
    manage_starter();
    const core::Json report = answer_of(unlock("证据/银行流水.pdf", "不对的密码"));
    EXPECT_EQ(report.dump(),
              R"({"unlocked":0,"stillLocked":1,"failed":[],"locked":[{"relativePath":"证据/银行流水.pdf","reason":"密码不正确"}],"unlockedPaths":[]})");
    EXPECT_TRUE(rounds.empty());
}

// A material that asked for a password has no document link, so no mark is
// queued for it: the round started here is what recognises it. The round's
// own answer (or its failure text) is the report's last member.
TEST_F(UnlockCommandTest, AnUnlockedMaterialStartsTheRoundThatRecognisesIt) {
    write_file(folder / "证据/银行流水.pdf", locked_pdf(scratch.path() / "a.pdf", kPassword));
    const core::Json queued = {{"status", "queued"}, {"caseFileId", case_id}, {"analysisJobId", "job-1"}};
    const std::pair<std::expected<core::Json, std::string>, core::Json> cases[] = {
        {queued, queued},
        {std::unexpected(std::string("case_reanalysis_analysis_inventory_unavailable")),
         core::Json{{"status", "failed"}, {"message", "case_reanalysis_analysis_inventory_unavailable"}}},
    };
    manage_starter();
    for (const auto& [starter_answer, reanalysis] : cases) {
        rounds.clear();
        round_answer = starter_answer;
        const core::Json report = answer_of(unlock("证据/银行流水.pdf", kPassword));
        EXPECT_EQ(report["unlocked"], 1);
        EXPECT_EQ(report["unlockedPaths"], core::Json::array({"证据/银行流水.pdf"}));
        EXPECT_EQ(report["reanalysis"], reanalysis);
        EXPECT_EQ(report.back(), reanalysis) << "the round comes last: " << report.dump();
        EXPECT_EQ(rounds, std::vector<std::string>{space + "/" + case_id});
    }
    auto conn = database->acquire();
    ASSERT_TRUE(conn);
    auto marks = conn->get().prepare("SELECT COUNT(*) FROM material_reocr_requests");
    ASSERT_TRUE(marks && marks->step().value_or(false));
    EXPECT_EQ(marks->column_int64(0), 0);
}

TEST(UnlockCommand, AMistypedPasswordIsRefusedWithoutRepeatingIt) {
    static commands::SyncCommandQueue queue("qm-test-ipc");
    commands::CommandTable table(&queue);
    register_material_actions_commands(table);
    commands::ManagedState state;
    auto answer = commands::call_command(
        table, state,
        commands::CommandRequest{"unlock_password_protected_material_v5",
                                 commands::CommandPayload::json(core::Json{{"caseId", "c"},
                                                                           {"relativePath", "a.pdf"},
                                                                           {"password", 246813579},
                                                                           {"tryOthers", false}}),
                                 {}});
    ASSERT_FALSE(answer.ok());
    EXPECT_EQ(answer.error()->text().find("246813579"), std::string::npos) << answer.error()->text();
    EXPECT_NE(answer.error()->text().find("invalid args `password`"), std::string::npos) << answer.error()->text();
}

// The copy counts only once it opens again: a written copy the page reader
// cannot open is refused and taken away, and a copy that cannot be written
// says so.
TEST_F(PasswordUnlock, ACopyThatDoesNotOpenAgainIsRefused) {
    const std::string bytes = locked_pdf(scratch.path() / "a.pdf", kPassword);
    const fs::path copy = scratch.path() / "copy.pdf";
    auto damaged = pdf::unlock_pdf_with_password(bytes, kPassword, copy, [](const fs::path& written) {
        write_file(written, "%PDF-1.7\n" + std::string(64, 'x'));
    });
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind, pdf::UnlockError::Kind::CopyUnreadable);
    EXPECT_TRUE(damaged.error().message.starts_with("无密码副本打不开:")) << damaged.error().message;
    EXPECT_EQ(damaged.error().message.find(kPassword), std::string::npos);
    EXPECT_FALSE(fs::exists(copy));

    auto unwritable = pdf::unlock_pdf_with_password(bytes, kPassword, scratch.path() / "no-such" / "copy.pdf");
    ASSERT_FALSE(unwritable);
    EXPECT_EQ(unwritable.error().kind, pdf::UnlockError::Kind::WriteFailed);
    EXPECT_TRUE(unwritable.error().message.starts_with("写入无密码副本失败:")) << unwritable.error().message;

    ASSERT_TRUE(pdf::unlock_pdf_with_password(bytes, kPassword, copy));
    EXPECT_TRUE(pdf::check_pdf_opens(copy));
}

}  // namespace
}  // namespace qm::material_actions
