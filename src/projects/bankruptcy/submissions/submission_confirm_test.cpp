/*
 * Runs the confirmation of a prepared submission against a fake Feishu command line and a real
 * business database, then compares the receipt, the stored operation row and what the fake has
 * kept. A typical test prepares files, installs a probe that the confirmation calls at named
 * stages such as "sealed" and "uploading", and uses it to change the task, the user, the record or
 * the process in mid-run. The probe is set through a free function, so it outlives a test unless
 * teardown clears it. Later tests cut the list of CLI runs at the writes to count repeated reads,
 * and kill a forked child in mid-upload to see what its row still blocks. The last test sends
 * malformed arguments through the command table.
 */
#include "projects/bankruptcy/submissions/submission_confirm.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "projects/bankruptcy/submissions/submission_reconcile.h"
#include "foundation/base/log_test_support.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"
#include "foundation/core/hash.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

// One progress call kept as a value, so a whole run can be compared with an expected sequence in
// one assertion. The defaulted equality covers the step and both counts.
struct Event {
    std::string step;
    unsigned done, total;
    bool operator==(const Event&) const = default;
};
// GoogleTest prints a failed comparison through this operator, so a difference reads as "上传附件 2/3"
// and not as raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& e) {
    return out << e.step << " " << e.done << "/" << e.total;
}

// Records the progress of a run beside the fake's own state. The members are shared by the run and
// the test body: the callback fills events while confirm is running, and the test reads them after
// it has returned.
struct Confirmation : SubmissionFixture {
    std::mutex mu;
    std::vector<Event> events;
    // The step arrives as a view and is copied into a string, because the event is read long after
    // the call that delivered it. The lock keeps the vector whole if calls come from more than one
    // thread.
    SubmissionProgress progress = [this](std::string_view step, unsigned done, unsigned total) {
        std::lock_guard held(mu);
        events.push_back(Event{std::string(step), done, total});
    };

    void TearDown() override {
        // Probes capture the fixture or locals of a test by reference. One left installed would be
        // called by the next test's confirmation with those objects gone.
        set_submission_confirm_probe(nullptr);
        SubmissionFixture::TearDown();
    }
    // GoogleTest's fatal assertions need a function returning void, so a failed preparation is
    // recorded with EXPECT and an empty preview is handed back.
    SubmissionPreview prepared(std::vector<std::string> files) {
        auto p = prepare(input(std::move(files)));
        EXPECT_TRUE(p) << p.error();
        return p.value_or(SubmissionPreview{});
    }
    // Takes id and digest straight from the preview. Tests that need a wrong id, a wrong digest or
    // no progress callback call confirm_submission themselves.
    std::expected<SubmissionReceipt, std::string> confirm(const SubmissionPreview& p) {
        return confirm_submission(database(), locate, installation, p.operation_id, p.payload_digest, progress);
    }
    // Sets one field of the stored submissions record as the first file goes up.
    void edit_record_when_uploading(std::string field, Json value) {
        // Field and value are captured by copy, since the probe fires during a later confirm, when
        // this function's parameters no longer exist.
        set_submission_confirm_probe([this, field, value](std::string_view stage, std::size_t i) {
            if (stage != "uploading" || i != 0) return;
            // The base is read at this moment because the new record exists only after the
            // creation. Writing back a copy taken earlier would drop it. Index 0 is the new record
            // as long as the table was empty before the run.
            Json base = stored_base();
            base["records"]["tblS"][0][field] = value;
            fake.base(token, base);
        });
    }
    // Gives the uploaded names in order, taking what follows the first tab of each log line. A
    // line with no tab is kept whole, because npos + 1 wraps to 0. A missing log gives an empty
    // list, which reads as nothing uploaded.
    std::vector<std::string> uploads() const {
        std::vector<std::string> out;
        std::ifstream in(fake.state() / "uploads.log");
        for (std::string line; std::getline(in, line);) out.push_back(line.substr(line.find('\t') + 1));
        return out;
    }
};

