// Recording a criminal stage entry or end in one write transaction: the
// person and procedure resolved, the governed fact committed through the
// case domain gateway, the occurrence row inserted or closed, the receipt.
#pragma once

#include <functional>

#include "case/case_domain/gateway.h"
#include "case/case_domain/records.h"
#include "foundation/commands/event_hub.h"
#include "casework/criminal_stages/bootstrap.h"
#include "casework/criminal_stages/criminal_tools.h"
#include "casework/criminal_stages/evidence.h"
#include "casework/criminal_stages/resolution.h"

namespace qm::criminal_stages {

// The RFC 3339 text of `occurred_at` in its own offset, seconds always,
// fractions only when not zero; none when it does not read.
std::optional<std::string> criminal_time_text(std::string_view occurred_at);

// The six person and procedure keys of a criminal record.
struct CriminalTargetKeys {
    std::optional<std::string> subject_party_entity_id, subject_name, procedure_id;
    std::optional<CriminalProcedureStage> procedure_stage;
    std::optional<std::string> case_number_raw, authority;
};

// The keys as a tool's input gives them.
template <class In>
CriminalTargetKeys criminal_target_keys(const In& in) {
    return {in.subject_party_entity_id, in.subject_name, in.procedure_id, in.procedure_stage, in.case_number_raw,
            in.authority};
}

// What a criminal write is about, read inside its transaction.
struct CriminalWriteTarget {
    ExecutionPrincipal principal;
    int64_t base_revision = 0;
    CriminalEvidenceBasis evidence;
    ResolvedPerson person;
    ResolvedProcedure procedure;
    // Set when the person or the procedure is created with the record.
    std::optional<BootstrapReceipt> bootstrap;
    std::optional<std::string> case_number_raw, authority;
};

// Principal, case, evidence, person and procedure; a creation needs the
// lawyer's confirmation of this turn.
host_tools::ToolResult<CriminalWriteTarget> resolve_criminal_write_target(db::Connection& conn,
                                                                         const CriminalWriteBinding& binding,
                                                                         const CriminalTargetKeys& keys,
                                                                         bool allow_bootstrap);

// The change list of a record's fact, without authorities: with a
// confirmation the created person and procedure come first.
struct CriminalFactPatch {
    case_domain::DomainPatch patch;
    std::string fact_id;
};
CriminalFactPatch criminal_fact_patch(const CriminalWriteBinding& binding, const CriminalWriteTarget& target,
                                      const std::string& record_id, std::string_view record_table,
                                      std::string_view predicate, core::Json value);

struct CriminalFactWrite {
    case_domain::DomainCommitOutcome outcome;
    case_domain::CriminalRecordContext provenance;
    std::string fact_id;
};

// The confirmed, user-locked fact of a record, committed through the case
// domain gateway and checked against the criminal domain.
host_tools::ToolResult<CriminalFactWrite> submit_criminal_fact(db::WriteTxn& txn, const CriminalWriteBinding& binding,
                                                               const CriminalWriteTarget& target,
                                                               const std::string& record_id,
                                                               std::string_view record_table,
                                                               std::string_view predicate, core::Json value);

// Test seam: runs after the record's rows are written, before the commit.
struct CriminalWriteHooks {
    std::function<void()> before_commit;
};

// The receipt JSON text, or the tool failure. `app` may be null (no pages).
host_tools::ToolResult<std::string> record_criminal_stage(const db::V5Database& database, commands::EventHub* app,
                                                          const CriminalWriteBinding& binding,
                                                          const RecordCriminalStageInput& input,
                                                          const CriminalWriteHooks& hooks = {});

// The change notice of a criminal write: "criminal_stages", and
// "reminders" too when deadlines changed.
void emit_criminal_data_changed(commands::EventHub* app, const std::string& case_file_id, bool reminders);

}  // namespace qm::criminal_stages
