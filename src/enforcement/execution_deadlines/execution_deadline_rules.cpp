// The deadlines of enforcement cases: progress events with a due date and
// the deadline rows of the current execution work report, the look-back
// over earlier report versions while a section is not confirmed, the
// currency check, the carry-over of a completion to a row's new reference,
// and the completion itself.
#include <algorithm>
#include <set>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/row_reads.h"
#include "enforcement/execution_deadlines/execution_deadlines.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"
#include "case/home_board/home_dates.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "runs/workbench_messages/admission.h"

namespace qm::execution_deadlines {

using core::Json;

namespace {

using home_board::detail::each_row;

// Any section other than progress gets the second prefix. The prefix is part of the title kept in
// reminder_feed, and both the look-back and the carry-over compare that title in SQL. Changing
// either text here would stop stored reminders from matching.
std::string_view title_prefix(std::string_view section) {
    return section == "progress" ? "执行到期 · " : "执行事项 · ";
}

// Runs the query to its end and notes whether a row came. A failed query stays an error and is not
// folded into false, so callers must test the result before reading the flag.
template <class... Args>
db::DbResult<bool> exists(db::Connection& conn, std::string_view sql, const Args&... args) {
    bool found = false;
    auto r = each_row(conn, sql, [&](const db::Statement&) { found = true; }, args...);
    if (!r) return std::unexpected(r.error());
    return found;
}

// The lines are views into body, so body must outlive the result. Text that ends in a newline
// yields one more empty line at the end, and an empty body yields a single empty line, so the list
// is not empty for any input.
std::vector<std::string_view> body_lines(std::string_view body) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    for (;;) {
        const size_t nl = body.find('\n', start);
        std::string_view line = body.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        // A carriage return is dropped only as part of a CRLF pair. In "a\r\nb\r" the lines are
        // "a" and "b\r": the last has no newline after it and keeps its bytes.
        if (line.ends_with('\r') && nl != std::string_view::npos) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) return lines;
        start = nl + 1;
    }
}

// What a section's table must look like. The strict check uses the two heading words, the number
// of columns and the item position; locate_row_line writes the full heading and the column names
// into a small report of its own. Both the names and their order must therefore stay acceptable to
// the report parser.
struct SectionShape {
    std::string_view first_words, second_words, heading;
    std::vector<std::string_view> columns;
    // Zero-based position of the item column: 2 for progress, where date and segment come first,
    // and 0 for next_step. It must move along with the columns list.
    size_t item_cell;
};
// The two section names known here are the same strings that stand in references and in the stored
// section rows. Any other name gives none, which both callers turn into a refusal.
std::optional<SectionShape> shape_of(std::string_view section) {
    if (section == "progress")
        return SectionShape{"三、", "执行进程", "## 三、执行进程",
                            {"日期", "环节", "事项", "结果/状态", "下一动作", "到期日", "来源"}, 2};
    if (section == "next_step")
        return SectionShape{"五、", "下一步", "## 五、下一步", {"事项", "类型", "建议期限", "依据"}, 0};
    return std::nullopt;
}

// Keeps the parser's order, because the position in this list is the index written into row
// references and compared with the stored ordinals. An unknown section yields an empty list.
std::vector<Json> parsed_rows(const ParsedExecutionReport& parsed, std::string_view section) {
    std::vector<Json> rows;
    if (section == "progress")
        for (const auto& r : parsed.progress) rows.push_back(report_row_json(r));
    else if (section == "next_step")
        for (const auto& r : parsed.next_steps) rows.push_back(report_row_json(r));
    return rows;
}

// The section's record as JSON again; none when the value does not read.
std::optional<Json> normalized_row(const Json& value, std::string_view section) {
    // Passing through the typed record gives stored payloads and freshly parsed rows the same JSON
    // form. Only then does a plain == between them compare content and not the way they were
    // written.
    if (section == "progress") {
        if (auto r = read_progress_row(value)) return report_row_json(*r);
    } else if (section == "next_step") {
        if (auto r = read_next_step_row(value)) return report_row_json(*r);
    }
    return std::nullopt;
}

// Refuses a payload that carries a key outside the section's record. An absent key passes, even an
// empty object does, so this test only makes sense together with normalized_row, which decides
// whether the record can be read.
bool only_section_keys(const Json& object, std::string_view section) {
    const auto shape = section == "progress"
                           ? std::vector<std::string_view>{"occurredOn", "segment", "item", "status", "nextAction",
                                                           "dueOn", "source"}
                           : std::vector<std::string_view>{"item", "kind", "suggestedDeadline", "basis"};
    for (const auto& [key, value] : object.items())
        if (std::find(shape.begin(), shape.end(), key) == shape.end()) return false;
    return true;
}

// A row of the section that yields a deadline: its due date and trimmed item.
struct DeadlineRow {
    // The date is in the form parse_report_date returns, so it can be compared directly with
    // due_local_date.
    std::string due, item;
};
// Every missing or unusable part gives none, not an error: no item, a date that is not a string, a
// date that does not parse, or an item of white space alone. The caller skips such a row but keeps
// counting its index.
std::optional<DeadlineRow> deadline_row(const Json& row, std::string_view section) {
    const auto item = row.find("item");
    if (item == row.end() || !item->is_string()) return std::nullopt;
    const char* date_key = "dueOn";
    // A next step is a deadline only when its trimmed kind is the reminder kind; steps of other
    // kinds may carry a date and still yield nothing. Progress rows have no such condition.
    if (section == "next_step") {
        const auto kind = row.find("kind");
        if (kind == row.end() || !kind->is_string() || core::trim(kind->get_ref<const std::string&>()) != "期限提醒")
            return std::nullopt;
        date_key = "suggestedDeadline";
    }
    const auto date = row.find(date_key);
    if (date == row.end() || !date->is_string()) return std::nullopt;
    auto due = parse_report_date(date->get_ref<const std::string&>());
    const std::string_view text = core::trim(item->get_ref<const std::string&>());
    if (!due || text.empty()) return std::nullopt;
    return DeadlineRow{std::move(*due), std::string(text)};
}

// The source_run_id condition leaves out versions that no run wrote. Two rows are enough because
// the first serves as the newest report and the second as its predecessor in the carry-over.
// Documents are matched by title, so the two rows may belong to different documents, and a caller
// that compares them must check the document id. The long ORDER BY settles versions created at the
// same time.
constexpr std::string_view kRunVersionsSql = R"SQL(
SELECT d.id, v.version, v.body, v.source_run_id, v.source_session_id, d.current_version
FROM workbench_documents d
JOIN workbench_document_versions v ON v.document_id = d.id AND v.source_run_id IS NOT NULL
JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id AND w.case_id = ?2
     AND w.archived_at IS NULL
JOIN case_files f ON f.id = w.case_id AND f.data_space_id = w.data_space_id AND f.archived_at IS NULL
WHERE d.data_space_id = ?1 AND d.archived_at IS NULL AND d.title = ?3
ORDER BY v.created_at DESC, d.updated_at DESC, v.version DESC, d.id DESC
LIMIT 2)SQL";

// The newest two run-written versions of the case's report, newest first.
db::DbResult<std::vector<CurrentExecutionReport>> run_versions(db::Connection& conn, std::string_view space,
                                                               std::string_view case_id) {
    std::vector<CurrentExecutionReport> out;
    auto r = home_board::detail::each_row(
        conn, kRunVersionsSql,
        [&](const db::Statement& st) {
            out.push_back(CurrentExecutionReport{st.column_text(0), st.column_int64(1), st.column_text(2),
                                                 st.column_text(3), st.column_optional_text(4), st.column_int64(5)});
        },
        space, case_id, execution_ledgers::kExecutionWorkReportTitle);
    if (!r) return std::unexpected(r.error());
    return out;
}