TEST_F(Confirmation, ThreeFilesAreSubmittedAndReadBack) {
    // The three contents differ, so the files have different fingerprints and a mix-up between
    // them would show in the read-back.
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙乙"), file("c.txt", "丙丙丙")});
    auto receipt = confirm(preview);
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(receipt->state, "succeeded") << receipt->message;
    EXPECT_EQ(receipt->verified_files, 3u);
    EXPECT_EQ(receipt->total_files, 3u);
    // Each upload reports twice, with the count before it and the count after it: 0 and 1, 1 and
    // 2, 2 and 3. That is why 1/3 and 2/3 stand twice in a row. The content check runs inside the
    // read-back, so its four events lie between 回读核验 0/1 and 1/1.
    const std::vector<Event> expected = {
        {"核对提交范围", 0, 1}, {"核对本机文件", 0, 3}, {"写入记录", 0, 1}, {"写入记录", 1, 1},
        {"上传附件", 0, 3},     {"上传附件", 1, 3},     {"上传附件", 1, 3}, {"上传附件", 2, 3},
        {"上传附件", 2, 3},     {"上传附件", 3, 3},     {"回读核验", 0, 1}, {"核验附件内容", 0, 3},
        {"核验附件内容", 1, 3}, {"核验附件内容", 2, 3}, {"核验附件内容", 3, 3}, {"回读核验", 1, 1},
        {"提交核对结束", 3, 3}};
    EXPECT_EQ(events, expected);

    const Json records = submissions();
    ASSERT_EQ(records.size(), 1u);
    const Json& r = records[0];
    EXPECT_EQ(r["操作标识"], preview.operation_id);
    EXPECT_EQ(r["所属任务"], Json::parse(R"([{"id":"recT1"}])"));
    EXPECT_EQ(r["办理说明"], "已完成债权审查。");
    EXPECT_EQ(r["本次申报状态"], Json::array({"已完成"}));
    EXPECT_EQ(r["实际提交人"][0]["id"], "ou_alice");
    EXPECT_EQ(r["确认载荷摘要"], preview.payload_digest);
    // Compared as text: the cell holds the very string prepared_files_json builds, so a change in
    // key names or file order there shows up here.
    EXPECT_EQ(r["文件指纹"], prepared_files_json(preview.files).value());
    EXPECT_EQ(r["提交账号指纹"], alice);
    EXPECT_TRUE(r.contains("确认时间") && r.contains("来源版本"));
    EXPECT_EQ(r["核验状态"], Json::array({"完整"}));
    // The verification is stored as JSON text in one cell and has to be parsed before its members
    // can be compared.
    const Json verification = Json::parse(r["核验回执"].get<std::string>());
    EXPECT_EQ(verification["payloadDigest"], preview.payload_digest);
    EXPECT_EQ(verification["attachments"].size(), 3u);
    EXPECT_EQ(uploads(), (std::vector<std::string>{"a.txt", "b.txt", "c.txt"}));

    EXPECT_EQ(row(preview.operation_id, "state"), "succeeded");
    // The local row and the shared record must name each other: the record carries the operation
    // id, and the row carries the record id that later checks look up.
    EXPECT_EQ(row(preview.operation_id, "remote_record_id"), r["record_id"].get<std::string>());
    // Confirming again answers what is stored and sends nothing.
    auto again = confirm(preview);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->message, "此操作已处理或结果待核对；不会重复创建或上传，请核对原操作。");
    EXPECT_EQ(submissions().size(), 1u);
}

