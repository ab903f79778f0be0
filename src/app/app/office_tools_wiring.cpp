/*
 * Registers the office tools as named arms that the independent agent can call. An arm takes JSON
 * arguments and the session context, and several wrappers pass on just the part their tool needs.
 * The AI deck export also receives a service that resolves the settings layout, builds a model
 * context from the session and runs the workbench's refine. The wrappers capture nothing, so what
 * a call works with arrives through its arguments and context or is looked up during the call.
 */
#include "app/app/office_tools_wiring.h"

#include "foundation/credentials/credential_broker.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/office_tools/antu_diagram.h"
#include "casework/office_tools/docx_read.h"
#include "casework/office_tools/docx_revise.h"
#include "casework/office_tools/docx_write.h"
#include "casework/office_tools/export_document.h"
#include "casework/office_tools/legal_period.h"
#include "casework/office_tools/print_html_pdf.h"
#include "casework/office_tools/read_document.h"
#include "casework/office_tools/template_tools.h"
#include "casework/office_tools/tool_definitions.h"
#include "casework/office_tools/xlsx_write.h"
#include "desks/decks/deck_refine.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

// The agent's AI deck is the workbench's: the same refine, the page handed
// back for the tool to write into the session's folder.
std::expected<office_tools::DeckAiPage, std::string> refine_deck_for_agent(
    std::string_view markdown, std::string_view title, const independent_pi::IndependentToolContext& context) {
    // Resolved anew at each call; a failure ends the export's AI step before a model context is
    // built.
    auto layout = settings::resolve_typed_v5_layout();
    if (!layout) return std::unexpected(std::move(layout.error()));
    run_contract::TaskModelContext model;
    // Borrows the database as a raw pointer, so this model context must not outlive the session
    // context that holds it.
    model.database = context.database.get();
    model.cancel = context.cancel;
    // The broker is copied into a shared_ptr of the model context's own. Without an application,
    // or without a broker in it, the field stays unset and the refine is still called.
    if (context.application)
        if (auto* broker = context.application->get<credentials::CredentialBroker>())
            model.broker = std::make_shared<credentials::CredentialBroker>(*broker);
    auto refined = decks::refine_workbench_deck(markdown, title, model, layout->paths, layout->variant);
    if (!refined) return std::unexpected(std::move(refined.error()));
    // A fallback is not an error here: its reason travels beside a page that can be written.
    return office_tools::DeckAiPage{std::move(refined->html), std::move(refined->fallback_reason)};
}

}  // namespace

void register_office_tool_arms(independent_pi::IndependentToolArms& arms) {
    // Each arm brings its description for a runtime table that lacks it.
    const auto add = [&](std::string_view name, independent_pi::IndependentToolArm arm) {
        // The name serves as the arm's key and as the key to its definition, so a new tool needs a
        // definition under exactly the same name.
        arms.add(name, std::move(arm), office_tools::office_tool_definition(name));
    };
    add("docx_read", office_tools::docx_read_arm);
    add("docx_revise", office_tools::docx_revise_arm);
    // Goes past the helper because this tool's definition comes from a function of its own.
    arms.add("read_document", office_tools::read_document_arm, office_tools::read_document_definition());
    add("inspect_word_template", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::inspect_word_template(args, context.cwd);
    });
    add("fill_word_template", office_tools::run_fill_word_template);
    add("docx_write", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::docx_write(args, context);
    });
    add("xlsx_write", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::xlsx_write(args, context);
    });
    add("export_document", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        // The deck service is supplied with each call, which keeps the export tool itself free of
        // settings and broker lookups.
        return office_tools::export_document(args, context, office_tools::ExportDocumentServices{.deck_ai = refine_deck_for_agent});
    });
    add("print_html_pdf", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::print_html_pdf(args, context);
    });
    add("render_antu_diagram", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::render_antu_diagram(args, context);
    });
    // The context is left unnamed because the calculation is given the arguments alone.
    add("legal_period_deadline", [](const core::Json& args, const independent_pi::IndependentToolContext&) {
        return office_tools::legal_period_deadline(args);
    });
}

}  // namespace qm::app
