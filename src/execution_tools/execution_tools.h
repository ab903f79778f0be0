// The execution report and litigation-intelligence tool definitions, with
// the read progress of a report being corrected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}

namespace qm::execution_tools {

// How much of the report being corrected the agent has read: from the start
// of one revision, in pages without gaps. Shared by the restricted reader
// and the correction save of one run, behind its lock.
struct ExecutionReportReadProgress {
    int64_t revision = 0;
    int64_t read_end = 0;  // characters read from the start (exclusive end)
    int64_t total = 0;     // characters of the body
    bool operator==(const ExecutionReportReadProgress&) const = default;
};
struct ExecutionReportReadState {
    std::mutex mutex;
    std::optional<ExecutionReportReadProgress> progress;  // empty until the first read
};
// One read of characters [start, end) of a body of `total` characters at
// `revision`: a read from 0 starts the progress anew; a later read of the
// same revision and length that joins what was read extends it; any other
// read leaves it.
void record_execution_report_read(ExecutionReportReadState& state, int64_t revision, int64_t total, int64_t start,
                                  int64_t end);

struct ExecutionReportToolsSpec {
    std::string section;             // the run's tab: overview, report, leads, preservation, progress
    bool lead_verification = false;  // the report is a lead-verification report
    bool correction = false;         // the run corrects a saved report
    std::optional<std::string> selected_document_id;
    // The turn's scope, where the restricted reader finds the selected draft;
    // without a database the reader answers `tool_unavailable`.
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id, case_id;
    // The draft's revision when the modification mode was chosen.
    std::optional<int64_t> expected_revision;
    // Correction runs with a selected draft: shared by the save and the
    // reader; a fresh one is made when none is given.
    std::shared_ptr<ExecutionReportReadState> read_state;
};
// get_execution_workspace_context, the save tool (save_artifact or, when
// correcting, save_execution_report_correction), read_artifact when a draft
// is selected, submit_execution_board_projection. The execution report
// itself is not part of this build: read_artifact reads the selected draft
// (with a database), the correction save checks what was read, and every
// other call answers `tool_unavailable`.
host_tools::ToolSet execution_report_tools(const ExecutionReportToolsSpec& spec);

}  // namespace qm::execution_tools