// The cases share one prepared operation. This works because a refusal must leave the row at
// "prepared" and the table empty, which the loop asserts after each case, so the next case starts
// from the same state.
TEST_F(Confirmation, AdmissionRefusalsChangeNothing) {
    const auto preview = prepared({file("a.txt", "甲")});
    struct Case {
        const char* what;
        std::string operation_id, digest;
        std::string refusal;
        // Whether a progress step is reported before the refusal. Malformed arguments are turned
        // away before the first step, while a wrong digest or an unknown operation is found after
        // progress has begun.
        bool any_event;
    };
    std::string upper = preview.payload_digest;
    // The cast to unsigned char is needed because toupper is undefined for a negative char value.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string other = preview.payload_digest;
    // Changes one digit and keeps the form valid: a digest starting with 0 now starts with 1, and
    // any other start becomes 0. The refusal therefore comes from the comparison and not from the
    // format check.
    other[0] = other[0] == '0' ? '1' : '0';
    const std::vector<Case> cases = {
        {"an upper-case digest", preview.operation_id, upper, "操作标识或确认摘要无效。", false},
        {"an operation id with a space", "a b", preview.payload_digest, "操作标识或确认摘要无效。", false},
        {"another digest", preview.operation_id, other, "确认内容已变化，请重新查看预览。", true},
        {"an operation of no row", "op-none", preview.payload_digest, "本机没有这个待确认操作，请使用原操作标识核对。", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        events.clear();
        auto receipt = confirm_submission(database(), locate, installation, c.operation_id, c.digest, progress);
        ASSERT_FALSE(receipt);
        EXPECT_EQ(receipt.error(), c.refusal);
        EXPECT_EQ(events.empty(), !c.any_event);
        EXPECT_EQ(row(preview.operation_id, "state"), "prepared");
        EXPECT_TRUE(submissions().empty());
    }
}

TEST_F(Confirmation, ASecondConfirmWhileTheFirstRunsIsRefused) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙")});
    // The outer optional tells whether the probe got to run the second confirmation at all; the
    // inner value is that confirmation's answer.
    std::optional<std::expected<SubmissionReceipt, std::string>> second;
    // The second confirmation runs on the first one's thread, inside its upload stage. It has to
    // be refused at once, since waiting for the first to finish would never end.
    set_submission_confirm_probe([&](std::string_view stage, std::size_t i) {
        // Without the test on second, a nested confirmation that got as far as an upload would
        // call this same probe again.
        if (stage == "uploading" && i == 0 && !second)
            second = confirm_submission(database(), locate, installation, preview.operation_id,
                                        preview.payload_digest, nullptr);
    });
    auto first = confirm(preview);
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ(first->state, "succeeded") << first->message;
    ASSERT_TRUE(second);
    ASSERT_FALSE(*second);
    EXPECT_EQ(second->error(), "该任务或操作正在处理，请等待当前回执。");
    EXPECT_EQ(submissions().size(), 1u);
}

