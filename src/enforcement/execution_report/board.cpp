/*
 * Turns the facts of an enforcement case into a board of optional cells, and stores one board per
 * report version. A board arrives by one of two routes: read from the report's cover text, or
 * checked from a JSON submission. The cover reader is lenient and cuts long values or drops stage
 * wordings it does not know, while the submission check refuses overlong text and notes what it
 * ignored. Both yield the same cell array, whose index ties label, cell and JSON member name
 * together. Storing serialises the board, inserts it unless a row exists, and only then logs and
 * announces it.
 */
#include "enforcement/execution_report/board.h"

#include <algorithm>
#include <map>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "enforcement/execution_deadlines/execution_report_sections.h"
#include "enforcement/execution_ledgers/execution_reads.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::execution_report {

using core::Json;

namespace {

bool is_stage(std::string_view value) {
    return std::find(kExecutionStages.begin(), kExecutionStages.end(), value) != kExecutionStages.end();
}

// "执行阶段" and "执行程序阶段" name the stage "执行"; other wordings drop it.
std::optional<std::string> normalised_stage(std::string_view value) {
    if (is_stage(value)) return std::string(value);
    for (std::string_view suffix : {std::string_view("程序阶段"), std::string_view("阶段")}) {
        // The strict size comparison keeps a bare "阶段" from leaving an empty word. "恢复执行阶段" fails
        // the first suffix and matches the second, which leaves "恢复执行"; "终本阶段" leaves "终本", which
        // is no stage, so the result is nullopt.
        if (value.size() > suffix.size() && value.ends_with(suffix)) {
            const std::string_view word = value.substr(0, value.size() - suffix.size());
            if (is_stage(word)) return std::string(word);
        }
    }
    return std::nullopt;
}

// One label and value of the cover: an empty value leaves the label unseen.
std::expected<void, std::string> assign_cell(ExecutionBoard& board, std::set<std::string>& seen, std::string_view label,
                                             std::string_view value) {
    // The asterisks go first and the whitespace second, so "**执行法院**" becomes the bare label that
    // the exact lookup needs.
    const std::string clean = core::trim_copy(core::trim_chars(label, {"*"}));
    const std::string_view v = core::trim_unicode_whitespace(value);
    // This return must come before the insert below: a blank row followed by a filled row of the
    // same label is then not a duplicate, and the filled one is used.
    if (v.empty()) return {};
    // Labels that are not board fields are remembered too, so two filled "备注" lines refuse the
    // whole cover.
    if (!seen.insert(clean).second) return std::unexpected("执行要素里 " + clean + " 出现了多行，无法确定取哪一个");
    // A long value is cut to the limit in Unicode scalars, not bytes, so a Chinese character is
    // never split: 40 times "元" is kept as 30.
    if (const auto field = execution_board_field_for_label(clean))
        board.cells[*field] = std::string(core::prefix_scalars(v, kBoardCellLimit));
    return {};
}

bool is_level_one_or_two_heading(std::string_view line) { return execution_deadlines::is_section_heading(line, "", ""); }

}  // namespace

bool ExecutionBoard::empty() const {
    // Only presence counts here: a cell holding an empty string would make the board non-empty, so
    // writers must leave blank values unset.
    return std::all_of(cells.begin(), cells.end(), [](const auto& c) { return !c.has_value(); });
}

std::optional<size_t> execution_board_field_for_label(std::string_view label) {
    // The match is byte for byte, so callers trim first. The index returned is valid for the cells
    // and for the JSON key table alike, which is why those orders must not drift apart.
    for (size_t i = 0; i < kBoardLabels.size(); ++i)
        if (kBoardLabels[i] == label) return i;
    return std::nullopt;
}

