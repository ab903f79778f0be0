/*
 * Produces live hints for single turns of a court hearing by sending the transcript to a language
 * model and storing its answer with the turn. A session has a fixed prefix (system prompt, case
 * message, warm-up answer) kept in its state document; the turns and their earlier answers follow
 * it, so successive requests begin with the same text. A run takes the session's lock, brings the
 * in-memory memo up to date, answers from the stored result if there is one, and otherwise calls
 * the model. The answer, new opposing points and issues are committed in one transaction, and
 * slower follow-up jobs are scheduled after it. Warming builds the prefix ahead of the first turn
 * under the same lock.
 */
#include "desks/hearing/fast_line.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "desks/hearing/prep_packs.h"
#include "desks/hearing/slow_jobs.h"
#include "desks/hearing/state_doc.h"
#include "desks/hearing/values.h"
#include "models/promptvault/promptvault.h"

namespace qm::hearing {

namespace gw = llm_gateway;

namespace {

// Part of the rendered case message, which ensure_prefix compares with the stored one. Changing
// this text makes a stored prefix with a missing fact count as outdated until the session has its
// first turn.
constexpr std::string_view kMissing = "（未识别）";

// The labels go into the request text, so an unknown code gets the general label rather than an
// error.
std::string_view speaker_label(std::string_view code) {
    if (code == "judge") return "法官";
    if (code == "opposing") return "对方";
    if (code == "ours") return "我方";
    if (code == "witness") return "证人";
    if (code == "clerk") return "书记员";
    return "其他";
}

std::string_view system_prompt(OurSide side) {
    return promptvault::prompt_by_id(side == OurSide::defendant ? "hearing/fast_line_defendant"
                                                                : "hearing/fast_line_plaintiff");
}

// One mutex per session, for the life of the process.
std::shared_ptr<std::mutex> fast_line_session_lock(std::string_view session_id) {
    // Both objects are allocated once and never freed, so they stay usable while static objects
    // are destroyed at exit. The table mutex covers just the lookup; the caller locks the returned
    // session mutex afterwards, so a long model call in one session does not hold up the others.
    static std::mutex* table_mu = new std::mutex();
    static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>();
    std::lock_guard guard(*table_mu);
    auto it = table->find(session_id);
    if (it == table->end()) it = table->emplace(std::string(session_id), std::make_shared<std::mutex>()).first;
    return it->second;
}

// What the turn runs of one session keep between them, touched only under
// the session's lock: the prefix once it is fixed (stored while the session
// has turns), the leading turns that can no longer change (stage rows and
// turns with a stored result: turn rows are immutable and a result is
// written once), and the request messages of both, already written out.
// Each run then reads only the turns after the settled ones.
struct SessionMemo {
    // The data space the memo was filled for. The memo table is keyed by session id alone, so this
    // field tells whether the contents belong to the caller.
    std::string space;
    std::optional<FastLinePrefix> prefix;
    gw::ChatMessagesText prefix_text;
    // `settled` and `settled_text` describe the same turns in the same order and must grow and be
    // cleared together; otherwise the request would repeat or lose turns.
    std::vector<HearingTurnRow> settled;
    gw::ChatMessagesText settled_text;
    // The table clock's value at the last lookup; the smallest one marks the memo to drop.
    std::uint64_t used = 0;
};

// Bounds the transcripts held in memory. Dropping a memo costs a full reread of that session's
// turns on its next run and loses no stored data.
constexpr std::size_t kMemoSessions = 8;

// The memo of a session (a new one the first time, or when the least
// recently used gives way); the caller holds the session's lock.
std::shared_ptr<SessionMemo> fast_line_session_memo(std::string_view space, std::string_view session_id) {
    static std::mutex* table_mu = new std::mutex();
    static auto* table = new std::map<std::string, std::shared_ptr<SessionMemo>, std::less<>>();
    static std::uint64_t clock = 0;
    std::lock_guard guard(*table_mu);
    auto it = table->find(session_id);
    if (it == table->end()) {
        // Room is made before inserting, so the table does not grow past eight. With last-use
        // values 5, 9 and 3 among the entries, the one with 3 goes. A run still using that memo
        // keeps it alive through its shared pointer.
        if (table->size() >= kMemoSessions) {
            auto oldest = std::min_element(table->begin(), table->end(),
                                           [](const auto& a, const auto& b) { return a.second->used < b.second->used; });
            table->erase(oldest);
        }
        it = table->emplace(std::string(session_id), std::make_shared<SessionMemo>()).first;
    }
    // The same session id under another data space must not see the earlier turns or prefix, so
    // the whole memo is emptied before it is handed out.
    if (it->second->space != space) {
        *it->second = SessionMemo{};
        it->second->space = std::string(space);
    }
    // Advanced under the table mutex, so each lookup gets a distinct, larger value.
    it->second->used = ++clock;
    return it->second;
}

// A turn becomes a user message, followed by its stored result as the assistant's reply when there
// is one. The result is passed on character for character, which keeps the text the same in later
// requests. Stage rows have no reply, and a turn still waiting for its result appears as a user
// message alone.
void append_turn_messages(gw::ChatMessagesText& out, const HearingTurnRow& t) {
    out.append("user", fast_line_turn_message(t.speaker, t.text));
    if (t.speaker != "stage" && t.fast_result_json) out.append("assistant", *t.fast_result_json);
}

// A placeholder counts as a result too, so a skipped or failed turn does not keep the turns after
// it from settling.
bool turn_settled(const HearingTurnRow& t) { return t.speaker == "stage" || t.fast_result_json.has_value(); }

// Moves the leading settled turns of `fresh` (in seq order, following the
// memo's) into the memo.
void settle_turns(SessionMemo& memo, std::vector<HearingTurnRow>& fresh) {
    // Stops at the first turn that can still change, even if later ones are finished. For a stage
    // row, an answered turn, an unanswered turn and another stage row, the first two move and the
    // last two stay. Settling past the gap would freeze a request text that lacks the answer still
    // to come.
    std::size_t n = 0;
    while (n < fresh.size() && turn_settled(fresh[n])) {
        // The message is written before the row is moved, since the move empties its strings.
        append_turn_messages(memo.settled_text, fresh[n]);
        memo.settled.push_back(std::move(fresh[n]));
        ++n;
    }
    // Removes the moved-from rows. This invalidates iterators and references into `fresh`, so
    // callers must look turns up after this call or be finished with them.
    fresh.erase(fresh.begin(), fresh.begin() + static_cast<std::ptrdiff_t>(n));
}

// The session's turns from seq `from` on, in seq order.
db::DbResult<std::vector<HearingTurnRow>> load_turns_from(db::Connection& conn, std::string_view space,
                                                          std::string_view session_id, std::int64_t from) {
    auto stmt = QM_TRY(conn.query(
        "SELECT id, session_id, seq, speaker, text, fast_result_json, created_at FROM hearing_turns WHERE "
        "data_space_id = ?1 AND session_id = ?2 AND seq >= ?3 ORDER BY seq",
        space, session_id, from));
    std::vector<HearingTurnRow> out;
    while (QM_TRY(stmt.step())) {
        HearingTurnRow t;
        t.id = stmt.column_text(0);
        t.session_id = stmt.column_text(1);
        t.seq = stmt.column_int64(2);
        t.speaker = stmt.column_text(3);
        t.text = stmt.column_text(4);
        // An empty optional means no result has been stored yet, which the settling and pending
        // checks rely on.
        t.fast_result_json = stmt.column_optional_text(5);
        t.created_at = stmt.column_text(6);
        out.push_back(std::move(t));
    }
    return out;
}

// The turns after the memo's settled ones; the last settled turn is read
// again to confirm the memo still matches the table, and a memo that does
// not is dropped and the whole transcript read.
db::DbResult<std::vector<HearingTurnRow>> load_unsettled_turns(db::Connection& conn, std::string_view space,
                                                               std::string_view session_id, SessionMemo& memo) {
    if (!memo.settled.empty()) {
        const HearingTurnRow& last = memo.settled.back();
        // Starts at the last settled seq itself, not the one after, so a matching memo costs one
        // extra row. With turns settled up to seq 40, the query returns 40 and everything later.
        auto rows = QM_TRY(load_turns_from(conn, space, session_id, last.seq));
        // The id shows that it is the same row and the result that its text in the memo is still
        // current. Earlier settled turns are not compared.
        if (!rows.empty() && rows.front().id == last.id && rows.front().fast_result_json == last.fast_result_json) {
            // The confirming row is already in the memo; leaving it in would send that turn to the
            // model twice.
            rows.erase(rows.begin());
            return rows;
        }
        // Clears the turns and their messages together. The memo's prefix is kept, as it does not
        // depend on the turn rows.
        memo.settled.clear();
        memo.settled_text = {};
    }
    return load_turns_from(conn, space, session_id, 0);
}

// Reads a stored prefix strictly: a missing field, a wrong type, an unknown side, or an empty case
// message or warm-up answer gives no prefix, and ensure_prefix then builds a new one. A
// packVersion of 0 is valid and stands for a prefix built without a pack.
std::optional<FastLinePrefix> usable_prefix(const std::optional<core::Json>& fast_line) {
    if (!fast_line || !fast_line->is_object()) return std::nullopt;
    const auto p = fast_line->find("prefix");
    if (p == fast_line->end() || !p->is_object()) return std::nullopt;
    const auto version = p->find("packVersion");
    const auto side = p->find("ourSide");
    const auto message = p->find("caseMessage");
    const auto warmup = p->find("warmupRaw");
    if (version == p->end() || !version->is_number_integer()) return std::nullopt;
    if (side == p->end() || !side->is_string()) return std::nullopt;
    if (message == p->end() || !message->is_string() || message->get_ref<const std::string&>().empty())
        return std::nullopt;
    if (warmup == p->end() || !warmup->is_string() || warmup->get_ref<const std::string&>().empty())
        return std::nullopt;
    FastLinePrefix out;
    const auto& s = side->get_ref<const std::string&>();
    if (s == "plaintiff") {
        out.our_side = OurSide::plaintiff;
    } else if (s == "defendant") {
        out.our_side = OurSide::defendant;
    } else {
        return std::nullopt;
    }
    out.pack_version = version->get<std::int64_t>();
    out.case_message = message->get<std::string>();
    out.warmup_raw = warmup->get<std::string>();
    return out;
}

// The keys and value types must match what usable_prefix reads, or a prefix just stored would be
// rejected at the next read and the warm-up repeated.
core::Json prefix_json(const FastLinePrefix& p) {
    core::Json out = core::Json::object();
    out["caseMessage"] = p.case_message;
    out["ourSide"] = std::string(our_side_code(p.our_side));
    out["packVersion"] = p.pack_version;
    out["warmupRaw"] = p.warmup_raw;
    return out;
}

template <class Messages>
std::expected<std::string, live_assist::LiveCallError> call_fast_line_model(const FastLineContext& ctx,
                                                                            Messages messages) {
    // Works on a copy because the context is shared and const; only the log tag is set here, and
    // the limits come from fast_line_context.
    live_assist::LiveStreamOptions options = ctx.stream;
    options.log_tag = "[hearing]";
    return live_assist::call_live_stream_model(ctx.profile, std::move(messages), options);
}

// The warm-up request sends the first two messages; turn requests add the warm-up answer as the
// third. Both thus start with identical text, which a provider's prompt cache can reuse. Changing
// the order or content here breaks that match.
std::vector<gw::ChatMessage> prefix_messages(const FastLinePrefix& p, bool with_warmup) {
    std::vector<gw::ChatMessage> out{gw::chat_system_message(system_prompt(p.our_side)),
                                     gw::chat_user_message(p.case_message)};
    if (with_warmup) out.push_back(gw::ChatMessage{"assistant", p.warmup_raw});
    return out;
}

// The pack a prefix would be built from now, without pinning anything.
HearingResult<std::optional<FastLinePack>> current_pack(const HearingContext& ctx, const HearingSessionRow& s) {
    // Takes the session row's version as it stands. ensure_prefix uses this to test a stored
    // prefix for changes, where pinning would be a side effect of a mere check.
    auto row = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, s.case_id, s.prep_pack_version));
    if (!row) return std::optional<FastLinePack>();
    return std::optional<FastLinePack>(FastLinePack{row->version, row->content_md});
}

