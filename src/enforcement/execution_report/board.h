// The execution board: the thirteen facts of an enforcement case that the
// report's cover 「一、执行要素」 lists, as read from the cover or as the agent
// submits them, and the one writer of a board for one report version.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/db/connection.h"

namespace qm::commands {
class EventHub;
}

namespace qm::execution_report {

// The cover labels (and the agent's keys), in the board's fixed order; the
// JSON member names are execution_ledgers::kExecutionBoardKeys in the same order.
inline constexpr std::array<std::string_view, 13> kBoardLabels = {
    "执行案号", "执行法院", "执行承办人", "承办人电话", "执行立案日期", "当前执行阶段", "申请执行人",
    "被执行人", "执行依据", "申请执行标的", "已回款金额", "未清余额",   "结案方式"};
inline constexpr size_t kStageCell = 5;
inline constexpr std::array<std::string_view, 7> kExecutionStages = {"执行",     "首次执行", "恢复执行", "终本恢复",
                                                                     "执行异议", "执行复议", "执行监督"};
inline constexpr size_t kBoardCellLimit = 30;

struct ExecutionBoard {
    std::array<std::optional<std::string>, 13> cells;
    bool empty() const;
    bool operator==(const ExecutionBoard&) const = default;
};

// The cell whose label is exactly this one.
std::optional<size_t> execution_board_field_for_label(std::string_view label);

// The board of the report's cover, or why the cover gives none. Never an
// empty board.
std::expected<ExecutionBoard, std::string> parse_execution_board_cover(std::string_view body);

struct SubmittedBoard {
    ExecutionBoard board;
    std::optional<std::string> zero_reason;
    std::vector<std::string> skipped;  // entries ignored, "label：reason"
};
// The agent's arguments {"board": {label: text|null}, "zero_reason": ...}
// checked whole: the board, or the one message that refuses it.
std::expected<SubmittedBoard, std::string> validate_execution_board_payload(const core::Json& arguments);

// The stored form: the thirteen members in order, each text or null, then
// "zeroReason" only when there is one.
std::string execution_board_payload_json(const ExecutionBoard& board, const std::optional<std::string>& zero_reason);

// Stores the board of one report version unless that version has one:
// false when this call wrote the row, true when one existed (nothing
// written). Works on the caller's connection, inside its transaction or not.
// A new row is logged and announced to the pages (when `app` is given).
struct BoardTarget {
    std::string_view data_space_id, case_file_id, document_id;
    std::int64_t document_version = 0;
};
// The bare insert, for a caller that announces the row itself after its
// own commit: true when the row was written, false when the version had one.
db::DbResult<bool> insert_execution_board_row(db::Connection& conn, const BoardTarget& target, const ExecutionBoard& board,
                                              const std::optional<std::string>& zero_reason);
std::expected<bool, std::string> persist_execution_board_projection(db::Connection& conn, const BoardTarget& target,
                                                                    const ExecutionBoard& board,
                                                                    const std::optional<std::string>& zero_reason,
                                                                    commands::EventHub* app);

}  // namespace qm::execution_report
