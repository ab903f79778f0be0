/*
 * Runs an import as a chain in which each stage can stop the rest: rows already in the table
 * become cells, the workbook is parsed against them, the new rows are checked and given ids, and
 * one create call takes them all. An error from the stages before that call means nothing was
 * sent. Once the call returns a value, a partial or uncertain outcome comes back as counts, not as
 * an error.
 */
#include "projects/bankruptcy/creditors/import_confirm.h"

#include "projects/bankruptcy/creditors/workbook_import.h"

namespace qm::bankruptcy::creditors {

Json creditors_import_result_json(const CreditorsImportResult& result) {
    Json out = Json::object();
    out["written"] = result.written;
    out["remaining"] = result.remaining;
    out["uncertain"] = result.uncertain;
    out["message"] = result.message ? Json(*result.message) : Json();
    return out;
}

std::expected<std::vector<CellMap>, std::string> import_existing_cells(const CreditorsReadOutcome& read) {
    // One lost key cell refuses the whole import, because its row could no longer be matched and
    // would be added again.
    if (read.unreadable_key_cells != 0)
        return std::unexpected(creditors_boundary_error(
            "import_key_unreadable",
            "现有债权表的序号或债权人名称有格未能读出，无法可靠去重，已停止导入。请在飞书核对后重试。"));
    std::vector<CellMap> out;
    out.reserve(read.rows.size());
    for (const CreditorRow& row : read.rows) out.push_back(row.cells);
    return out;
}

std::expected<CreditorsImportResult, std::string> confirm_creditors_import(std::string_view bytes,
                                                                         const CreditorsReadOutcome& read,
                                                                         const CreditorWriteRoad& road,
                                                                         const CreditorsTableContext& table) {
    auto existing = import_existing_cells(read);
    if (!existing) return std::unexpected(existing.error());
    auto preview = parse_creditors_workbook(bytes, *existing);
    if (!preview) return std::unexpected(preview.error());
    std::vector<CellMap> rows;
    rows.reserve(preview->rows.size());
    for (const CellMap& row : preview->rows) {
        auto valid = validate_creditor_cells(row, true);
        if (!valid) return std::unexpected(valid.error());
        // The id must come after validation, which refuses that column.
        rows.push_back(insert_new_board_id(std::move(*valid)));
    }
    auto created = create_creditor_rows(road, table, rows);
    if (!created) return std::unexpected(created.error());
    CreditorsImportResult out{created->written, created->remaining, created->uncertain, std::nullopt};
    // A batch stopped with a definite answer gets no text, only its counts.
    if (out.uncertain) out.message = "导入结果待核实，请刷新后核对，勿直接重复导入。";
    return out;
}

}  // namespace qm::bankruptcy::creditors
