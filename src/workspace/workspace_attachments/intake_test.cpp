/*
 * Puts real files, PDFs and pipes on disk, runs them through the intake, and compares the answer
 * with the database rows, the derived text files, the progress events and the worker starts. The
 * fixture supplies the database, the workspaces, the event hub and the launcher. A hash probe
 * makes a run sequential, while runs without one use the intake's own threads. The failure tests
 * are about those threads: files worked ahead of a failure must leave no text behind.
 */
#include "workspace/workspace_attachments/intake.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include "foundation/core/fs.h"
#include "documents/pdf/pdf_test_support.h"
#include "workspace/workbench/folders.h"
#include "workspace/workspace_attachments/attachment_test_support.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;
using qm::testing::write_file;
using testing::AttachmentFixture;

// Changes one file after every read of it, so no hash of it holds still.
class ChangingFile final : public materials::HashProbe {
public:
    explicit ChangingFile(std::string name) : name_(std::move(name)) {}
    void before_read(const fs::path& path, uint8_t) override {
        if (path.filename() != name_) ++reads;
    }
    void after_read(const fs::path& path, uint8_t) override {
        if (path.filename() != name_) return;
        // Appending alters size and contents after the hashing has read them, so a repeated read
        // finds a different file.
        std::ofstream(path, std::ios::app) << "又改了一笔";
    }
    int reads = 0;

private:
    std::string name_;
};

// Lines of a judgment, each its own, as a text layer holds them.
std::string judgment_lines(int lines) {
    // The number makes each line differ, since tidying folds long runs of identical lines. It also
    // gives the first test something to search for: six lines end with 第6条.
    std::string out;
    for (int i = 1; i <= lines; ++i)
        out += "第" + std::to_string(i) + "条 本院认为，被告应当按照合同约定向原告支付货款及逾期付款利息。\n";
    return out;
}

class AttachmentIntakeTest : public AttachmentFixture {
protected:
    // The lawyer's folder: a text PDF, a scan, a PDF with a doubtful text
    // layer, a recording, a note, a two-character Markdown file, a named
    // pipe, a file that keeps changing, and the junk that systems leave.
    fs::path build_folder() {
        const fs::path root = dir.path() / "picked" / "卷宗";
        fs::create_directories(root / "一审");
        pdf::testing::write_test_pdf(root / "一审" / "起诉状.pdf",
                                     {{595, 842, judgment_lines(6)}, {595, 842, judgment_lines(6)}});
        pdf::testing::write_test_pdf(root / "一审" / "扫描件.pdf", {{595, 842, "", true, 1.0}});
        // The doubtful layer: its text as a reader gives it, with the boxes a
        // scan's hidden OCR layer leaves for check marks.
        write_file(root / "可疑.pdf", "%PDF-1.4\n");
        // The file on disk is only a PDF header; its text comes from this entry, keyed by file
        // name.
        overrides->by_file_name["可疑.pdf"] =
            materials::ExtractedText{judgment_lines(8) + "性别：男□ 女□ 住所：□□□□", "pdftotext", 1};
        // The literal is split because a hex escape takes in every hex digit after it, and the f
        // of ftyp is one. The explicit length 12 keeps the leading zero bytes, at which a plain C
        // string would end.
        write_file(root / "录音.m4a", std::string("\0\0\0\x20" "ftypM4A ", 12) + std::string(64, '\x01'));
        write_file(root / "笔记.txt", "委托人陈述：借款十万元已于去年到期，对方一直未还。");
        write_file(root / "摘要.md", "借款");
        write_file(root / "变化.txt", "这份文件在读的时候一直被改写，没有一个稳定的结果。");
        // EXPECT and not ASSERT, which cannot be used in a function that returns a value. An
        // ordinary open of a pipe with no writer would block, so this entry would hang a careless
        // reader.
        EXPECT_EQ(::mkfifo((root / "管道.txt").c_str(), 0600), 0);
        write_file(root / ".DS_Store", "x");
        write_file(root / "__MACOSX" / "._起诉状.pdf", "x");
        write_file(root / "__MACOSX" / "x.pdf", "x");
        return root;
    }

