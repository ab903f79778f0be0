/*
 * Turns Markdown into .docx bytes with the base layout and template, and puts bytes on disk
 * through the core atomic replace. The file variant chains the two: the whole package is built and
 * checked in memory before the disk is touched, so refused text leaves the target as it was.
 */
#include "documents/export/word_copy.h"

#include "foundation/core/fs.h"
#include "documents/export/word_docx.h"
#include "documents/export/word_templates.h"

namespace qm::exports {
namespace {

using core::TextError;

std::string_view step_text(core::AtomicWriteStep step) {
    switch (step) {
        case core::AtomicWriteStep::create_temp: return "创建临时文件:";
        case core::AtomicWriteStep::write_temp: return "写临时文件:";
        case core::AtomicWriteStep::sync_temp: return "同步临时文件:";
        case core::AtomicWriteStep::replace: return "原子替换:";
    }
    // Reached for a value outside the enumerators; the message then goes without a step.
    return "";
}

}  // namespace

std::expected<std::string, TextError> write_markdown_docx(std::string_view title, std::string_view markdown) {
    return write_markdown_docx(title, markdown, WordLayout::Base, base_word_template());
}

std::expected<void, TextError> write_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                     std::string_view label,
                                                     const std::function<void()>& before_rename) {
    auto written = core::atomic_replace_file_by_steps(target, bytes, core::user_file_mode(), before_rename);
    if (!written) {
        // The message joins label, step and system text, as in "写 docx 失败:原子替换:" followed by the
        // system's words.
        return std::unexpected(TextError{"写 " + std::string(label) + " 失败:" +
                                         std::string(step_text(written.error().step)) + written.error().error.text()});
    }
    return {};
}

std::expected<void, TextError> write_markdown_docx_file(const std::filesystem::path& target, std::string_view title,
                                                        std::string_view markdown) {
    const std::string bytes = QM_TRY(write_markdown_docx(title, markdown));
    return write_file_atomically(target, bytes, "docx");
}

}  // namespace qm::exports
