/*
 * Runs the hearing desk's commands, slow-job scheduler, worker and assistant tool against a
 * fixture database, and checks both the replies and the rows they leave behind. Cases and cards
 * come from fixture helpers, and direct SQL puts rows into states that a test needs at once, such
 * as a running job or an older pack. Preparation packs tie the parts together: a start command
 * queues a job, a finished run stores a version, and the status compares that version's
 * fingerprint with the current materials. The slow-line tests follow jobs through folding,
 * claiming, failure and restart recovery. The last group binds a conversation to one hearing and
 * reads its turns back through the tool. Order matters inside each test, because later checks
 * build on rows left by earlier steps.
 */
#include <gtest/gtest.h>

#include "foundation/core/utf8.h"
#include "desks/hearing/assistant.h"
#include "desks/hearing/hearing_test_support.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/slow_jobs.h"
#include "desks/hearing/slow_line_worker.h"
#include "desks/hearing/values.h"
#include "assembly/run_contract/assembly_slots.h"

namespace qm::hearing {
namespace {

using core::Json;

// Both helpers splice their arguments straight into SQL text, so a value with a single quote would
// break the statement.
class PrepPacks : public testing::HearingFixture {
protected:
    // A pack version as the slow line writes it.
    void add_pack(const std::string& case_id, int version, const std::string& content,
                  const std::string& fingerprint = std::string(64, 'f')) {
        // The version doubles as the day of the month after a fixed zero: version 2 gives
        // 2026-01-02. Keep versions between 1 and 9, since 10 would give the malformed day 010.
        // The default fingerprint is 64 times the letter f, a filler that the edit test later
        // looks for.
        exec("INSERT INTO hearing_prep_packs (id, data_space_id, case_id, version, content_md, source_fingerprint, "
             "created_at) VALUES ('" + core::new_uuid_v4() + "', '" + space_ + "', '" + case_id + "', " +
             std::to_string(version) + ", '" + content + "', '" + fingerprint + "', '2026-01-0" +
             std::to_string(version) + "T00:00:00Z')");
    }
    // A recognised text of the case, as the material pipeline leaves it.
    void add_source_view(const std::string& case_id) {
        // The link ties the view to the case, so it has to be written first and its id reused
        // below. The same id goes into file_identity, which keeps that value distinct when the
        // helper is called more than once.
        const std::string link = core::new_uuid_v4();
        db::testing::exec_unguarded(*db_, "document_links",
                                    "INSERT INTO document_links (id, data_space_id, document_id, case_file_id, source_path, "
                                    "canonical_path, file_identity, linked_at) VALUES ('" + link + "', '" + space_ +
                                        "', 'doc', '" + case_id + "', '/a', '/a', 'linux:1:" + link +
                                        "', '2026-01-01T00:00:00Z')",
                                    true);
        db::testing::exec_unguarded(*db_, "source_views",
                                    "INSERT INTO source_views (id, data_space_id, document_link_id, content_version_id, "
                                    "state, markdown_ref, quality_state, revision, created_at, activated_at) VALUES ('" +
                                        core::new_uuid_v4() + "', '" + space_ + "', '" + link +
                                        "', 'cv', 'active', 'v.md', 'verified', 1, '2026-01-01T00:00:00Z', "
                                        "'2026-01-01T00:00:00Z')",
                                    true);
    }
};

TEST_F(PrepPacks, StatusFollowsTheJobAndTheMaterials) {
    const std::string case_id = add_case();
    add_session(case_id);
    // A hearing card by itself does not count as preparation: with no job and no pack the state is
    // none.
    EXPECT_EQ(ok("get_hearing_prep_pack_status", {{"caseId", case_id}})["state"], "none");
    const Json started = ok("start_hearing_prep_pack", {{"input", {{"caseId", case_id}, {"instructions", "  重点写利息  "}}}});
    EXPECT_EQ(started["state"], "generating");
    const Json payload = core::parse_json(text("SELECT payload_json FROM hearing_slow_jobs WHERE kind = 'prep_pack'")).value();
    // The request named no side, so plaintiff was filled in from the case's hearing card. The
    // instructions were stored without their surrounding spaces.
    EXPECT_EQ(payload["ourSide"], "plaintiff");
    EXPECT_EQ(payload["instructions"], "重点写利息");
    // No pack exists yet, so there is no version for this run to build on.
    EXPECT_TRUE(payload["basedOnVersion"].is_null());
    // A second start while it waits schedules nothing new.
    const std::string updated = text("SELECT updated_at FROM hearing_slow_jobs");
    // This request carries no instructions, unlike the waiting one, and still leaves the row's
    // updated_at alone.
    ok("start_hearing_prep_pack", {{"input", {{"caseId", case_id}}}});
    EXPECT_EQ(text("SELECT updated_at FROM hearing_slow_jobs"), updated);

    // The job finished with the fingerprint of today's materials.
    exec("UPDATE hearing_slow_jobs SET state = 'succeeded'");
    add_pack(case_id, 1, "## 证据目录", payload["fingerprint"].get<std::string>());
    Json status = ok("get_hearing_prep_pack_status", {{"caseId", case_id}});
    EXPECT_EQ(status["state"], "ready");
    EXPECT_EQ(status["version"], 1);
    // Nothing about the job or the pack changes here. The new active view alters the fingerprint
    // of the case's materials, and that mismatch with the stored one turns ready into stale.
    add_source_view(case_id);
    EXPECT_EQ(ok("get_hearing_prep_pack_status", {{"caseId", case_id}})["state"], "stale");
    // A later failed run shows beside the pack.
    exec("UPDATE hearing_slow_jobs SET state = 'failed', error_code = 'prep_pack_missing_heading', updated_at = "
         "'2026-02-01T00:00:00Z'");
    status = ok("get_hearing_prep_pack_status", {{"caseId", case_id}});
    // The state keeps describing the pack that exists, and the failure travels in errorMessage.
    // Without any pack the same kind of failure becomes the state itself, as the restart test
    // shows.
    EXPECT_EQ(status["state"], "stale");
    EXPECT_EQ(status["errorMessage"], "备庭包内容不完整，本次结果作废。请重试。");

    const std::string other_case = add_case();
    // This must run before the next check, whose arguments create a card for other_case. With that
    // card in place the side could be worked out and this refusal would not appear.
    EXPECT_EQ(refusal("start_hearing_prep_pack", {{"input", {{"caseId", other_case}}}}),
              "hearing_prep_pack_side_required：还没有开庭卡片，无法确定我方是原告还是被告；请先新建开庭卡片，或在备庭时选好我方身份。");
    // The referenced card is real and not deleted, but it belongs to the other case, which is
    // enough for a refusal.
    EXPECT_EQ(refusal("start_hearing_prep_pack",
                      {{"input", {{"caseId", case_id}, {"ourSide", "defendant"}, {"referencedSessionIds", {add_session(other_case)}}}}}),
              "hearing_prep_referenced_session_invalid：只能参考本案未删除的开庭卡片。");
    // The string ends up as 1001 letters, one past the limit of 1000.
    EXPECT_EQ(refusal("start_hearing_prep_pack",
                      {{"input", {{"caseId", case_id}, {"instructions", std::string(1001 * 3, 'a').substr(0, 1001)}}}}),
              "hearing_prep_instructions_too_long：生成要求超过 1000 字上限，请精简后再提交。");
}

// An edit is accepted on top of the newest version and becomes a new version; earlier ones stay
// readable. Versions 1 and 2 hold the same text, so the first refusal rests on the version number
// and not on differing content.
TEST_F(PrepPacks, EditsChainOnTheNewestVersionWithTheirDiff) {
    const std::string case_id = add_case();
    add_pack(case_id, 1, "前言\n## 证据目录\n借条一份\n## 我方风险点\n无");
    add_pack(case_id, 2, "前言\n## 证据目录\n借条一份\n## 我方风险点\n无");
    EXPECT_EQ(refusal("save_hearing_prep_pack_edit", {{"input", {{"caseId", case_id}, {"contentMd", "x"}, {"basedOnVersion", 1}}}}),
              "hearing_prep_pack_stale_edit：备庭包已更新到第 2 版，请基于最新版修改。");
    // The outer spaces are trimmed before comparing. Otherwise the last line, 无 with two trailing
    // spaces, would appear as a third change in the diff below.
    const Json v3 = ok("save_hearing_prep_pack_edit",
                       {{"input", {{"caseId", case_id}, {"contentMd", "  新前言\n## 证据目录\n借条原件一份\n## 我方风险点\n无  "}, {"basedOnVersion", 2}}}});
    EXPECT_EQ(v3["version"], 3);
    EXPECT_EQ(v3["origin"], "lawyer_edit");
    EXPECT_EQ(v3["basedOnVersion"], 2);
    // Text ahead of the first heading is labelled 文首, and later changes carry the title of their
    // section. The unchanged heading between the two edits keeps them apart as two numbered
    // entries.
    EXPECT_EQ(v3["editDiffMd"], "1. 【文首】\n原文：前言\n改后：新前言\n2. 【证据目录】\n原文：借条一份\n改后：借条原件一份\n");
    // An edit inherits the fingerprint of the version it was based on. Editing the wording
    // therefore does not make a pack built from old materials look current.
    EXPECT_EQ(text("SELECT source_fingerprint FROM hearing_prep_packs WHERE version = 3"), std::string(64, 'f'));
    // The list comes newest first, so index 0 is the edit just saved.
    const Json list = ok("list_hearing_prep_packs", {{"caseId", case_id}});
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["version"], 3);
    EXPECT_TRUE(ok("get_hearing_prep_pack", {{"caseId", case_id}, {"version", 1}})["editDiffMd"].is_null());
    // basedOnVersion is correct here, so the length, 20001 against a limit of 20000, is the one
    // reason left to refuse.
    EXPECT_EQ(refusal("save_hearing_prep_pack_edit",
                      {{"input", {{"caseId", case_id}, {"contentMd", std::string(20001, 'x')}, {"basedOnVersion", 3}}}}),
              "hearing_prep_pack_too_long：超出 20000 字上限，请精简后再保存。");
}

TEST_F(PrepPacks, AFinishedRunStoresTheNextAiVersionWithItsRequest) {
    const std::string case_id = add_case();
    add_pack(case_id, 1, "一");
    const Json payload = {{"basedOnVersion", 1}, {"instructions", "  写利息  "}, {"referencedSessionIds", Json::array()}};
    // The insert works on the caller's connection and leaves the commit to the caller, so it can
    // share a transaction with other writes. Starting it as immediate takes SQLite's write lock up
    // front, so no other writer can add a version between picking the next number and storing it.
    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    auto version = insert_ai_prep_pack_version_in_tx(txn->conn(), space_, case_id, payload, "## 证据目录",
                                                      std::string(64, 'e'), std::string("1. 已采纳"));
    ASSERT_TRUE(version);
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(*version, 2);
    // The empty list of referenced cards is stored as NULL, not as an empty JSON array. It needs
    // COALESCE because one NULL operand would turn the whole concatenation into NULL.
    EXPECT_EQ(text("SELECT origin || '|' || instructions || '|' || COALESCE(referenced_session_ids, 'null') || '|' || "
                   "based_on_version || '|' || edit_disposition_md FROM hearing_prep_packs WHERE version = 2"),
              "ai|写利息|null|1|1. 已采纳");
}

TEST(PrepPackDiff, LabelsAndRuns) {
    // Windows line endings and a final newline do not count as changes, so the two texts compare
    // as equal.
    EXPECT_TRUE(diff_prep_pack_content("a\nb", "a\r\nb\n").empty());
    // A removal that crosses a heading splits; the added lines follow the second part.
    const auto hunks = diff_prep_pack_content("## 一\nx\n## 二\ny\nz", "## 一\nw");
    // The heading 一 is the one line both texts share. The removed run x, ## 二, y, z is cut in
    // front of the heading 二, so x is reported under 一 and the rest, heading included, under 二.
    // The added w is attached to that second part.
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_EQ(hunks[0], (PrepPackEditHunk{"一", "x", ""}));
    EXPECT_EQ(hunks[1], (PrepPackEditHunk{"二", "## 二\ny\nz", "w"}));
    // A line added after the last old line takes that line's section.
    const auto tail = diff_prep_pack_content("## 证据\n甲", "## 证据\n甲\n乙");
    ASSERT_EQ(tail.size(), 1u);
    EXPECT_EQ(tail[0], (PrepPackEditHunk{"证据", "", "乙"}));
    // An empty side is written as （无）, so a pure addition still shows both an original and a
    // changed line.
    EXPECT_EQ(render_prep_pack_edit_diff(tail), "1. 【证据】\n原文：（无）\n改后：乙\n");
    // Over the cell bound the sections are matched by title.
    std::string old_text = "## 甲\n", new_text = "## 甲\n";
    // No o line equals an n line, and with the heading each text has 2501 lines. A full
    // line-by-line table would need about 6.25 million cells, which forces the fallback.
    for (int i = 0; i < 2500; ++i) {
        old_text += "o" + std::to_string(i) + "\n";
        new_text += "n" + std::to_string(i) + "\n";
    }
    const auto big = diff_prep_pack_content(old_text, new_text);
    // Stops the test before big[0] would be read from an empty vector.
    ASSERT_FALSE(big.empty());
    EXPECT_EQ(big[0].section, "甲");
}

// Covers two guards: the first turn freezes a card's pack version, and a note can be saved only
// against the revision it was read at.
TEST_F(PrepPacks, SwitchOnlyBeforeTheFirstTurnAndTheNoteGuard) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    EXPECT_EQ(refusal("switch_hearing_session_prep_pack", {{"input", {{"sessionId", session}}}}),
              "hearing_prep_pack_not_found：本案还没有备庭包；点「备庭」生成后再查看。");
    add_pack(case_id, 1, "一");
    add_pack(case_id, 2, "二");
    exec("UPDATE hearing_sessions SET prep_pack_version = 1");
    exec("UPDATE hearing_state SET state_json = '{\"fastLine\":{\"keep\":1,\"prefix\":{\"packVersion\":1}}}'");
    // The request names no version; the newest one, 2, is taken. The cached prefix in the
    // fast-line state was made for version 1, so the switch has to drop it, while the unrelated
    // keep entry must survive.
    EXPECT_EQ(ok("switch_hearing_session_prep_pack", {{"input", {{"sessionId", session}}}})["prepPackVersion"], 2);
    EXPECT_EQ(text("SELECT state_json FROM hearing_state"), R"({"fastLine":{"keep":1}})");
    // One appended turn is enough to count as a started hearing and lock the version.
    append(session, "judge", "开庭");
    EXPECT_EQ(refusal("switch_hearing_session_prep_pack", {{"input", {{"sessionId", session}}}}),
              "hearing_prep_switch_has_turns：开庭已开始，现场提示已按第 2 版准备，换版会打断现场提示的缓存；下一张开庭卡片会用最新版。");