// Covers where a confirmation can end other than in success. The distinction to keep is between
// "failed", where nothing was written and a retry is possible, "unknown", where a record may
// exist, and "conflict", where a record exists but differs from what was confirmed.
TEST_F(Confirmation, OutcomesOfTheRemoteWrite) {
    const Json create = {"base", "+record-batch-create"};
    struct Case {
        const char* what;
        // Runs after the preparation and before the confirmation, so what it changes is news to
        // the confirmation.
        std::function<void(Confirmation&, const SubmissionPreview&)> before;
        std::string state, message;
        std::size_t records;  // submissions records afterwards
        // The default of -1 leaves the log lines uncounted. The cases where the creation call
        // itself goes wrong expect exactly one.
        int create_failure_lines = -1;  // "[bankruptcy] create_failure" lines, when counted
    };
    const std::vector<Case> cases = {
        {"a file changed after preparing",
         [](Confirmation& t, const SubmissionPreview&) { t.file("a.txt", "甲改"); }, "failed",
         "所选文件已变化，请重新准备并确认。", 0},
        // Sealing large files takes a while: the task is read from Feishu again after it.
        {"the task edited while the files were sealed",
         [](Confirmation& t, const SubmissionPreview&) {
             // The probe outlives this lambda but not the fixture, so it captures the fixture
             // reference and nothing local.
             set_submission_confirm_probe([&t](std::string_view stage, std::size_t) {
                 if (stage != "sealed") return;
                 Json base = t.stored_base();
                 base["records"]["tblT"][0]["任务名称"] = "债权审查（改）";
                 t.fake.base(t.token, base);
             });
         },
         "failed", "任务会话或来源版本变化，未执行远端写入。", 0},
        {"a record of that operation already present",
         [](Confirmation& t, const SubmissionPreview& p) {
             // Puts a record with the same operation id in place beforehand. The confirmation may
             // not create a second one, and the count of 1 afterwards shows that it did not.
             t.feishu["records"]["tblS"].push_back({{"record_id", "recOld"}, {"操作标识", p.operation_id}});
             t.save();
         },
         "unknown", "创建结果未核实，请按原操作标识回查；不会自动再次创建。", 1},
        {"a refusal",
         [create](Confirmation& t, const SubmissionPreview&) {
             // The command exits with 1 and a structured error, once. This is a definite answer
             // that nothing was created, so the outcome is "failed" with no record, unlike the
             // timeout below.
             t.fake.faults(Json::array({{{"match", create},
                                         {"exit", 1},
                                         {"times", 1},
                                         {"stderr", R"({"ok":false,"error":{"type":"permission","message":"no"}})"}}}));
         },
         "failed", "创建请求没有发出或被飞书拒绝，记录未创建；可检查后重试。未向飞书写入，可检查后重新确认。", 0, 1},
        {"a creation that lands and times out",
         [create](Confirmation& t, const SubmissionPreview&) {
             // The record is created but the answer never comes. The caller cannot tell this from
             // a lost request, so the state must be "unknown" although one record exists.
             t.fake.faults(Json::array({{{"match", create}, {"hang", true}, {"land", true}, {"times", 1}}}));
             // Shortens the context's second to 40 ms so the hanging call runs into its time limit
             // quickly. The loop sets 1000 ms again after the confirmation.
             t.ctx.second = std::chrono::milliseconds(40);
         },
         "unknown", "创建结果未核实，请按原操作标识回查；不会自动再次创建。", 1, 1},
        {"a changed byte in a download",
         [](Confirmation& t, const SubmissionPreview&) { std::ofstream(t.fake.state() / "change_uploaded_byte"); },
         "conflict", "下载附件的实际内容与确认文件指纹不一致，请人工核对。", 1},
        // Someone edits the new record in Feishu while its file goes up: the
        // read-back proves the record itself, not the local payload.
        {"the note edited in Feishu before the read-back",
         [](Confirmation& t, const SubmissionPreview&) { t.edit_record_when_uploading("办理说明", "另一段说明"); },
         "conflict", "共享业务内容与原确认摘要不一致，不能按完整提交采用。", 1},
        {"the confirmation time edited in Feishu before the read-back",
         [](Confirmation& t, const SubmissionPreview&) {
             // The replacement is itself a well-formed time, so the conflict comes from a
             // different instant and not from text that cannot be read.
             t.edit_record_when_uploading("确认时间", "2020-01-01T00:00:00.000Z");
         },
         "conflict", "远端提交与当前真实用户、任务或原确认内容不一致，未改写任何业务字段。", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one fixture, so the table, the faults, the probe and the files are reset
        // before each preparation. A leftover fault or changed byte would otherwise decide the
        // next case.
        feishu["records"]["tblS"] = Json::array();
        save();
        fake.faults(Json::array());
        // Files named "fault-" in the fake's state folder belong to the faults of an earlier case
        // and go together with the list of faults.
        for (const auto& f : fs::directory_iterator(fake.state()))
            if (f.path().filename().string().starts_with("fault-")) fs::remove(f.path());
        fs::remove(fake.state() / "change_uploaded_byte");
        set_submission_confirm_probe(nullptr);
        fs::remove_all(folder);
        fs::create_directories(folder);
        // Each case settles its own task: the earlier outcomes are not left unresolved.
        exec("DELETE FROM bankruptcy_submission_operations");
        const auto preview = prepared({file("a.txt", "甲")});
        c.before(*this, preview);
        events.clear();
        // Set after the preparation, so that only lines logged from here on are counted.
        base::testing::LogMark mark;
        auto receipt = confirm(preview);
        ctx.second = std::chrono::milliseconds(1000);
        ASSERT_TRUE(receipt) << receipt.error();
        // One line of the creation's class, whoever notices the failure.
        if (c.create_failure_lines >= 0)
            EXPECT_EQ(mark.lines_with("[bankruptcy] create_failure class=").size(),
                      static_cast<std::size_t>(c.create_failure_lines));
        EXPECT_EQ(receipt->state, c.state);
        EXPECT_EQ(receipt->message, c.message);
        // The receipt handed back and the row kept in the database must agree, because later
        // checks start from the row.
        EXPECT_EQ(row(preview.operation_id, "state"), c.state);
        EXPECT_EQ(submissions().size(), c.records);
        ASSERT_FALSE(events.empty());
        // Progress closes with the same step whatever the outcome, so a listener can rely on it to
        // end its display.
        EXPECT_EQ(events.back().step, "提交核对结束");
    }
}

TEST_F(Confirmation, AFailedOperationIsConfirmedAgainUnderItsId) {
    const std::string path = file("a.txt", "甲");
    const auto preview = prepared({path});
    // Overwrites the file under the same path, so its content no longer matches the fingerprint
    // taken at preparation and the confirmation fails before writing anything.
    file("a.txt", "甲改");
    auto failed = confirm(preview);
    ASSERT_TRUE(failed) << failed.error();
    ASSERT_EQ(failed->state, "failed");
    const std::string first_confirmed = row(preview.operation_id, "confirmed_at");
    // Restores the original content. The retry uses the same operation id and digest, so the file
    // has to match the old fingerprint again.
    file("a.txt", "甲");
    auto again = confirm(preview);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, "succeeded") << again->message;
    // A retry keeps the time of the first confirmation and does not stamp its own, although the
    // row goes through "running" a second time.
    EXPECT_EQ(row(preview.operation_id, "confirmed_at"), first_confirmed);
    EXPECT_EQ(submissions().size(), 1u);
}