    // The pointers are borrowed from the fixture, so the result must not outlive it. Passing a
    // probe makes crew_size return 0: each file is then worked on the calling thread when it is
    // taken. Without a probe, one to four threads work ahead.
    AttachmentIntake intake(materials::HashProbe* probe = nullptr) {
        AttachmentIntake i;
        i.pool = &database().pool();
        i.paths = &paths;
        i.extraction = port.get();
        i.events = hub.get();
        i.worker = launcher.get();
        i.hash_probe = probe;
        return i;
    }

    // COALESCE turns SQL NULL into a visible marker, distinct from an empty string. The column
    // name is pasted into the statement unquoted, so pass fixed names only.
    std::string row_text(const std::string& id, const std::string& column) {
        return text("SELECT COALESCE(" + column + ", '<null>') FROM workspace_attachments WHERE id = " + q(id));
    }
};

TEST_F(AttachmentIntakeTest, APickedFolderBecomesRowsAndSkippedPathsWithTheirReasons) {
    const std::string ws = standalone_workspace();
    const fs::path root = build_folder();
    const fs::path picked = dir.path() / "picked";
    ::mkfifo((picked / "直接管道").c_str(), 0600);
    write_file(picked / "desktop.ini", "[.ShellClassInfo]");
    ChangingFile changing("变化.txt");
    // The picks overlap: the note and the short Markdown file come both by themselves and with
    // their folder. Sorting by path brings equal candidates together, and one of each is kept. Two
    // junk files are picked directly to show that this does not let them in.
    auto done = add_workspace_attachments(intake(&changing), space, ws,
                                          {root.string(), (root / "笔记.txt").string(), (picked / "不存在.pdf").string(),
                                           (picked / "直接管道").string(), (picked / "desktop.ini").string(),
                                           (root / "__MACOSX" / "x.pdf").string(), (root / "摘要.md").string()},
                                          std::nullopt);
    ASSERT_TRUE(done) << done.error();
    const core::Json result = core::encode_json(*done);

    struct Added {
        const char* label;
        const char* status;
        bool derived;
        std::optional<std::string> error;
    };
    const Added expected[] = {
        {"一审/扫描件.pdf", "queued", false, std::nullopt},
        {"一审/起诉状.pdf", "ready", true, std::nullopt},
        {"可疑.pdf", "review", true, "[direct_text_quality:suspect] 文字层质量可疑，建议重新识别"},
        {"录音.m4a", "unsupported", false, std::nullopt},
        {"笔记.txt", "ready", true, std::nullopt},
    };
    ASSERT_EQ(result["added"].size(), std::size(expected)) << result.dump(1);
    for (const auto& e : expected) {
        const core::Json* a = added_named(result, e.label);
        ASSERT_NE(a, nullptr) << e.label << result.dump(1);
        EXPECT_EQ((*a)["extractionStatus"], e.status) << e.label << ": " << row_text((*a)["id"], "last_error");
        EXPECT_EQ((*a)["hasDerivedText"], e.derived) << e.label;
        EXPECT_EQ((*a)["accessState"], "accessible");
        // The public error is narrower than the row's last_error: the scan and the recording have
        // text stored there too, yet only the doubtful PDF shows a message.
        EXPECT_EQ((*a)["lastError"], e.error ? core::Json(*e.error) : core::Json(nullptr)) << e.label;
    }
    // Intake order is path order, component by component.
    EXPECT_EQ(result["added"][0]["displayName"], "一审/扫描件.pdf");

    // The two pipes are refused at different steps. The one picked directly fails the file type
    // check in expand_attachment_selection; the one inside the folder comes through the walk and
    // is refused by the hashing.
    const std::pair<const char*, const char*> skipped[] = {
        {"摘要.md", "内容过短已跳过（不足 10 个字）"},
        {"管道.txt", "来源文件读取失败"},
        {"变化.txt", "来源文件在 hash 期间持续变化，已丢弃不稳定结果"},
        {"直接管道", "所选路径不是文件或文件夹"},
    };
    for (const auto& [label, reason] : skipped) EXPECT_EQ(skip_reason(result, label), reason) << label << result.dump(1);
    EXPECT_EQ(skip_reason(result, "不存在.pdf"), "无法解析材料路径:No such file or directory (os error 2)");
    for (const char* junk : {".DS_Store", "__MACOSX", "desktop.ini", "._"})
        EXPECT_FALSE(listed_anywhere(result, junk)) << junk;
    // The note picked twice is one attachment; the short Markdown is in no row.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE workspace_id = " + q(ws)), 5);
    EXPECT_FALSE(fs::exists(paths.source_views_dir / "workspace-attachments" / ws / "摘要.md"));

    // What the rows hold.
    const std::string scan = (*added_named(result, "一审/扫描件.pdf"))["id"];
    // The row's own status is needs_ocr; the queued status in the answer is worked out from that
    // together with last_error, which carries this marker.
    EXPECT_TRUE(row_text(scan, "last_error").starts_with("[workspace_ocr:queued] ")) << row_text(scan, "last_error");
    EXPECT_EQ(row_text((*added_named(result, "录音.m4a"))["id"], "last_error"), "audio_transcription_pending");
    const std::string pdf = (*added_named(result, "一审/起诉状.pdf"))["id"];
    // Compared through fs::canonical because the intake stores what realpath gives, and the
    // temporary folder may itself lie behind a symbolic link.
    EXPECT_EQ(row_text(pdf, "canonical_path"), (fs::canonical(root) / "一审" / "起诉状.pdf").string());
    EXPECT_EQ(row_text(pdf, "source_path"), row_text(pdf, "canonical_path"));
    EXPECT_EQ(row_text(pdf, "filename"), "起诉状.pdf");
    EXPECT_TRUE(row_text(pdf, "file_identity").starts_with("linux:"));
    EXPECT_EQ(row_text(pdf, "derived_text_ref"), "workspace-attachments/" + ws + "/" + pdf + ".md");
    const std::string derived = core::read_file(paths.source_views_dir / row_text(pdf, "derived_text_ref")).value();
    EXPECT_NE(derived.find("第6条 本院认为"), std::string::npos) << derived;
    EXPECT_EQ(row_text(pdf, "derived_text_sha256"), core::sha256_hex(derived));

    // One event and one worker start, for the scan only.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "workbench-attachment-progress");
    EXPECT_EQ(events[0].second.dump(),
              core::Json({{"workspaceId", ws}, {"attachmentId", scan}, {"status", "queued"}, {"error", nullptr}}).dump());
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(launcher->started[0].attachment_id, scan);
    EXPECT_EQ(launcher->started[0].data_space_id, space);
    EXPECT_FALSE(launcher->started[0].remove_watermark);
    EXPECT_TRUE(launcher->started[0].principal_id.empty());

    // The same folder again: everything attached is there already; the
    // file that has stopped changing comes in now.
    auto again = add_workspace_attachments(intake(), space, ws, {root.string()}, std::nullopt);
    // This run has no probe, so nothing alters 变化.txt between reads and its hash holds still.
    ASSERT_TRUE(again);
    ASSERT_EQ(again->added.size(), 1u);
    EXPECT_EQ(again->added[0].display_name, "变化.txt");
    const core::Json second = core::encode_json(*again);
    // The unsupported recording and the queued scan count as attached as well: the duplicate query
    // looks at the path and removed_at, not at the status.
    for (const auto& e : expected) EXPECT_EQ(skip_reason(second, e.label), "该材料已经在当前工作区") << e.label;
}

