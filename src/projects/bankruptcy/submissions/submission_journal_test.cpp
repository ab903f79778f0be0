/*
 * Checks the stored text, the digest and the database statements of submission operations.
 * fixed_payload is the common start: the record tests compare its JSON and digest with literal
 * text and altered copies, and the SubmissionJournal fixture writes it into rows of
 * bankruptcy_submission_operations. A row goes in as "prepared" and raw SQL then sets its state,
 * so a test can begin anywhere without walking through the transitions. The fixture's tests share
 * one database and one installation id, and each uses operation ids of its own. The last tests
 * cover cell instants and in-flight keys, which need no fixture.
 */
#include "projects/bankruptcy/submissions/submission_journal.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// Returns a fresh value on each call, so a test may alter its copy. The literals here are repeated
// in the expected JSON, in the submissions table of the running-move cases and in the task key at
// the end; change them together.
SubmissionPayload fixed_payload() {
    SubmissionPayload p;
    p.operation_id = "0f8c3a52-6a1e-4b7d-9c2e-1d5f0a9b7e31";
    p.account_fingerprint = "fp";
    p.actor_id = "ou_alice";
    p.base_url = "https://acme.feishu.cn/base/bT";
    p.base_token = "bT";
    p.tasks_table_id = "tblT";
    p.submissions_table_id = "tblS";
    p.schema_fingerprint = "sf";
    p.project_id = "recP1";
    p.task_id = "recT1";
    p.source_revision = {"recP1", "rev-7", "https://acme.feishu.cn/base/bT", "tblT", "tblS", "sf"};
    p.note = "第一行\n他说\"好\"\\\x01\x7f";
    p.reported_status = "已完成";
    p.files = {{"报告.pdf", 12, std::string(64, 'a')}};
    return p;
}

TEST(SubmissionRecords, AFixedPayloadHashesAsItsCompactText) {
    // Key order, spacing and escapes all feed the hash, so they are fixed as literal text. In the
    // raw strings \n stays a backslash and a letter, as JSON wants it; the 0x7f byte needs an
    // ordinary literal between them, since raw ones process no escapes.
    const std::string expected =
        R"({"version":1,"operationId":"0f8c3a52-6a1e-4b7d-9c2e-1d5f0a9b7e31","accountFingerprint":"fp",)"
        R"("actorId":"ou_alice","baseUrl":"https://acme.feishu.cn/base/bT","baseToken":"bT","tasksTableId":"tblT",)"
        R"("submissionsTableId":"tblS","schemaFingerprint":"sf","projectId":"recP1","taskId":"recT1",)"
        R"("sourceRevision":{"projectId":"recP1","taskRevision":"rev-7","baseUrl":"https://acme.feishu.cn/base/bT",)"
        R"("tasksTableId":"tblT","submissionsTableId":"tblS","schemaFingerprint":"sf"},)"
        R"("note":"第一行\n他说\"好\"\\\u0001)"
        "\x7f"
        R"(","reportedStatus":"已完成","files":[{"name":"报告.pdf","size":12,"sha256":")" +
        std::string(64, 'a') + R"("}]})";
    EXPECT_EQ(submission_payload_json(fixed_payload()).value(), expected);
    // Hashing the literal rather than the function's own output ties the digest to this exact
    // text.
    EXPECT_EQ(submission_payload_digest(fixed_payload()).value(), core::sha256_hex(expected));
}

// Each change is made on a fresh copy and must by itself move the digest away from the base; a
// trailing space in the note is enough.
TEST(SubmissionRecords, WhatTheDigestCovers) {
    const std::string base = submission_payload_digest(fixed_payload()).value();
    struct Case {
        const char* what;
        std::function<void(SubmissionPayload&)> change;
    };
    const std::vector<Case> changed = {
        {"a file's size", [](SubmissionPayload& p) { p.files[0].size = 13; }},
        {"the note", [](SubmissionPayload& p) { p.note += " "; }},
        {"the status", [](SubmissionPayload& p) { p.reported_status = "办理中"; }},
        {"the order of files",
         [](SubmissionPayload& p) { p.files.insert(p.files.begin(), PreparedFile{"a", 1, std::string(64, 'b')}); }},
        {"the task revision", [](SubmissionPayload& p) { p.source_revision.task_revision = "rev-8"; }},
    };
    for (const Case& c : changed) {
        SubmissionPayload p = fixed_payload();
        c.change(p);
        EXPECT_NE(submission_payload_digest(p).value(), base) << c.what;
    }
    // A lone 0xff byte is not UTF-8, so there is no exact JSON text to hash and an error comes
    // back instead of a digest.
    SubmissionPayload bad = fixed_payload();
    bad.note = std::string("\xff");
    EXPECT_EQ(submission_payload_digest(bad).error(), "无法计算确认摘要。");
    // The local paths never enter it.
    PrivatePayload a{fixed_payload(), {{"/a/报告.pdf", fixed_payload().files[0]}}};
    PrivatePayload b{fixed_payload(), {{"/b/报告.pdf", fixed_payload().files[0]}}};
    EXPECT_EQ(submission_payload_digest(a.payload), submission_payload_digest(b.payload));
    // The local paths are outside the digest but must survive the round trip through the private
    // JSON, which is where the selected files are kept.
    auto back = parse_private_payload(private_payload_json(a).value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->payload, a.payload);
    EXPECT_EQ(back->selected, a.selected);
}

