// The tool layers, the interface of the independent agent's tools: a tool
// arm, which the office tools and the other arm modules write against, is
// a plain function of its arguments and its call's context that answers a
// text, an error being a text marked as one. The independent agent's
// dispatcher (casework/independent_pi/host_dispatch.h) holds the arms by
// name and runs the session's gates before one of them. Here also the
// readers every arm shares for its arguments, with the answers a missing
// or malformed one gets; every message goes to the agent unchanged. Which
// layer does what: models/README.md, "The tool layers".
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/cancel.h"
#include "foundation/core/json.h"

namespace qm::commands {
class ManagedState;
}
namespace qm::db {
class V5Database;
}
namespace qm::independent_pi {
// The legal-data run a turn's calls are made under; only the independent
// agent's legal-data gate looks inside.
struct IndependentRunIdentity;
}  // namespace qm::independent_pi

namespace qm::host_tools {

// The answer of every arm; a refusal or failure is a text with `is_error`
// set, never anything else.
struct IndependentToolOutcome {
    IndependentToolOutcome() = default;
    IndependentToolOutcome(std::string text, bool is_error = false, std::vector<std::string> preview_images = {})
        : text(std::move(text)), is_error(is_error), preview_images(std::move(preview_images)) {}
    std::string text;
    bool is_error = false;
    // Page images the call made outside the working folder for the window
    // to show (a trial print's pages), full paths in page order.
    std::vector<std::string> preview_images;
    // Set by a document reader when `text` is its header line, a blank line
    // and the document's own text (or the note that it holds none); a note
    // that the file was not read, such as a scan's, leaves it unset.
    bool document_text = false;
    // With `document_text`: the text stops short of the document's end and
    // closes with the reader's note on how to read on.
    bool document_cut = false;
};

// What one call knows about its session; read-only for the arms.
struct IndependentToolContext {
    // Absent when the tool runs outside the running application.
    const commands::ManagedState* application = nullptr;
    std::shared_ptr<db::V5Database> database;  // none: no session checks are possible
    std::filesystem::path cwd;
    std::string session_id, data_space_id, tool_call_id;
    // The id the front end knows the call by (its events carry it): the
    // model's own id when the runtime gave one, else `tool_call_id`.
    std::string shown_call_id;
    // The turn's run; empty outside a turn.
    std::string run_id;
    std::optional<std::string> linked_case_id;
    // Kept by the scope check: the diligence project of a verified diligence
    // session, the output folder of a verified task session.
    std::optional<std::string> diligence_scope;
    std::optional<std::filesystem::path> task_output_folder;
    // Each text becomes a progress event of this call; none: not shown.
    std::function<void(std::string_view)> progress;
    // The legal-data run of the turn: bound, failed with its text, or neither.
    std::shared_ptr<const independent_pi::IndependentRunIdentity> run;
    std::optional<std::string> run_failure;
    // The user's stop or the end of the turn: work that can take long (a
    // model, a browser, a review) ends with it. Its answer is not used then.
    core::CancelToken cancel = core::CancelToken::never();
};

using IndependentToolArm = std::function<IndependentToolOutcome(const core::Json& args, const IndependentToolContext&)>;

// ---------------------------------------------------------------------------
// Arguments and answers of the arms

// What the local reader answers after its header for a file with no text.
inline constexpr std::string_view kNothingReadNote = "（没有读到任何文字。如果这是扫描件，请改用 ocr_extract。）";

// A JSON string not blank after trimming (Unicode white space); anything
// else, and any key of a value that is not an object, is absent.
std::optional<std::string> trimmed_str_arg(const core::Json& args, std::string_view key);
// A non-negative JSON integer; anything else is absent.
std::optional<std::uint64_t> non_negative_int_arg(const core::Json& args, std::string_view key);

// The trimmed value, else "{key} 必填".
std::expected<std::string, std::string> read_required_text(const core::Json& args, std::string_view key);
// An explicit `case_id`, else the case the session is linked to, else
// "case_id 必填".
std::expected<std::string, std::string> read_case_id_argument(const core::Json& args,
                                                              const IndependentToolContext& context);
// Absent, null, not a string or blank: none; longer than `max_chars`
// characters: "{key} 最长 {max} 字"; else the trimmed value.
std::expected<std::optional<std::string>, std::string> read_optional_bounded_text(const core::Json& args,
                                                                                   std::string_view key,
                                                                                   std::size_t max_chars);
// Absent: none; present but not a string (null too): "{key} 必须是字符串";
// longer than `max_chars`: "{key} 最长 {max} 字"; blank: none; else the
// trimmed value.
std::expected<std::optional<std::string>, std::string> read_optional_text(const core::Json& args, std::string_view key,
                                                                          std::size_t max_chars);
// As read_optional_text, with none answered "{key} 必须是非空字符串".
std::expected<std::string, std::string> read_required_bounded_text(const core::Json& args, std::string_view key,
                                                                   std::size_t max_chars);
// An absolute path as it is, a relative one joined onto the working
// directory; the calling tool checks it.
std::filesystem::path resolve_tool_path(std::string_view path, const std::filesystem::path& cwd);

// Control characters and " * / : < > ? \ | become "_", white space and dots
// go from both ends, at most 80 characters stay; nothing left is "文档".
std::string sanitize_file_stem(std::string_view text);
// The name without the numbering groups earlier copies added at its end
// ("报告（副本 2）（副本）" with label "副本" is "报告"); a name that would
// be left empty comes back as it was.
std::string strip_numbering_suffix(std::string_view name, std::string_view label);

// "{tool} 失败：{message}".
std::string tool_failure_text(std::string_view tool, std::string_view message);

}  // namespace qm::host_tools

// The independent agent spells these names as its own.
namespace qm::independent_pi {
using host_tools::IndependentToolArm;
using host_tools::IndependentToolContext;
using host_tools::IndependentToolOutcome;
using host_tools::kNothingReadNote;
using host_tools::non_negative_int_arg;
using host_tools::read_case_id_argument;
using host_tools::read_optional_bounded_text;
using host_tools::read_optional_text;
using host_tools::read_required_bounded_text;
using host_tools::read_required_text;
using host_tools::resolve_tool_path;
using host_tools::sanitize_file_stem;
using host_tools::strip_numbering_suffix;
using host_tools::tool_failure_text;
using host_tools::trimmed_str_arg;
}  // namespace qm::independent_pi
