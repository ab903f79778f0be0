/*
 * Follows submissions past their confirmation: reconciling, abandoning, listing, and the commands
 * for these. The tests prepare and confirm through the fixture, then change the journal row, the
 * shared record or the scripted faults, and check the receipt, the row and the calls that were
 * made. Many of them count invocations, because no follow-up may create a record or upload a file.
 * Probe, faults and invocation log are shared by the cases of a test, so they are cleared between
 * cases.
 */
#include "projects/bankruptcy/submissions/submission_reconcile.h"

#include <gtest/gtest.h>

#include <thread>

#include "projects/bankruptcy/submissions/own_tasks.h"
#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_review.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"
#include "foundation/base/log_test_support.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;

const std::string kInterrupted = "上次运行已经中断，结果未知；请核对原操作，不会自动再次提交。";
const std::string kSucceeded =
    "文件与进展已提交：说明、真实身份、附件关联与文件内容均已回读核验。原任务台账状态仍由原流程维护。";

struct Followup : SubmissionFixture {
    // The probe is removed while the fixture still stands, since probes set here refer to the
    // fixture and to locals of the test.
    void TearDown() override {
        set_submission_confirm_probe(nullptr);
        SubmissionFixture::TearDown();
    }
    SubmissionPreview prepared(std::vector<std::string> files) {
        // ASSERT_ macros cannot be used in a function that returns a value, so a failure is
        // recorded with EXPECT_ and an empty preview is returned. The test then goes on with an
        // empty operation id.
        auto p = prepare(input(std::move(files)));
        EXPECT_TRUE(p) << p.error();
        return p.value_or(SubmissionPreview{});
    }
    // Confirms with the digest of the preview itself. The EXPECT_ asks only for a receipt: a run
    // that ends "failed", "unknown" or "conflict" still returns one, and the tests read its state.
    SubmissionReceipt confirmed(const SubmissionPreview& p) {
        auto r = confirm_submission(database(), locate, installation, p.operation_id, p.payload_digest, nullptr);
        EXPECT_TRUE(r) << r.error();
        return r.value_or(SubmissionReceipt{});
    }
    std::expected<SubmissionReceipt, std::string> reconcile(const std::string& id) {
        return reconcile_submission(database(), locate, installation, session_id, id);
    }
    std::expected<SubmissionReceipt, std::string> abandon(const std::string& id) {
        return abandon_submission(database(), locate, installation, session_id, id);
    }
    std::size_t calls() const { return fake.invocations().size(); }
    // The exact look-ups by operation id so far.
    std::size_t lookups() const {
        // Recognised by the --filter-json argument, which keeps these apart from the other reads
        // that checking a session may cause.
        std::size_t n = 0;
        for (const auto& inv : fake.invocations())
            n += std::find(inv.args.begin(), inv.args.end(), "--filter-json") != inv.args.end();
        return n;
    }
    std::string state_of(const std::string& id) {
        // The inner SELECT gives NULL when no row matches, and COALESCE turns that into 'none', so
        // a missing row can be compared like a state.
        return text("SELECT COALESCE((SELECT state FROM bankruptcy_submission_operations WHERE operation_id=" + q(id) +
                    "),'none')")
            .value_or("<null>");
    }
    // The assignments go into the SQL as they are, so a caller has to quote its values, with q()
    // where they are not literals.
    void set_row(const std::string& id, const std::string& assignments) {
        exec("UPDATE bankruptcy_submission_operations SET " + assignments + " WHERE operation_id=" + q(id));
    }
    // A fresh task: no journal rows, no shared records, no scripted faults.
    void fresh() {
        // The invocation log is not emptied here; a test that counts calls over several cases has
        // to do that itself.
        exec("DELETE FROM bankruptcy_submission_operations");
        feishu["records"]["tblS"] = Json::array();
        save();
        fs::remove(fake.state() / "change_uploaded_byte");
        // The fault list and the state files whose names begin with fault- are cleared separately,
        // so that nothing left by one case's fault reaches the next.
        fake.faults(Json::array());
        for (const auto& f : fs::directory_iterator(fake.state()))
            if (f.path().filename().string().starts_with("fault-")) fs::remove(f.path());
        set_submission_confirm_probe(nullptr);
    }
};

