/*
 * Exports a contract draft to a path granted for saving. The template id picks either a designed
 * layout, rendered as a whole, or the plain one, where title and body are split first and then go
 * to the PDF or Word writer. Both routes end in one write, and the grant is used up only after it
 * succeeds. The two registered commands differ only in their format and use the shared engine and
 * grants.
 */
#include "casework/contract_workbench/drafts.h"

#include <fmt/format.h>

#include "casework/contract_workbench/drafting_results.h"
#include "foundation/core/utf8.h"
#include "documents/export/export.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "documents/export_pdf/typst_compile.h"

namespace qm::contract_workbench {

using commands::CommandAnswer;
using commands::CommandCall;

std::expected<DraftLayout, std::string> resolve_draft_export_layout(const std::optional<std::string>& template_id,
                                                                    std::string_view format) {
    if (!template_id || core::is_blank(*template_id)) return DraftLayout::plain;
    const std::string id(core::trim_unicode_whitespace(*template_id));
    // The prefix is seven characters long, so a bare "design:" passes too and the name after it is
    // left to the renderer. Case is ignored for this comparison only.
    if (id.size() > 6 && core::ascii_lower(id).starts_with("design:")) return DraftLayout::designed;
    // Unlike the prefix above, "editor" must match in exact case; " editor " still works because
    // the id was trimmed.
    if (id == "editor" && core::ascii_lower(format) == "pdf") return DraftLayout::plain;
    return std::unexpected(std::string("合同导出暂只支持新模板或默认版式"));
}

std::expected<std::string, std::string> export_contract_draft(export_pdf::TypstEngine& engine,
                                                              commands::PathGrants& grants,
                                                              const DraftExportInput& input, std::string_view format) {
    // The layout is settled before the grant is looked at, so an unsupported template is reported
    // even for a path nobody granted.
    auto layout = resolve_draft_export_layout(input.template_id, format);
    if (!layout) return std::unexpected(layout.error());
    // Only where the lawyer chose to save: a page cannot name another file.
    if (!grants.may_write(input.save_path)) return std::unexpected(commands::save_not_granted_text(input.save_path));
    std::string bytes, label;
    if (*layout == DraftLayout::designed) {
        // Dereferencing template_id relies on the layout step, which answers designed only for an
        // id that is present and not blank.
        auto made = exports::render_export_document(engine, input.draft_md, draft_export_title(input.contract_name),
                                                    core::trim_unicode_whitespace(*input.template_id), format);
        if (!made) return std::unexpected(made.error());
        bytes = std::move(made->bytes);
        label = made->label;
    } else {
        // The heading moves out of the body here, so the title is not printed twice.
        const auto [title, body] = split_draft_title_and_body(input.contract_name, input.draft_md);
        if (format == "pdf") {
            auto pdf = export_pdf::export_markdown_pdf(engine, title, body);
            if (!pdf) return std::unexpected(pdf.error());
            bytes = std::move(*pdf);
            label = "PDF";
        } else if (format == "docx") {
            auto docx = render_contract_draft_docx(title, body);
            if (!docx) return std::unexpected(docx.error());
            bytes = std::move(*docx);
            label = "docx";
        } else {
            return std::unexpected(std::string("仅支持导出 docx 或 pdf"));
        }
    }
    // Rendering has finished by now, so a rendering error never touches the target file.
    if (auto written = commands::write_granted_file(input.save_path, bytes); !written)
        return std::unexpected(fmt::format("写合同草案 {} 失败:{}", label, written.error().text()));
    // Every failure returns above this line and leaves the grant unspent, so the same path can be
    // tried again.
    grants.consume_write(input.save_path);
    return input.save_path;
}

namespace {

void add_draft_export(commands::CommandTable& table, std::string_view name, std::string_view format) {
    // The lambda keeps a view, not a copy, of the format, so callers must pass text that outlives
    // the table, as the literals below do.
    table.add_async(std::string(name), [format](CommandCall& call) -> CommandAnswer {
        DraftExportInput input;
        input.draft_md = QM_TRY(call.arg<std::string>("draftMd"));
        input.contract_name = QM_TRY(call.arg<std::string>("contractName"));
        input.save_path = QM_TRY(call.arg<std::string>("savePath"));
        // The one optional argument: null or absent leads to the plain layout.
        input.template_id = QM_TRY(call.opt_arg<std::string>("templateId"));
        auto saved = export_contract_draft(export_pdf::shared_typst_engine(), commands::path_grants(), input, format);
        if (!saved) return CommandAnswer::failure(std::move(saved.error()));
        return core::Json(std::move(*saved));
    });
}

}  // namespace

void register_contract_draft_export_commands(commands::CommandTable& table) {
    add_draft_export(table, "export_contract_draft_pdf", "pdf");
    add_draft_export(table, "export_contract_draft_docx", "docx");
}

}  // namespace qm::contract_workbench