// The shared part of two receipt queries. Callers put their SELECT in front and append AND terms;
// ?1 is the space, ?2 the case and ?3 the document, so their own parameters start at ?4. A receipt
// counts only if its JSON names the same case and document as its row and states that the source
// appendix is valid.
constexpr std::string_view kReceiptJoin = R"SQL(
FROM workbench_audit_events e
JOIN workbench_documents d ON d.id = e.subject_id AND d.data_space_id = e.data_space_id
     AND d.workspace_id = e.workspace_id
JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id AND w.case_id = ?2
     AND w.archived_at IS NULL
WHERE e.data_space_id = ?1 AND e.subject_kind = 'document' AND e.subject_id = ?3
  AND e.action = 'execution_report_receipt' AND json_valid(e.detail_json)
  AND json_extract(e.detail_json, '$.schema') = 'execution_report_receipt/v1'
  AND json_extract(e.detail_json, '$.kind') = 'execution_report'
  AND json_extract(e.detail_json, '$.caseFileId') = ?2 AND json_extract(e.detail_json, '$.documentId') = ?3
  AND json_extract(e.detail_json, '$.sourceAppendixValid') = 1)SQL";

// Gives one entry for each receipt that names this version together with the run and session that
// wrote it. An empty list means there is no such receipt, while an entry without a value means a
// receipt that states no correction status. The look-back treats these two cases differently, so
// they must not be merged.
db::DbResult<std::vector<std::optional<std::string>>> receipt_statuses(db::Connection& conn, std::string_view space,
                                                                      std::string_view case_id,
                                                                      std::string_view document_id, int64_t version) {
    std::vector<std::optional<std::string>> out;
    auto r = home_board::detail::each_row(
        conn,
        "SELECT json_extract(e.detail_json, '$.correctionProjectionStatus') " + std::string(kReceiptJoin) +
            " AND EXISTS (SELECT 1 FROM workbench_document_versions v WHERE v.document_id = ?3 AND v.version = ?4 "
            "AND v.source_run_id IS NOT NULL AND v.source_session_id IS NOT NULL "
            "AND json_extract(e.detail_json, '$.documentVersion') = v.version "
            "AND json_extract(e.detail_json, '$.runId') = v.source_run_id "
            "AND json_extract(e.detail_json, '$.sessionId') = v.source_session_id)",
        [&](const db::Statement& st) { out.push_back(st.column_optional_text(0)); }, space, case_id, document_id,
        version);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace

// ---- identities and texts ---------------------------------------------------------

std::string truncate_deadline_text(std::string_view text) {
    // Counts Unicode scalars, not bytes, so a Chinese character is not cut in half. A text of 40
    // scalars stays whole; one of 41 becomes its first 40 plus the ellipsis. The result goes into
    // stored titles, so another limit would break title comparisons with existing reminders.
    if (core::count_scalars(text) <= 40) return std::string(text);
    return std::string(core::prefix_scalars(text, 40)) + "…";
}

// Adds a mark for display only; the candidate keeps its plain title for comparisons. A preserved
// deadline with a known source version is shown as still to be checked, one without a version as a
// historical reminder whose row may be gone. A current deadline is returned unmarked.
std::string shown_execution_deadline_title(const ExecutionDeadlineCandidate& candidate, std::string_view title) {
    if (!candidate.preserved_under_version) return std::string(title);
    return (candidate.source_document_version ? "待核对 · " : "历史提醒 · 待核对，可能已删除 · ") + std::string(title);
}

// Equal texts match at any length, but containment needs at least four scalars on both sides,
// since a short word occurs in too many items. So "付款" does not match "付款通知", while "提交财产线索"
// matches "向法院提交财产线索". Empty text matches nothing, not even another empty text.
bool deadline_texts_match(std::string_view a, std::string_view b) {
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    if (core::count_scalars(a) < 4 || core::count_scalars(b) < 4) return false;
    return a.find(b) != std::string_view::npos || b.find(a) != std::string_view::npos;
}

// The hash covers the whole trimmed item, not the shortened title, so two long items with the same
// first 40 scalars still get different references. White space around the item does not change the
// result.
std::string report_row_sha256_ref(std::string_view document_id, std::string_view section, size_t index,
                                  std::string_view item) {
    return std::string(document_id) + ":" + std::string(section) + ":" + std::to_string(index) + ":sha256-v1:" +
           core::sha256_hex(core::trim(item));
}

// Pins the row to one report version, giving for example
// D:progress:2:sha256-v1:<hash>:version-v2:7. The same row in version 8 has another reference even
// if nothing in it changed, which is why completions have to be carried over.
std::string report_row_version_ref(std::string_view document_id, std::string_view section, size_t index,
                                   std::string_view item, int64_t version) {
    return report_row_sha256_ref(document_id, section, index, item) + ":version-v2:" + std::to_string(version);
}

// Reads from the right, so a document id may itself contain colons. For
// a:b:progress:2:sha256-v1:h:version-v2:7 it takes version 7, cuts at the hash mark to
// a:b:progress:2, takes index 2, and splits the rest into section progress and document a:b. The
// hash is neither checked nor returned, and the section can be any text; callers who need more
// build the reference again and compare.
std::optional<ReportRowVersionRef> parse_report_row_version_ref(std::string_view text) {
    const size_t v = text.rfind(":version-v2:");
    if (v == std::string_view::npos) return std::nullopt;
    const std::string_view version_text = text.substr(v + std::string_view(":version-v2:").size());
    std::string_view left = text.substr(0, v);
    const size_t d = left.rfind(":sha256-v1:");
    if (d == std::string_view::npos) return std::nullopt;
    left = left.substr(0, d);
    const size_t i = left.rfind(':');
    if (i == std::string_view::npos) return std::nullopt;
    const std::string_view index_text = left.substr(i + 1);
    left = left.substr(0, i);
    const size_t s = left.rfind(':');
    if (s == std::string_view::npos) return std::nullopt;
    // At most 18 digits are accepted, which fits a signed 64-bit integer, so the stoull and stoll
    // calls below cannot throw. The sign is taken off before the count and is allowed for the
    // version only.
    auto digits = [](std::string_view t, bool sign) {
        if (sign && !t.empty() && (t[0] == '-' || t[0] == '+')) t.remove_prefix(1);
        return !t.empty() && t.size() <= 18 && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(index_text, false) || !digits(version_text, true)) return std::nullopt;
    ReportRowVersionRef out;
    out.document_id = std::string(left.substr(0, s));
    out.section = std::string(left.substr(s + 1));
    out.index = std::stoull(std::string(index_text));
    out.version = std::stoll(std::string(version_text));
    return out;
}

// The text must parse and must also be a key that date_key_days can count, so the returned value
// serves for day arithmetic as well as for string comparison with due_local_date. Surrounding
// white space is ignored and anything unreadable gives none.
std::optional<std::string> parse_report_date(std::string_view text) {
    auto d = home_board::parse_local_datetime_text(core::trim(text));
    if (!d || !home_board::date_key_days(*d)) return std::nullopt;
    return d;
}

// ---- the report --------------------------------------------------------------------

db::DbResult<std::optional<CurrentExecutionReport>> load_current_execution_report(db::Connection& conn,
                                                                                 std::string_view space,
                                                                                 std::string_view case_id) {
    auto versions = run_versions(conn, space, case_id);
    if (!versions) return std::unexpected(versions.error());
    if (versions->empty()) return std::optional<CurrentExecutionReport>{};
    CurrentExecutionReport report = std::move(versions->front());
    // When the newest run-written version is not the document's current one, the case has no
    // current report for this purpose: if the run wrote version 4 and the document now stands at
    // 5, the answer is none. The session id is required because the receipt below is matched by
    // it.
    if (report.version != report.current_version || !report.source_session_id)
        return std::optional<CurrentExecutionReport>{};
    // The version also needs a receipt from the same run and session. A receipt with no correction
    // status is accepted, as are saved and partial; any other status leaves the case without a
    // current report.
    auto accepted = exists(
        conn,
        "SELECT 1 " + std::string(kReceiptJoin) +
            " AND json_extract(e.detail_json, '$.documentVersion') = ?4 AND json_extract(e.detail_json, '$.runId') = ?5 "
            "AND json_extract(e.detail_json, '$.sessionId') = ?6 "
            "AND (json_extract(e.detail_json, '$.correctionProjectionStatus') IS NULL "
            "OR json_extract(e.detail_json, '$.correctionProjectionStatus') IN ('saved', 'partial')) LIMIT 1",
        space, case_id, report.document_id, report.version, report.source_run_id, *report.source_session_id);
    if (!accepted) return std::unexpected(accepted.error());
    if (!*accepted) return std::optional<CurrentExecutionReport>{};
    return std::optional<CurrentExecutionReport>(std::move(report));
}

// Checks the raw lines, stricter than reading the rows needs to be: one heading for the section,
// one unbroken table under it and the right number of cells in each line. A single deviation makes
// the section unconfirmed, which sends the caller to earlier versions. The header is counted by
// its cells only; its words are not compared here.
bool section_table_is_strict(std::string_view body, std::string_view section) {
    const auto shape = shape_of(section);
    if (!shape) return false;
    const auto lines = body_lines(body);
    size_t heading = lines.size();
    for (size_t i = 0; i < lines.size(); ++i)
        if (is_section_heading(lines[i], shape->first_words, shape->second_words)) {
            // The value lines.size() stands for "no heading yet". A second heading of the same
            // section makes it unclear which table counts, so the section is refused.
            if (heading != lines.size()) return false;
            heading = i;
        }
    if (heading == lines.size()) return false;
    bool header = false, separator = false, data = false, ended = false;
    for (size_t i = heading + 1; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        if (is_section_heading(line, "", "")) break;  // the next heading of level 1 or 2
        // Blank lines before the first data row are skipped. After data they close the table, and
        // any further text before the next heading then fails the check, be it a second table or a
        // closing remark.
        if (core::trim(line).empty()) {
            if (data) ended = true;
            continue;
        }
        if (ended) return false;
        const auto cells = split_report_table_row(line);
        // Prose between the table lines also ends here, as it does not split into cells of the
        // expected number.
        if (!cells || cells->size() != shape->columns.size()) return false;
        if (!header) {
            header = true;
            continue;
        }
        // A separator line has only dashes in each cell, at least three, after colons at either
        // end are taken off. So ":---:" counts, while "--" does not and is treated as data. One
        // ordinary cell is enough to make the line a data row.
        bool is_sep = true;
        for (const auto& c : *cells) {
            std::string_view t = core::trim(c);
            while (!t.empty() && t.front() == ':') t.remove_prefix(1);
            while (!t.empty() && t.back() == ':') t.remove_suffix(1);
            is_sep = is_sep && t.size() >= 3 && t.find_first_not_of('-') == std::string_view::npos;
        }
        if (is_sep) {
            // A separator may come once and only before the data. A second one, or one among the
            // rows, suggests two tables run together.
            if (separator || data) return false;
            separator = true;
            continue;
        }
        data = true;
        if (core::trim((*cells)[shape->item_cell]).empty()) return false;
        if (section == "next_step") {
            if (core::trim((*cells)[1]).empty()) return false;
            if ((*cells)[1] == "期限提醒" && !parse_report_date((*cells)[2])) return false;
        }
    }
    // A header alone passes, so an empty table can be confirmed as a section without rows. A
    // section with a heading and no table fails.
    return header;
}

// Finds the raw text of the line behind a parsed row, so that two report versions can be compared
// byte for byte. It answers only when the match is unambiguous: the row must stand at the given
// index, occur once in the section and come from one line. None means "not proven", and callers
// then refuse to treat two rows as the same.
std::optional<std::string> locate_row_line(std::string_view body, std::string_view section, size_t index,
                                           const Json& row) {
    // Bodies above a million bytes are not searched, and the loop below gives up after 1024 table
    // lines, because each tried line costs a parser run of its own.
    if (body.size() > 1'000'000) return std::nullopt;
    const auto shape = shape_of(section);
    if (!shape) return std::nullopt;
    const auto parsed = parse_execution_report_sections(body);
    if (parsed.section_errors.contains(std::string(section))) return std::nullopt;
    const auto wanted = normalized_row(row, section);
    if (!wanted) return std::nullopt;
    const auto rows = parsed_rows(parsed, section);
    // The bound is tested before the access. The row at the index must equal the wanted one, so an
    // index from another version cannot point at a different row unnoticed.
    if (index >= rows.size() || rows[index] != *wanted) return std::nullopt;
    // Two identical rows cannot be told apart by content, so neither is located.
    if (std::count(rows.begin(), rows.end(), *wanted) != 1) return std::nullopt;
    std::string header = "| ";
    for (size_t i = 0; i < shape->columns.size(); ++i) header += std::string(i ? " | " : "") + std::string(shape->columns[i]);
    header += " |";
    std::optional<std::string> found;
    size_t tried = 0;
    for (const std::string_view line : body_lines(body)) {
        if (!core::trim(line).starts_with("|")) continue;
        if (++tried > 1024) return std::nullopt;
        // Each table line is put alone under the section's heading and header and parsed again.
        // The parser itself thus decides which line yields the wanted row, and its cell rules need
        // no second copy here. Header, separator and foreign rows drop out because they do not
        // give exactly that one row.
        const std::string doc = std::string(shape->heading) + "\n" + header + "\n" + std::string(line) + "\n";
        const auto one = parsed_rows(parse_execution_report_sections(doc), section);
        if (one.size() != 1 || one[0] != *wanted) continue;
        // The search covers the table lines of the whole body, so a copy of the line outside the
        // section also makes the place ambiguous.
        if (found) return std::nullopt;
        found = std::string(line);
    }
    return found;
}

// The rows come from the body in every case; confirmed says whether they may be relied on. That
// takes a strict table, no parser complaint that matters for the section, and stored rows equal to
// the parsed ones in number, order and content. An unconfirmed result still carries its rows, so
// callers must look at the flag.
db::DbResult<ReportSectionRead> read_execution_report_section(db::Connection& conn, std::string_view space,
                                                              std::string_view case_id, std::string_view document_id,
                                                              int64_t version, std::string_view body,
                                                              std::string_view section) {
    const auto parsed = parse_execution_report_sections(body);
    bool clean = section_table_is_strict(body, section) && !parsed.section_errors.contains(std::string(section));
    if (section == "progress") {
        clean = clean && !parsed.counts.contains("progress_due_on_invalid") &&
                !parsed.counts.contains("progress_extra_columns");
    } else if (section == "next_step") {
        clean = clean && !parsed.counts.contains("next_step_extra_columns");
        // The date is tested again on the parsed rows with the kind trimmed. A reminder whose date
        // is present but unreadable spoils the whole section, because skipping it quietly would
        // lose a deadline.
        for (const auto& r : parsed.next_steps)
            if (core::trim(r.kind) == "期限提醒" && r.suggested_deadline &&
                !core::trim(*r.suggested_deadline).empty() && !parse_report_date(*r.suggested_deadline))
                clean = false;
    } else {
        clean = false;
    }
    ReportSectionRead out;
    out.rows = parsed_rows(parsed, section);
    std::vector<Json> stored;
    bool stored_ok = true;
    auto r = home_board::detail::each_row(
        conn,
        "SELECT ordinal, payload_json FROM execution_report_section_rows WHERE data_space_id = ? AND "
        "case_file_id = ? AND document_id = ? AND document_version = ? AND section = ? ORDER BY ordinal",
        [&](const db::Statement& st) {
            // The row callback cannot stop the query, so after the first bad row the rest are
            // passed over and the flag decides at the end.
            if (!stored_ok) return;
            core::JsonReadOptions strict;
            // With a repeated key it would be open which value counts, so such a payload is
            // refused.
            strict.duplicate_keys = core::DuplicateKeys::Refuse;
            const auto payload = core::parse_json(st.column_text(1), strict);
            std::optional<Json> row;
            // Ordinals must run 0, 1, 2 without a gap, since they stand for the row's position.
            // With stored ordinals 0, 1 and 3 the third row meets a list of size 2 and fails, and
            // the section stays unconfirmed.
            if (st.column_int64(0) == static_cast<int64_t>(stored.size()) && payload && payload->is_object() &&
                only_section_keys(*payload, section))
                row = normalized_row(*payload, section);
            if (!row) {
                stored_ok = false;
                return;
            }
            stored.push_back(std::move(*row));
        },
        space, case_id, document_id, version, section);
    if (!r) return std::unexpected(r.error());
    // Two empty lists are equal, so a strict table without rows and without stored rows counts as
    // confirmed.
    out.confirmed = clean && stored_ok && stored == out.rows;
    return out;
}

// ---- earlier versions ----------------------------------------------------------------

db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_preserved_execution_deadlines(
    db::Connection& conn, std::string_view space, std::string_view case_id, std::string_view case_title,
    const std::vector<ExecutionDeadlineCandidate>& candidates) {
    // For each section the current version cannot confirm, this walks back through earlier
    // versions and returns the active reminders whose rows it finds there, marked as preserved.
    // Nothing is written. Without an accepted current report the list is empty. The candidates
    // argument holds deadlines of the current report and serves only to recognize reminders that
    // have moved to a new reference.
    std::vector<ExecutionDeadlineCandidate> out;
    auto report = load_current_execution_report(conn, space, case_id);
    if (!report) return std::unexpected(report.error());
    if (!*report) return out;
    const CurrentExecutionReport& current = **report;
    const std::string prefix = current.document_id + ":";
    std::set<std::string> existing, emitted;
    // The prefix is compared with substr and not LIKE, so a wildcard character in a document id
    // has no effect. The set is read once and answers the legacy questions for both sections.
    auto read_refs = home_board::detail::each_row(
        conn,
        "SELECT source_ref FROM reminder_feed WHERE data_space_id = ? AND case_file_id = ? AND "
        "source_kind = 'execution_report' AND kind = 'execution_deadline' AND status = 'active' AND "
        "substr(source_ref, 1, length(?)) = ?",
        [&](const db::Statement& st) { existing.insert(st.column_text(0)); }, space, case_id, prefix, prefix);
    if (!read_refs) return std::unexpected(read_refs.error());
    // Filled when the first unconfirmed section needs it and then shared by the other. The
    // optional separates "not read yet" from "there are no older versions".
    std::optional<std::vector<int64_t>> older;

    for (const std::string_view section : {std::string_view("progress"), std::string_view("next_step")}) {
        auto now_read = read_execution_report_section(conn, space, case_id, current.document_id, current.version,
                                                      current.body, section);
        if (!now_read) return std::unexpected(now_read.error());
        // A confirmed section speaks for itself: a reminder whose row is missing from it is really
        // gone and must not be revived from an older version.
        if (now_read->confirmed) continue;
        if (!older) {
            older.emplace();
            auto r = each_row(
                conn,
                "SELECT version FROM workbench_document_versions WHERE document_id = ? AND version < ? "
                "ORDER BY version DESC",
                [&](const db::Statement& st) { older->push_back(st.column_int64(0)); }, current.document_id,
                current.version);
            if (!r) return std::unexpected(r.error());
        }
        const std::string section_prefix = current.document_id + ":" + std::string(section) + ":";
        // True when an active reminder of this section still has a reference without a version.
        // Such a reference does not tell which version it came from, so the walk has to go on past
        // the first usable version.
        bool legacy = false;
        for (const auto& ref : existing)
            legacy = legacy || (ref.starts_with(section_prefix) &&
                                ref.substr(section_prefix.size()).find(":version-v2:") == std::string::npos);
        // Version-pinned reminders are taken only from the newest earlier version that qualifies.
        // Versions behind it are searched for legacy references alone.
        bool first_qualifying = true;
        for (const int64_t version : *older) {
            auto statuses = receipt_statuses(conn, space, case_id, current.document_id, version);
            if (!statuses) return std::unexpected(statuses.error());
            bool acceptable = false, corrected = false;
            // A receipt without a status makes the version acceptable but not corrected; saved or
            // partial makes it both. With no receipt at all both stay false and the version is
            // passed over.
            for (const auto& s : *statuses) {
                acceptable = acceptable || !s || *s == "saved" || *s == "partial";
                corrected = corrected || (s && (*s == "saved" || *s == "partial"));
            }
            if (!acceptable) continue;
            std::optional<std::string> body;
            auto b = each_row(
                conn, "SELECT body FROM workbench_document_versions WHERE document_id = ? AND version = ?",
                [&](const db::Statement& st) { body = st.column_text(0); }, current.document_id, version);
            if (!b) return std::unexpected(b.error());
            if (!body) continue;
            auto earlier = read_execution_report_section(conn, space, case_id, current.document_id, version, *body,
                                                         section);
            if (!earlier) return std::unexpected(earlier.error());
            // An empty section ends the search only if a correction was saved. An earlier version
            // that is confirmed, empty and lacks a correction status says too little, so the walk
            // goes on to the next older one.
            if (!earlier->confirmed || (earlier->rows.empty() && !corrected)) continue;

            for (size_t index = 0; index < earlier->rows.size(); ++index) {
                const Json& row = earlier->rows[index];
                const auto dr = deadline_row(row, section);
                if (!dr) continue;
                const std::string title = std::string(title_prefix(section)) + truncate_deadline_text(dr->item);
                // The first legacy form names only the position, for example D:progress:2; the
                // form on the next line adds the hash of the item. Neither says which version it
                // belongs to.
                const std::string plain = current.document_id + ":" + std::string(section) + ":" + std::to_string(index);
                const std::string sha = report_row_sha256_ref(current.document_id, section, index, dr->item);
                // Setting preserved_under_version is what keeps these deadlines from being
                // completed, since execution_deadline_is_current refuses them. The source version
                // stays empty for legacy references, and the shown title depends on that
                // difference.
                auto preserved = [&](std::string ref, std::string t, std::optional<int64_t> source_version) {
                    ExecutionDeadlineCandidate c;
                    c.source_document_version = source_version;
                    c.preserved_under_version = current.version;
                    c.case_file_id = std::string(case_id);
                    c.case_title = std::string(case_title);
                    c.due_local_date = dr->due;
                    c.title = std::move(t);
                    c.source_ref = std::move(ref);
                    c.source_kind = "execution_report";
                    c.deadline_origin = section == "progress" ? "report_progress" : "report_next_step";
                    out.push_back(std::move(c));
                };
                // The position alone could point at a different row by now, so the reminder must
                // also carry the title and due date this row would have produced. Only then is it
                // tied to the row of this older version.
                if (existing.contains(plain) || existing.contains(sha)) {
                    std::vector<std::pair<std::string, std::string>> found;
                    auto r = each_row(
                        conn,
                        "SELECT source_ref, title FROM reminder_feed WHERE data_space_id = ? AND case_file_id = ? AND "
                        "source_kind = 'execution_report' AND kind = 'execution_deadline' AND status = 'active' AND "
                        "source_ref IN (?, ?) AND title = ? AND due_local_date = ? AND due_at_utc IS NULL AND "
                        "timezone = 'Asia/Shanghai' AND temporal_precision = 'date_only'",
                        [&](const db::Statement& st) { found.emplace_back(st.column_text(0), st.column_text(1)); },
                        space, case_id, plain, sha, title, dr->due);
                    if (!r) return std::unexpected(r.error());
                    for (auto& [ref, t] : found)
                        if (emitted.insert(ref).second) preserved(ref, t, std::nullopt);
                }
                if (!first_qualifying) continue;
                const std::string versioned = report_row_version_ref(current.document_id, section, index, dr->item, version);
                std::optional<std::string> reminder_title;
                // The title is not compared here because the reference already holds the hash of
                // the item and the version. The stored title is taken over as it stands.
                auto r = each_row(
                    conn,
                    "SELECT id, title FROM reminder_feed WHERE data_space_id = ? AND case_file_id = ? AND "
                    "source_kind = 'execution_report' AND source_ref = ? AND kind = 'execution_deadline' AND "
                    "status = 'active' AND due_local_date = ? AND due_at_utc IS NULL AND temporal_precision = 'date_only'",
                    [&](const db::Statement& st) { reminder_title = st.column_text(1); }, space, case_id, versioned,
                    dr->due);
                if (!r) return std::unexpected(r.error());
                if (!reminder_title) continue;
                // Has the reminder moved to a row of the current report?
                bool moved = false;
                // Without candidates there is nothing the reminder could have moved to, so the
                // costly line search is left out and each reminder found is preserved. The loop
                // below also needs the old line: if it cannot be located, a move cannot be proven.
                const auto old_line = candidates.empty() ? std::nullopt : locate_row_line(*body, section, index, row);
                for (size_t ci = 0; old_line && !moved && ci < now_read->rows.size(); ++ci) {
                    const Json& cur = now_read->rows[ci];
                    const auto item = cur.find("item");
                    if (item == cur.end() || !item->is_string()) continue;
                    const std::string cur_ref = report_row_version_ref(current.document_id, section, ci,
                                                                       item->get_ref<const std::string&>(), current.version);
                    // The current row must have a regular candidate with the same due date.
                    // Candidates that are themselves preserved do not count, or one uncertain row
                    // would vouch for another.
                    const auto cand = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) {
                        return c.case_file_id == case_id && c.source_ref == cur_ref && c.due_local_date == dr->due &&
                               !c.preserved_under_version;
                    });
                    if (cand == candidates.end()) continue;
                    std::optional<Json> stored;
                    auto s = each_row(
                        conn,
                        "SELECT payload_json FROM execution_report_section_rows WHERE data_space_id = ? AND "
                        "case_file_id = ? AND document_id = ? AND document_version = ? AND section = ? AND ordinal = ?",
                        [&](const db::Statement& st) {
                            if (auto p = core::parse_json(st.column_text(0))) stored = normalized_row(*p, section);
                        },
                        space, case_id, current.document_id, current.version, section, static_cast<int64_t>(ci));
                    if (!s) return std::unexpected(s.error());
                    // The section as a whole is unconfirmed, so this single row must at least
                    // agree with its own stored payload before it can take over the reminder.
                    if (!stored || *stored != cur) continue;
                    // Stays true when no feed row uses the new reference. If one does, it must be
                    // an execution deadline of this case; otherwise the reference is taken and the
                    // row cannot be the target.
                    bool free_ref = true;
                    auto k = each_row(
                        conn,
                        "SELECT case_file_id, kind FROM reminder_feed WHERE data_space_id = ? AND "
                        "source_kind = 'execution_report' AND source_ref = ?",
                        [&](const db::Statement& st) {
                            free_ref = free_ref && st.column_text(0) == case_id && st.column_text(1) == "execution_deadline";
                        },
                        space, cur_ref);
                    if (!k) return std::unexpected(k.error());
                    if (!free_ref) continue;
                    const auto new_line = locate_row_line(current.body, section, ci, cur);
                    // Row content is not enough: the raw table line must be identical in both
                    // versions, while its position may have changed.
                    moved = new_line && *new_line == *old_line;
                }
                if (!moved && emitted.insert(versioned).second) preserved(versioned, *reminder_title, version);
            }
            // Without legacy references one qualifying version settles the section.
            if (!legacy) break;
            first_qualifying = false;
        }
    }
    return out;
}