// Marks a turn as finished without a hint. The IS NULL condition keeps a real result from being
// overwritten, and a deleted session is left alone; in both cases no row changes and nothing is
// reported. A storage error is logged but not returned, so the caller's outcome does not depend on
// this write.
void write_fast_line_placeholder(const HearingContext& ctx, std::string_view turn_id, std::string_view log_prefix) {
    auto conn = ctx.pool->acquire();
    db::DbResult<int64_t> r = conn ? conn->get().execute(
                                         "UPDATE hearing_turns SET fast_result_json = ?1 WHERE data_space_id = ?2 AND "
                                         "id = ?3 AND fast_result_json IS NULL AND EXISTS (SELECT 1 FROM "
                                         "hearing_sessions s WHERE s.id = hearing_turns.session_id AND "
                                         "s.data_space_id = ?2 AND s.deleted_at IS NULL)",
                                         kFastResultPlaceholder, ctx.space, turn_id)
                                   : db::DbResult<int64_t>(std::unexpected(conn.error()));
    if (!r) {
        log_hearing_operation_failure("hearing_fast_line_write_placeholder", r.error());
        base::append_diagnostic_log_line(std::string(log_prefix) + "hearing_persistence_failed");
    }
}

// What a stored answer led to: the inserted points as the page sees them, and whether at least one
// slow job was accepted.
struct AppliedAnswer {
    std::vector<OpposingPointView> points;
    bool scheduled = false;
};

