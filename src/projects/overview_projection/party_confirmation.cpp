// The parties a projected report names (its client and opposing party),
// offered in field review and, once the lawyer confirms them, written as the
// case's parties through the case domain's write gateway: they join the
// procedure the case already has, else a procedure of the report's stage
// made to carry them.
#include <fmt/format.h>

#include "case/case_domain/gateway.h"
#include "case/case_domain/live_party.h"
#include "case/case_domain/projection.h"
#include "foundation/core/ids.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "projects/overview_projection/overview_projection.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::overview_projection {

namespace {

using Fail = std::unexpected<std::string>;
using core::Json;

// The names of a list as the report writes it. Only list separators and line
// breaks part names: "和" and "及" stand inside names ("张和平").
std::vector<std::string> split_names(const Text& text) {
    // The result keeps first-seen order, with names trimmed and repeats dropped. "甲公司、乙，甲公司" gives
    // {"甲公司", "乙"}. Absent text gives an empty list, not an error.
    std::vector<std::string> out;
    if (!text) return out;
    std::string current;
    // Closes the name gathered so far. Two separators in a row, such as "、" and then a line break,
    // leave an empty piece that is dropped here. The buffer is cleared even when the name is
    // refused as empty or repeated.
    auto flush = [&] {
        std::string name(core::trim_unicode_whitespace(current));
        if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
        current.clear();
    };
    const std::string_view s(*text);
    for (size_t pos = 0; pos < s.size();) {
        auto step = core::decode_utf8_at(s, pos);
        // A zero length would leave pos where it is and the loop would never end. The scan stops
        // instead, and the text gathered up to that point still goes through the last flush.
        if (step.length == 0) break;
        const auto ch = s.substr(pos, step.length);
        if (ch == "、" || ch == "，" || ch == "," || ch == "；" || ch == ";" || ch == "\n" || ch == "\r")
            flush();
        else
            current += ch;
        pos += step.length;
    }
    // The last name has no separator after it, so it must be flushed by hand.
    flush();
    return out;
}

// Takes the first contact whose trimmed name equals the given name and whose role is not blank. A
// contact with the right name but no role is passed over, so a later entry for the same name can
// still supply it. The name must come in trimmed, as split_names leaves it, since only the
// contact's side is trimmed here.
std::string role_of(const std::vector<PartyContactProjection>& contacts, const std::string& name, std::string fallback) {
    for (const auto& c : contacts)
        if (c.name && core::trim_unicode_whitespace(*c.name) == name && c.role && !core::is_blank(*c.role))
            return std::string(core::trim_unicode_whitespace(*c.role));
    return fallback;
}

// Judges by words found anywhere in the name: "某某律师事务所" contains "事务所" and becomes a legal person.
// A name with none of these words is taken as a natural person.
case_domain::PartyEntityKind entity_kind_of(std::string_view name) {
    for (std::string_view w : {"公司", "银行", "集团", "合作社", "事务所"})
        if (name.find(w) != std::string_view::npos) return case_domain::PartyEntityKind::legal_person;
    return case_domain::PartyEntityKind::natural_person;
}

// The views point at string literals, so a copy kept in PartiesState stays valid for the life of
// the program.
struct StageProcedure {
    std::string_view stage, type_id, domain;
};
// The stage is compared whole with the report's text, so "二审" selects trial_second in the civil
// domain, while a longer phrase that merely contains it selects nothing. A stage without a row
// here cannot have a procedure made for it by confirm_overview_parties.
constexpr StageProcedure kStageProcedures[] = {
    {"一审", "trial_first", "civil"},     {"二审", "trial_second", "civil"},     {"再审", "retrial", "civil"},
    {"执行", "enforcement", "enforcement"}, {"仲裁", "arbitration", "arbitration"},
};

// Reads the newest projection that is not superseded, with the case elements kept in its contract
// row. No row gives an empty optional, which callers treat as "no report yet"; stored data that
// cannot be read gives an error. The inner join means a projection without a contract row is not
// found.
std::expected<std::optional<CaseOverviewProjectionPayload>, std::string> current_payload(db::Connection& c,
                                                                                        std::string_view space,
                                                                                        std::string_view case_id) {
    auto stmt = c.prepare(
        "SELECT h.payload_json, c.case_elements_json FROM case_overview_host_projections h "
        "JOIN case_overview_host_projection_contracts c ON c.projection_id = h.id AND c.data_space_id = h.data_space_id "
        "WHERE h.data_space_id = ?1 AND h.case_file_id = ?2 AND h.status != 'superseded' "
        "ORDER BY h.created_at DESC, h.id DESC LIMIT 1");
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail(b.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return std::optional<CaseOverviewProjectionPayload>{};
    // With exceptions turned off, bad JSON yields a discarded value. That value is not an object
    // either, so the one is_object check below catches both broken text and a wrong top-level
    // type.
    auto full = Json::parse(stmt->column_text(0), nullptr, false);
    const std::string elements = stmt->column_is_null(1) ? std::string() : stmt->column_text(1);
    stmt->reset();
    if (!full.is_object()) return Fail(std::string("案件总览投影数据损坏"));
    if (!elements.empty()) {
        auto e = Json::parse(elements, nullptr, false);
        if (!e.is_object()) return Fail(std::string("案件要素数据损坏"));
        // The contract row wins: its elements replace whatever the payload holds under the same
        // key. When the column is NULL or empty, the payload's own value is left as it is.
        full["case_elements"] = std::move(e);
    }
    auto payload = read_payload_json(full.dump());
    if (!payload) return Fail("案件总览投影数据损坏：" + payload.error());
    return std::optional<CaseOverviewProjectionPayload>(std::move(*payload));
}

// An object's state is that of its latest status event, by revision and then by time. With no
// event at all the coalesce makes it active, so an object nobody has changed the status of counts
// as live.
constexpr std::string_view kActiveSql =
    "coalesce((SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = {0}.data_space_id AND "
    "s.case_file_id = {0}.case_file_id AND s.object_type = '{1}' AND s.object_id = {0}.id ORDER BY "
    "s.result_revision DESC, s.created_at DESC LIMIT 1), 'active') = 'active'";

// Alias and type are pasted into the SQL as text, not bound. Pass only fixed words written in this
// code, never a value that comes from a case or a user.
std::string active(std::string_view alias, std::string_view type) {
    return fmt::format(fmt::runtime(kActiveSql), alias, type);
}

// The case's current procedure: the focused one while it stands, else the
// latest live one.
std::expected<std::optional<std::string>, std::string> current_procedure(db::Connection& c, std::string_view space,
                                                                         std::string_view case_id) {
    // The comparisons in the ORDER BY yield 1 or 0, so DESC puts the match first: focus, then in
    // progress, then sequence. A focused procedure that is no longer live is already out through
    // the WHERE, and without a focus event the first key is NULL for all rows, so the later keys
    // decide.
    auto stmt = c.prepare(fmt::format(
        "SELECT p.id FROM procedures p WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND {} ORDER BY "
        "p.id = (SELECT f.procedure_id FROM case_focus_events f WHERE f.data_space_id = ?1 AND f.case_file_id = ?2 "
        "ORDER BY f.result_revision DESC, f.created_at DESC LIMIT 1) DESC, p.lifecycle_state = 'in_progress' DESC, "
        "p.sequence DESC, p.created_at DESC, p.id DESC LIMIT 1",
        active("p", "procedure")));
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail(b.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return std::optional<std::string>{};
    std::optional<std::string> id(stmt->column_text(0));
    stmt->reset();
    return id;
}

// One row of standing_parties, not one person: an entity with two live roles on the procedure
// appears twice with the same entity_id. legal_role is filled only when on_procedure is true.
struct StandingParty {
    std::string entity_id, name, legal_role;
    bool on_procedure = false;  // on the current procedure
};

// The case's live party entities by name, and which of them the current
// procedure already carries in which role.
std::expected<std::vector<StandingParty>, std::string> standing_parties(db::Connection& c, std::string_view space,
                                                                      std::string_view case_id,
                                                                      const std::string& procedure_id) {
    std::vector<StandingParty> out;
    // The procedure and liveness tests for pp sit in the ON clause so that entities outside the
    // procedure still come back, with a NULL role. Moved to the WHERE, they would drop those
    // entities, and confirming would make a second person for a name the case already knows. The
    // order by creation makes the oldest entity the first match for a shared name.
    auto stmt = c.prepare(fmt::format(
        "SELECT pe.id, pe.display_name, pp.legal_role FROM party_entities pe LEFT JOIN procedure_parties pp "
        "ON pp.party_entity_id = pe.id AND pp.data_space_id = pe.data_space_id AND pp.case_file_id = pe.case_file_id "
        "AND pp.procedure_id = ?3 AND {} WHERE pe.data_space_id = ?1 AND pe.case_file_id = ?2 AND {} "
        "ORDER BY pe.created_at, pe.id",
        case_domain::procedure_party_is_live_sql("pp"), active("pe", "party_entity")));
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id, procedure_id); !b) return Fail(b.error().text());
    for (;;) {
        auto row = stmt->step();
        if (!row) return Fail(row.error().text());
        if (!*row) break;
        StandingParty p;
        p.entity_id = stmt->column_text(0);
        p.name = std::string(core::trim_unicode_whitespace(stmt->column_text(1)));
        // A role that is not NULL is the sign that the join found a live party row on this
        // procedure.
        p.on_procedure = !stmt->column_is_null(2);
        if (p.on_procedure) p.legal_role = std::string(core::trim_unicode_whitespace(stmt->column_text(2)));
        out.push_back(std::move(p));
    }
    return out;
}

// A missing row is an error rather than revision 0, so this read also checks that the case exists
// in the given data space. Both state readers depend on that.
std::expected<int64_t, std::string> current_revision(db::Connection& c, std::string_view space, std::string_view case_id) {
    auto stmt = c.prepare("SELECT current_revision FROM case_domain_revisions WHERE data_space_id = ?1 AND case_file_id = ?2");
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail(b.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (!*row) return Fail(std::string("当前数据空间没有这个案件"));
    const int64_t r = stmt->column_int64(0);
    stmt->reset();
    return r;
}

// What both the read and the confirm decide from. When current_procedure is set it takes
// precedence, and procedure, the one that would be made from the report's stage, is not used for
// writing.
struct PartiesState {
    std::vector<OverviewParty> parties;
    std::optional<StageProcedure> procedure;
    bool confirmed = false;        // the case already shows its parties
    std::optional<std::string> current_procedure;  // the procedure the case already has
    int64_t domain_revision = 0;
};

// With refresh set, the projection is rebuilt at the current revision before it is judged;
// otherwise the stored one is read. Confirming needs the rebuilt one for its first read, but not
// for its second, because it has just refreshed the projection itself.
std::expected<PartiesState, std::string> read_state(db::Connection& c, std::string_view space, std::string_view case_id,
                                                    bool refresh) {
    PartiesState st;
    auto revision = current_revision(c, space, case_id);
    if (!revision) return Fail(revision.error());
    st.domain_revision = *revision;
    std::optional<case_domain::CaseProjection> projection;
    if (refresh) {
        auto built = case_domain::refresh_active_case_projection(c, case_id, *revision);
        if (!built) return Fail("读取案件投影失败：" + built.error().text());
        projection = std::move(*built);
    } else {
        auto loaded = case_domain::load_active_case_projection_json(c, case_id);
        if (!loaded) return Fail("读取案件投影失败：" + loaded.error().text());
        projection = std::move(*loaded);
    }
    // The test is whether the projection knows whom the case represents, not whether each name in
    // the report is present. A case without a projection counts as unconfirmed.
    st.confirmed = projection && projection->represented_parties.basis != case_domain::RepresentationBasis::unknown;
    auto current = current_procedure(c, space, case_id);
    if (!current) return Fail(current.error());
    st.current_procedure = std::move(*current);
    auto payload = current_payload(c, space, case_id);
    if (!payload) return Fail(payload.error());
    // A case without a report is no error: parties stay empty and no stage procedure is chosen,
    // which makes the state not confirmable.
    if (*payload) {
        st.parties = overview_parties(**payload);
        if ((*payload)->case_elements && (*payload)->case_elements->procedure_stage)
            for (const auto& s : kStageProcedures)
                if (*(*payload)->case_elements->procedure_stage == s.stage) st.procedure = s;
    }
    return st;
}

Json state_json(const PartiesState& st) {
    Json parties = Json::array();
    for (const auto& p : st.parties)
        parties.push_back(Json{{"name", p.name}, {"legalRole", p.legal_role}, {"ourSide", p.our_side}});
    // Mirrors the refusals in confirm_overview_parties: already confirmed, no parties, no
    // procedure to carry them. Change the two together, or the offer will promise a confirmation
    // that is then turned down.
    const bool confirmable = !st.confirmed && (st.current_procedure || st.procedure) && !st.parties.empty();
    return Json{{"parties", std::move(parties)},
                {"state", st.confirmed ? "confirmed" : "candidate"},
                {"confirmable", confirmable},
                {"domainRevision", st.domain_revision}};
}

}  // namespace

// Clients come first and are marked as our side. Each role is looked up in the contacts, with a
// fallback by side: the report's own word for our side or "委托人" for a client, "对方当事人" for an
// opponent.
std::vector<OverviewParty> overview_parties(const CaseOverviewProjectionPayload& payload) {
    std::vector<OverviewParty> out;
    if (!payload.case_elements) return out;
    const auto& e = *payload.case_elements;
    const std::string our_role = e.our_side && !core::is_blank(*e.our_side)
                                     ? std::string(core::trim_unicode_whitespace(*e.our_side))
                                     : std::string("委托人");
    for (const auto& name : split_names(e.client))
        out.push_back({name, role_of(payload.party_contacts, name, our_role), true});
    // A name given on both sides stays on ours. With client "甲公司" and opponent "甲公司、乙", the result
    // is 甲公司 as ours and 乙 as the opponent, so no name is written twice.
    for (const auto& name : split_names(e.opponent))
        if (std::none_of(out.begin(), out.end(), [&](const OverviewParty& p) { return p.name == name; }))
            out.push_back({name, role_of(payload.party_contacts, name, "对方当事人"), false});
    return out;
}

std::expected<Json, std::string> load_overview_parties(db::V5Database& database, std::string_view space,
                                                       std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return Fail(conn.error().text());
    auto st = read_state(conn->get(), space, case_id, false);
    if (!st) return Fail(st.error());
    return state_json(*st);
}

// Reads, checks and writes in one immediate transaction, so no other writer can change the case
// between the revision check and the commit. Each failure returns before txn->commit(), which is
// the last step that can fail.
std::expected<Json, std::string> confirm_overview_parties(db::V5Database& database, std::string_view space,
                                                          std::string_view case_id, int64_t expected_revision) {
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return Fail(principal.error());
    const case_domain::DomainWriteScope scope{*principal, std::string(space)};
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(txn.error().text());
    db::Connection& c = txn->conn();
    auto st = read_state(c, space, case_id, true);
    if (!st) return Fail(st.error());
    // Checked before the other refusals, so a stale screen is told to refresh rather than given a
    // reason about data it has not seen. A screen loaded at revision 7 is refused once the case is
    // at 8.
    if (st->domain_revision != expected_revision) return Fail(std::string("案件内容已经变化，请刷新后再确认当事人"));
    if (st->confirmed) return Fail(std::string("当事人已经确认过了"));
    if (st->parties.empty()) return Fail(std::string("案件总览没有写出委托人或对方当事人，无可确认的当事人"));
    // The branch that makes a new procedure dereferences st->procedure without a test and relies
    // on this check.
    if (!st->current_procedure && !st->procedure)
        return Fail(std::string("案件总览没有写出可识别的程序阶段，暂不能确认当事人"));

    case_domain::DomainPatch patch;
    patch.target_case_id = std::string(case_id);
    patch.expected_revision = expected_revision;
    patch.origin = case_domain::ChangeOrigin::user;
    auto confirmed_party = [](const OverviewParty& p, std::string procedure_id, std::string entity_id) {
        case_domain::ProcedureParty party;
        party.id = core::new_uuid_v4();
        party.procedure_id = std::move(procedure_id);
        party.party_entity_id = std::move(entity_id);
        party.legal_role = p.legal_role;
        party.is_our_side = p.our_side;
        party.assertion_status = case_domain::AssertionStatus::confirmed;
        return party;
    };
    // Queues the new person and returns its id, copied before the entity is moved away. Callers
    // queue the party or procedure that uses the id afterwards, so the patch holds each entity
    // ahead of what refers to it.
    auto new_entity = [&](const OverviewParty& p) {
        case_domain::PartyEntity entity;
        entity.id = core::new_uuid_v4();
        entity.display_name = p.name;
        entity.entity_kind = entity_kind_of(p.name);
        std::string id = entity.id;
        patch.changes.push_back(case_domain::DomainChange{std::move(entity), std::nullopt});
        return id;
    };
    std::string notice;  // names the procedure carries already, with their roles there
    if (st->current_procedure) {
        // The procedure stands (timeline promotion or the lawyer made it): the
        // parties join it, each name once whatever its role there, a person
        // the case already knows by that name kept as that person; nothing
        // leaves. A name the procedure carries already is told, with its role.
        auto standing = standing_parties(c, space, case_id, *st->current_procedure);
        if (!standing) return Fail(standing.error());
        for (const auto& p : st->parties) {
            // Looks for a row on the procedure before looking for the name anywhere. If two
            // entities share a name and only the second is on the procedure, the plain name search
            // below would pick the first and add the name again.
            const auto there = std::find_if(standing->begin(), standing->end(), [&](const StandingParty& s) {
                return s.on_procedure && s.name == p.name;
            });
            if (there != standing->end()) {
                // Builds a list such as "甲公司（原告）、乙（被告）", which goes into the answer if other
                // parties are still added.
                if (!notice.empty()) notice += "、";
                notice += p.name + "（" + there->legal_role + "）";
                continue;
            }
            auto known = std::find_if(standing->begin(), standing->end(),
                                      [&](const StandingParty& s) { return s.name == p.name; });
            // new_entity runs only for an unknown name, and it changes the patch as it runs, ahead
            // of the push below.
            std::string entity_id = known != standing->end() ? known->entity_id : new_entity(p);
            patch.changes.push_back(case_domain::DomainChange{
                case_domain::AddProcedureParty{confirmed_party(p, *st->current_procedure, std::move(entity_id))},
                std::nullopt});
        }
        // If the procedure carries all the names already, there is nothing to write. The call then
        // ends as an error, and the collected notice is not returned.
        if (patch.changes.empty()) return Fail(std::string("这些当事人已在案件的程序中，无需再次确认"));
    } else {
        // The report gives only a stage here, so lifecycle and work attribution stay unknown. The
        // parties travel inside the procedure, which is queued last, after the entities that
        // new_entity adds in the loop.
        case_domain::Procedure procedure;
        procedure.id = core::new_uuid_v4();
        procedure.procedure_type_id = std::string(st->procedure->type_id);
        procedure.domain = std::string(st->procedure->domain);
        procedure.assertion_status = case_domain::AssertionStatus::confirmed;
        procedure.lifecycle_state = case_domain::LifecycleState::unknown;
        procedure.work_attribution = case_domain::WorkAttribution::unknown;
        for (const auto& p : st->parties) procedure.parties.push_back(confirmed_party(p, procedure.id, new_entity(p)));
        patch.changes.push_back(case_domain::DomainChange{std::move(procedure), std::nullopt});
    }
    if (auto ok = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::User); !ok)
        return Fail("写入授权被拒绝：" + ok.error().text());
    // Works inside the open transaction; the changes are kept only once txn->commit() succeeds
    // below.
    auto committed = case_domain::commit_domain_patch(*txn, scope, patch);
    if (!committed) return Fail("当事人写入被拒绝：" + committed.error().text());
    // Must come before the next read_state, which loads the stored projection without a refresh
    // and would otherwise judge the case by its state before the write.
    if (auto built = case_domain::refresh_active_case_projection(c, case_id, committed->result_revision); !built)
        return Fail("重建案件投影失败：" + built.error().text());
    // The answer is read before the commit, so a failure to read it back also keeps the write from
    // being committed. It carries the new revision for the caller's next request.
    auto after = read_state(c, space, case_id, false);
    if (!after) return Fail(after.error());
    if (auto done = txn->commit(); !done) return Fail(done.error().text());
    Json answer = state_json(*after);
    if (!notice.empty()) answer["notice"] = notice + "已在案件的程序中，未再次添加。";
    return answer;
}


