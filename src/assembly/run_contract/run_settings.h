// What an agent run is built from before its host tools: the AI settings in
// the shape the agent code reads, the scope record every per-run tool
// builder copies, and the scope values of the workspace-document tools.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "foundation/base/paths.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/v5_settings.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::live_session {
struct PreparedLiveSession;
}
namespace qm::yuandian {
class YuandianPendingApprovals;
}

namespace qm::run_contract {

// The run's settings: the default record with the sections of the v5
// document copied over (profile, OCR, AI, knowledge base, tools; the
// settings a run never reads stay at their defaults), "pi" as the runtime
// where none is chosen, retired model ids normalised. Pure; never fails.
settings::Settings build_ai_run_settings(const settings::V5Settings& v5);

struct HostToolCaseScope {
    std::string data_space_id, principal_id, case_file_id;
    bool operator==(const HostToolCaseScope&) const = default;
};
struct HostToolScopeWithoutCase {
    std::string data_space_id, principal_id;
    bool operator==(const HostToolScopeWithoutCase&) const = default;
};

// One run's scope: which run, request, data space and case its host tools
// are bound to. The builders copy from it and never change it.
struct HostToolScope {
    std::string run_id;  // a UUID text, as the run ledger stores it
    std::string request_id;
    std::string session_id;
    std::string live_session_ref;  // carried along unchanged
    base::V5Paths paths;
    std::variant<HostToolCaseScope, HostToolScopeWithoutCase> kind;
    // The legal-data credit confirmations awaiting the lawyer, when the
    // run's starter holds the store.
    std::shared_ptr<yuandian::YuandianPendingApprovals> pending_approvals;
    // The governed action whose tools the run carries; set by the starter
    // afterwards.
    std::optional<workbench_messages::WorkbenchGovernedAction> governed_action;
};

// The identities of the prepared session (its run, session and capability
// snapshot), the request and the ids; the case kind when a case id is
// given. The governed action stays unset. Never fails.
HostToolScope build_host_tool_scope(const live_session::PreparedLiveSession& prepared, std::string request_id,
                                    std::string data_space_id, std::string principal_id,
                                    std::optional<std::string> case_id, base::V5Paths paths,
                                    std::shared_ptr<yuandian::YuandianPendingApprovals> pending_approvals = nullptr);
// The case id of a scope of the case kind.
std::optional<std::string> host_tool_scope_case_id(const HostToolScope& scope);

// The scope value of the workspace-document tools, as the scope columns of
// a workbench workspace hold it.
struct WorkspaceScopeRef {
    std::string scope_kind;
    std::optional<std::string> case_id, case_series_id;
    bool operator==(const WorkspaceScopeRef&) const = default;
};
// Kind "case" with the case, no series.
WorkspaceScopeRef case_scope_ref(std::string case_id);
// Kind "standalone", no case, no series.
WorkspaceScopeRef standalone_scope_ref();

}  // namespace qm::run_contract