// Works in two phases. The answer, the opposing points and the issues are committed together, so a
// turn never has a stored result with half of its points. Slow jobs are scheduled after the
// commit; a failure there is logged and leaves the stored hint and the return value intact.
HearingResult<AppliedAnswer> apply_fast_line_answer(const HearingContext& ctx, const HearingSessionRow& session,
                                                    const HearingTurnRow& turn, const std::string& answer,
                                                    const FastLineResult& result) {
    struct Candidate {
        std::string key, text;
        std::optional<std::string> issue;
    };
    std::vector<Candidate> candidates;
    // Points come just from the opposing side's turns. The model's own list is preferred; if it is
    // empty but the hint calls the turn an argument, cross-examination or new evidence, the turn's
    // text clipped to 60 becomes the single point.
    if (turn.speaker == "opposing") {
        if (!result.new_opposing_points.empty()) {
            // The key joins the turn's seq and the point's position: two points from turn 12 get
            // "12-0" and "12-1". The fallback point uses "12-0", and the two branches cannot both
            // run for one turn.
            for (std::size_t i = 0; i < result.new_opposing_points.size(); ++i)
                candidates.push_back({std::to_string(turn.seq) + "-" + std::to_string(i),
                                      result.new_opposing_points[i].text, result.new_opposing_points[i].issue});
        } else if (result.hint.kind == "opposing_argument" || result.hint.kind == "opposing_cross_exam" ||
                   result.hint.kind == "opposing_new_evidence") {
            if (auto text = clip_trimmed(turn.text, 60))
                candidates.push_back({std::to_string(turn.seq) + "-0", std::move(*text), std::nullopt});
        }
    }
    const std::string now = core::now_rfc3339();
    constexpr std::string_view op = "hearing_fast_line_write";
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("hearing_fast_line_write", e); };
    AppliedAnswer out;
    {
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto& conn = txn->conn();
        auto stored = conn.execute(
            "UPDATE hearing_turns SET fast_result_json = ?1 WHERE data_space_id = ?2 AND id = ?3 AND fast_result_json "
            "IS NULL AND EXISTS (SELECT 1 FROM hearing_sessions s WHERE s.id = hearing_turns.session_id AND "
            "s.data_space_id = ?2 AND s.deleted_at IS NULL)",
            answer, ctx.space, turn.id);
        if (!stored) return std::unexpected(fail(stored.error()));
        // No row changed, so the turn already has a result or is gone, or the session was deleted
        // while the model was answering. Returning before the inserts keeps points of an unstored
        // answer out of the table.
        if (*stored != 1) return std::unexpected(hearing_error(HearingErrorKind::stale_state));
        for (const auto& c : candidates) {
            // The row is filled in memory as well as inserted, so the view returned to the page is
            // made from the same values without reading them back. Its status must agree with the
            // 'pending' written in the SQL.
            OpposingPointRow row;
            row.id = core::new_uuid_v4();
            row.session_id = session.id;
            row.point_key = c.key;
            row.text = c.text;
            row.issue_label = c.issue;
            row.source_turn_seq = turn.seq;
            row.status = "pending";
            row.created_at = row.updated_at = now;
            auto ins = conn.execute(
                "INSERT INTO hearing_opposing_points (id, data_space_id, session_id, point_key, text, issue_label, "
                "source_turn_seq, status, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending', ?8, "
                "?8)",
                row.id, ctx.space, session.id, row.point_key, row.text, row.issue_label, turn.seq, now);
            if (!ins) return std::unexpected(fail(ins.error()));
            out.points.push_back(QM_TRY(opposing_point_from_row(row)));
        }
        // Only a judge's turn may replace the issues, and an empty list leaves the stored ones as
        // they are, since it says no more than that this turn named none.
        if (turn.speaker == "judge" && !result.issues.empty())
            QM_TRY(write_state_key_in_tx(conn, ctx.space, session.id, "issues", core::Json(result.issues)));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    (void)op;

    // Reads the session afresh before a job is scheduled, because `session` was loaded before the
    // model call and the hearing may have been ended or deleted since.
    const auto recheck = [&]() -> HearingResult<HearingSessionRow> {
        auto row = QM_TRY(load_live_session(*ctx.pool, ctx.space, session.id));
        QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
        return row;
    };
    // The signature is computed from the same kind and payload that are passed on, so an identical
    // request gives an identical signature.
    const auto schedule = [&](HearingSlowJobKind kind, const core::Json& payload) -> HearingResult<void> {
        auto done = schedule_hearing_slow_job_core(*ctx.pool, ctx.space, session.case_id, session.id, kind, payload,
                                                   hearing_slow_job_input_signature(kind, payload));
        if (!done) return std::unexpected(hearing_error_from_slow_job(done.error()));
        return {};
    };
    // Our own statements do not start an evidence search. For other speakers either sign is
    // enough: an explicit evidence request or a hint marked as needing materials.
    const bool wants_evidence = turn.speaker != "ours" && (result.need_slow_line_kind == "evidence_qa" ||
                                                           result.hint.difficulty == "need_materials");
    if (wants_evidence) {
        // Uses the model's query when it has visible text, otherwise the turn itself, so a missing
        // query does not cancel the search.
        const std::string& source = result.need_slow_line_query && !core::is_blank(*result.need_slow_line_query)
                                        ? *result.need_slow_line_query
                                        : turn.text;
        auto asked = [&]() -> HearingResult<void> {
            QM_TRY(recheck());
            // Cuts to 800 Unicode scalars first and trims afterwards, so whitespace left at the
            // cut is removed too. The cut counts characters, not bytes, and cannot split a Chinese
            // character. A view into `source` is enough here, as it outlives this block.
            const auto question = core::trim_unicode_whitespace(core::prefix_scalars(source, 800));
            if (question.empty() || turn.seq < 1) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
            core::Json payload = core::Json::object();
            payload["question"] = std::string(question);
            payload["sessionId"] = session.id;
            payload["turnSeq"] = turn.seq;
            return schedule(HearingSlowJobKind::evidence_qa, payload);
        }();
        if (asked) {
            out.scheduled = true;
        } else {
            base::append_diagnostic_log_line("[hearing] fast line enqueue evidence_qa failed: " +
                                             std::string(asked.error().code()));
        }
    }
    // Each new opposing point asks for a rebuttal, all in one job. This is separate from the
    // evidence job, so one turn can start both, and the failure of one does not stop the other.
    if (!out.points.empty()) {
        auto asked = [&]() -> HearingResult<void> {
            QM_TRY(recheck());
            std::vector<std::string> ids;
            for (const auto& p : out.points) {
                const std::string id(core::trim_unicode_whitespace(p.point_id));
                // Keeps well-formed ids once each, in the order of the points; a job without ids
                // is refused below.
                if (is_uuid_text(id) && std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
            }
            if (ids.empty()) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
            core::Json payload = core::Json::object();
            payload["pointIds"] = ids;
            payload["sessionId"] = session.id;
            return schedule(HearingSlowJobKind::rebuttal, payload);
        }();
        if (asked) {
            out.scheduled = true;
        } else {
            base::append_diagnostic_log_line("[hearing] fast line enqueue rebuttal failed: " +
                                             std::string(asked.error().code()));
        }
        // The stage is the one read at the start of the run. The debate card is tried even if the
        // rebuttal job was refused.
        if (session.current_stage == "debate") {
            if (auto card = enqueue_hearing_debate_card(ctx, session.id)) {
                out.scheduled = true;
            } else {
                base::append_diagnostic_log_line("[hearing] fast line enqueue debate_card failed: " +
                                                 std::string(card.error().code()));
            }
        }
    }
    return out;
}

// The part shared by all outcomes; "skipped" and "failed" results carry nothing beyond it.
HearingFastLineOutcome outcome_of(std::string status, const HearingTurnRow& turn) {
    HearingFastLineOutcome o;
    o.status = std::move(status);
    o.turn_id = turn.id;
    o.turn_seq = turn.seq;
    return o;
}

// Serves both a fresh answer and one read back from the table. The new points and the scheduled
// flag are added by the caller for a fresh answer; a repeated request leaves them at their
// defaults.
HearingFastLineOutcome ran_outcome(const HearingTurnRow& turn, const FastLineResult& r) {
    HearingFastLineOutcome o = outcome_of("ran", turn);
    o.fast_hint = r.hint;
    o.stage_suggestion = r.hint.stage_suggestion;
    return o;
}

}  // namespace

