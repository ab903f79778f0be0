/*
 * Stores, reads and clears the lawyer's identity decisions for debtor subjects, and cancels lead
 * research runs. The writing functions first pass check_case, which admits only enforcement cases
 * of the data space, and then acquire a connection of their own. An enterprise decision with an id
 * must also pass enterprise_choice_allowed before it is stored. Cancelling takes no lock across
 * its read and its write; it repeats both until the state it read is still the stored one.
 * Failures are reported as an ExecutionLeadError, whose kind decides the user-facing text.
 */
#include "enforcement/execution_leads/lead_decisions.h"

#include <array>
#include <set>

#include "case/case_domain/live_party.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "runs/workbench_messages/admission.h"

namespace qm::execution_leads {

namespace {

using Kind = ExecutionLeadError::Kind;
std::unexpected<ExecutionLeadError> fail(Kind kind) { return std::unexpected(ExecutionLeadError{kind}); }

// These are all the states a stored run may have. Any other text is treated as corrupt data, so a
// new state has to be added here and, if it can be cancelled, to is_open_state.
constexpr std::array<std::string_view, 6> kRunStates = {"awaiting_identity_confirmation", "running", "partial",
                                                        "completed", "failed", "cancelled"};
// A partial run still counts as open and can be cancelled. Completed, failed and cancelled are
// final.
bool is_open_state(std::string_view s) { return s == "awaiting_identity_confirmation" || s == "running" || s == "partial"; }
bool is_known_state(std::string_view s) {
    for (auto k : kRunStates)
        if (k == s) return true;
    return false;
}

// The limit counts bytes, not characters: at three bytes each in UTF-8, 166 Chinese characters fit
// and 167 do not.
bool key_length_ok(std::string_view key) { return !key.empty() && key.size() <= 500; }

// The case id is a UUID and the workspace gate admits the case.
std::expected<void, ExecutionLeadError> check_case(const db::V5Database& database, std::string_view data_space_id,
                                                   std::string_view case_file_id) {
    // A malformed id is refused before a connection is taken, so it reads as invalid input even
    // when the database is unavailable.
    if (!core::is_uuid(case_file_id)) return fail(Kind::InvalidInput);
    auto conn = database.acquire();
    if (!conn) return fail(Kind::Persistence);
    auto open = workbench_messages::is_enforcement_case(conn->get(), data_space_id, case_file_id);
    // A check that could not run is a persistence error; a check that ran and said no means the
    // case is out of scope. Callers show different texts for the two.
    if (!open) return fail(Kind::Persistence);
    if (!*open) return fail(Kind::OutOfScope);
    return {};
}

// Whether an enterprise choice stands: among the candidates the research
// found for the key, or the key names a legal-person judgment debtor.
std::expected<bool, ExecutionLeadError> enterprise_choice_allowed(db::Connection& conn, std::string_view data_space_id,
                                                                  std::string_view case_file_id, std::string_view key,
                                                                  std::string_view entity_id) {
    // The query is not narrowed to one run, so candidates found for this key by any run of the
    // case are accepted.
    auto st = conn.query(
        "SELECT identity_candidates_json FROM execution_lead_research_subjects "
        "WHERE data_space_id = ? AND case_file_id = ? AND identity_key = ?",
        data_space_id, case_file_id, key);
    if (!st) return fail(Kind::Persistence);
    std::set<std::string> ids;
    for (;;) {
        auto step = st->step();
        if (!step) return fail(Kind::Persistence);
        if (!*step) break;
        auto list = core::parse_json(st->column_text(0));
        // One unreadable candidate list fails the whole check, even if another row would have
        // contained the chosen id.
        if (!list || !list->is_array()) return fail(Kind::Corrupt);
        for (const auto& c : *list)
            if (c.is_object() && c.contains("externalEntityId") && c["externalEntityId"].is_string())
                ids.insert(c["externalEntityId"].get<std::string>());
    }
    if (ids.contains(std::string(entity_id))) return true;
    constexpr std::string_view kPartyPrefix = "case-party:";
    // Keys of debtors taken from overview contacts begin with "case-party-name:" and stop here,
    // because the colon does not match. For them only the researched candidates count.
    if (!key.starts_with(kPartyPrefix)) return false;
    // For the key "case-party:p2" the party looked up is p2. It must be in the same data space and
    // case, have exactly the role 被执行人 and meet the shared condition for a standing party, which
    // is built for the alias p and so depends on that alias.
    auto party = conn.query(
        "SELECT e.entity_kind FROM procedure_parties p JOIN party_entities e "
        "ON e.id = p.party_entity_id AND e.data_space_id = p.data_space_id AND e.case_file_id = p.case_file_id "
        "WHERE p.id = ? AND p.data_space_id = ? AND p.case_file_id = ? AND p.legal_role = '被执行人' AND " +
            case_domain::procedure_party_stands_sql("p"),
        key.substr(kPartyPrefix.size()), data_space_id, case_file_id);
    if (!party) return fail(Kind::Persistence);
    auto step = party->step();
    if (!step) return fail(Kind::Persistence);
    // No row means the choice is refused, and the column is read only once a row is there. The
    // entity id plays no part on this path: what counts is that the debtor is a legal person.
    return *step && party->column_text(0) == "legal_person";
}

}  // namespace

// These texts reach the front end unchanged, and tests compare them literally.
std::string ExecutionLeadError::text() const {
    switch (kind) {
        case Kind::InvalidInput: return "执行线索输入无效";
        case Kind::OutOfScope: return "执行线索案件或任务不在当前作用域";
        case Kind::CandidateNotExpandable: return "执行线索候选不可继续展开";
        case Kind::IdentityNotAmongCandidates: return "执行线索企业身份不在候选列表中";
        case Kind::Persistence: return "执行线索持久化失败";
        case Kind::Corrupt: return "执行线索数据损坏";
    }
    // Reached only if the kind holds a value outside the enumeration. The switch has no default,
    // so compilers can warn when a new kind is left without a text.
    return "执行线索持久化失败";
}

// The comparison is exact, with no trimming or change of case, so " skip" is not a decision.
bool is_identity_decision(std::string_view text) {
    return text == "skip" || text == "enterprise" || text == "natural_person";
}

// Returns the decisions by identity key, and an empty map if the case has none. It does not run
// check_case, so the caller is responsible for passing a case that is in scope.
std::expected<std::map<std::string, LeadIdentityOverride>, ExecutionLeadError> load_lead_subject_identity_overrides(
    const db::V5Database& database, std::string_view data_space_id, std::string_view case_file_id) {
    auto conn = database.acquire();
    if (!conn) return fail(Kind::Persistence);
    auto st = conn->get().query(
        "SELECT identity_key, decision, external_entity_id, external_display_name "
        "FROM execution_lead_subject_identity_overrides WHERE data_space_id = ? AND case_file_id = ?",
        data_space_id, case_file_id);
    if (!st) return fail(Kind::Persistence);
    std::map<std::string, LeadIdentityOverride> out;
    for (;;) {
        auto step = st->step();
        // An error halfway through drops the rows already collected. A partial map would make an
        // existing decision look as if it had never been taken.
        if (!step) return fail(Kind::Persistence);
        if (!*step) break;
        out[st->column_text(0)] =
            LeadIdentityOverride{st->column_text(1), st->column_optional_text(2), st->column_optional_text(3)};
    }
    return out;
}

// Checks the case, the key and the decision, then the enterprise choice, and only then writes. The
// answer is built from the row as stored, not from the input.
std::expected<core::Json, ExecutionLeadError> decide_execution_lead_subject_identity(
    const db::V5Database& database, std::string_view data_space_id, std::string_view principal_id,
    const DecideIdentityInput& input) {
    if (auto ok = check_case(database, data_space_id, input.case_file_id); !ok) return std::unexpected(ok.error());
    // Trimming comes before the length check, so a key of blanks is refused and surrounding blanks
    // do not count towards the 500 bytes. Clearing trims in the same way and so finds the same
    // row.
    const std::string key = core::trim_copy(input.identity_key);
    if (!key_length_ok(key) || !is_identity_decision(input.decision)) return fail(Kind::InvalidInput);
    const auto entity_id = core::trimmed_or_none(input.external_entity_id);
    const auto display_name = core::trimmed_or_none(input.external_display_name);
    auto conn = database.acquire();
    if (!conn) return fail(Kind::Persistence);
    // An enterprise decision without an id skips the candidate check and is stored as it is; the
    // seeding of subjects then leaves the identity pending.
    if (input.decision == "enterprise" && entity_id) {
        auto allowed = enterprise_choice_allowed(conn->get(), data_space_id, input.case_file_id, key, *entity_id);
        if (!allowed) return std::unexpected(allowed.error());
        if (!*allowed) return fail(Kind::IdentityNotAmongCandidates);
    }
    // There is one row per data space, case and key. A second decision for the key overwrites the
    // decision, the external fields and the principal, while id and created_at keep their first
    // values. Changing skip to enterprise therefore does not add a row, and the fresh UUID and
    // time are discarded.
    auto written = conn->get().execute(
        "INSERT INTO execution_lead_subject_identity_overrides (id, data_space_id, case_file_id, identity_key, "
        "decision, external_entity_id, external_display_name, confirmed_by_principal_id, created_at) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT (data_space_id, case_file_id, identity_key) DO UPDATE SET "
        "decision = excluded.decision, external_entity_id = excluded.external_entity_id, "
        "external_display_name = excluded.external_display_name, "
        "confirmed_by_principal_id = excluded.confirmed_by_principal_id",
        core::new_uuid_v4(), data_space_id, input.case_file_id, key, input.decision, entity_id, display_name,
        principal_id, core::now_rfc3339());
    if (!written) return fail(Kind::Persistence);
    // The row is read back because after an overwrite the stored id and created_at differ from the
    // ones generated for the insert.
    auto st = conn->get().query(
        "SELECT id, identity_key, decision, external_entity_id, external_display_name, confirmed_by_principal_id, "
        "created_at FROM execution_lead_subject_identity_overrides "
        "WHERE data_space_id = ? AND case_file_id = ? AND identity_key = ?",
        data_space_id, input.case_file_id, key);
    if (!st) return fail(Kind::Persistence);
    auto step = st->step();
    // The row was just written, so finding none is treated as a failure as well.
    if (!step || !*step) return fail(Kind::Persistence);
    // Keeps an absent value visible as JSON null, so both external fields are present in every
    // answer.
    const auto opt = [](std::optional<std::string> v) { return v ? core::Json(*v) : core::Json(nullptr); };
    core::Json j = core::Json::object();
    j["id"] = st->column_text(0);
    j["caseFileId"] = input.case_file_id;
    j["identityKey"] = st->column_text(1);
    j["decision"] = st->column_text(2);
    j["externalEntityId"] = opt(st->column_optional_text(3));
    j["externalDisplayName"] = opt(st->column_optional_text(4));
    j["confirmedByPrincipalId"] = st->column_text(5);
    j["createdAt"] = st->column_text(6);
    return j;
}

std::expected<bool, ExecutionLeadError> clear_execution_lead_subject_identity(const db::V5Database& database,
                                                                              std::string_view data_space_id,
                                                                              std::string_view case_file_id,
                                                                              std::string_view identity_key) {
    if (auto ok = check_case(database, data_space_id, case_file_id); !ok) return std::unexpected(ok.error());
    const std::string key = core::trim_copy(identity_key);
    if (!key_length_ok(key)) return fail(Kind::InvalidInput);
    auto conn = database.acquire();
    if (!conn) return fail(Kind::Persistence);
    auto removed = conn->get().execute(
        "DELETE FROM execution_lead_subject_identity_overrides "
        "WHERE data_space_id = ? AND case_file_id = ? AND identity_key = ?",
        data_space_id, case_file_id, key);
    if (!removed) return fail(Kind::Persistence);
    // The key is unique within the case, so at most one row is deleted. Zero means there was no
    // decision, and a repeated clear answers false without failing.
    return *removed == 1;
}

// Reads the state and cancels only if that state is still stored, repeating when another writer
// was faster. before_update is optional and is called between the read and the write, which lets a
// caller change the run at exactly that point.
std::expected<core::Json, ExecutionLeadError> cancel_execution_lead_research(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             std::string_view case_file_id,
                                                                             std::string_view run_id,
                                                                             BeforeCancelUpdate before_update) {
    if (auto ok = check_case(database, data_space_id, case_file_id); !ok) return std::unexpected(ok.error());
    if (!core::is_uuid(run_id)) return fail(Kind::InvalidInput);
    // Reads the state afresh for each attempt. Its connection is local to the lambda, so the hook
    // and the update do not run while it is still in use.
    const auto read_state = [&]() -> std::expected<std::string, ExecutionLeadError> {
        auto conn = database.acquire();
        if (!conn) return fail(Kind::Persistence);
        auto st = conn->get().query(
            "SELECT state FROM execution_lead_research_runs WHERE id = ? AND data_space_id = ? AND case_file_id = ?",
            run_id, data_space_id, case_file_id);
        if (!st) return fail(Kind::Persistence);
        auto step = st->step();
        if (!step) return fail(Kind::Persistence);
        // A run that does not exist and one that belongs to another case or data space give the
        // same error.
        if (!*step) return fail(Kind::OutOfScope);
        std::string state = st->column_text(0);
        if (!is_known_state(state)) return fail(Kind::Corrupt);
        return state;
    };
    // alreadyTerminal tells the front end whether this call cancelled the run (false) or found it
    // already ended (true), which matters because the state can be "cancelled" in both cases.
    const auto outcome = [&](std::string state, bool terminal) {
        core::Json j = core::Json::object();
        j["runId"] = std::string(run_id);
        j["state"] = std::move(state);
        j["alreadyTerminal"] = terminal;
        return j;
    };
    // The update holds only while the run keeps the state just read, so a run
    // that finished in between keeps its outcome and is answered with it.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto state = read_state();
        if (!state) return std::unexpected(state.error());
        if (!is_open_state(*state)) return outcome(*state, true);
        // Called once per attempt, so possibly several times in one call, and not at all when the
        // run has already ended.
        if (before_update) before_update(database, run_id);
        auto conn = database.acquire();
        if (!conn) return fail(Kind::Persistence);
        const std::string now = core::now_rfc3339();
        // The last condition compares with the state just read; without it, a run that finished in
        // the meantime would be overwritten as cancelled. The revision rises only when the row
        // really changes.
        auto changed = conn->get().execute(
            "UPDATE execution_lead_research_runs SET state = 'cancelled', revision = revision + 1, updated_at = ?, "
            "completed_at = ? WHERE id = ? AND data_space_id = ? AND state = ?",
            now, now, run_id, data_space_id, *state);
        if (!changed) return fail(Kind::Persistence);
        if (*changed == 1) return outcome("cancelled", false);
    }
    // Eight lost attempts are reported as a persistence error, and none of them has changed the
    // run.
    return fail(Kind::Persistence);
}

}  // namespace qm::execution_leads
