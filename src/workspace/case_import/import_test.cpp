/*
 * Imports real temporary folders through the whole path, from the folder check over registration,
 * scan and outbox to the analysis job, and compares the result with the rows left in the database.
 * The fixture supplies the database, a runtime and a count of worker wake-ups; freeze() gives an
 * import an analysis authority and no_runtime() gives it none. Many tests import the same folder a
 * second time to show that the existing case is found. Tests that take away folder permissions
 * give them back before asserting, so the temporary folders can still be removed.
 */
#include <sys/stat.h>

#include <fstream>

#include "workspace/case_import/import_test_support.h"
#include "foundation/core/utf8.h"
#include "case/materials/file_identity.h"

namespace qm::case_import {
namespace {

using testing::ImportFixture;
namespace fs = std::filesystem;

class CaseImportTest : public ImportFixture {};

// Ordinary text for files that should count as material. It must not be empty, because an empty
// file is left out of the processable ones.
constexpr const char* kComplaint = "原告诉称被告拖欠借款十万元，请求判令归还本金及利息。";

// The full successful import: files of every sort in the folder, an authority at hand and a stated
// side. The checks follow the registration, the scan and the hand-off in turn, and end with a
// second import of the same folder.
TEST_F(CaseImportTest, ALawyersFolderBecomesACaseWithASealedInventoryAndAQueuedAnalysis) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "张三诉李四借款纠纷";
    // The builder returns how many of its files are material, so the expected count below stays
    // right when the sample folder changes.
    const auto made = testing::build_case_folder(folder);

    auto r = import(folder, freeze(), "原告");
    ASSERT_TRUE(r) << r.error().code() << " " << r.error().detail;
    EXPECT_FALSE(r->existing);
    EXPECT_EQ(r->scan_completeness, "complete");
    EXPECT_EQ(r->processable_count, made.processable);
    // The noise files may be counted as excluded or as unsupported, so the sum is checked and not
    // how it is split.
    EXPECT_GT(r->excluded_count + r->unsupported_count, 0);
    EXPECT_EQ(r->analysis_handoff_status, "queued");
    EXPECT_TRUE(r->warning_codes.empty()) << ::testing::PrintToString(r->warning_codes);
    // The credential is ready here, so the hand-off leaves the job queued and wakes the worker
    // instead of asking for admission.
    EXPECT_GE(wakeups, 1);

    const std::string c = "'" + r->case_id + "'";
    EXPECT_EQ(text("SELECT title FROM case_files WHERE id = " + c), "张三诉李四借款纠纷");
    EXPECT_EQ(text("SELECT state FROM material_inventory_scans WHERE id = '" + r->inventory_scan_id + "'"), "complete");
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE case_file_id = " + c), 1);
    EXPECT_EQ(count("SELECT scan_generation FROM material_inventory_scans WHERE case_file_id = " + c), 1);
    // The walk kept the materials and left the noise out.
    for (std::string_view noise : {".DS_Store", "Thumbs.db", "desktop.ini", "~$代理词.docx", "摘要链接.txt", "空文件.txt"})
        EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE handling_state = 'processable' AND "
                        "display_file_name = '" + std::string(noise) + "'"),
                  0)
            << noise << text("SELECT group_concat(display_relative_path || ':' || handling_state || ':' || "
                             "coalesce(reason_code, ''), ' ') FROM material_inventory_items");
    // Files under these two folders may appear in the inventory, but not as something to process.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE (display_relative_path LIKE '.git/%' OR "
                    "display_relative_path LIKE 'node_modules/%') AND handling_state = 'processable'"),
              0);
    // Compares the stored path by its bytes in hex. The first byte, B1, cannot begin a UTF-8
    // character, so this finds the file by its native name and not by a converted display form.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE handling_state = 'processable' AND "
                    "hex(native_relative_path) = 'B1CAC2BC2E747874'"),
              1);

    // Workspace, its audit event and the stance, in the same registration.
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE scope_kind = 'case' AND case_id = " + c +
                    " AND title = '张三诉李四借款纠纷' AND revision = 1"),
              1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_audit_events e JOIN workbench_workspaces w ON w.id = e.workspace_id "
                    "WHERE w.case_id = " + c + " AND e.action = 'created' AND e.detail_json = '{\"scope_kind\":\"case\"}'"),
              1);
    // The side was given as "原告" and is stored in its canonical form "原告方", with the import
    // recorded as the source.
    EXPECT_EQ(text("SELECT our_side || '/' || source FROM case_lawyer_stance WHERE case_file_id = " + c), "原告方/import");

    // The job of the sealed scan, its task, and the outbox state.
    const auto ids = derive_case_import_ids(space, r->case_id, r->inventory_scan_id);
    // The expected ids are derived with the same function the hand-off uses, so this also shows
    // that the job belongs to the scan the import returned.
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + ids.job_id + "'"), "queued");
    EXPECT_EQ(text("SELECT title FROM agent_tasks WHERE id = '" + ids.task_id + "'"), "初次分析：张三诉李四借款纠纷");
    // The import dispatches two of its events itself. The inventory update stays pending for
    // whoever drains the outbox later.
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE case_file_id = " + c + " AND state = 'dispatched'"), 2);
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE case_file_id = " + c +
                    " AND event_kind = 'material_inventory_updated' AND state = 'pending'"),
              1);

    // The same folder again: the same case, nothing new written.
    auto again = import(folder, freeze(), "被告");
    // The second import names the other side, yet it must return the same case, root and scan and
    // add no rows.
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_TRUE(again->existing);
    EXPECT_EQ(again->case_id, r->case_id);
    EXPECT_EQ(again->material_root_id, r->material_root_id);
    EXPECT_EQ(again->inventory_scan_id, r->inventory_scan_id);
    EXPECT_EQ(again->analysis_handoff_status, "queued");
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE case_file_id = " + c), 1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE case_id = " + c), 1);
}