// Gathers what the case message needs from the case detail, the session row and the lawyer's prep
// note. It is also run just to compare against a stored prefix, so it must stay free of writes.
HearingResult<HearingFastLineCaseFacts> hearing_fast_line_load_case(const HearingContext& ctx,
                                                                    const HearingSessionRow& session) {
    auto detail = case_detail::load_case_detail(*ctx.pool, ctx.space, session.case_id);
    if (!detail) return std::unexpected(hearing_persistence_failure("hearing_fast_line_load_case", detail.error()));
    // Will point into `detail`, which therefore has to stay alive and unchanged until the last
    // field is read below.
    const core::Json* elements = nullptr;
    if (detail->is_object() && detail->contains("overview") && (*detail)["overview"].is_object()) {
        const core::Json& overview = (*detail)["overview"];
        if (overview.contains("reportProjection") && overview["reportProjection"].is_object() &&
            overview["reportProjection"].contains("rows") && overview["reportProjection"]["rows"].is_array()) {
            // Each level is checked for its type before it is entered, as a case may lack a
            // report. The first case_elements row that has values is taken.
            for (const auto& row : overview["reportProjection"]["rows"]) {
                if (row.is_object() && row.value("tableName", std::string()) == "case_elements" &&
                    row.contains("values")) {
                    elements = &row["values"];
                    break;
                }
            }
        }
    }
    HearingFastLineCaseFacts facts;
    const auto client = optional_json_trimmed_str(elements, "client");
    const auto opponent = optional_json_trimmed_str(elements, "opponent");
    facts.our_side = QM_TRY(parse_our_side(session.our_side));
    // The case elements name the parties as client and opponent, while the message needs plaintiff
    // and defendant. If our side is the defendant, the opponent becomes the plaintiff and the
    // client the defendant.
    facts.plaintiff = facts.our_side == OurSide::plaintiff ? client : opponent;
    facts.defendant = facts.our_side == OurSide::plaintiff ? opponent : client;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("load_prep_note", conn.error()));
        auto stmt = conn->get().query(
            "SELECT content_md FROM hearing_prep_notes WHERE data_space_id = ?1 AND case_id = ?2", ctx.space,
            session.case_id);
        if (!stmt) return std::unexpected(hearing_persistence_failure("load_prep_note", stmt.error()));
        auto has = stmt->step();
        if (!has) return std::unexpected(hearing_persistence_failure("load_prep_note", has.error()));
        if (*has) {
            const std::string note(core::trim_unicode_whitespace(stmt->column_text(0)));
            // A note of nothing but whitespace counts as no note, so the message has no empty
            // section for it.
            if (!note.empty()) facts.prep_note = note;
        }
    }
    facts.case_number = optional_json_trimmed_str(elements, "trial_case_number");
    facts.court = optional_json_trimmed_str(elements, "authority");
    facts.cause = optional_json_trimmed_str(elements, "cause");
    facts.mediation_note = session.mediation_note;
    return facts;
}

