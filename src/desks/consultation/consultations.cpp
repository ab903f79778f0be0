/*
 * Creates consultations, edits their state, confirms engagement and records the turns of the
 * conversation. A consultation is a case file whose id also keys its profile, state, sessions and
 * turns. Text is cleaned first, then related rows change within one immediate transaction, and an
 * early return leaves before the commit. The client fields are held in both state and profile, and
 * the client name also serves as the case and workspace title, so edits have to reach all of them.
 * Turns go to the open session, and a new intake round is opened when there is none.
 */
#include "desks/consultation/consultations.h"

#include "case/case_domain/case_files.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "models/live_assist/text_rules.h"
#include "workspace/workbench/workspaces.h"

namespace qm::consultation {

using Kind = ConsultationError::Kind;

namespace {

// Database failures are all reported as this one kind; the underlying database error is not passed
// on.
std::unexpected<ConsultationError> persistence() { return consultation_failure(Kind::PersistenceFailed); }

// Runs one statement; its failure is persistence_failed.
template <class... Args>
ConsultationResult<std::int64_t> run(db::Connection& c, std::string_view sql, const Args&... args) {
    // The returned number is the count of affected rows, which the revision check and the
    // engagement update below depend on.
    auto r = c.execute(sql, args...);
    if (!r) return persistence();
    return *r;
}

// The first column of the first row, or none.
template <class T, class... Args>
ConsultationResult<std::optional<T>> scalar(db::Connection& c, std::string_view sql, const Args&... args) {
    // Three outcomes are kept apart: a failure to query, step or convert is PersistenceFailed, no
    // row is an empty optional, and a row gives its first column. Callers use the empty optional
    // as "does not exist".
    auto st = c.query(sql, args...);
    if (!st) return persistence();
    auto row = st->step();
    if (!row) return persistence();
    if (!*row) return std::optional<T>();
    auto v = st->template get<T>(0);
    if (!v) return persistence();
    return std::optional<T>(std::move(*v));
}

}  // namespace

// Round 1 has a title of its own, 首轮接谈; later rounds carry their number, so round 3 gives 第 3 轮接谈.
// Rounds are counted from 1.
std::string intake_round_title(std::int64_t round) {
    return round == 1 ? std::string("首轮接谈") : "第 " + std::to_string(round) + " 轮接谈";
}

// Builds a whole consultation in one transaction: case file, revision row, operation record,
// profile, first session, state and workspace. The other functions here expect these rows to exist
// together, so a new step belongs before the commit.
ConsultationResult<ConsultationDetail> create_consultation(db::Pool& pool, std::string_view data_space_id,
                                                           std::string_view principal_id,
                                                           const CreateConsultationInput& input) {
    {
        // The block ends the connection's life before the transaction below asks the same pool for
        // one.
        auto conn = pool.acquire();
        if (!conn) return persistence();
        auto n = QM_TRY(scalar<std::int64_t>(conn->get(),
                                             "SELECT COUNT(*) FROM execution_principals WHERE id = ?1 AND "
                                             "data_space_id = ?2",
                                             principal_id, data_space_id));
        // A principal that does not exist and one that belongs to another data space get the same
        // answer.
        if (n.value_or(0) != 1) return consultation_failure(Kind::NotFound);
    }
    // All text is cleaned before the transaction begins, so bad input returns without taking the
    // write lock.
    const std::string client = QM_TRY(clean_consultation_text(input.client_name));
    const auto opposing = QM_TRY(clean_optional_consultation_text(input.opposing_party));
    const auto cause = QM_TRY(clean_optional_consultation_text(input.cause_of_action));
    const auto relationship = QM_TRY(clean_optional_consultation_text(input.legal_relationship));
    const auto amount = QM_TRY(clean_optional_consultation_text(input.claim_amount));
    const auto background = QM_TRY(clean_optional_consultation_text(input.background));
    // The consultation id is the case file id; the first session gets its own.
    const std::string id = core::new_uuid_v4(), session_id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    const std::string flags = manual_edit_flags_json({});

    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return persistence();
    db::Connection& c = txn->conn();
    QM_TRY(run(c,
               "INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
               "created_by_principal_id, archived_at, created_at, updated_at) VALUES (?1, ?2, ?3, 'consultation', "
               "'consultation', NULL, ?4, NULL, ?5, ?5)",
               id, data_space_id, client, principal_id, now));
    // The revision starts at 1, the same number passed last to record_domain_operation below. Keep
    // the two in step.
    QM_TRY(run(c,
               "INSERT INTO case_domain_revisions (case_file_id, data_space_id, current_revision, updated_at) VALUES "
               "(?1, ?2, 1, ?3)",
               id, data_space_id, now));
    if (!case_domain::record_domain_operation(c, data_space_id, id, principal_id, "consultation_created", now, 0, 1))
        return persistence();
    QM_TRY(run(c,
               "INSERT INTO consultation_profile (case_id, data_space_id, client_name, opposing_party, "
               "cause_of_action, legal_relationship, claim_amount, background, revision, created_at, updated_at) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, 1, ?9, ?9)",
               id, data_space_id, client, opposing, cause, relationship, amount, background, now));
    // Opens round 1 at once, so the first appended turn finds a session with no end time and does
    // not open another.
    QM_TRY(run(c,
               "INSERT INTO consultation_sessions (id, case_id, data_space_id, session_kind, round_seq, title, "
               "started_at, ended_at, summary_artifact_id) VALUES (?1, ?2, ?3, 'intake', 1, ?4, ?5, NULL, NULL)",
               session_id, id, data_space_id, intake_round_title(1), now));
    // The given legal relationship is bound twice, as the provisional one (?3) and as the client
    // field (?7): creating with 借贷 fills both. The verified cause stays NULL until an update sets
    // it. The empty facts, checklist and statutes use the JSON shapes that
    // update_consultation_state insists on: array, object, array.
    QM_TRY(run(c,
               "INSERT INTO consultation_state (case_id, data_space_id, clarified_facts_json, checklist_state_json, "
               "provisional_legal_relationship, verified_cause_of_action, statutes_json, client_name, opposing_party, "
               "cause_of_action, legal_relationship, claim_amount, background, manual_edit_flags_json, revision, "
               "created_at, updated_at) VALUES (?1, ?2, '[]', '{}', ?3, NULL, '[]', ?4, ?5, ?6, ?7, ?8, ?9, ?10, 1, "
               "?11, ?11)",
               id, data_space_id, relationship, client, opposing, cause, relationship, amount, background, flags, now));
    // Ids that are not UUIDs end the call here as PersistenceFailed, ahead of the commit, so the
    // inserts above are not kept.
    if (!core::is_uuid(data_space_id) || !core::is_uuid(principal_id)) return persistence();
    if (!workbench::create_workbench_workspace(c, client, data_space_id, principal_id,
                                               workbench::WorkspaceScope::for_case(id)))
        return persistence();
    if (!txn->commit()) return persistence();
    // Reads the stored rows back after the commit, so the caller gets what the database holds. An
    // error from this read does not undo the creation.
    return load_consultation_detail(pool, data_space_id, id);
}

// Replaces the whole editable state, guarded by the revision the caller last read, and carries the
// client fields over to the profile and the titles in the same transaction.
ConsultationResult<ConsultationState> update_consultation_state(db::Pool& pool, std::string_view data_space_id,
                                                                const UpdateConsultationStateInput& in) {
    // Exactly 20 facts pass and 21 are refused. Revisions start at 1, so an expected revision of 0
    // or less cannot match a row and is refused early.
    if (!live_assist::is_uuid_text(in.consultation_id) || in.expected_revision <= 0 || in.clarified_facts.size() > 20 ||
        !in.checklist_state.is_object() || !in.statutes.is_array())
        return consultation_failure(Kind::InvalidInput);
    Json facts = Json::array();
    // One fact that fails the cleaning rejects the whole update; facts are not skipped singly.
    for (const auto& f : in.clarified_facts) facts.push_back(QM_TRY(clean_consultation_text(f)));
    const std::string client = QM_TRY(clean_consultation_text(in.client_name));
    const auto opposing = QM_TRY(clean_optional_consultation_text(in.opposing_party));
    const auto cause = QM_TRY(clean_optional_consultation_text(in.cause_of_action));
    const auto legal = QM_TRY(clean_optional_consultation_text(in.legal_relationship));
    const auto amount = QM_TRY(clean_optional_consultation_text(in.claim_amount));
    const auto background = QM_TRY(clean_optional_consultation_text(in.background));
    const auto provisional = QM_TRY(clean_optional_consultation_text(in.provisional_legal_relationship));
    const auto verified = QM_TRY(clean_optional_consultation_text(in.verified_cause_of_action));
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return persistence();
    db::Connection& c = txn->conn();
    // The WHERE clause holds the optimistic lock. With revision 4 stored, a caller expecting 4
    // writes and leaves 5; a second caller still expecting 4 then matches no row and changes
    // nothing. Dropping the revision condition would let the later writer overwrite the earlier
    // one unnoticed.
    auto changed = QM_TRY(run(
        c,
        "UPDATE consultation_state SET clarified_facts_json = ?1, checklist_state_json = ?2, "
        "provisional_legal_relationship = ?3, verified_cause_of_action = ?4, statutes_json = ?5, client_name = ?6, "
        "opposing_party = ?7, cause_of_action = ?8, legal_relationship = ?9, claim_amount = ?10, background = ?11, "
        "manual_edit_flags_json = ?12, revision = revision + 1, updated_at = ?13 WHERE data_space_id = ?14 AND "
        "case_id = ?15 AND revision = ?16",
        stored_json_text(facts), stored_json_text(in.checklist_state), provisional, verified,
        stored_json_text(in.statutes), client, opposing, cause, legal, amount, background,
        manual_edit_flags_json(in.manual_edit_flags), now, data_space_id, in.consultation_id, in.expected_revision));
    // No row changed means either an outdated revision or no such consultation. The second query
    // tells them apart, so the caller knows whether reloading can help. It runs in the same
    // transaction, so the row cannot change in between.
    if (changed != 1) {
        auto exists = QM_TRY(scalar<std::int64_t>(c, "SELECT 1 FROM consultation_state WHERE data_space_id = ?1 AND "
                                                     "case_id = ?2",
                                                  data_space_id, in.consultation_id));
        return consultation_failure(exists ? Kind::StaleRevision : Kind::NotFound);
    }
    // The profile has its own revision counter, which is raised but not compared: the state row's
    // check above has already decided that this writer may proceed.
    QM_TRY(run(c,
               "UPDATE consultation_profile SET client_name = ?1, opposing_party = ?2, cause_of_action = ?3, "
               "legal_relationship = ?4, claim_amount = ?5, background = ?6, revision = revision + 1, updated_at = ?7 "
               "WHERE data_space_id = ?8 AND case_id = ?9",
               client, opposing, cause, legal, amount, background, now, data_space_id, in.consultation_id));
    // The client name doubles as the case title, so renaming the client renames the case.
    QM_TRY(run(c,
               "UPDATE case_files SET title = ?1, updated_at = ?2 WHERE id = ?3 AND data_space_id = ?4 AND "
               "matter_kind = 'consultation'",
               client, now, in.consultation_id, data_space_id));
    // The workspace of the case carries the same title, so it follows the client name too.
    QM_TRY(run(c,
               "UPDATE workbench_workspaces SET title = ?1, revision = revision + 1, updated_at = ?2 WHERE "
               "data_space_id = ?3 AND scope_kind = 'case' AND case_id = ?4",
               client, now, data_space_id, in.consultation_id));
    if (!txn->commit()) return persistence();
    return load_consultation_state(pool, data_space_id, in.consultation_id);
}

// Sets the engagement time once. Repeating the call is harmless to the stored value: it returns
// the consultation with the first confirmation time unchanged.
ConsultationResult<ConsultationDetail> confirm_consultation_engagement(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view consultation_id) {
    auto detail = QM_TRY(load_consultation_detail(pool, data_space_id, consultation_id));
    // An archived consultation is answered as if it did not exist.
    if (detail.summary.archived_at) return consultation_failure(Kind::NotFound);
    if (detail.profile.engagement_confirmed_at) return detail;
    const std::string now = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return persistence();
    db::Connection& c = txn->conn();
    // The check above ran before this transaction, so another caller may have confirmed meanwhile.
    // The IS NULL condition lets the first time stand; the loser changes 0 rows, skips the case
    // file update and still gets the stored time from the reload below.
    const auto set = QM_TRY(run(c,
                                "UPDATE consultation_profile SET engagement_confirmed_at = ?1, updated_at = ?1 WHERE "
                                "data_space_id = ?2 AND case_id = ?3 AND engagement_confirmed_at IS NULL",
                                now, data_space_id, consultation_id));
    if (set == 1)
        QM_TRY(run(c,
                   "UPDATE case_files SET updated_at = ?1 WHERE id = ?2 AND data_space_id = ?3 AND matter_kind = "
                   "'consultation'",
                   now, consultation_id, data_space_id));
    if (!txn->commit()) return persistence();
    return load_consultation_detail(pool, data_space_id, consultation_id);
}

// Adds one turn at the end of the conversation, opening a new round if the last one has ended. The
// session lookup, the interrupt check and the numbering share one immediate transaction, so two
// appends cannot pick the same sequence number.
ConsultationResult<ConsultationTurn> append_consultation_turn(db::Pool& pool, std::string_view data_space_id,
                                                              const AppendConsultationTurnInput& in) {
    if (!live_assist::is_uuid_text(in.consultation_id)) return consultation_failure(Kind::InvalidInput);
    const std::string statement = QM_TRY(validate_turn_text(in.statement));
    const auto label = QM_TRY(clean_optional_consultation_text(in.speaker_label));
    const std::string snapshot = stored_json_text(in.prompt_snapshot);
    const std::string turn_id = core::new_uuid_v4();
    const std::string created_at = core::now_rfc3339();
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return persistence();
    db::Connection& c = txn->conn();
    // Checked inside the transaction, so the case cannot be archived between this check and the
    // insert.
    auto found = QM_TRY(scalar<std::int64_t>(c,
                                             "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND "
                                             "matter_kind = 'consultation' AND scenario = 'consultation' AND "
                                             "archived_at IS NULL",
                                             in.consultation_id, data_space_id));
    if (!found) return consultation_failure(Kind::NotFound);
    // Should several sessions lack an end time, the one with the highest round wins.
    auto session = QM_TRY(scalar<std::string>(c,
                                              "SELECT id FROM consultation_sessions WHERE data_space_id = ?1 AND "
                                              "case_id = ?2 AND ended_at IS NULL ORDER BY round_seq DESC LIMIT 1",
                                              data_space_id, in.consultation_id));
    if (!session) {
        // The next round follows the highest one used by the case, whatever its kind: after rounds
        // 1 and 2 have ended the result is 3. COALESCE turns the NULL maximum of a case without
        // sessions into 0, giving round 1.
        const auto round = QM_TRY(scalar<std::int64_t>(c,
                                                       "SELECT COALESCE(MAX(round_seq), 0) + 1 FROM "
                                                       "consultation_sessions WHERE data_space_id = ?1 AND case_id = ?2",
                                                       data_space_id, in.consultation_id))
                               .value_or(1);
        session = core::new_uuid_v4();
        QM_TRY(run(c,
                   "INSERT INTO consultation_sessions (id, case_id, data_space_id, session_kind, round_seq, title, "
                   "started_at, ended_at, summary_artifact_id) VALUES (?1, ?2, ?3, 'intake', ?4, ?5, ?6, NULL, NULL)",
                   *session, in.consultation_id, data_space_id, round, intake_round_title(round), core::now_rfc3339()));
    }
    std::optional<std::string> interrupts;
    // An interrupt must point from a lawyer's turn to a client turn of the same case and session.
    // A target that breaks this is InvalidInput, and the turn is not stored without its link.
    if (in.interrupts_turn_id) {
        const std::string target(core::trim_unicode_whitespace(*in.interrupts_turn_id));
        if (in.speaker != ConsultationSpeaker::lawyer || target.empty() || target == turn_id)
            return consultation_failure(Kind::InvalidInput);
        auto st = c.query("SELECT speaker, session_id FROM consultation_turns WHERE id = ?1 AND data_space_id = ?2 "
                          "AND case_id = ?3",
                          target, data_space_id, in.consultation_id);
        if (!st) return persistence();
        auto row = st->step();
        if (!row) return persistence();
        if (!*row) return consultation_failure(Kind::InvalidInput);
        auto speaker = st->get<std::string>(0);
        auto target_session = st->get<std::optional<std::string>>(1);
        if (!speaker || !target_session) return persistence();
        // session is set by now, so a target whose session is NULL cannot match. Nor can any older
        // turn match when the session was opened just above; the return then comes before the
        // commit, so that new session is not kept either.
        if (*speaker != "client" || *target_session != session) return consultation_failure(Kind::InvalidInput);
        interrupts = target;
    }
    // Numbers run through the whole case and do not restart per session: if round 1 ended with
    // turn 8, the first turn of round 2 is 9. This lets turns be ordered across rounds by turn_seq
    // alone.
    const auto seq = QM_TRY(scalar<std::int64_t>(c,
                                                 "SELECT COALESCE(MAX(turn_seq), 0) + 1 FROM consultation_turns WHERE "
                                                 "data_space_id = ?1 AND case_id = ?2",
                                                 data_space_id, in.consultation_id))
                         .value_or(1);
    // The client_statement column holds the statement of any speaker, not just the client's, so
    // readers must look at speaker as well. The digest starts as NULL.
    QM_TRY(run(c,
               "INSERT INTO consultation_turns (id, data_space_id, case_id, session_id, turn_seq, speaker, "
               "speaker_label, client_statement, digest, interrupts_turn_id, prompt_snapshot_json, created_at) VALUES "
               "(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL, ?9, ?10, ?11)",
               turn_id, data_space_id, in.consultation_id, *session, seq, speaker_text(in.speaker), label, statement,
               interrupts, snapshot, created_at));
    if (!txn->commit()) return persistence();
    // The answer is built from the values just written, without reading the row back. A column
    // added to the insert needs its field set here too.
    ConsultationTurn t;
    t.turn_id = turn_id;
    t.session_id = session;
    t.turn_seq = seq;
    t.speaker = std::string(speaker_text(in.speaker));
    t.speaker_label = label;
    t.statement = statement;
    t.interrupts_turn_id = interrupts;
    t.prompt_snapshot = in.prompt_snapshot;
    t.created_at = created_at;
    return t;
}

// Links an already stored lawyer turn to the client turn it interrupted, for the case where the
// link was not given when the turn was appended. It applies stricter ordering than appending does,
// since both turns exist and either could have come first.
ConsultationResult<ConsultationTurn> mark_consultation_turn_interrupt(db::Pool& pool, std::string_view data_space_id,
                                                                      const MarkConsultationTurnInterruptInput& in) {
    if (!live_assist::is_uuid_text(in.consultation_id)) return consultation_failure(Kind::InvalidInput);
    const std::string turn_id(core::trim_unicode_whitespace(in.turn_id));
    const std::string target_id(core::trim_unicode_whitespace(in.interrupts_turn_id));
    // Compared after trimming, so the same id with stray spaces around it still counts as a turn
    // interrupting itself.
    if (turn_id.empty() || target_id.empty() || turn_id == target_id) return consultation_failure(Kind::InvalidInput);
    auto detail = QM_TRY(load_consultation_detail(pool, data_space_id, in.consultation_id));
    if (detail.summary.archived_at) return consultation_failure(Kind::NotFound);
    auto txn = db::begin_immediate_transaction(pool);
    if (!txn) return persistence();
    db::Connection& c = txn->conn();
    // session and interrupts are optional because their columns may be NULL; the checks below
    // treat a missing session as a refusal and a missing interrupt as a link still to be set.
    struct Row {
        std::int64_t seq = 0;
        std::string speaker;
        std::optional<std::string> session, interrupts;
    };
    // Looks a turn up within this data space and consultation, so an id from another consultation
    // reads as absent. As with scalar, an empty optional means no row and an error means the
    // database failed.
    auto read = [&](std::string_view id) -> ConsultationResult<std::optional<Row>> {
        auto st = c.query("SELECT turn_seq, speaker, session_id, interrupts_turn_id FROM consultation_turns WHERE id = "
                          "?1 AND data_space_id = ?2 AND case_id = ?3",
                          id, data_space_id, in.consultation_id);
        if (!st) return persistence();
        auto row = st->step();
        if (!row) return persistence();
        if (!*row) return std::optional<Row>();
        // The inner lambda gives QM_TRY a database result to return into; the line after it folds
        // any column error into PersistenceFailed.
        auto r = [&]() -> db::DbResult<Row> {
            Row r;
            r.seq = QM_TRY(st->get<std::int64_t>(0));
            r.speaker = QM_TRY(st->get<std::string>(1));
            r.session = QM_TRY(st->get<std::optional<std::string>>(2));
            r.interrupts = QM_TRY(st->get<std::optional<std::string>>(3));
            return r;
        }();
        if (!r) return persistence();
        return std::optional<Row>(std::move(*r));
    };
    const auto turn = QM_TRY(read(turn_id));
    // The interrupting turn must be a lawyer's and belong to a session. Testing the session here
    // also means that two turns without one cannot pass the equality check below as NULL matching
    // NULL.
    if (!turn || !turn->session || turn->speaker != "lawyer") return consultation_failure(Kind::InvalidInput);
    const auto target = QM_TRY(read(target_id));
    // The target must be an earlier client turn of the same session: turn 5 may interrupt turn 4,
    // but not turn 6.
    if (!target || target->speaker != "client" || target->session != turn->session || target->seq >= turn->seq)
        return consultation_failure(Kind::InvalidInput);
    // Marking the same target again succeeds without a write, so a retry gets the same answer. A
    // different target is refused: a link, once set, is not redirected here.
    if (turn->interrupts) {
        if (*turn->interrupts != target_id) return consultation_failure(Kind::InvalidInput);
    } else {
        QM_TRY(run(c,
                   "UPDATE consultation_turns SET interrupts_turn_id = ?1 WHERE id = ?2 AND data_space_id = ?3 AND "
                   "case_id = ?4",
                   target_id, turn_id, data_space_id, in.consultation_id));
    }
    if (!txn->commit()) return persistence();
    return load_consultation_turn(pool, data_space_id, in.consultation_id, turn_id);
}

}  // namespace qm::consultation