// ---- the deadlines ------------------------------------------------------------------

db::DbResult<std::vector<ExecutionDeadlineCandidate>> collect_execution_deadlines(
    const db::V5Database& database, std::string_view space, const std::optional<std::string>& case_id,
    std::string_view today) {
    // This one connection serves the whole collection, including the calls per case, and goes back
    // when the function returns.
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error());
    db::Connection& c = conn->get();
    const auto today_days = home_board::date_key_days(today);
    // The age limit holds only when all cases are listed. A due date exactly 30 days back stays:
    // with today as day 1000, day 970 is kept and day 969 dropped. Asking for a single case
    // switches the limit off, as does a value of today that cannot be read.
    auto too_old = [&](const std::string& due) {
        if (case_id || !today_days) return false;
        const auto d = home_board::date_key_days(due);
        return d && *d < *today_days - 30;
    };
    std::vector<ExecutionDeadlineCandidate> out;

    // An entry that a later one of the same case supersedes is left out, even if the later one has
    // no due date. An absent case id is bound as NULL and selects all cases of the space.
    auto events = home_board::detail::each_row(
        c,
        "SELECT e.id, e.case_file_id, f.title, e.label, e.due_on FROM execution_progress_events e "
        "JOIN case_files f ON f.id = e.case_file_id AND f.data_space_id = e.data_space_id AND f.archived_at IS NULL "
        "WHERE e.data_space_id = ?1 AND e.due_on IS NOT NULL AND (?2 IS NULL OR e.case_file_id = ?2) "
        "AND NOT EXISTS (SELECT 1 FROM execution_progress_events s WHERE s.data_space_id = e.data_space_id "
        "AND s.case_file_id = e.case_file_id AND s.supersedes_event_id = e.id)",
        [&](const db::Statement& st) {
            const auto due = parse_report_date(st.column_text(4));
            const std::string text = truncate_deadline_text(core::trim(st.column_text(3)));
            if (!due || too_old(*due) || text.empty()) return;
            // Progress events have no report version, so both version fields stay empty and the
            // event id alone is the reference.
            out.push_back(ExecutionDeadlineCandidate{std::nullopt, std::nullopt, st.column_text(1), st.column_text(2),
                                                     *due, "执行到期 · " + text, st.column_text(0),
                                                     "execution_progress", "manual"});
        },
        space, case_id);
    if (!events) return std::unexpected(events.error());

    // The cases are gathered first, so the queries of the loop below do not run inside this one.
    std::vector<std::pair<std::string, std::string>> cases;
    auto read_cases = each_row(
        c, "SELECT id, title FROM case_files WHERE data_space_id = ?1 AND archived_at IS NULL AND (?2 IS NULL OR id = ?2)",
        [&](const db::Statement& st) { cases.emplace_back(st.column_text(0), st.column_text(1)); }, space, case_id);
    if (!read_cases) return std::unexpected(read_cases.error());

    for (const auto& [id, title] : cases) {
        const auto enforcement = workbench_messages::is_enforcement_case(c, space, id);
        // A failed check skips the case just as a negative answer does, so one such case does not
        // empty the whole list.
        if (!enforcement || !*enforcement) continue;
        // On the connection held here: a second one from a busy pool would wait.
        const auto latest = execution_ledgers::latest_execution_report_version_on(c, space, id);
        // A case without a report, or whose report cannot be read, adds no rows here but still
        // goes through the look-back below.
        if (latest && *latest) {
            const auto rows = load_execution_report_rows(c, space, id, (*latest)->document_id, (*latest)->version);
            if (rows) {
                std::vector<ExecutionDeadlineCandidate> progress, next;
                // The index is the row's place in the full section, counted before any row is
                // skipped. If rows 0 and 2 yield deadlines, their references say 0 and 2; items_of
                // and the carry-over both rely on that. The reference gets the untruncated item,
                // the title the shortened one.
                auto add = [&](std::vector<ExecutionDeadlineCandidate>& to, std::string_view section, size_t index,
                               const std::string& item, const std::optional<std::string>& date) {
                    if (!date) return;
                    const auto due = parse_report_date(*date);
                    const std::string text = truncate_deadline_text(core::trim(item));
                    if (!due || too_old(*due) || text.empty()) return;
                    to.push_back(ExecutionDeadlineCandidate{
                        (*latest)->version, std::nullopt, id, title, *due, std::string(title_prefix(section)) + text,
                        report_row_version_ref((*latest)->document_id, section, index, item, (*latest)->version),
                        "execution_report", section == "progress" ? "report_progress" : "report_next_step"});
                };
                for (size_t i = 0; i < rows->progress.size(); ++i)
                    add(progress, "progress", i, rows->progress[i].item, rows->progress[i].due_on);
                for (size_t i = 0; i < rows->next_steps.size(); ++i)
                    if (core::trim(rows->next_steps[i].kind) == "期限提醒")
                        add(next, "next_step", i, rows->next_steps[i].item, rows->next_steps[i].suggested_deadline);
                // Expects a candidate made by add from these same rows. That is why the parsed
                // reference is used without a test and its index without a bounds check; a
                // preserved candidate must not be passed in.
                const auto items_of = [&](const ExecutionDeadlineCandidate& cand, bool is_progress) {
                    // The whole trimmed item, white space removed, from the row itself.
                    const auto ref = parse_report_row_version_ref(cand.source_ref);
                    const std::string& item = is_progress ? rows->progress[ref->index].item : rows->next_steps[ref->index].item;
                    std::string out;
                    const std::string_view t = core::trim(item);
                    for (size_t p = 0; p < t.size();) {
                        // Walks by decoded characters, so Unicode spaces between words go as well
                        // as ASCII ones, and "提交 材料" compares equal to "提交材料".
                        const auto step = core::decode_utf8_at(t, p);
                        if (!core::is_unicode_whitespace(step.scalar)) out.append(t.substr(p, step.length));
                        p += step.length;
                    }
                    return out;
                };
                // When a next step has the same due date and a matching text, the progress row is
                // dropped and the next step stays, so one obligation does not appear twice. The
                // full items are compared because shortened titles could hide a difference.
                for (auto& p : progress) {
                    const std::string pt = items_of(p, true);
                    const bool repeated = std::any_of(next.begin(), next.end(), [&](const auto& n) {
                        return n.due_local_date == p.due_local_date && deadline_texts_match(pt, items_of(n, false));
                    });
                    if (!repeated) out.push_back(std::move(p));
                }
                // The next steps may be moved out only now: the loop above compares each progress
                // row with all of them.
                for (auto& n : next) out.push_back(std::move(n));
            }
        }
        // The empty candidate list means no check for moved reminders here, so a reminder can be
        // returned as preserved beside the current row that took its place.
        auto preserved = collect_preserved_execution_deadlines(c, space, id, title, {});
        if (!preserved) return std::unexpected(preserved.error());
        for (auto& p : *preserved) {
            // A date that no longer parses is kept, since its age is unknown. An error of the
            // look-back, unlike a failed report read, ends the whole collection.
            const auto due = parse_report_date(p.due_local_date);
            if (due && too_old(*due)) continue;
            out.push_back(std::move(p));
        }
    }
    // Earliest due date first; reference and case id settle equal dates, so the order does not
    // depend on how the rows were gathered.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return std::tie(a.due_local_date, a.source_ref, a.case_file_id) <
               std::tie(b.due_local_date, b.source_ref, b.case_file_id);
    });
    return out;
}