// With an authority whose credential is not ready, the job is still created but has to wait. It
// then takes the admission path in the hand-off, which ends in awaiting_provider, instead of the
// wake-up.
TEST_F(CaseImportTest, AnUnverifiedCredentialLeavesTheJobAwaitingTheProvider) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "案件" / "起诉状.txt", kComplaint);
    // Has to be set before freeze() is called, since the authority made there is what the import
    // goes by.
    runtime->credential_ready = false;
    auto r = import(home.path() / "案件", freeze());
    ASSERT_TRUE(r) << r.error().code() << " " << r.error().detail;
    EXPECT_EQ(r->analysis_handoff_status, "awaiting_provider");
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + r->case_id +
                    "' AND state = 'awaiting_provider'"),
              1);
}

// Follows one analysis event through three attempts: inside the import without an authority, in
// the worker while no runtime is registered, and in the worker after one has been registered. The
// job may appear at the third attempt and not before.
TEST_F(CaseImportTest, WithoutARuntimeTheCaseIsRegisteredAndTheOutboxWorkerLaterStartsTheAnalysis) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "案件" / "起诉状.txt", kComplaint);
    auto r = import(home.path() / "案件", no_runtime());
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->scan_completeness, "complete");
    // A missing authority does not fail the import: the case and its complete scan are kept, and
    // the status and a warning code report that no analysis was started.
    EXPECT_EQ(r->analysis_handoff_status, "unavailable");
    EXPECT_EQ(r->warning_codes, std::vector<std::string>{"analysis_authority_unavailable"});
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + r->case_id + "'"), 0);
    const std::string analysis_event = "FROM case_workflow_outbox WHERE case_file_id = '" + r->case_id +
                                       "' AND event_kind = 'initial_analysis_requested'";
    // The inline dispatch had no authority: the event waits for a retry.
    EXPECT_EQ(text("SELECT state " + analysis_event), "failed");
    EXPECT_EQ(text("SELECT last_error_code " + analysis_event), "analysis_handoff_failed");
    // Moves waiting retries into the past so that the next drain takes them at once. Rows with no
    // retry time are left alone, so finished events do not come back.
    auto due = [&] { exec("UPDATE case_workflow_outbox SET next_attempt_at = '2000-01-01T00:00:00.000Z' WHERE "
                          "case_file_id = '" + r->case_id + "' AND next_attempt_at IS NOT NULL"); };

    // The worker freezes anew; still no runtime: the event is kept for a retry.
    auto registry = std::make_shared<AnalysisRuntimeRegistry>();
    // No inline authority is set, so the hand-off has to freeze a new one through the resolver at
    // each attempt.
    CaseImportDispatchContext context;
    context.database = database;
    // The resolver shares the registry with the test, which is how a runtime registered later
    // reaches a worker that was built earlier.
    context.durable_authority_resolver = make_durable_authority_resolver(database, registry);
    context.initial_analysis_handoff = hand_off_initial_analysis;
    CaseImportOutboxWorker worker(context);
    due();
    (void)worker.drain_once();
    // One attempt was made inside the import and one by the drain above, which makes 2.
    EXPECT_EQ(count("SELECT attempt_count " + analysis_event), 2);
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + r->case_id + "'"), 0);

    // Once the launcher has registered its runtime, a due retry creates the job.
    registry->set(runtime);
    due();
    auto drained = worker.drain_once();
    ASSERT_TRUE(drained) << drained.error().detail;
    const auto ids = derive_case_import_ids(space, r->case_id, r->inventory_scan_id);
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + ids.job_id + "'"), "queued");
    EXPECT_EQ(text("SELECT state " + analysis_event), "dispatched");
}