TEST_F(Followup, ReconcilingAnswersLocallyWhatNeedsNoRead) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙")});
    struct Case {
        const char* what;
        std::string id;
        std::optional<std::string> refusal;  // none: the "prepared" receipt
    };
    const std::vector<Case> cases = {
        {"a space in the id", "op 1", "原操作标识无效。"},
        {"a Chinese character in the id", "操作1", "原操作标识无效。"},
        {"257 characters", std::string(257, 'a'), "原操作标识无效。"},
        {"an operation never confirmed", preview.operation_id, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Two counters, because the cases promise different things. A malformed id causes no call
        // at all. A never confirmed operation still has its session checked, which may cause
        // calls, so only the look-ups by operation id must stay the same.
        const std::size_t before = calls(), looked = lookups();
        auto r = reconcile(c.id);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refusal);
            EXPECT_EQ(calls(), before);
            continue;
        }
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->state, "prepared");
        EXPECT_EQ(r->message, "这项操作尚未确认，未上传文件。");
        EXPECT_EQ(r->total_files, 2u);
        EXPECT_EQ(lookups(), looked);
        EXPECT_EQ(row(preview.operation_id, "state"), "prepared");
        // The local answer is not journaled: the row stays as preparing left it, without a
        // receipt.
        EXPECT_EQ(row(preview.operation_id, "receipt_json"), "<null>");
    }
    // Another run of the same operation holds it.
    auto held = claim_in_flight_key(operation_in_flight_key(preview.operation_id));
    // While the test holds the key, reconciling is turned away, although the same operation was
    // answered a moment ago. The key is asked for before the row is looked at, and a second claim
    // fails even on the same thread.
    ASSERT_TRUE(held);
    auto busy = reconcile(preview.operation_id);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), "该任务或操作正在处理，请等待当前回执。");
}

TEST_F(Followup, ReconcilingSettlesWhatTheSharedRecordProves) {
    struct Case {
        const char* what;
        // The first hook sets up what the confirming run will meet; the second changes the shared
        // record, or sets a probe or fault, after that run has finished.
        std::function<void(Followup&)> before_confirm;
        std::function<void(Followup&, const std::string& op)> before_reconcile;
        std::string state, message;
    };
    // Puts a third attachment into the stored record, one that the confirmed payload with its two
    // files does not name.
    const auto add_attachment = [](Followup& t) {
        Json base = t.stored_base();
        base["records"]["tblS"][0]["本次成果文件"].push_back({{"file_token", "boxExtra"}, {"name", "x.txt"}, {"size", 1}});
        t.fake.base(t.token, base);
    };
    const std::vector<Case> cases = {
        {"confirmed and read back again", nullptr, nullptr, "succeeded", kSucceeded},
        {"a changed byte in a download",
         [](Followup& t) { std::ofstream(t.fake.state() / "change_uploaded_byte"); }, nullptr, "conflict",
         "下载附件的实际内容与确认文件指纹不一致，请人工核对。"},
        {"an attachment added between the reads", nullptr,
         [add_attachment](Followup& t, const std::string&) {
             // Waits for the stage "verified", so the attachment appears after the files were
             // checked. The conflict is found only because the record is read once more at the
             // end. The probe keeps its own copy of add_attachment, as the hook that sets it has
             // returned by the time it fires.
             set_submission_confirm_probe([&t, add_attachment](std::string_view stage, std::size_t) {
                 if (stage == "verified") add_attachment(t);
             });
         },
         "conflict", "下载核验期间业务内容、确认时间或附件发生变化，请重新核对。"},
        {"an attachment added before", nullptr, [add_attachment](Followup& t, const std::string&) { add_attachment(t); },
         "conflict", "远端附件出现额外、重复或大小不符的文件，须在原记录核对。"},
        {"the record gone", nullptr,
         [](Followup& t, const std::string&) {
             // A record that cannot be found gives "unknown" and not "failed", because it may be
             // late to sync or hidden from this user.
             Json base = t.stored_base();
             base["records"]["tblS"] = Json::array();
             t.fake.base(t.token, base);
         },
         "unknown", "当前未读到原操作；可能尚未同步或不可见。不会新建或补传，请保留操作标识继续核对。"},
        {"the verification write refused", nullptr,
         [](Followup& t, const std::string&) {
             // One refusal of the update that writes the verification fields. The content was
             // proven by then, yet the operation stays "unknown" until that write has been read
             // back.
             t.fake.faults(Json::array({{{"match", Json::array({"base", "+record-batch-update"})},
                                         {"exit", 1},
                                         {"times", 1},
                                         {"stderr", R"({"ok":false,"error":{"type":"internal","message":"x"}})"}}}));
         },
         "unknown", "内容已核对，但技术回执尚未完整回读；请继续核对原操作，不会重复上传。"},
        {"two records of the operation", nullptr,
         [](Followup& t, const std::string&) {
             // The copy differs only in its record id, so both records answer to the same
             // operation id and neither may be picked.
             Json base = t.stored_base();
             Json copy = base["records"]["tblS"][0];
             copy["record_id"] = "recCopy";
             base["records"]["tblS"].push_back(copy);
             t.fake.base(t.token, base);
         },
         "conflict", "远端同一操作标识对应多条记录，须人工核对；不会自动选择一条。"},
        {"the note edited in Feishu", nullptr,
         [](Followup& t, const std::string&) {
             // The attachments still match; the edited note alone makes the content differ from
             // the confirmed digest.
             Json base = t.stored_base();
             base["records"]["tblS"][0]["办理说明"] = "另一段说明";
             t.fake.base(t.token, base);
         },
         "conflict", "共享业务内容与原确认摘要不一致，不能按完整提交采用。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙乙")});
        // The receipt of the confirmation is ignored below, since with the changed byte in place
        // that run need not succeed.
        if (c.before_confirm) c.before_confirm(*this);
        (void)confirmed(preview);
        if (c.before_reconcile) c.before_reconcile(*this, preview.operation_id);
        // Taken after the confirmation, whose own uploads therefore do not count against the
        // reconciliation.
        const std::size_t uploads_before = fake.count({"base", "+record-upload-attachment"});
        auto r = reconcile(preview.operation_id);
        // Removed before the assertions, so that a failing one cannot leave the probe set for code
        // that runs later.
        set_submission_confirm_probe(nullptr);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(row(preview.operation_id, "state"), c.state);
        // Reconciling never creates or uploads.
        EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), uploads_before);
        // The single creation is the confirmation's. The count can be exact because the log is
        // emptied at the end of each case; otherwise the second case would see 2.
        EXPECT_EQ(fake.count({"base", "+record-batch-create"}), 1u);
        exec("DELETE FROM bankruptcy_submission_operations");
        fake.write("invocations.log", "");
    }
}

