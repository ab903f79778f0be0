/*
 * Checks an execution work report for phrases and lead rows the lawyer should correct, and stores
 * and reloads the rows of its three tables. The check searches a rewritten copy of the body for
 * fixed phrases, lets the clause helpers decide whether the words around a hit excuse it, then
 * walks the parsed leads. Storing runs through one template behind three overloads, on a
 * connection whose transaction the caller owns. Loading settles the newest report version first
 * and reads the rows of that version alone.
 */
#include "enforcement/execution_deadlines/report_quality.h"

#include <array>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/home_board/home_dates.h"
#include "enforcement/execution_ledgers/execution_reads.h"

namespace qm::execution_deadlines {

namespace {

// Each phrase is searched for on its own as a plain substring, so near variants need separate
// entries. The order here is also the order of the issues.
constexpr std::array<std::string_view, 8> kForbiddenPhrases = {
    "无财产", "未发现财产", "查无资产", "均无记录", "无可供执行财产", "无可供执行的财产", "无执行价值", "执行不能"};
// The bar and the line break make each table cell a clause of its own, so a negation in one cell
// does not excuse a phrase in the next.
constexpr std::array<std::string_view, 9> kClauseEnds = {"。", "；", ";", "，", ",", "\n", "|", "！", "？"};
constexpr std::array<std::string_view, 13> kNegations = {"不得",   "不能",   "不应",   "不可",     "并非",
                                                         "不等于", "不等同于", "不表示", "不说明", "不构成",
                                                         "不代表", "不意味着", "不足以"};

// Start of the clause that holds `pos`: just after the last clause end
// before it, or the start of the text.
size_t clause_start(std::string_view text, size_t pos) {
    size_t start = 0;
    for (auto end : kClauseEnds) {
        // Only the text before `pos` is searched. In "甲，乙。丙" with `pos` at 丙 (byte 12), the comma
        // gives 6 and the full stop 12, and the larger wins.
        const size_t at = text.substr(0, pos).rfind(end);
        if (at != std::string_view::npos) start = std::max(start, at + end.size());
    }
    return start;
}
// End of the clause that starts at `pos`: the next clause end, or the end.
size_t clause_end(std::string_view text, size_t pos) {
    size_t end = text.size();
    for (auto e : kClauseEnds) {
        const size_t at = text.find(e, pos);
        if (at != std::string_view::npos) end = std::min(end, at);
    }
    return end;
}

// The last `n` characters of a text.
std::string_view last_scalars(std::string_view text, size_t n) {
    size_t count = 0;
    for (auto it = core::Utf8Scalars(text).begin(); it != core::Utf8Scalars(text).end(); ++it) ++count;
    // Counts characters, not bytes: of 25 Chinese characters with `n` 20, the cut falls at
    // character 5, byte 15, and splits none.
    if (count <= n) return text;
    return text.substr(core::byte_offset_of_scalar(text, count - n));
}

// Tells whether the hit of `phrase` at byte `at` is harmless in its context. `at` must be an
// offset into this same `text`.
bool excused(std::string_view text, std::string_view phrase, size_t at) {
    const std::string_view before_all = text.substr(0, at);
    // "有无财产" asks whether there is property and does not deny it.
    if (phrase.starts_with("无") && before_all.ends_with("有")) return true;
    const std::string_view before = text.substr(clause_start(text, at), at - clause_start(text, at));
    // This phrase is also a legal term: it passes when "部分" follows directly, or when "补充赔偿"
    // stands in the same clause on either side.
    if (phrase == "执行不能") {
        const size_t after_start = at + phrase.size();
        const std::string_view after = text.substr(after_start, clause_end(text, after_start) - after_start);
        if (after.starts_with("部分") || after.find("补充赔偿") != std::string_view::npos ||
            before.find("补充赔偿") != std::string_view::npos)
            return true;
    }
    // A negation counts only if it lies whole within the 20 characters before the phrase and in
    // the same clause. The "不能" inside "执行不能" itself is not part of this stretch.
    const std::string_view near = last_scalars(before, 20);
    for (auto negation : kNegations)
        if (near.find(negation) != std::string_view::npos) return true;
    return false;
}

// Checks the shape byte by byte before the date itself: "2025-3-1" has 8 bytes and fails at once.
bool is_strict_date(const std::optional<std::string>& text) {
    if (!text || text->size() != 10) return false;
    for (size_t i = 0; i < 10; ++i) {
        const char c = (*text)[i];
        if (i == 4 || i == 7 ? c != '-' : (c < '0' || c > '9')) return false;
    }
    return home_board::date_key_days(*text).has_value();
}

// Writes the rows with their index as ordinal, from 0. A failure returns at once and leaves the
// earlier inserts in the caller's transaction, which the caller must then roll back to store
// nothing.
template <class Row>
std::expected<size_t, std::string> persist_rows(db::Connection& conn, const ReportRowStoreKey& key,
                                                ReportSection section, const std::vector<Row>& rows) {
    const std::string section_key(report_section_key(section));
    size_t inserted = 0;
    for (size_t i = 0; i < rows.size(); ++i) {
        std::string payload;
        // An exception while building the JSON becomes the error value, so callers have one
        // failure path.
        try {
            payload = report_row_json(rows[i]).dump();
        } catch (...) {
            return std::unexpected("执行报告 " + section_key + " 行无法序列化");
        }
        auto changed = conn.execute(
            "INSERT OR IGNORE INTO execution_report_section_rows (id, data_space_id, case_file_id, document_id, "
            "document_version, section, ordinal, payload_json, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
            core::new_uuid_v4(), key.data_space_id, key.case_file_id, key.document_id, key.document_version,
            section_key, static_cast<int64_t>(i), payload, key.created_at);
        if (!changed) return std::unexpected("执行报告 " + section_key + " 写入失败：" + changed.error().text());
        // An ignored insert succeeds with 0 changed rows, so a repeated store adds nothing to the
        // count.
        if (*changed == 1) ++inserted;
    }
    return inserted;
}

}  // namespace

core::Json execution_report_issue_json(const ExecutionReportIssue& issue) {
    core::Json j = core::Json::object();
    j["code"] = issue.code;
    j["section"] = issue.section;
    j["message"] = issue.message;
    return j;
}

bool is_lead_placeholder_row(const ReportLeadRow& row) {
    return core::trim_unicode_whitespace(row.content) == "暂无材料支持的财产线索";
}

std::vector<ExecutionReportIssue> check_execution_report_quality(std::string_view body,
                                                                 const ParsedExecutionReport& parsed) {
    std::vector<ExecutionReportIssue> issues;
    // "无财产担保" is a kind of claim, and "无财产线索" speaks of leads, not of
    // property: neither says the debtor has nothing.
    const std::string text = core::replace_every(core::replace_every(body, "无财产担保", ""), "财产线索", "线索");
    for (auto phrase : kForbiddenPhrases) {
        for (size_t at = text.find(phrase); at != std::string::npos; at = text.find(phrase, at + phrase.size())) {
            // An excused hit does not end the search; a later one of the same phrase can still
            // raise the issue.
            if (excused(text, phrase, at)) continue;
            issues.push_back({"forbidden_phrase", "body",
                              "出现「" + std::string(phrase) +
                                  "」：写清查了什么、结果如何；未查或公开查不到的不能写成没有财产。"});
            break;
        }
    }
    for (size_t i = 0; i < parsed.leads.size(); ++i) {
        const auto& lead = parsed.leads[i];
        if (is_lead_placeholder_row(lead)) continue;
        // Placeholder rows are skipped but still counted, so the number matches the row's place
        // among the parsed leads.
        const std::string n = std::to_string(i + 1);
        if (!lead.source || core::is_blank(*lead.source))
            issues.push_back({"lead_missing_source", "lead", "财产线索第 " + n + " 行缺少来源。"});
        if (parsed.has_source_date && (lead.status == "已查控" || lead.status == "已处置") &&
            !is_strict_date(lead.source_date))
            issues.push_back({"lead_missing_source_date", "lead",
                              "财产线索第 " + n + " 行状态为已查控或已处置，来源日期须填写有效的 YYYY-MM-DD 日期。"});
    }
    return issues;
}

std::string_view report_section_key(ReportSection section) {
    switch (section) {
        case ReportSection::progress: return "progress";
        case ReportSection::lead: return "lead";
        case ReportSection::next_step: return "next_step";
    }
    // Reached only by a value outside the enumerators.
    return "progress";
}

std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportProgressRow>& rows) {
    // The section is not checked against the row type here or in the overloads below; the caller
    // must pass a matching pair.
    return persist_rows(conn, key, section, rows);
}
std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportLeadRow>& rows) {
    return persist_rows(conn, key, section, rows);
}
std::expected<size_t, std::string> persist_execution_report_section_rows(db::Connection& conn,
                                                                         const ReportRowStoreKey& key,
                                                                         ReportSection section,
                                                                         const std::vector<ReportNextStepRow>& rows) {
    return persist_rows(conn, key, section, rows);
}