    Json note = ok("get_hearing_prep_note", {{"caseId", case_id}});
    // A case without a note reads as an empty note at revision 0, not as an error. That 0 is the
    // expectedRevision the first save has to send.
    EXPECT_EQ(note, Json({{"contentMd", ""}, {"revision", 0}, {"updatedAt", nullptr}}));
    note = ok("save_hearing_prep_note", {{"input", {{"caseId", case_id}, {"contentMd", "底线八万"}, {"expectedRevision", 0}}}});
    EXPECT_EQ(note["revision"], 1);
    const std::string conflict = "hearing_prep_note_conflict：补充栏已在别处更新，请刷新后再改。";
    // The save above moved the note to revision 1, so a second writer still holding 0 is turned
    // away and cannot overwrite it.
    EXPECT_EQ(refusal("save_hearing_prep_note", {{"input", {{"caseId", case_id}, {"contentMd", "别处"}, {"expectedRevision", 0}}}}),
              conflict);
    // A revision written as 3.0 is a floating-point JSON number and fails while the arguments are
    // read. The revision comparison is not reached, hence the different message instead of the
    // conflict.
    EXPECT_TRUE(refusal("save_hearing_prep_note",
                        {{"input", {{"caseId", case_id}, {"contentMd", "x"}, {"expectedRevision", 3.0}}}})
                    .starts_with("invalid args `input` for command `save_hearing_prep_note`"));
    // Each 字 takes three bytes in UTF-8, so this is 15000 bytes. Its acceptance shows that the
    // limit counts characters; one more character is refused below.
    std::string five_thousand;
    for (int i = 0; i < 5000; ++i) five_thousand += "字";
    EXPECT_EQ(ok("save_hearing_prep_note", {{"input", {{"caseId", case_id}, {"contentMd", five_thousand}, {"expectedRevision", 1}}}})["revision"], 2);
    EXPECT_EQ(refusal("save_hearing_prep_note",
                      {{"input", {{"caseId", case_id}, {"contentMd", five_thousand + "字"}, {"expectedRevision", 2}}}}),
              "hearing_prep_note_too_long：补充栏超过 5000 字上限，请精简后再保存。");
}

