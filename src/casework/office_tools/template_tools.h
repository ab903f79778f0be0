// The agent's two template tools: `inspect_word_template` lists the agreed
// template folder or reports a template's numbered body blocks, and
// `fill_word_template` builds a new document from those blocks, copied or
// rewritten, checking every item before anything is written.
#pragma once

#include <filesystem>
#include <string>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::office_tools {

inline constexpr std::size_t kTemplateReportLimit = 60'000;
inline constexpr std::size_t kMaxBodyItems = 2000;

// "<documents>/卷宗台/文书模板" (or the earlier folder of that name).
std::expected<std::filesystem::path, std::string> word_template_folder();

// A relative template path is read from the session's working folder `cwd`.
independent_pi::IndependentToolOutcome inspect_word_template(const core::Json& args, const std::filesystem::path& cwd);
independent_pi::IndependentToolOutcome run_fill_word_template(const core::Json& args,
                                                               const independent_pi::IndependentToolContext& context);

}  // namespace qm::office_tools
