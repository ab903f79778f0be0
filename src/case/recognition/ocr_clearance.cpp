// What the OCR route settles at one position of its chain before the engine
// runs: whether the provider's breaker holds it back, the execution grant
// for the engine on this content, and the grant's check against the
// content the engine is to produce (not yet linked to any document).
#include <algorithm>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "case/recognition/recognition_internal.h"

namespace qm::recognition {

// An id that parses as a UUID is used in the form parse_uuid gives it. For any other id, the first
// 32 hex digits of its SHA-256 are cut into groups of 8, 4, 4, 4 and 12, so the same job id leads
// to the same key on each call.
std::string ocr_run_key(std::string_view job_id) {
    if (auto id = core::parse_uuid(job_id)) return *id;
    const std::string h = core::sha256_hex(job_id).substr(0, 32);
    return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::optional<std::string> ocr_breaker_holds_back(const RecognitionServices& s, std::string_view engine_id,
                                                  const OcrActivations& activations) {
    const auto found = activations.find(ocr::ocr_engine_credential_key(engine_id));
    // An engine with no activation entry, or an empty one, is not held back here; the test also
    // guards the dereference below.
    if (found == activations.end() || !found->second) return std::nullopt;
    return ocr::ocr_breaker_notice(engine_id, *found->second, s.clock->steady_now(), s.ocr_breaker);
}

std::expected<ocr::OcrExecutionGrant, std::string> issue_route_ocr_grant(const RecognitionServices& s,
                                                                         const analysis_jobs::AnalysisJob& job,
                                                                         std::string_view attempt_id,
                                                                         const materials::OcrExecutionIdentity& identity) {
    // The run key comes from the job alone, so repeated attempts at one job share it and
    // attempt_id tells them apart.
    return ocr::build_ocr_execution_grant(ocr_run_key(job.id), job.data_space_id, attempt_id, identity,
                                          s.clock->now());
}

std::expected<void, std::string> check_route_ocr_grant(const RecognitionServices& s,
                                                       const ocr::OcrExecutionGrant& grant,
                                                       const analysis_jobs::AnalysisJob& job,
                                                       std::string_view attempt_id, const MaterialRecord& m,
                                                       const materials::OcrExecutionIdentity& identity) {
    ocr::OcrGrantContent content;
    content.run_ref = std::string(attempt_id);
    content.data_space_id = job.data_space_id;
    content.document_id = "pending-ocr-document";
    content.document_link_id = "pending-ocr-link";
    content.source_sha256 = m.source_sha256;
    content.verification_state = "verified";
    // A negative size counts as 0, because the unsigned conversion would turn -1 into
    // 18446744073709551615.
    content.byte_size = m.byte_size < 0 ? 0 : std::uint64_t(m.byte_size);
    return ocr::check_ocr_execution_grant(grant, content, identity, s.clock->now());
}

ocr::OcrEngineRequest route_engine_request(const std::vector<std::uint8_t>& codes, std::size_t position,
                                           std::uint64_t timeout_s) {
    // Codes 1 to 3 are the ones ledger_engine_of maps to PaddleVl, Ppocrv6 and Mineru.
    auto lane_engine = [](std::uint8_t code) { return code >= 1 && code <= 3; };
    ocr::OcrEngineRequest r;
    r.time_budget_s = timeout_s;
    // Adding to position rather than subtracting from size() keeps an empty chain from wrapping
    // around.
    r.later_engine_remains = position + 1 < codes.size();
    r.only_engine = codes.size() == 1;
    const auto textin = std::find(codes.begin(), codes.end(), std::uint8_t{0});
    // The end test has to come first, since textin + 1 is only valid when code 0 was found. The
    // chain 0, 3 gives true; 3, 0 and 0, 4 give false.
    r.cloud_after_textin = textin != codes.end() && std::any_of(textin + 1, codes.end(), lane_engine);
    return r;
}

materials::OcrExecutionGrant ocr_port_grant(const ocr::OcrExecutionGrant& grant) {
    // The braces fill the port's grant by position, so this order has to follow its declaration.
    return {grant.run_id, grant.binding, grant.effect, grant.expires_at, grant.data_space_id};
}

}  // namespace qm::recognition