namespace {

// The progress events of a case that still stand: not superseded by a later
// entry, their case not archived.
constexpr std::string_view kStandingProgressEvents =
    "SELECT e.id, e.due_on FROM execution_progress_events e JOIN case_files f ON f.id = e.case_file_id "
    "AND f.data_space_id = e.data_space_id AND f.archived_at IS NULL WHERE e.data_space_id = ?1 AND "
    "e.case_file_id = ?2 AND NOT EXISTS (SELECT 1 FROM execution_progress_events s WHERE "
    "s.data_space_id = e.data_space_id AND s.case_file_id = e.case_file_id AND s.supersedes_event_id = e.id)";

}  // namespace

// Maps the id of each standing event to its due date in normalized form. An event whose date does
// not parse is missing from the map, just as it is missing from the collected deadlines.
db::DbResult<std::unordered_map<std::string, std::string>> current_progress_due_dates(db::Connection& conn,
                                                                                      std::string_view space,
                                                                                      std::string_view case_id) {
    std::unordered_map<std::string, std::string> out;
    auto r = home_board::detail::each_row(
        conn, std::string(kStandingProgressEvents) + " AND e.due_on IS NOT NULL",
        [&](const db::Statement& st) {
            if (auto due = parse_report_date(st.column_text(1))) out.emplace(st.column_text(0), std::move(*due));
        },
        space, case_id);
    if (!r) return std::unexpected(r.error());
    return out;
}

