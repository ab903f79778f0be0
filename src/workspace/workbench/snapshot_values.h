// The values of the workbench snapshot that are computed rather than read:
// the run state shown, millisecond times, a run's activity lines from its
// durable events, the status of material items, the image-only Word flag,
// where a steering message stands in a transcript, which tool calls read a
// document and whether a document citation is backed by those reads. Pure
// functions; none of them fails.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "workspace/workbench/snapshot.h"

namespace qm::workbench {

// "accepted" shows as "queued", "completed" as "succeeded", anything else as
// stored.
std::string display_run_state(std::string_view stored_state);

// Whole milliseconds since the epoch of an RFC 3339 time; none for a text
// that does not parse or a time before the epoch.
std::optional<uint64_t> rfc3339_to_unix_ms(std::string_view text);

// A run's elapsed milliseconds: to `now_ms` while it is "running" or
// "accepted", else to its last update (or its start when that does not
// parse); none without a start or when the end lies before it.
std::optional<uint64_t> run_elapsed_ms(std::optional<uint64_t> started_ms, std::string_view stored_state,
                                       std::string_view updated_at, uint64_t now_ms);

// One durable event row of a run as an activity line; any payload, invalid
// JSON included, gives one.
struct RunEventRow {
    int64_t sequence = 0;
    std::string event_type;
    std::optional<std::string> tool_call_id;
    std::string payload_json;
};
WorkbenchActivityItem activity_item_from_run_event(std::string_view run_id, const RunEventRow& row);

// One material or attachment as the item reader sees it.
struct WorkbenchSourceRow {
    std::string source_id, source_kind;  // "case_document" or "workspace_attachment"
    std::string file_name, relative_path, access_state, extraction_status;
    std::optional<std::string> member_case_id;
    bool has_derived_text = false;
    std::optional<std::string> inventory_ref;
    std::string content_key;
    std::optional<std::string> last_error, source_path;
};
// The status shown for an extraction status and last error: "ready" marked
// partial or suspect becomes "partial" or "review", "needs_ocr" becomes
// "processing" while recognition runs, else "queued".
std::string source_display_status(std::string_view extraction_status, const std::optional<std::string>& last_error);
// The item status: the display status, except that a missing or forbidden
// file shows "failed" and a failed access "partial" for ready-like statuses.
std::string source_item_status(std::string_view display_status, std::string_view access_state);
// The last error shown: a failed extraction's own, else only the partial
// and suspect markers.
std::optional<std::string> source_last_error(std::string_view extraction_status,
                                             const std::optional<std::string>& last_error);
// A ready Word attachment (".docx" in any case, no inventory reference, a
// source path) whose document holds only pictures.
bool is_image_only_docx_item(const WorkbenchSourceRow& row);

// Where a steering message of `echo_epoch` goes in a transcript whose
// messages carry `epochs` (ascending, index for index): before the first
// answer of its epoch, else after the last message of an epoch not later
// than its own, else first.
std::size_t steer_echo_position(const std::vector<WorkbenchTranscriptMessage>& transcript,
                                const std::vector<int64_t>& epochs, int64_t echo_epoch);

// A document a turn read, from its tool-call records: a case document read
// by "read_case_doc" or "find_in_document" at a source-view revision, or an
// attachment read by "read_workspace_attachment".
struct DocumentRead {
    std::string document_id, title;
    bool operator==(const DocumentRead&) const = default;
};
std::optional<DocumentRead> document_read_of_tool_call(const core::Json& tool_call);
std::vector<DocumentRead> turn_document_references(const std::vector<core::Json>& tool_calls);
// Yes only when the reads whose title or id matches name exactly this
// source id, and one of them has both.
bool is_document_citation_backed(std::string_view source_id, std::string_view title,
                                 const std::vector<DocumentRead>& reads);

// The items without those whose ids are in `hidden`, the rest in order.
void drop_foreign_court_delivery_items(std::vector<WorkbenchItem>& items, const std::set<std::string>& hidden);

}  // namespace qm::workbench