// The same facts and pack must give the same text, since ensure_prefix compares the result with
// the stored message to see whether something has changed. Adding a time or other varying value
// would force a rebuild at every check before the first turn.
std::string render_fast_line_case_message(const HearingFastLineCaseFacts& f, const std::optional<FastLinePack>& pack) {
    const auto v = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : kMissing; };
    std::string out = "【本案信息】\n";
    out += "案号：" + std::string(v(f.case_number)) + "\n";
    out += "法院：" + std::string(v(f.court)) + "\n";
    out += "案由：" + std::string(v(f.cause)) + "\n";
    out += "原告：" + std::string(v(f.plaintiff)) + "\n";
    out += "被告：" + std::string(v(f.defendant)) + "\n";
    out += std::string("我方：") + (f.our_side == OurSide::plaintiff ? "原告" : "被告") + "\n";
    // The mediation remark and the lawyer's note are left out when absent, unlike the fields
    // above, which state that they were not recognised.
    if (f.mediation_note) out += "调解备注：" + *f.mediation_note + "\n";
    if (f.prep_note) out += "【律师补充】\n" + *f.prep_note + "\n";
    out += "\n【备庭包】\n";
    if (pack) {
        out += "（第" + std::to_string(pack->version) + "版）\n";
        out += std::string(core::trim_end_unicode_whitespace(pack->content)) + "\n";
    } else {
        out += "（本案尚未备庭，没有备庭包；出处一律写「备庭包里没有」）\n";
    }
    return out;
}

// Puts the speaker in front of the text, so a judge's words start with "【法官】". For a stage row the
// text holds the stage's code, which is shown by its label, or as it stands if no label is known.
std::string fast_line_turn_message(std::string_view speaker, std::string_view text) {
    if (speaker == "stage") return "【阶段】" + std::string(stage_label_of(text).value_or(text));
    return "【" + std::string(speaker_label(speaker)) + "】" + std::string(text);
}

// The limits suit a hint needed while people are still speaking: 8 seconds to the first content
// and a request timeout of 20 seconds. JSON mode fits normalize_fast_line_answer, which parses the
// reply.
FastLineContext fast_line_context(HearingContext hearing, const gw::LlmServiceBases& bases) {
    FastLineContext ctx;
    ctx.hearing = std::move(hearing);
    ctx.profile = gw::default_deepseek_profile(bases);
    ctx.stream.first_content_deadline = std::chrono::seconds(8);
    ctx.stream.max_tokens = 1200;
    ctx.stream.request_timeout_secs = 20;
    ctx.stream.json_mode = true;
    return ctx;
}