// The runs of one confirmation cut at its writes (creation, each upload,
// the verification fields): each piece holds the runs after one write up to
// and with the next one.
std::vector<std::vector<std::vector<std::string>>> between_writes(const std::vector<FakeLarkCli::Invocation>& runs) {
    // Starts with one open piece and opens another after each write, so there is one more piece
    // than there are writes. The last piece is empty if nothing ran after the last write.
    std::vector<std::vector<std::vector<std::string>>> pieces(1);
    for (const auto& inv : runs) {
        pieces.back().push_back(inv.args);
        // The second argument names the subcommand. A run with fewer arguments gets an empty kind
        // and counts as no write.
        const std::string kind = inv.args.size() > 1 ? inv.args[1] : "";
        if (kind == "+record-batch-create" || kind == "+record-upload-attachment" || kind == "+record-batch-update")
            pieces.emplace_back();
    }
    return pieces;
}
// Compares leading arguments only: the prefix "base", "+record-get" counts each record read
// whatever options follow, while a longer prefix narrows the count to one table.
std::size_t count_runs(const std::vector<std::vector<std::string>>& piece, const std::vector<std::string>& prefix) {
    return std::count_if(piece.begin(), piece.end(), [&](const std::vector<std::string>& args) {
        return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
    });
}

TEST_F(Confirmation, ARepeatedCheckIsAskedOnceUntilOurNextWrite) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙乙"), file("c.txt", "丙丙丙")});
    later();
    // Remembers how many runs the preparation took, so that they can be cut off the list below.
    const std::size_t before = fake.invocations().size();
    auto receipt = confirm(preview);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_EQ(receipt->state, "succeeded") << receipt->message;
    const auto all = fake.invocations();
    const auto pieces = between_writes({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()});
    // One creation, three uploads and one update make five writes; each closes a piece, and the
    // sixth holds what ran after the last.
    ASSERT_EQ(pieces.size(), 6u);  // creation, three uploads, the verification fields, the last reads
    const std::vector<std::string> user = {"auth", "status"};
    // The table id is part of the prefix, so field listings of other tables are left out of the
    // count.
    const std::vector<std::string> fields = {"base", "+field-list", "--base-token", token, "--table-id", "tblS"};
    const std::vector<std::string> task = {"base", "+url-resolve"};
    // Starts at 1 because piece 0 holds the runs up to the creation, where no write had yet made
    // an earlier answer stale.
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        SCOPED_TRACE("after write " + std::to_string(i));
        const auto& piece = pieces[i];
        ASSERT_FALSE(piece.empty());
        // The check that follows our write runs: the signed-in user first.
        EXPECT_EQ(std::vector<std::string>(piece[0].begin(), piece[0].begin() + 2), user);
        // Before the next write the user is asked once more, right before it.
        EXPECT_EQ(count_runs(piece, user), i + 1 < pieces.size() ? 2u : 1u);
        // The submissions table is listed once after each of our writes,
        // however many of the checks compare with it.
        EXPECT_EQ(count_runs(piece, fields), 1u);
    }
    // The task is read again before each upload and before the verification
    // fields are written: a write of ours came before each of them.
    for (std::size_t i = 1; i < pieces.size(); ++i)
        EXPECT_EQ(count_runs(pieces[i], task), i + 1 < pieces.size() ? 1u : 0u) << i;
    // Each record read still reads Feishu: the one before each upload, two
    // per attachment and the three of the read-back.
    std::size_t record_reads = 0;
    for (const auto& piece : pieces) record_reads += count_runs(piece, {"base", "+record-get"});
    // Three before the uploads, six for the attachments and three for the read-back make 12 reads.
    // A record read answered from memory would lower the sum.
    EXPECT_EQ(record_reads, 3u + 2 * 3 + 3);

    // The memo ends with the confirmation: a reconciliation asks again.
    const std::size_t done = fake.invocations().size();
    auto reconciled = reconcile_submission(database(), locate, installation, session_id, preview.operation_id);
    ASSERT_TRUE(reconciled) << reconciled.error();
    const auto after = fake.invocations();
    const auto again = between_writes({after.begin() + static_cast<std::ptrdiff_t>(done), after.end()});
    // The first piece holds the reconciliation's runs up to its first write, or the whole list if
    // it wrote nothing. More than one field listing there shows that answers are not being reused.
    EXPECT_GT(count_runs(again.front(), fields), 1u);
}