// The verification fields are written, and the record is gone when they
// are read back: the read-back's sentence is logged and the operation stays
// unsettled.
TEST_F(Followup, AVerificationThatReadsBackNoRecordIsLogged) {
    const auto preview = prepared({file("a.txt", "甲")});
    (void)confirmed(preview);
    const std::vector<std::string> update = {"base", "+record-batch-update"};
    // The confirmation has already updated the record, so the waiting loop looks for a count above
    // this one.
    const std::size_t before = fake.count(update);
    // The update is held until the file "go" exists and then reports success with an empty list of
    // records. That opens a gap between the write and its read-back in which the record can be
    // removed.
    fake.faults(Json::array({{{"match", update},
                              {"times", 1},
                              {"wait_for", "go"},
                              {"stdout", R"({"ok":true,"identity":"user","data":{"record_id_list":[]}})"}}}));
    base::testing::LogMark mark;
    // Begins as an error, so that a reconciliation that never stored its result cannot pass for a
    // receipt.
    std::expected<SubmissionReceipt, std::string> r = std::unexpected(std::string("not run"));
    // The call blocks inside the held update, so it needs a thread of its own. From here to join()
    // no ASSERT_ may be used: leaving the scope with the thread still joinable would end the whole
    // process.
    std::thread running([&] { r = reconcile(preview.operation_id); });
    // A bound for the wait. When it runs out, the test still writes "go" and joins, and the later
    // expectations show what went wrong.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (fake.count(update) == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The record is taken away before "go" is written. The other way round, the read-back could
    // still find it and the case would settle.
    Json base = stored_base();
    base["records"]["tblS"] = Json::array();
    fake.base(token, base);
    fake.write("go", "");
    running.join();
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->state, "unknown");
    EXPECT_EQ(r->message, "内容已核对，但技术回执尚未完整回读；请继续核对原操作，不会重复上传。");
    EXPECT_EQ(mark.lines_with("[bankruptcy] remote_error message=暂未读回核验记录。").size(), 1u);
}

