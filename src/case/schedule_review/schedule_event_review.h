// A case's hearings (开庭) as reviewed case data: the list of its schedule
// events in their current versions beside the pending candidates that the
// timeline promotion proposed, and the review that confirms, corrects,
// cancels or dismisses them. Every review but a dismissal is one governed
// write of a user-locked fact; each is idempotent by its request id.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/case_domain/schedule_event.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "case/schedule_review/review_facts.h"

namespace qm::schedule_review {

// "schedule-event:" and the SHA-256 of "quillmark.schedule-event.v1:" + id.
std::string prospective_event_id(std::string_view candidate_id);

// Whether the hearing's local date lies before today's in its zone; free
// text, an unknown zone or an unreadable date is never past.
bool is_schedule_past(const case_domain::ScheduleTemporal& temporal, core::SystemTime now);

// The case's hearings, pending candidates and cited anchors as the page
// shows them (`CaseScheduleEventList`); all or nothing.
Reviewed<core::Json> list_case_schedule_events(db::Pool& pool, std::string_view data_space_id,
                                               std::string_view case_file_id);

// ---- the review -------------------------------------------------------------

struct ScheduleConfirm {};
struct ScheduleCorrect {
    case_domain::ScheduleEventPayload payload;
    std::string reason;
    std::vector<std::string> evidence_anchor_ids;
};
struct ScheduleCancel {
    std::string reason;
    std::vector<std::string> evidence_anchor_ids;
};
struct ScheduleDismiss {
    std::string reason;
};
using ScheduleEventReviewAction = std::variant<ScheduleConfirm, ScheduleCorrect, ScheduleCancel, ScheduleDismiss>;

struct ScheduleEventReviewRequest {
    std::string request_id;
    std::string case_file_id;
    std::optional<std::string> candidate_id;
    std::string event_id;
    int64_t expected_domain_revision = 0;
    std::optional<int64_t> expected_event_version;
    ScheduleEventReviewAction action;
};

// "confirm", "correct", "cancel", "dismiss".
std::string_view review_action_name(const ScheduleEventReviewAction& action);

// The answer (`ScheduleEventReviewResult`), fresh or replayed.
struct ScheduleEventReviewResult {
    std::string request_id, case_file_id, event_id, action;
    std::optional<int64_t> event_version;
    int64_t base_revision = 0, result_revision = 0;
    std::optional<std::string> operation_id;
    std::string committed_at;
    bool replayed = false;  // not part of the answer
};
core::Json schedule_review_result_json(const ScheduleEventReviewResult& r);

Reviewed<ScheduleEventReviewResult> review_case_schedule_event(db::Pool& pool, std::string_view data_space_id,
                                                              ScheduleEventReviewRequest request,
                                                              const ReviewHooks& hooks = {});

}  // namespace qm::schedule_review

template <>
struct qm::core::JsonCodec<qm::schedule_review::ScheduleEventReviewRequest> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::schedule_review::ScheduleEventReviewRequest& out);
    static void encode(const qm::schedule_review::ScheduleEventReviewRequest& v, Json& out);
};