// A change in Feishu between two uploads is seen: the user right before
// the next write, the task at the next upload's checks (the upload in
// between was ours, so nothing read before it is reused).
TEST_F(Confirmation, ChangesBetweenUploadsStopTheNextOne) {
    struct Case {
        const char* what;
        std::function<void(Confirmation&)> change;
        std::vector<std::string> uploaded;
    };
    const std::vector<Case> cases = {
        {"the task edited", [](Confirmation& t) {
             Json base = t.stored_base();
             base["records"]["tblT"][0]["任务名称"] = "债权审查（改）";
             t.fake.base(t.token, base);
         },
         {"a.txt", "b.txt"}},
        {"another user signed in", [](Confirmation& t) { t.fake.sign_in({{"openId", "ou_bob"}}); }, {"a.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Brings back the default user, so that the preparation and the start of the confirmation
        // see the expected account.
        fake.sign_in();
        feishu["records"]["tblS"] = Json::array();
        save();
        exec("DELETE FROM bankruptcy_submission_operations");
        // The upload log grows across cases; without removing it the second case would also list
        // the first one's files.
        fs::remove(fake.state() / "uploads.log");
        const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙乙"), file("c.txt", "丙丙丙")});
        // Fires as the second file is about to go up, after its task check. An edited task is
        // therefore noticed only before c.txt, and b.txt still goes up. A changed user is noticed
        // at the last check before b.txt.
        set_submission_confirm_probe([&](std::string_view stage, std::size_t i) {
            if (stage == "uploading" && i == 1) c.change(*this);
        });
        auto receipt = confirm(preview);
        set_submission_confirm_probe(nullptr);
        ASSERT_TRUE(receipt) << receipt.error();
        EXPECT_EQ(receipt->state, "partial") << receipt->message;
        EXPECT_EQ(uploads(), c.uploaded);
    }
}

// The private working folders in the temporary folder now.
std::set<fs::path> private_folders() {
    std::set<fs::path> out;
    std::error_code ec;
    // The error_code forms end the walk when the folder cannot be read, instead of throwing. What
    // was collected until then is returned.
    for (fs::directory_iterator it(fs::temp_directory_path(), ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("quillmark-bankruptcy-")) out.insert(it->path());
    return out;
}

TEST_F(Confirmation, TheSealedCopiesAreReadOnlyAndGoAfterwards) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙")});
    // The temporary folder is shared with other processes, so folders present before the run are
    // noted and ignored in the probe.
    const std::set<fs::path> earlier = private_folders();
    std::vector<fs::path> seen;
    std::vector<fs::perms> modes;
    set_submission_confirm_probe([&](std::string_view stage, std::size_t) {
        if (stage != "uploading" || !seen.empty()) return;
        for (const fs::path& folder_now : private_folders()) {
            if (earlier.contains(folder_now)) continue;
            // Looks for b.txt while a.txt is going up, which shows that the copies are made before
            // the first upload and not one by one.
            const fs::path copy = folder_now / "b.txt";
            std::error_code st_ec;
            const auto st = fs::symlink_status(copy, st_ec);
            // Skips a folder without a read-only regular b.txt, since it may belong to another
            // run. If no folder qualifies, seen stays empty and the assertion after the
            // confirmation fails.
            if (st_ec || !fs::is_regular_file(st) || (st.permissions() & fs::perms::owner_write) != fs::perms::none)
                continue;
            seen.push_back(copy);
            modes.push_back(st.permissions());
        }
    });
    auto receipt = confirm(preview);
    ASSERT_TRUE(receipt) << receipt.error();
    ASSERT_FALSE(seen.empty());
    // Masking with perms::all leaves the nine permission bits, which must be 0400: readable by the
    // owner and nothing else.
    EXPECT_EQ(modes[0] & fs::perms::all, fs::perms::owner_read);
    for (const fs::path& p : seen) EXPECT_FALSE(fs::exists(p.parent_path())) << p;
}

// The business database file of the test, for a second process to open.
std::string database_file(db::V5Database& database) {
    auto conn = database.pool().acquire();
    // SQLite answers with one row per attached database: the name in column 1 and the file path in
    // column 2. An in-memory database has an empty path, which the caller's assertion catches.
    auto q = conn->get().query("PRAGMA database_list");
    while (q && *q->step())
        if (q->column_text(1) == "main") return q->column_text(2);
    return {};
}

// A forked child dies by SIGKILL in mid-run, so no destructor or error path gets to tidy up. The
// parent then checks what has to hold from the database and the shared record alone.
TEST_F(Confirmation, AKillDuringAnUploadLeavesARunningRowThatBlocksTheTask) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙"), file("c.txt", "丙")});
    const std::string path = database_file(database());
    ASSERT_FALSE(path.empty());
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child opens its own pool, because SQLite connections must not be carried across a
        // fork.
        auto own = db::open_business_pool(db::business_connect_options(path));
        // _exit leaves without running the static destructors and test reporting inherited from
        // the parent. Codes 3 and 4 tell a failed opening from a probe that was not reached.
        if (!own) ::_exit(3);
        set_submission_confirm_probe([](std::string_view stage, std::size_t i) {
            if (stage == "uploading" && i == 1) ::raise(SIGKILL);
        });
        (void)confirm_submission(*own, locate, installation, preview.operation_id, preview.payload_digest, nullptr);
        ::_exit(4);  // the probe was not reached
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    EXPECT_EQ(row(preview.operation_id, "state"), "running");
    // The record id was saved before the uploads began, which gives the later reconciliation a
    // record to read.
    EXPECT_NE(row(preview.operation_id, "remote_record_id"), "<null>");
    // In-flight keys live in process memory and the child's key died with it. What blocks the task
    // from here on is the row's state.
    EXPECT_FALSE(in_flight_key_held(operation_in_flight_key(preview.operation_id)).value());
    auto next = prepare(input({file("d.txt", "丁")}));
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error(), "这个任务已有结果未核实的提交，请先用原操作标识核对，不能新建替代操作。");
    // The run stopped before the second file: each file went up at most once.
    EXPECT_EQ(uploads(), std::vector<std::string>{"a.txt"});
    // Confirming it again never sends anything.
    auto again = confirm(preview);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, "running");
    EXPECT_EQ(uploads(), std::vector<std::string>{"a.txt"});
    // The listing tells the run was cut off; the row still says "running".
    auto listed = list_submissions(database(), locate, installation, session_id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().state, "unknown");
    EXPECT_EQ(listed->front().message, "上次运行已经中断，结果未知；请核对原操作，不会自动再次提交。");
    EXPECT_EQ(row(preview.operation_id, "state"), "running");
    // Reconciling settles it from the record: two files never arrived, and
    // none is sent now.
    auto settled = reconcile_submission(database(), locate, installation, session_id, preview.operation_id);
    ASSERT_TRUE(settled) << settled.error();
    EXPECT_EQ(settled->state, "partial");
    EXPECT_EQ(settled->message, "部分文件尚未关联。请在飞书原记录按确认清单补齐，再核对；本次没有补传文件。");
    // Only a.txt had gone up when the child was killed, so one of the three files can be verified.
    EXPECT_EQ(settled->verified_files, 1u);
    EXPECT_EQ(row(preview.operation_id, "state"), "partial");
    EXPECT_EQ(uploads(), std::vector<std::string>{"a.txt"});
}

}  // namespace
}  // namespace qm::bankruptcy