TEST_F(Followup, ACreationThatLandedIsFoundByItsOperationId) {
    const auto preview = prepared({file("a.txt", "甲")});
    // The creation takes effect but its answer never comes: one record exists, while the
    // confirming run cannot know whether it does.
    fake.faults(Json::array(
        {{{"match", Json::array({"base", "+record-batch-create"})}, {"hang", true}, {"land", true}, {"times", 1}}}));
    // Shortens what the context counts as a second to 40 ms, so the hanging call times out soon.
    // The usual length is back before the reconciliation, whose calls do answer.
    ctx.second = std::chrono::milliseconds(40);
    const auto first = confirmed(preview);
    ctx.second = std::chrono::milliseconds(1000);
    ASSERT_EQ(first.state, "unknown");
    EXPECT_EQ(first.message, "创建结果未核实，请按原操作标识回查；不会自动再次创建。");
    auto r = reconcile(preview.operation_id);
    ASSERT_TRUE(r) << r.error();
    // The record is there but its file never went up: nothing is sent now.
    EXPECT_EQ(r->state, "partial");
    EXPECT_EQ(r->message, "部分文件尚未关联。请在飞书原记录按确认清单补齐，再核对；本次没有补传文件。");
    const Json records = submissions();
    // Still one record after both runs, so the reconciliation found the one that had landed and
    // created none. Its id, unknown until now, goes into the receipt and the row.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(r->remote_record_id, records[0]["record_id"].get<std::string>());
    // The partial result is written to the shared record too, not only to this device's journal.
    EXPECT_EQ(records[0]["核验状态"], Json::array({"部分成功"}));
    EXPECT_EQ(row(preview.operation_id, "remote_record_id"), *r->remote_record_id);
    EXPECT_EQ(fake.count({"base", "+record-upload-attachment"}), 0u);
}

TEST_F(Followup, AnOperationConfirmedOnAnotherDeviceGetsItsRowHere) {
    const auto preview = prepared({file("a.txt", "甲")});
    ASSERT_EQ(confirmed(preview).state, "succeeded");
    // This device never saw the operation.
    exec("DELETE FROM bankruptcy_submission_operations");
    std::string state_while_checking;
    // Reads the journal in the middle of the reconciliation, at the stage where the files have
    // been checked but the operation is not yet settled.
    set_submission_confirm_probe([&](std::string_view stage, std::size_t) {
        if (stage == "verified") state_while_checking = row(preview.operation_id, "state");
    });
    auto r = reconcile(preview.operation_id);
    ASSERT_TRUE(r) << r.error();
    // The row is there before the end and says "unknown", so a run cut off at this point leaves an
    // operation that can be reconciled again and not a false success.
    EXPECT_EQ(state_while_checking, "unknown");
    EXPECT_EQ(r->state, "succeeded") << r->message;
    EXPECT_EQ(row(preview.operation_id, "state"), "succeeded");
    // With the local row deleted, the digest can only have come back by way of the shared record,
    // and it equals the one that was confirmed.
    EXPECT_EQ(row(preview.operation_id, "payload_digest"), preview.payload_digest);
    const std::string created = row(preview.operation_id, "created_at");
    later();
    auto again = reconcile(preview.operation_id);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->state, "succeeded");
    // The second reconciliation works on the existing row and does not write a new one, so the
    // time of creation is kept.
    EXPECT_EQ(row(preview.operation_id, "created_at"), created);
    EXPECT_EQ(submissions().size(), 1u);
}

