/*
 * Answers a client's latest statement in a consultation with live guidance from a language model
 * and stores the outcome. The run loads the consultation, builds a prompt from the statement, the
 * turns since the previous client turn and the current state, and calls the model. The answer must
 * pass a strict parse, then a merge that respects fields edited by hand. Only then does one
 * transaction write the new state and a digest for each turn that was sent. The model call happens
 * outside the transaction, so the latest client turn and the state revision are checked again
 * before the write counts.
 */
#include "desks/consultation/fast_line.h"

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "desks/consultation/checklists.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "models/live_assist/text_rules.h"
#include "models/promptvault/promptvault.h"

namespace qm::consultation {

using Kind = ConsultationError::Kind;
namespace gw = llm_gateway;

// Sets only the stream limits and JSON mode, which the strict parser below relies on. The caller
// must still supply the rest of the context, above all the pool, which the run dereferences at
// once.
FastLineContext default_fast_line_context() {
    FastLineContext ctx;
    ctx.stream.first_content_deadline = std::chrono::seconds(3);
    ctx.stream.max_tokens = 1200;
    ctx.stream.json_mode = true;
    return ctx;
}

namespace {

// Covers the ASCII control range, DEL and U+0080 to U+009F. Line breaks and tabs fall into it, so
// guidance text that passes is a single line.
bool has_control(std::string_view text) {
    for (auto step : core::Utf8Scalars(text))
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) return true;
    return false;
}

// Appends while it reads, so a false result can leave the earlier elements in `out`. That does no
// harm here because the parser drops the whole patch on false.
bool read_text_array(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
        if (!e.is_string()) return false;
        out.push_back(e.get<std::string>());
    }
    return true;
}

// Null counts as valid and leaves `out` untouched, so a null value and an omitted key give the
// same patch.
bool read_optional_text(const Json& v, std::optional<std::string>& out) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
}

}  // namespace

// Accepts the answer whole or not at all: a duplicate key, an unknown key or a wrong type yields
// nullopt. Only liveGuidance is required; other keys may be missing and then keep the defaults of
// FastLinePatch.
std::optional<FastLinePatch> parse_fast_line_patch(std::string_view answer) {
    core::JsonReadOptions options;
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(core::trim_unicode_whitespace(answer), options);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    FastLinePatch p;
    bool guidance = false;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        // Stays false unless a branch below recognises the key and accepts its value, which is how
        // unknown keys are refused.
        bool ok = false;
        if (key == "newFacts") ok = read_text_array(v, p.new_facts);
        else if (key == "checkedChecklistIds") ok = read_text_array(v, p.checked_checklist_ids);
        else if (key == "riskAlert") {
            if (v.is_null()) ok = true;
            else if (v.is_object() && v.size() == 2 && v.contains("quote") && v.contains("suggestion") &&
                     v["quote"].is_string() && v["suggestion"].is_string()) {
                p.risk_alert = std::pair{v["quote"].get<std::string>(), v["suggestion"].get<std::string>()};
                ok = true;
            }
        } else if (key == "provisionalLegalRelationship") ok = read_optional_text(v, p.provisional_legal_relationship);
        else if (key == "legalReasoning") ok = read_optional_text(v, p.legal_reasoning);
        else if (key == "digests") {
            // The loop can only clear `ok`, never set it, so a value that is not an array stays
            // refused whatever iterating over it yields. An empty array passes here; the run later
            // compares the ids with the turns it sent.
            ok = v.is_array();
            for (const auto& d : v)
                if (!d.is_object() || d.size() != 2 || !d.contains("turnId") || !d.contains("digest") ||
                    !d["turnId"].is_string() || !d["digest"].is_string())
                    ok = false;
                else
                    p.digests.emplace_back(d["turnId"].get<std::string>(), d["digest"].get<std::string>());
        } else if (key == "readyForSlowLine") {
            ok = v.is_boolean();
            if (ok) p.ready_for_slow_line = v.get<bool>();
        } else if (key == "newOpposingParty") {
            ok = v.is_boolean();
            if (ok) p.new_opposing_party = v.get<bool>();
        } else if (key == "liveGuidance") {
            // Taken over unchecked, since the merge verifies its shape. A malformed guidance
            // object is therefore reported as GuidanceInvalid and not as a protocol failure.
            p.live_guidance = v;
            guidance = ok = true;
        }
        if (!ok) return std::nullopt;
    }
    if (!guidance) return std::nullopt;
    return p;
}

