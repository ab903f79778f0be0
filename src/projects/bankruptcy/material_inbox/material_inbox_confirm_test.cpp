/*
 * Runs confirm_inbox_preview against a real temporary folder and preview store, with the outside
 * world scripted through fixture fields. preview() writes the given bytes to a protected folder,
 * inserts a matching pending preview and returns its id. The ports made by ports() read the
 * fixture's fields at call time, so a test sets scope_now, rescans or receipts_scope_after before
 * confirming. Results are checked in the returned JSON and on disk. The resolve counter runs on
 * across confirmations, so a test that depends on it resets it first.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_confirm.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "foundation/core/hash.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

// A case material folder, a store and the program's ports, all the test's own.
struct InboxConfirm : ::testing::Test {
    db::testing::TempDir dir;
    core::ManualClock clock;
    // Declared after the clock, because members are built in order and the store is given the
    // clock.
    InboxPreviewStore store{clock};
    fs::path root;
    InboxAccessScope scope;
    std::optional<InboxAccessScope> scope_now;  // what resolving answers; none: as captured
    // When the list is empty, a rescan answers "rescanned" and "complete", so tests about other
    // things register successfully.
    std::vector<std::expected<InboxRescanOutcome, std::string>> rescans;  // answered in turn
    std::vector<std::chrono::seconds> waits;
    int receipts_scope_after = -1;  // the resolve call from which the scope reads as changed
    int resolves = 0;
    // Both folders carry a fixed date, so the expected names do not depend on the day of the run.
    // By record id recS1 sorts before recT1.
    InboxFolder submission{"recS1", {"recT1"}, "2026-05-01", "张三 债权审查"};
    InboxFolder task{"recT1", {"recT1"}, "2026-05-01", "提交人不详 债权审查"};

    void SetUp() override {
        // The root must equal its own resolved form, or check_root refuses it as changed; a
        // temporary path that leads through a link would fail without this.
        root = fs::canonical(dir.path()) / "材料";
        fs::create_directories(root);
        scope = {Json{{"project", "lp1"}}, root};
    }
    // Progress and files_received stay empty, which also exercises the confirmation without them.
    InboxConfirmPorts ports() {
        InboxConfirmPorts p;
        p.resolve_scope = [this](const std::string&) -> std::expected<InboxAccessScope, std::string> {
            ++resolves;
            // The counter rule is looked at before scope_now. The changed scope differs in its
            // context only and keeps the same root.
            if (receipts_scope_after >= 0 && resolves > receipts_scope_after)
                return InboxAccessScope{Json{{"project", "lp2"}}, root};
            return scope_now.value_or(scope);
        };
        p.rescan = [this]() -> std::expected<InboxRescanOutcome, std::string> {
            if (rescans.empty()) return InboxRescanOutcome{"rescanned", "complete"};
            auto next = rescans.front();
            rescans.erase(rescans.begin());
            return next;
        };
        // Records the wait instead of sleeping, so the throttled cases do not take 30 seconds
        // each.
        p.wait = [this](std::chrono::seconds s) { waits.push_back(s); };
        return p;
    }
    // A pending preview of (folder, name, content) files.
    std::string preview(const std::vector<std::tuple<InboxFolder, std::string, std::string>>& files) {
        auto folder = create_protected_read_dir();
        EXPECT_TRUE(folder);
        InboxPendingPreview p;
        p.owner = "inst-a";
        p.project_id = "lp1";
        p.scope = scope;
        p.folder = std::make_shared<ProtectedReadDir>(std::move(*folder));
        p.created = clock.steady_now();
        for (const auto& [group, name, content] : files) {
            InboxPreviewFile f;
            // The handle doubles as the file's name in the protected folder: h0, h1 and so on,
            // numbered before the file is added to the list.
            f.handle = "h" + std::to_string(p.files.size());
            f.item.id = core::sha256_hex(name);
            f.item.name = name;
            // The recorded size and the digest both come from the content, so an untouched file
            // passes the checks in receive_inbox_file.
            f.item.size = content.size();
            f.item.folder = group;
            f.digest = {content.size(), core::sha256_hex(content)};
            std::ofstream(p.folder->path() / f.handle, std::ios::binary) << content;
            p.files.push_back(std::move(f));
        }
        auto id = store.insert(std::move(p));
        EXPECT_TRUE(id);
        return *id;
    }
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(InboxConfirm, FilesLandInNewFoldersOfTheirGroupWithOneReceiptEach) {
    // The groups are interleaved on purpose, to show that numbering runs through the preview while
    // the folders are separate.
    const auto id = preview({{submission, "申报书.pdf", "aaa"}, {task, "报告.docx", "bb"}, {submission, "证据.zip", "c"}});
    auto done = confirm_inbox_preview(store, id, "inst-a", ports());
    ASSERT_TRUE(done) << done.error();
    const std::string sub = "飞书收件/2026-05-01 张三 债权审查/", tsk = "飞书收件/2026-05-01 提交人不详 债权审查/";
    // Positions 1 and 3 belong to the submission folder and 2 to the task folder, so neither
    // folder restarts at 001.
    EXPECT_EQ((*done)["files"][0]["relativePath"], sub + "001-申报书.pdf");
    EXPECT_EQ((*done)["files"][1]["relativePath"], tsk + "002-报告.docx");
    EXPECT_EQ((*done)["files"][2]["relativePath"], sub + "003-证据.zip");
    EXPECT_EQ(read(root / (sub + "003-证据.zip")), "c");
    EXPECT_EQ((*done)["message"], "已接收 3/3 个文件。 已登记材料库存，未触发分析。");
    EXPECT_EQ((*done)["registered"], true);
    EXPECT_EQ((*done)["needsScan"], false);
    EXPECT_FALSE(done->contains("registerError"));
    // Groups in the order of their keys (the origin record first).
    EXPECT_EQ((*done)["folders"], Json::array({"2026-05-01 张三 债权审查", "2026-05-01 提交人不详 债权审查"}));
    EXPECT_EQ((*done)["relativeDirectory"], sub);
    EXPECT_EQ((*done)["receiptPath"], sub + "收件回执.json");
    EXPECT_TRUE(fs::exists(root / tsk / "收件回执.json"));
    // The receipt is read back through the reader used for real receipts. It keeps an id only when
    // it has 64 hex digits, which is why preview() hashes the names.
    EXPECT_EQ(read_inbox_receipt(root / sub / "收件回执.json", "lp1", false),
              (std::vector<std::string>{core::sha256_hex("申报书.pdf"), core::sha256_hex("证据.zip")}));
    // The preview is gone once the confirmation returns, and its reserved bytes with it.
    EXPECT_EQ(store.budget().reserved(), 0u);

    // The first confirmation took the preview out of the store, so the same id finds nothing.
    auto again = confirm_inbox_preview(store, id, "inst-a", ports());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "材料预览已使用或已失效，请重新预览。");
    // The same attachments once more take new folders; nothing is overwritten.
    auto second = confirm_inbox_preview(store, preview({{submission, "申报书.pdf", "new"}}), "inst-a", ports());
    ASSERT_TRUE(second);
    EXPECT_EQ((*second)["files"][0]["relativePath"], "飞书收件/2026-05-01 张三 债权审查 (2)/001-申报书.pdf");
    EXPECT_EQ(read(root / (sub + "001-申报书.pdf")), "aaa");
}

TEST_F(InboxConfirm, WhatAnInterruptedConfirmationLeftIsKept) {
    // A confirmation stopped after its first copy: a folder, a file, no receipt.
    const fs::path left = root / "飞书收件" / "2026-05-01 张三 债权审查";
    // The folder already has the name that allocation tries first, so the new files go to the one
    // numbered (2).
    fs::create_directories(left);
    std::ofstream(left / "001-申报书.pdf") << "half";
    auto done = confirm_inbox_preview(store, preview({{submission, "申报书.pdf", "aaa"}}), "inst-a", ports());
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["files"][0]["relativePath"], "飞书收件/2026-05-01 张三 债权审查 (2)/001-申报书.pdf");
    EXPECT_EQ(read(left / "001-申报书.pdf"), "half");
    EXPECT_FALSE(fs::exists(left / "收件回执.json"));
}

// A confirmation killed (SIGKILL) after its first file is in place, in a
// child process that the test ends from outside: after the "restart" the
// same attachments are received into a new folder and what the killed run
// wrote stays as it was.
TEST_F(InboxConfirm, AConfirmationKilledMidwayIsFollowedByANewFolder) {
    const auto id = preview({{submission, "申报书.pdf", "aaa"}, {submission, "证据.zip", "zzz"}});
    // The child writes one byte to the pipe when its first file is in place, so the test need not
    // rely on timing.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    // Flushes buffered output before the fork; otherwise the child would hold a copy of it that
    // could be printed twice.
    std::fflush(nullptr);
    // The child works on its own copy of the store but on the same disk, so only the files it
    // writes are visible to the parent.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(ready[0]);
        InboxConfirmPorts p = ports();
        p.progress = [&](std::string_view step, std::size_t done, std::size_t) {
            // The same step is also reported with 0 before the first copy; 1 first appears after
            // that file was received and verified.
            if (step != "移入文件夹" || done != 1) return;
            (void)!::write(ready[1], "1", 1);
            // Holding the child here keeps it from reaching the second file, the registration or
            // the receipt.
            for (;;) ::pause();  // ended here by the test
        };
        (void)confirm_inbox_preview(store, id, "inst-a", p);
        ::_exit(0);
    }
    ::close(ready[1]);
    // The parent's write end is closed by now, so if the child ends early the read returns 0
    // instead of blocking, and reached is false.
    char signal_byte = 0;
    const bool reached = ::read(ready[0], &signal_byte, 1) == 1;
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    int code = 0;
    // Waiting until the child has ended guarantees that it writes nothing while the folder is
    // examined.
    ASSERT_EQ(::waitpid(child, &code, 0), child);
    ASSERT_TRUE(reached) << "the child never placed its first file";
    // A normal exit would mean the confirmation had run to its end, and the checks below would
    // prove nothing.
    ASSERT_TRUE(WIFSIGNALED(code) && WTERMSIG(code) == SIGKILL);

    const fs::path left = root / "飞书收件" / "2026-05-01 张三 债权审查";
    EXPECT_EQ(read(left / "001-申报书.pdf"), "aaa");
    EXPECT_FALSE(fs::exists(left / "002-证据.zip"));
    EXPECT_FALSE(fs::exists(left / "收件回执.json"));

    // After a restart the lawyer previews the same attachments again.
    auto done = confirm_inbox_preview(
        store, preview({{submission, "申报书.pdf", "new"}, {submission, "证据.zip", "zz2"}}), "inst-a", ports());
    ASSERT_TRUE(done) << done.error();
    const std::string again = "飞书收件/2026-05-01 张三 债权审查 (2)/";
    EXPECT_EQ((*done)["files"][0]["relativePath"], again + "001-申报书.pdf");
    EXPECT_EQ((*done)["files"][1]["relativePath"], again + "002-证据.zip");
    EXPECT_EQ(read(root / (again + "001-申报书.pdf")), "new");
    EXPECT_TRUE(fs::exists(root / again / "收件回执.json"));
    EXPECT_EQ(read(left / "001-申报书.pdf"), "aaa");
    EXPECT_FALSE(fs::exists(left / "002-证据.zip"));
    EXPECT_FALSE(fs::exists(left / "收件回执.json"));
}

TEST_F(InboxConfirm, AChangedTemporaryFileFailsAlone) {
    const auto id = preview({{submission, "a.pdf", "aaa"}, {submission, "b.pdf", "bbb"}});
    // The second download changes after the preview.
    auto p = store.take(id, "inst-a");
    ASSERT_TRUE(p);
    // "bbx" is as long as "bbb", so the size still matches and only the hash can reveal the
    // change.
    std::ofstream(p->file_path(p->files[1]), std::ios::binary) << "bbx";
    const auto again = store.insert(std::move(*p));
    ASSERT_TRUE(again);
    auto done = confirm_inbox_preview(store, *again, "inst-a", ports());
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["files"][0]["status"], "downloaded");
    EXPECT_EQ((*done)["files"][1]["status"], "failed");
    EXPECT_EQ((*done)["files"][1]["error"], "临时附件已变化，请重新预览。");
    // The received file is registered although its neighbour failed.
    EXPECT_EQ((*done)["message"], "已接收 1/2 个文件。 已登记材料库存，未触发分析。");
    // The digest check comes before the copy, so no file with this number is ever created.
    EXPECT_FALSE(fs::exists(root / "飞书收件" / "2026-05-01 张三 债权审查" / "002-b.pdf"));
}

TEST_F(InboxConfirm, RegistrationIsTriedOnceMoreAfterAThrottleAndReportedInTheReceipt) {
    struct Case {
        const char* name;
        std::vector<std::expected<InboxRescanOutcome, std::string>> rescans;
        std::vector<std::chrono::seconds> waits;
        std::optional<std::string> error;  // none: registered
    };
    const InboxRescanOutcome throttled{"throttled", "complete"}, done{"rescanned", "complete"};
    const std::vector<Case> cases = {
        {"throttled, then done", {throttled, done}, {std::chrono::seconds(30)}, std::nullopt},
        {"throttled twice", {throttled, throttled}, {std::chrono::seconds(30)}, "材料补扫仍在节流，请稍后到案件页重新扫描。"},
        {"incomplete", {InboxRescanOutcome{"unchanged", "partial"}}, {},
         "材料补扫未形成完整库存，请到案件页查看登记状态。"},
        {"failed", {std::unexpected(std::string("case_material_rescan_scope_not_found"))}, {},
         "case_material_rescan_scope_not_found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rescans = c.rescans;
        waits.clear();
        // The cases share one root, so each confirmation gets a folder of its own, (2), (3) and so
        // on; the receipt is therefore found through receiptPath.
        auto result = confirm_inbox_preview(store, preview({{submission, "a.pdf", "aaa"}}), "inst-a", ports());
        ASSERT_TRUE(result);
        EXPECT_EQ(waits, c.waits);
        EXPECT_EQ((*result)["registered"], !c.error);
        EXPECT_EQ((*result)["needsScan"], c.error.has_value());
        const Json receipt = Json::parse(read(root / (*result)["receiptPath"].get<std::string>()));
        // The receipt is written after registration, so it must agree with the returned result.
        EXPECT_EQ(receipt["registered"], !c.error);
        if (c.error) {
            EXPECT_EQ((*result)["registerError"], *c.error);
            EXPECT_EQ((*result)["message"], "已接收 1/1 个文件。 登记未完成：" + *c.error + " 已接收文件保留。");
            EXPECT_EQ(receipt["registerError"], *c.error);
            EXPECT_EQ(receipt["registration"], "登记未完成");
        }
    }
}

TEST_F(InboxConfirm, AChangedScopeStopsBeforeWritingOrBeforeTheReceipts) {
    // The project is the same and only the material root differs, which is enough to refuse.
    scope_now = InboxAccessScope{Json{{"project", "lp1"}}, root / "elsewhere"};
    auto refused = confirm_inbox_preview(store, preview({{submission, "a.pdf", "aaa"}}), "inst-a", ports());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kInboxScopeChanged);
    // The refusal comes before the receiving area itself is made.
    EXPECT_FALSE(fs::exists(root / "飞书收件"));

    // Changed after the registration: the files stay, no receipt is written.
    scope_now.reset();
    // The refused confirmation above already resolved once, so the count starts again.
    resolves = 0;
    // Call 1 is the check at the start and call 2 the one before the rescan. Call 3, before the
    // first receipt, is the first to see another scope.
    receipts_scope_after = 2;
    auto done = confirm_inbox_preview(store, preview({{submission, "a.pdf", "aaa"}}), "inst-a", ports());
    ASSERT_TRUE(done);
    // The rescan had succeeded; the later scope change takes the registration back, along with its
    // sentence in the message.
    EXPECT_EQ((*done)["registered"], false);
    EXPECT_EQ((*done)["receiptPath"], nullptr);
    EXPECT_EQ((*done)["message"], "已接收 1/1 个文件。 登记未完成：" + std::string(kInboxScopeChanged) +
                                      " 已接收文件保留，已停止写入收件回执。");
    EXPECT_TRUE(fs::exists(root / "飞书收件" / "2026-05-01 张三 债权审查" / "001-a.pdf"));
    EXPECT_FALSE(fs::exists(root / "飞书收件" / "2026-05-01 张三 债权审查" / "收件回执.json"));
}

TEST_F(InboxConfirm, ALinkedReceivingAreaReceivesNothing) {
    fs::create_directories(dir.path() / "elsewhere");
    // Making the parent folder reports that it exists, which is accepted, but the link is then
    // recognised because it is not followed.
    fs::create_directory_symlink(dir.path() / "elsewhere", root / "飞书收件");
    auto done = confirm_inbox_preview(store, preview({{submission, "a.pdf", "aaa"}}), "inst-a", ports());
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["files"][0]["error"], "收件目录不是普通文件夹或包含符号链接，已停止写入。");
    EXPECT_EQ((*done)["message"], "本次没有成功接收文件，请查看逐项原因并重新预览。");
    // No folder was allocated, so the path falls back to the receiving area alone.
    EXPECT_EQ((*done)["relativeDirectory"], "飞书收件/");
    EXPECT_EQ((*done)["registered"], false);
    // Nothing was written through the link either.
    EXPECT_TRUE(fs::is_empty(dir.path() / "elsewhere"));
}

}  // namespace
}  // namespace qm::bankruptcy
