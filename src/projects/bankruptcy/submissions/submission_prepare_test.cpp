/*
 * Runs the preparing of a submission from chosen files down to the journal row, then the file
 * checks on their own. The Preparation tests go through prepare() with real files in a case folder
 * and compare refusal sentences word for word; they also count journal rows, because a refusal
 * must leave none behind. The probe set in one of them changes the task while prepare() is at
 * work. The SubmissionFileChecks tests call the helpers for hashing, names and lists directly and
 * need no session or journal.
 */
#include "projects/bankruptcy/submissions/submission_prepare.h"

#include <gtest/gtest.h>

#include <functional>

#include "projects/bankruptcy/submissions/submission_test_fixture.h"
#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

struct Preparation : SubmissionFixture {};

// Joins n copies of unit, which lets a test set characters and bytes apart: repeated("债", 30000)
// is 30000 characters but 90000 bytes in UTF-8.
std::string repeated(const std::string& unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// The size limits are tested on both sides: one file of 128 MiB is prepared and one byte more is
// refused. Three files of exactly 128 MiB each pass the single limit, so their sum of 384 MiB is
// what refuses them.
TEST_F(Preparation, TheInputIsCheckedAsTheTableSays) {
    constexpr std::uint64_t MiB = 1024 * 1024;
    const std::string note_text = "请填写办理说明，且不超过 30000 字。";
    const std::string count_text = "请选择 1–50 个成果文件。";
    struct Case {
        const char* what;
        // Called inside the loop, not while the table is built: the loop empties the case folder
        // first, so files made any earlier would be deleted before prepare() saw them.
        std::function<PrepareSubmissionInput()> make;
        std::string refusal;  // empty: prepared
    };
    // The note has a limit in characters and another in bytes. 30000 times 债 is 90000 bytes and
    // passes; 30000 times 𠀀, four bytes each, keeps to the character limit but comes to 120000
    // bytes and is refused. The white-space case includes U+3000, the ideographic space, so
    // trimming has to reach beyond ASCII.
    const std::vector<Case> cases = {
        {"30000 Chinese characters", [&] { return input({file("a.txt", "甲")}, repeated("债", 30000)); }, ""},
        {"30001 characters", [&] { return input({file("a.txt", "甲")}, repeated("债", 30001)); }, note_text},
        {"120000 bytes", [&] { return input({file("a.txt", "甲")}, repeated("𠀀", 30000)); }, note_text},
        {"only white space", [&] { return input({file("a.txt", "甲")}, " \n\u3000 "); }, note_text},
        // Refused before the session is read: the session id is not even looked at.
        {"no file", [&] { auto in = input({}); in.session_id = "no-such-session"; return in; }, count_text},
        {"51 files",
         [&] {
             // Neither the paths nor the session id need to exist. Getting the count sentence
             // back, rather than one about a path or a session, shows that the number of files is
             // checked ahead of both.
             auto in = input(std::vector<std::string>(51, "/nowhere"));
             in.session_id = "no-such-session";
             return in;
         },
         count_text},
        {"128 MiB", [&] { return input({sized("big.bin", 128 * MiB)}); }, ""},
        {"one byte more", [&] { return input({sized("big.bin", 128 * MiB + 1)}); },
         "所选文件不是普通文件或超过大小上限。"},
        {"three of 128 MiB",
         [&] { return input({sized("1.bin", 128 * MiB), sized("2.bin", 128 * MiB), sized("3.bin", 128 * MiB)}); },
         "本次成果文件总大小不得超过 256 MiB。"},
        {"a link",
         [&] {
             // The link and its target both lie in the case folder and the target is a regular
             // file, so the refusal is for the link itself and not for where it leads.
             const std::string target = file("real.txt", "x");
             fs::create_symlink(target, folder / "link.txt");
             return input({(folder / "link.txt").string()});
         },
         "只能选择普通文件，不能选择目录或符号链接。"},
        {"a folder", [&] { fs::create_directories(folder / "sub"); return input({(folder / "sub").string()}); },
         "只能选择普通文件，不能选择目录或符号链接。"},
        {"two files of one name", [&] { return input({file("一/报告.docx", "a"), file("二/报告.docx", "b")}); },
         "文件名称、大小或指纹无效，且不能有同名成果文件。"},
        {"a relative path", [&] { file("a.txt", "x"); return input({"a.txt"}); },
         "请选择本机案件目录中的绝对文件路径。"},
        {"a file outside the case folder",
         [&] {
             // A regular file given by its absolute path: its place outside the case folder is the
             // one thing wrong with it.
             const fs::path outside = base / "work" / "外部.txt";
             std::ofstream(outside) << "x";
             return input({outside.string()});
         },
         "所选文件不在当前任务绑定的案件目录内。"},
        {"through a linked folder that leads outside",
         [&] {
             // Here the last part of the path is a regular file and the text of the path begins
             // with the case folder. Comparing path texts would accept it; the link in the middle
             // has to be resolved to see that it leads outside.
             fs::create_directories(base / "work" / "外部目录");
             std::ofstream(base / "work" / "外部目录" / "b.txt") << "x";
             fs::create_directory_symlink(base / "work" / "外部目录", folder / "捷径");
             return input({(folder / "捷径" / "b.txt").string()});
         },
         "所选文件不在当前任务绑定的案件目录内。"},
        {"a name of 241 bytes", [&] { return input({file(std::string(241, 'n'), "x")}); },
         "文件名称、大小或指纹无效，且不能有同名成果文件。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Counted before prepare() runs, so that a refused case can show that it added no row,
        // whatever rows earlier cases left.
        const std::int64_t before = operations();
        auto prepared = prepare(c.make());
        if (c.refusal.empty()) {
            ASSERT_TRUE(prepared) << prepared.error();
            EXPECT_EQ(prepared->state, "prepared");
            // The journal row must hold the same state and digest the caller was given, since a
            // confirmation later repeats that digest.
            EXPECT_EQ(row(prepared->operation_id, "state"), "prepared");
            EXPECT_EQ(row(prepared->operation_id, "payload_digest"), prepared->payload_digest);
        } else {
            ASSERT_FALSE(prepared);
            EXPECT_EQ(prepared.error(), c.refusal);
            EXPECT_EQ(operations(), before);
        }
    }
}

TEST_F(Preparation, ThePreviewIsBoundToTheJournaledPayload) {
    // The files are given out of order and the note has white space at both ends, so the sorting
    // and the trimming both show in the preview.
    auto prepared = prepare(input({file("乙.pdf", "bb"), file("甲.pdf", "a"), file("a.txt", "ccc")}, "  说明\n"));
    ASSERT_TRUE(prepared) << prepared.error();
    EXPECT_EQ(prepared->project_name, "甲公司破产");
    EXPECT_EQ(prepared->task_name, "债权审查");
    EXPECT_EQ(prepared->note, "说明");
    EXPECT_EQ(prepared->message, "请核对任务、说明、申报状态和文件后确认；当前尚未上传。");
    // Sorted by the names' bytes, whatever the order chosen.
    ASSERT_EQ(prepared->files.size(), 3u);
    // In UTF-8 the first bytes are 61 for a, E4 for 乙 and E7 for 甲 (hexadecimal), which gives this
    // order.
    EXPECT_EQ(prepared->files[0].name, "a.txt");
    EXPECT_EQ(prepared->files[1].name, "乙.pdf");
    EXPECT_EQ(prepared->files[2].name, "甲.pdf");
    EXPECT_EQ(prepared->files[0].sha256, core::sha256_hex("ccc"));
    // The stored JSON is parsed and hashed anew instead of trusting the row's digest column. The
    // preview, the column and the payload must agree, or a user would confirm something other than
    // what was shown.
    auto stored = parse_private_payload(row(prepared->operation_id, "payload_json"));
    ASSERT_TRUE(stored) << stored.error();
    EXPECT_EQ(submission_payload_digest(stored->payload).value(), prepared->payload_digest);
    EXPECT_EQ(stored->payload.files, prepared->files);
    // The selected paths follow the sorted order of the files, so index 0 is a.txt although it was
    // chosen last. The expected path is made canonical too, as the folder may itself be reached
    // through a link.
    EXPECT_EQ(stored->selected[0].canonical_path, fs::canonical(folder / "a.txt").string());
    EXPECT_EQ(stored->payload.task_id, "recT1");
    EXPECT_EQ(row(prepared->operation_id, "native_session_id"), session_id);
    EXPECT_EQ(row(prepared->operation_id, "task_revision"), stored->payload.source_revision.task_revision);
    // Preparing twice leaves two operations.
    auto again = prepare(input({file("a.txt", "ccc")}));
    ASSERT_TRUE(again) << again.error();
    EXPECT_NE(again->operation_id, prepared->operation_id);
}

TEST_F(Preparation, ALocalTaskSessionIsRefused) {
    const std::string local = insert_session(folder);
    // The session has a usable folder and the file lies in it, so the refusal below comes from
    // this row, with its local origin and its empty account and base URL.
    exec("INSERT INTO bankruptcy_task_sessions (session_id,installation_id,account_fingerprint,base_url,project_id,"
         "task_id,task_revision,case_id,created_at,origin) VALUES (" + q(local) + "," + q(installation) +
         ",'','','lp','lt','r'," + q(case_id) + "," + q(independent_pi::testing::kT) + ",'local')");
    auto in = input({file("a.txt", "x")});
    in.session_id = local;
    auto prepared = prepare(in);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), "本机任务的办理提交需先连接飞书。");
}

