/*
 * Closes the open round of a consultation: its turns, profile and state go to DeepSeek, the
 * returned Markdown becomes a workbench document, and the next round is opened. The data is read
 * before the model call and no transaction is open while the model works. Afterwards an immediate
 * transaction compares the round with what was read, and the document, the closed round and the
 * new one are committed together or not at all. Typed failures inside are turned into one text at
 * the end.
 */
#include "desks/consultation/minutes.h"

#include "foundation/base/diagnostic_log.h"
#include "desks/consultation/consultations.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "models/live_assist/text_rules.h"
#include "models/promptvault/promptvault.h"
#include "workspace/workbench/documents.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::consultation {

using Kind = ConsultationError::Kind;
namespace gw = llm_gateway;

namespace {

// The same six headings are spelled out in kSummarySystem. Change both together, or replies that
// follow the prompt will be rejected.
constexpr std::string_view kHeadings[] = {"## 当事人的诉求与担忧", "## 已查清的事实", "## 待核事实",
                                          "## 法律关系初判",       "## 本轮给出的建议", "## 下一步"};

// Ends with a blank line because the hint on interleaved turns is appended directly to it.
constexpr std::string_view kSummarySystem =
    "你负责生成一轮律师接谈纪要。只能依据输入中的 profile、state 和 rawTurns；rawTurns 是全部原话且优先级最高，"
    "禁止使用模型记忆补事实，禁止把推测写成已经发生的事实。没问到、无法确认或说法冲突的内容必须明确列入“待核事实”。\n"
    "输出 Markdown，且必须依次包含六个二级标题：## 当事人的诉求与担忧、## 已查清的事实、## 待核事实、## 法律关系初判、"
    "## 本轮给出的建议、## 下一步。保真优先，保留关键限定和分歧；不要附加免责声明，不要虚构法条。\n\n";

// Keeps an absent value as an explicit null, so the model sees the key in either case.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace

// The limit counts Unicode scalars, not bytes: a Chinese character counts as one, and exactly
// 200000 still passes. Headings are found by plain substring search.
bool is_valid_session_summary(std::string_view text) {
    if (core::trim_unicode_whitespace(text).empty() || core::count_scalars(text) > 200000) return false;
    for (auto h : kHeadings)
        if (text.find(h) == std::string_view::npos) return false;
    return true;
}

// `ctx.pool` must be set, as it is dereferenced without a check. Calling again once a round is
// finished is not harmless repetition: the next round is open by then, and while it has no turns
// the answer is InvalidInput.
std::expected<Json, std::string> finish_consultation_session(const FinishSessionContext& ctx,
                                                             std::string_view consultation_id) {
    // An empty `read_settings` skips the check. The detailed error goes to the log, while the
    // caller gets a fixed text.
    if (ctx.read_settings)
        if (auto s = ctx.read_settings(); !s) {
            base::append_diagnostic_log_line("[consultation] settings unreadable: " + s.error());
            return std::unexpected(std::string("无法读取 AI 设置，接谈纪要暂不可生成"));
        }
    auto profile = gw::default_deepseek_profile(ctx.bases);
    // Bound before `run` starts, so the readiness test and the model call both use the same bound
    // profile.
    live_assist::bind_live_profile(profile, ctx.broker, ctx.database, ctx.data_space_id);
    db::Pool& pool = *ctx.pool;
    // A lambda, so that each step can leave early with a typed error and the conversion to text
    // happens in one place below.
    auto run = [&]() -> ConsultationResult<Json> {
        if (!live_assist::is_uuid_text(consultation_id)) return consultation_failure(Kind::InvalidInput);
        if (!live_assist::live_model_ready(profile)) return consultation_failure(Kind::FastLineUnavailable);
        auto detail = QM_TRY(load_consultation_detail(pool, ctx.data_space_id, consultation_id));
        // An archived consultation is reported in the same way as a missing one.
        if (detail.summary.archived_at) return consultation_failure(Kind::NotFound);
        // Points into `detail.sessions`, so `detail` must stay alive and its sessions unchanged
        // until the last use of `open`.
        const ConsultationSession* open = nullptr;
        for (auto it = detail.sessions.rbegin(); it != detail.sessions.rend(); ++it)
            if (!it->ended_at) {
                open = &*it;
                break;
            }
        if (!open) {
            // With no round open and minutes on the last one, there is nothing left to do, so the
            // current detail is returned without a model call.
            if (!detail.sessions.empty() && detail.sessions.back().summary_artifact_id) return to_json(detail);
            return consultation_failure(Kind::NotFound);
        }
        Json raw = Json::array();
        // Besides guarding against an empty round, these two are the snapshot compared after the
        // model call. Turns must arrive in ascending turn_seq order, because last_seq keeps the
        // last match while the query takes the maximum: turns 4, 6 and 7 give count 3 and last_seq
        // 7.
        std::int64_t count = 0, last_seq = 0;
        for (const auto& t : detail.turns)
            if (t.session_id == open->session_id) {
                raw.push_back(Json{{"turnId", t.turn_id},
                                   {"turnSeq", t.turn_seq},
                                   {"createdAt", t.created_at},
                                   {"speaker", t.speaker},
                                   {"speakerLabel", opt(t.speaker_label)},
                                   {"statement", t.statement},
                                   {"interruptsTurnId", opt(t.interrupts_turn_id)}});
                ++count;
                last_seq = t.turn_seq;
            }
        if (count == 0) return consultation_failure(Kind::InvalidInput);
        const auto& p = detail.profile;
        // The keys profile, state and rawTurns are named in the system prompt and must keep
        // matching it.
        Json user{{"session", Json{{"roundSeq", open->round_seq}, {"title", open->title}}},
                  {"profile", Json{{"clientName", p.client_name},
                                   {"opposingParty", opt(p.opposing_party)},
                                   {"causeOfAction", opt(p.cause_of_action)},
                                   {"legalRelationship", opt(p.legal_relationship)},
                                   {"claimAmount", opt(p.claim_amount)},
                                   {"background", opt(p.background)}}},
                  {"state", Json{{"clarifiedFacts", detail.state.clarified_facts},
                                 {"provisionalLegalRelationship", opt(detail.state.provisional_legal_relationship)},
                                 {"verifiedCauseOfAction", opt(detail.state.verified_cause_of_action)}}},
                  {"rawTurns", raw}};
        std::vector<gw::ChatMessage> messages{
            gw::chat_system_message(std::string(kSummarySystem) +
                                    std::string(promptvault::prompt_by_id("consultation/interleaved_turns_hint"))),
            gw::chat_user_message(stored_json_text(user))};
        live_assist::LiveCompletionOptions options;
        options.max_tokens = 4000;
        options.request_timeout_secs = 60;
        options.call = ctx.call;
        // Made before the transaction begins, so a slow reply, with a timeout of 60 seconds, does
        // not hold the database's write lock.
        auto summary = live_assist::call_live_completion_model(profile, std::move(messages), options);
        // A failed call and unusable minutes end in the same error, and nothing has been written
        // yet.
        if (!summary || !is_valid_session_summary(*summary)) return consultation_failure(Kind::FastLineProtocolFailed);
        // Lets a caller act between the accepted reply and the transaction; the tests use it to
        // add a turn at that moment.
        if (ctx.after_model_call) ctx.after_model_call();
        const std::string document_id = core::new_uuid_v4();
        if (!core::is_uuid(ctx.data_space_id) || !core::is_uuid(ctx.principal_id) ||
            !core::is_uuid(detail.summary.workspace_id))
            return consultation_failure(Kind::PersistenceFailed);
        // Takes the write lock at the start, so no other writer can slip in between the comparison
        // below and the writes that depend on it.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return consultation_failure(Kind::PersistenceFailed);
        db::Connection& c = txn->conn();
        {
            // Reads the round's present state in one row. COALESCE gives 0 when the round has no
            // turns, where MAX alone would give NULL.
            auto st = c.query(
                "SELECT session.ended_at, session.summary_artifact_id, state.revision, profile.revision, "
                "(SELECT COUNT(*) FROM consultation_turns AS turn WHERE turn.data_space_id = session.data_space_id "
                "AND turn.case_id = session.case_id AND turn.session_id = session.id), "
                "(SELECT COALESCE(MAX(turn_seq), 0) FROM consultation_turns AS turn WHERE turn.data_space_id = "
                "session.data_space_id AND turn.case_id = session.case_id AND turn.session_id = session.id) "
                "FROM consultation_sessions AS session JOIN consultation_state AS state ON state.case_id = "
                "session.case_id AND state.data_space_id = session.data_space_id JOIN consultation_profile AS profile "
                "ON profile.case_id = session.case_id AND profile.data_space_id = session.data_space_id "
                "WHERE session.id = ?1 AND session.data_space_id = ?2 AND session.case_id = ?3",
                open->session_id, ctx.data_space_id, consultation_id);
            if (!st) return consultation_failure(Kind::PersistenceFailed);
            auto row = st->step();
            if (!row) return consultation_failure(Kind::PersistenceFailed);
            if (!*row) return consultation_failure(Kind::NotFound);
            // Two levels: the outer one tells whether the column could be read, the inner one
            // whether it was NULL. `!ended` is thus a read failure, while `*ended` means the round
            // already has an end time.
            auto ended = st->get<std::optional<std::string>>(0);
            auto artifact = st->get<std::optional<std::string>>(1);
            auto state_rev = st->get<std::int64_t>(2);
            auto profile_rev = st->get<std::int64_t>(3);
            auto n = st->get<std::int64_t>(4);
            auto max_seq = st->get<std::int64_t>(5);
            if (!ended || !artifact || !state_rev || !profile_rev || !n || !max_seq)
                return consultation_failure(Kind::PersistenceFailed);
            // Another call finished this round in the meantime. Its result is returned, and the
            // summary made here is dropped.
            if (*ended || *artifact) return to_json(QM_TRY(load_consultation_detail(pool, ctx.data_space_id,
                                                                                    consultation_id)));
            // Count and maximum are both needed: removing a middle turn changes only the count. If
            // one turn was sent and a second arrived during the call, 2 differs from 1 and the
            // minutes are refused.
            if (*state_rev != detail.state.revision || *profile_rev != detail.profile.revision || *n != count ||
                *max_seq != last_seq)
                return consultation_failure(Kind::StaleRevision);
        }
        workbench::CreateWorkbenchDocumentInput doc{ctx.data_space_id, detail.summary.workspace_id,
                                                    "第 " + std::to_string(open->round_seq) + " 轮接谈纪要",
                                                    ctx.principal_id};
        if (!workbench::create_workbench_document_with_id(c, document_id, doc))
            return consultation_failure(Kind::PersistenceFailed);
        workbench::SaveWorkbenchDocumentVersionInput version;
        version.data_space_id = ctx.data_space_id;
        version.document_id = document_id;
        // The document created just above is at revision 1, which the save has to name. Both calls
        // use the transaction's connection, so a failed save does not leave an empty document
        // behind.
        version.expected_revision = 1;
        version.body = *summary;
        version.author_principal_id = ctx.principal_id;
        if (!workbench::save_workbench_document_version(c, version))
            return consultation_failure(Kind::PersistenceFailed);
        // One timestamp ends this round and starts the next, so the two meet exactly.
        const std::string now = core::now_rfc3339();
        auto closed = c.execute("UPDATE consultation_sessions SET ended_at = ?1, summary_artifact_id = ?2 WHERE id = ?3 "
                                "AND data_space_id = ?4 AND case_id = ?5 AND ended_at IS NULL AND summary_artifact_id "
                                "IS NULL",
                                now, document_id, open->session_id, ctx.data_space_id, consultation_id);
        if (!closed) return consultation_failure(Kind::PersistenceFailed);
        // The UPDATE matches only a round that is still open and has no minutes; zero rows means
        // that no longer holds.
        if (*closed != 1) return consultation_failure(Kind::StaleRevision);
        // Round 1 is followed by round_seq 2, titled "第 2 轮接谈", with its end and minutes left NULL
        // so that the next call finds it open.
        auto opened = c.execute("INSERT INTO consultation_sessions (id, case_id, data_space_id, session_kind, "
                                "round_seq, title, started_at, ended_at, summary_artifact_id) VALUES (?1, ?2, ?3, "
                                "'intake', ?4, ?5, ?6, NULL, NULL)",
                                core::new_uuid_v4(), consultation_id, ctx.data_space_id, open->round_seq + 1,
                                "第 " + std::to_string(open->round_seq + 1) + " 轮接谈", now);
        if (!opened) return consultation_failure(Kind::PersistenceFailed);
        if (!txn->commit()) return consultation_failure(Kind::PersistenceFailed);
        // Sent after the commit, so a listener that reloads can already read the new document.
        workbench_events::emit_workbench_event(ctx.app, std::string(consultation_id), detail.summary.workspace_id,
                                               "artifacts");
        return to_json(QM_TRY(load_consultation_detail(pool, ctx.data_space_id, consultation_id)));
    };
    auto result = run();
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

}  // namespace qm::consultation