// Gives the pack the session is tied to, and ties the session to the latest one if it has none
// yet. Without any pack the result is empty and the session stays unpinned, so a pack made later
// can still be picked up.
HearingResult<std::optional<FastLinePack>> load_session_prep_pack(const HearingContext& ctx,
                                                                 std::string_view session_id) {
    constexpr std::string_view op = "load_session_prep_pack";
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_session_prep_pack", e); };
    const HearingSessionRow session = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, session.case_id));
    // Reading the pin, choosing the latest pack and setting the pin happen in one write
    // transaction, so no other writer can come between them.
    auto txn = db::begin_immediate_transaction(*ctx.pool);
    if (!txn) return std::unexpected(fail(txn.error()));
    auto& conn = txn->conn();
    // Tells a storage error from an unset pin: the error is in the outer result, while a missing
    // row or a null column gives an empty optional.
    const auto pinned = [&]() -> db::DbResult<std::optional<std::int64_t>> {
        auto stmt = QM_TRY(conn.query("SELECT prep_pack_version FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2",
                                      ctx.space, session.id));
        if (!QM_TRY(stmt.step())) return std::optional<std::int64_t>();
        return stmt.column_optional_int64(0);
    };
    auto version = pinned();
    if (!version) return std::unexpected(fail(version.error()));
    std::optional<HearingPrepPackRow> row;
    if (*version) {
        row = QM_TRY(load_prep_pack_row_version_in_tx(conn, ctx.space, session.case_id, **version));
    } else {
        row = QM_TRY(load_latest_prep_pack_row_in_tx(conn, ctx.space, session.case_id));
        if (row) {
            // The IS NULL condition means an existing pin is never replaced here.
            auto set = conn.execute(
                "UPDATE hearing_sessions SET prep_pack_version = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = "
                "?4 AND prep_pack_version IS NULL AND deleted_at IS NULL",
                row->version, core::now_rfc3339(), ctx.space, session.id);
            if (!set) return std::unexpected(fail(set.error()));
            // Reads the pin back and follows it if it names another version, so the pack returned
            // is the one recorded for the session and not merely the one just looked up.
            auto after = pinned();
            if (!after) return std::unexpected(fail(after.error()));
            if (*after && **after != row->version)
                row = QM_TRY(load_prep_pack_row_version_in_tx(conn, ctx.space, session.case_id, **after));
        }
    }
    if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    (void)op;
    if (!row) return std::optional<FastLinePack>();
    return std::optional<FastLinePack>(FastLinePack{row->version, row->content_md});
}

namespace {

struct EnsuredPrefix {
    FastLinePrefix prefix;
    // Decides whether a run may keep the prefix in its memo. A prefix that is not stored may
    // differ from the one the next run builds, so it must not be remembered.
    bool stored = false;  // the prefix is the one in the state document now
};

// Returns the stored prefix while it is valid, and otherwise builds, warms and stores a new one.
// The caller holds the session's lock; two builds at once would warm twice and could store
// different answers. The model is called with no transaction open, so the wait does not block
// other writers.
HearingResult<EnsuredPrefix> ensure_prefix(const FastLineContext& fctx, const HearingSessionRow& session) {
    const HearingContext& ctx = fctx.hearing;
    std::optional<core::Json> stored_key;
    {
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure("read_state_key_core", conn.error()));
        auto doc = read_state_json_in_tx(conn->get(), ctx.space, session.id);
        if (!doc) return std::unexpected(doc.error());
        if (*doc && (*doc)->is_object() && (*doc)->contains("fastLine")) stored_key = (**doc)["fastLine"];
    }
    if (auto stored = usable_prefix(stored_key)) {
        const std::int64_t turns = QM_TRY(load_turn_count(*ctx.pool, ctx.space, session.id));
        // Once the session has a turn the prefix is final, even if the pack, the side or the case
        // facts have changed since. Replacing it would change the beginning of every later
        // request.
        if (turns > 0) return EnsuredPrefix{std::move(*stored), true};
        const auto pack = QM_TRY(current_pack(ctx, session));
        // Version 0 stands for no pack, matching what is stored below. A prefix warmed without a
        // pack thus has 0, and a pack of version 1 made before the first turn leads to a rebuild.
        const std::int64_t pack_version = pack ? pack->version : 0;
        const OurSide side = QM_TRY(parse_our_side(session.our_side));
        std::string_view reason;
        // The cheap comparisons come first; loading the case and rendering the message is left for
        // last and catches the rest, such as an edited note or a changed court.
        if (pack_version != stored->pack_version) {
            reason = "pack_version";
        } else if (side != stored->our_side) {
            reason = "our_side";
        } else {
            const auto facts = QM_TRY(hearing_fast_line_load_case(ctx, session));
            if (render_fast_line_case_message(facts, pack) != stored->case_message) reason = "case_message";
        }
        if (reason.empty()) return EnsuredPrefix{std::move(*stored), true};
        base::append_diagnostic_log_line("[hearing] fast line prefix rebuilt before first turn reason=" +
                                         std::string(reason));
    }
    FastLinePrefix prefix;
    // Unlike current_pack above, this pins the session to the pack, because the prefix is now
    // really built from it.
    const auto pack = QM_TRY(load_session_prep_pack(ctx, session.id));
    prefix.pack_version = pack ? pack->version : 0;
    prefix.our_side = QM_TRY(parse_our_side(session.our_side));
    const auto facts = QM_TRY(hearing_fast_line_load_case(ctx, session));
    prefix.case_message = render_fast_line_case_message(facts, pack);
    // Sends the system prompt and the case message alone. The reply is kept as the third message
    // of the prefix, so it is stored as received.
    auto warm = call_fast_line_model(fctx, prefix_messages(prefix, false));
    if (warm) {
        prefix.warmup_raw = *warm;
    } else {
        base::append_diagnostic_log_line("[hearing] fast line warmup failed: " +
                                         std::string(live_assist::live_call_error_name(warm.error())));
        // A failed warm-up does not stop the hearing: an empty JSON object takes the answer's
        // place, and the prefix is stored and used like any other.
        prefix.warmup_raw = "{}";
    }
    // A successful call may still return no text, and usable_prefix would refuse an empty warm-up
    // answer at every later read.
    if (prefix.warmup_raw.empty()) prefix.warmup_raw = "{}";
    bool written = false;
    auto persisted = [&]() -> HearingResult<void> {
        const auto fail = [](const db::DbError& e) {
            return hearing_persistence_failure("hearing_fast_line_write_prefix", e);
        };
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto& conn = txn->conn();
        auto live = conn.query(
            "SELECT EXISTS (SELECT 1 FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2 AND deleted_at IS NULL)",
            ctx.space, session.id);
        if (!live) return std::unexpected(fail(live.error()));
        if (auto r = live->step_row(); !r) return std::unexpected(fail(r.error()));
        // The session was deleted during the warm-up. Nothing is written and no error is raised,
        // but `written` stays false, so the prefix is not taken for a stored one.
        if (live->column_int64(0) == 0) return {};
        // Ends the finished read before the same connection goes on to write and commit.
        live->reset();
        const auto doc = QM_TRY(read_state_json_in_tx(conn, ctx.space, session.id));
        // Starts from the stored fastLine object so that its other keys survive; only "prefix" is
        // replaced.
        core::Json fast_line = core::Json::object();
        if (doc && doc->is_object() && doc->contains("fastLine") && (*doc)["fastLine"].is_object())
            fast_line = (*doc)["fastLine"];
        fast_line["prefix"] = prefix_json(prefix);
        QM_TRY(write_state_key_in_tx(conn, ctx.space, session.id, "fastLine", fast_line));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
        // Set after the commit has succeeded, as a failed commit leaves the document without this
        // prefix.
        written = true;
        return {};
    }();
    if (!persisted)
        base::append_diagnostic_log_line("[hearing] fast line prefix persist failed: " +
                                         std::string(persisted.error().code()));
    // Even if storing failed the prefix is returned, so the current turn can still get its hint.
    return EnsuredPrefix{std::move(prefix), written};
}

}  // namespace