TEST_F(AttachmentIntakeTest, AWorkspaceThatTakesNoAttachmentsIsRefusedBeforeAnyPathIsRead) {
    const fs::path root = build_folder();
    // No file bears this name, so the probe changes nothing and serves as a counter of reads.
    ChangingFile probe("none");
    const std::string ws = case_workspace("litigation");
    auto refused = add_workspace_attachments(intake(&probe), space, ws, {root.string()}, std::nullopt);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "工作区不存在、已归档或不允许挂工作区材料");
    // Both counters at zero show that no file was hashed or probed: the intake checks the
    // workspace before it expands the picked paths.
    EXPECT_EQ(probe.reads, 0);
    EXPECT_EQ(port->calls, 0);
    EXPECT_TRUE(events.empty());
    // A consultation case's workspace takes them.
    auto taken = add_workspace_attachments(intake(), space, case_workspace("consultation"),
                                           {(root / "笔记.txt").string()}, std::nullopt);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(taken->added.size(), 1u);
}

TEST_F(AttachmentIntakeTest, TheCommandAnswersInOrderAndFilesRowsIntoTheTargetFolder) {
    const std::string ws = standalone_workspace();
    auto empty = add(ws, {});
    ASSERT_TRUE(empty.ok()) << empty.body();
    EXPECT_EQ(empty.body(), R"({"added":[],"skipped":[]})");
    // An unknown target folder is refused even with nothing to add.
    auto no_folder = add(ws, {}, core::new_uuid_v4());
    // The folder is checked after the files and whatever their number, so an empty selection still
    // reaches that check.
    EXPECT_FALSE(no_folder.ok());

    auto target = workbench::create_workspace_folder(database().pool(), space, ws, std::nullopt, "证据");
    ASSERT_TRUE(target) << target.error();
    const fs::path root = dir.path() / "picked" / "往来";
    write_file(root / "微信" / "聊天记录.txt", "对方承认借款，并承诺下月还清全部本金。");
    auto answer = add(ws, {root}, target->id);
    ASSERT_TRUE(answer.ok()) << answer.body();
    const core::Json& added = (*answer.json())["added"];
    ASSERT_EQ(added.size(), 1u);
    // The label starts below the picked folder, so 往来 is absent and 微信 remains; that remaining
    // part names the sub-folder made under the target.
    EXPECT_EQ(added[0]["displayName"], "微信/聊天记录.txt");
    std::vector<std::string> keys;
    for (const auto& [k, v] : added[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "displayName", "accessState", "hasDerivedText",
                                               "extractionStatus", "lastError"}));
    // Placed in a sub-folder "微信" made under the target.
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_folder_items i JOIN workspace_folders f ON f.id = i.folder_id "
                    "WHERE i.item_kind = 'source' AND i.item_id = " + q(added[0]["id"].get<std::string>()) +
                    " AND f.name = '微信' AND f.parent_folder_id = " + q(target->id)),
              1);
    // No queued row: no event.
    EXPECT_TRUE(events.empty());
}

