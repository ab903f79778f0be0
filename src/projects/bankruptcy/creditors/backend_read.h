// The read side of the creditors table's Feishu backend: the check of a
// table context before any remote call, the decoding of record values into
// cells, the flags of a row for the signed-in user, and the page-by-page
// checks of a full read (source, revision, columns, record ids, counts,
// paging and size limits), so that a read gives the whole table or fails.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "projects/bankruptcy/creditors/model.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"

namespace qm::bankruptcy::creditors {

inline constexpr std::size_t kMaxCreditorReadPages = 50;
inline constexpr std::uint64_t kMaxCreditorReadBytes = 67'108'864;

// Writes one diagnostic line with the reason word; gives the message back.
std::string creditors_backend_error(std::string message, std::string_view reason);
// The reason word of a failure of the command-line gateway.
std::string remote_failure_reason(const FeishuCliError& failure);

std::expected<void, std::string> check_creditors_table_binding(const CreditorsTableContext& table);

std::optional<std::string> value_text(const Json& value);
// A cell value, or the reason word why the value cannot be read.
struct CellDecodeFailure {
    std::string reason;
};
std::variant<CellValue, CellDecodeFailure> decode_creditor_cell(std::string_view column, std::string_view field_type,
                                                                const Json& value);

struct CreditorsReadOutcome {
    std::vector<CreditorRow> rows;
    std::size_t unreadable_cells = 0;
    std::size_t unreadable_key_cells = 0;
};

// One read of the table, fed page by page with the page's summary and the
// text of its record file.
class CreditorRowsRead {
public:
    CreditorRowsRead(const CreditorsTableContext& table, std::string user_id,
                     std::optional<std::string> record_id = std::nullopt);

    // The offset of the next page, or none when the read is complete.
    std::expected<std::optional<std::uint64_t>, std::string> page(const Json& summary, std::string_view records);
    std::uint64_t offset() const { return offset_; }
    // Logs the decode counts; once the read is complete.
    CreditorsReadOutcome finish();
    // The checks of a page's summary alone (a page checks it too).
    std::expected<void, std::string> check_summary(const Json& summary);

private:
    std::expected<std::size_t, std::string> take_records(std::string_view records);

    const CreditorsTableContext& table_;
    std::string user_id_;
    std::optional<std::string> record_id_;
    std::size_t pages_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t bytes_ = 0;
    bool has_previous_ = false;
    std::optional<Json> rev_, query_context_;
    std::set<std::string> seen_;
    std::map<std::string, std::size_t> reasons_;
    std::size_t amount_failures_ = 0;
    CreditorsReadOutcome out_;
};

// Every record of the table through the command-line tool, page by page in
// a private folder removed afterwards: the whole table, or an error text.
// With a record id, that record alone is asked for (at most one row).
std::expected<CreditorsReadOutcome, std::string> read_creditor_rows(
    const FeishuCliContext& context, const CreditorsTableContext& table, const std::string& user_id,
    const std::optional<std::string>& record_id = std::nullopt);

}  // namespace qm::bankruptcy::creditors