class SlowLine : public testing::HearingFixture {};

// Shows what happens when a request arrives while a job of the same kind is present. Evidence
// questions replace the waiting payload, rebuttals collect point ids behind the running job, and
// debate cards are delayed.
TEST_F(SlowLine, SchedulingFoldsRequestsByKind) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    auto& pool = database().pool();
    // Schedules with the signature computed from the same payload and hands back the resulting
    // record. It uses EXPECT_TRUE because the fatal ASSERT macros cannot be used in a function
    // that returns a value; a failure yields a default record.
    const auto schedule = [&](HearingSlowJobKind kind, const Json& payload) {
        auto r = schedule_hearing_slow_job_core(pool, space_, case_id, session, kind, payload,
                                                hearing_slow_job_input_signature(kind, payload));
        EXPECT_TRUE(r);
        return r ? *r : HearingSlowJobRecord{};
    };
    const Json q1 = {{"question", "借条在哪"}, {"sessionId", session}, {"turnSeq", 1}};
    auto first = schedule(HearingSlowJobKind::evidence_qa, q1);
    EXPECT_EQ(first.state, "queued");
    EXPECT_EQ(first.turn_seq, 1);
    schedule(HearingSlowJobKind::evidence_qa, {{"turnSeq", 1}, {"sessionId", session}, {"question", "借条在哪"}});
    EXPECT_EQ(text("SELECT updated_at FROM hearing_slow_jobs"), first.updated_at);  // the same input, reordered
    schedule(HearingSlowJobKind::evidence_qa, {{"question", "转账记录"}, {"sessionId", session}, {"turnSeq", 2}});
    // The query returns the stored turn number, not a row count. Value 2 shows that the newer
    // question replaced the queued one.
    EXPECT_EQ(count("SELECT json_extract(payload_json, '$.turnSeq') FROM hearing_slow_jobs"), 2);

    // A running rebuttal on a, b with c parked: b, c, d parks c and d.
    exec("INSERT INTO hearing_slow_jobs (id, data_space_id, case_id, slot_key, kind, state, payload_json, "
         "input_signature, queued_payload_json, queued_input_signature, active_worker_id, created_at, updated_at) "
         "VALUES ('" + core::new_uuid_v4() + "', '" + space_ + "', '" + case_id + "', '" + session +
         "', 'rebuttal', 'running', '{\"pointIds\":[\"a\",\"b\"]}', '" + std::string(64, '1') +
         "', '{\"pointIds\":[\"c\"]}', '" + std::string(64, '2') + "', 'w', 'now', 'now')");
    // The point b is dropped because the running job already covers it, c is already parked, and d
    // is new. The parked list therefore becomes c, d without duplicates.
    schedule(HearingSlowJobKind::rebuttal, {{"pointIds", {"b", "c", "d"}}, {"sessionId", session}});
    EXPECT_EQ(core::parse_json(text("SELECT queued_payload_json FROM hearing_slow_jobs WHERE kind = 'rebuttal'")).value()["pointIds"],
              Json::array({"c", "d"}));
    // The point a is in the running payload, so nothing is left to add and the parked list stays
    // as it was.
    schedule(HearingSlowJobKind::rebuttal, {{"pointIds", {"a"}}, {"sessionId", session}});
    EXPECT_EQ(core::parse_json(text("SELECT queued_payload_json FROM hearing_slow_jobs WHERE kind = 'rebuttal'")).value()["pointIds"],
              Json::array({"c", "d"}));

    // The first debate card runs at once; a second while queued waits 45 s.
    schedule(HearingSlowJobKind::debate_card, {{"basedOnTurnSeq", 1}, {"sessionId", session}});
    EXPECT_EQ(count("SELECT count(*) FROM hearing_slow_jobs WHERE kind = 'debate_card' AND not_before IS NULL"), 1);
    // The replacement of the queued card sets not_before in the future. The check compares
    // timestamps as text, which works because RFC 3339 strings of the same form and zone sort by
    // time.
    schedule(HearingSlowJobKind::debate_card, {{"basedOnTurnSeq", 2}, {"sessionId", session}});
    EXPECT_EQ(count("SELECT count(*) FROM hearing_slow_jobs WHERE kind = 'debate_card' AND not_before > '" +
                    core::now_rfc3339() + "'"),
              1);
    // The payload has to be a JSON object; an array is refused even though the signature has a
    // valid length.
    EXPECT_FALSE(schedule_hearing_slow_job_core(pool, space_, case_id, session, HearingSlowJobKind::evidence_qa,
                                                Json::array(), std::string(64, 'a')));
    // Here the payload is fine and the signature is one character short of 64.
    EXPECT_FALSE(schedule_hearing_slow_job_core(pool, space_, case_id, session, HearingSlowJobKind::evidence_qa, q1,
                                                std::string(63, 'a')));

    // Claim order: evidence first; the debate card waits out its hold.
    std::vector<std::string> ran;
    // The runner reports no error for an evidence question but returns 0 in the second field. The
    // worker turns that into evidence_required, so a run without an error code can still be
    // settled as failed.
    HearingSlowLineWorker worker(db_, [&](const ClaimedHearingSlowJob& job) {
        ran.push_back(std::string(slow_job_kind_code(job.kind)));
        return HearingSlowRunResult{std::nullopt, job.kind == HearingSlowJobKind::evidence_qa ? 0 : 1, 2};
    });
    EXPECT_TRUE(worker.run_once());
    EXPECT_EQ(ran, std::vector<std::string>{"evidence_qa"});
    EXPECT_EQ(text("SELECT error_code FROM hearing_slow_jobs WHERE kind = 'evidence_qa'"), "evidence_required");
    EXPECT_EQ(slow_job_error_message("evidence_required"), "没能读到本案材料，本次结果作废。请确认材料已识别后再试。");
    EXPECT_FALSE(worker.run_once());  // the rebuttal runs under another worker, the card waits
}

