// The agent's web-layout print: an HTML file of the session printed to PDF
// by the local Chrome, Edge or Chromium, headless, with a fresh profile and
// no way out to the network (every request, loopback too, goes to a proxy
// where nothing listens), killed when it overruns its time. A trial print
// answers with the page count and page images to look at; a print with
// `path` keeps the PDF in the working folder.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::commands {
class CommandTable;
}

namespace qm::office_tools {

struct PrintRequest {
    std::filesystem::path html;  // canonical
    std::uintmax_t size = 0;
    std::optional<std::filesystem::path> target;
    bool preview_pages = true;
};

std::expected<PrintRequest, std::string> read_print_html_pdf_args(const core::Json& args,
                                                                 const std::filesystem::path& cwd);

struct PrintOptions {
    std::optional<std::filesystem::path> browser;  // none: the local browser found
    std::chrono::seconds time_limit{60};
    std::vector<std::string> extra_args;  // before the page (tests running as root pass --no-sandbox)
    std::function<void()> on_worker_start;  // tests only: runs first on the print's worker
};

inline constexpr std::string_view kPrintStopped = "打印已停止，没有生成文件";
inline constexpr std::string_view kPrintWorkerFailed = "打印任务异常中断，请重试";

struct PrintAnswer {
    std::string text;
    std::vector<std::filesystem::path> previews;  // the page images, in page order
};

// The answer, or the failure message.
std::expected<PrintAnswer, std::string> print_html_to_pdf(const PrintRequest& request,
                                                          const std::filesystem::path& browser,
                                                          const std::filesystem::path& cwd, const PrintOptions& options,
                                                          const core::CancelToken& cancel = core::CancelToken::never());

// Occurrences of `marker` not followed by an ASCII letter.
std::size_t count_pdf_page_markers(std::string_view pdf, std::string_view marker);
// "file://" and the path, bytes outside the URL-safe set percent-encoded;
// none for a relative path.
std::optional<std::string> html_file_url(const std::filesystem::path& path);

// "quillmark-pdf-check" in the system's temporary folder: the one place
// page images of trial prints are written to and read from.
std::expected<std::filesystem::path, std::string> print_preview_root();

// The bytes of one page image of a trial print, for the window: only
// `<root>/<uuid>/p-<n>.png` (n from 1 to 12), a regular file reached
// without following a link on the way, at most 4 MiB.
std::expected<std::string, std::string> read_print_preview(const std::filesystem::path& path);

independent_pi::IndependentToolOutcome print_html_pdf(const core::Json& args,
                                                      const independent_pi::IndependentToolContext& context,
                                                      const PrintOptions& options = {});

// `independent_pi_read_print_preview` ({path}) answers one page image's
// bytes (`read_print_preview`).
void register_print_preview_commands(commands::CommandTable& table);

}  // namespace qm::office_tools
