/*
 * Exercises the life of a question that an agent run puts to its user: it is stored as pending,
 * then claimed and answered, or closed when the session's next run asks something. The fixtures
 * build runs in a test database and call the store's functions on them. They rewrite rows with
 * direct SQL where a test needs an old timestamp, a changed question or a remote task. Outcomes
 * are mostly read back as "state:revision". The later tests add a remote task with a phone card
 * and check what closing the question does to both.
 */
#include "agent/agent_store/ask_user.h"
#include "agent/agent_store/runs.h"
#include "agent/agent_store/store_test_support.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"

namespace qm::agent_store {
namespace {

// Tests here address a request by its run's id, since the stored request_id equals the run_id;
// that is why claim() and age() are handed a run_id.
class AskUserTest : public test_support::StoreTest {
protected:
    // The run has to be in state running with an epoch recorded before a question is begun;
    // scope_of() then names epoch 1.
    Made asking_run() {
        auto m = make_run("running", true);
        add_epoch(m);
        return m;
    }
    // The epoch is fixed at 1, so a test that uses a run from next_run_of() must set run_epoch to
    // the epoch it passed there.
    UserInputRequestScope scope_of(const Made& m) const { return {space, workspace, m.session_id, m.run_id, 1}; }
    // Only the text varies. Two calls with the same text therefore count as the same question, and
    // another text makes a different one.
    static Json questions(std::string text = "是否继续?") {
        return Json::array({Json{{"question", std::move(text)}, {"options", Json::array({"是", "否"})},
                                 {"multiple", false}, {"allow_input", true}}});
    }
    // The answer pipeline's claim: a compare-and-set on state and revision.
    bool claim(const std::string& request_id, int64_t revision, const std::string& operation) {
        auto conn = database().acquire();
        // The claim changes the state and records the operation id but leaves the revision alone.
        // A later finish thus passes the same revision the claim did; the number moves only when
        // the request is closed.
        auto changed = conn->get().execute(
            "UPDATE workbench_user_input_requests SET state = 'claimed', answer_operation_request_id = ?1, "
            "updated_at = ?2 WHERE request_id = ?3 AND revision = ?4 AND state = 'pending'",
            operation, core::now_rfc3339(), request_id, revision);
        // A failed statement and a claim that matched no row both come back as false.
        return changed && *changed == 1;
    }
    // Moves the request's times into the past (the trigger keeps the
    // deadline write-once, so the row is rewritten without it).
    void age(const std::string& request_id, const std::string& created, const std::string& deadline,
             const std::string& updated) {
        // State and revision stay as they were. On a claimed row updated_at serves as the age of
        // the claim, and on a pending one deadline_at decides whether it has expired.
        exec_unguarded("workbench_user_input_requests",
                       "UPDATE workbench_user_input_requests SET created_at = '" + created + "', deadline_at = '" +
                           deadline + "', updated_at = '" + updated + "' WHERE request_id = '" + request_id + "'");
    }
    // Another run of the same session, at the given epoch.
    Made next_run_of(const Made& m, int64_t epoch = 2) {
        Made next{core::new_uuid_v4(), m.session_id, "cap-" + core::new_uuid_v4()};
        // The capability snapshot and the run go in under one transaction. The epoch is added
        // after the commit because add_epoch() is not given this transaction and needs the run to
        // be there.
        auto txn = db::begin_immediate_transaction(database());
        auto snap = *build_capability_snapshot(next.snapshot_id, space, {}, model());
        auto made = create_agent_run(txn->conn(), envelope(next.run_id, m.session_id, snap.id,
                                                           case_domain::RunInvocation{case_domain::InteractiveInvocation{conversation}}),
                                     snap);
        // The streamed text is evaluated only when the expectation fails, so error() is not called
        // on a successful result.
        EXPECT_TRUE(made) << made.error().text();
        EXPECT_TRUE(txn->commit());
        add_epoch(next, epoch);
        return next;
    }
    // A negative argument gives a time ahead of now: ago(-1200) is twenty minutes in the future.
    static std::string ago(int seconds) {
        return core::format_rfc3339(std::chrono::system_clock::now() - std::chrono::seconds(seconds));
    }
};

// The accepted count ends at eight: zero and nine are refused with the same message, and eight
// passes.
TEST(AskUserQuestions, CountShapeAndSizeBounds) {
    EXPECT_EQ(encode_ask_user_questions(Json::array()).error(), "ask_user 问题数量无效");
    Json nine = Json::array();
    for (int i = 0; i < 9; ++i) nine.push_back(Json{{"question", "q"}});
    EXPECT_EQ(encode_ask_user_questions(nine).error(), "ask_user 问题数量无效");
    // Dropping one of the nine leaves eight, the largest list accepted.
    nine.erase(nine.begin());
    EXPECT_TRUE(encode_ask_user_questions(nine));
    // An element that is a bare string is a format error, not a count error.
    EXPECT_EQ(encode_ask_user_questions(Json::array({"q"})).error(), "ask_user 问题格式无效");
    // {"q":"…"} is 8 bytes of frame around the text, [] two more.
    const std::size_t frame = std::string("[{\"q\":\"\"}]").size();
    // The limit is on the encoded bytes of the whole array and is inclusive. The frame is 10
    // bytes, so 65,526 letters make exactly 65,536 and pass, while one letter more makes 65,537
    // and fails.
    EXPECT_TRUE(encode_ask_user_questions(Json::array({Json{{"q", std::string(65'536 - frame, 'a')}}})));
    EXPECT_EQ(encode_ask_user_questions(Json::array({Json{{"q", std::string(65'537 - frame, 'a')}}})).error(),
              "ask_user 问题超出本地持久化边界");
    // Keys come out in alphabetical order although question was put in first, so the order in
    // which a caller writes them does not change the stored text.
    EXPECT_EQ(*encode_ask_user_questions(Json::array({Json{{"question", "q"}, {"allow_input", true}, {"options", Json::array()}}})),
              "[{\"allow_input\":true,\"options\":[],\"question\":\"q\"}]");
}

// A run holds at most one request. Repeating the question is harmless, and a different one is
// dropped in favour of the first without being an error.
TEST_F(AskUserTest, BeginStoresOneRequestPerRunAndIgnoresASecondQuestion) {
    auto m = asking_run();
    auto bad_epoch = scope_of(m);
    bad_epoch.run_epoch = 0;
    // The empty list would be refused as well, so this message also shows that the epoch is
    // checked before the questions.
    EXPECT_EQ(begin_user_input_request(database(), bad_epoch, Json::array()).error(), "ask_user run epoch 无效");
    auto outside = scope_of(m);
    outside.workspace_id = "other-workspace";
    // The run exists but belongs to another workspace than the scope claims, which is enough to
    // refuse the request.
    EXPECT_EQ(begin_user_input_request(database(), outside, questions()).error(), "ask_user 待答请求越过当前工作区范围");

    auto first = begin_user_input_request(database(), scope_of(m), questions());
    ASSERT_TRUE(first) << first.error();
    EXPECT_FALSE(first->second_ask_ignored);
    EXPECT_EQ(first->request.revision, 1);
    EXPECT_EQ(first->request.state, "pending");
    // The same questions again return success without the ignored flag, so a retried call cannot
    // be mistaken for a second question.
    auto again = begin_user_input_request(database(), scope_of(m), questions());
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->second_ask_ignored);
    auto different = begin_user_input_request(database(), scope_of(m), questions("换个问题"));
    ASSERT_TRUE(different);
    EXPECT_TRUE(different->second_ask_ignored);
    // The caller gets the stored question back, not the one it just sent, and has to look at
    // second_ask_ignored to notice.
    EXPECT_EQ(different->request.questions, first->request.questions);
    // One row, still at revision 1: neither the repeat nor the ignored question touched it.
    EXPECT_EQ(scalar("SELECT COUNT(*) || ':' || MAX(revision) FROM workbench_user_input_requests WHERE run_id = '" +
                     m.run_id + "'"),
              "1:1");
}

// Beginning a question closes those of the session's earlier runs. The deadline picks the end
// state: superseded while the older question could still be answered, cancelled once it had
// expired.
TEST_F(AskUserTest, ANewQuestionClosesTheSessionsOlderOnes) {
    auto older = asking_run();
    ASSERT_TRUE(begin_user_input_request(database(), scope_of(older), questions()));
    auto next = next_run_of(older);
    auto next_scope = scope_of(next);
    next_scope.run_epoch = 2;
    auto asked = begin_user_input_request(database(), next_scope, questions("下一轮"));
    ASSERT_TRUE(asked) << asked.error();
    // Closing raises the revision from 1 to 2, so anyone still holding revision 1 no longer
    // matches the row.
    EXPECT_EQ(scalar("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE run_id = '" +
                     older.run_id + "'"),
              "superseded:2");
    // An expired question of an earlier run is cancelled instead.
    auto third = next_run_of(older, 3);
    // The deadline is now one second past while the row still says pending; it is the next begin
    // that closes it.
    age(next.run_id, ago(1900), ago(1), ago(1900));
    auto scope3 = scope_of(third);
    scope3.run_epoch = 3;
    ASSERT_TRUE(begin_user_input_request(database(), scope3, questions("第三轮")));
    EXPECT_EQ(scalar("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE run_id = '" +
                     next.run_id + "'"),
              "cancelled:2");
}

// A claimed question is being answered, so it holds off a new one for about five minutes: a claim
// 299 seconds old blocks, one 301 seconds old is given up.
TEST_F(AskUserTest, AFreshClaimBlocksANewQuestionAndAStaleOneIsCancelled) {
    auto first = asking_run();
    auto begun = begin_user_input_request(database(), scope_of(first), questions());
    ASSERT_TRUE(begun);
    const std::string op = core::new_uuid_v4();
    ASSERT_TRUE(claim(first.run_id, 1, op));
    auto second = next_run_of(first);
    auto scope = scope_of(second);
    scope.run_epoch = 2;
    // ago(600 - 1800) is ago(-1200), a deadline twenty minutes ahead. The request has not expired,
    // which leaves the age of the claim as the only thing that can decide.
    age(first.run_id, ago(600), ago(600 - 1800), ago(299));
    auto blocked = begin_user_input_request(database(), scope, questions("二"));
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "user_input_request_persist_failed");
    // Only updated_at differs from the blocked attempt, moved two seconds further back across the
    // limit.
    age(first.run_id, ago(600), ago(600 - 1800), ago(301));
    auto taken = begin_user_input_request(database(), scope, questions("二"));
    ASSERT_TRUE(taken) << taken.error();
    // The claim itself did not raise the revision, so cancelling takes it from 1 to 2.
    EXPECT_EQ(scalar("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE run_id = '" +
                     first.run_id + "'"),
              "cancelled:2");
}

// Walks one request from pending through claimed to answered, trying a wrong step at each stage.
TEST_F(AskUserTest, AnsweredOnceAndNeverReopened) {
    auto m = asking_run();
    ASSERT_TRUE(begin_user_input_request(database(), scope_of(m), questions()));
    auto conn = database().acquire();
    auto open = load_open_user_input_request(conn->get(), space, workspace, m.session_id);
    // Two layers: the outer result says whether the query worked, the inner optional whether an
    // open request was found.
    ASSERT_TRUE(open && *open);
    EXPECT_EQ((*open)->request_id, m.run_id);
    conn->release();

    const std::string op = core::new_uuid_v4();
    // Nothing has been claimed yet, so the finish matches no row. It reports a successful false,
    // not an error. The connection is a temporary that lives until the end of the full expression,
    // long enough for the call.
    EXPECT_FALSE(*finish_claimed_user_input_request(database().acquire()->get(), m.run_id, space, 1, op, true));
    ASSERT_TRUE(claim(m.run_id, 1, op));
    // The revision is still 1, so it is the state, no longer pending, that turns the second claim
    // away.
    EXPECT_FALSE(claim(m.run_id, 1, core::new_uuid_v4()));
    // State and revision fit here, but the operation id is not the one that claimed, so another
    // operation cannot finish it.
    EXPECT_FALSE(*finish_claimed_user_input_request(database().acquire()->get(), m.run_id, space, 1,
                                                    core::new_uuid_v4(), true));
    EXPECT_TRUE(*finish_claimed_user_input_request(database().acquire()->get(), m.run_id, space, 1, op, true));
    // A repeated finish by the rightful operation also gives false, as the row is now answered at
    // revision 2.
    EXPECT_FALSE(*finish_claimed_user_input_request(database().acquire()->get(), m.run_id, space, 1, op, true));
    EXPECT_EQ(scalar("SELECT state || ':' || revision FROM workbench_user_input_requests WHERE run_id = '" + m.run_id + "'"),
              "answered:2");
    // On a closed request the same questions no longer count as a harmless repeat. They fail on
    // the state, while different questions below fail with the general persist error.
    auto reopened = begin_user_input_request(database(), scope_of(m), questions());
    ASSERT_FALSE(reopened);
    EXPECT_EQ(reopened.error(), "ask_user 待答请求状态无效");
    auto other = begin_user_input_request(database(), scope_of(m), questions("别的"));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), "user_input_request_persist_failed");
    auto none = load_open_user_input_request(database().acquire()->get(), space, workspace, m.session_id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Expiry is judged when reading: no one has closed the row, yet neither the session lookup nor the
// pending list shows it.
TEST_F(AskUserTest, AnExpiredOrAlteredRequestIsNotOpen) {
    auto m = asking_run();
    ASSERT_TRUE(begin_user_input_request(database(), scope_of(m), questions()));
    // Created 1801 seconds ago with a deadline 1800 seconds later, so it ran out one second ago.
    age(m.run_id, ago(1801), ago(1), ago(1801));
    auto none = load_open_user_input_request(database().acquire()->get(), space, workspace, m.session_id);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    auto listed = list_pending_user_inputs(database().pool(), space);
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->dump().find(m.run_id), std::string::npos);
}

TEST_F(AskUserTest, PendingListNamesTheTaskAndTheSource) {
    auto m = asking_run();
    ASSERT_TRUE(begin_user_input_request(database(), scope_of(m), questions()));
    auto listed = list_pending_user_inputs(database().pool(), space);
    ASSERT_TRUE(listed) << listed.error();
    // Points into the listing, so listed has to stay alive and unchanged while mine is used.
    const Json* mine = nullptr;
    for (const auto& item : *listed)
        if (item["runId"] == m.run_id) mine = &item;
    ASSERT_NE(mine, nullptr) << listed->dump();
    // The run has no task here; the key is still present, with a null value.
    EXPECT_EQ((*mine)["taskId"], nullptr);
    EXPECT_EQ((*mine)["title"], "任务需要补充信息");
    EXPECT_EQ((*mine)["state"], "pending");
    EXPECT_EQ((*mine)["source"].dump(),
              "{\"label\":\"材料起草台\",\"location\":{\"kind\":\"independent-work\",\"workspaceId\":\"" + workspace + "\"}}");
    std::vector<std::string> keys;
    for (auto it = mine->begin(); it != mine->end(); ++it) keys.push_back(it.key());
    // The comparison is on order as well as names, so adding or moving a field in the listing
    // breaks this test.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "revision", "state", "workspaceId", "sessionId", "runId", "deadlineAt",
                                              "taskId", "title", "questions", "source"}));
    // A request whose questions were altered fails the listing.
    exec_unguarded("workbench_user_input_requests",
                   "UPDATE workbench_user_input_requests SET questions_json = '[{\"q\":1}]' WHERE request_id = '" +
                       m.run_id + "'");
    // The stored digest still belongs to the old text. One such row makes the whole listing fail
    // instead of being left out.
    auto bad = list_pending_user_inputs(database().pool(), space);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "待确认请求校验失败");
    // Questions that are not a valid question list fail it too, even with a
    // matching digest; a question in its array form reads.
    const std::pair<std::string, bool> stored[] = {
        {R"([{"question":"是否同意？","question":"另一问"}])", false},
        {R"([{"question":"是否同意？","options":[1]}])", false},
        {R"([["是否同意？",["同意","不同意"]]])", true},
    };
    for (const auto& [text, reads] : stored) {
        // The digest is renewed together with the text so that the row passes the digest check and
        // reaches the format check, which has its own message.
        exec_unguarded("workbench_user_input_requests",
                       "UPDATE workbench_user_input_requests SET questions_json = '" + text + "', questions_sha256 = '" +
                           core::sha256_hex(text) + "' WHERE request_id = '" + m.run_id + "'");
        auto listed_now = list_pending_user_inputs(database().pool(), space);
        EXPECT_EQ(listed_now.has_value(), reads) << text;
        if (!reads && !listed_now) EXPECT_EQ(listed_now.error(), "待确认请求格式损坏") << text;
    }
}


// A question of an earlier run that was also sent to the lawyer's phone: its
// remote task waits on it and the task's first card shows it.
class AskUserCardTest : public AskUserTest {
protected:
    // The order matters: the question is begun while the run is running, its deadline is kept for
    // the waiting result and the locator, and only then is the run completed. The remote rows
    // follow, each naming ids made before it.
    void SetUp() override {
        AskUserTest::SetUp();
        first = asking_run();
        auto begun = begin_user_input_request(database(), scope_of(first), questions());
        ASSERT_TRUE(begun) << begun.error();
        deadline = begun->request.deadline_at;
        auto conn = database().acquire();
        ASSERT_TRUE(transition_agent_run(conn->get(), first.run_id, {"running"}, "completed").value_or(false));
        conn->release();
        const std::string t = "'2026-01-01T00:00:00+00:00'", far = "'2099-01-01T00:00:00+00:00'";
        binding = core::new_uuid_v4();
        snapshot = core::sha256_hex(binding);
        mapping = core::new_uuid_v4();
        task = core::new_uuid_v4();
        initial = core::new_uuid_v4();
        opaque = "ref-" + core::sha256_hex(task);
        exec("INSERT INTO remote_channel_bindings (id, transport, tenant_id, user_id, data_space_id, binding_revision, "
             "state, created_at, updated_at) VALUES ('" + binding + "', 'feishu', 'tenant', 'ou_lawyer', '" + space +
             "', 1, 'active', " + t + ", " + t + ")");
        exec_unguarded("remote_scope_snapshots",
                       "INSERT INTO remote_scope_snapshots (snapshot_id, binding_id, binding_revision, data_space_id, "
                       "scope_kind, case_ids_json, workspace_ids_json, capabilities_json, expires_at, created_at) VALUES ('" +
                           snapshot + "', '" + binding + "', 1, '" + space + "', 'selected', '[]', '[\"" + workspace +
                           "\"]', '[\"task.queue\",\"delivery.write\"]', " + far + ", " + t + ")");
        exec_unguarded("remote_transport_conversations",
                       "INSERT INTO remote_transport_conversations (id, binding_id, binding_revision, data_space_id, "
                       "transport, transport_conversation_id, workspace_id, workbench_conversation_id, created_at, "
                       "updated_at) VALUES ('" + mapping + "', '" + binding + "', 1, '" + space + "', 'feishu', 'chat-1', '" +
                           workspace + "', '" + conversation + "', " + t + ", " + t + ")");
        // The task's link to the question. Reference, revision, deadline and epoch agree with the
        // locator and the stored request; the tests below change one side to see whether the card
        // is still closed.
        waiting = Json{{"result", "waiting_user_input"}, {"user_input_request_ref", opaque}, {"request_revision", 1},
                       {"deadline_at", deadline}, {"run_ref", "run-ref"}, {"run_epoch", 1}}
                      .dump();
        // The task itself is already completed; that it still waits on the user is told only by
        // its result_json.
        exec_unguarded("remote_task_queue",
                       "INSERT INTO remote_task_queue (id, binding_id, binding_revision, scope_snapshot_id, "
                       "transport_conversation_mapping_id, event_id, task_kind, payload_hash, approval_state, state, "
                       "created_at, updated_at, terminal_at, started_at, workbench_session_id, workbench_run_id, "
                       "workbench_run_epoch, result_json, accepted_read_receipt_sha256) VALUES ('" + task + "', '" +
                           binding + "', 1, '" + snapshot + "', '" + mapping + "', 'evt-1', 'send_message', '" +
                           std::string(64, 'a') + "', 'not_required', 'completed', " + t + ", " + t + ", " + t + ", " + t +
                           ", '" + first.session_id + "', '" + first.run_id + "', 1, '" + waiting + "', '" +
                           std::string(64, 'b') + "')");
        // The card that first showed the question, without a parent delivery. A closing card is
        // expected to name this one as its parent.
        exec_unguarded("feishu_delivery_outbox",
                       "INSERT INTO feishu_delivery_outbox (id, binding_id, binding_revision, delivery_kind, "
                       "idempotency_key, payload, payload_hash, state, attempt_count, created_at, updated_at, "
                       "remote_task_id, parent_delivery_id) VALUES ('" + initial + "', '" + binding +
                           "', 1, 'task_card_initial', 'remote:" + task + ":initial', CAST('{\"operation\":\"send_card\"}' "
                           "AS BLOB), '" + std::string(64, 'c') + "', 'sent', 1, " + t + ", " + t + ", '" + task + "', NULL)");
        exec_unguarded("feishu_delivery_outbox", "UPDATE feishu_delivery_outbox SET transport_receipt = 'om_1', "
                                                 "sent_at = '2026-01-01T00:00:01+00:00' WHERE id = '" + initial + "'");
        set_locator(1);
    }
    // Deletes before inserting, so a test can call it again. It uses the current value of
    // deadline, which therefore has to be set first.
    void set_locator(int64_t published_revision) {
        const Json locator{{"workspace_id", workspace}, {"case_id", nullptr}, {"session_id", first.session_id},
                           {"run_id", first.run_id}, {"run_epoch", 1}, {"deadline_at", deadline},
                           {"request_revision", published_revision}, {"conversation_mapping_id", mapping},
                           {"parent_remote_task_id", task}};
        exec_unguarded("remote_opaque_references",
                       "DELETE FROM remote_opaque_references WHERE opaque_ref = '" + opaque + "';"
                       "INSERT INTO remote_opaque_references (opaque_ref, binding_id, binding_revision, scope_snapshot_id, "
                       "entity_kind, entity_id, locator_json, expires_at, created_at) VALUES ('" + opaque + "', '" +
                           binding + "', 1, '" + snapshot + "', 'user_input_request', '" + first.run_id + "', '" +
                           locator.dump() + "', '2099-01-01T00:00:00+00:00', '2026-01-01T00:00:00+00:00')");
    }
    // A question of the session's next run.
    void ask_next() {
        // Begins a question in epoch 2 of the same session, which is what closes the first one. A
        // failed ASSERT leaves only this helper, and the calling test goes on.
        auto second = next_run_of(first);
        auto scope = scope_of(second);
        scope.run_epoch = 2;
        auto begun = begin_user_input_request(database(), scope, questions("新的问题"));
        ASSERT_TRUE(begun) << begun.error();
    }
    // The column may be any SQL expression, such as COUNT(*) or a cast of the payload, which is
    // stored as a blob.
    std::string terminal_card(const std::string& column) {
        return scalar("SELECT " + column + " FROM feishu_delivery_outbox WHERE remote_task_id = '" + task +
                      "' AND delivery_kind = 'task_card_terminal'");
    }
    Made first;
    std::string deadline, binding, snapshot, mapping, task, initial, opaque, waiting;
};

// Closing the question replaces the task's waiting result and queues an update of the first card,
// all as part of beginning the new question.
TEST_F(AskUserCardTest, ASupersededQuestionEndsItsPhoneCard) {
    ask_next();
    EXPECT_EQ(scalar("SELECT state FROM workbench_user_input_requests WHERE run_id = '" + first.run_id + "'"), "superseded");
    EXPECT_EQ(scalar("SELECT result_json FROM remote_task_queue WHERE id = '" + task + "'"),
              R"({"result":"answer_failed","user_input_request_ref":")" + opaque +
                  R"(","code":"request_changed","retryable":false})");
    // The key uses revision 1, the one the card was published with, although the closed row has
    // moved on to 2.
    EXPECT_EQ(terminal_card("idempotency_key"), ask_user_superseded_delivery_key(first.run_id, 1));
    EXPECT_EQ(terminal_card("parent_delivery_id || ':' || state"), initial + ":pending");
    auto payload = Json::parse(terminal_card("CAST(payload AS TEXT)"));
    EXPECT_EQ(payload["operation"], "update_card");
    EXPECT_EQ(payload["receive_id"], "ou_lawyer");
    EXPECT_EQ(payload["parent_delivery_id"], initial);
    // The card says cancelled where the request row says superseded; error_code carries the finer
    // reason.
    EXPECT_EQ(payload["card"]["state"], "cancelled");
    EXPECT_EQ(payload["card"]["stage"], "等待已结束");
    EXPECT_EQ(payload["card"]["content"], "已被新的确认问题取代");
    EXPECT_EQ(payload["card"]["error_code"], "request_superseded");
    EXPECT_EQ(payload["card"]["remediation"], "请回到卷宗台桌面工作台处理。");
}

// Same path with the deadline passed: the row becomes cancelled, while the task and the card
// report a timeout.
TEST_F(AskUserCardTest, AnExpiredQuestionTimesOutOnThePhone) {
    age(first.run_id, ago(1900), ago(100), ago(100));
    // The waiting result and the reference name the deadline the card was published with.
    deadline = scalar("SELECT deadline_at FROM workbench_user_input_requests WHERE run_id = '" + first.run_id + "'");
    waiting = Json{{"result", "waiting_user_input"}, {"user_input_request_ref", opaque}, {"request_revision", 1},
                   {"deadline_at", deadline}, {"run_ref", "run-ref"}, {"run_epoch", 1}}
                  .dump();
    exec_unguarded("remote_task_queue",
                   "UPDATE remote_task_queue SET result_json = '" + waiting + "' WHERE id = '" + task + "'");
    // Has to come after deadline is reassigned, since the locator copies it.
    set_locator(1);
    ask_next();
    EXPECT_EQ(scalar("SELECT state FROM workbench_user_input_requests WHERE run_id = '" + first.run_id + "'"), "cancelled");
    EXPECT_EQ(scalar("SELECT json_extract(result_json, '$.result') || ':' || json_extract(result_json, '$.code') "
                     "FROM remote_task_queue WHERE id = '" + task + "'"),
              "timed_out:request_timed_out");
    EXPECT_EQ(terminal_card("idempotency_key"), ask_user_timeout_delivery_key(first.run_id, 1));
    auto payload = Json::parse(terminal_card("CAST(payload AS TEXT)"));
    EXPECT_EQ(payload["card"]["state"], "timed_out");
    EXPECT_EQ(payload["card"]["stage"], "等待已超时");
    EXPECT_EQ(payload["card"]["error_code"], "request_timed_out");
}

// Once the result says the answer was accepted, the task is no longer waiting, and a new question
// must not overwrite that result or send a closing card.
TEST_F(AskUserCardTest, ATaskThatNoLongerWaitsOnThisQuestionIsLeftAlone) {
    const std::string answered = Json{{"result", "answer_accepted"}, {"user_input_request_ref", opaque},
                                      {"new_run_ref", "r2"}, {"new_run_epoch", 2}}
                                     .dump();
    exec_unguarded("remote_task_queue",
                   "UPDATE remote_task_queue SET result_json = '" + answered + "' WHERE id = '" + task + "'");
    // Remembers where the log stood, so only lines written by the next question are searched.
    // Skipping such a task is a normal case and must not be logged as a failed card.
    const auto before = base::recent_log_lines().size();
    ask_next();
    EXPECT_EQ(scalar("SELECT result_json FROM remote_task_queue WHERE id = '" + task + "'"), answered);
    EXPECT_EQ(terminal_card("COUNT(*)"), "0");
    for (std::size_t i = before; i < base::recent_log_lines().size(); ++i)
        EXPECT_EQ(base::recent_log_lines()[i].find("host-close card failed"), std::string::npos);
}

// The locator says revision 2 but the request was at 1, so the card is not taken to show this
// question; the task keeps its waiting result and no closing card is queued.
TEST_F(AskUserCardTest, ACardPublishedAtAnotherRevisionIsLeftAlone) {
    set_locator(2);
    ask_next();
    EXPECT_EQ(scalar("SELECT result_json FROM remote_task_queue WHERE id = '" + task + "'"), waiting);
    EXPECT_EQ(terminal_card("COUNT(*)"), "0");
}

// The hash covers "id:revision", so closing the same revision twice yields the same key, and the
// prefix keeps a timeout and a supersession apart.
TEST(AskUserCardKeys, FormedFromIdAndRevision) {
    EXPECT_EQ(ask_user_timeout_delivery_key("abc", 1), "ask-user-timeout:" + core::sha256_hex("abc:1"));
    EXPECT_EQ(ask_user_superseded_delivery_key("abc", 1), "ask-user-superseded:" + core::sha256_hex("abc:1"));
}

}  // namespace
}  // namespace qm::agent_store