TEST_F(Followup, AbandoningNeedsAnUnknownOutcomeAndNoRecord) {
    struct Case {
        const char* what;
        std::function<std::string(Followup&)> make;  // the operation id
        std::optional<std::string> refusal;          // none: abandoned
        // Checked after refusals as well: a refused abandoning must leave the row in the state it
        // had.
        std::string state_after;
    };
    const std::vector<Case> cases = {
        {"an interrupted run without a record",
         [](Followup& t) {
             const auto p = t.prepared({t.file("a.txt", "甲")});
             // Turns a prepared row into what a run cut off early leaves behind: confirmed and
             // running, with no record in Feishu, as nothing was ever sent.
             t.set_row(p.operation_id, "state='running',confirmed_at='2027-01-02T00:00:00.000Z'");
             return p.operation_id;
         },
         std::nullopt, "abandoned"},
        {"an unknown outcome without a record",
         [](Followup& t) {
             const auto p = t.prepared({t.file("a.txt", "甲")});
             t.set_row(p.operation_id, "state='unknown',confirmed_at='2027-01-02T00:00:00.000Z'");
             return p.operation_id;
         },
         std::nullopt, "abandoned"},
        {"an interrupted run whose record exists",
         [](Followup& t) {
             const auto p = t.prepared({t.file("a.txt", "甲")});
             (void)t.confirmed(p);
             // The confirmation really created the record; only the row is set back. The look-up
             // must outweigh the journal, or an existing submission would be given up.
             t.set_row(p.operation_id, "state='running'");
             return p.operation_id;
         },
         "飞书里已经有这个操作的记录，不能放弃；请先点击核对。", "running"},
        {"a partial outcome",
         [](Followup& t) {
             const auto p = t.prepared({t.file("a.txt", "甲")});
             // Refused because of its state, before any look-up. A partial outcome means a record
             // is known, so reconciling is the way on.
             t.set_row(p.operation_id, "state='partial'");
             return p.operation_id;
         },
         "只有结果未知的操作才能放弃；其他状态请用核对。", "partial"},
        {"a prepared operation",
         [](Followup& t) { return t.prepared({t.file("a.txt", "甲")}).operation_id; },
         "只有结果未知的操作才能放弃；其他状态请用核对。", "prepared"},
        {"no such operation", [](Followup&) { return std::string("op-none"); }, "本机没有这个操作，无需放弃。",
         "none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        const std::string id = c.make(*this);
        auto r = abandon(id);
        if (c.refusal) {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), *c.refusal);
        } else {
            ASSERT_TRUE(r) << r.error();
            EXPECT_EQ(r->state, "abandoned");
            EXPECT_EQ(r->remote_record_id, std::nullopt);
            EXPECT_EQ(r->message, "已放弃此操作：飞书中没有读到该操作的记录。需要提交请重新准备，旧操作不会再被使用。");
        }
        EXPECT_EQ(state_of(id), c.state_after);
    }
}

TEST_F(Followup, AnAbandonedOperationStaysAbandonedWhileFeishuHasNoRecord) {
    const auto p = prepared({file("a.txt", "甲")});
    set_row(p.operation_id, "state='running',confirmed_at='2027-01-02T00:00:00.000Z'");
    {
        // A run of this process still holds it.
        auto held = claim_in_flight_key(operation_in_flight_key(p.operation_id));
        ASSERT_TRUE(held);
        auto busy = abandon(p.operation_id);
        // The row says "running", which may be abandoned as such; the held key is what refuses it.
        // At the end of this block the guard is gone, and the same call succeeds.
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error(), "该任务或操作正在处理，请等待当前回执。");
        EXPECT_EQ(row(p.operation_id, "state"), "running");
    }
    ASSERT_TRUE(abandon(p.operation_id));
    // Abandoning again looks nothing up.
    const std::size_t before = lookups();
    // Shows that the first abandoning did look the operation up and that the counter sees it. With
    // a count of 0, the equality below would prove nothing.
    ASSERT_GT(before, 0u);
    auto twice = abandon(p.operation_id);
    ASSERT_TRUE(twice) << twice.error();
    EXPECT_EQ(twice->state, "abandoned");
    EXPECT_EQ(lookups(), before);
    // Unlike the second abandoning, this does read Feishu. It finds no record, and the state
    // "abandoned" is kept, not replaced by "unknown".
    auto reconciled = reconcile(p.operation_id);
    ASSERT_TRUE(reconciled) << reconciled.error();
    EXPECT_EQ(reconciled->state, "abandoned");
    EXPECT_EQ(row(p.operation_id, "state"), "abandoned");
    // It no longer blocks the task.
    EXPECT_TRUE(prepare(input({file("b.txt", "乙")})));
}