// An authority is given, so its absence cannot be why no job appears. The scan is complete with
// nothing in it, and the hand-off finds neither an accessible observation nor a deferred file and
// ends in success.
TEST_F(CaseImportTest, AnEmptyFolderRegistersACaseWithNoMaterialsAndNoJob) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "空案件");
    auto r = import(home.path() / "空案件", freeze());
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->scan_completeness, "complete");
    EXPECT_EQ(r->observed_count + r->processable_count + r->excluded_count + r->unsupported_count + r->failed_count, 0);
    EXPECT_EQ(r->analysis_handoff_status, "unavailable");
    EXPECT_EQ(count("SELECT count(*) FROM analysis_jobs WHERE owner_id = '" + r->case_id + "'"), 0);
    // The event counts as dispatched and not as failed; otherwise an empty case would be retried
    // again and again.
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE case_file_id = '" + r->case_id +
                    "' AND event_kind = 'initial_analysis_requested' AND state = 'dispatched'"),
              1);
}

// Locks more folders than the import gives by name. The gaps are then not fully known, so the
// inventory is partial and no analysis starts, although an authority is there and one file can be
// read.
TEST_F(CaseImportTest, AnUnreadableSubfolderMakesThePartialInventoryNameIt) {
    // A process that may override permissions, such as one run by root, would read the locked
    // folders all the same, and the test would prove nothing.
    if (!testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "案件";
    qm::testing::write_file(folder / "起诉状.txt", kComplaint);
    qm::testing::write_file(folder / "封存" / "笔录.txt", kComplaint);
    // More unreadable folders than the walk names: what it left out is not
    // all named, so the inventory is partial and waits.
    std::vector<fs::path> locked{folder / "封存"};
    for (int i = 0; i < 20; ++i) locked.push_back(folder / "锁" / std::to_string(i));
    // Each folder is created and then set to mode 0. The parent of the numbered ones keeps its
    // mode, so the walk can list them but not enter them.
    for (const auto& f : locked) fs::create_directories(f), ::chmod(f.c_str(), 0);
    auto r = import(folder, freeze());
    // Comes before the first assertion, because a failed ASSERT leaves the test at once and the
    // locked folders would hinder the clean-up.
    for (const auto& f : locked) ::chmod(f.c_str(), 0700);
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->scan_completeness, "partial");
    // The complaint at the top level is the one readable file; the record in the locked folder is
    // not counted.
    EXPECT_EQ(r->processable_count, 1);
    EXPECT_EQ(r->analysis_handoff_status, "unavailable");
    // Twenty of the folders are named, in the order the folder lists them.
    EXPECT_EQ(std::count_if(r->warning_codes.begin(), r->warning_codes.end(),
                            [](const std::string& w) { return w.starts_with("unreadable_directory:"); }),
              20)
        << ::testing::PrintToString(r->warning_codes);
    EXPECT_NE(std::find(r->warning_codes.begin(), r->warning_codes.end(), "analysis_waiting_for_complete_inventory"),
              r->warning_codes.end());
    // The two reasons for a missing analysis must not be mixed up: here the inventory is at fault
    // and the authority is present.
    EXPECT_EQ(std::find(r->warning_codes.begin(), r->warning_codes.end(), "analysis_authority_unavailable"),
              r->warning_codes.end());
}