HearingResult<FastLinePrefix> ensure_fast_line_prefix(const FastLineContext& fctx, const HearingSessionRow& session) {
    auto ensured = QM_TRY(ensure_prefix(fctx, session));
    return std::move(ensured.prefix);
}

// Prepares the prefix before anyone has spoken. The lock is held through the model call, so a turn
// arriving meanwhile waits and then finds the prefix instead of warming a second time. Only a
// malformed session id is an error; other obstacles are logged or passed over, since the first run
// can build the prefix itself.
HearingResult<void> warm_hearing_fast_line(const FastLineContext& ctx, std::string_view session_id) {
    if (!is_uuid_text(session_id)) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    const auto lock = fast_line_session_lock(session_id);
    std::lock_guard guard(*lock);
    auto session = load_session(*ctx.hearing.pool, ctx.hearing.space, session_id);
    // A session that cannot be loaded, is deleted or has ended needs no warming, and this counts
    // as success.
    if (!session || session->deleted_at || session->ended_at) return {};
    if (auto prefix = ensure_fast_line_prefix(ctx, *session); !prefix)
        base::append_diagnostic_log_line("[hearing] fast line warmup skipped: " + std::string(prefix.error().code()));
    return {};
}

// Answers one turn at most once: a turn with a stored result is replayed from it, and a new answer
// is stored before it is returned. Runs of one session follow one another under its lock, so each
// sees the results of those before it. "failed" and "skipped" are normal outcomes; errors are kept
// for bad input, an unusable session, storage trouble and an unavailable model.
HearingResult<HearingFastLineOutcome> run_hearing_fast_line_core(const FastLineContext& fctx,
                                                                 std::string_view session_id,
                                                                 std::string_view turn_id) {
    const HearingContext& ctx = fctx.hearing;
    if (!is_uuid_text(session_id) || !is_uuid_text(turn_id))
        return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    // The flag only sets which error wins when a session has ended and its case is also
    // unsupported: the case error if the case is checked first, otherwise the ended error.
    // Deletion is reported before both.
    const auto checks = [&](bool case_first) -> HearingResult<HearingSessionRow> {
        auto row = QM_TRY(load_session(*ctx.pool, ctx.space, session_id));
        if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
        if (case_first) QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
        if (!case_first) QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        return row;
    };
    // Fails early, without waiting for the lock. The checks are repeated once the lock is held,
    // because the wait can last as long as another run's model call and the session may have
    // changed.
    QM_TRY(checks(true));
    const auto lock = fast_line_session_lock(session_id);
    std::lock_guard guard(*lock);
    const HearingSessionRow session = QM_TRY(checks(false));

    const auto memo = fast_line_session_memo(ctx.space, session.id);
    std::vector<HearingTurnRow> turns;
    {
        const auto fail = [](const db::DbError& e) {
            return hearing_persistence_failure("hearing_fast_line_load_turns", e);
        };
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(fail(conn.error()));
        auto rows = load_unsettled_turns(conn->get(), ctx.space, session.id, *memo);
        if (!rows) return std::unexpected(fail(rows.error()));
        turns = std::move(*rows);
    }
    // Afterwards `turns` is empty or starts with a turn that has no result yet. This must come
    // before the searches below, since settling moves rows and invalidates iterators.
    settle_turns(*memo, turns);
    const auto same_id = [&](const HearingTurnRow& t) { return t.id == turn_id; };
    const auto found = std::find_if(turns.begin(), turns.end(), same_id);
    const HearingTurnRow* settled_turn = nullptr;
    // A repeated request for an older turn finds it among the settled ones, because those are no
    // longer in `turns`.
    if (found == turns.end()) {
        const auto old = std::find_if(memo->settled.begin(), memo->settled.end(), same_id);
        if (old == memo->settled.end()) return std::unexpected(hearing_error(HearingErrorKind::not_found));
        // Points into the memo's vector, which may move its rows when it grows. A settled turn
        // returns below before more turns are settled.
        settled_turn = &*old;
    }
    const HearingTurnRow& turn = settled_turn ? *settled_turn : *found;
    if (turn.speaker == "stage") return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    std::optional<HearingStage> stage;
    if (session.current_stage) stage = QM_TRY(parse_hearing_stage(*session.current_stage));

    if (turn.fast_result_json) {
        // The placeholder does not record why there is no hint, so a turn that was first skipped
        // is reported as failed when asked for again. The model is not called a second time.
        if (*turn.fast_result_json == kFastResultPlaceholder) return outcome_of("failed", turn);
        auto again = normalize_fast_line_answer(*turn.fast_result_json, stage);
        // A stored answer that no longer parses still counts as run, just without a hint. The
        // stage used here is the session's present one, not the one at the time of the answer.
        if (!again) return outcome_of("ran", turn);
        return ran_outcome(turn, *again);
    }
    // A settled turn has its result, so from here on the turn is `*found`.
    const bool newer_pending = std::any_of(found + 1, turns.end(), [](const HearingTurnRow& t) {
        return t.speaker != "stage" && !t.fast_result_json;
    });
    if (newer_pending) {
        // The placeholder lets the turn settle on a later run. Without it, it would stay pending
        // and hold back the settling of all turns after it.
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line skip placeholder failed: ");
        return outcome_of("skipped", turn);
    }
    // The session has a turn by now, so a prefix that is stored stays as it
    // is for good and is kept; one that could not be stored is used for this
    // request only (the next run builds again).
    gw::ChatMessagesText unstored;
    if (!memo->prefix) {
        auto ensured = QM_TRY(ensure_prefix(fctx, session));
        gw::ChatMessagesText text;
        for (const auto& m : prefix_messages(ensured.prefix, true)) text.append(m);
        // Only a stored prefix goes into the memo, where later runs reuse it without reading the
        // state document. An unstored one lives until the end of this run.
        if (ensured.stored) {
            memo->prefix = std::move(ensured.prefix);
            memo->prefix_text = std::move(text);
        } else {
            unstored = std::move(text);
        }
    }
    const gw::ChatMessagesText& prefix_text = memo->prefix ? memo->prefix_text : unstored;
    gw::ChatMessagesText messages;
    // An estimate that saves reallocations, not a limit: the known text sizes plus some room for
    // what is written around each message.
    std::size_t size = prefix_text.text().size() + memo->settled_text.text().size() + 64;
    for (auto it = turns.begin(); it != found + 1; ++it)
        size += it->text.size() + (it->fast_result_json ? it->fast_result_json->size() : 0) + 96;
    messages.reserve(size);
    // The order is fixed: prefix, settled turns, then the remaining turns. Earlier requests of the
    // session began the same way, so only the end is new to the model.
    messages.append(prefix_text);
    messages.append(memo->settled_text);
    // Ends with the asked turn, so stage rows that follow it are not sent. Unanswered turns before
    // it are included, as user messages without a reply.
    for (auto it = turns.begin(); it != found + 1; ++it) append_turn_messages(messages, *it);
    auto answer = call_fast_line_model(fctx, std::move(messages));
    if (!answer) {
        // An unavailable model is returned as an error, so the user can be told to check the
        // settings; other call failures concern this turn alone and give a "failed" outcome. Both
        // store the placeholder, so the turn is not tried again.
        if (answer.error() == live_assist::LiveCallError::Unavailable) {
            write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line unavailable placeholder failed: ");
            return std::unexpected(hearing_error(HearingErrorKind::fast_line_unavailable));
        }
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line failed placeholder failed: ");
        return outcome_of("failed", turn);
    }
    auto result = normalize_fast_line_answer(*answer, stage);
    // An answer that cannot be parsed is not stored; the placeholder takes its place, so later
    // requests do not show the malformed text to the model as its own reply.
    if (!result) {
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line parse placeholder failed: ");
        return outcome_of("failed", turn);
    }
    // On an error here the function returns with the memo unchanged. If the answer was not stored,
    // the turn still counts as pending and can be run again.
    auto applied = QM_TRY(apply_fast_line_answer(ctx, session, turn, *answer, *result));
    // Must be built before the turns are settled below, because `turn` refers to an element of
    // `turns` that settling moves away.
    HearingFastLineOutcome out = ran_outcome(turn, *result);
    out.new_opposing_points = std::move(applied.points);
    out.scheduled_slow_line = applied.scheduled;
    // Stored exactly as sent back: the turn (and any settled ones after it)
    // joins the settled turns.
    found->fast_result_json = std::move(*answer);
    settle_turns(*memo, turns);
    return out;
}

}  // namespace qm::hearing
