// The builder of the shipped layout tables: every connected graph of 1 to 6
// modules and a representative graph of every degree-sequence key of 7 to 9
// modules (at most 12 relations) laid out by this program's own search and
// guard, and the structure table. Deterministic: the same program always
// writes the same bytes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qm::legal_relation {

// (file name, JSON text) for graph_index.json, degree_sequence.json and shape_kind.json.
std::vector<std::pair<std::string, std::string>> build_relation_layout_tables();
// Only the structure table (fast).
std::string build_shape_kind_table();

}  // namespace qm::legal_relation
