/*
 * Writes planned domain changes to the case tables and reads back the status, classification and
 * focus they lead to. apply_domain_change picks a helper by the change's type; the helper
 * validates, inserts rows and, for objects with a status of their own, appends a status event. An
 * object's current state is its newest event, so references are checked through
 * load_object_status, and an object must be applied before the changes that refer to it. No
 * transaction is opened here, and a helper can return an error after some of its inserts, so the
 * caller has to roll back the whole operation.
 */
#include "case/case_domain/gateway.h"

#include <fmt/format.h>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {
namespace {

using DErr = DomainChangeError;

// Passed to QM_TRY_MAP so that a failed database call leaves the function as a DomainChangeError.
DErr db_err(const db::DbError& e) { return DErr::database(e); }

// Compact JSON with object members in ascending key order.
std::expected<std::string, std::string> sorted_compact(const core::Json& v) {
    try {
        // The round trip through text does the sorting, because nlohmann::json keeps object
        // members in a map ordered by key, at every depth. For example `{"b":1,"a":{"d":2,"c":3}}`
        // becomes `{"a":{"c":3,"d":2},"b":1}`. The replace handler puts a replacement character
        // where a string holds invalid UTF-8, where the default handler would throw.
        const nlohmann::json sorted = nlohmann::json::parse(v.dump(-1, ' ', false, core::Json::error_handler_t::replace));
        return sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The principal who confirmed the object, when the write counts as a confirmation.
std::optional<std::string> confirming_principal(const ChangeApplyContext& ctx, bool user_locked,
                                                AssertionStatus status) {
    // A user lock is enough by itself, whatever the origin or status. Without it the status must
    // be confirmed and the origin one of these three; `ai` is among them, so its confirmed
    // assertions carry the context's principal. A confirmed but unlocked object from a migration
    // gets no principal and the column stays null.
    const bool by_person = ctx.origin == ChangeOrigin::user || ctx.origin == ChangeOrigin::ai ||
                           ctx.origin == ChangeOrigin::legacy_user;
    if (user_locked || (status == AssertionStatus::confirmed && by_person)) return ctx.principal_id;
    return std::nullopt;
}

// Null has two meanings: there is no map at all, or the map has no entry for this id. Callers
// therefore also pass object_evidence.has_value() to select_object_evidence, which can then tell
// the two apart. The pointer refers into the map and lives only as long as it does.
const std::vector<std::string>* listed_for(const std::optional<ObjectEvidenceMap>& map, EvidenceObjectKind kind,
                                           const std::string& id) {
    if (!map) return nullptr;
    const auto& m = kind == EvidenceObjectKind::fact_assertion ? map->fact_assertions : map->procedures;
    auto it = m.find(id);
    return it == m.end() ? nullptr : &it->second;
}

DomainResult<void> apply_classification(const ChangeApplyContext& ctx, const SetCaseClassification& c) {
    // The scenario is derived from the classification, and both are set in one statement so that
    // they cannot drift apart.
    const auto changed = QM_TRY_MAP(
        ctx.conn.execute("UPDATE case_files SET primary_classification = ?, scenario = ?, updated_at = ? "
                         "WHERE id = ? AND data_space_id = ? AND archived_at IS NULL",
                         case_classification_text(c.classification), case_classification_scenario(c.classification),
                         ctx.committed_at, ctx.case_file_id, ctx.data_space_id),
        db_err);
    // An unknown id, a case in another data space and an archived case all match no row, so they
    // share one error.
    if (changed != 1) return std::unexpected(DErr::invalid_patch("目标案件不存在或已归档"));
    return {};
}

DomainResult<void> apply_focus(const ChangeApplyContext& ctx, const PlannedFocus& f) {
    // A focus without a procedure is allowed and skips these checks. It inserts an event with a
    // null procedure_id, which load_latest_case_focus reads as no focus.
    if (f.procedure_id) {
        auto state = QM_TRY(load_object_status(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure",
                                               *f.procedure_id));
        // The lookup is limited to this data space and case, so a procedure of another case is
        // also reported as not existing.
        if (!state) return std::unexpected(DErr::invalid_patch("案件焦点 Procedure 不存在"));
        if (*state == ObjectStatus::retracted)
            return std::unexpected(DErr::invalid_patch("不能把案件焦点设为已撤回 Procedure"));
    }
    // Each change of focus adds a row, and the readers take the one with the highest
    // result_revision. Earlier choices stay in the table as history.
    QM_TRY_MAP(ctx.conn.execute("INSERT INTO case_focus_events (id, data_space_id, case_file_id, procedure_id, "
                                "operation_id, result_revision, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                core::new_uuid_v4(), ctx.data_space_id, ctx.case_file_id, f.procedure_id,
                                ctx.operation_id, ctx.result_revision, ctx.committed_at),
               db_err);
    return {};
}

DomainResult<void> apply_party_entity(const ChangeApplyContext& ctx, const PartyEntity& e) {
    const auto name = core::trim_copy(e.display_name);
    // The id is trimmed only to test for emptiness and is stored as given, because other rows
    // refer to it by exact text. The name is stored trimmed.
    if (core::trim_copy(e.id).empty() || name.empty())
        return std::unexpected(DErr::invalid_patch("PartyEntity id 与名称不能为空"));
    QM_TRY_MAP(ctx.conn.execute("INSERT INTO party_entities (id, data_space_id, case_file_id, entity_kind, "
                                "display_name, created_operation_id, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
                                e.id, ctx.data_space_id, ctx.case_file_id, party_entity_kind_text(e.entity_kind), name,
                                ctx.operation_id, ctx.committed_at),
               db_err);
    // Without this event load_object_status would find nothing, and insert_procedure_party would
    // refuse the entity as missing even though its row is there.
    return append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, "party_entity", e.id,
                                      ObjectStatus::active, ctx.operation_id, ctx.result_revision, ctx.committed_at);
}

// Shared by apply_procedure and apply_add_party. It checks the referenced party entity but not the
// procedure, so each caller has to make sure of party.procedure_id first. It also appends no
// status event: apply_add_party adds one, while a party written together with its procedure has
// none of its own.
DomainResult<void> insert_procedure_party(const ChangeApplyContext& ctx, const ProcedureParty& party) {
    const auto legal_role = core::trim_copy(party.legal_role);
    if (core::trim_copy(party.id).empty() || legal_role.empty())
        return std::unexpected(DErr::invalid_patch("ProcedureParty 必须用稳定行 id 且引用当前 Procedure"));
    auto state = QM_TRY(load_object_status(ctx.conn, ctx.data_space_id, ctx.case_file_id, "party_entity",
                                           party.party_entity_id));
    if (!state) return std::unexpected(DErr::invalid_patch("ProcedureParty 引用的 PartyEntity 不存在"));
    if (*state == ObjectStatus::retracted)
        return std::unexpected(DErr::invalid_patch("ProcedureParty 不能引用已撤回 PartyEntity"));
    QM_TRY_MAP(ctx.conn.execute("INSERT INTO procedure_parties (id, data_space_id, case_file_id, procedure_id, "
                                "party_entity_id, legal_role, is_our_side, representation, effective_from, "
                                "effective_to, assertion_status, user_locked, created_operation_id, created_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                party.id, ctx.data_space_id, ctx.case_file_id, party.procedure_id,
                                party.party_entity_id, legal_role, party.is_our_side, party.representation,
                                party.effective_from, party.effective_to, assertion_status_text(party.assertion_status),
                                party.user_locked, ctx.operation_id, ctx.committed_at),
               db_err);
    return {};
}

// A party joining a procedure already written: the row, and a status of its
// own so that undoing the operation takes the party off again.
DomainResult<void> apply_add_party(const ChangeApplyContext& ctx, const AddProcedureParty& a) {
    auto procedure = QM_TRY(load_object_status(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure",
                                               a.party.procedure_id));
    if (!procedure) return std::unexpected(DErr::invalid_patch("ProcedureParty 引用的 Procedure 不存在"));
    if (*procedure == ObjectStatus::retracted)
        return std::unexpected(DErr::invalid_patch("不能向已撤回 Procedure 添加当事人"));
    QM_TRY(insert_procedure_party(ctx, a.party));
    return append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure_party", a.party.id,
                                      ObjectStatus::active, ctx.operation_id, ctx.result_revision, ctx.committed_at);
}

// The procedure row goes in first, then its handlers and parties, then the status event and last
// the evidence links, so rows that carry the procedure's id come after the row they refer to.
DomainResult<void> apply_procedure(const ChangeApplyContext& ctx, const Procedure& p) {
    // Evidence is chosen before anything is written, so a selection error returns with no row
    // inserted. The links themselves wait until the end of the function.
    const auto anchors = QM_TRY(select_object_evidence(
        EvidenceObjectKind::procedure, listed_for(ctx.object_evidence, EvidenceObjectKind::procedure, p.id),
        ctx.object_evidence.has_value(), ctx.evidence));
    const auto domain = core::trim_copy(p.domain);
    if (core::trim_copy(p.id).empty() || domain.empty() || p.sequence < 0)
        return std::unexpected(DErr::invalid_patch("Procedure id、domain 与 sequence 无效"));
    std::string registry_domain;
    {
        // The inner block ends the lookup statement's life before the inserts start; only the
        // registry's domain is kept for the comparison below.
        auto stmt = QM_TRY_MAP(
            ctx.conn.prepare("SELECT id, domain, display_name FROM procedure_type_registry WHERE id = ?1"), db_err);
        QM_TRY_MAP(stmt.bind(1, p.procedure_type_id), db_err);
        if (!QM_TRY_MAP(stmt.step(), db_err)) {
            // An unregistered type has its own error kind and carries the type id, so callers can
            // tell it from an ordinary invalid patch.
            return std::unexpected(DErr{DErr::Kind::ProcedureTypeNotRegistered, 0, 0, p.procedure_type_id});
        }
        registry_domain = stmt.column_text(1);
    }
    // The trimmed domain must equal the registry's text exactly. With `civil` registered, ` civil
    // ` passes and `Civil` does not. The message quotes the domain as it was given.
    if (domain != registry_domain) {
        return std::unexpected(
            DErr::invalid_patch(fmt::format("Procedure domain {} 与注册表 {} 不一致", p.domain, registry_domain)));
    }
    // Only a migration may bring its own times. For the other origins both optionals are empty
    // past this point, so both columns get the commit time.
    if ((p.created_at || p.updated_at) && ctx.origin != ChangeOrigin::migration)
        return std::unexpected(DErr::invalid_patch("legacy Procedure 时间只允许 Migration origin"));
    // Each time falls back on the one before it: created_at on the commit time, updated_at on
    // created_at. A migration that gives only created_at gets two equal times. One that gives only
    // updated_at has it measured against the commit time, so an earlier value is refused below.
    const std::string created_at = p.created_at.value_or(ctx.committed_at);
    const std::string updated_at = p.updated_at.value_or(created_at);
    const auto created = core::parse_rfc3339(created_at);
    if (!created) return std::unexpected(DErr::invalid_patch("Procedure created_at 无效"));
    const auto updated = core::parse_rfc3339(updated_at);
    if (!updated) return std::unexpected(DErr::invalid_patch("Procedure updated_at 无效"));
    // The comparison uses the parsed times rather than the strings, and equal times pass. The row
    // still stores the original text.
    if (*updated < *created) return std::unexpected(DErr::invalid_patch("Procedure updated_at 早于 created_at"));

    {
        auto stmt = QM_TRY_MAP(
            ctx.conn.prepare(
                "INSERT INTO procedures (id, data_space_id, case_file_id, procedure_type_id, domain, legacy_level_raw, "
                "sequence, case_number_raw, authority, authority_type, filed_at, result_summary, note, "
                "legacy_is_current, lifecycle_state, work_attribution, assertion_status, origin, user_locked, "
                "confirmed_by_principal_id, created_operation_id, created_at, updated_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
                "?21, ?22, ?23)"),
            db_err);
        int i = 0;
        // Each call takes the next parameter number, so the order of the list below must match the
        // column list of the insert. A braced list is evaluated from left to right, which makes
        // the numbering reliable: p.id gets 1 and updated_at gets 23. A new column needs its place
        // in the columns, the placeholders and this list.
        auto bind = [&](const auto& v) { return stmt.bind(++i, v); };
        for (auto r : {bind(p.id), bind(ctx.data_space_id), bind(ctx.case_file_id), bind(p.procedure_type_id),
                       bind(domain), bind(p.legacy_level_raw), bind(p.sequence), bind(p.case_number_raw),
                       bind(p.authority), bind(p.authority_type), bind(p.filed_at), bind(p.result_summary),
                       bind(p.note), bind(p.legacy_is_current), bind(lifecycle_state_text(p.lifecycle_state)),
                       bind(work_attribution_text(p.work_attribution)), bind(assertion_status_text(p.assertion_status)),
                       bind(change_origin_text(ctx.origin)), bind(p.user_locked),
                       bind(confirming_principal(ctx, p.user_locked, p.assertion_status)), bind(ctx.operation_id),
                       bind(created_at), bind(updated_at)}) {
            // By now all the binds have run; the first failure among them is the one returned.
            if (!r) return std::unexpected(db_err(r.error()));
        }
        QM_TRY_MAP(stmt.run(), db_err);
    }
    // One handler with a blank id, name or role fails the whole procedure, while the phone is
    // stored unchecked. Handlers get no status event, so they have no state apart from the
    // procedure's.
    for (const auto& h : p.handlers) {
        const auto name = core::trim_copy(h.name);
        const auto role = core::trim_copy(h.role);
        if (core::trim_copy(h.id).empty() || name.empty() || role.empty())
            return std::unexpected(DErr::invalid_patch("Procedure handler 稳定行 id、姓名与角色不能为空"));
        QM_TRY_MAP(ctx.conn.execute("INSERT INTO procedure_handlers (id, data_space_id, case_file_id, procedure_id, "
                                    "name, role, phone, created_operation_id, created_at) "
                                    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                    h.id, ctx.data_space_id, ctx.case_file_id, p.id, name, role, h.phone,
                                    ctx.operation_id, ctx.committed_at),
                   db_err);
    }
    for (const auto& party : p.parties) {
        // Without this check a procedure could carry a party row for a different procedure, past
        // the existence and retraction checks that apply_add_party makes.
        if (party.procedure_id != p.id)
            return std::unexpected(DErr::invalid_patch("ProcedureParty 必须用稳定行 id 且引用当前 Procedure"));
        QM_TRY(insert_procedure_party(ctx, party));
    }
    // From here on load_object_status finds the procedure, so relations, focus changes and added
    // parties applied later can refer to it.
    QM_TRY(append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure", p.id,
                                      ObjectStatus::active, ctx.operation_id, ctx.result_revision, ctx.committed_at));
    for (const auto& a : anchors) {
        QM_TRY_MAP(ctx.conn.execute("INSERT INTO procedure_evidence (data_space_id, case_file_id, procedure_id, "
                                    "evidence_anchor_id) VALUES (?, ?, ?, ?)",
                                    ctx.data_space_id, ctx.case_file_id, p.id, a.anchor.id),
                   db_err);
    }
    return {};
}