// Follows an error code from the runner to what the user sees: the worker stores it on the row,
// and the command translates it into a message. The turn number from the payload comes back too,
// which lets the failure be matched to its question.
TEST_F(SlowLine, AFailedRunShowsItsMessageInTheSessionsJobs) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    const Json q = {{"question", "借条原件在哪"}, {"sessionId", session}, {"turnSeq", 7}};
    ASSERT_TRUE(schedule_hearing_slow_job_core(database().pool(), space_, case_id, session,
                                               HearingSlowJobKind::evidence_qa, q,
                                               hearing_slow_job_input_signature(HearingSlowJobKind::evidence_qa, q)));
    HearingSlowLineWorker worker(db_, [](const ClaimedHearingSlowJob&) {
        return HearingSlowRunResult{std::string("protocol_failed"), 1, 1};
    });
    EXPECT_TRUE(worker.run_once());
    const Json jobs = ok("get_hearing_slow_jobs", {{"sessionId", session}});
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0]["kind"], "evidence_qa");
    EXPECT_EQ(jobs[0]["state"], "failed");
    EXPECT_EQ(jobs[0]["errorMessage"], "模型返回的格式不合规，本次结果作废。请重试。");
    EXPECT_EQ(jobs[0]["turnSeq"], 7);
}

// A claimed job whose row cannot be read again is settled at once, not left
// running until the next start; the runner never sees it.
TEST_F(SlowLine, AClaimedJobThatCannotBeReadAgainIsSettledAsAPersistenceFailure) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    const Json q = {{"question", "借条原件在哪"}, {"sessionId", session}, {"turnSeq", 3}};
    ASSERT_TRUE(schedule_hearing_slow_job_core(database().pool(), space_, case_id, session,
                                               HearingSlowJobKind::evidence_qa, q,
                                               hearing_slow_job_input_signature(HearingSlowJobKind::evidence_qa, q)));
    // Counts runner calls, so that a settled job can be told apart from one that ran and failed.
    int runs = 0;
    HearingSlowLineWorker worker(db_, [&](const ClaimedHearingSlowJob&) {
        ++runs;
        return HearingSlowRunResult{std::nullopt, 1, 1};
    });
    // The hook makes the read after the claim fail with the given text, without damaging the
    // database.
    worker.reread_fault = [] { return std::optional<std::string>("disk I/O error"); };
    // The result is true although the runner was not called: a job was claimed and dealt with.
    EXPECT_TRUE(worker.run_once());
    EXPECT_EQ(runs, 0);
    EXPECT_EQ(text("SELECT state || ':' || error_code FROM hearing_slow_jobs"), "failed:persistence_failed");
    // The job is now failed, not back in the queue, so there is nothing left to claim.
    EXPECT_FALSE(worker.run_once());
}

