// The write side of the creditors table's Feishu backend: cell maps shaped
// into Feishu field values, payload files in private folders, and batch
// creates of at most 200 rows whose every payload is prepared before the
// first is sent. A batch whose outcome cannot be told is never sent again:
// the table is read back and the new rows are recognised by their board ids.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "projects/bankruptcy/creditors/model.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "projects/bankruptcy/core/feishu_client.h"

namespace qm::bankruptcy::creditors {

inline constexpr std::size_t kCreditorBatchRows = 200;
inline constexpr std::size_t kMaxCreditorPayloadBytes = 1'048'576;
inline constexpr std::size_t kMaxCreditorTextBytes = 100'000;

std::expected<Json, std::string> shape_creditor_fields(const CreditorsTableContext& table, const CellMap& cells,
                                                       bool new_row);
// "payload.json", created new in the folder; gives the tool's argument.
std::expected<std::string, std::string> write_creditor_payload(const std::filesystem::path& folder, const Json& payload);
// The error text of a failed gateway write, after logging.
std::string write_failure_message(const FeishuCliError& failure);

struct CreateRowsOutcome {
    std::vector<std::string> ids;
    std::size_t written = 0;
    std::size_t remaining = 0;
    bool uncertain = false;
};

// How the create reaches Feishu: one batch create in its folder with its
// payload argument (the printed JSON of a completed run, or the gateway's
// failure), and the full read of the table used to reconcile.
struct CreditorWriteRoad {
    std::function<std::expected<Json, FeishuCliError>(const std::filesystem::path& folder, const std::string& payload)>
        send_batch;
    std::function<std::expected<std::vector<CreditorRow>, std::string>()> read_rows;
};

CreateRowsOutcome reconcile_created_rows(const CreditorWriteRoad& road, const std::set<std::string>& board_ids,
                                         std::vector<std::string> ids_so_far, std::size_t row_count,
                                         bool force_uncertain);
// An error text means nothing of the request was written.
std::expected<CreateRowsOutcome, std::string> create_creditor_rows(const CreditorWriteRoad& road,
                                                                   const CreditorsTableContext& table,
                                                                   const std::vector<CellMap>& rows);

// How an update reaches Feishu: the batch update in its folder (a failure,
// the gateway's refusal of the tool's output with its own text, or the
// printed JSON), and the read-back of one record (none when it did not
// come back).
struct CreditorUpdateRoad {
    struct Answer {
        std::optional<FeishuCliError> failure;
        std::optional<std::string> refused;
        Json printed;
    };
    std::function<Answer(const std::filesystem::path& folder, const std::string& payload)> send_update;
    std::function<std::expected<std::optional<CreditorRow>, std::string>(const std::string& record_id)> read_row;
};

// The row as read back after the write, or an error text; any doubt about
// the outcome is an error text that begins "债权保存结果待核实".
std::expected<CreditorRow, std::string> update_creditor_row(const CreditorUpdateRoad& road,
                                                            const CreditorsTableContext& table,
                                                            const std::string& record_id, const CellMap& cells);

}  // namespace qm::bankruptcy::creditors
