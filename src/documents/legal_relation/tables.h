// The layout tables shipped inside the program and the lookup that asks
// them how to lay out a map: a finished placement for a connected graph of
// up to 6 modules (keyed by its canonical adjacency string), candidate
// grids and search parameters for 7 to 9 modules (keyed by the degree
// sequence), and a table by structure kind that also refuses maps no layout
// can carry.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "documents/legal_relation/map.h"

namespace qm::legal_relation {

using Grid = std::pair<int, int>;  // (rows, columns)

struct LayoutParams {
    bool found = true;
    std::optional<std::string> failure;
    bool tall = false;
    std::vector<Grid> grids;
    std::pair<double, double> node{140, 48};
    double row = 200;
    double col = 340;
    int restarts = 12;
    int coarse = 1;
    int fine = 2;
    int portrait_bonus = 2;
    std::optional<std::vector<Grid>> cells;  // (row, column) per node
    std::optional<Grid> grid;
};

// One entry of the structure or degree-sequence table; every field optional.
struct TableEntry {
    std::optional<bool> ok;
    std::optional<bool> tall;
    std::optional<long long> core;
    std::optional<std::vector<Grid>> grids;
    std::optional<std::pair<double, double>> node;
    std::optional<long long> row, col;
    std::optional<unsigned long long> restarts, coarse, fine;
    std::optional<long long> portrait_bonus;
    std::optional<std::string> reason;
};

struct GraphIndexEntry {
    bool ok = false;
    Grid grid{0, 0};
    long long cross = 0;
    long long bends = 0;
    std::map<std::string, Grid> layout;  // "V0" -> (row, column)
    std::vector<std::pair<int, int>> edges;
};

struct LayoutTables {
    std::map<std::string, GraphIndexEntry> index;
    std::map<std::string, TableEntry> by_degseq;
    std::map<std::string, TableEntry> by_kind;
};

// The readers of the three documents; the error names the fault.
std::expected<std::map<std::string, GraphIndexEntry>, std::string> read_graph_index(std::string_view json);
std::expected<std::map<std::string, TableEntry>, std::string> read_degree_sequence_table(std::string_view json);
std::expected<std::map<std::string, TableEntry>, std::string> read_shape_kind_table(std::string_view json);
// The shipped tables, read once; a table that does not read stops the process.
const LayoutTables& shipped_layout_tables();
// The shipped documents as built into the program (file name, bytes).
std::vector<std::pair<std::string, std::string_view>> shipped_layout_documents();

bool next_permutation(std::vector<int>& values);
// n, ":" and the smallest adjacency string over all orderings.
std::string canonical_graph_key(size_t n, const std::vector<EdgePair>& edges);
// "n,largest degree,edges,span capped at 4".
std::string degree_sequence_key(size_t n, const std::vector<EdgePair>& edges);
std::string classify_structure(size_t n, const std::vector<EdgePair>& edges);
LayoutParams apply_table_entry(LayoutParams plan, const TableEntry& entry);
LayoutParams lookup_layout_plan(size_t n, const std::vector<EdgePair>& edges,
                                const LayoutTables& tables = shipped_layout_tables());

}  // namespace qm::legal_relation