// Asks the database again whether a collected deadline still holds; complete_execution_deadline
// calls it inside its write transaction for that reason. A preserved deadline is refused before
// any query.
db::DbResult<bool> execution_deadline_is_current(db::Connection& conn, std::string_view space,
                                                 const ExecutionDeadlineCandidate& candidate) {
    if (candidate.preserved_under_version) return false;
    if (candidate.source_kind == "execution_progress") {
        // Stays empty when the event is gone, superseded, archived with its case or without a
        // date, and the answer is then false. A date changed since the collection fails the
        // comparison.
        std::optional<std::string> due;
        auto r = home_board::detail::each_row(
            conn, std::string(kStandingProgressEvents) + " AND e.id = ?3",
            [&](const db::Statement& st) {
                if (auto text = st.column_optional_text(1)) due = parse_report_date(*text);
            },
            space, candidate.case_file_id, candidate.source_ref);
        if (!r) return std::unexpected(r.error());
        return due && *due == candidate.due_local_date;
    }
    auto versions = run_versions(conn, space, candidate.case_file_id);
    if (!versions) return std::unexpected(versions.error());
    if (versions->empty()) return false;
    const auto& newest = versions->front();
    // An absent source version equals no number, so such a candidate fails here. The colon after
    // the document id matters: without it, document D1 would also accept references of D10.
    return candidate.source_document_version == newest.version &&
           candidate.source_ref.starts_with(newest.document_id + ":");
}

