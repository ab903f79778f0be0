#include "app/office_tools_wiring.h"

#include "independent_pi/host_dispatch.h"
#include "office_tools/antu_diagram.h"
#include "office_tools/docx_read.h"
#include "office_tools/docx_revise.h"
#include "office_tools/docx_write.h"
#include "office_tools/export_document.h"
#include "office_tools/legal_period.h"
#include "office_tools/print_html_pdf.h"
#include "office_tools/read_document.h"
#include "office_tools/template_tools.h"
#include "office_tools/tool_definitions.h"
#include "office_tools/xlsx_write.h"

namespace qm::app {

void register_office_tool_arms(independent_pi::IndependentToolArms& arms) {
    // Each arm brings its description for a runtime table that lacks it.
    const auto add = [&](std::string_view name, independent_pi::IndependentToolArm arm) {
        arms.add(name, std::move(arm), office_tools::office_tool_definition(name));
    };
    add("docx_read", office_tools::docx_read_arm);
    add("docx_revise", office_tools::docx_revise_arm);
    arms.add("read_document", office_tools::read_document_arm, office_tools::read_document_definition());
    add("inspect_word_template", [](const core::Json& args, const independent_pi::IndependentToolContext&) {
        return office_tools::inspect_word_template(args);
    });
    add("fill_word_template", office_tools::run_fill_word_template);
    add("docx_write", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::docx_write(args, context);
    });
    add("xlsx_write", office_tools::xlsx_write);
    add("export_document", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::export_document(args, context);
    });
    add("print_html_pdf", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::print_html_pdf(args, context);
    });
    add("render_antu_diagram", [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
        return office_tools::render_antu_diagram(args, context);
    });
    add("legal_period_deadline", [](const core::Json& args, const independent_pi::IndependentToolContext&) {
        return office_tools::legal_period_deadline(args);
    });
}

}  // namespace qm::app