TEST(SubmissionRecords, ReadingReceiptsAndPayloads) {
    const std::string payload = private_payload_json(PrivatePayload{fixed_payload(), {}}).value();
    Json extra = Json::parse(payload);
    // The added key sits inside the nested payload, so strict reading has to reach below the top
    // level. Receipts differ: the cases below accept an unknown key.
    extra["payload"]["more"] = 1;
    EXPECT_FALSE(parse_private_payload(extra.dump()));
    // There is no remoteRecordId key here, so each receipt that reads must come back without a
    // record id.
    const Json receipt = {{"operationId", "op"}, {"state", "unknown"}, {"message", "m"},
                          {"updatedAt", "2027-01-01T00:00:00.000Z"}, {"verifiedFiles", 0}, {"totalFiles", 2}};
    struct Case {
        const char* what;
        Json value;
        bool reads;
    };
    Json with_extra = receipt;
    with_extra["later"] = "x";
    Json without_message = receipt;
    without_message.erase("message");
    // A missing message is refused, while a missing record id is not. The array form gives the
    // fields by position, with null standing third for the record id.
    const std::vector<Case> cases = {
        {"no record id", receipt, true},
        {"an unknown key", with_extra, true},
        {"no message", without_message, false},
        {"as an array", Json::array({"op", "unknown", nullptr, "m", "t", 0, 2}), true},
    };
    for (const Case& c : cases) {
        auto read = parse_submission_receipt(c.value.dump());
        EXPECT_EQ(read.has_value(), c.reads) << c.what;
        if (read) {
            EXPECT_FALSE(read->remote_record_id) << c.what;
        }
    }
    // A key given twice makes a stored record unreadable, at any depth.
    const std::string twice_selected = payload.substr(0, payload.size() - 1) + ",\"selected\":[]}";
    std::string twice_name = payload;
    // The first {"name": is the file entry inside the payload, so this puts the repeated key
    // several levels down.
    twice_name.replace(twice_name.find("{\"name\":"), 1, "{\"name\":\"x\",");
    // The unedited text must read; otherwise the two refusals below would prove nothing about
    // repeated keys.
    ASSERT_TRUE(parse_private_payload(payload));
    EXPECT_FALSE(parse_private_payload(twice_selected)) << twice_selected;
    EXPECT_FALSE(parse_private_payload(twice_name)) << twice_name;
    EXPECT_FALSE(parse_submission_receipt(
        R"({"operationId":"op","state":"unknown","state":"succeeded","message":"m","updatedAt":"t","verifiedFiles":0,"totalFiles":2})"));
}

// ---- the journal's statements ----

struct SubmissionJournal : ::testing::Test {
    db::V5Database& database = db::testing::shared_business_database();
    const std::string inst = "inst-journal";
    SubmissionPayload payload = fixed_payload();

    // Inserts the fixture's current payload under the given id, with session "s1" and digest "d-"
    // plus the id; later tests rely on both values. The struct takes the address of the local
    // copy, which lives until the call is over.
    std::string insert(const std::string& id, const std::string& state) {
        SubmissionPayload p = payload;
        p.operation_id = id;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and this method
        // returns a string.
        EXPECT_TRUE(insert_prepared_operation(database.pool(), PreparedOperation{id, inst, "s1", &p, "d-" + id, "{}",
                                                                                 "2027-01-01T00:00:00.000Z"}));
        if (state != "prepared")
            db::testing::exec_on(database, "UPDATE bankruptcy_submission_operations SET state='" + state +
                                               "' WHERE operation_id='" + id + "'");
        return id;
    }
    // The name goes into the SQL unquoted, so an expression such as state||'/'||confirmed_at works
    // too. In SQL a NULL part makes the whole concatenation NULL, which then reads as "<null>".
    std::string column(const std::string& id, const std::string& name) {
        return db::testing::scalar_text_on(database, "SELECT " + name +
                                                         " FROM bankruptcy_submission_operations WHERE operation_id='" +
                                                         id + "'")
            .value_or("<null>");
    }
};