DomainResult<void> apply_relation(const ChangeApplyContext& ctx, const ProcedureRelation& r) {
    const auto type = core::trim_copy(r.relation_type);
    // A procedure cannot be related to itself. The two ids are compared as given, without
    // trimming.
    if (core::trim_copy(r.id).empty() || type.empty() || r.from_procedure_id == r.to_procedure_id)
        return std::unexpected(DErr::invalid_patch("ProcedureRelation 输入无效"));
    // Both ends must exist in this case and not be retracted; the loop keeps the rule the same for
    // either direction.
    for (const auto* end : {&r.from_procedure_id, &r.to_procedure_id}) {
        auto state = QM_TRY(load_object_status(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure", *end));
        if (!state) return std::unexpected(DErr::invalid_patch("ProcedureRelation 引用的 Procedure 不存在"));
        if (*state == ObjectStatus::retracted)
            return std::unexpected(DErr::invalid_patch("ProcedureRelation 不能引用已撤回 Procedure"));
    }
    QM_TRY_MAP(ctx.conn.execute("INSERT INTO procedure_relations (id, data_space_id, case_file_id, from_procedure_id, "
                                "to_procedure_id, relation_type, assertion_status, user_locked, created_operation_id, "
                                "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                r.id, ctx.data_space_id, ctx.case_file_id, r.from_procedure_id, r.to_procedure_id,
                                type, assertion_status_text(r.assertion_status), r.user_locked, ctx.operation_id,
                                ctx.committed_at),
               db_err);
    // The relation has its own state, so it can be retracted while both procedures stay active.
    return append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, "procedure_relation", r.id,
                                      ObjectStatus::active, ctx.operation_id, ctx.result_revision, ctx.committed_at);
}

DomainResult<void> apply_fact(const ChangeApplyContext& ctx, const FactAssertion& f) {
    // As for procedures, the evidence is settled before the first insert, so an error here leaves
    // no partial fact.
    const auto anchors = QM_TRY(select_object_evidence(
        EvidenceObjectKind::fact_assertion,
        listed_for(ctx.object_evidence, EvidenceObjectKind::fact_assertion, f.id), ctx.object_evidence.has_value(),
        ctx.evidence));
    const auto subject = core::trim_copy(f.subject);
    const auto predicate = core::trim_copy(f.predicate);
    if (core::trim_copy(f.id).empty() || subject.empty() || predicate.empty())
        return std::unexpected(DErr::invalid_patch("FactAssertion id、subject 与 predicate 不能为空"));
    // Sorted keys give the same stored text for values that differ only in member order, so
    // value_json can be compared as text.
    auto value_json = sorted_compact(f.value);
    if (!value_json) return std::unexpected(DErr::invalid_patch(value_json.error()));
    // Stays empty when the fact has no read set, which stores null instead of an empty JSON text.
    std::optional<std::string> read_set_json;
    if (f.read_set) read_set_json = read_set_to_text(*f.read_set);
    // The origin column comes from the context, not from the assertion, so facts applied with one
    // context share the same origin.
    QM_TRY_MAP(ctx.conn.execute("INSERT INTO fact_assertions (id, data_space_id, case_file_id, subject, predicate, "
                                "value_json, assertion_status, origin, confidence_basis, edit_reason, read_set_json, "
                                "user_locked, confirmed_by_principal_id, created_operation_id, created_at) "
                                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                f.id, ctx.data_space_id, ctx.case_file_id, subject, predicate, *value_json,
                                assertion_status_text(f.assertion_status), change_origin_text(ctx.origin),
                                f.confidence_basis, f.edit_reason, read_set_json, f.user_locked,
                                confirming_principal(ctx, f.user_locked, f.assertion_status), ctx.operation_id,
                                ctx.committed_at),
               db_err);
    QM_TRY(append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, "fact_assertion", f.id,
                                      ObjectStatus::active, ctx.operation_id, ctx.result_revision, ctx.committed_at));
    // The links use the ids of the anchors chosen at the top, one row for each.
    for (const auto& a : anchors) {
        QM_TRY_MAP(ctx.conn.execute("INSERT INTO fact_assertion_evidence (data_space_id, case_file_id, "
                                    "fact_assertion_id, evidence_anchor_id) VALUES (?, ?, ?, ?)",
                                    ctx.data_space_id, ctx.case_file_id, f.id, a.anchor.id),
                   db_err);
    }
    return {};
}

