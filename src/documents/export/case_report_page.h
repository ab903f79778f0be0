// The case analysis report as a stand-alone HTML page for reading on screen,
// printing on A4 and handing over: cover, contents (two sections or more),
// the body with numbered section anchors, and a footer; and the export of a
// report version in the format the lawyer picks.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "documents/export/document_figures.h"
#include "foundation/commands/path_grants.h"
#include "documents/export/document_export.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::exports {

// The page with `now` as its generation time, shown at UTC+8 whatever the
// machine's zone. Never fails.
std::string render_case_report_html(std::string_view title, std::string_view markdown,
                                    std::chrono::system_clock::time_point now,
                                    const std::vector<DocumentFigure>& figures = {});
std::string render_case_report_html(std::string_view title, std::string_view markdown);

// A report in its default look: "pdf" typeset plain, "html" this page,
// "docx" the plain Word copy; any other format (compared exactly) gives
// "报告导出格式只支持 html、docx 或 pdf". Written atomically where the save
// dialog answered; returns the path.
std::expected<std::string, std::string> export_report_in_format(export_pdf::TypstEngine& engine,
                                                                 commands::PathGrants& grants, std::string_view title,
                                                                 std::string_view markdown, std::string_view format,
                                                                 const std::string& save_path);
// Without a template the default look; with a learned one (its writer
// already loaded, `learned`) the learned export; with any other the
// document export's routes.
std::expected<std::string, std::string> export_case_report(export_pdf::TypstEngine& engine,
                                                           commands::PathGrants& grants, std::string_view title,
                                                           std::string_view markdown,
                                                           const std::optional<std::string>& template_id,
                                                           std::string_view format, const std::string& save_path,
                                                           const LearnedDocxWriter* learned = nullptr);

}  // namespace qm::exports