TEST_F(SubmissionJournal, UnresolvedOperationsBlockTheirTask) {
    const std::pair<const char*, bool> cases[] = {{"prepared", false}, {"failed", false},   {"succeeded", false},
                                                  {"conflict", false}, {"abandoned", false}, {"running", true},
                                                  {"unknown", true},   {"partial", true}};
    int n = 0;
    for (const auto& [state, blocks] : cases) {
        // Each state gets a task of its own, recT-1 to recT-8, so a row from an earlier case
        // cannot affect the answer.
        SubmissionPayload p = payload;
        p.task_id = "recT-" + std::to_string(++n);
        // insert reads the fixture's payload, so the changed copy is swapped in for that call and
        // out again; afterwards p once more names this case's task.
        std::swap(payload, p);
        insert("op-" + std::to_string(n), state);
        std::swap(payload, p);
        // "new" matches no inserted id, so the rule that leaves out an operation's own row hides
        // nothing here.
        EXPECT_EQ(count_unresolved_submission_operations(database.pool(), inst, p, "new").value(), blocks) << state;
        // Never its own row.
        EXPECT_FALSE(count_unresolved_submission_operations(database.pool(), inst, p, "op-" + std::to_string(n)).value());
    }
}

TEST_F(SubmissionJournal, TheMoveToRunningIsACompareAndSet) {
    insert("op-a", "failed");
    db::testing::exec_on(database, "UPDATE bankruptcy_submission_operations SET confirmed_at='first' WHERE "
                                   "operation_id='op-a'");
    struct Case {
        const char* what;
        std::string from, digest, table;
        std::string refusal;
    };
    // Each refused case differs from the stored row in one value: digest, expected state or table.
    // The matching case comes last because it takes the row out of "failed", which the others
    // still check.
    const std::vector<Case> cases = {
        {"another digest", "failed", "d-x", "tblS", "该操作已由另一次确认处理，请核对原操作。"},
        {"a state that moved on", "prepared", "d-op-a", "tblS", "该操作已由另一次确认处理，请核对原操作。"},
        {"another submissions table", "failed", "d-op-a", "tblZ", "该操作已由另一次确认处理，请核对原操作。"},
        {"as read", "failed", "d-op-a", "tblS", ""},
    };
    for (const Case& c : cases) {
        auto moved = move_operation_to_running(database.pool(),
                                               RunningMove{"first", "now", "op-a", inst, c.table, c.from, c.digest});
        if (c.refusal.empty()) {
            EXPECT_TRUE(moved) << c.what;
            EXPECT_EQ(column("op-a", "state||'/'||confirmed_at"), "running/first");
        } else {
            // error() may be called only when there is no value. A move wrongly accepted yields an
            // empty string here and fails the comparison.
            EXPECT_EQ(moved ? std::string() : moved.error(), c.refusal) << c.what;
            EXPECT_EQ(column("op-a", "state"), "failed") << c.what;
        }
    }
}

TEST_F(SubmissionJournal, ASavedReceiptNeverDropsTheRecordId) {
    insert("op-b", "running");
    ASSERT_TRUE(save_submission_receipt(database.pool(), inst,
                                        new_submission_receipt("op-b", "running", "recS1", "已取得共享记录", 0, 2)));
    // The second receipt carries no record id. The column must keep recS1 while the stored receipt
    // text shows null, so the known id is read from the column.
    ASSERT_TRUE(save_submission_receipt(database.pool(), inst,
                                        new_submission_receipt("op-b", "unknown", std::nullopt, "待核对", 0, 2)));
    EXPECT_EQ(column("op-b", "state||'/'||remote_record_id"), "unknown/recS1");
    EXPECT_EQ(Json::parse(column("op-b", "receipt_json"))["remoteRecordId"], nullptr);
    auto other = save_submission_receipt(database.pool(), "inst-other",
                                         new_submission_receipt("op-b", "succeeded", "recS1", "m", 2, 2));
    EXPECT_EQ(other.error(), "本机操作范围变化，请保留原操作标识核对共享结果。");
}

TEST_F(SubmissionJournal, AbandoningOnlyTakesUnsettledRuns) {
    // "partial" blocks its task in the test above, yet it cannot be abandoned: blocking and
    // abandoning cover different sets of states.
    const std::pair<const char*, bool> cases[] = {
        {"unknown", true}, {"running", true}, {"prepared", false}, {"partial", false}, {"succeeded", false}};
    int n = 0;
    for (const auto& [state, taken] : cases) {
        const std::string id = insert("ab-" + std::to_string(++n), state);
        auto done = abandon_submission_operation(database.pool(), inst,
                                                 new_submission_receipt(id, "abandoned", std::nullopt, "m", 0, 0));
        EXPECT_EQ(done.has_value(), taken) << state;
        if (!taken) {
            EXPECT_EQ(done.error(), "该操作状态刚刚发生变化，请刷新后再看。") << state;
        }
        EXPECT_EQ(column(id, "state"), taken ? "abandoned" : state);
    }
}

TEST_F(SubmissionJournal, AReconciledRowMustAgreeWithAnExistingOne) {
    insert("op-c", "unknown");
    db::testing::exec_on(database, "UPDATE bankruptcy_submission_operations SET confirmed_at='t1' WHERE "
                                   "operation_id='op-c'");
    SubmissionPayload p = payload;
    p.operation_id = "op-c";
    PrivatePayload priv{p, {}};
    struct Case {
        const char* what;
        std::string digest, confirmed_at;
        std::string refusal;
    };
    // Digest and confirmation time must both match; one difference is enough to refuse. The
    // matching call passes session "s2", and the row still answers "s1".
    const std::vector<Case> cases = {
        {"the same operation", "d-op-c", "t1", ""},
        {"another digest", "d-x", "t1", "本机记录与远端原操作不一致，不能覆盖本机确认记录。"},
        {"another confirmation time", "d-op-c", "t2", "本机记录与远端原操作不一致，不能覆盖本机确认记录。"},
    };
    for (const Case& c : cases) {
        auto row = insert_reconciled_operation(
            database.pool(), ReconciledOperation{"op-c", inst, "s2", &p, c.digest, &priv, "recS9", "now", c.confirmed_at});
        if (c.refusal.empty()) {
            ASSERT_TRUE(row) << row.error();
            EXPECT_EQ(row->native_session_id, "s1");  // left as it was
        } else {
            EXPECT_EQ(row ? std::string() : row.error(), c.refusal) << c.what;
        }
    }
    // Digest and time agree with the row here, so the other installation id is what gets refused,
    // with a sentence of its own.
    auto elsewhere = insert_reconciled_operation(
        database.pool(), ReconciledOperation{"op-c", "inst-other", "s2", &p, "d-op-c", &priv, std::nullopt, "now", "t1"});
    EXPECT_EQ(elsewhere.error(), "本机已有不同范围的同名操作，结果待核对。");
}

TEST(SubmissionLookups, CellInstants) {
    // Midnight at +08:00 is 16:00 UTC the day before, hence 28,800,000 ms less than the Z case.
    // Whole numbers count as milliseconds already, negative ones too. The last value fits 64
    // unsigned bits but not signed ones, so it must give nothing rather than wrap.
    const std::pair<Json, std::optional<std::int64_t>> cases[] = {
        {"2024-02-03T00:00:00+08:00", 1706889600000},
        {"2024-02-03T00:00:00Z", 1706918400000},
        {1706918400000, 1706918400000},
        {-1000, -1000},
        {1.5, std::nullopt},
        {"昨天", std::nullopt},
        {Json::array(), std::nullopt},
        {std::uint64_t{18000000000000000000u}, std::nullopt},
    };
    for (const auto& [cell, want] : cases) EXPECT_EQ(cell_instant_millis(cell), want) << cell.dump();
    const SubmissionReceipt r = abandoned_receipt("op-x");
    EXPECT_EQ(r.state, "abandoned");
    EXPECT_FALSE(r.remote_record_id);
    EXPECT_EQ(r.total_files, 0u);
}

TEST(SubmissionInFlightKeys, AKeyIsHeldUntilItsGuardGoes) {
    const std::string key = operation_in_flight_key("op-keys");
    {
        auto first = claim_in_flight_key(key);
        ASSERT_TRUE(first);
        EXPECT_EQ(claim_in_flight_key(key).error(), "该任务或操作正在处理，请等待当前回执。");
        EXPECT_TRUE(in_flight_key_held(key).value());
    }
    EXPECT_FALSE(in_flight_key_held(key).value());
    // Claiming again works once the first guard has left its block.
    EXPECT_TRUE(claim_in_flight_key(key));
    // The key leaves out operation id, note and files, so two different submissions for the same
    // task compete for one key.
    EXPECT_EQ(task_in_flight_key("i", fixed_payload()),
              "task:i:fp:https://acme.feishu.cn/base/bT:tblS:recP1:recT1");
}

}  // namespace
}  // namespace qm::bankruptcy