// The edit happens inside prepare(), through the probe, after the session was found in order. The
// two refusals differ by where the session then stands: still on the old revision, or already
// moved to the new one while the preparation began with the old.
TEST_F(Preparation, ATaskEditedWhileTheFilesAreHashedLeavesNoRow) {
    const auto edit_task = [&] {
        feishu["records"]["tblT"][0]["任务名称"] = "债权审查（已改）";
        save();
        later();
    };
    struct Case {
        const char* what;
        bool reopened;  // the session was opened again on the edited task meanwhile
        std::string refusal;
    };
    const std::vector<Case> cases = {
        {"the session still on the old task", false, "任务内容已变化，请从任务页重新打开并核对后继续。"},
        {"the session opened again on the edited task", true, "准备期间任务内容变化，请重新核对后准备。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The previous case's probe left the task renamed, so each case first puts the original
        // name back.
        feishu["records"]["tblT"][0]["任务名称"] = "债权审查";
        save();
        later();
        // Resolved before the probe is set, so fresh keeps the revision of the unedited task; the
        // end of the loop writes it back.
        auto fresh = resolve_submission_session(database(), locate, installation, session_id);
        ASSERT_TRUE(fresh) << fresh.error();
        set_submission_prepare_probe([&] {
            edit_task();
            if (!c.reopened) return;
            auto base_row = load_session_joined_base(database(), installation, fresh->binding);
            ASSERT_TRUE(base_row);
            // The new revision is read from the edited task, as a reopened session would have it,
            // and written to the session row. Without this write the second case would be the same
            // as the first.
            auto read = read_feishu_task_with_project(ctx, *base_row, "recP1", "recT1");
            ASSERT_TRUE(read);
            exec("UPDATE bankruptcy_task_sessions SET task_revision=" + q(read->task_revision) +
                 " WHERE session_id=" + q(session_id));
        });
        const std::int64_t before = operations();
        auto prepared = prepare(input({file("a.txt", "x")}));
        // Removed before the assertions, which can leave the test early. The probe outlives this
        // scope otherwise and would refer to locals that are gone.
        set_submission_prepare_probe(nullptr);
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error(), c.refusal);
        EXPECT_EQ(operations(), before);
        // Back to the task the session was opened on.
        exec("UPDATE bankruptcy_task_sessions SET task_revision=" + q(fresh->binding.task_revision) +
             " WHERE session_id=" + q(session_id));
    }
}