// ---- carrying a completion over ----------------------------------------------------------

namespace {

// The due date is the raw text of the row, possibly unreadable, and is parsed when compared. The
// payload is kept whole so that two versions of a row can be compared in all their fields.
struct Entry {
    std::string text;
    std::optional<std::string> due;
    Json value;
};

// A next step of another kind becomes an entry without a due date instead of none. It has to stay
// in the list because the position of each entry is the index in the references.
std::optional<Entry> entry_of(const Json& payload, std::string_view section) {
    if (section == "progress") {
        const auto r = read_progress_row(payload);
        if (!r) return std::nullopt;
        return Entry{r->item, r->due_on, payload};
    }
    const auto r = read_next_step_row(payload);
    if (!r) return std::nullopt;
    return Entry{r->item,
                 core::trim(r->kind) == "期限提醒" ? r->suggested_deadline : std::nullopt, payload};
}

// The due argument must already be in normalized form, as it is compared as text with the parsed
// date. An entry with no date or an unreadable one matches nothing.
bool same_deadline(const Entry& e, std::string_view text, std::string_view due) {
    if (core::trim(e.text) != core::trim(text) || !e.due) return false;
    const auto d = parse_report_date(*e.due);
    return d && *d == due;
}

struct StoredPayload {
    int64_t version, ordinal;
    Json value;
};

// Returns the stored rows of one or two versions, ordered by version and then ordinal; the same
// version may be passed twice. The readable flag turns false if any payload does not parse, while
// the other rows are still returned. Callers must test it, because a dropped row shifts the
// positions of those after it.
db::DbResult<std::vector<StoredPayload>> section_payloads(db::Connection& conn, std::string_view space,
                                                          std::string_view case_id, std::string_view document,
                                                          std::string_view section, int64_t v1, int64_t v2,
                                                          bool& readable) {
    std::vector<StoredPayload> out;
    readable = true;
    auto r = home_board::detail::each_row(
        conn,
        "SELECT document_version, ordinal, payload_json FROM execution_report_section_rows WHERE data_space_id = ? "
        "AND case_file_id = ? AND document_id = ? AND section = ? AND document_version IN (?, ?) "
        "ORDER BY document_version, ordinal",
        [&](const db::Statement& st) {
            auto p = core::parse_json(st.column_text(2));
            if (!p) {
                readable = false;
                return;
            }
            out.push_back(StoredPayload{st.column_int64(0), st.column_int64(1), std::move(*p)});
        },
        space, case_id, document, section, v1, v2);
    if (!r) return std::unexpected(r.error());
    return out;
}

}  // namespace