TEST_F(Followup, TheListingShowsTheJournalAndInterruptedRuns) {
    const auto a = prepared({file("a.txt", "甲"), file("b.txt", "乙")});
    const auto b = prepared({file("c.txt", "丙")});
    const auto c = prepared({file("d.txt", "丁")});
    // The times end in 3, 2 and 1 seconds for a, b and c, which fixes the order of the list as
    // newest first.
    set_row(a.operation_id, "updated_at='2027-01-01T00:00:03.000Z'");
    set_row(b.operation_id, "state='running',remote_record_id='recRun',updated_at='2027-01-01T00:00:02.000Z'");
    // A stored receipt of another operation is not believed.
    const Json foreign = submission_receipt_value(new_submission_receipt("op-other", "succeeded", "recX", "别的", 9, 9));
    set_row(c.operation_id, "state='failed',receipt_json=" + q(foreign.dump()) + ",updated_at='2027-01-01T00:00:01.000Z'");
    const std::string local = "本机操作状态；共享结果须用原操作标识核对。";
    struct Case {
        const char* what;
        bool hold_b;
        std::string b_state, b_message;
    };
    // The same rows are listed twice, and only the key of b differs. That alone decides between
    // "unknown" with the interruption message and "running" with the plain one.
    const std::vector<Case> cases = {
        {"after a restart", false, "unknown", kInterrupted},
        {"while its run goes on", true, "running", local},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Keeps the claimed key through the listing and the checks, and lets it go at the end of
        // the round.
        std::optional<InFlightGuard> held;
        if (k.hold_b) held.emplace(claim_in_flight_key(operation_in_flight_key(b.operation_id)).value());
        auto listed = list_submissions(database(), locate, installation, session_id);
        ASSERT_TRUE(listed) << listed.error();
        ASSERT_EQ(listed->size(), 3u);
        const auto& l = *listed;
        EXPECT_EQ(l[0].operation_id, a.operation_id);
        EXPECT_EQ(l[0].state, "prepared");
        EXPECT_EQ(l[0].message, local);
        // No receipt is stored for a, so the count comes from the two files in its payload.
        EXPECT_EQ(l[0].total_files, 2u);
        EXPECT_EQ(l[1].operation_id, b.operation_id);
        EXPECT_EQ(l[1].state, k.b_state);
        EXPECT_EQ(l[1].message, k.b_message);
        // The record id is kept even when the run is shown as interrupted, so the user can still
        // find what it had reached.
        EXPECT_EQ(l[1].remote_record_id, "recRun");
        EXPECT_EQ(l[2].operation_id, c.operation_id);
        EXPECT_EQ(l[2].state, "failed");
        EXPECT_EQ(l[2].message, local);
        // From the row, which has no record id, and not recX from the foreign receipt.
        EXPECT_EQ(l[2].remote_record_id, std::nullopt);
        EXPECT_EQ(l[2].updated_at, "2027-01-01T00:00:01.000Z");
        // The row itself is not changed.
        EXPECT_EQ(row(b.operation_id, "state"), "running");
    }
}

// After a reload the page has only the listing: an operation that may still
// be confirmed carries its preview and digest again, read from the journal,
// and confirming with them sends exactly what was prepared.
TEST_F(Followup, ConfirmableOperationsAreListedWithTheirPreview) {
    const auto preview = prepared({file("a.txt", "甲"), file("b.txt", "乙")});
    // Looks one operation up in a new listing on each call, as a reloaded page would. The result
    // is empty when the listing fails or lacks the id.
    const auto listed_one = [&](const std::string& id) -> std::optional<ListedSubmission> {
        auto listed = list_submissions(database(), locate, installation, session_id);
        EXPECT_TRUE(listed) << listed.error();
        if (listed)
            for (const ListedSubmission& l : *listed)
                if (l.operation_id == id) return l;
        return std::nullopt;
    };
    auto shown = listed_one(preview.operation_id);
    ASSERT_TRUE(shown && shown->preview);
    EXPECT_EQ(shown->preview->payload_digest, preview.payload_digest);
    EXPECT_EQ(shown->preview->files, preview.files);
    EXPECT_EQ(shown->preview->note, preview.note);
    EXPECT_EQ(shown->preview->reported_status, preview.reported_status);
    EXPECT_EQ(shown->preview->task_name, preview.task_name);
    EXPECT_EQ(shown->preview->state, "prepared");
    const Json value = listed_submission_value(*shown);
    EXPECT_EQ(value["state"], "prepared");
    EXPECT_EQ(value["preview"]["payloadDigest"], preview.payload_digest);
    EXPECT_EQ(value["preview"]["files"].size(), 2u);

    // A file changed after preparing: the run fails before any write and the
    // listing offers the same preview again.
    file("a.txt", "甲改");
    // The changed content no longer matches the fingerprint taken when preparing. The payload in
    // the journal is untouched, which is why the digest below is still the first one.
    EXPECT_EQ(confirmed(preview).state, "failed");
    shown = listed_one(preview.operation_id);
    ASSERT_TRUE(shown && shown->preview);
    EXPECT_EQ(shown->state, "failed");
    EXPECT_EQ(shown->preview->payload_digest, preview.payload_digest);
    EXPECT_EQ(shown->preview->state, "failed");

    // Put back, it is confirmed from what the listing showed.
    file("a.txt", "甲");
    // The id and digest are taken from the listing and not from the first preview, so this shows
    // that the listing alone is enough to confirm.
    auto done = confirm_submission(database(), locate, installation, shown->operation_id,
                                   shown->preview->payload_digest, nullptr);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(done->state, "succeeded");
    shown = listed_one(preview.operation_id);
    ASSERT_TRUE(shown);
    // A settled operation cannot be confirmed again, so it has no preview, and the JSON lacks the
    // member altogether.
    EXPECT_FALSE(shown->preview.has_value());
    EXPECT_FALSE(listed_submission_value(*shown).contains("preview"));

    // A row whose payload no longer hashes to its digest offers nothing to confirm.
    const auto other = prepared({file("c.txt", "丙")});
    // Only the digest column is altered. The payload still reads and names this operation, so the
    // comparison of digests is what withholds the preview.
    set_row(other.operation_id, "payload_digest=" + q(std::string(64, '0')));
    shown = listed_one(other.operation_id);
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->state, "prepared");
    EXPECT_FALSE(shown->preview.has_value());
}

