// The agent's spreadsheet writer: a whole workbook sent as JSON, up to 20
// worksheets with a title, a header and data rows; formulas are checked,
// computed and written with their cached values, and every computed value
// is listed in the answer.
#pragma once

#include <filesystem>
#include <functional>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

// Runs on the finished scratch workbook before it is read back; tests only.
struct XlsxWriteHooks {
    std::function<void(const std::filesystem::path& scratch)> after_close;
};

independent_pi::IndependentToolOutcome xlsx_write(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                                  const XlsxWriteHooks& hooks = {});

// The worksheet names Excel accepts, made unique without regard to case.
std::string clean_sheet_name(std::string_view name, std::size_t position, const std::vector<std::string>& earlier);

}  // namespace qm::office_tools
