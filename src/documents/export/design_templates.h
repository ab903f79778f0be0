// Design family references as exports name them ("design:T2") resolved to
// the family they lay a document out by.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "documents/export_design/design_family.h"

namespace qm::exports {

// Each call reads the family afresh, so every caller owns its record.
// Unknown references give "未知设计模板: " and the reference as passed.
std::expected<export_design::DesignSpec, std::string> resolve_design_template(std::string_view reference);

}  // namespace qm::exports
