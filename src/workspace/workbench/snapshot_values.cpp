/*
 * Derives display values from stored words, JSON records and time texts, keeping no state between
 * calls. Elapsed time relies on the RFC 3339 conversion and so shares its rule for texts that give
 * no time. For a source row, the display status comes first, and the item status then tests the
 * words it yields; the choice of last error matches the same two bracketed markers, so a marker's
 * spelling has to change in both places. Tool-call records are reduced one by one to document
 * reads, and a citation is checked against that list.
 */
#include "workspace/workbench/snapshot_values.h"

#include <algorithm>
#include <chrono>

#include "foundation/core/utf8.h"
#include "foundation/core/time.h"
#include "case/extraction/extraction.h"

namespace qm::workbench {

std::string display_run_state(std::string_view stored_state) {
    if (stored_state == "accepted") return "queued";
    if (stored_state == "completed") return "succeeded";
    return std::string(stored_state);
}

std::optional<uint64_t> rfc3339_to_unix_ms(std::string_view text) {
    const auto t = core::parse_rfc3339(text);
    if (!t) return std::nullopt;
    // Rounded down, so a time just before the epoch is not taken for it.
    const auto ms = std::chrono::floor<std::chrono::milliseconds>(t->time_since_epoch()).count();
    // The sign is tested while the count is still signed: cast to uint64_t, -1 would become an
    // enormous time. A time half a millisecond before the epoch floors to -1 and ends here.
    if (ms < 0) return std::nullopt;
    return static_cast<uint64_t>(ms);
}

std::optional<uint64_t> run_elapsed_ms(std::optional<uint64_t> started_ms, std::string_view stored_state,
                                       std::string_view updated_at, uint64_t now_ms) {
    if (!started_ms) return std::nullopt;
    uint64_t end = 0;
    // These are the stored words, not the shown ones: passing "queued" from display_run_state
    // would take the other branch and measure to the last update.
    if (stored_state == "running" || stored_state == "accepted")
        end = now_ms;
    else
        end = rfc3339_to_unix_ms(updated_at).value_or(*started_ms);
    // Must come before the subtraction, which is unsigned: a start of 10000 with an end of 3000
    // would wrap round to a huge duration.
    if (end < *started_ms) return std::nullopt;
    return end - *started_ms;
}

WorkbenchActivityItem activity_item_from_run_event(std::string_view run_id, const RunEventRow& row) {
    std::optional<std::string> word, outcome, tool;
    auto payload = core::parse_json(row.payload_json);
    // Invalid JSON and values such as an array skip the whole block, so the item is then built
    // from the row's own columns alone.
    if (payload && payload->is_object()) {
        // The order is a priority: a payload with both "phase" and "tool_name" takes its word from
        // "phase".
        for (const char* key : {"phase", "step_kind", "tool_name", "control"}) {
            const auto it = payload->find(key);
            if (it == payload->end()) continue;
            // The first key present decides, even when it holds no text.
            if (it->is_string()) word = it->get<std::string>();
            break;
        }
        if (const auto it = payload->find("outcome"); it != payload->end() && it->is_string())
            outcome = it->get<std::string>();
        // Looked up apart from the word, because an earlier key such as "phase" may have supplied
        // that one.
        if (row.event_type == "tool_execution")
            if (const auto it = payload->find("tool_name"); it != payload->end() && it->is_string())
                tool = it->get<std::string>();
    }
    WorkbenchActivityItem item;
    // With a call id, the event id is built from call and outcome and leaves out the sequence: run
    // "r", call "c1", outcome "cancelled" gives "r:tool:c1:cancelled". Rows of one call with the
    // same outcome therefore share an id. Without a call id, sequence 4 gives "r:4".
    item.event_id = row.tool_call_id ? std::string(run_id) + ":tool:" + *row.tool_call_id + ":" +
                                           outcome.value_or("unknown")
                                     : std::string(run_id) + ":" + std::to_string(row.sequence);
    item.label = word ? row.event_type + ":" + *word : row.event_type;
    // An empty optional equals no text, so an event without an outcome counts as "completed".
    item.status = (outcome == "failed" || outcome == "cancelled") ? "failed" : "completed";
    const std::string_view t = row.event_type;
    if (t == "reasoning" || t == "turn" || t == "retry" || t == "agent_step" || t == "compaction")
        item.source = "pi-native";
    else if (t == "tool_execution")
        item.source = "tool";
    else
        item.source = "host-lifecycle";
    item.tool_call_id = row.tool_call_id;
    item.tool = std::move(tool);
    // The word is moved only here, after the label has copied it.
    item.detail = std::move(word);
    return item;
}

std::string source_display_status(std::string_view extraction_status, const std::optional<std::string>& last_error) {
    // A missing error becomes an empty view, which starts with none of the markers below, so the
    // tests need no separate null check.
    const std::string_view error = last_error ? std::string_view(*last_error) : std::string_view();
    if (extraction_status == "ready") {
        if (error.starts_with("[vision_transcription:partial] ")) return "partial";
        if (error.starts_with("[direct_text_quality:suspect] ")) return "review";
        return "ready";
    }
    if (extraction_status == "needs_ocr") return error.starts_with("[workspace_ocr:processing] ") ? "processing" : "queued";
    return std::string(extraction_status);
}

std::string source_item_status(std::string_view display_status, std::string_view access_state) {
    // The gate keeps "queued", "processing" and "failed" as they are, whatever the access state.
    // "unsupported" can reach this point because source_display_status passes unknown words
    // through.
    const bool ready_like = display_status == "ready" || display_status == "review" || display_status == "partial" ||
                            display_status == "unsupported";
    if (ready_like && (access_state == "missing" || access_state == "permission_denied")) return "failed";
    if (ready_like && access_state == "failed") return "partial";
    return std::string(display_status);
}

std::optional<std::string> source_last_error(std::string_view extraction_status,
                                             const std::optional<std::string>& last_error) {
    if (extraction_status == "failed") return last_error;
    // The markers count under any extraction status. The "[workspace_ocr:processing] " marker is
    // not among them, so it affects the display status but is not returned as an error.
    if (last_error && (last_error->starts_with("[direct_text_quality:suspect] ") ||
                       last_error->starts_with("[vision_transcription:partial] ")))
        return last_error;
    return std::nullopt;
}

bool is_image_only_docx_item(const WorkbenchSourceRow& row) {
    // The row's own fields are tested before the source is classified, and the path check is what
    // allows the dereference further down.
    if (row.source_kind != "workspace_attachment" || row.inventory_ref || row.extraction_status != "ready" ||
        !row.source_path)
        return false;
    const std::string& name = row.file_name;
    // The length test guards the unsigned subtraction: for a four-character name, size() - 5 would
    // wrap and substr would throw.
    if (name.size() < 5 || core::ascii_lower(name.substr(name.size() - 5)) != ".docx") return false;
    const auto source = extraction::classify_vision_source(*row.source_path);
    return source && source->kind == materials::VisionSourceKind::PictureOnlyDocx;
}

std::size_t steer_echo_position(const std::vector<WorkbenchTranscriptMessage>& transcript,
                                const std::vector<int64_t>& epochs, int64_t echo_epoch) {
    if (epochs.empty() || epochs.front() > echo_epoch) return 0;
    // Stopping at the first later epoch relies on the ascending order. Indexing the transcript
    // with the same i needs at least as many messages as epochs.
    for (std::size_t i = 0; i < epochs.size() && epochs[i] <= echo_epoch; ++i)
        if (epochs[i] == echo_epoch && transcript[i].role == "assistant") return i;
    // No answer of this epoch was found, so the position follows the last message not later than
    // it: epochs 1, 1, 3 with an echo of 2 give 2.
    std::size_t after = 0;
    for (std::size_t i = 0; i < epochs.size(); ++i)
        if (epochs[i] <= echo_epoch) after = i + 1;
    return after;
}

std::optional<DocumentRead> document_read_of_tool_call(const core::Json& tool_call) {
    if (!tool_call.is_object()) return std::nullopt;
    const auto tool = tool_call.find("tool");
    const auto preview = tool_call.find("result_preview");
    if (tool == tool_call.end() || !tool->is_string() || preview == tool_call.end() || !preview->is_object())
        return std::nullopt;
    const auto read = preview->find("document_read");
    if (read == preview->end() || !read->is_object()) return std::nullopt;
    const auto id = read->find("document_link_id");
    const auto title = read->find("title");
    if (id == read->end() || !id->is_string() || title == read->end() || !title->is_string()) return std::nullopt;
    const auto attachment = read->find("workspace_attachment");
    // A flag that is absent or not a boolean counts as false, so the record is then judged as a
    // case document.
    const bool of_attachment = attachment != read->end() && attachment->is_boolean() && attachment->get<bool>();
    const auto revision = read->find("source_view_revision");
    const bool has_revision = revision != read->end() && revision->is_number_integer();
    const std::string& name = tool->get_ref<const std::string&>();
    bool counts = false;
    // The revision is read only after has_revision has held, since the key may be missing or hold
    // another type. A revision of 0 does not count, and a tool named in neither branch leaves
    // counts false.
    if (name == "read_case_doc" || name == "find_in_document")
        counts = !of_attachment && has_revision && revision->get<int64_t>() > 0;
    else if (name == "read_workspace_attachment")
        counts = of_attachment && !has_revision;
    if (!counts) return std::nullopt;
    return DocumentRead{id->get<std::string>(), title->get<std::string>()};
}

std::vector<DocumentRead> turn_document_references(const std::vector<core::Json>& tool_calls) {
    std::vector<DocumentRead> out;
    // Reads keep the order of the calls, and repeats stay in the list; the citation check copes
    // with them through its set of ids.
    for (const auto& call : tool_calls)
        if (auto read = document_read_of_tool_call(call)) out.push_back(std::move(*read));
    return out;
}

bool is_document_citation_backed(std::string_view source_id, std::string_view title,
                                 const std::vector<DocumentRead>& reads) {
    std::set<std::string_view> ids;
    bool exact = false;
    for (const auto& r : reads) {
        // Either match adds the id, so a second document under the cited title raises the count to
        // two and the citation fails. Repeated reads of one document collapse to a single id. The
        // views point into reads, which outlives the set.
        if (r.title == title || r.document_id == source_id) ids.insert(r.document_id);
        if (r.title == title && r.document_id == source_id) exact = true;
    }
    return exact && ids.size() == 1;
}

void drop_foreign_court_delivery_items(std::vector<WorkbenchItem>& items, const std::set<std::string>& hidden) {
    if (hidden.empty()) return;
    std::erase_if(items, [&](const WorkbenchItem& i) { return hidden.contains(i.id); });
}

}  // namespace qm::workbench
