// Company reports in the local knowledge base.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::kb_tools {

// The company name with path and markup characters as "_", trimmed, at most
// 80 characters.
std::string company_report_file_stem(std::string_view company_name);
// `save_company_report` over the knowledge base at `kb_root` (none: the
// knowledge base is not set up).
std::unique_ptr<host_tools::HostTool> save_company_report_tool(std::optional<std::filesystem::path> kb_root,
                                                               const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::kb_tools