TEST_F(AttachmentIntakeTest, AFailedInsertLeavesNoDerivedTextAndKeepsTheRowsBeforeIt) {
    const std::string ws = standalone_workspace();
    const fs::path a = dir.path() / "picked" / "a借条.txt", b = dir.path() / "picked" / "b收条.txt";
    write_file(a, "今借到张三人民币十万元整，一年内归还。");
    write_file(b, "今收到李四归还的借款五万元整，余款另行约定。");
    // The second row is refused by the database, as the unique index refuses
    // a path another intake took first.
    exec("CREATE TRIGGER refuse_second_receipt BEFORE INSERT ON workspace_attachments WHEN NEW.filename = 'b收条.txt' "
         "BEGIN SELECT RAISE(ABORT, 'taken'); END");
    // By the time the insert of b is refused, its derived text is already on disk, so the intake
    // has to remove that file. RAISE(ABORT) undoes only the failing statement, and each row is its
    // own statement outside a transaction, so a stays.
    auto failed = add_workspace_attachments(intake(), space, ws, {a.string(), b.string()}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("保存工作区附件失败:") && failed.error().ends_with("taken")) << failed.error();
    const std::string kept = text("SELECT id FROM workspace_attachments WHERE filename = 'a借条.txt'");
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator(paths.source_views_dir / "workspace-attachments" / ws))
        files.push_back(e.path().filename().string());
    EXPECT_EQ(files, std::vector<std::string>{kept + ".md"});
    EXPECT_TRUE(events.empty());
}

