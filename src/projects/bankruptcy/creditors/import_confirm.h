// The write half of a creditors workbook import: the table's rows as read
// (refused when a key cell could not be read), the workbook parsed against
// them, every new row validated and given its board id before anything is
// written, then one batch create.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/creditors/backend_read.h"
#include "projects/bankruptcy/creditors/backend_write.h"

namespace qm::bankruptcy::creditors {

struct CreditorsImportResult {
    std::size_t written = 0;
    std::size_t remaining = 0;
    bool uncertain = false;
    std::optional<std::string> message;
};
Json creditors_import_result_json(const CreditorsImportResult& result);

// The cells of the rows read, for de-duplication.
std::expected<std::vector<CellMap>, std::string> import_existing_cells(const CreditorsReadOutcome& read);

// The caller holds the Base's write lock from before the table was read.
std::expected<CreditorsImportResult, std::string> confirm_creditors_import(std::string_view bytes,
                                                                         const CreditorsReadOutcome& read,
                                                                         const CreditorWriteRoad& road,
                                                                         const CreditorsTableContext& table);

}  // namespace qm::bankruptcy::creditors
