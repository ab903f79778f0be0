/*
 * Turns the requested changes for one case into a plan: the changes to write, the inverse changes
 * that would take them back, and the kind names to record. The SQL here only reads, so each
 * inverse holds the value found before the commit. A lone undo takes its own path: the stored
 * inverse changes of the old operation are loaded, checked so that no active object is left
 * pointing at a retracted one, and turned into the new plan. That plan gets fresh inverses, so an
 * undo can itself be undone.
 */
#include <fmt/format.h>

#include <set>

#include "case/case_domain/gateway.h"
#include "foundation/core/error.h"

namespace qm::case_domain {
namespace {

using DErr = DomainChangeError;
using ObjectKey = std::pair<std::string, std::string>;  // (object type, object id), ordered by bytes

DErr db_err(const db::DbError& e) { return DErr::database(e); }

// Builds one SELECT column with the newest status of the aliased row. The highest result_revision
// wins, then the latest created_at, and a row without a status event counts as 'active'. Both
// arguments are pasted into the SQL without escaping, so pass fixed names from the code, not
// values from a patch.
std::string latest_state_sql(std::string_view alias, std::string_view type) {
    return fmt::format(
        "COALESCE((SELECT status.state FROM domain_object_status_events status "
        "WHERE status.data_space_id = {0}.data_space_id AND status.case_file_id = {0}.case_file_id "
        "AND status.object_type = '{1}' AND status.object_id = {0}.id "
        "ORDER BY status.result_revision DESC, status.created_at DESC LIMIT 1), 'active') AS object_state",
        alias, type);
}

// Replays of staged AI candidates: an equal candidate already written is
// dropped, a different one under the same id is refused.
DomainResult<bool> procedure_already_written(db::Connection& conn, std::string_view space, std::string_view case_id,
                                             const Procedure& p) {
    // The column order is tied to the indexes read below: 0 to 15 are stored columns and 16 is the
    // computed state, so both lists have to change together.
    const std::string sql = fmt::format(
        "SELECT procedure.procedure_type_id, procedure.domain, procedure.legacy_level_raw, procedure.sequence, "
        "procedure.case_number_raw, procedure.authority, procedure.authority_type, procedure.filed_at, "
        "procedure.result_summary, procedure.note, procedure.legacy_is_current, procedure.lifecycle_state, "
        "procedure.work_attribution, procedure.assertion_status, procedure.origin, procedure.user_locked, {} "
        "FROM procedures procedure WHERE procedure.id = ?1 AND procedure.data_space_id = ?2 "
        "AND procedure.case_file_id = ?3",
        latest_state_sql("procedure", "procedure"));
    auto stmt = QM_TRY_MAP(conn.prepare(sql), db_err);
    QM_TRY_MAP(stmt.bind(1, p.id), db_err);
    QM_TRY_MAP(stmt.bind(2, space), db_err);
    QM_TRY_MAP(stmt.bind(3, case_id), db_err);
    // No row means the id is new to this case and the procedure is planned as usual. The lookup
    // includes space and case, so an id used in another case is not found.
    if (!QM_TRY_MAP(stmt.step(), db_err)) return false;
    auto t = [&](int i) { return stmt.get<std::string>(i); };
    auto o = [&](int i) { return stmt.get<std::optional<std::string>>(i); };
    // Equal content is not enough: the row must still come from AI, be unlocked and be active. A
    // matching row that a user has locked, or that an undo has retracted, gets the replay refused
    // and not dropped.
    const bool equal =
        QM_TRY_MAP(t(0), db_err) == p.procedure_type_id && QM_TRY_MAP(t(1), db_err) == p.domain &&
        QM_TRY_MAP(o(2), db_err) == p.legacy_level_raw && QM_TRY_MAP(stmt.get<int64_t>(3), db_err) == p.sequence &&
        QM_TRY_MAP(o(4), db_err) == p.case_number_raw && QM_TRY_MAP(o(5), db_err) == p.authority &&
        QM_TRY_MAP(o(6), db_err) == p.authority_type && QM_TRY_MAP(o(7), db_err) == p.filed_at &&
        QM_TRY_MAP(o(8), db_err) == p.result_summary && QM_TRY_MAP(o(9), db_err) == p.note &&
        QM_TRY_MAP(stmt.get<bool>(10), db_err) == p.legacy_is_current &&
        QM_TRY_MAP(t(11), db_err) == lifecycle_state_text(p.lifecycle_state) &&
        QM_TRY_MAP(t(12), db_err) == work_attribution_text(p.work_attribution) &&
        QM_TRY_MAP(t(13), db_err) == assertion_status_text(p.assertion_status) && QM_TRY_MAP(t(14), db_err) == "ai" &&
        !QM_TRY_MAP(stmt.get<bool>(15), db_err) && !p.user_locked && QM_TRY_MAP(t(16), db_err) == "active";
    if (!equal) {
        return std::unexpected(DErr::invalid_patch(fmt::format("AI candidate Procedure id {} 已存在但内容不一致", p.id)));
    }
    return true;
}

// Answers like procedure_already_written: false for an id not in this case, true for a match, an
// error for a difference. Value and read set are stored as JSON text and compared as JSON; text
// that does not parse is reported as corrupt.
DomainResult<bool> fact_already_written(db::Connection& conn, std::string_view space, std::string_view case_id,
                                        const FactAssertion& f) {
    const std::string sql = fmt::format(
        "SELECT fact.subject, fact.predicate, fact.value_json, fact.assertion_status, fact.origin, "
        "fact.confidence_basis, fact.edit_reason, fact.read_set_json, fact.user_locked, {} "
        "FROM fact_assertions fact WHERE fact.id = ? AND fact.data_space_id = ? AND fact.case_file_id = ?",
        latest_state_sql("fact", "fact_assertion"));
    auto stmt = QM_TRY_MAP(conn.prepare(sql), db_err);
    QM_TRY_MAP(stmt.bind(1, f.id), db_err);
    QM_TRY_MAP(stmt.bind(2, space), db_err);
    QM_TRY_MAP(stmt.bind(3, case_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return false;
    const auto subject = QM_TRY_MAP(stmt.get<std::string>(0), db_err);
    const auto predicate = QM_TRY_MAP(stmt.get<std::string>(1), db_err);
    const auto value_text = QM_TRY_MAP(stmt.get<std::string>(2), db_err);
    const auto status = QM_TRY_MAP(stmt.get<std::string>(3), db_err);
    const auto origin = QM_TRY_MAP(stmt.get<std::string>(4), db_err);
    const auto basis = QM_TRY_MAP(stmt.get<std::optional<std::string>>(5), db_err);
    const auto reason = QM_TRY_MAP(stmt.get<std::optional<std::string>>(6), db_err);
    const auto read_set_text = QM_TRY_MAP(stmt.get<std::optional<std::string>>(7), db_err);
    const auto locked = QM_TRY_MAP(stmt.get<bool>(8), db_err);
    const auto state = QM_TRY_MAP(stmt.get<std::string>(9), db_err);
    stmt.reset();
    auto value = core::parse_json(value_text);
    if (!value) return std::unexpected(DErr::corrupt(value.error().text()));
    std::optional<core::Json> stored_read_set;
    if (read_set_text) {
        auto parsed = core::parse_json(*read_set_text);
        if (!parsed) return std::unexpected(DErr::corrupt(parsed.error().text()));
        stored_read_set = std::move(*parsed);
    }
    std::optional<core::Json> requested_read_set;
    if (f.read_set) requested_read_set = read_set_to_json(*f.read_set);
    // JSON equality that ignores the order of object members.
    auto same_json = [](const core::Json& a, const core::Json& b) {
        // With the replace handler, dump writes a replacement character for invalid UTF-8, where
        // the default handler would throw.
        constexpr auto replace = core::Json::error_handler_t::replace;
        // nlohmann::json keeps object members sorted by key, so {"b":1,"a":2} equals
        // {"a":2,"b":1}. Array order still counts.
        return nlohmann::json::parse(a.dump(-1, ' ', false, replace)) == nlohmann::json::parse(b.dump(-1, ' ', false, replace));
    };
    const bool read_sets_equal = (!stored_read_set && !requested_read_set) ||
                                 (stored_read_set && requested_read_set && same_json(*stored_read_set, *requested_read_set));
    const bool equal = subject == f.subject && predicate == f.predicate && same_json(*value, f.value) &&
                       status == assertion_status_text(f.assertion_status) && origin == "ai" &&
                       basis == f.confidence_basis && reason == f.edit_reason && read_sets_equal && !locked &&
                       !f.user_locked && state == "active";
    if (!equal) {
        return std::unexpected(
            DErr::invalid_patch(fmt::format("AI candidate FactAssertion id {} 已存在但内容不一致", f.id)));
    }
    return true;
}

// An empty result is left to the caller: the party check in plan_undo treats it as not retracted,
// while the restore check refuses it.
DomainResult<std::optional<ObjectStatus>> state_of(db::Connection& conn, std::string_view space,
                                                   std::string_view case_id, const ObjectKey& key) {
    return load_object_status(conn, space, case_id, key.first, key.second);
}

DomainResult<std::vector<std::string>> column_list(db::Statement& stmt) {
    std::vector<std::string> out;
    while (QM_TRY_MAP(stmt.step(), db_err)) out.push_back(stmt.column_text(0));
    return out;
}

// The pair is an object type and id only where the query selects a type literal first. The party
// query in plan_undo returns procedure id and party id instead.
DomainResult<std::vector<ObjectKey>> pair_list(db::Statement& stmt) {
    std::vector<ObjectKey> out;
    while (QM_TRY_MAP(stmt.step(), db_err)) out.emplace_back(stmt.column_text(0), stmt.column_text(1));
    return out;
}

// Works in three passes: sort the stored inverse changes into objects to retract and to restore,
// check both sets against the current rows, then build the plan. The sets must be complete before
// the checks, since an object may be free to go only because its user goes in the same undo.
DomainResult<DomainChangePlan> plan_undo(const UndoOperation& undo, db::Connection& conn, std::string_view space,
                                         std::string_view case_id) {
    StoredOperationPayload stored;
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT payload_json FROM domain_operations "
                                            "WHERE id = ? AND data_space_id = ? AND case_file_id = ?"),
                               db_err);
        QM_TRY_MAP(stmt.bind(1, undo.operation_id), db_err);
        QM_TRY_MAP(stmt.bind(2, space), db_err);
        QM_TRY_MAP(stmt.bind(3, case_id), db_err);
        if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(DErr::invalid_patch("待撤回 operation 不存在"));
        auto parsed = parse_stored_payload(stmt.column_text(0));
        if (!parsed) return std::unexpected(DErr::corrupt(parsed.error()));
        stored = std::move(*parsed);
    }
    // Undoing an operation that created a procedure and a relation puts both in to_retract;
    // undoing that undo puts both in to_restore.
    std::set<ObjectKey> to_retract, to_restore;
    bool focus_restored = false;
    for (const auto& c : stored.inverse_changes) {
        if (const auto* s = std::get_if<StoredSetObjectStatus>(&c)) {
            (s->state == ObjectStatus::retracted ? to_retract : to_restore).insert({s->object_type, s->object_id});
        } else if (std::holds_alternative<StoredSetFocus>(c)) {
            // A stored focus change lifts the focus check below, because the undo then writes a
            // new focus itself.
            focus_restored = true;
        }
    }