TEST_F(SlowLine, RestartRecoveryRequeuesOnceThenGivesUp) {
    const std::string case_id = add_case();
    add_job(case_id, "case", "prep_pack", "running");
    // Recovery changes rows and runs no job, so this worker can do without a runner.
    HearingSlowLineWorker worker(db_, nullptr);
    worker.recover();
    // The first interruption puts the job back in the queue and notes the reason in error_code.
    // The update below changes state and active_worker_id but leaves that code in the row.
    EXPECT_EQ(text("SELECT state || ':' || error_code FROM hearing_slow_jobs"), "queued:worker_restart_interrupted");
    exec("UPDATE hearing_slow_jobs SET state = 'running', active_worker_id = 'w-old'");
    // A second interruption of the same job ends it, so a job that keeps being cut off cannot loop
    // across restarts.
    worker.recover();
    EXPECT_EQ(text("SELECT state || ':' || error_code FROM hearing_slow_jobs"), "failed:worker_restart_retry_exhausted");
    EXPECT_EQ(ok("get_hearing_prep_pack_status", {{"caseId", case_id}})["errorMessage"], "上一次生成反复中断，已停止。请点重试。");

    // Until the agent runs are connected, a claimed job says why nothing came.
    ok("start_hearing_prep_pack", {{"input", {{"caseId", case_id}, {"ourSide", "plaintiff"}}}});
    // The start above was accepted although the previous job had failed. It had to name ourSide
    // because this case has no hearing card to take it from.
    HearingSlowLineWorker unconnected(db_, unconnected_hearing_slow_job_runner());
    EXPECT_TRUE(unconnected.run_once());
    const Json status = ok("get_hearing_prep_pack_status", {{"caseId", case_id}});
    // No pack was ever stored for this case, so the failed job decides the state.
    EXPECT_EQ(status["state"], "failed");
    EXPECT_EQ(status["errorMessage"], "AI 运行环境暂不可用，请到设置里检查模型配置后重试。");
}

