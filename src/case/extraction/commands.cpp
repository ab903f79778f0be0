/*
 * Turns a picture's bytes into a previewable picture and answers it as a command. The registered
 * handler takes the bytes and the file name from the call; the body then checks the size, waits
 * its turn, converts and answers JSON. Each failure in the body logs a category and returns a
 * failure text.
 */
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/sync.h"
#include "case/extraction/extraction.h"

namespace qm::extraction {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;

// One preview conversion at a time in the process, in arrival order: a
// burst of previews costs one conversion's memory.
core::FifoMutex& preview_gate() {
    // Never deleted, so a conversion still running at process exit cannot meet a destroyed mutex.
    static core::FifoMutex* gate = new core::FifoMutex;  // lives as long as the process
    return *gate;
}

void log_preview_failure(std::string_view category) {
    base::append_diagnostic_log_line(fmt::format("[image-preview] operation=convert status=failed category={}", category));
}

}  // namespace

CommandAnswer prepare_image_preview(const std::string& bytes, std::string_view file_name) {
    // Checked before the gate, so refused input never queues behind a running conversion.
    if (auto ok = check_preview_input_size(bytes); !ok) {
        log_preview_failure("input_size");
        return CommandAnswer::failure(ok.error());
    }
    // Held until return, so it also covers copying the result into the JSON.
    auto guard = preview_gate().lock(core::CancelToken());
    if (!guard) {
        log_preview_failure("worker_unavailable");
        return CommandAnswer::failure(std::string("本机图片预览暂不可用，请用系统程序打开。"));
    }
    // The empty error is a placeholder: the conversion overwrites it or the catch returns.
    std::expected<ImagePreview, std::string> converted = std::unexpected(std::string());
    try {
        converted = convert_image_for_preview(bytes, file_name);
    } catch (...) {
        log_preview_failure("worker");
        return CommandAnswer::failure(std::string("本机图片预览转换未完成，请用系统程序打开。"));
    }
    if (!converted) {
        log_preview_failure("conversion");
        return CommandAnswer::failure(converted.error());
    }
    core::Json out = core::Json::object();
    out["bytes"] = converted->bytes;
    out["mimeType"] = converted->mime_type;
    return out;
}

void register_extraction_commands(commands::CommandTable& table) {
    table.add_async("prepare_image_preview", [](CommandCall& call) -> CommandAnswer {
        const std::vector<std::uint8_t> bytes = QM_TRY(call.arg<std::vector<std::uint8_t>>("bytes"));
        const std::string file_name = QM_TRY(call.arg<std::string>("filename"));
        return prepare_image_preview(std::string(bytes.begin(), bytes.end()), file_name);
    });
}

}  // namespace qm::extraction
