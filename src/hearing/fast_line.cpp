/*
 * Answers hearing turns with a fast model call and records what follows from the answer. A run
 * loads the session's turns, gets a fixed message prefix (system prompt, case message, warm-up
 * reply), appends the turns up to the requested one and sends the whole to the model. The reply is
 * stored on the turn together with opposing points or issues in one transaction, and slower jobs
 * are queued after the commit. Warming builds and stores the same prefix ahead of the first turn.
 * Both entry points hold a per-session mutex, and fast_result_json on a turn marks it as settled,
 * whether by an answer or by a placeholder.
 */
#include "hearing/fast_line.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/diagnostic_log.h"
#include "case_detail/case_detail.h"
#include "core/ids.h"
#include "core/json_text.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"
#include "hearing/prep_packs.h"
#include "hearing/slow_jobs.h"
#include "hearing/state_doc.h"
#include "hearing/values.h"
#include "promptvault/promptvault.h"

namespace qm::hearing {

namespace gw = llm_gateway;

namespace {

// Stands in for an absent fact in the case message. It is part of the text compared in
// ensure_fast_line_prefix, so rewording it makes stored prefixes with a missing fact rebuild as
// long as the session has no turns.
constexpr std::string_view kMissing = "（未识别）";

// Turns a stored speaker code into the label the model sees. An unknown code gets the general
// label and is not an error; "stage" is handled earlier, in fast_line_turn_message.
std::string_view speaker_label(std::string_view code) {
    if (code == "judge") return "法官";
    if (code == "opposing") return "对方";
    if (code == "ours") return "我方";
    if (code == "witness") return "证人";
    if (code == "clerk") return "书记员";
    return "其他";
}

// Selected by side on each call. The prompt text is not saved in the stored prefix, so a changed
// prompt also reaches sessions whose prefix already exists.
std::string_view system_prompt(OurSide side) {
    return promptvault::prompt_by_id(side == OurSide::defendant ? "hearing/fast_line_defendant"
                                                                : "hearing/fast_line_plaintiff");
}

// One mutex per session, for the life of the process.
std::shared_ptr<std::mutex> fast_line_session_lock(std::string_view session_id) {
    // Both objects are allocated once and not deleted, so they stay valid for threads still
    // running while static objects are destroyed at exit.
    static std::mutex* table_mu = new std::mutex();
    static auto* table = new std::map<std::string, std::shared_ptr<std::mutex>, std::less<>>();
    // Guards the lookup alone. The caller locks the returned mutex after this guard is gone, so a
    // long model call in one session does not block the others.
    std::lock_guard guard(*table_mu);
    auto it = table->find(session_id);
    if (it == table->end()) it = table->emplace(std::string(session_id), std::make_shared<std::mutex>()).first;
    return it->second;
}

// Reads back what prefix_json wrote. A missing key, a wrong type, an empty message or an unknown
// side gives nullopt, which makes ensure_fast_line_prefix build a new prefix; damaged state
// therefore costs a rebuild and not an error.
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

// The keys here must match those read in usable_prefix, and our_side_code must give "plaintiff" or
// "defendant". Otherwise the stored prefix is rejected on each read and the warm-up call is
// repeated.
core::Json prefix_json(const FastLinePrefix& p) {
    core::Json out = core::Json::object();
    out["caseMessage"] = p.case_message;
    out["ourSide"] = std::string(our_side_code(p.our_side));
    out["packVersion"] = p.pack_version;
    out["warmupRaw"] = p.warmup_raw;
    return out;
}

std::expected<std::string, live_assist::LiveCallError> call_fast_line_model(const FastLineContext& ctx,
                                                                            std::vector<gw::ChatMessage> messages) {
    // Works on a copy, so the log tag does not alter the caller's context.
    live_assist::LiveStreamOptions options = ctx.stream;
    options.log_tag = "[hearing]";
    return live_assist::call_live_stream_model(ctx.profile, std::move(messages), options);
}

// Builds the opening of the conversation in a fixed order. The warm-up call leaves out the
// assistant message, because its reply is what becomes warmup_raw; real runs include it, so turns
// follow a completed exchange.
std::vector<gw::ChatMessage> prefix_messages(const FastLinePrefix& p, bool with_warmup) {
    std::vector<gw::ChatMessage> out{gw::chat_system_message(system_prompt(p.our_side)),
                                     gw::chat_user_message(p.case_message)};
    if (with_warmup) out.push_back(gw::ChatMessage{"assistant", p.warmup_raw});
    return out;
}

// The pack a prefix would be built from now, without pinning anything.
HearingResult<std::optional<FastLinePack>> current_pack(const HearingContext& ctx, const HearingSessionRow& s) {
    auto row = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, s.case_id, s.prep_pack_version));
    // No pack is a valid state and not an error; the caller counts it as version 0.
    if (!row) return std::optional<FastLinePack>();
    return std::optional<FastLinePack>(FastLinePack{row->version, row->content_md});
}