    // Only party entities and procedures are checked for active rows that refer to them; other
    // types pass without a check.
    for (const auto& key : to_retract) {
        if (key.first == "party_entity") {
            // Finds the uses of this entity in procedures whose newest status is active. The
            // max(result_revision) subquery keeps out older 'active' events of a procedure
            // retracted since.
            const std::string sql = fmt::format(
                "SELECT party.procedure_id, party.id FROM procedure_parties party JOIN domain_object_status_events status "
                "ON status.data_space_id = party.data_space_id AND status.case_file_id = party.case_file_id "
                "AND status.object_type = 'procedure' AND status.object_id = party.procedure_id "
                "WHERE party.data_space_id = ?1 AND party.case_file_id = ?2 AND party.party_entity_id = ?3 "
                "AND status.state = 'active' AND status.result_revision = (SELECT max(s2.result_revision) "
                "FROM domain_object_status_events s2 WHERE s2.data_space_id = party.data_space_id "
                "AND s2.case_file_id = party.case_file_id AND s2.object_type = 'procedure' "
                "AND s2.object_id = party.procedure_id)");
            auto stmt = QM_TRY_MAP(conn.prepare(sql), db_err);
            QM_TRY_MAP(stmt.bind(1, space), db_err);
            QM_TRY_MAP(stmt.bind(2, case_id), db_err);
            QM_TRY_MAP(stmt.bind(3, key.second), db_err);
            for (const auto& [procedure, party] : QM_TRY(pair_list(stmt))) {
                // A party added to the procedure on its own leaves with its own status.
                if (to_retract.contains({"procedure_party", party})) continue;
                // An empty state does not equal retracted, so a party without a status event
                // counts as still in use.
                if (QM_TRY(state_of(conn, space, case_id, {"procedure_party", party})) == ObjectStatus::retracted)
                    continue;
                // A party that stays with an active procedure holds its entity back. If one
                // operation created both entity and procedure, its undo retracts both and passes
                // here.
                if (!to_retract.contains({"procedure", procedure})) {
                    return std::unexpected(
                        DErr::invalid_patch("PartyEntity 仍被 active ProcedureParty 引用，不能产生悬空当前态"));
                }
            }
        } else if (key.first == "procedure") {
            // If p1 was created by one operation and focused by a later one, undoing the first
            // brings no focus change and is refused. An operation that did both passes.
            if (!focus_restored) {
                auto focus = QM_TRY(load_latest_focus_procedure_id(conn, space, case_id));
                if (focus && *focus == key.second) {
                    return std::unexpected(
                        DErr::invalid_patch("Procedure 仍是当前焦点，必须先变更焦点后再撤回"));
                }
            }
            // The id is bound as both ?3 and ?4, since the procedure may be at either end of the
            // relation. Only relations whose newest status is active count.
            auto stmt = QM_TRY_MAP(
                conn.prepare("SELECT relation.id FROM procedure_relations relation "
                             "JOIN domain_object_status_events status ON status.data_space_id = relation.data_space_id "
                             "AND status.case_file_id = relation.case_file_id "
                             "AND status.object_type = 'procedure_relation' AND status.object_id = relation.id "
                             "WHERE relation.data_space_id = ?1 AND relation.case_file_id = ?2 "
                             "AND (relation.from_procedure_id = ?3 OR relation.to_procedure_id = ?4) "
                             "AND status.state = 'active' AND status.result_revision = (SELECT max(s2.result_revision) "
                             "FROM domain_object_status_events s2 WHERE s2.data_space_id = relation.data_space_id "
                             "AND s2.case_file_id = relation.case_file_id AND s2.object_type = 'procedure_relation' "
                             "AND s2.object_id = relation.id)"),
                db_err);
            QM_TRY_MAP(stmt.bind(1, space), db_err);
            QM_TRY_MAP(stmt.bind(2, case_id), db_err);
            QM_TRY_MAP(stmt.bind(3, key.second), db_err);
            QM_TRY_MAP(stmt.bind(4, key.second), db_err);
            for (const auto& relation : QM_TRY(column_list(stmt))) {
                if (!to_retract.contains({"procedure_relation", relation})) {
                    return std::unexpected(
                        DErr::invalid_patch("Procedure 仍被 active ProcedureRelation 引用，不能产生悬空当前态"));
                }
            }
        }
    }