// Opening a named pipe for reading normally waits until someone opens it for writing, so a walk or
// hash that opened files by their name alone would hang. The import has to finish and record each
// pipe as a file it could not read.
TEST_F(CaseImportTest, NamedPipesWithMaterialNamesDoNotHoldUpTheImportAndAreListedAsUnreadable) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "案件";
    qm::testing::write_file(folder / "起诉状.txt", kComplaint);
    fs::create_directories(folder / "证据");
    // Pipes named like each kind of material the walk or the hashing would
    // look into; nobody ever writes to them.
    const std::vector<std::string> pipes = {"证据/录音.txt", "证据/合同.pdf", "证据/说明.md", "证据/借条.docx",
                                            "证据/流水.csv", "证据/照片.jpg"};
    std::vector<fs::path> paths;
    for (const auto& p : pipes) {
        paths.push_back(folder / p);
        // Mode 0600 lets the owner read, so a pipe is turned down for what it is and not for
        // missing permission.
        ASSERT_EQ(::mkfifo(paths.back().c_str(), 0600), 0) << p;
    }
    // Set up before the import and finished right after it, so that a hang is reported as a failed
    // check and not as a test run that does not end.
    qm::testing::FifoHangGuard guard(paths);
    auto r = import(folder, freeze());
    guard.finish();
    EXPECT_FALSE(guard.hung()) << "the import waited on a pipe";
    ASSERT_TRUE(r) << r.error().code() << " " << r.error().detail;
    // One ordinary file lies beside the six pipes, and it alone is processable.
    EXPECT_EQ(r->processable_count, 1);
    // An unreadable file leaves the scan complete and the analysis queued.
    EXPECT_EQ(r->scan_completeness, "complete");
    EXPECT_EQ(r->analysis_handoff_status, "queued");
    EXPECT_NE(std::find(r->warning_codes.begin(), r->warning_codes.end(), "source_read_failed"), r->warning_codes.end())
        << ::testing::PrintToString(r->warning_codes);
    const std::string scan = "scan_id = '" + r->inventory_scan_id + "'";
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE " + scan +
                    " AND handling_state = 'processable' AND display_relative_path = '起诉状.txt'"),
              1);
    // Each pipe keeps a row of its own with all three fields set, so the user can see which files
    // were not read. Joining them into one text checks them together.
    for (const auto& p : pipes)
        EXPECT_EQ(text("SELECT handling_state || '/' || access_state || '/' || coalesce(reason_code, '') FROM "
                       "material_inventory_items WHERE " + scan + " AND display_relative_path = '" + p + "'"),
                  "observation_failed/read_failed/source_read_failed")
            << p;
}

// File names on Linux are bytes and need not be UTF-8. The folder must be opened by its own bytes,
// while the title has to be text that can be stored and shown.
TEST_F(CaseImportTest, AFolderWhoseNameIsNotUtf8IsWalkedByItsBytesAndTitledByItsDisplayForm) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / std::string("\xB0\xB8\xBC\xFE");  // GBK "案件"
    qm::testing::write_file(folder / "起诉状.txt", kComplaint);
    auto r = import(folder, freeze());
    ASSERT_TRUE(r) << r.error().code();
    EXPECT_EQ(r->scan_completeness, "complete");
    EXPECT_EQ(r->processable_count, 1);
    // The expected title comes from the same lossy conversion, so the test does not fix which
    // replacement characters it uses.
    EXPECT_EQ(text("SELECT title FROM case_files WHERE id = '" + r->case_id + "'"), core::to_valid_utf8_lossy(folder.filename().native()));
    // The converted title cannot be turned back into the folder's name, so finding the case again
    // depends on the path or identity and not on the title.
    auto again = import(folder, freeze());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->existing);
    EXPECT_EQ(again->case_id, r->case_id);
}

