/*
 * Pins down the in-memory batch table and the receipt files on disk. The registry tests build
 * batches with one helper, put them into a state object and drive them through register, insert,
 * item outcomes, finish and apply, then read the result through the status view or the selection.
 * The receipt tests write into a temporary folder of their own and read back through listing,
 * history and parsing. Several refusal texts are compared word for word, so rewording a message
 * breaks these tests.
 */
#include "tools/web_recheck/registry.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/base/paths.h"
#include "foundation/core/fs.h"

namespace qm::web_recheck {
namespace {

// Builds a batch that is already running, with items key-0, key-1 and so on, still pending. A test
// that needs an ended batch sets the state itself or calls finish_batch.
RecheckBatch batch_of(const std::string& id, std::size_t items, const std::string& run = "run-1") {
    RecheckBatch b;
    b.data_space_id = "space";
    b.session_id = "session";
    b.run_id = run;
    b.batch_id = id;
    b.started_at = recheck_now();
    b.state = RecheckBatchState::running;
    for (std::size_t i = 0; i < items; ++i) {
        RecheckBatchItem it;
        it.item_key = "key-" + std::to_string(i);
        it.label = "条目" + std::to_string(i);
        b.items.push_back(std::move(it));
    }
    return b;
}

TEST(RecheckRegistry, OneUnfinishedBatchPerRunAndAFailedStartFreesIt) {
    auto state = std::make_shared<WebRecheckState>();
    {
        auto r = state->register_recheck_batch("space", "session", "run-1", "b1");
        ASSERT_TRUE(r);
        EXPECT_FALSE(state->register_recheck_batch("space", "session", "run-1", "b2"));
        // The returned reservation is a temporary, so b3 is released at the end of this statement,
        // while r holds b1 until the block closes.
        EXPECT_TRUE(state->register_recheck_batch("space", "session", "run-2", "b3"));
    }  // dropped while armed: both starting batches go
    EXPECT_EQ(state->size(), 0u);
    auto r = state->register_recheck_batch("space", "session", "run-1", "b1");
    ASSERT_TRUE(r);
    // Puts the full batch under the id that the reservation holds. Disarming comes next: a
    // reservation still armed when r goes away would remove b1 again.
    state->insert_batch(batch_of("b1", 2));
    r->disarm();
    EXPECT_FALSE(state->register_recheck_batch("space", "session", "run-1", "b4"));
    // Ending b1 frees the run: b4 was refused while b1 was running, and b5 is accepted after this
    // call.
    state->finish_batch("b1", RecheckStopSignal::continue_, false);
    auto again = state->register_recheck_batch("space", "session", "run-1", "b5");
    EXPECT_TRUE(again);
}

TEST(RecheckRegistry, EvictionKeepsARunningOldestBatch) {
    WebRecheckState ended;
    for (int i = 0; i < 9; ++i) {
        auto b = batch_of("b" + std::to_string(i), 1, "run-" + std::to_string(i));
        b.state = RecheckBatchState::finished;
        ended.insert_batch(std::move(b));
    }
    // Nine ended batches went in against a limit of 8, so the oldest, b0, is dropped.
    EXPECT_EQ(ended.size(), 8u);
    EXPECT_FALSE(ended.contains("b0"));

    WebRecheckState running;
    for (int i = 0; i < 9; ++i) {
        auto b = batch_of("b" + std::to_string(i), 1, "run-" + std::to_string(i));
        // b0 keeps the running state from batch_of; the eight later batches are ended.
        if (i > 0) b.state = RecheckBatchState::finished;
        running.insert_batch(std::move(b));
    }
    // Nine stay, one over the limit: the running b0 is kept, and no younger ended batch is dropped
    // in its place.
    EXPECT_EQ(running.size(), 9u);
    EXPECT_TRUE(running.contains("b0"));
}

// Each case runs three of five items and then ends the batch, so items 3 and 4 are the unreached
// ones. When a stop signal and a cancel come together, as in the last case, the signal decides the
// item status and the stop reason, while the cancel decides the batch state.
TEST(RecheckRegistry, FinishMarksUnreachedItemsBySignal) {
    struct Case {
        RecheckStopSignal signal;
        bool cancelled;
        RecheckItemStatus item;
        RecheckBatchState batch;
        std::optional<std::string_view> reason;
    } cases[] = {
        {RecheckStopSignal::unavailable, false, RecheckItemStatus::failed, RecheckBatchState::stopped, kUnavailableStop},
        {RecheckStopSignal::monthly_cap, false, RecheckItemStatus::over_limit, RecheckBatchState::stopped, kMonthlyCapStop},
        {RecheckStopSignal::continue_, true, RecheckItemStatus::cancelled, RecheckBatchState::cancelled, std::nullopt},
        {RecheckStopSignal::monthly_cap, true, RecheckItemStatus::over_limit, RecheckBatchState::cancelled, kMonthlyCapStop},
    };
    for (const auto& c : cases) {
        WebRecheckState state;
        state.insert_batch(batch_of("b", 5));
        for (std::size_t i = 0; i < 3; ++i) {
            state.start_batch_item("b", i);
            RecheckOutcome o;
            o.status = RecheckItemStatus::unchanged;
            o.credits_used = 1;
            state.record_item_outcome("b", i, o);
        }
        state.finish_batch("b", c.signal, c.cancelled);
        const Json view = std::get<Json>(state.batch_status("b", "space", "session", "run-1"));
        EXPECT_EQ(view["state"], batch_state_name(c.batch));
        EXPECT_EQ(view["items"][3]["status"], item_status_name(c.item));
        EXPECT_EQ(view["items"][4]["status"], item_status_name(c.item));
        // Three recorded items at 1 credit each; the two unreached items add nothing.
        EXPECT_EQ(view["creditsUsed"], 3);
        if (c.reason) {
            EXPECT_EQ(view["stopReason"], std::string(*c.reason));
        } else {
            EXPECT_FALSE(view.contains("stopReason"));
        }
        if (c.signal == RecheckStopSignal::unavailable) {
            EXPECT_EQ(view["items"][4]["error"], std::string(kUnavailableStop));
        }
        // An ended batch is not aborted afterwards.
        state.abort_batch("b");
        EXPECT_EQ(std::get<Json>(state.batch_status("b", "space", "session", "run-1"))["state"], batch_state_name(c.batch));
    }
}

TEST(RecheckRegistry, ForeignIdsAndApplySelection) {
    auto state = std::make_shared<WebRecheckState>();
    // Item 0 is changed and not yet applied, item 1 is unchanged, item 2 is changed but already
    // applied, and item 3 stays pending.
    auto b = batch_of("b", 4);
    b.items[0].status = RecheckItemStatus::changed;
    b.items[0].apply = RecheckApplyMode::cache;
    b.items[0].fetch = RecheckFetch{"get_case_detail", Json::object(), Json::object(), {}, {}};
    b.items[1].status = RecheckItemStatus::unchanged;
    b.items[2].status = RecheckItemStatus::changed;
    b.items[2].apply = RecheckApplyMode::cache;
    b.items[2].fetch = b.items[0].fetch;
    b.items[2].applied = true;
    state->insert_batch(b);

    // A known batch id asked for under another session or run gives foreign, not unknown.
    EXPECT_EQ(state->cancel_batch("b", "space", "other", "run-1"), Lookup::foreign);
    EXPECT_EQ(std::get<Lookup>(state->batch_status("b", "space", "session", "run-x")), Lookup::foreign);
    // The batch is still running here, so nothing can be selected even though key-0 has its new
    // content.
    EXPECT_EQ(state->load_apply_selection("b", "space", "session", "run-1", {"key-0"}).error(), "复核还在进行，结束后再更新");
    state->finish_batch("b", RecheckStopSignal::continue_, false);

    // Refusals follow the order of the keys asked for, and a repeated key is answered each time:
    // key-1, key-2, key-2 and nope give four messages, and key-0 alone is selected.
    auto sel = state->load_apply_selection("b", "space", "session", "run-1", {"key-0", "key-1", "key-2", "key-2", "nope"});
    ASSERT_TRUE(sel);
    ASSERT_EQ(sel->items.size(), 1u);
    EXPECT_EQ(sel->items[0].item_key, "key-0");
    std::vector<std::string> messages;
    for (const auto& r : sel->refusals) messages.push_back(*r.message);
    EXPECT_EQ(messages, (std::vector<std::string>{"这一条没有可更新的新内容", "这一条已经更新过", "这一条已经更新过",
                                                  "这一条不在本次复核里"}));
    EXPECT_EQ(state->load_apply_selection("b", "space", "x", "run-1", {"key-0"}).error(), "复核批次已过期，请重新复核后再更新");

    // Credits saturate.
    auto big = state->mark_items_applied("b", {{"key-0", 400000000u}, {"key-0", 4000000000u}});
    ASSERT_TRUE(big);
    // 400,000,000 + 4,000,000,000 is 4,400,000,000, above the 32-bit maximum of 4,294,967,295;
    // plain addition would wrap to 105,032,704.
    EXPECT_EQ(big->first.credits_used, 0xFFFFFFFFu);
    EXPECT_EQ(big->second["items"][0]["applied"], true);
}

// Gives each test an empty receipt folder. The process id and test name keep parallel runs apart,
// and the folder is also cleared beforehand, since a run that broke off may have left files under
// the same name.
class ReceiptStore : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() / ("qm-recheck-receipts-" + std::to_string(::getpid()) + "-" +
                                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(root_);
        paths_.web_recheck_dir = root_ / "web-recheck";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    ReceiptFile receipt(const std::string& batch, const std::string& started) {
        ReceiptFile r;
        r.data_space_id = "space";
        r.session_id = "session";
        r.run_id = "run-1";
        r.batch_id = batch;
        r.started_at = started;
        r.state = RecheckBatchState::finished;
        return r;
    }
    std::filesystem::path root_;
    base::V5Paths paths_;
};

TEST_F(ReceiptStore, WritesListsAndFoldsHistory) {
    auto r1 = receipt("b-2", "2025-03-07T10:00:00+08:00");
    r1.items.push_back({"k1", RecheckItemStatus::changed, std::nullopt, std::nullopt, 1, "t1", true, "t1"});
    r1.items.push_back({"k2", RecheckItemStatus::failed, std::nullopt, std::nullopt, 0, "t1", true, std::nullopt});
    auto r2 = receipt("b-1", "2025-03-07T11:00:00+08:00");
    r2.items.push_back({"k1", RecheckItemStatus::failed, std::nullopt, std::nullopt, 0, "t2", false, std::nullopt});
    // Same start time as r1 but a smaller batch id, and written later, so neither the write order
    // nor the time alone gives the expected order.
    auto r3 = receipt("b-0", "2025-03-07T10:00:00+08:00");
    // Lands in the same run folder, which is found from the run id alone, so the listing has to
    // leave it out by its session.
    auto other_session = receipt("b-9", "2025-03-07T09:00:00+08:00");
    other_session.session_id = "other";
    for (const auto& r : {r1, r2, r3, other_session}) ASSERT_TRUE(write_receipt(paths_, r));
    // A version-2 receipt and a leftover temporary file are not listed.
    const auto folder = *receipt_folder(paths_, "run-1");
    Json v2 = receipt_json(receipt("b-5", "x"));
    v2["version"] = 2;
    ASSERT_TRUE(core::atomic_replace_file(folder / "b-5.json", core::to_json_text(v2)));
    ASSERT_TRUE(core::atomic_replace_file(folder / "b-6.json.tmp", "{"));

    const auto listed = list_run_receipts(paths_, "space", "session", "run-1");
    ASSERT_EQ(listed.size(), 3u);
    EXPECT_EQ(listed[0].batch_id, "b-0");  // equal startedAt: batch-id order
    EXPECT_EQ(listed[1].batch_id, "b-2");
    EXPECT_EQ(listed[2].batch_id, "b-1");
    const auto history = collect_item_history(listed);
    ASSERT_TRUE(history.contains("k1"));
    // The later failed check of k1 at t2 does not replace the changed result from t1. A key with
    // nothing but failed checks, like k2, gets no history entry.
    EXPECT_EQ(history.at("k1").last_status, RecheckItemStatus::changed);
    EXPECT_TRUE(history.at("k1").applied);
    EXPECT_EQ(history.at("k1").last_checked_at, "t1");
    EXPECT_FALSE(history.contains("k2"));
}

TEST_F(ReceiptStore, RefusesBadIdsAndReadsStrictly) {
    auto bad = receipt("b", "t");
    bad.run_id = std::string(81, 'a');
    EXPECT_EQ(write_receipt(paths_, bad).error(), "回执目录名无效");
    bad.run_id = "run.1";
    EXPECT_EQ(write_receipt(paths_, bad).error(), "回执目录名无效");
    bad.run_id = "run-1";
    bad.batch_id = "b 1";
    EXPECT_EQ(write_receipt(paths_, bad).error(), "回执批次号无效");
    // The bad batch id is refused before the run's folder is created.
    EXPECT_FALSE(std::filesystem::exists(paths_.web_recheck_dir / "run-1"));

    Json j = receipt_json(receipt("b", "t"));
    // Leaves out the applied member, which then reads as false. Credits has no such default:
    // without it the whole receipt is refused.
    j["items"] = Json::array({Json{{"itemKey", "k"}, {"status", "changed"}, {"credits", 2}}});
    auto ok = parse_receipt(core::to_json_text(j));
    ASSERT_TRUE(ok);
    EXPECT_FALSE(ok->items[0].applied);
    j["items"][0].erase("credits");
    EXPECT_FALSE(parse_receipt(core::to_json_text(j)));
    j = receipt_json(receipt("b", "t"));
    j["state"] = "paused";
    EXPECT_FALSE(parse_receipt(core::to_json_text(j)));
    EXPECT_FALSE(parse_receipt(R"({"version":1,"version":1})"));

    // Trimming comes before clipping: 2 spaces and 120 x give 80 x, where clipping first would
    // leave 78.
    EXPECT_EQ(clip_receipt_text(std::string("  ") + std::string(120, 'x')), std::string(80, 'x'));
    EXPECT_EQ(clip_receipt_text(std::string("   ")), std::nullopt);
}

}  // namespace
}  // namespace qm::web_recheck