    // The reverse check: what a restored object refers to must be active or come back in the same
    // undo. A relation needs both procedures, a party its entity and procedure, a procedure the
    // entities of its party rows. For other types the list stays empty.
    for (const auto& key : to_restore) {
        std::vector<ObjectKey> referenced;
        if (key.first == "procedure_relation") {
            // The type literal in the first column makes each row an ObjectKey that can be looked
            // up in to_restore.
            auto stmt = QM_TRY_MAP(
                conn.prepare("SELECT 'procedure', from_procedure_id FROM procedure_relations "
                             "WHERE data_space_id = ?1 AND case_file_id = ?2 AND id = ?3 UNION ALL "
                             "SELECT 'procedure', to_procedure_id FROM procedure_relations "
                             "WHERE data_space_id = ?4 AND case_file_id = ?5 AND id = ?6"),
                db_err);
            // Binds the same three values to both halves of the UNION: base 0 fills ?1 to ?3, base
            // 3 fills ?4 to ?6.
            for (int base : {0, 3}) {
                QM_TRY_MAP(stmt.bind(base + 1, space), db_err);
                QM_TRY_MAP(stmt.bind(base + 2, case_id), db_err);
                QM_TRY_MAP(stmt.bind(base + 3, key.second), db_err);
            }
            referenced = QM_TRY(pair_list(stmt));
        } else if (key.first == "procedure_party") {
            auto stmt = QM_TRY_MAP(conn.prepare("SELECT 'party_entity', party_entity_id FROM procedure_parties "
                                                "WHERE data_space_id = ?1 AND case_file_id = ?2 AND id = ?3 UNION ALL "
                                                "SELECT 'procedure', procedure_id FROM procedure_parties "
                                                "WHERE data_space_id = ?4 AND case_file_id = ?5 AND id = ?6"),
                                   db_err);
            for (int base : {0, 3}) {
                QM_TRY_MAP(stmt.bind(base + 1, space), db_err);
                QM_TRY_MAP(stmt.bind(base + 2, case_id), db_err);
                QM_TRY_MAP(stmt.bind(base + 3, key.second), db_err);
            }
            referenced = QM_TRY(pair_list(stmt));
        } else if (key.first == "procedure") {
            auto stmt = QM_TRY_MAP(conn.prepare("SELECT 'party_entity', party_entity_id FROM procedure_parties "
                                                "WHERE data_space_id = ?1 AND case_file_id = ?2 AND procedure_id = ?3"),
                                   db_err);
            QM_TRY_MAP(stmt.bind(1, space), db_err);
            QM_TRY_MAP(stmt.bind(2, case_id), db_err);
            QM_TRY_MAP(stmt.bind(3, key.second), db_err);
            referenced = QM_TRY(pair_list(stmt));
        }
        for (const auto& ref : referenced) {
            // The plan is not written yet, so an object that returns in the same undo still reads
            // as retracted; the state alone cannot decide.
            const bool restored_too = to_restore.contains(ref);
            auto state = QM_TRY(state_of(conn, space, case_id, ref));
            if (!state) return std::unexpected(DErr::invalid_patch("待撤回对象不存在"));
            if (*state == ObjectStatus::retracted && !restored_too) {
                return std::unexpected(DErr::invalid_patch(
                    fmt::format("恢复 {} 会引用已撤回的 {}，不能产生悬空当前态", key.first, ref.first)));
            }
        }
    }