// Runs one table of refused folders and classifications, then shows with the same real folder that
// small differences in spelling are accepted.
TEST_F(CaseImportTest, FoldersThatCannotBeImportedAreRefusedWithTheirCodes) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "文件.txt", "x");
    fs::create_directories(home.path() / "真实");
    fs::create_symlink(home.path() / "真实", home.path() / "链接");
    fs::create_directories(home.path() / "data" / "vuzIdo");
    fs::create_directories(home.path() / "data" / "vuzIdo" / "inner");
    // Makes the nested folder the application's own data folder. The table then tries the folder
    // above it, the folder itself and one inside it, and all three are refused with the same text.
    options.data_home = home.path() / "data" / "vuzIdo";
    // One refused request with its expected code and message. An empty message means that the
    // error brings no message of its own.
    struct Case {
        std::string path, classification, code, message;
    } cases[] = {
        {(home.path() / "文件.txt").string(), "civil_commercial", "not_directory", ""},
        {(home.path() / "链接").string(), "civil_commercial", "not_directory", ""},
        // A final separator must not let the link be looked through.
        {(home.path() / "链接").string() + "/", "civil_commercial", "not_directory", ""},
        {(home.path() / "链接").string() + "//", "civil_commercial", "not_directory", ""},
        {(home.path() / "链接").string() + "/.", "civil_commercial", "not_directory", ""},
        {"相对/路径", "civil_commercial", "directory_invalid", std::string(kRelativeFolderText)},
        {(home.path() / "不存在").string(), "civil_commercial", "directory_invalid", ""},
        {(home.path() / "data").string(), "civil_commercial", "directory_invalid", std::string(kDataHomeFolderText)},
        {(home.path() / "data" / "vuzIdo").string(), "civil_commercial", "directory_invalid", std::string(kDataHomeFolderText)},
        {(home.path() / "data" / "vuzIdo" / "inner").string(), "civil_commercial", "directory_invalid",
         std::string(kDataHomeFolderText)},
        {"/", "civil_commercial", "directory_invalid", system_folder_text("/")},
        {"/tmp/..", "civil_commercial", "directory_invalid", system_folder_text("/")},
        {(home.path() / "真实").string(), "Criminal", "classification_invalid", ""},
    };
    for (const auto& c : cases) {
        // Calls the registration directly, so the path text reaches it exactly as the table spells
        // it, including "/", "//" and "/." at the end of a link.
        auto r = register_case_import(database, handles(), space, principal, {c.path, c.classification}, std::nullopt,
                                      no_runtime(), options);
        ASSERT_FALSE(r) << c.path;
        EXPECT_EQ(r.error().code(), c.code) << c.path;
        EXPECT_EQ(case_import_error_code(r.error()).message.value_or(""), c.message) << c.path;
    }
    // Counted after the whole table has run: no refusal may leave a case behind.
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 0);
    // Spaces around a classification are trimmed, so " criminal " is stored as "criminal", while
    // the "Criminal" of the table is refused: case matters, padding does not.
    auto spaced = import(home.path() / "真实", no_runtime(), std::nullopt, " criminal ");
    ASSERT_TRUE(spaced) << spaced.error().code();
    EXPECT_EQ(text("SELECT primary_classification FROM case_files WHERE id = '" + spaced->case_id + "'"), "criminal");
    // A separator at the end is no obstacle for a real folder, and it leads to the same case as
    // the path without it.
    auto with_separator = import((home.path() / "真实").string() + "/", no_runtime());
    ASSERT_TRUE(with_separator) << with_separator.error().code();
    EXPECT_TRUE(with_separator->existing);
    EXPECT_EQ(with_separator->case_id, spaced->case_id);
    // The folder is fine and already imported, but the data space is a new random id that was not
    // registered, so the scope is refused.
    auto other_space = register_case_import(database, handles(), core::new_uuid_v4(), principal,
                                            {(home.path() / "真实").string(), "criminal"}, std::nullopt, no_runtime());
    ASSERT_FALSE(other_space);
    EXPECT_EQ(other_space.error().code(), "scope_invalid");
}

