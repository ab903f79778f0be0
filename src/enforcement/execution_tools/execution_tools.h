// The execution page's restricted reader of the selected draft, with the
// read progress of a report being corrected.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "models/host_tools/host_tools.h"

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

struct ExecutionDraftReaderSpec {
    std::string selected_document_id;
    // The turn's scope, where the reader finds the selected draft.
    std::shared_ptr<const db::V5Database> database;
    std::string data_space_id, workspace_id, case_id;
    // The draft's revision when the modification mode was chosen.
    std::optional<int64_t> expected_revision;
    // Correction runs: the record shared with the correction save; without
    // one nothing is recorded.
    std::shared_ptr<ExecutionReportReadState> read_state;
};
// read_artifact over the one selected draft of the turn's case workspace,
// never a recognised material text; none without a database.
std::unique_ptr<host_tools::HostTool> execution_draft_reader_tool(const ExecutionDraftReaderSpec& spec);

}  // namespace qm::execution_tools