std::expected<ExecutionBoard, std::string> parse_execution_board_cover(std::string_view body) {
    std::vector<std::string_view> lines;
    // The pieces are views into the body, not copies. The loop pushes before it tests for the end,
    // so even an empty body gives one line.
    for (size_t start = 0;;) {
        const size_t end = body.find('\n', start);
        lines.push_back(body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    size_t at = 0;
    while (at < lines.size() && !execution_deadlines::is_section_heading(lines[at], "一、", "执行要素")) ++at;
    if (at == lines.size()) return std::unexpected("报告没有「一、执行要素」封面，Host 不从散文抠格子");
    ExecutionBoard board;
    std::set<std::string> seen;
    // The section runs from the line after its heading to the next heading; a "执行案号：甲" below "##
    // 二、执行依据与义务" is therefore not read.
    for (size_t i = at + 1; i < lines.size() && !is_level_one_or_two_heading(lines[i]); ++i) {
        std::string_view line = core::trim_unicode_whitespace(lines[i]);
        line = core::trim_unicode_whitespace(core::trim_chars_start(line, {"-", "*"}));
        // The full-width colon is tried first and takes several bytes in UTF-8, so its size is
        // carried along to find where the value starts.
        size_t colon = line.find("：");
        size_t colon_size = std::string_view("：").size();
        if (colon == std::string_view::npos) {
            colon = line.find(':');
            colon_size = 1;
        }
        if (colon != std::string_view::npos) {
            const std::string_view label = line.substr(0, colon);
            // A bar before the colon means a table row whose value holds the colon. In "| 执行依据 |
            // 判决：第一项 |" the text before the colon is "| 执行依据 | 判决", so the line falls through to
            // the table branch and keeps its value whole.
            if (!label.empty() && label.find('|') == std::string_view::npos) {
                if (auto a = assign_cell(board, seen, label, line.substr(colon + colon_size)); !a)
                    return std::unexpected(a.error());
                continue;
            }
        }
        if (line.empty() || line.front() != '|' || line.back() != '|') continue;
        // Dropping the outer bars makes the label piece 0 and the value piece 1; further columns
        // are ignored. An empty last cell can vanish with the bars, hence the size check before
        // piece 1 is read.
        const std::string_view inner = core::trim_chars(line, {"|"});
        std::vector<std::string_view> pieces;
        for (size_t s = 0;;) {
            const size_t bar = inner.find('|', s);
            pieces.push_back(core::trim_unicode_whitespace(inner.substr(s, bar == std::string_view::npos ? bar : bar - s)));
            if (bar == std::string_view::npos) break;
            s = bar + 1;
        }
        const std::string_view label = pieces[0];
        // Skips the "key" header row and separator rows such as "---" or ":-:", which would
        // otherwise count as labels and collide when repeated.
        if (label.empty() || label == "key" || label.find_first_not_of("-:") == std::string_view::npos) continue;
        if (auto a = assign_cell(board, seen, label, pieces.size() > 1 ? pieces[1] : std::string_view()); !a)
            return std::unexpected(a.error());
    }
    if (board.empty()) return std::unexpected("执行要素节没有可解析的字段");
    // An unknown stage wording clears its cell, so emptiness is tested again below: a cover whose
    // only field is "当前执行阶段：终本" is refused, not returned as an empty board.
    if (auto& stage = board.cells[kStageCell]) stage = normalised_stage(*stage);
    if (board.empty()) return std::unexpected("执行要素节没有可解析的字段");
    return board;
}

std::expected<SubmittedBoard, std::string> validate_execution_board_payload(const Json& arguments) {
    if (!arguments.is_object()) return std::unexpected("submit_execution_board_projection 参数必须是 JSON 对象");
    constexpr size_t kLimit = 65536;
    // The size is that of the arguments serialised again, with unknown members included; exactly
    // 65536 bytes still pass.
    if (core::to_json_text(arguments).size() > kLimit)
        return std::unexpected("submit_execution_board_projection 总载荷超过 " + std::to_string(kLimit) + " 字节");
    if (!arguments.contains("board")) return std::unexpected("缺少字段 board");
    const Json& board = arguments["board"];
    if (!board.is_object()) return std::unexpected("board 必须是对象");
    // Entries are numbered in ascending byte order of their keys, whatever
    // order the call wrote them in.
    std::vector<std::pair<std::string, const Json*>> entries;
    // The pointers refer into the caller's arguments, which must stay unchanged while the entries
    // are walked.
    for (auto it = board.begin(); it != board.end(); ++it) entries.emplace_back(it.key(), &it.value());
    std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    SubmittedBoard out;
    std::set<std::string> keys;
    size_t n = 0;
    for (const auto& [raw, value] : entries) {
        const std::string number = std::to_string(++n);
        const std::string key = core::trim_copy(raw);
        if (key.empty()) {
            out.skipped.push_back("board 第 " + number + " 项：key 为空");
            continue;
        }
        // Duplicates are judged on trimmed keys, before the label and null checks, so "执行案号" and "
        // 执行案号" clash even if one of them is null. Blank keys were skipped above and never clash.
        if (!keys.insert(key).second)
            return std::unexpected("board 第 " + number + " 项：" + key + " 出现了多次，无法确定取哪一个");
        const auto field = execution_board_field_for_label(key);
        // Unknown labels leave here with a note, before the type check, so a number under such a
        // label does not refuse the board.
        if (!field) {
            out.skipped.push_back(key + "：第 " + number + " 项不是执行看板的固定字段，已忽略");
            continue;
        }
        if (value->is_null()) continue;
        if (!value->is_string()) return std::unexpected("board 第 " + number + " 项的 " + key + " 必须是字符串或 null");
        const std::string cell = core::trim_copy(value->get<std::string>());
        if (cell.empty()) continue;
        if (core::count_scalars(cell) > kBoardCellLimit)
            return std::unexpected("board 第 " + number + " 项的 " + key + " 超过 " + std::to_string(kBoardCellLimit) +
                                   " 字；执行看板只写值本身，说明写进正文");
        // Only the exact stage words pass; suffixes are not stripped as they are for the cover, so
        // "执行阶段" is skipped with a note.
        if (*field == kStageCell && !is_stage(cell)) {
            out.skipped.push_back("当前执行阶段：第 " + number + " 项取值不在受控阶段清单内，已忽略");
            continue;
        }
        out.board.cells[*field] = cell;
    }
    if (arguments.contains("zero_reason") && !arguments["zero_reason"].is_null()) {
        const Json& zero = arguments["zero_reason"];
        if (!zero.is_string()) return std::unexpected("zero_reason 必须是字符串或 null");
        std::string reason = core::trim_copy(zero.get<std::string>());
        if (reason.empty()) return std::unexpected("zero_reason 不能是空字符串；没有说明时请传 null");
        if (core::count_scalars(reason) > 500) return std::unexpected("zero_reason 超过 500 字");
        out.zero_reason = std::move(reason);
    }
    // Skipped entries do not fill the board, so one whose only entry was ignored still needs a
    // reason. Together with the next check this guarantees that a returned submission has either
    // cells or a reason, never both.
    if (out.board.empty() && !out.zero_reason)
        return std::unexpected(
            "执行看板 13 格全空时必须填写 zero_reason；没有可填事实时说明原因，有数据时请把 zero_reason 设为 null");
    if (!out.board.empty() && out.zero_reason)
        return std::unexpected("执行看板已有数据时禁止携带 zero_reason，请把 zero_reason 设为 null");
    return out;
}

std::string execution_board_payload_json(const ExecutionBoard& board, const std::optional<std::string>& zero_reason) {
    Json payload = Json::object();
    for (size_t i = 0; i < board.cells.size(); ++i)
        payload[std::string(execution_ledgers::kExecutionBoardKeys[i])] = board.cells[i] ? Json(*board.cells[i]) : Json(nullptr);
    if (zero_reason) payload["zeroReason"] = *zero_reason;
    return core::to_json_text(payload);
}

db::DbResult<bool> insert_execution_board_row(db::Connection& conn, const BoardTarget& target, const ExecutionBoard& board,
                                              const std::optional<std::string>& zero_reason) {
    const std::string payload = execution_board_payload_json(board, zero_reason);
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    // OR IGNORE turns a uniqueness conflict into zero changed rows instead of an error, so the row
    // count tells a new row from an existing one without a prior read.
    auto inserted = conn.execute(
        "INSERT OR IGNORE INTO execution_board_projections (id, data_space_id, case_file_id, document_id, "
        "document_version, payload_json, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
        id, target.data_space_id, target.case_file_id, target.document_id, target.document_version, payload, now);
    if (!inserted) return std::unexpected(inserted.error());
    return *inserted > 0;
}

std::expected<bool, std::string> persist_execution_board_projection(db::Connection& conn, const BoardTarget& target,
                                                                    const ExecutionBoard& board,
                                                                    const std::optional<std::string>& zero_reason,
                                                                    commands::EventHub* app) {
    auto inserted = insert_execution_board_row(conn, target, board, zero_reason);
    if (!inserted) return std::unexpected("执行看板写入失败：" + inserted.error().text());
    // The meaning flips here: the insert reports true for a written row, this function reports
    // true for one that already existed. Returning early also keeps a repeat call from logging or
    // announcing again.
    if (!*inserted) return true;
    base::append_diagnostic_log_line("[execution-board] 执行看板已更新");
    // The announcement follows the insert at once, so a caller with an open transaction would
    // announce before its commit; the bare insert serves that case.
    workbench_events::emit_workbench_event(app, std::string(target.case_file_id), std::nullopt, "execution");
    return false;
}

}  // namespace qm::execution_report