// First tries the mounted pseudo file systems of the machine, then an ordinary folder, and last
// the rule itself on a table that needs no mounts.
TEST_F(CaseImportTest, PseudoFileSystemsAreRefusedAndOrdinaryFoldersImport) {
    for (const char* path : {"/proc", "/proc/sys", "/sys", "/sys/kernel"}) {
        std::error_code ec;
        // A container or another platform may lack some of these folders; they are passed over
        // instead of failing the test.
        if (!fs::is_directory(path, ec)) continue;
        auto r = check_case_import_folder(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code(), "directory_invalid") << path;
        // The message names the type of file system and not the path, so "/sys/kernel" is reported
        // as "sysfs".
        const std::string name = std::string_view(path).starts_with("/proc") ? "proc" : "sysfs";
        EXPECT_EQ(case_import_error_code(r.error()).message.value_or(""), pseudo_file_system_folder_text(name)) << path;
    }
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 0);
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "普通案件" / "a.txt", kComplaint);
    EXPECT_TRUE(check_case_import_folder((home.path() / "普通案件").string()));
    EXPECT_TRUE(import(home.path() / "普通案件", no_runtime()));

    // One pair of magic number and type name, with the name to report, or none for a file system
    // that may hold a case.
    struct Case {
        long magic;
        std::string_view type;
        std::optional<std::string> name;
    };
    // devtmpfs and tmpfs share a magic number and get different answers, so the type name has to
    // decide there. In the last row the type is empty and the number alone must lead to cgroup2.
    // Network and user-space mounts such as nfs and sshfs remain allowed.
    const Case cases[] = {
        {0x9fa0, "proc", "proc"},
        {0x62656572, "sysfs", "sysfs"},
        {0x01021994, "devtmpfs", "devtmpfs"},
        {0x01021994, "tmpfs", std::nullopt},
        {0xef53, "ext4", std::nullopt},
        {0x6969, "nfs", std::nullopt},
        {0x65735546, "fuse.sshfs", std::nullopt},
        {0x63677270, "", "cgroup2"},
    };
    for (const auto& c : cases) EXPECT_EQ(materials::pseudo_file_system_name(c.magic, c.type), c.name) << c.type;
}