// The commands as the front end calls them, refused before any read.
TEST(SubmissionFollowupCommands, ArgumentsAreReadStrictly) {
    commands::CommandTable table;
    commands::ManagedState state;
    db::V5Database* database = &db::testing::shared_business_database();
    register_submission_followup_commands(table);
    register_submission_review_commands(table);
    register_own_task_commands(table);
    // The managed state wants shared ownership, but the database belongs to the shared test setup;
    // the empty deleter keeps it from being destroyed with this state.
    state.manage(std::shared_ptr<db::V5Database>(database, [](db::V5Database*) {}));
    state.manage(std::make_shared<BankruptcySetup>(BankruptcySetup{core::new_uuid_v4()}));
    struct Case {
        const char* name;
        Json args;
        std::optional<std::string> text;  // none: refused while decoding
    };
    // Two kinds of refusal. With a text, the arguments decode but a value is invalid, such as the
    // slash in "a/b"; as "s" names no session set up here, that text also shows that the id is
    // checked first. Without one, decoding itself fails, on a missing member or on an unknown one
    // such as "more".
    const std::vector<Case> cases = {
        {"reconcile_bankruptcy_submission_v5", {{"sessionId", "s"}, {"operationId", "a/b"}}, "原操作标识无效。"},
        {"abandon_bankruptcy_submission_v5", {{"sessionId", "s"}, {"operationId", ""}}, "原操作标识无效。"},
        {"reconcile_bankruptcy_submission_v5", {{"sessionId", "s"}}, std::nullopt},
        {"abandon_bankruptcy_submission_v5", {{"operationId", "op"}}, std::nullopt},
        {"list_bankruptcy_submissions_v5", Json::object(), std::nullopt},
        {"bankruptcy_review_submission",
         {{"input", {{"projectId", "recP1"}, {"origin", "feishu"}, {"recordId", "rec 1"}, {"result", "通过"},
                     {"comment", ""}, {"expectedAccountFingerprint", "fp"}}}},
         "项目或提交记录标识无效。"},
        {"bankruptcy_review_submission",
         {{"input", {{"projectId", "recP1"}, {"origin", "feishu"}, {"recordId", "rec1"}, {"result", "通过"},
                     {"comment", ""}, {"expectedAccountFingerprint", "fp"}, {"more", 1}}}},
         std::nullopt},
        {"bankruptcy_create_own_task",
         {{"input", {{"projectId", "rec.1"}, {"title", "任务"}, {"expectedAccountFingerprint", "fp"}}}},
         "项目标识无效。"},
        {"bankruptcy_create_own_task", {{"input", {{"projectId", "rec1"}, {"title", "任务"}}}}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.args.dump());
        auto answer = commands::call_command(
            table, state, commands::CommandRequest{c.name, commands::CommandPayload::json(c.args), {}});
        ASSERT_FALSE(answer.ok());
        // For a decoding failure only the refusal is asserted, not its wording.
        if (c.text) {
            EXPECT_EQ(answer.error()->text(), *c.text);
        }
    }
}

}  // namespace
}  // namespace qm::bankruptcy