DomainResult<void> apply_object_status(const ChangeApplyContext& ctx, const PlannedObjectStatus& s) {
    // Only existence is checked. The current state is not compared with the new one, so asking for
    // the state an object already has appends another event.
    auto state = QM_TRY(load_object_status(ctx.conn, ctx.data_space_id, ctx.case_file_id, s.object_type, s.object_id));
    if (!state) return std::unexpected(DErr::invalid_patch("待撤回对象不存在"));
    return append_object_status_event(ctx.conn, ctx.data_space_id, ctx.case_file_id, s.object_type, s.object_id,
                                      s.state, ctx.operation_id, ctx.result_revision, ctx.committed_at);
}

}  // namespace

DomainResult<void> apply_domain_change(const ChangeApplyContext& ctx, const PlannedChange& change) {
    // The type is resolved at compile time for each alternative of PlannedChange. The last branch
    // has no test of its own and passes whatever remains to apply_object_status, so a new
    // alternative needs its own branch above it; otherwise it compiles only if it converts to
    // PlannedObjectStatus.
    return std::visit(
        [&](const auto& c) -> DomainResult<void> {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, SetCaseClassification>) return apply_classification(ctx, c);
            else if constexpr (std::is_same_v<T, PartyEntity>) return apply_party_entity(ctx, c);
            else if constexpr (std::is_same_v<T, Procedure>) return apply_procedure(ctx, c);
            else if constexpr (std::is_same_v<T, ProcedureRelation>) return apply_relation(ctx, c);
            else if constexpr (std::is_same_v<T, FactAssertion>) return apply_fact(ctx, c);
            else if constexpr (std::is_same_v<T, PlannedFocus>) return apply_focus(ctx, c);
            else if constexpr (std::is_same_v<T, AddProcedureParty>) return apply_add_party(ctx, c);
            else return apply_object_status(ctx, c);
        },
        change);
}