// --- the enforcement procedure an enforcement case's desk links ---------------------

namespace {

// The role a report's party plays in enforcement: its contact role when that
// names one, else by the side the lawyer takes (an applicant's lawyer unless
// the report says we act for the respondent).
std::string enforcement_role_of(const OverviewParty& p, const Text& our_side) {
    // A role that names an enforcement side is reduced to one of two fixed words, because
    // read_enforcement_offer later compares roles for exact equality.
    if (p.legal_role.find("被执行") != std::string::npos) return "被执行人";
    if (p.legal_role.find("申请执行") != std::string::npos) return "申请执行人";
    // Reached when the role names no enforcement side. If the report puts us on the "被执行人" side,
    // we_respond is true, and an opponent with role "对方当事人" has our_side false; the two differ, so
    // the opponent becomes "申请执行人". With no side given, our client is the applicant.
    const bool we_respond = our_side && our_side->find("被执行") != std::string::npos;
    return p.our_side != we_respond ? "申请执行人" : "被执行人";
}

// The state decides which fields are filled. "linked" and "focus" carry procedure_id and no
// parties; "create" carries parties and no procedure_id; "unavailable" always carries a reason.
struct EnforcementOffer {
    std::string state;  // "linked", "focus", "create" or "unavailable"
    std::optional<std::string> procedure_id, case_number, authority, reason;
    std::vector<OverviewParty> parties;  // roles "申请执行人" / "被执行人"
    int64_t domain_revision = 0;
};

// An existing procedure is preferred, and the report is consulted only when there is none. Both
// the offer and the link go through here, so the link repeats all these checks inside its own
// transaction.
std::expected<EnforcementOffer, std::string> read_enforcement_offer(db::Connection& c, std::string_view space,
                                                                    std::string_view case_id) {
    EnforcementOffer offer;
    // Only a case the execution desk opens for links an enforcement procedure.
    auto open = workbench_messages::is_enforcement_case(c, space, case_id);
    if (!open) return Fail(std::string("读取执行案件失败"));
    if (!*open) return Fail(std::string("这不是在办的执行案件，不能关联执行程序"));
    auto revision = current_revision(c, space, case_id);
    if (!revision) return Fail(revision.error());
    offer.domain_revision = *revision;
    // A confirmed enforcement procedure that stands and is not over, the
    // focused one first.
    auto stmt = c.prepare(
        "SELECT p.id, p.case_number_raw, p.authority, p.id = (SELECT f.procedure_id FROM case_focus_events f "
        "WHERE f.data_space_id = ?1 AND f.case_file_id = ?2 ORDER BY f.result_revision DESC, f.created_at DESC "
        "LIMIT 1) FROM procedures p WHERE p.data_space_id = ?1 AND p.case_file_id = ?2 AND p.domain = 'enforcement' "
        "AND p.assertion_status = 'confirmed' AND p.lifecycle_state <> 'completed' AND (SELECT s.state FROM "
        "domain_object_status_events s WHERE s.data_space_id = ?1 AND s.case_file_id = ?2 AND s.object_type = "
        "'procedure' AND s.object_id = p.id ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1) = 'active' "
        "ORDER BY 4 DESC, p.sequence DESC, p.created_at DESC, p.id DESC LIMIT 1");
    // Unlike active(), the status test in this query has no default: a procedure without a status
    // event compares as NULL and is not selected.
    if (!stmt) return Fail(stmt.error().text());
    if (auto b = stmt->bind_all(space, case_id); !b) return Fail(b.error().text());
    auto row = stmt->step();
    if (!row) return Fail(row.error().text());
    if (*row) {
        offer.procedure_id = stmt->column_text(0);
        if (!stmt->column_is_null(1)) offer.case_number = stmt->column_text(1);
        if (!stmt->column_is_null(2)) offer.authority = stmt->column_text(2);
        // The fourth column is 1 when the newest focus event names this procedure. Otherwise the
        // procedure stands but the case is not focused on it, and linking needs only to set the
        // focus.
        offer.state = stmt->column_int64(3) != 0 ? "linked" : "focus";
        stmt->reset();
        return offer;
    }
    auto payload = current_payload(c, space, case_id);
    if (!payload) return Fail(payload.error());
    // Set ahead of the checks so that each early return below needs to add only its reason.
    offer.state = "unavailable";
    if (!*payload || !(*payload)->case_elements) {
        offer.reason = "案件总览还没有生成，还不能从材料确认执行程序；请先分析案件材料。";
        return offer;
    }
    const auto& e = *(*payload)->case_elements;
    offer.case_number = core::trimmed_or_none(e.enforcement_case_number);
    offer.authority = core::trimmed_or_none(e.authority);
    // Each party is a copy, so its role can be replaced by the enforcement role without touching
    // the report's data.
    for (auto p : overview_parties(**payload)) {
        p.legal_role = enforcement_role_of(p, e.our_side);
        offer.parties.push_back(std::move(p));
    }
    auto has = [&](std::string_view role) {
        return std::any_of(offer.parties.begin(), offer.parties.end(),
                           [&](const OverviewParty& p) { return p.legal_role == role; });
    };
    // Both sides are required. A report that names only a client yields just one of the two roles,
    // so no procedure is offered; the parties found so far still go out with the reason.
    if (!has("申请执行人") || !has("被执行人")) {
        offer.reason = "案件总览没有同时写出申请执行人和被执行人，还不能确认执行程序。";
        return offer;
    }
    offer.state = "create";
    return offer;
}

Json offer_json(const EnforcementOffer& o) {
    Json parties = Json::array();
    for (const auto& p : o.parties)
        parties.push_back(Json{{"name", p.name}, {"legalRole", p.legal_role}, {"ourSide", p.our_side}});
    // Absent values become JSON null, so the answer has the same keys in each state.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"state", o.state},       {"procedureId", opt(o.procedure_id)}, {"caseNumber", opt(o.case_number)},
                {"authority", opt(o.authority)}, {"parties", std::move(parties)}, {"reason", opt(o.reason)},
                {"domainRevision", o.domain_revision}};
}

}  // namespace