namespace qm::bankruptcy {
namespace {

using core::Json;

// The two commands as the front end calls them, refused before any read.
TEST(SubmissionCommands, ArgumentsAreReadStrictly) {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database* database = &db::testing::shared_business_database();
    register_submission_commands(table);
    // The deleter does nothing: the database is shared by other tests and must not be destroyed
    // together with this state.
    state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
    state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{core::new_uuid_v4()}));
    // Well formed but with no files, so it passes decoding and is refused for its content.
    const Json input = {{"sessionId", "s"}, {"note", "说明"}, {"reportedStatus", "已完成"}, {"files", Json::array()}};
    Json extra = input;
    extra["more"] = 1;
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // The cases come in pairs: one whose arguments decode and are refused for a value, with a
    // known text, and one with an extra or missing member that fails in decoding. The 64 letters A
    // have the length of a digest but the wrong case.
    const std::vector<Case> cases = {
        {"prepare_bankruptcy_submission_v5", {{"input", input}}, "请选择 1–50 个成果文件。"},
        {"prepare_bankruptcy_submission_v5", {{"input", extra}}, std::nullopt},
        {"confirm_bankruptcy_submission_v5", {{"operationId", "op"}, {"payloadDigest", std::string(64, 'A')}},
         "操作标识或确认摘要无效。"},
        {"confirm_bankruptcy_submission_v5", {{"operationId", "op"}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = commands::call_command(
            table, state, commands::CommandRequest{c.name, commands::CommandPayload::json(c.args), {}});
        ASSERT_FALSE(answer.ok());
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