// Settles a turn that will get no answer. The IS NULL condition keeps an existing answer from
// being overwritten, and the EXISTS clause leaves turns of deleted sessions alone. Updating no row
// counts as success, and a database error is just logged, because the caller has already decided
// its outcome.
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

struct AppliedAnswer {
    std::vector<OpposingPointView> points;
    // True once at least one slow job was accepted, even if another one failed.
    bool scheduled = false;
};

// Works in three steps: collect the points, write everything in one transaction, then queue slow
// jobs. An error is returned up to and including the commit. After it the answer is stored, so
// queueing failures are logged and the function still succeeds.
HearingResult<AppliedAnswer> apply_fast_line_answer(const HearingContext& ctx, const HearingSessionRow& session,
                                                    const HearingTurnRow& turn, const std::string& answer,
                                                    const FastLineResult& result) {
    struct Candidate {
        std::string key, text;
        std::optional<std::string> issue;
    };
    std::vector<Candidate> candidates;
    if (turn.speaker == "opposing") {
        if (!result.new_opposing_points.empty()) {
            for (std::size_t i = 0; i < result.new_opposing_points.size(); ++i)
                candidates.push_back({std::to_string(turn.seq) + "-" + std::to_string(i),
                                      result.new_opposing_points[i].text, result.new_opposing_points[i].issue});
        } else if (result.hint.kind == "opposing_argument" || result.hint.kind == "opposing_cross_exam" ||
                   result.hint.kind == "opposing_new_evidence") {
            // The model classed the turn as an opposing move but listed no point, so the turn's
            // own text, clipped to 60, becomes the single point. If nothing is left after
            // trimming, there is no candidate.
            if (auto text = clip_trimmed(turn.text, 60))
                candidates.push_back({std::to_string(turn.seq) + "-0", std::move(*text), std::nullopt});
        }
    }
    const std::string now = core::now_rfc3339();
    constexpr std::string_view op = "hearing_fast_line_write";
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("hearing_fast_line_write", e); };
    AppliedAnswer out;
    {
        // The answer, the points and the issues belong together: leaving before the commit must
        // not give a turn that looks answered but lacks its points.
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto& conn = txn->conn();
        auto stored = conn.execute(
            "UPDATE hearing_turns SET fast_result_json = ?1 WHERE data_space_id = ?2 AND id = ?3 AND fast_result_json "
            "IS NULL AND EXISTS (SELECT 1 FROM hearing_sessions s WHERE s.id = hearing_turns.session_id AND "
            "s.data_space_id = ?2 AND s.deleted_at IS NULL)",
            answer, ctx.space, turn.id);
        if (!stored) return std::unexpected(fail(stored.error()));
        // Zero rows means that the turn got a result or the session was deleted while the model
        // was working. Stopping here keeps points from being inserted for an answer that was not
        // stored.
        if (*stored != 1) return std::unexpected(hearing_error(HearingErrorKind::stale_state));
        for (const auto& c : candidates) {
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
            // The view is built from the values just inserted and not read back, so the row fields
            // set above must stay in step with the INSERT.
            out.points.push_back(QM_TRY(opposing_point_from_row(row)));
        }
        // An empty list from a judge turn leaves the stored issues as they are and does not clear
        // them.
        if (turn.speaker == "judge" && !result.issues.empty())
            QM_TRY(write_state_key_in_tx(conn, ctx.space, session.id, "issues", core::Json(result.issues)));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    (void)op;

    // The session may be deleted or ended between the commit and the queueing, so it is loaded
    // afresh before the evidence and rebuttal jobs. A failure here stops the job, not the answer.
    const auto recheck = [&]() -> HearingResult<HearingSessionRow> {
        auto row = QM_TRY(load_live_session(*ctx.pool, ctx.space, session.id));
        QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
        return row;
    };
    // The signature is computed from the kind and the payload, so adding or renaming a payload key
    // changes the signature of otherwise equal jobs.
    const auto schedule = [&](HearingSlowJobKind kind, const core::Json& payload) -> HearingResult<void> {
        auto done = schedule_hearing_slow_job_core(*ctx.pool, ctx.space, session.case_id, session.id, kind, payload,
                                                   hearing_slow_job_input_signature(kind, payload));
        if (!done) return std::unexpected(hearing_error_from_slow_job(done.error()));
        return {};
    };
    // Our own turns do not start an evidence search, whatever the model says. For other speakers
    // either signal is enough: an explicit evidence_qa request or a hint that materials are
    // needed.
    const bool wants_evidence = turn.speaker != "ours" && (result.need_slow_line_kind == "evidence_qa" ||
                                                           result.hint.difficulty == "need_materials");
    if (wants_evidence) {
        // A missing or blank query from the model falls back to the words of the turn.
        const std::string& source = result.need_slow_line_query && !core::is_blank(*result.need_slow_line_query)
                                        ? *result.need_slow_line_query
                                        : turn.text;
        auto asked = [&]() -> HearingResult<void> {
            QM_TRY(recheck());
            // The cut to 800 scalars comes before the trim, so leading whitespace counts towards
            // the limit. Counting scalars and not bytes keeps multi-byte characters whole.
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
    if (!out.points.empty()) {
        auto asked = [&]() -> HearingResult<void> {
            QM_TRY(recheck());
            std::vector<std::string> ids;
            for (const auto& p : out.points) {
                // Keeps well-formed ids once each, in the order of the points. An empty list is
                // refused, because a rebuttal job without points has nothing to work on.
                const std::string id(core::trim_unicode_whitespace(p.point_id));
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
        // Uses the stage from the session row loaded before the model call. The debate card is
        // tried even if the rebuttal job failed, but not for a turn that produced no points.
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

// Base for the outcomes: "ran", "failed" or "skipped" plus the turn's identity. Hint, points and
// the scheduling flag keep their defaults unless the caller sets them.
HearingFastLineOutcome outcome_of(std::string status, const HearingTurnRow& turn) {
    HearingFastLineOutcome o;
    o.status = std::move(status);
    o.turn_id = turn.id;
    o.turn_seq = turn.seq;
    return o;
}

// Used both for a fresh answer and for one read back from the turn, so it carries just what can be
// derived from the answer itself.
HearingFastLineOutcome ran_outcome(const HearingTurnRow& turn, const FastLineResult& r) {
    HearingFastLineOutcome o = outcome_of("ran", turn);
    o.fast_hint = r.hint;
    o.stage_suggestion = r.hint.stage_suggestion;
    return o;
}

}  // namespace

// Gathers the facts for render_fast_line_case_message from the case detail, the session row and
// the prep note. Missing case elements lead to absent facts, whereas a database error or an
// unreadable side fails the load.
HearingResult<HearingFastLineCaseFacts> hearing_fast_line_load_case(const HearingContext& ctx,
                                                                    const HearingSessionRow& session) {
    auto detail = case_detail::load_case_detail(*ctx.pool, ctx.space, session.case_id);
    if (!detail) return std::unexpected(hearing_persistence_failure("hearing_fast_line_load_case", detail.error()));
    const core::Json* elements = nullptr;
    if (detail->is_object() && detail->contains("overview") && (*detail)["overview"].is_object()) {
        const core::Json& overview = (*detail)["overview"];
        if (overview.contains("reportProjection") && overview["reportProjection"].is_object() &&
            overview["reportProjection"].contains("rows") && overview["reportProjection"]["rows"].is_array()) {
            for (const auto& row : overview["reportProjection"]["rows"]) {
                if (row.is_object() && row.value("tableName", std::string()) == "case_elements" &&
                    row.contains("values")) {
                    // Points into detail, which must stay alive and unchanged until the last fact
                    // has been read. The first matching row is used.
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
    // The case stores client and opponent, not the roles in court. If our side is the defendant,
    // the opponent becomes the plaintiff and the client the defendant.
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
        // A case without a note row and one whose note is just whitespace are treated alike: the
        // fact stays absent and its section is left out of the message.
        if (*has) {
            const std::string note(core::trim_unicode_whitespace(stmt->column_text(0)));
            if (!note.empty()) facts.prep_note = note;
        }
    }
    facts.case_number = optional_json_trimmed_str(elements, "trial_case_number");
    facts.court = optional_json_trimmed_str(elements, "authority");
    facts.cause = optional_json_trimmed_str(elements, "cause");
    facts.mediation_note = session.mediation_note;
    return facts;
}

// The output must depend on nothing but its inputs, because ensure_fast_line_prefix compares it
// with the stored text to detect changes. A timestamp or an unstable order in here would force a
// new warm-up at each check.
std::string render_fast_line_case_message(const HearingFastLineCaseFacts& f, const std::optional<FastLinePack>& pack) {
    const auto v = [](const std::optional<std::string>& s) { return s ? std::string_view(*s) : kMissing; };
    std::string out = "【本案信息】\n";
    out += "案号：" + std::string(v(f.case_number)) + "\n";
    out += "法院：" + std::string(v(f.court)) + "\n";
    out += "案由：" + std::string(v(f.cause)) + "\n";
    out += "原告：" + std::string(v(f.plaintiff)) + "\n";
    out += "被告：" + std::string(v(f.defendant)) + "\n";
    out += std::string("我方：") + (f.our_side == OurSide::plaintiff ? "原告" : "被告") + "\n";
    if (f.mediation_note) out += "调解备注：" + *f.mediation_note + "\n";
    if (f.prep_note) out += "【律师补充】\n" + *f.prep_note + "\n";
    out += "\n【备庭包】\n";
    if (pack) {
        out += "（第" + std::to_string(pack->version) + "版）\n";
        out += std::string(core::trim_end_unicode_whitespace(pack->content)) + "\n";
    } else {
        // Tells the model outright that there is no pack and what to write as the source.
        out += "（本案尚未备庭，没有备庭包；出处一律写「备庭包里没有」）\n";
    }
    return out;
}

std::string fast_line_turn_message(std::string_view speaker, std::string_view text) {
    // For a stage turn the text holds a stage code. It is shown by its label, or as it stands if
    // no label is known.
    if (speaker == "stage") return "【阶段】" + std::string(stage_label_of(text).value_or(text));
    return "【" + std::string(speaker_label(speaker)) + "】" + std::string(text);
}

// Sets the limits shared by warm-up and real runs: 8 seconds to the first content, 20 for the
// request and 1200 tokens. JSON mode is on because normalize_fast_line_answer has to parse the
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

// Returns the session's pack and, if none is pinned yet, pins the latest one. From then on a newer
// pack for the case does not change what this function returns; current_pack is the variant that
// does not write.
HearingResult<std::optional<FastLinePack>> load_session_prep_pack(const HearingContext& ctx,
                                                                 std::string_view session_id) {
    constexpr std::string_view op = "load_session_prep_pack";
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("load_session_prep_pack", e); };
    const HearingSessionRow session = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, session.case_id));
    // The pin is read, chosen and written in one immediate transaction, so two callers cannot pin
    // different versions.
    auto txn = db::begin_immediate_transaction(*ctx.pool);
    if (!txn) return std::unexpected(fail(txn.error()));
    auto& conn = txn->conn();
    // Reads the pin from the database inside the transaction, since the session row loaded above
    // may be out of date by now.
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
        // Without any pack nothing is pinned, so a pack created later can still be picked up.
        if (row) {
            auto set = conn.execute(
                "UPDATE hearing_sessions SET prep_pack_version = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = "
                "?4 AND prep_pack_version IS NULL AND deleted_at IS NULL",
                row->version, core::now_rfc3339(), ctx.space, session.id);
            if (!set) return std::unexpected(fail(set.error()));
            // The UPDATE applies just while the pin is empty, so the stored value decides: if it
            // differs from the row chosen here, the pinned version is loaded instead.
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

// Returns the stored prefix if it still applies, otherwise builds, warms and stores a new one.
// Both callers hold the session's mutex, which keeps two warm-ups for one session from running at
// once in this process.
HearingResult<FastLinePrefix> ensure_fast_line_prefix(const FastLineContext& fctx, const HearingSessionRow& session) {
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
        // Once a turn exists the prefix is frozen, even if the case or the pack has changed.
        // Earlier answers were given on top of it, and replacing it would put them under a
        // different opening.
        if (turns > 0) return *stored;
        const auto pack = QM_TRY(current_pack(ctx, session));
        // Version 0 means no pack, the same value that is stored further down. A session warmed
        // without a pack is therefore rebuilt when version 1 appears before its first turn.
        const std::int64_t pack_version = pack ? pack->version : 0;
        const OurSide side = QM_TRY(parse_our_side(session.our_side));
        std::string_view reason;
        if (pack_version != stored->pack_version) {
            reason = "pack_version";
        } else if (side != stored->our_side) {
            reason = "our_side";
        } else {
            // Checked last because it needs the case facts loaded. It catches changes the first
            // two tests miss, such as an edited prep note or court.
            const auto facts = QM_TRY(hearing_fast_line_load_case(ctx, session));
            if (render_fast_line_case_message(facts, pack) != stored->case_message) reason = "case_message";
        }
        if (reason.empty()) return *stored;
        base::append_diagnostic_log_line("[hearing] fast line prefix rebuilt before first turn reason=" +
                                         std::string(reason));
    }
    FastLinePrefix prefix;
    const auto pack = QM_TRY(load_session_prep_pack(ctx, session.id));
    prefix.pack_version = pack ? pack->version : 0;
    prefix.our_side = QM_TRY(parse_our_side(session.our_side));
    const auto facts = QM_TRY(hearing_fast_line_load_case(ctx, session));
    prefix.case_message = render_fast_line_case_message(facts, pack);
    // The reply becomes part of every later request that uses this prefix, so it is kept word for
    // word.
    auto warm = call_fast_line_model(fctx, prefix_messages(prefix, false));
    if (warm) {
        prefix.warmup_raw = *warm;
    } else {
        base::append_diagnostic_log_line("[hearing] fast line warmup failed: " +
                                         std::string(live_assist::live_call_error_name(warm.error())));
        prefix.warmup_raw = "{}";
    }
    if (prefix.warmup_raw.empty()) prefix.warmup_raw = "{}";
    // Storing is best effort: on failure the prefix still serves the current call, and a later
    // call finds none stored and builds it again.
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
        // The session was deleted during the warm-up call. Nothing is written, and this does not
        // count as a failure.
        if (live->column_int64(0) == 0) return {};
        // Ends the finished read before the same connection runs further statements.
        live->reset();
        // The state is read again inside the transaction, since the copy from the start predates
        // the model call. Replacing just "prefix" keeps other keys under "fastLine".
        const auto doc = QM_TRY(read_state_json_in_tx(conn, ctx.space, session.id));
        core::Json fast_line = core::Json::object();
        if (doc && doc->is_object() && doc->contains("fastLine") && (*doc)["fastLine"].is_object())
            fast_line = (*doc)["fastLine"];
        fast_line["prefix"] = prefix_json(prefix);
        QM_TRY(write_state_key_in_tx(conn, ctx.space, session.id, "fastLine", fast_line));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
        return {};
    }();
    if (!persisted)
        base::append_diagnostic_log_line("[hearing] fast line prefix persist failed: " +
                                         std::string(persisted.error().code()));
    return prefix;
}

// Prepares the prefix before the first turn. Apart from a malformed id it reports success: a
// missing, deleted or ended session is left alone, and a failed build is logged, because the first
// run builds the prefix itself if needed.
HearingResult<void> warm_hearing_fast_line(const FastLineContext& ctx, std::string_view session_id) {
    if (!is_uuid_text(session_id)) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    const auto lock = fast_line_session_lock(session_id);
    std::lock_guard guard(*lock);
    auto session = load_session(*ctx.hearing.pool, ctx.hearing.space, session_id);
    if (!session || session->deleted_at || session->ended_at) return {};
    if (auto prefix = ensure_fast_line_prefix(ctx, *session); !prefix)
        base::append_diagnostic_log_line("[hearing] fast line warmup skipped: " + std::string(prefix.error().code()));
    return {};
}

// Settles one turn and can be called again for the same turn: a stored result is returned without
// asking the model. Unavailable service and failed checks come back as errors, while an unusable
// reply gives the outcome "failed".
HearingResult<HearingFastLineOutcome> run_hearing_fast_line_core(const FastLineContext& fctx,
                                                                 std::string_view session_id,
                                                                 std::string_view turn_id) {
    const HearingContext& ctx = fctx.hearing;
    if (!is_uuid_text(session_id) || !is_uuid_text(turn_id))
        return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    // The flag sets which error wins when the session has ended and its case is also refused: the
    // case error if true, session_ended if false. A deleted session is reported first in both
    // orders.
    const auto checks = [&](bool case_first) -> HearingResult<HearingSessionRow> {
        auto row = QM_TRY(load_session(*ctx.pool, ctx.space, session_id));
        if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
        if (case_first) QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        if (row.ended_at) return std::unexpected(hearing_error(HearingErrorKind::session_ended));
        if (!case_first) QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
        return row;
    };
    QM_TRY(checks(true));
    const auto lock = fast_line_session_lock(session_id);
    std::lock_guard guard(*lock);
    // The wait for the mutex can last as long as another model call, so the checks are repeated
    // and the session row used from here on is the one loaded under the lock.
    const HearingSessionRow session = QM_TRY(checks(false));

    std::vector<HearingTurnRow> turns;
    {
        const auto fail = [](const db::DbError& e) {
            return hearing_persistence_failure("hearing_fast_line_load_turns", e);
        };
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(fail(conn.error()));
        // Sequence order is essential: the search for newer turns and the replayed conversation
        // both rely on the position in this list.
        auto stmt = conn->get().query(
            "SELECT id, session_id, seq, speaker, text, fast_result_json, created_at FROM hearing_turns WHERE "
            "data_space_id = ?1 AND session_id = ?2 ORDER BY seq",
            ctx.space, session.id);
        if (!stmt) return std::unexpected(fail(stmt.error()));
        while (true) {
            auto has = stmt->step();
            if (!has) return std::unexpected(fail(has.error()));
            if (!*has) break;
            HearingTurnRow t;
            t.id = stmt->column_text(0);
            t.session_id = stmt->column_text(1);
            t.seq = stmt->column_int64(2);
            t.speaker = stmt->column_text(3);
            t.text = stmt->column_text(4);
            t.fast_result_json = stmt->column_optional_text(5);
            t.created_at = stmt->column_text(6);
            turns.push_back(std::move(t));
        }
    }
    const auto found = std::find_if(turns.begin(), turns.end(), [&](const auto& t) { return t.id == turn_id; });
    if (found == turns.end()) return std::unexpected(hearing_error(HearingErrorKind::not_found));
    // Refers into the vector, which must not grow or be reordered from here on.
    const HearingTurnRow& turn = *found;
    // Stage entries are context for the model and have no answer of their own.
    if (turn.speaker == "stage") return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    std::optional<HearingStage> stage;
    if (session.current_stage) stage = QM_TRY(parse_hearing_stage(*session.current_stage));

    // The turn is already settled. The placeholder stands for skipped turns too, so a turn first
    // reported as "skipped" comes back as "failed" when asked for again. New points and the
    // scheduling flag are not restored on a repeat.
    if (turn.fast_result_json) {
        if (*turn.fast_result_json == kFastResultPlaceholder) return outcome_of("failed", turn);
        auto again = normalize_fast_line_answer(*turn.fast_result_json, stage);
        // A stored answer that no longer parses still counts as run, just without a hint.
        if (!again) return outcome_of("ran", turn);
        return ran_outcome(turn, *again);
    }
    // Only the newest waiting turn is worth a call. If turns 4 and 6 are unanswered and 5 is a
    // stage entry, a run for 4 is skipped and a run for 6 goes ahead with the text of 4 in its
    // history.
    const bool newer_pending = std::any_of(found + 1, turns.end(), [](const HearingTurnRow& t) {
        return t.speaker != "stage" && !t.fast_result_json;
    });
    if (newer_pending) {
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line skip placeholder failed: ");
        return outcome_of("skipped", turn);
    }
    const FastLinePrefix prefix = QM_TRY(ensure_fast_line_prefix(fctx, session));
    auto messages = prefix_messages(prefix, true);
    // Replays the conversation up to and including this turn. Settled turns are followed by their
    // stored result, placeholders included. This turn has no result yet, so the list ends with its
    // user message.
    for (auto it = turns.begin(); it != found + 1; ++it) {
        messages.push_back(gw::chat_user_message(fast_line_turn_message(it->speaker, it->text)));
        if (it->speaker != "stage" && it->fast_result_json)
            messages.push_back(gw::ChatMessage{"assistant", *it->fast_result_json});
    }
    auto answer = call_fast_line_model(fctx, std::move(messages));
    if (!answer) {
        // Unavailability is returned as an error so the caller can tell it from a bad reply. Both
        // paths settle the turn first, so asking for it again gives "failed" and no new model
        // call.
        if (answer.error() == live_assist::LiveCallError::Unavailable) {
            write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line unavailable placeholder failed: ");
            return std::unexpected(hearing_error(HearingErrorKind::fast_line_unavailable));
        }
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line failed placeholder failed: ");
        return outcome_of("failed", turn);
    }
    // Parsed before anything is stored, so a reply that cannot be read does not end up on the turn
    // as an answer.
    auto result = normalize_fast_line_answer(*answer, stage);
    if (!result) {
        write_fast_line_placeholder(ctx, turn.id, "[hearing] fast line parse placeholder failed: ");
        return outcome_of("failed", turn);
    }
    // The raw reply is stored, not the parsed form, because later runs replay it as the
    // assistant's message and a repeated request parses it again.
    auto applied = QM_TRY(apply_fast_line_answer(ctx, session, turn, *answer, *result));
    HearingFastLineOutcome out = ran_outcome(turn, *result);
    out.new_opposing_points = std::move(applied.points);
    out.scheduled_slow_line = applied.scheduled;
    return out;
}

}  // namespace qm::hearing