// The limit applies after trimming and counts Unicode scalars, not bytes: 160 Chinese characters
// pass a limit of 160 although they take 480 bytes in UTF-8. Blank text is refused as well, and
// the field name travels in the error to show which part failed.
ConsultationResult<std::string> bounded_guidance_text(std::string_view text, std::size_t limit,
                                                      std::string_view field) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty() || has_control(t) || core::count_scalars(t) > limit)
        return consultation_failure(Kind::GuidanceInvalid, std::string(field));
    return std::string(t);
}

namespace {

// The new values for the three content columns of consultation_state, complete and ready to store,
// so the UPDATE needs no further merging.
struct Merged {
    Json facts;
    Json checklist;
    std::optional<std::string> relationship;
};

// Combines the stored state with the patch without touching the database. Any text that fails its
// check fails the whole merge, so a partly valid answer never reaches the transaction.
ConsultationResult<Merged> merge_fast_line_patch(const ConsultationState& state, const FastLinePatch& patch) {
    const Json& g = patch.live_guidance;
    const auto shape = [] { return consultation_failure(Kind::GuidanceInvalid, "live_guidance_shape"); };
    if (!g.is_object() || !g.contains("directReply") || !g.contains("responsePoints") ||
        !g["directReply"].is_string() || !g["responsePoints"].is_array())
        return shape();
    for (auto it = g.begin(); it != g.end(); ++it)
        if (it.key() != "directReply" && it.key() != "responsePoints" && it.key() != "nextQuestion") return shape();
    // Checks every point, including those beyond the fourth that the loop below ignores; that loop
    // reads each one as a string without testing it.
    for (const auto& p : g["responsePoints"])
        if (!p.is_string()) return shape();
    if (g.contains("nextQuestion") && !g["nextQuestion"].is_null() && !g["nextQuestion"].is_string()) return shape();

    const std::string reply = QM_TRY(bounded_guidance_text(g["directReply"].get<std::string>(), 600, "direct_reply"));
    Json points = Json::array();
    std::vector<std::string> taken;
    for (const auto& p : g["responsePoints"]) {
        // Keeps the first four distinct points. For example, "a", " a ", "" and "b" become "a" and
        // "b": the second equals the first once trimmed and the third is blank. A point that is
        // too long is not skipped but fails the merge.
        if (taken.size() == 4) break;
        const std::string_view t = core::trim_unicode_whitespace(p.get_ref<const std::string&>());
        if (t.empty() || std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
        taken.push_back(QM_TRY(bounded_guidance_text(t, 160, "response_point")));
        points.push_back(taken.back());
    }
    // An absent or null question is stored as null. A blank string is different: it goes through
    // the length check, which refuses it.
    Json next = nullptr;
    if (g.contains("nextQuestion") && g["nextQuestion"].is_string())
        next = QM_TRY(bounded_guidance_text(g["nextQuestion"].get<std::string>(), 240, "next_question"));

    Merged m;
    m.facts = Json::array();
    for (const auto& f : state.clarified_facts) m.facts.push_back(f);
    // Facts edited by hand are kept exactly as they are, and the model's additions are ignored.
    if (!state.manual_edit_flags.clarified_facts)
        for (const auto& f : patch.new_facts) {
            const std::string clean = QM_TRY(clean_consultation_text(f));
            // New facts fill the list up to 20 and the rest are dropped silently: with 19 stored
            // and three new ones, only the first is added. Stored facts are never cut, even beyond
            // 20. Cleaning comes first so that duplicates are compared in their stored form.
            if (m.facts.size() >= 20 || std::find(m.facts.begin(), m.facts.end(), Json(clean)) != m.facts.end())
                continue;
            m.facts.push_back(clean);
        }
    if (!state.checklist_state.is_object()) return consultation_failure(Kind::PersistenceFailed);
    // Starts from a copy of the stored object, so keys that are not set below survive the run.
    m.checklist = state.checklist_state;
    // A stored checkedIds that is missing, not an array or not made up of strings counts as empty.
    // Otherwise the model can only add ticks, never remove one.
    Json checked = Json::array();
    if (auto it = m.checklist.find("checkedIds"); it != m.checklist.end() && it->is_array() &&
                                                 std::all_of(it->begin(), it->end(),
                                                             [](const Json& e) { return e.is_string(); }))
        checked = *it;
    if (!state.manual_edit_flags.checklist_state)
        for (const auto& id : patch.checked_checklist_ids) {
            const std::string clean = QM_TRY(clean_consultation_text(id));
            if (std::find(checked.begin(), checked.end(), Json(clean)) == checked.end()) checked.push_back(clean);
        }
    m.checklist["checkedIds"] = checked;
    // The risk alert, the reasoning and the guidance describe the current statement, so each run
    // replaces them, with null where the patch has no alert or reasoning. The manual flag for the
    // checklist protects only the ticked ids, not these three.
    if (patch.risk_alert)
        m.checklist["riskAlert"] = Json{{"quote", QM_TRY(clean_consultation_text(patch.risk_alert->first))},
                                        {"suggestion", QM_TRY(clean_consultation_text(patch.risk_alert->second))}};
    else
        m.checklist["riskAlert"] = nullptr;
    m.checklist["legalReasoning"] =
        patch.legal_reasoning ? Json(QM_TRY(clean_consultation_text(*patch.legal_reasoning))) : Json(nullptr);
    m.checklist["liveGuidance"] = Json{{"directReply", reply}, {"responsePoints", points}, {"nextQuestion", next}};
    // A relationship set by hand wins. Otherwise the patch decides alone: an omitted value is
    // passed on as absent and does not fall back to the stored one.
    if (state.manual_edit_flags.provisional_legal_relationship)
        m.relationship = state.provisional_legal_relationship;
    else
        m.relationship = QM_TRY(clean_optional_consultation_text(patch.provisional_legal_relationship));
    return m;
}

Json turn_brief(const ConsultationTurn& t, bool with_interrupt) {
    Json j{{"turnId", t.turn_id}, {"turnSeq", t.turn_seq}, {"createdAt", t.created_at}, {"statement", t.statement}};
    // When asked for, the key is present even without an interrupted turn, holding null, so all
    // entries of the window have the same shape.
    if (with_interrupt) j["interruptsTurnId"] = t.interrupts_turn_id ? Json(*t.interrupts_turn_id) : Json(nullptr);
    return j;
}

}  // namespace

std::expected<Json, std::string> run_consultation_fast_line(const FastLineContext& ctx,
                                                            const RunConsultationFastLineInput& input) {
    db::Pool& pool = *ctx.pool;
    // This first load serves to find the checklist file for the cause of action. The run below
    // loads the consultation again and takes its turns, state and revision from that second load.
    auto first = load_consultation_detail(pool, ctx.data_space_id, input.consultation_id);
    if (!first) return std::unexpected(first.error().code_text());
    std::optional<std::string> checklist;
    // No cause of action or no readable checklist is not an error; the prompt then carries null in
    // its place.
    if (first->state.cause_of_action)
        if (auto c = read_consultation_checklist_file(ctx.v5_dir, *first->state.cause_of_action)) checklist = c->second;
    // Only tests whether the settings can be read; their content is not used here. Without a
    // reader the test is skipped.
    if (ctx.read_settings)
        if (auto s = ctx.read_settings(); !s) {
            base::append_diagnostic_log_line("[consultation] settings unreadable: " + s.error());
            return std::unexpected(std::string("无法读取 AI 设置，接谈提示暂不可用"));
        }
    auto profile = gw::default_deepseek_profile(ctx.bases);
    live_assist::bind_live_profile(profile, ctx.broker, ctx.database, ctx.data_space_id);

    // A lambda so that each step can leave early with a ConsultationError, which is turned into
    // message text in one place at the end.
    auto run = [&]() -> ConsultationResult<Json> {
        if (!live_assist::is_uuid_text(input.consultation_id) || !core::is_uuid(input.client_turn_id))
            return consultation_failure(Kind::InvalidInput);
        if (!live_assist::live_model_ready(profile)) return consultation_failure(Kind::FastLineUnavailable);
        auto detail = QM_TRY(load_consultation_detail(pool, ctx.data_space_id, input.consultation_id));
        const auto& turns = detail.turns;
        // The number of turns serves as "not found", since no valid index can equal it.
        std::size_t at = turns.size();
        for (std::size_t i = 0; i < turns.size(); ++i)
            if (turns[i].turn_id == input.client_turn_id && turns[i].speaker == "client") {
                at = i;
                break;
            }
        if (at == turns.size()) return consultation_failure(Kind::NotFound);
        // Guidance is given only for the latest client turn. Later turns by other speakers do not
        // make the request stale.
        for (std::size_t i = at + 1; i < turns.size(); ++i)
            if (turns[i].speaker == "client") return consultation_failure(Kind::StaleRevision);
        // Finds where the window starts, just after the previous client turn, or at 0 if there is
        // none. With client, lawyer, lawyer, client, `at` is 3, the search stops at 0 and `from`
        // is 1, so the window holds turns 1 and 2. Testing before decrementing keeps the unsigned
        // index from wrapping.
        std::size_t from = 0;
        for (std::size_t i = at; i-- > 0;)
            if (turns[i].speaker == "client") {
                from = i + 1;
                break;
            }
        // Collects the ids of the turns being sent, the client's and those in the window. The
        // model must return one digest for each, and the same set later selects the turns to
        // report back.
        std::set<std::string> expected{turns[at].turn_id};
        Json window = Json::array();
        for (std::size_t i = from; i < at; ++i) {
            window.push_back(turn_brief(turns[i], true));
            expected.insert(turns[i].turn_id);
        }
        Json facts = Json::array();
        for (std::size_t i = 0; i < detail.state.clarified_facts.size() && i < 20; ++i)
            facts.push_back(detail.state.clarified_facts[i]);
        const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
        Json user{{"此前已查清事实", facts},
                  {"当前当事人原话", turn_brief(turns[at], false)},
                  {"上一轮以来律师发言", window},
                  {"本地询问清单", checklist ? Json(*checklist) : Json(nullptr)},
                  {"当前状态",
                   Json{{"checklistState", detail.state.checklist_state},
                        {"provisionalLegalRelationship", opt(detail.state.provisional_legal_relationship)},
                        {"verifiedCauseOfAction", opt(detail.state.verified_cause_of_action)},
                        {"causeOfAction", opt(detail.state.cause_of_action)},
                        {"background", opt(detail.profile.background)}}}};
        std::vector<gw::ChatMessage> messages{
            gw::chat_system_message(std::string(promptvault::prompt_by_id("consultation/fast_line_system")) + "\n\n" +
                                    std::string(promptvault::prompt_by_id("consultation/interleaved_turns_hint"))),
            gw::chat_user_message(stored_json_text(user))};
        // Called before any transaction is opened, so a slow answer does not hold the database's
        // write lock. The price is that the data may change meanwhile, hence the checks below.
        auto answer = live_assist::call_live_stream_model(profile, std::move(messages), ctx.stream);
        if (!answer) return consultation_failure(Kind::FastLineProtocolFailed);
        auto patch = parse_fast_line_patch(*answer);
        if (!patch) return consultation_failure(Kind::FastLineProtocolFailed);
        std::set<std::string> named;
        for (const auto& d : patch->digests) named.insert(d.first);
        // The sets catch missing and foreign ids, the count catches repeats: for turns A and B,
        // digests for A, B and B give equal sets but three entries against two.
        if (named != expected || patch->digests.size() != expected.size())
            return consultation_failure(Kind::FastLineProtocolFailed);
        const Merged merged = QM_TRY(merge_fast_line_patch(detail.state, *patch));
        // All texts are checked before the transaction begins, so inside it only database errors
        // and staleness remain.
        for (const auto& d : patch->digests) QM_TRY(validate_turn_text(d.second));
        const std::string now = core::now_rfc3339();

        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return consultation_failure(Kind::PersistenceFailed);
        db::Connection& c = txn->conn();
        {
            // Repeats the latest-turn check under the write lock, because the client may have
            // spoken while the model was answering. The block also ends the statement's life
            // before the updates run.
            auto st = c.query("SELECT id FROM consultation_turns WHERE data_space_id = ?1 AND case_id = ?2 AND speaker "
                              "= 'client' ORDER BY turn_seq DESC LIMIT 1",
                              ctx.data_space_id, input.consultation_id);
            if (!st) return consultation_failure(Kind::PersistenceFailed);
            auto row = st->step();
            if (!row) return consultation_failure(Kind::PersistenceFailed);
            if (!*row) return consultation_failure(Kind::StaleRevision);
            auto latest = st->get<std::string>(0);
            if (!latest) return consultation_failure(Kind::PersistenceFailed);
            if (*latest != turns[at].turn_id) return consultation_failure(Kind::StaleRevision);
        }
        // The revision in the WHERE clause guards against concurrent edits: if it was 7 when
        // loaded, only a row still at 7 is changed, and it becomes 8. If someone saved in between,
        // no row matches and the run ends as stale instead of overwriting that edit.
        auto changed = c.execute("UPDATE consultation_state SET clarified_facts_json = ?1, checklist_state_json = ?2, "
                                 "provisional_legal_relationship = ?3, revision = revision + 1, updated_at = ?4 WHERE "
                                 "data_space_id = ?5 AND case_id = ?6 AND revision = ?7",
                                 core::to_json_text(merged.facts), stored_json_text(merged.checklist),
                                 merged.relationship, now, ctx.data_space_id, input.consultation_id,
                                 detail.state.revision);
        if (!changed) return consultation_failure(Kind::PersistenceFailed);
        if (*changed != 1) return consultation_failure(Kind::StaleRevision);
        for (const auto& d : patch->digests) {
            // The ids were matched against the turns sent, so anything but exactly one changed row
            // means that the turn is no longer there, and the run ends before the commit.
            auto n = c.execute("UPDATE consultation_turns SET digest = ?1 WHERE id = ?2 AND data_space_id = ?3 AND "
                               "case_id = ?4",
                               d.second, d.first, ctx.data_space_id, input.consultation_id);
            if (!n) return consultation_failure(Kind::PersistenceFailed);
            if (*n != 1) return consultation_failure(Kind::StaleRevision);
        }
        if (!txn->commit()) return consultation_failure(Kind::PersistenceFailed);
        // Read back after the commit so that the caller receives the stored state with its new
        // revision, not the values computed here.
        auto after = QM_TRY(load_consultation_detail(pool, ctx.data_space_id, input.consultation_id));
        Json updated = Json::array();
        // Goes through the loaded turns and not the digests, so the order follows the consultation
        // and not the model's answer.
        for (const auto& t : after.turns)
            if (expected.contains(t.turn_id)) updated.push_back(to_json(t));
        // The two flags are passed on as the model gave them; nothing is started here, and acting
        // on them is left to the caller.
        return Json{{"state", to_json(after.state)},
                    {"updatedTurns", std::move(updated)},
                    {"shouldRunSlowLine", patch->ready_for_slow_line},
                    {"newOpposingParty", patch->new_opposing_party}};
    };
    auto result = run();
    if (!result) return std::unexpected(result.error().message());
    return std::move(*result);
}

}  // namespace qm::consultation