// Moves a completed reminder to the reference its row has now, so that a new report version does
// not bring a finished deadline back as open. It first tries the legacy reference of the same
// version, then the pinned reference of the version before. The result is the old reference when a
// reminder was moved and empty when the rows could not be proven the same; errors are database
// errors only.
db::DbResult<std::optional<std::string>> carry_over_completed_execution_deadline(
    db::Connection& conn, std::string_view space, const ExecutionDeadlineCandidate& c) {
    using Result = std::optional<std::string>;
    if (c.source_kind != "execution_report" || !c.source_document_version) return Result{};
    const auto ref = parse_report_row_version_ref(c.source_ref);
    if (!ref || ref->version != *c.source_document_version || (ref->section != "progress" && ref->section != "next_step"))
        return Result{};
    // A feed row under the new reference, whatever its status, means there is nothing to carry
    // over.
    auto there = exists(conn, "SELECT 1 FROM reminder_feed WHERE data_space_id = ? AND source_kind = ? AND source_ref = ?",
                        space, c.source_kind, c.source_ref);
    if (!there) return std::unexpected(there.error());
    if (*there) return Result{};
    const std::string section = ref->section;
    // Changes the reference alone and leaves status and completion time as they are. The
    // conditions are repeated in the UPDATE, so a reminder altered since the earlier check is not
    // touched and the result is false. The title parameter is named in both variants to keep the
    // number of bound values the same.
    auto rekey = [&](const std::string& old_ref, bool with_title) -> db::DbResult<bool> {
        auto changed = conn.execute(
            std::string("UPDATE reminder_feed SET source_ref = ?1 WHERE data_space_id = ?2 AND case_file_id = ?3 AND "
                        "source_kind = ?4 AND source_ref = ?5 AND kind = 'execution_deadline' AND status = 'completed' "
                        "AND due_local_date = ?6 AND due_at_utc IS NULL AND temporal_precision = 'date_only' ") +
                (with_title ? "AND title = ?7 AND timezone = 'Asia/Shanghai' " : "AND ?7 IS NOT NULL ") +
                "AND NOT EXISTS (SELECT 1 FROM reminder_feed x WHERE x.data_space_id = ?2 AND x.source_kind = ?4 "
                "AND x.source_ref = ?1)",
            c.source_ref, space, c.case_file_id, c.source_kind, old_ref, c.due_local_date, c.title);
        if (!changed) return std::unexpected(changed.error());
        return *changed == 1;
    };

    // The legacy reference of the same version.
    const std::string legacy = ref->document_id + ":" + section + ":" + std::to_string(ref->index);
    auto legacy_row = exists(
        conn,
        "SELECT 1 FROM reminder_feed WHERE data_space_id = ? AND case_file_id = ? AND source_kind = ? AND "
        "source_ref = ? AND kind = 'execution_deadline' AND status = 'completed' AND title = ? AND "
        "due_local_date = ? AND due_at_utc IS NULL AND timezone = 'Asia/Shanghai' AND temporal_precision = 'date_only'",
        space, c.case_file_id, c.source_kind, legacy, c.title, c.due_local_date);
    if (!legacy_row) return std::unexpected(legacy_row.error());
    if (*legacy_row) {
        bool readable = true;
        auto payloads = section_payloads(conn, space, c.case_file_id, ref->document_id, section, *c.source_document_version,
                                         *c.source_document_version, readable);
        if (!payloads) return std::unexpected(payloads.error());
        // The legacy index is the row's ordinal: it proves nothing when the
        // stored ordinals have a gap.
        std::vector<Entry> entries;
        // An unreadable entry or a gap in the ordinals clears the flag and so blocks the legacy
        // way. With ordinals 0 and 2 the second entry meets a list of size 1 and is refused.
        for (const auto& p : *payloads)
            if (auto e = entry_of(p.value, section); e && p.ordinal == static_cast<int64_t>(entries.size()))
                entries.push_back(std::move(*e));
            else
                readable = false;
        if (readable && ref->index < entries.size()) {
            const Entry& e = entries[ref->index];
            const std::string_view text = core::trim(e.text);
            // Counts the entries with this text and date, the row itself included. Exactly one is
            // required, as a bare position cannot tell two equal deadlines apart.
            size_t same = 0;
            for (const auto& x : entries) same += same_deadline(x, text, c.due_local_date);
            // The old reference has no hash, so the title has to prove the item. It can do so only
            // for items of up to 40 scalars, since a shortened title would agree for any items
            // with the same beginning. Building the versioned reference again then ties the row to
            // the candidate.
            if (!text.empty() && core::count_scalars(text) <= 40 && std::string(title_prefix(section)) + std::string(text) == c.title &&
                report_row_version_ref(ref->document_id, section, ref->index, text, *c.source_document_version) == c.source_ref &&
                same_deadline(e, text, c.due_local_date) && same == 1) {
                auto moved = rekey(legacy, true);
                if (!moved) return std::unexpected(moved.error());
                // If the update changed nothing, control goes on to the second way instead of
                // giving up.
                if (*moved) return Result{legacy};
            }
        }
    }

    // The version-pinned reference of the previous report version.
    auto versions = run_versions(conn, space, c.case_file_id);
    if (!versions) return std::unexpected(versions.error());
    // The second row is the predecessor only if it belongs to the same document; otherwise the
    // versions are not successive states of one report.
    if (versions->size() < 2 || (*versions)[1].document_id != ref->document_id) return Result{};
    const int64_t previous = (*versions)[1].version, current = *c.source_document_version;
    bool readable = true;
    auto payloads = section_payloads(conn, space, c.case_file_id, ref->document_id, section, previous, current, readable);
    if (!payloads) return std::unexpected(payloads.error());
    if (!readable) return Result{};
    std::vector<Entry> before, now;
    // One entry that cannot be read ends the attempt, because leaving it out would shift all later
    // indexes and the rebuilt references with them.
    for (const auto& p : *payloads) {
        auto e = entry_of(p.value, section);
        if (!e) return Result{};
        (p.version == previous ? before : now).push_back(std::move(*e));
    }
    // The row is found by building the reference of each current entry and comparing it with the
    // candidate's, which tests position, item hash and version at once.
    std::optional<size_t> at;
    for (size_t i = 0; i < now.size() && !at; ++i)
        if (report_row_version_ref(ref->document_id, section, i, now[i].text, current) == c.source_ref) at = i;
    if (!at) return Result{};
    const std::string text(core::trim(now[*at].text));
    // Text and due date must single out one row in each version. With two equal deadlines in
    // either of them it is open which one was completed, and nothing is carried over.
    std::vector<size_t> in_before, in_now;
    for (size_t i = 0; i < before.size(); ++i)
        if (same_deadline(before[i], text, c.due_local_date)) in_before.push_back(i);
    for (size_t i = 0; i < now.size(); ++i)
        if (same_deadline(now[i], text, c.due_local_date)) in_now.push_back(i);
    if (in_before.size() != 1 || in_now.size() != 1) return Result{};
    const size_t old_index = in_before[0];
    // The whole payload must agree, not only text and date: a changed status, source or basis
    // makes it a row to look at again. The position may differ, for example index 1 before and 3
    // now.
    if (before[old_index].value != now[*at].value) return Result{};
    const std::string old_ref = report_row_version_ref(ref->document_id, section, old_index, before[old_index].text, previous);
    // Looking for a completed reminder first avoids loading and searching two report bodies when
    // there is nothing to move.
    auto old_row = exists(
        conn,
        "SELECT 1 FROM reminder_feed WHERE data_space_id = ? AND case_file_id = ? AND source_kind = ? AND "
        "source_ref = ? AND kind = 'execution_deadline' AND status = 'completed' AND due_local_date = ? AND "
        "due_at_utc IS NULL AND temporal_precision = 'date_only'",
        space, c.case_file_id, c.source_kind, old_ref, c.due_local_date);
    if (!old_row) return std::unexpected(old_row.error());
    if (!*old_row) return Result{};
    std::optional<std::string> old_body, new_body;
    auto bodies = home_board::detail::each_row(
        conn, "SELECT version, body FROM workbench_document_versions WHERE document_id = ? AND version IN (?, ?)",
        [&](const db::Statement& st) { (st.column_int64(0) == previous ? old_body : new_body) = st.column_text(1); },
        ref->document_id, previous, current);
    if (!bodies) return std::unexpected(bodies.error());
    if (!old_body || !new_body) return Result{};
    // The last proof is that both bodies contain the row in the same raw line. If either line
    // cannot be located unambiguously, the completion stays where it is.
    const auto old_line = locate_row_line(*old_body, section, old_index, before[old_index].value);
    const auto new_line = locate_row_line(*new_body, section, *at, now[*at].value);
    if (!old_line || !new_line || *old_line != *new_line) return Result{};
    // The title need not match here, as the hash in the old reference already stands for the item.
    auto moved = rekey(old_ref, false);
    if (!moved) return std::unexpected(moved.error());
    if (*moved) return Result{old_ref};
    return Result{};
}