std::optional<ReportSectionSnapshot> load_report_section_rows(const db::V5Database& database,
                                                              std::string_view data_space_id,
                                                              std::string_view case_file_id) {
    auto latest = execution_ledgers::latest_execution_report_version(database, data_space_id, case_file_id);
    // The outer test catches a failed read, the inner one a case with no such version; both give
    // none.
    if (!latest || !*latest) return std::nullopt;
    auto conn = database.acquire();
    if (!conn) return std::nullopt;
    const auto& version = **latest;
    // Sections sort as text, lead before next_step before progress, so the time comes from the
    // first lead row if there is one.
    auto first = conn->get().query(
        "SELECT created_at FROM execution_report_section_rows WHERE data_space_id = ? AND case_file_id = ? "
        "AND document_id = ? AND document_version = ? ORDER BY section, ordinal LIMIT 1",
        data_space_id, case_file_id, version.document_id, version.version);
    if (!first) return std::nullopt;
    auto step = first->step();
    if (!step || !*step) return std::nullopt;
    ReportSectionSnapshot snapshot{version.document_id, version.version, first->column_text(0), {}};
    auto rows = load_execution_report_rows(conn->get(), data_space_id, case_file_id, version.document_id,
                                           version.version);
    if (!rows) return std::nullopt;
    snapshot.rows = std::move(*rows);
    return snapshot;
}

}  // namespace qm::execution_deadlines
