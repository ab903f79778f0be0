/*
 * Registers five asynchronous commands and turns each call into work on the host's data space. A
 * handler takes the database from the call, resolves the data space from its pool, runs the
 * matching board, calendar or reminder function, and answers with JSON, null or the error text.
 * The two list commands run the hearing backfill before they load. The three commands that change
 * a reminder start the reminder sync, and only once the change has succeeded.
 */
#include "case/home_board/commands.h"

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/hearing_backfill.h"
#include "case/home_board/home_calendar.h"
#include "case/home_board/home_projection.h"
#include "case/home_board/manual_calendar.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::home_board {

namespace {

const core::Clock& clock_of(commands::CommandCall& call) {
    // A clock held in the managed state wins over the system clock, so a caller that registers one
    // controls the time handed to the board, calendar and reminder functions.
    if (const core::Clock* c = call.managed_state().get<core::Clock>()) return *c;
    return core::system_clock_instance();
}

// The entry to create, decoded from `input` with the shell's argument texts.
std::expected<CreateManualCalendarReminderInput, std::string> decode_create_input(const core::Json& v) {
    constexpr std::string_view kName = "create_manual_calendar_reminder_v5";
    auto bad = [&](std::string reason) { return std::unexpected(commands::invalid_args_text("input", kName, reason)); };
    if (!v.is_object()) return bad("invalid type: " + core::describe_json_value(v) + ", expected struct input");
    CreateManualCalendarReminderInput in;
    auto text = [&](const char* key, bool required, std::optional<std::string>& out) -> std::optional<std::string> {
        const auto it = v.find(key);
        // An explicit null counts as absent: a required key then reports a missing field, and an
        // optional one leaves its slot empty. An empty string is still a string and passes.
        if (it == v.end() || it->is_null()) {
            if (required) return "missing field `" + std::string(key) + "`";
            return std::nullopt;
        }
        if (!it->is_string()) return "invalid type: " + core::describe_json_value(*it) + ", expected a string";
        out = it->get<std::string>();
        return std::nullopt;
    };
    std::optional<std::string> title, date, kind;
    // The order of this list decides which problem is reported when there are several: with a
    // numeric `date` and no `kind`, the answer names the wrong type, not the missing field. The
    // tuples must share one type, so every slot has to be a `std::optional<std::string>`.
    for (auto [key, required, slot] : {std::tuple{"title", true, &title}, std::tuple{"date", true, &date},
                                       std::tuple{"time", false, &in.time}, std::tuple{"kind", true, &kind},
                                       std::tuple{"caseId", false, &in.case_id}, std::tuple{"note", false, &in.note}})
        if (auto problem = text(key, required, *slot)) return bad(*problem);
    // Runs after the loop because `kind` is required there and so holds a value by now; the same
    // holds for `title` and `date` where they are moved out below.
    auto parsed = parse_manual_reminder_kind(*kind);
    if (!parsed)
        return bad("unknown variant `" + *kind +
                   "`, expected one of `hearing`, `mediation`, `preservation_renewal`, `repayment`, `reminder`");
    in.title = std::move(*title);
    in.date = std::move(*date);
    in.kind = *parsed;
    return in;
}

// Shared by the complete and delete commands, which differ only in the status text they pass. The
// reminder id is read before the database is looked up, and success answers null.
commands::CommandAnswer set_status(commands::CommandCall& call, std::string_view status) {
    const std::string id = QM_TRY(call.arg<std::string>("manualReminderId"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return commands::CommandAnswer::failure(space.error());
    auto done = set_manual_reminder_status(*database, *space, id, status, clock_of(call).now());
    if (!done) return commands::CommandAnswer::failure(done.error().text());
    // Reached only after the status was stored, so a failed change starts no sync.
    ticktick_sync::spawn_ticktick_reminder_sync();
    return commands::CommandAnswer::null();
}

}  // namespace

void register_home_board_commands(commands::CommandTable& table) {
    table.add_async("list_home_case_projections_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        // Taken before the backfill, so the board is worked out for the moment the call began.
        const core::SystemTime now = clock_of(call).now();
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        // Must precede the load, or the answer would not reflect what the backfill changes.
        run_hearing_backfill(*database, *space);
        auto board = load_home_case_projections(database->pool(), *space, now, false);
        if (!board) return commands::CommandAnswer::failure(board.error().text());
        return home_case_projection_list_json(board->list);
    });
    table.add_async("list_home_calendar_events_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        run_hearing_backfill(*database, *space);
        auto calendar = collect_home_calendar_events(database->pool(), *space, clock_of(call).now());
        if (!calendar) return commands::CommandAnswer::failure(calendar.error().text());
        return home_calendar_projection_json(*calendar);
    });
    table.add_async("create_manual_calendar_reminder_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const core::Json raw = QM_TRY(call.arg<core::Json>("input"));
        // Decoding comes before the database lookup, so malformed input is answered with its
        // argument error even if no database is available.
        auto input = decode_create_input(raw);
        if (!input) return commands::CommandAnswer::failure(input.error());
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto id = create_manual_calendar_reminder(*database, *space, *input, clock_of(call).now());
        if (!id) return commands::CommandAnswer::failure(id.error().text());
        ticktick_sync::spawn_ticktick_reminder_sync();
        return core::Json(*id);
    });
    table.add_async("complete_manual_calendar_reminder_v5",
                    [](commands::CommandCall& call) { return set_status(call, "completed"); });
    // Deletion takes the same path as completion and is expressed as a status.
    table.add_async("delete_manual_calendar_reminder_v5",
                    [](commands::CommandCall& call) { return set_status(call, "deleted"); });
}

}  // namespace qm::home_board
