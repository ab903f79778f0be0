/*
 * Registers four asynchronous commands that list a case's schedule events and preservations and
 * apply reviews to them. Each handler reads its argument first, then goes through a shared helper
 * that finds the database and the host's data space before the real work runs. Failures of that
 * work are turned into one coded text, and results are returned as the list itself or as JSON.
 * After a successful review of either kind, a reminder sync is started.
 */
#include "case/schedule_review/commands.h"

#include "foundation/core/error.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "case/home_board/hearing_backfill.h"
#include "case/schedule_review/preservation_review.h"
#include "case/schedule_review/schedule_event_review.h"
#include "case/ticktick_sync/ticktick_sync.h"

namespace qm::schedule_review {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

// A coded failure reaches the page as one text: "code: message".
CommandAnswer coded_failure(const CodedError& e) { return CommandError(coded_error_text(e)); }

// `body` runs only when both the database and the space are found; otherwise the error is returned
// at once. It runs before this function returns, so the lambdas below can capture the handler's
// locals by reference.
template <class Body>
CommandAnswer in_host_space(CommandCall& call, Body body) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto space = db::resolve_host_data_space(database->pool());
    if (!space) return CommandError(space.error());
    return body(database->pool(), *space);
}

}  // namespace

void register_schedule_review_commands(CommandTable& table) {
    table.add_async("list_case_schedule_events_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        // The backfill takes the database object itself, while the helper hands over only its
        // pool, so it is fetched here as well.
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return in_host_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            // Hearings of timelines stored before the promotion are candidates too.
            home_board::run_hearing_backfill(*database, space);
            // Must follow the backfill, or hearings it has just added would be absent from this
            // answer.
            auto list = list_case_schedule_events(pool, space, case_id);
            if (!list) return coded_failure(list.error());
            return std::move(*list);
        });
    });
    table.add_async("list_case_preservations_v5", [](CommandCall& call) -> CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        return in_host_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto list = list_case_preservations(pool, space, case_id);
            if (!list) return coded_failure(list.error());
            return std::move(*list);
        });
    });
    table.add_async("review_case_schedule_event_v5", [](CommandCall& call) -> CommandAnswer {
        auto input = QM_TRY(call.arg<ScheduleEventReviewRequest>("input"));
        return in_host_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            // `input` is moved into the review and must not be read afterwards.
            auto result = review_case_schedule_event(pool, space, std::move(input));
            if (!result) return coded_failure(result.error());
            // Every successful answer, replays and dismissals included.
            ticktick_sync::spawn_ticktick_reminder_sync();
            return schedule_review_result_json(*result);
        });
    });
    table.add_async("review_case_preservation_v5", [](CommandCall& call) -> CommandAnswer {
        auto input = QM_TRY(call.arg<PreservationReviewRequest>("input"));
        return in_host_space(call, [&](db::Pool& pool, const std::string& space) -> CommandAnswer {
            auto result = review_case_preservation(pool, space, std::move(input));
            // Returning here on failure keeps the sync from starting for a review that was not
            // applied.
            if (!result) return coded_failure(result.error());
            ticktick_sync::spawn_ticktick_reminder_sync();
            return preservation_review_result_json(*result);
        });
    });
}

}  // namespace qm::schedule_review
