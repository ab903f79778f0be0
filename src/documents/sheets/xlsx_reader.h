// The typed-cell reader of .xlsx workbooks (libzip + expat): the sheets of
// the workbook in order, and each sheet's cells with their kinds. Every part
// is checked against its declared size and the unpack limits while it is
// inflated; document type declarations are refused.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "documents/sheets/cell_text.h"

namespace qm::sheets {

// What an .xlsx may unpack to. A workbook is a zip of XML parts; a small file
// can declare (or inflate to) gigabytes, so every part is checked against
// its declared size and cut off while it is inflated.
struct SpreadsheetUnpackLimits {
    std::uint64_t max_part_bytes = 256ull << 20;
    std::uint64_t max_total_bytes = 1ull << 30;  // all parts read, each counted once
    // An .xls reader sets aside room for every cell a sheet declares, so a
    // tiny file declaring vast sheets would take gigabytes: the sum of the
    // declared sheet sizes is checked first.
    std::uint64_t max_xls_declared_cells = 8'388'608;
};

// Zero-based row and column of a cell that holds something; false stops the
// read of the sheet.
using XlsxCellVisitor = std::function<bool(std::uint64_t row, std::uint64_t col, const SpreadsheetCell& cell)>;

class XlsxWorkbook {
public:
    // The bytes must outlive the workbook.
    static std::expected<XlsxWorkbook, std::string> open(std::string_view bytes,
                                                         const SpreadsheetUnpackLimits& limits = {});
    XlsxWorkbook(XlsxWorkbook&&) noexcept;
    XlsxWorkbook& operator=(XlsxWorkbook&&) noexcept;
    ~XlsxWorkbook();

    // The sheet names in workbook order.
    const std::vector<std::string>& sheet_names() const;
    // Cells in the order of the sheet's part.
    std::expected<void, std::string> read_sheet(std::size_t index, const XlsxCellVisitor& visit);

private:
    struct State;
    explicit XlsxWorkbook(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace qm::sheets
