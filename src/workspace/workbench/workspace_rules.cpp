/*
 * Checks the title and document type given for a new AI workspace, and renders two records as JSON
 * or diagnostic text. Both checks trim the input first and answer the trimmed text, so callers
 * should store the answer and not what they passed in. A refusal is an error value that holds the
 * complete message. Nothing here touches the database or keeps state.
 */
#include "workspace/workbench/workspace_rules.h"

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "law/drafting_catalog/drafting_catalog.h"

namespace qm::workbench {

namespace {

// Counted in Unicode scalars, not bytes: 80 times "案" is 240 bytes in UTF-8 and still fits.
constexpr std::size_t kMaxTitleChars = 80;

// The second range joins DEL to the C1 controls, so U+0085 is a control while U+00A0, just past
// the end, is not.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> title_within_rule(std::string_view title) {
    // Trimming comes before the control check, so a line break at either end is dropped while one
    // inside the title refuses it: "案\n" gives "案", "案\n案" gives none.
    const std::string_view trimmed = core::trim_unicode_whitespace(title);
    const std::size_t chars = core::count_scalars(trimmed);
    bool control = false;
    for (const core::Utf8Step step : core::Utf8Scalars(trimmed)) control = control || is_control(step.scalar);
    if (chars < 1 || chars > kMaxTitleChars || control) return std::nullopt;
    return std::string(trimmed);
}

std::expected<std::string, std::string> check_ai_workspace_title(std::string_view title) {
    auto checked = title_within_rule(title);
    if (!checked) return std::unexpected(std::string("ai_workspace_title_invalid: 工作区标题须为 1 至 80 个可见字符"));
    return std::move(*checked);
}

std::expected<std::optional<std::string>, std::string> check_ai_workspace_doc_type(
    bool research, std::optional<std::string_view> doc_type) {
    // An absent type and a blank one both become an empty view and take the same path.
    const std::string_view trimmed = doc_type ? core::trim_unicode_whitespace(*doc_type) : std::string_view{};
    // Must stay ahead of the research check, or a research workspace with a blank type would be
    // refused.
    if (trimmed.empty()) return std::optional<std::string>();
    if (research) return std::unexpected(std::string("ai_workspace_doc_type_invalid: 研究会话不能带文种"));
    const drafting_catalog::DraftingEntry* entry = drafting_catalog::find_document_type(trimmed);
    if (!entry) return std::unexpected(fmt::format("ai_workspace_doc_type_invalid: 未知文种「{}」", trimmed));
    // An entry with a route is an entry card, which the catalog knows but no workspace can be
    // created for.
    if (entry->route)
        return std::unexpected(fmt::format("ai_workspace_doc_type_invalid: 文种「{}」是入口卡，不建工作区", trimmed));
    return std::optional<std::string>(std::string(trimmed));
}

Json ai_workspace_view_json(const AiWorkspaceView& view) { return core::encode_json(view); }

std::string conflict_candidate_debug_text(const WorkbenchDocumentConflictCandidateView& c) {
    std::string out = "WorkbenchDocumentConflictCandidateView { ";
    // Each helper ends its field with a comma and a space, so the last field, `status`, is written
    // by hand below to close without one.
    auto text = [&](std::string_view name, std::string_view value) {
        out += name;
        out += ": ";
        out += core::debug_quoted(value);
        out += ", ";
    };
    auto number = [&](std::string_view name, std::int64_t value) { out += fmt::format("{}: {}, ", name, value); };
    text("id", c.id);
    text("workspace_id", c.workspace_id);
    text("document_id", c.document_id);
    text("principal_id", c.principal_id);
    text("request_id", c.request_id);
    number("base_revision", c.base_revision);
    number("actual_revision", c.actual_revision);
    text("proposed_body", c.proposed_body);
    text("created_at", c.created_at);
    out += "status: ";
    out += core::debug_quoted(c.status);
    out += " }";
    return out;
}

}  // namespace qm::workbench