TEST_F(AttachmentIntakeTest, AFolderOfManyFilesKeepsEveryRowBeforeAFailureAndTheRestCanBeAddedAgain) {
    const std::string ws = standalone_workspace();
    const fs::path root = dir.path() / "picked" / "笔记";
    constexpr int kFiles = 150;
    // Three digits make path order equal number order: 7 gives 笔记007.txt, and without the padding
    // 笔记100 would come before 笔记99. Above 999 the subtraction would wrap round, so kFiles must
    // stay within three digits.
    auto name = [](int n) {
        std::string digits = std::to_string(n);
        return "笔记" + std::string(3 - digits.size(), '0') + digits + ".txt";
    };
    for (int n = 1; n <= kFiles; ++n)
        write_file(root / name(n), "第" + std::to_string(n) + "次会见记录：委托人陈述借款经过及还款承诺。");
    exec("CREATE TRIGGER refuse_hundredth BEFORE INSERT ON workspace_attachments WHEN NEW.filename = '" + name(100) +
         "' BEGIN SELECT RAISE(ABORT, 'taken'); END");
    // With four threads the crew works up to eight files ahead. When number 100 (index 99) is
    // taken, 101 to 108 may be worked already with their texts on disk; the intake stops the
    // threads and removes what those files left.
    auto failed = add_workspace_attachments(intake(), space, ws, {root.string()}, std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().ends_with("taken")) << failed.error();
    // The 99 files before the refused one are rows, each with its derived
    // text; nothing of the others is left on disk.
    auto derived_files = [&] {
        std::set<std::string> files;
        for (const auto& e : fs::directory_iterator(paths.source_views_dir / "workspace-attachments" / ws))
            files.insert(e.path().filename().string());
        return files;
    };
    auto row_files = [&] {
        std::set<std::string> files;
        for (int n = 1; n <= kFiles; ++n) {
            // The inner SELECT gives NULL when the file has no row, which COALESCE turns into an
            // empty string; such files are left out below.
            const std::string id = text("SELECT COALESCE((SELECT id FROM workspace_attachments WHERE filename = '" +
                                        name(n) + "'), '')");
            if (!id.empty()) files.insert(id + ".md");
        }
        return files;
    };
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE workspace_id = " + q(ws)), 99);
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE filename >= '" + name(100) + "'"), 0);
    // Equality rules out both a text without a row and a row without its text.
    EXPECT_EQ(derived_files(), row_files());

    exec("DROP TRIGGER refuse_hundredth");
    auto again = add_workspace_attachments(intake(), space, ws, {root.string()}, std::nullopt);
    ASSERT_TRUE(again) << again.error();
    // 150 files less the 99 kept leaves 51; index 0 is number 100 and index 50 is number 150.
    ASSERT_EQ(again->added.size(), 51u);
    for (std::size_t i = 0; i < again->added.size(); ++i)
        EXPECT_EQ(again->added[i].display_name, name(100 + static_cast<int>(i)));
    EXPECT_EQ(again->skipped.size(), 99u);
    for (const auto& s : again->skipped) EXPECT_EQ(s.reason, "该材料已经在当前工作区") << s.display_name;
    EXPECT_EQ(count("SELECT COUNT(*) FROM workspace_attachments WHERE workspace_id = " + q(ws) +
                    " AND extraction_status = 'ready'"),
              kFiles);
    EXPECT_EQ(derived_files(), row_files());
    EXPECT_EQ(row_files().size(), static_cast<std::size_t>(kFiles));
}