// The newest event decides: highest result_revision first, then latest created_at within one
// revision. An object made active at revision 3 and retracted at revision 5 reads as retracted. An
// empty optional means that no event exists for this type and id in the case, which callers treat
// as a missing object.
DomainResult<std::optional<ObjectStatus>> load_object_status(db::Connection& conn, std::string_view data_space_id,
                                                             std::string_view case_file_id,
                                                             std::string_view object_type,
                                                             std::string_view object_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT state FROM domain_object_status_events WHERE data_space_id = ?1 "
                                        "AND case_file_id = ?2 AND object_type = ?3 AND object_id = ?4 "
                                        "ORDER BY result_revision DESC, created_at DESC LIMIT 1"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_err);
    QM_TRY_MAP(stmt.bind(2, case_file_id), db_err);
    QM_TRY_MAP(stmt.bind(3, object_type), db_err);
    QM_TRY_MAP(stmt.bind(4, object_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::optional<ObjectStatus>{};
    // A state text that parse_object_status rejects comes back as an error, not as an empty
    // optional, so it is not mistaken for a missing object.
    return std::optional<ObjectStatus>{QM_TRY(parse_object_status(stmt.column_text(0)))};
}

// Folds both refusals, missing and retracted, into one call, with messages that name the object's
// type and id.
DomainResult<void> ensure_not_retracted(db::Connection& conn, std::string_view data_space_id,
                                        std::string_view case_file_id, std::string_view object_type,
                                        std::string_view object_id) {
    auto state = QM_TRY(load_object_status(conn, data_space_id, case_file_id, object_type, object_id));
    if (!state) return std::unexpected(DErr::invalid_patch(fmt::format("{} {} 不存在", object_type, object_id)));
    if (*state == ObjectStatus::retracted)
        return std::unexpected(DErr::invalid_patch(fmt::format("{} {} 已撤回", object_type, object_id)));
    return {};
}

// Adds an event under a fresh id and never touches earlier ones. It does not look at the object or
// its current state, so those checks belong to the caller. The object_type text must be the same
// string that load_object_status is later asked for, or the event will not be found.
DomainResult<void> append_object_status_event(db::Connection& conn, std::string_view data_space_id,
                                              std::string_view case_file_id, std::string_view object_type,
                                              std::string_view object_id, ObjectStatus state,
                                              std::string_view operation_id, int64_t result_revision,
                                              std::string_view created_at) {
    QM_TRY_MAP(conn.execute("INSERT INTO domain_object_status_events (id, data_space_id, case_file_id, object_type, "
                            "object_id, state, operation_id, result_revision, created_at) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            core::new_uuid_v4(), data_space_id, case_file_id, object_type, object_id,
                            object_status_text(state), operation_id, result_revision, created_at),
               db_err);
    return {};
}

DomainResult<CaseClassification> load_case_classification(db::Connection& conn, std::string_view data_space_id,
                                                           std::string_view case_file_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT primary_classification FROM case_files WHERE data_space_id = ?1 "
                                        "AND id = ?2 AND archived_at IS NULL"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_err);
    QM_TRY_MAP(stmt.bind(2, case_file_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::unexpected(DErr::invalid_patch("目标案件不存在或已归档"));
    auto parsed = parse_case_classification(stmt.column_text(0));
    // A stored value that does not parse is reported as corrupt data, since the fault is not in
    // the requested change.
    if (!parsed) return std::unexpected(DErr::corrupt(parsed.error()));
    return *parsed;
}

DomainResult<std::optional<std::string>> load_latest_focus_procedure_id(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        std::string_view case_file_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT procedure_id FROM case_focus_events WHERE data_space_id = ?1 "
                                        "AND case_file_id = ?2 ORDER BY result_revision DESC, created_at DESC LIMIT 1"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, data_space_id), db_err);
    QM_TRY_MAP(stmt.bind(2, case_file_id), db_err);
    // No focus event at all and a latest event with a null procedure both end as an empty
    // optional, so the caller cannot tell a case that never had a focus from one whose focus was
    // cleared.
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::optional<std::string>{};
    return stmt.column_optional_text(0);
}

