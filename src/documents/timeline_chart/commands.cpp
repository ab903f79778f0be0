/*
 * Connects the timeline renderer to the shared chart code and offers the result as a command.
 * timeline_render_steps bundles drawing, restyling and omission checking as callbacks, and
 * register_timeline_chart_commands keeps such a bundle inside the handler it adds to the table. On
 * a call, the handler renders through charts::render_master_timeline and then writes card numbers
 * into the items listed in the answer.
 */
#include "documents/charts/charts.h"
#include "foundation/core/error.h"
#include "documents/timeline_chart/svg_parts.h"
#include "documents/timeline_chart/text_geometry.h"
#include "documents/timeline_chart/timeline_chart.h"

namespace qm::timeline_chart {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

charts::TimelineRenderSteps timeline_render_steps() {
    charts::TimelineRenderSteps steps;
    steps.parse = [](const Json& map) -> std::expected<charts::TimelineVerdict, std::string> {
        // A failed render stays an error, while a result with ok false is still returned as a
        // value, its error text carried in the verdict.
        auto drawn = render_timeline_chart(map);
        if (!drawn) return std::unexpected(std::move(drawn.error()));
        charts::TimelineVerdict v;
        v.ok = drawn->ok;
        v.kind = std::move(drawn->kind);
        v.form = std::move(drawn->form);
        v.why = std::move(drawn->why);
        v.svg = std::move(drawn->svg);
        v.error = std::move(drawn->error);
        v.pages = std::move(drawn->pages);
        return v;
    };
    steps.restyle_plain = [](std::string_view svg) { return charts::apply_line_drawing_style(svg); };
    // The optional second argument is ignored: the title mode is fixed here, and text_width is
    // passed along for measuring.
    steps.restyle_collection = [](std::string_view svg, std::optional<std::string_view>) {
        return charts::apply_dotted_background_style(svg, charts::DottedTitle::from_canvas_width, text_width);
    };
    steps.omission_check = [](const Json& map) { return charts::build_omission_records(map, check_label_omissions); };
    return steps;
}

namespace {

// Each item the page lists about the chart also carries the number drawn on
// its card, the one the lawyer looks for on the chart.
void number_listed_events(Json& answer, const Json& events) {
    if (!answer.is_object()) return;
    const auto drawn = drawn_event_numbers(events);
    for (const char* key : {"omissions", "quoteIssues"}) {
        const auto list = answer.find(key);
        if (list == answer.end() || !list->is_array()) continue;
        for (Json& item : *list) {
            if (!item.is_object()) continue;
            // Items are matched to drawn events by id text; one without a match is left as it was.
            const auto number = drawn.find(event_id_text(item));
            if (number != drawn.end()) item["number"] = std::to_string(number->second);
        }
    }
}

}  // namespace

void register_timeline_chart_commands(commands::CommandTable& table, charts::TimelineRenderSteps steps) {
    table.add_sync("render_master_timeline_v5", [steps = std::move(steps)](CommandCall& call) -> CommandAnswer {
        const Json map = QM_TRY(call.arg<Json>("map"));
        const std::string mode = QM_TRY(call.arg<std::string>("visualMode"));
        auto answer = charts::render_master_timeline(map, mode, steps);
        if (!answer) return CommandAnswer::failure(std::move(answer.error()));
        // Must follow the render, because the lists to be numbered are part of its answer.
        number_listed_events(*answer, array_field(map, "events"));
        return std::move(*answer);
    });
}

}  // namespace qm::timeline_chart