// A reader that faults on one file, once the file after it has been read
// (the intake works a few files ahead of the one it writes).
class FaultingReader final : public materials::MaterialExtractionPort {
public:
    // The inner reader is held by reference and must outlive this object. Both names are plain
    // file names, as the intake passes them.
    FaultingReader(const materials::MaterialExtractionPort& inner, std::string faulting, std::string after)
        : inner_(inner), faulting_(std::move(faulting)), after_(std::move(after)) {}
    materials::DirectExtractionOutcome read_material_text(const fs::path& path, std::string_view name) const override {
        return inner_.read_material_text(path, name);
    }
    materials::DirectExtractionOutcome read_material_text_with_options(const fs::path& path, std::string_view name,
                                                                       uint32_t options) const override {
        // Waiting here makes sure that a later file is in the crew's hands when the throw comes.
        // Without the wait this file could fail first, and there might be nothing to clean up.
        if (name == faulting_) {
            std::unique_lock lock(mu_);
            // Bounded, so that a machine with one worker thread still ends.
            cv_.wait_for(lock, std::chrono::seconds(30), [&] { return after_read_; });
            throw std::runtime_error("读取器故障");
        }
        auto out = inner_.read_material_text_with_options(path, name, options);
        // Signalled once the read has finished, not once the derived text is written. The intake
        // still finds that text, since stopping the crew joins the threads before the outcomes are
        // collected.
        if (name == after_) {
            std::lock_guard lock(mu_);
            after_read_ = true;
            cv_.notify_all();
        }
        return out;
    }

private:
    const materials::MaterialExtractionPort& inner_;
    std::string faulting_, after_;
    // Mutable because the reader's methods are const, though several crew threads share this
    // state; the mutex guards the flag.
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    mutable bool after_read_ = false;
};

TEST_F(AttachmentIntakeTest, AFileWhoseWorkThrowsLeavesNoDerivedTextOfTheFilesWorkedAheadOfIt) {
    const std::string ws = standalone_workspace();
    const fs::path root = dir.path() / "picked" / "会见";
    for (int n = 1; n <= 8; ++n)
        write_file(root / ("会见" + std::to_string(n) + ".txt"),
                   "第" + std::to_string(n) + "次会见记录：委托人陈述借款经过及还款承诺。");
    // Files 1 and 2 can finish, 3 throws, and 4 is worked ahead on another thread.
    FaultingReader reader(*port, "会见3.txt", "会见4.txt");
    AttachmentIntake faulting = intake();
    faulting.extraction = &reader;
    // The exception starts on a crew thread, is stored there, and is thrown again by take when the
    // turn comes to index 2. The intake then removes the texts from index 3 on and passes the
    // exception to the caller.
    EXPECT_THROW((void)add_workspace_attachments(faulting, space, ws, {root.string()}, std::nullopt), std::runtime_error);
    // The two files before the faulting one are rows with their texts; no
    // other text is left.
    std::set<std::string> rows, files;
    for (int n = 1; n <= 8; ++n) {
        const std::string id = text("SELECT COALESCE((SELECT id FROM workspace_attachments WHERE filename = '会见" +
                                    std::to_string(n) + ".txt'), '')");
        if (!id.empty()) rows.insert(id + ".md");
    }
    for (const auto& e : fs::directory_iterator(paths.source_views_dir / "workspace-attachments" / ws))
        files.insert(e.path().filename().string());
    EXPECT_EQ(rows.size(), 2u);
    EXPECT_EQ(files, rows);
}

}  // namespace
}  // namespace qm::workspace_attachments