std::string CaseFocusError::text() const {
    return (kind == Kind::Corrupt ? "案件焦点数据损坏：" : "案件焦点数据库失败：") + detail;
}

std::expected<std::optional<CaseFocus>, CaseFocusError> load_latest_case_focus(db::Connection& conn,
                                                                               std::string_view data_space_id,
                                                                               std::string_view case_file_id) {
    // This reader has its own error type, so it maps database errors itself and does not use
    // db_err.
    auto fail = [](const db::DbError& e) { return CaseFocusError{CaseFocusError::Kind::Database, e.text()}; };
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT case_file_id, procedure_id, result_revision, created_at "
                                        "FROM case_focus_events WHERE data_space_id = ?1 AND case_file_id = ?2 "
                                        "ORDER BY result_revision DESC, created_at DESC LIMIT 1"),
                           fail);
    QM_TRY_MAP(stmt.bind(1, data_space_id), fail);
    QM_TRY_MAP(stmt.bind(2, case_file_id), fail);
    if (!QM_TRY_MAP(stmt.step(), fail)) return std::optional<CaseFocus>{};
    auto procedure = QM_TRY_MAP(stmt.get<std::optional<std::string>>(1), fail);
    // A null in the newest event means the focus was cleared. The search stops there and does not
    // fall back to an older event that names a procedure.
    if (!procedure) return std::optional<CaseFocus>{};
    CaseFocus focus;
    focus.case_file_id = QM_TRY_MAP(stmt.get<std::string>(0), fail);
    focus.procedure_id = std::move(*procedure);
    focus.result_revision = QM_TRY_MAP(stmt.get<int64_t>(2), fail);
    const auto at = QM_TRY_MAP(stmt.get<std::string>(3), fail);
    // A time that was read but does not parse is Corrupt, while a failure to read the column is
    // Database. The focus keeps the time in UTC.
    auto parsed = core::parse_rfc3339_detailed(at);
    if (!parsed) return std::unexpected(CaseFocusError{CaseFocusError::Kind::Corrupt, parsed.error().message});
    focus.created_at = parsed->utc;
    return std::optional<CaseFocus>{std::move(focus)};
}

}  // namespace qm::case_domain
