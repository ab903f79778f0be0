/*
 * Registers the command that exports the case memory to a file chosen by the caller. The handler
 * checks the path, resolves the data space, lets gather collect cards, parties and case overviews
 * into one CaseMemoryInputs, and passes that to the file writer. The writer runs only after
 * gathering has succeeded as a whole, so a failed read returns before any file work begins. The
 * answer is the writer's summary as JSON.
 */
#include "host_services/case_memory_commands.h"

#include "base/diagnostic_log.h"
#include "case_detail/case_detail.h"
#include "case_domain/projection.h"
#include "case_reads/case_list.h"
#include "core/error.h"
#include "core/utf8.h"
#include "db/database.h"
#include "db/host_scope.h"
#include "host_services/case_memory_export.h"

namespace qm::host_services {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// The fallback stands in for absent text, text that does not parse and JSON that is not an object.
// The text "[]" parses, for example, but still gives the fallback.
Json parsed_or(const std::optional<std::string>& text, Json fallback) {
    if (!text) return fallback;
    auto v = core::parse_json(*text);
    return v && v->is_object() ? std::move(*v) : fallback;
}

// The board's card in the JSON form the renderer reads.
Json card_json(const case_reads::HomeCaseCard& c, const std::string& created_at) {
    Json j = Json::object();
    j["projectProcedureStage"] = nullptr;
    j["caseId"] = c.case_id;
    j["title"] = c.title;
    j["classification"] = c.classification;
    j["eligibility"] = c.eligibility;
    // Absent optional values are written as explicit nulls, so the card has the same keys for
    // every case.
    j["courtLabel"] = c.court_label ? Json(*c.court_label) : Json(nullptr);
    j["caseNumber"] = c.case_number ? Json(*c.case_number) : Json(nullptr);
    j["stage"] = "unknown";
    j["stageSource"] = "unknown";
    j["currentProcedureLabel"] = c.procedure_stage_label.value_or("待核对");
    j["nextHearing"] = parsed_or(c.next_hearing_json, Json{{"state", "unavailable"}});
    j["preservationRenewals"] = parsed_or(c.preservation_renewals_json, Json{{"state", "unavailable"}});
    j["createdAt"] = created_at;
    return j;
}

// Stops at the first failed read and returns its text, with one exception: a failed active-case
// projection is tolerated. The export date is computed in the same time zone that is stored beside
// it.
std::expected<CaseMemoryInputs, std::string> gather(const CommandCall& call, db::V5Database& database,
                                                    const std::string& space) {
    CaseMemoryInputs in;
    in.local_zone = local_time_zone_name();
    in.export_date = local_date_text(core::system_clock_instance().now(), in.local_zone);
    const auto* board = call.managed_state().get<case_reads::HomeCaseProjectionSource>();
    if (!board) return std::unexpected(std::string(case_reads::kHomeProjectionUnavailable));
    const case_reads::ReadContext ctx{call.managed_state().shared<db::V5Database>(), space};
    auto cards = board->load_home_case_projection(ctx, core::system_clock_instance().now());
    if (!cards) return std::unexpected(cards.error());
    in.parties = QM_TRY(load_case_memory_parties(database.pool(), space));
    auto conn = database.pool().acquire();
    if (!conn) return std::unexpected("提醒中枢读取失败：" + conn.error().text());
    for (const auto& c : *cards) {
        // The creation time is looked up for each card by case and data space. If no row is found,
        // the card gets an empty createdAt and the export goes on.
        auto created = conn->get().query("SELECT created_at FROM case_files WHERE id = ? AND data_space_id = ?",
                                         c.case_id, space);
        if (!created) return std::unexpected(created.error().text());
        auto row = created->step();
        if (!row) return std::unexpected(row.error().text());
        in.cards.push_back(card_json(c, *row ? created->column_text(0) : std::string()));
    }
    for (const auto& card : in.cards) {
        // Ended cases keep their card in the export but get no overview.
        if (is_ended_case(card)) continue;
        const std::string id = card["caseId"];
        auto active = case_domain::load_active_case_projection_json(conn->get(), id);
        // A load error and an empty result both become a null pointer, and the case elements are
        // then loaded without a projection.
        const case_domain::CaseProjection* projection = active && *active ? &**active : nullptr;
        auto overview = case_detail::load_case_elements_projection(conn->get(), space, id, projection);
        if (!overview) return std::unexpected(overview.error());
        // A null overview adds no entry, so a case ID missing from the map means either an ended
        // case or one without an overview.
        if (!overview->is_null()) in.overviews[id] = std::move(*overview);
    }
    return in;
}

}  // namespace

void register_case_memory_commands(commands::CommandTable& table) {
    table.add_async("export_case_memory_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string save_path = QM_TRY(call.arg<std::string>("savePath"));
        if (core::is_blank(save_path)) return CommandError(std::string("保存路径为空"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Logs failures of the build stage, which are resolving the data space and gathering.
        // Argument errors and a failed file write are returned without this log line.
        auto fail = [](std::string text) {
            base::append_diagnostic_log_line("[case-memory-export] operation=build failed: " + text);
            return CommandError(std::move(text));
        };
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return fail(space.error());
        auto inputs = gather(call, *database, *space);
        if (!inputs) return fail(inputs.error());
        auto summary = write_case_memory_file(save_path, *inputs);
        if (!summary) return CommandError(summary.error());
        return case_memory_summary_json(*summary);
    });
}

}  // namespace qm::host_services
