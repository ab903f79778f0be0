// A case's preservation measures (保全措施) as reviewed case data: the list
// of its measures in their current versions beside the pending candidates,
// every term derived again from the stored fields, and the review that
// confirms, corrects, cancels or dismisses them, idempotent by request id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "case/case_domain/preservation_measure.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"
#include "case/schedule_review/review_facts.h"

namespace qm::schedule_review {

// "preservation-measure:" and the SHA-256 of
// "quillmark.preservation-measure.v1:" + id.
std::string prospective_measure_id(std::string_view candidate_id);

// The stored enumeration texts; a text outside the list is the coded error
// "database" with "asset kind 损坏", "measure kind 损坏" or "renewal status 损坏".
Reviewed<case_domain::PreservationAssetKind> parse_preservation_asset_kind(std::string_view text);
Reviewed<case_domain::PreservationMeasureKind> parse_preservation_measure_kind(std::string_view text);
Reviewed<case_domain::PreservationRenewalStatus> parse_preservation_renewal_status(std::string_view text);

// `CasePreservationList`; all or nothing.
Reviewed<core::Json> list_case_preservations(db::Pool& pool, std::string_view data_space_id,
                                             std::string_view case_file_id);

struct PreservationConfirm {};
struct PreservationCorrect {
    case_domain::PreservationMeasurePayload payload;
    std::string reason;
    std::vector<std::string> evidence_anchor_ids;
};
struct PreservationCancel {
    std::string reason;
};
struct PreservationDismiss {
    std::string reason;
};
using PreservationReviewAction =
    std::variant<PreservationConfirm, PreservationCorrect, PreservationCancel, PreservationDismiss>;

struct PreservationReviewRequest {
    std::string request_id;
    std::string case_file_id;
    std::optional<std::string> candidate_id;
    std::string measure_id;
    int64_t expected_domain_revision = 0;
    std::optional<int64_t> expected_measure_version;
    PreservationReviewAction action;
};

std::string_view review_action_name(const PreservationReviewAction& action);

struct PreservationReviewResult {
    std::string request_id, case_file_id, measure_id, action;
    std::optional<int64_t> measure_version;
    int64_t base_revision = 0, result_revision = 0;
    std::optional<std::string> operation_id;
    std::string committed_at;
};
core::Json preservation_review_result_json(const PreservationReviewResult& r);

Reviewed<PreservationReviewResult> review_case_preservation(db::Pool& pool, std::string_view data_space_id,
                                                            PreservationReviewRequest request,
                                                            const ReviewHooks& hooks = {});

}  // namespace qm::schedule_review

template <>
struct qm::core::JsonCodec<qm::schedule_review::PreservationReviewRequest> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, qm::schedule_review::PreservationReviewRequest& out);
    static void encode(const qm::schedule_review::PreservationReviewRequest& v, Json& out);
};