class AssistantContext : public testing::HearingFixture {
protected:
    // Gives the case the workspace that an assistant conversation has to live in. Call it before
    // ensure_hearing_assistant_conversation, which refuses when the case has none.
    std::string add_workspace(const std::string& case_id) {
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(*db_, "workbench_workspaces",
                                    "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, "
                                    "created_at, updated_at) VALUES ('" + id + "', '" + space_ + "', 'case', '" +
                                        case_id + "', '案件', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
                                    true);
        return id;
    }
};

TEST_F(AssistantContext, TheBoundConversationReadsItsOwnHearing) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    EXPECT_EQ(refusal("ensure_hearing_assistant_conversation", {{"sessionId", session}}),
              "hearing_workspace_unavailable：本案的工作区暂不可用；请先在案件里打开一次案件助手，再回来备庭。");
    add_workspace(case_id);
    // Asking again returns the same pair, so reopening the assistant does not create a second
    // conversation.
    const Json pair = ok("ensure_hearing_assistant_conversation", {{"sessionId", session}});
    EXPECT_EQ(ok("ensure_hearing_assistant_conversation", {{"sessionId", session}}), pair);
    EXPECT_EQ(text("SELECT title FROM workbench_conversations"), "庭审助手 · 第1次开庭");

    for (int i = 1; i <= 350; ++i) append(session, "judge", "第" + std::to_string(i) + "句");
    // The result has two layers: the outer one says whether the lookup worked, the inner pointer
    // whether this conversation has a tool. Both are tested before the tool is used.
    auto tool = hearing_tool_for_conversation(database(), space_, pair["conversationId"].get<std::string>());
    ASSERT_TRUE(tool && *tool);
    host_tools::ToolCallContext call;
    call.database = db_;
    call.case_id = case_id;
    auto out = (*tool)->call(Json::object(), call);
    ASSERT_TRUE(out) << out.error().text();
    const Json result = core::parse_json(out->content).value();
    // Without arguments the tool returns the newest 200 of the 350 turns, which are 151 to 350.
    // Older turns were left out, so truncated is true and nextOffsetSeq is 151 - 1 = 150.
    EXPECT_EQ(result["turns"].size(), 200u);
    EXPECT_EQ(result["turns"][0]["seq"], 151);
    EXPECT_EQ(result["nextOffsetSeq"], 150);
    EXPECT_EQ(result["truncated"], true);
    EXPECT_EQ(result["session"]["ourSideLabel"], "原告");
    // Reading starts after the given number: offset 340 leaves turns 341 to 350. Those ten fit on
    // one page, so there is no next offset.
    auto page = (*tool)->call(Json{{"offsetSeq", 340}}, call);
    ASSERT_TRUE(page);
    const Json tail = core::parse_json(page->content).value();
    EXPECT_EQ(tail["turns"].size(), 10u);
    EXPECT_TRUE(tail["nextOffsetSeq"].is_null());
    EXPECT_EQ(tail["truncated"], false);
    // Values out of range, fractions and wrong types are refused, not clamped or converted; the
    // string "true" does not pass for a boolean.
    for (const Json& bad : {Json{{"maxTurns", 0}}, Json{{"maxTurns", 501}}, Json{{"offsetSeq", -1}},
                            Json{{"offsetSeq", 2.5}}, Json{{"includePrepPack", "true"}}})
        EXPECT_FALSE((*tool)->call(bad, call)) << bad.dump();
    // An archived conversation, or a card in the recycle bin, has no tool.
    exec("UPDATE workbench_conversations SET archived_at = '2026-02-01T00:00:00Z'");
    auto archived = hearing_tool_for_conversation(database(), space_, pair["conversationId"].get<std::string>());
    ASSERT_TRUE(archived);
    // The lookup itself succeeds and yields an empty pointer, so having no tool is a normal answer
    // and not an error.
    EXPECT_FALSE(*archived);
    exec("UPDATE workbench_conversations SET archived_at = NULL");
    // Another case's run is refused.
    call.case_id = add_case();
    // The tool object obtained earlier is still held, so the case is checked at the time of the
    // call, against the case id in the call's context.
    auto other = (*tool)->call(Json::object(), call);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().code(), "hearing_assistant_session_mismatch");
}

// The program's runs look up a conversation's hearing tool through the
// registered hearing desk: the hearing's assistant conversation gets exactly
// `read_hearing_turns`, another conversation of the same workspace nothing.
TEST_F(AssistantContext, TheRunsOfTheBoundConversationGetTheHearingTool) {
    run_contract::DeskProviders desks;
    register_hearing_desk(desks);
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    const std::string workspace = add_workspace(case_id);
    const Json pair = ok("ensure_hearing_assistant_conversation", {{"sessionId", session}});
    // This conversation is inserted directly and not through the ensure command, so it shares the
    // workspace but is bound to no hearing.
    const std::string other = core::new_uuid_v4();
    exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) VALUES "
         "('" + other + "', '" + space_ + "', '" + workspace + "', '新对话', '2026-01-01T00:00:00Z', "
         "'2026-01-01T00:00:00Z')");

    auto bound = desks.conversation_tools(database(), space_,
                                                                        pair["conversationId"].get<std::string>());
    ASSERT_TRUE(bound) << bound.error();
    // Checked fatally because front() on an empty list would be undefined behaviour.
    ASSERT_EQ(bound->size(), 1u);
    EXPECT_EQ(bound->front()->name(), "read_hearing_turns");
    auto unbound = desks.conversation_tools(database(), space_, other);
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_TRUE(unbound->empty());
    // A hearing card in the recycle bin no longer lends its tool.
    exec("UPDATE hearing_sessions SET deleted_at = '2026-02-01T00:00:00Z' WHERE id = '" + session + "'");
    // The conversation row is untouched; marking the card as deleted is enough to take the tool
    // away, and the answer is an empty list instead of an error.
    auto deleted = desks.conversation_tools(database(), space_,
                                                                          pair["conversationId"].get<std::string>());
    ASSERT_TRUE(deleted) << deleted.error();
    EXPECT_TRUE(deleted->empty());
}

