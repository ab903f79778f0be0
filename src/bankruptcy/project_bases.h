// The rules a Base connection keeps wherever it is used or stored.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "bankruptcy/source_types.h"

namespace qm::bankruptcy {

// The table name a connection falls back to for a kind it does not name.
std::string_view default_table_name(TableKind kind);

// The link reduced to /base/<token> or /wiki/<token> without query and
// fragment, every kind named (defaults filled in), names trimmed, checked and
// pairwise different, due-soon days at most 365.
std::expected<Connection, std::string> validate_bankruptcy_source_bindings(Connection connection);

}  // namespace qm::bankruptcy