    // Each stored inverse becomes a forward change, and the value it replaces is read now as the
    // new inverse. For an active procedure the plan sets retracted and keeps active as the way
    // back.
    DomainChangePlan plan;
    for (const auto& c : stored.inverse_changes) {
        if (const auto* cls = std::get_if<StoredSetCaseClassification>(&c)) {
            const auto current = QM_TRY(load_case_classification(conn, space, case_id));
            plan.changes.push_back(SetCaseClassification{cls->classification});
            plan.inverse_changes.emplace_back(std::in_place_type<StoredSetCaseClassification>, StoredSetCaseClassification{current});
            plan.classification_changes.push_back({current, cls->classification});
        } else if (const auto* s = std::get_if<StoredSetObjectStatus>(&c)) {
            auto state = QM_TRY(load_object_status(conn, space, case_id, s->object_type, s->object_id));
            if (!state) return std::unexpected(DErr::invalid_patch("待撤回对象不存在"));
            plan.changes.push_back(PlannedObjectStatus{s->object_type, s->object_id, s->state});
            plan.inverse_changes.emplace_back(std::in_place_type<StoredSetObjectStatus>, StoredSetObjectStatus{s->object_type, s->object_id, *state});
        } else {
            const auto& f = std::get<StoredSetFocus>(c);
            auto current = QM_TRY(load_latest_focus_procedure_id(conn, space, case_id));
            plan.changes.push_back(PlannedFocus{f.procedure_id});
            // An empty current focus is a valid value here; undoing this undo then clears the
            // focus again.
            plan.inverse_changes.emplace_back(std::in_place_type<StoredSetFocus>, StoredSetFocus{current});
        }
    }
    plan.forward_kinds = {"undo_operation"};
    plan.undo_of_operation_id = undo.operation_id;
    return plan;
}

}  // namespace