// Checks refusals on folders of the running machine, then the path rule alone on a table of texts.
TEST_F(CaseImportTest, SystemFoldersAreRefusedByName) {
    for (const char* path : {"/etc", "/etc/apt", "/usr/share", "/var/lib", "/boot", "/"}) {
        std::error_code ec;
        if (!fs::is_directory(path, ec)) continue;
        auto r = check_case_import_folder(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().code(), "directory_invalid") << path;
        const std::string shown = case_import_error_code(r.error()).message.value_or("");
        // Only the common ending is compared here, because the system folder named in the text
        // varies with the path. The full text is checked for /etc below.
        EXPECT_TRUE(shown.ends_with("不能作为案件导入")) << path << ": " << shown;
    }
    auto etc = check_case_import_folder("/etc");
    ASSERT_FALSE(etc);
    EXPECT_EQ(case_import_error_code(etc.error()).message.value_or(""), system_folder_text("/etc"));
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 0);

    struct Case {
        std::string_view path;
        std::optional<std::string> system;
    };
    // The answer is the system folder itself: "/etc/ssh" gives "/etc". Whole path parts are
    // compared from the root, so "/etcetera" and "/home/lawyer/etc" do not match. Under /var and
    // /run there are exceptions for places where users keep files: /var/tmp, /var/home and
    // /run/media are allowed, while /var/lib and /run/user are not.
    const Case cases[] = {
        {"/", "/"},
        {"/etc", "/etc"},
        {"/etc/ssh", "/etc"},
        {"/usr/local/share/案件", "/usr"},
        {"/var", "/var"},
        {"/var/lib/docker", "/var"},
        {"/var/tmp/张三诉李四", std::nullopt},
        {"/var/home/lawyer/案件", std::nullopt},
        {"/run/user/1000", "/run"},
        {"/run/media/lawyer/U盘/案件", std::nullopt},
        {"/etcetera", std::nullopt},
        {"/usrdata/案件", std::nullopt},
        {"/home/lawyer/etc", std::nullopt},
        {"/tmp/案件", std::nullopt},
        {"/media/lawyer/U盘", std::nullopt},
        {"/mnt/share", std::nullopt},
        {"/root/案件", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(system_folder_of(c.path), c.system) << c.path;
}

// Mode 0300 allows entering and writing but not listing, so a check that merely tested whether the
// path is a folder would accept it.
TEST_F(CaseImportTest, AFolderWithoutReadPermissionIsRefused) {
    if (!testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "锁住");
    ::chmod((home.path() / "锁住").c_str(), 0300);
    auto r = check_case_import_folder((home.path() / "锁住").string());
    ::chmod((home.path() / "锁住").c_str(), 0700);
    // The mode was restored just before, so leaving the test here does not block the clean-up.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), "directory_invalid");
}

// The counterpart to the test with 21 locked folders: a single one can be given by name, so what
// is missing is fully known, the inventory counts as complete and the analysis starts.
TEST_F(CaseImportTest, ALockedSubfolderIsNamedAndTheRestIsAnalysed) {
    if (!testing::drop_permission_override()) GTEST_SKIP() << "cannot give up the permission override";
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "锁了一个文件夹的案件";
    qm::testing::write_file(folder / "起诉状.txt", kComplaint);
    qm::testing::write_file(folder / "锁定的文件夹" / "借条.txt", "今借到张三人民币十万元整，借款人李四。");
    qm::testing::write_file(folder / "证据" / "转账记录.txt", "2025年3月2日张三向李四转账十万元。");
    ::chmod((folder / "锁定的文件夹").c_str(), 0);
    auto r = import(folder, freeze());
    ::chmod((folder / "锁定的文件夹").c_str(), 0700);
    ASSERT_TRUE(r) << r.error().code() << " " << r.error().detail;
    // What could be read is a whole inventory, and the locked folder is named.
    EXPECT_EQ(r->scan_completeness, "complete");
    // Three files were written and one of them lies in the locked folder.
    EXPECT_EQ(r->processable_count, 2);
    // The whole list is compared, so a further warning would fail the test too. The first code
    // says that something was left out and the second says what, relative to the imported folder.
    EXPECT_EQ(r->warning_codes, (std::vector<std::string>{"source_scan_partial", "unreadable_directory:锁定的文件夹"}));
    EXPECT_EQ(r->analysis_handoff_status, "queued");
    const auto ids = derive_case_import_ids(space, r->case_id, r->inventory_scan_id);
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + ids.job_id + "'"), "queued");
    // These accessible observations are what the hand-off counts before it creates a job; with 2
    // of them it goes on.
    EXPECT_EQ(count("SELECT count(*) FROM prelink_material_observations WHERE material_root_id = '" +
                    r->material_root_id + "' AND access_state = 'accessible'"),
              2);
}