std::expected<Json, std::string> load_enforcement_procedure_offer(db::V5Database& database, std::string_view space,
                                                                  std::string_view case_id) {
    auto conn = database.acquire();
    if (!conn) return Fail(conn.error().text());
    auto offer = read_enforcement_offer(conn->get(), space, case_id);
    if (!offer) return Fail(offer.error());
    return offer_json(*offer);
}

// Turns the offer into a patch: "focus" writes only a focus change, while "create" writes the
// missing persons, the procedure with its parties, and then the focus. The offer is read again
// under the write lock instead of being taken from the caller, who supplies only the revision.
std::expected<Json, std::string> link_enforcement_procedure(db::V5Database& database, std::string_view space,
                                                            std::string_view case_id, int64_t expected_revision) {
    auto principal = db::resolve_host_principal(database.pool(), space);
    if (!principal) return Fail(principal.error());
    const case_domain::DomainWriteScope scope{*principal, std::string(space)};
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return Fail(txn.error().text());
    db::Connection& c = txn->conn();
    auto offer = read_enforcement_offer(c, space, case_id);
    if (!offer) return Fail(offer.error());
    if (offer->domain_revision != expected_revision)
        return Fail(std::string("案件内容已经变化，请刷新后再确认执行程序"));
    if (offer->state == "linked") return Fail(std::string("执行程序已经关联，无需再次确认"));
    // The reason can be dereferenced without a test because read_enforcement_offer sets one on
    // both paths that return this state.
    if (offer->state == "unavailable") return Fail(*offer->reason);

    case_domain::DomainPatch patch;
    patch.target_case_id = std::string(case_id);
    patch.expected_revision = expected_revision;
    patch.origin = case_domain::ChangeOrigin::user;
    std::string procedure_id;
    if (offer->state == "focus") {
        procedure_id = *offer->procedure_id;
    } else {
        // The parties the case already knows by name stay those persons.
        auto standing = standing_parties(c, space, case_id, std::string());
        if (!standing) return Fail(standing.error());
        case_domain::Procedure procedure;
        procedure.id = core::new_uuid_v4();
        // Copied now because the procedure is moved into the patch before SetFocus needs its id.
        procedure_id = procedure.id;
        procedure.procedure_type_id = "enforcement";
        procedure.domain = "enforcement";
        procedure.case_number_raw = offer->case_number;
        procedure.authority = offer->authority;
        procedure.assertion_status = case_domain::AssertionStatus::confirmed;
        procedure.lifecycle_state = case_domain::LifecycleState::in_progress;
        procedure.work_attribution = case_domain::WorkAttribution::firm_handled;
        for (const auto& p : offer->parties) {
            // The first match is the oldest entity of that name. Only the entity id is reused; the
            // role and side come from the offer, whatever the person is in other procedures.
            auto known = std::find_if(standing->begin(), standing->end(),
                                      [&](const StandingParty& s) { return s.name == p.name; });
            std::string entity_id;
            if (known != standing->end()) {
                entity_id = known->entity_id;
            } else {
                case_domain::PartyEntity entity;
                entity.id = core::new_uuid_v4();
                entity.display_name = p.name;
                entity.entity_kind = entity_kind_of(p.name);
                entity_id = entity.id;
                // Queued while the procedure is still being built, so the new person comes before
                // the procedure in the patch.
                patch.changes.push_back(case_domain::DomainChange{std::move(entity), std::nullopt});
            }
            case_domain::ProcedureParty party;
            party.id = core::new_uuid_v4();
            party.procedure_id = procedure.id;
            party.party_entity_id = std::move(entity_id);
            party.legal_role = p.legal_role;
            party.is_our_side = p.our_side;
            party.assertion_status = case_domain::AssertionStatus::confirmed;
            procedure.parties.push_back(std::move(party));
        }
        patch.changes.push_back(case_domain::DomainChange{std::move(procedure), std::nullopt});
    }
    // Last in the patch, since in the "create" case it names a procedure that an earlier change in
    // the same patch adds.
    patch.changes.push_back(case_domain::DomainChange{case_domain::SetFocus{procedure_id}, std::nullopt});
    if (auto ok = case_domain::authorize_patch(scope, patch, case_domain::AuthorityGrant::User); !ok)
        return Fail("写入授权被拒绝：" + ok.error().text());
    auto committed = case_domain::commit_domain_patch(*txn, scope, patch);
    if (!committed) return Fail("执行程序写入被拒绝：" + committed.error().text());
    if (auto built = case_domain::refresh_active_case_projection(c, case_id, committed->result_revision); !built)
        return Fail("重建案件投影失败：" + built.error().text());
    // The same reader that made the offer makes the answer, inside the transaction, so it sees the
    // new procedure and focus. If this read fails, nothing is committed.
    auto after = read_enforcement_offer(c, space, case_id);
    if (!after) return Fail(after.error());
    if (auto done = txn->commit(); !done) return Fail(done.error().text());
    return offer_json(*after);
}

}  // namespace qm::overview_projection