// ---- the completion -------------------------------------------------------------------

std::expected<void, std::string> complete_execution_deadline(db::V5Database& database,
                                                             const CompleteExecutionDeadlineInput& in,
                                                             core::SystemTime now) {
    const std::string kChanged = "期限来源已变化，请刷新并核对", kFailed = "办理失败";
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(std::string("执行工作台不可用"));
    // Naming the case switches off the 30-day limit, so a long overdue deadline can still be
    // completed. The collection uses a connection of its own and is over before the write
    // transaction begins.
    auto candidates = collect_execution_deadlines(database, *space, in.case_file_id, home_board::today_in_application_zone(now));
    if (!candidates) return std::unexpected(std::string("读取执行期限失败"));
    const auto it = std::find_if(candidates->begin(), candidates->end(), [&](const ExecutionDeadlineCandidate& c) {
        // All four values come from what the user saw. If one of them differs now, the source has
        // changed and the user is asked to refresh.
        return c.deadline_origin == in.source_kind && c.source_ref == in.source_ref && c.due_local_date == in.due_on &&
               c.source_document_version == in.source_document_version;
    });
    if (it == candidates->end()) return std::unexpected(kChanged);
    const std::string now_text = core::format_rfc3339(now);
    // The list above was read outside this transaction. Taking the write lock at the start keeps
    // other writers out between the repeated check and the update.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return std::unexpected(kFailed);
    auto current = execution_deadline_is_current(txn->conn(), *space, *it);
    if (!current) return std::unexpected(kFailed);
    // Preserved deadlines can be found in the list above but end here with the same message, since
    // their source must be checked first.
    if (!*current) return std::unexpected(kChanged);
    // The feed id alone is not enough: the row must also belong to this case, reference and due
    // date. Retired reminders can be completed too; one already completed does not match, so its
    // first completion time stays.
    auto changed = txn->conn().execute(
        "UPDATE reminder_feed SET status = 'completed', completed_at = ?, updated_at = ? WHERE id = ? AND "
        "data_space_id = ? AND case_file_id = ? AND source_kind = ? AND source_ref = ? AND kind = 'execution_deadline' "
        "AND due_local_date = ? AND status IN ('active', 'retired')",
        now_text, now_text, in.feed_id, *space, in.case_file_id, it->source_kind, it->source_ref, it->due_local_date);
    if (!changed) return std::unexpected(kFailed);
    // No row changed means the reminder was completed meanwhile or the feed id belongs to another
    // deadline. The function leaves without a commit and reports a changed state, not a failure.
    if (*changed != 1) return std::unexpected(std::string("期限状态已变化，请刷新并核对"));
    if (auto c = txn->commit(); !c) return std::unexpected(kFailed);
    return {};
}

}  // namespace qm::execution_deadlines
