/*
 * Answers a docx_read call with the numbered paragraphs of a Word file. The path is read from the
 * arguments, checked by the same check_docx_path that docx_revise uses, and handed to
 * render_docx_read_view. The first step that fails ends the call with its error text.
 */
#include "casework/office_tools/docx_read.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/tool_arm.h"
#include "casework/office_tools/docx_revise.h"
#include "documents/word_review/read_view.h"

namespace qm::office_tools {

independent_pi::IndependentToolOutcome docx_read_arm(const core::Json& args,
                                                     const independent_pi::IndependentToolContext& context) {
    const auto failed = [](std::string_view error) {
        return independent_pi::IndependentToolOutcome{independent_pi::tool_failure_text("docx_read", error), true};
    };
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return failed(path.error());
    if (!core::is_valid_utf8(*path)) return failed("路径无效");
    auto checked = check_docx_path(*path, context.cwd);
    if (!checked) return failed(checked.error());
    // Without a usable start, reading begins at paragraph 0. A missing limit stays empty, so the
    // view can tell it from a limit of 0.
    const std::size_t start = independent_pi::non_negative_int_arg(args, "start").value_or(0);
    std::optional<std::size_t> limit;
    if (auto l = independent_pi::non_negative_int_arg(args, "limit")) limit = *l;
    auto view = word_review::render_docx_read_view(*checked, start, limit);
    if (!view) return failed(view.error());
    // Logs the length and the start, not the text or the path. It has to come before the view is
    // moved into the answer.
    base::append_diagnostic_log_line(
        fmt::format("[docx_read] paragraphs_chars={} start={}", core::count_scalars(*view), start));
    return {std::move(*view), false};
}

}  // namespace qm::office_tools