TEST(SubmissionFileChecks, HashingStopsAtItsLimit) {
    qm::testing::TempDir dir;
    const fs::path p = dir.path() / "f.bin";
    std::ofstream(p, std::ios::binary) << std::string(100, 'x');
    struct Case {
        std::uint64_t limit;
        std::string refusal;
    };
    // The limit is inclusive: the file's 100 bytes pass with a limit of 100 and are refused with
    // 99.
    for (const Case& c : std::vector<Case>{{100, ""}, {99, "所选文件类型无效或超过安全大小。"}}) {
        base::testing::LogMark mark;
        auto hashed = hash_file_within_limit(p, c.limit);
        if (c.refusal.empty()) {
            ASSERT_TRUE(hashed) << hashed.error();
            // The result pairs the number of bytes read with their SHA-256 in hex.
            EXPECT_EQ(hashed->first, 100u);
            EXPECT_EQ(hashed->second, core::sha256_hex(std::string(100, 'x')));
            EXPECT_TRUE(mark.lines_with("[bankruptcy] remote_error").empty());
        } else {
            ASSERT_FALSE(hashed);
            EXPECT_EQ(hashed.error(), c.refusal);
            // Its sentence is in the diagnostic log as well.
            EXPECT_EQ(mark.lines_with("[bankruptcy] remote_error message=" + c.refusal).size(), 1u);
        }
    }
}