// A folder below another case's root is refused as a conflict. The counts afterwards show that the
// case, workspace, scan and events of the failed registration are all gone, and not just the root.
TEST_F(CaseImportTest, AFolderInsideAnotherCasesFolderLeavesNothingBehind) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "甲案" / "子目录" / "a.txt", kComplaint);
    ASSERT_TRUE(import(home.path() / "甲案", no_runtime()));
    // Taken after the outer case was imported, so its own events are part of the baseline.
    const int64_t before = count("SELECT count(*) FROM case_workflow_outbox");
    auto inner = import(home.path() / "甲案" / "子目录", no_runtime());
    ASSERT_FALSE(inner);
    EXPECT_EQ(case_import_error_code(inner.error()).code, "case_import_material_root_conflict");
    EXPECT_EQ(count("SELECT count(*) FROM case_files WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM workbench_workspaces WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE data_space_id = '" + space + "'"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox"), before);
}

// "原告" has a canonical form, but "原告代理人" has none. The import goes through all the same and writes
// no stance instead of storing the text as given.
TEST_F(CaseImportTest, ASideWithoutCanonicalFormWritesNoStance) {
    qm::testing::TempDir home;
    fs::create_directories(home.path() / "案件");
    auto r = import(home.path() / "案件", no_runtime(), "原告代理人");
    ASSERT_TRUE(r);
    EXPECT_EQ(count("SELECT count(*) FROM case_lawyer_stance WHERE case_file_id = '" + r->case_id + "'"), 0);
}

// Builds by hand the rows an interrupted registration leaves: case, root and queued scan, but no
// event that would start the scan. Importing the folder again has to take up that scan and not add
// a second one.
TEST_F(CaseImportTest, ACaseLeftWithOnlyAQueuedScanIsScannedWhenImportedAgain) {
    qm::testing::TempDir home;
    const fs::path folder = home.path() / "案件";
    qm::testing::write_file(folder / "起诉状.txt", kComplaint);
    auto first = import(folder, no_runtime());
    ASSERT_TRUE(first);
    // A second registration left as a crash would: its scan queued, no event.
    const std::string case_id = core::new_uuid_v4(), root = core::new_uuid_v4(), scan = core::new_uuid_v4();
    const fs::path other = home.path() / "乙案";
    qm::testing::write_file(other / "答辩状.txt", kComplaint);
    // Path and identity are read from the real folder, since the import can recognise the root
    // only if the stored values match what it finds itself.
    const auto identity = materials::file_identity_and_path(other);
    ASSERT_TRUE(identity);
    const std::string t = "'2026-01-01T00:00:00+00:00'";
    // The rows are inserted from the owner down, case, root, then scan, because each one refers to
    // the id of the one before.
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + case_id + "', '" + space +
         "', '乙案', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', " + t + ", " + t + ");"
         "INSERT INTO material_roots (id, data_space_id, owner_kind, owner_id, display_path, canonical_path, "
         "file_identity, confirmed_at, updated_at) VALUES ('" + root + "', '" + space + "', 'case', '" + case_id +
         "', '" + other.string() + "', '" + identity->resolved.canonical_path.string() + "', '" +
         identity->resolved.file_identity + "', " + t + ", " + t + ");"
         "INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, scan_generation, "
         "state, idempotency_key, created_at, updated_at) VALUES ('" + scan + "', '" + space + "', '" + case_id +
         "', '" + root + "', 1, 'queued', 'inventory-seal:" + space + ":" + root + ":1', " + t + ", " + t + ")");
    auto again = import(other, no_runtime());
    ASSERT_TRUE(again) << again.error().code();
    EXPECT_TRUE(again->existing);
    EXPECT_EQ(again->case_id, case_id);
    // The scan keeps the id it was inserted with, which shows that it was finished and not
    // replaced.
    EXPECT_EQ(again->inventory_scan_id, scan);
    EXPECT_EQ(again->scan_completeness, "complete");
    EXPECT_EQ(again->processable_count, 1);
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE case_file_id = '" + case_id + "'"), 1);
    // No such event was inserted above, so the second import must have added the missing one and
    // dispatched it.
    EXPECT_EQ(count("SELECT count(*) FROM case_workflow_outbox WHERE case_file_id = '" + case_id +
                    "' AND event_kind = 'material_inventory_scan_requested' AND state = 'dispatched'"),
              1);
}

// Goes one step further back than the test before: case and root exist, but there is no scan to
// take up, so the import has to make one.
TEST_F(CaseImportTest, ACaseWithNoScanGetsARecoveryScanOfTheNextGeneration) {
    qm::testing::TempDir home;
    qm::testing::write_file(home.path() / "案件" / "起诉状.txt", kComplaint);
    auto first = import(home.path() / "案件", no_runtime());
    ASSERT_TRUE(first);
    // Dependent rows go first: observations and items before the scans they belong to. The case
    // and its root stay, so the folder is still recognised.
    exec("DELETE FROM prelink_material_observations; DELETE FROM material_inventory_items;"
         "DELETE FROM case_workflow_outbox WHERE case_file_id = '" + first->case_id + "';"
         "DELETE FROM material_inventory_scans WHERE case_file_id = '" + first->case_id + "'");
    auto again = import(home.path() / "案件", no_runtime());
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->existing);
    // The recovery scan's id is computed from space, root and generation, so the test can predict
    // it. With every scan deleted the next generation is 1.
    EXPECT_EQ(again->inventory_scan_id, recovery_scan_id(space, first->material_root_id, 1));
    EXPECT_EQ(again->scan_completeness, "complete");
}

}  // namespace
}  // namespace qm::case_import
