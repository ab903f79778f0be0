/*
 * Opens the law source for a tool call and turns a failure into the text the model reads. Each
 * LawDbError from the open goes through law_db_tool_error_from_source, which chooses between an
 * argument error, advice to retry and advice to use other sources.
 */
#include "law/law_source/tool_open.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"

namespace qm::law_source {

LawDbToolError law_db_tool_error_from_source(const LawDbError& error) {
    const std::string message = error.message();
    // Bad input returns the bare message, with no advice added and no log line written.
    if (error.kind == LawDbError::Kind::InvalidInput) return {LawDbToolError::Kind::InvalidArguments, message};
    if (error.kind == LawDbError::Kind::Coded) {
        base::append_diagnostic_log_line("[law-db] nas error: " + error.code);
        // For these codes a narrower query may still succeed, so the text asks for a retry; other
        // codes send the model to different tools.
        if (error.code == "busy" || error.code == "too_many_concurrent" || error.code == "timeout")
            return {LawDbToolError::Kind::Unavailable,
                    fmt::format("法条库这次检索超时或繁忙：{}。请换一个更具体的检索词重试（例如补上法规名或更长的关键词）；"
                                "不要把「没查到」当成「没有这条规定」。",
                                message)};
        return {LawDbToolError::Kind::Unavailable,
                fmt::format("NAS 法条库不可用：{}。这一轮请改用元典的法条工具（如 get_law_article / search_laws）"
                            "或本地知识库，并在结论里说明本次没有核对 NAS 法条库；不要把「没查到」当成「没有这条规定」。",
                            message)};
    }
    base::append_diagnostic_log_line("[law-db] unavailable: " + message);
    return {LawDbToolError::Kind::Unavailable,
            fmt::format("法条库不可用：{}。请跳过本机法条库，改用元典或本地知识库，并在结论里说明本次没有核对本机法条库。",
                        message)};
}

std::expected<LawSource, LawDbToolError> open_law_source_for_tool(const LawSourceChoice& choice) {
    auto opened = open_chosen_law_source(choice, kLawSourceClientOptions, nullptr, true);
    if (!opened) return std::unexpected(law_db_tool_error_from_source(opened.error()));
    return std::move(*opened);
}

}  // namespace qm::law_source