// Each change that is kept adds one entry to changes, inverse_changes and forward_kinds, in input
// order. Nothing is applied while planning, so two focus changes in one list both record the same
// earlier focus. The first error ends planning without a plan, and an empty list gives an empty
// one.
DomainResult<DomainChangePlan> plan_domain_changes(const std::vector<DomainChange>& changes, db::Connection& conn,
                                                   std::string_view data_space_id, std::string_view case_file_id,
                                                   bool replay_ai_candidates) {
    // An undo is planned only as the sole change; in a longer list it reaches the last branch and
    // is refused.
    if (changes.size() == 1) {
        if (const auto* undo = std::get_if<UndoOperation>(&changes.front().body)) {
            return plan_undo(*undo, conn, data_space_id, case_file_id);
        }
    }
    DomainChangePlan plan;
    plan.changes.reserve(changes.size());
    plan.inverse_changes.reserve(changes.size());
    plan.forward_kinds.reserve(changes.size());
    // Created objects are taken back by a status change and not by deleting the row, so undoing
    // the undo can make them active again.
    auto retract = [](std::string type, const std::string& id) {
        return StoredSetObjectStatus{std::move(type), id, ObjectStatus::retracted};
    };
    for (const auto& change : changes) {
        // Read before the branches but recorded only at the end of the loop, so a dropped replay
        // leaves no kind behind.
        const auto kind = std::string(change_kind_text(change.body));
        if (const auto* c = std::get_if<SetCaseClassification>(&change.body)) {
            const auto current = QM_TRY(load_case_classification(conn, data_space_id, case_file_id));
            // Setting the classification already in force is refused; focus changes below have no
            // such check.
            if (current == c->classification) return std::unexpected(DErr::classification_unchanged());
            plan.changes.push_back(*c);
            plan.inverse_changes.emplace_back(std::in_place_type<StoredSetCaseClassification>, StoredSetCaseClassification{current});
            plan.classification_changes.push_back({current, c->classification});
        } else if (const auto* e = std::get_if<PartyEntity>(&change.body)) {
            plan.changes.push_back(*e);
            plan.inverse_changes.push_back(retract("party_entity", e->id));
        } else if (const auto* p = std::get_if<Procedure>(&change.body)) {
            // The continue skips change, inverse and kind together. With an inverse kept, undoing
            // the replay would retract an object that an earlier operation created.
            if (replay_ai_candidates && QM_TRY(procedure_already_written(conn, data_space_id, case_file_id, *p))) continue;
            plan.changes.push_back(*p);
            // The inverse names only the procedure. Parties written with it get no status change
            // of their own, which is why plan_undo looks at the procedure's status when it checks
            // an entity.
            plan.inverse_changes.push_back(retract("procedure", p->id));
        } else if (const auto* r = std::get_if<ProcedureRelation>(&change.body)) {
            plan.changes.push_back(*r);
            plan.inverse_changes.push_back(retract("procedure_relation", r->id));
        } else if (const auto* f = std::get_if<FactAssertion>(&change.body)) {
            if (replay_ai_candidates && QM_TRY(fact_already_written(conn, data_space_id, case_file_id, *f))) continue;
            plan.changes.push_back(*f);
            plan.inverse_changes.push_back(retract("fact_assertion", f->id));
        } else if (const auto* s = std::get_if<SetFocus>(&change.body)) {
            auto current = QM_TRY(load_latest_focus_procedure_id(conn, data_space_id, case_file_id));
            plan.changes.push_back(PlannedFocus{s->procedure_id});
            plan.inverse_changes.emplace_back(std::in_place_type<StoredSetFocus>, StoredSetFocus{current});
        } else if (const auto* a = std::get_if<AddProcedureParty>(&change.body)) {
            plan.changes.push_back(*a);
            // Here the party needs its own status, because the procedure it joins stays when this
            // operation is undone.
            plan.inverse_changes.push_back(retract("procedure_party", a->party.id));
        } else {
            // The commit refuses an undo that shares its patch before planning.
            return std::unexpected(DErr::invalid_patch("undo 必须作为单独的原子 operation 提交"));
        }
        plan.forward_kinds.push_back(kind);
    }
    return plan;
}

}  // namespace qm::case_domain