TEST_F(AssistantContext, LongTurnsAreCutToTheByteBudget) {
    const std::string case_id = add_case();
    const std::string session = add_session(case_id);
    std::string long_text;
    // 600 characters is above the 500 kept per turn, so each turn is shortened first and the page
    // is then limited by size.
    for (int i = 0; i < 600; ++i) long_text += "长";
    for (int i = 0; i < 40; ++i) append(session, "opposing", long_text);
    // The limit of 200 turns exceeds the 40 stored, so a page with fewer turns must come from the
    // byte budget. Thirteen cut texts take 13 × 1503 = 19539 bytes, and a fourteenth would bring
    // them to 21042.
    auto text_out = run_read_hearing_turns(database().pool(), space_, session, 0, 200, true);
    ASSERT_TRUE(text_out);
    const Json result = core::parse_json(*text_out).value();
    ASSERT_EQ(result["turns"].size(), 13u);  // 500 characters and "…" each: 1503 bytes
    // The newest turns are the ones kept: 40 - 13 = 27, so the page covers 28 to 40.
    EXPECT_EQ(result["nextOffsetSeq"], 27);
    EXPECT_EQ(core::count_scalars(result["turns"][0]["text"].get<std::string>()), 501u);
    // The pack was asked for but the case has none. The reply says so with a status and a note,
    // and the turns are still delivered.
    EXPECT_EQ(result["prepPack"]["status"], "missing");
    EXPECT_EQ(result["prepPack"]["note"], "本案还没有备庭包");
}

}  // namespace
}  // namespace qm::hearing