TEST(SubmissionFileChecks, ResultFileNames) {
    // The limit of 240 counts bytes: 237 times a plus 甲, three bytes in UTF-8, is exactly 240 and
    // passes. Both kinds of slash are refused, as are control characters, including U+0085, which
    // lies outside ASCII, and 7F. The byte FF cannot occur in UTF-8.
    const std::pair<std::string, bool> cases[] = {
        {std::string(240, 'a'), true}, {std::string(240 - 3, 'a') + "甲", true}, {std::string(241, 'a'), false},
        {"", false},  {"a/b", false}, {"a\\b", false}, {"a\tb", false}, {"a\u0085b", false}, {"a\x7f", false},
        {"报告.docx", true}, {std::string("a\xff"), false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(is_valid_result_file_name(name).has_value(), valid) << name;
}

TEST(SubmissionFileChecks, FileListLimits) {
    const std::string sha(64, 'a');
    // An empty digest argument means the valid default, so an empty digest itself cannot be tried
    // through this helper.
    const auto f = [&](std::string name, std::uint64_t size, std::string digest = "") {
        return PreparedFile{std::move(name), size, digest.empty() ? sha : digest};
    };
    const std::string bad = "文件名称、大小或指纹无效，且不能有同名成果文件。";
    struct Case {
        const char* what;
        std::vector<PreparedFile> files;
        std::string refusal;
    };
    // 134217728 bytes are 128 MiB; two such files make exactly 256 MiB and are allowed, and a
    // third of one byte goes over the total. Digests have to be 64 hex digits in lower case. The
    // two files named a differ in size, so the name alone makes them duplicates.
    const std::vector<Case> cases = {
        {"two of 128 MiB", {f("a", 134217728), f("b", 134217728)}, ""},
        {"none", {}, "每次提交须选择 1–50 个成果文件。"},
        {"a name twice", {f("a", 1), f("a", 2)}, bad},
        {"an upper-case digest", {f("a", 1, std::string(64, 'A'))}, bad},
        {"a short digest", {f("a", 1, std::string(63, 'a'))}, bad},
        {"one file too large", {f("a", 134217729)}, bad},
        {"256 MiB and a byte", {f("a", 134217728), f("b", 134217728), f("c", 1)}, "本次成果文件总大小不得超过 256 MiB。"},
    };
    for (const Case& c : cases) {
        auto ok = validate_prepared_files(c.files);
        if (c.refusal.empty()) {
            EXPECT_TRUE(ok) << c.what;
        } else {
            // error() may be read only when there is no value; an unexpected success becomes an
            // empty text, which then differs from the refusal.
            EXPECT_EQ(ok ? std::string() : ok.error(), c.refusal) << c.what;
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
