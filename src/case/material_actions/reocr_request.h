// The forced re-recognition of one material: a durable mark that the next
// analysis round picks up, and, for the agent, making sure such a round
// will come and saying truthfully whether it will. Nothing here runs an
// engine.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
}

namespace qm::material_actions {

// `MaterialReocrOutcome` ({status, requestId, message}) or the command's sentence.
std::expected<core::Json, std::string> request_case_material_reocr(db::Pool& pool, std::string_view data_space_id,
                                                                   std::string_view case_file_id,
                                                                   std::string_view document_link_id,
                                                                   const core::Clock& clock = core::system_clock_instance());

// What starting a new round of an ordinary case came to: the rescan and the
// reanalysis as 重新分析 runs them, the worker woken when one was started.
struct ReocrRoundStart {
    enum class Kind { no_credential_broker, no_model_credential, principal_unavailable, start_failed, already_running,
                      started };
    Kind kind = Kind::started;
    std::string error_code;  // start_failed: the reanalysis's code
};
// What a due-diligence project's rescan did with a queued re-recognition:
// queued an index round, found no complete inventory to queue one on, found
// a round still under way, or failed with its code.
struct DiligenceIndexRoundStart {
    enum class Kind { queued, no_complete_inventory, round_under_way, failed };
    Kind kind = Kind::queued;
    std::string error_code;  // failed
};
// Held as managed state where the program can start analysis rounds.
struct ReocrRoundStarter {
    std::function<ReocrRoundStart(std::string_view data_space_id, std::string_view case_file_id)> start;
    // A diligence project's index round.
    std::function<DiligenceIndexRoundStart(std::string_view data_space_id, std::string_view case_file_id)>
        index_diligence;
};

struct ReocrRequestOutcome {
    std::string request_status;  // queued, already_queued, in_flight
    std::string note;            // one sentence for the agent
    bool round_started = false;
    bool will_run_after_current_round = false;
};
struct ReocrRequestFailure {
    std::string reason_code;  // empty for a failure after the request was queued
    std::string message;
};

// The enqueue, then a round that will serve it: none is started while an
// analysis of the case is open, and without `starter` (or a round it cannot
// start) the note says what the lawyer has to do.
std::expected<ReocrRequestOutcome, ReocrRequestFailure> force_material_reocr(
    db::Pool& pool, const ReocrRoundStarter* starter, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view document_link_id, const core::Clock& clock = core::system_clock_instance());

// The same for a material of the case's current inventory named by its item
// (the case page's key) or its inventory reference: a material that failed
// before it got a document link is queued by its source in the root. Starts
// a round through `starter` when the case has none open, as nothing else
// would recognise such a material. Answers {status, requestId, message,
// roundStarted} or the refusal.
std::expected<core::Json, std::string> request_case_material_reocr_for_item(
    db::Pool& pool, const ReocrRoundStarter* starter, std::string_view data_space_id, std::string_view case_file_id,
    std::string_view inventory_ref, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions
