// Template tables: the rows and cells of a table read with their merges,
// and a table rebuilt row by row from template rows, each cell kept, given
// new text, or merged with the cell above (also by itself where the
// template merges a column by group and the new rows repeat the text).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"

namespace qm::office_tools {

enum class VerticalMerge { None, Restart, Continue };

struct CellFacts {
    std::string start_tag, content, text;
    std::vector<std::string> locked_labels;
    std::optional<std::string> cell_properties, first_paragraph;
    std::uint32_t grid_span = 1;
    VerticalMerge vertical_merge = VerticalMerge::None;
};

struct RowFacts {
    std::string start_tag, row_properties, text;
    std::vector<CellFacts> cells;
    bool is_header = false;
};

struct TableFacts {
    std::string start_tag, table_properties, grid;
    std::vector<RowFacts> rows;
    std::size_t grid_columns = 0;
    bool has_nested_table = false;
    bool has_unsupported_structure = false;
};

struct TableCounters {
    std::uint64_t rows = 0, rewritten = 0, merged = 0, marked = 0;
};

std::expected<TableFacts, std::string> analyse_template_table(std::string_view table_xml);
std::expected<std::string, std::string> rebuild_table_rows(const TableFacts& facts, const core::Json& rows,
                                                           std::string_view label, TableCounters& counters);
std::optional<std::string> set_cell_vertical_merge(const std::optional<std::string>& properties, VerticalMerge mode);
VerticalMerge cell_vertical_merge_state(const std::optional<std::string>& properties);

}  // namespace qm::office_tools
