// A court delivery taken into the case a run is bound to, on the agent's
// word: its documents downloaded into "<case root>/法院送达", the SMS case
// number compared with the case's and registered when the case has none,
// the materials rescanned, and a completed confirmation record kept as the
// delivery's audit trail. Never starts a re-analysis.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/court_sms/confirmations.h"
#include "enforcement/court_sms/download.h"
#include "enforcement/court_sms/listing.h"
#include "foundation/db/pool.h"

namespace qm::commands {
class EventHub;
}
namespace qm::db {
class V5Database;
}

namespace qm::court_sms {

inline constexpr std::string_view kCourtDeliveryFolder = "法院送达";

struct CourtRunScope {
    std::string data_space_id, workspace_id, case_file_id, session_id, run_id, principal_id;
};

struct CourtDeliveryIngestItem {
    std::string document_ref, display_name, status;
    std::optional<std::string> reason_code;
};

struct CourtDeliveryIngestReport {
    std::string status;
    std::string delivery_ref;
    std::optional<std::string> court, normalized_case_number, registered_case_number;
    std::string case_match = "unknown";
    std::vector<std::string> registered_case_numbers;
    bool case_number_registered = false;
    std::vector<ApprovedCourtDocument> documents;
    std::vector<CourtDeliveryIngestItem> items;
    std::optional<std::string> next_step, reason_code, notice_code;
    // Kept by the host, never in the agent's answer: the listed documents
    // whose download failed for a reason worth trying again, in list order.
    std::vector<CourtDocumentSummary> retryable_failures;
};

struct AutoIngestServices {
    const db::V5Database* database = nullptr;
    CourtSmsServices court;
    CourtDownloadPolicy policy;
    // The path-only rescan of the case's material folder.
    std::function<std::expected<void, std::string>(std::string_view data_space_id, std::string_view case_id)> rescan;
    commands::EventHub* app = nullptr;  // null: no page is told
};

// The report, or one "court_delivery_*" code of a refusal before any
// download; after the download nothing is a failure any more.
std::expected<CourtDeliveryIngestReport, std::string> auto_ingest_court_delivery(const CourtRunScope& scope,
                                                                                const CourtSmsListing& listing,
                                                                                std::span<const unsigned char> key,
                                                                                const AutoIngestServices& services);

// The case's current domain revision while the run's scope is still exact
// and active (the condition of the confirmations' insert guard);
// "court_delivery_scope_query_failed" or "court_delivery_scope_rejected".
std::expected<std::int64_t, std::string> court_run_scope_revision(db::Pool& pool, const CourtRunScope& scope);

// The folder "法院送达" below the case root, made (one level) when missing.
std::expected<std::filesystem::path, std::string> prepare_court_delivery_folder(const std::string& material_root);

// Items, status and next step of a finished download.
void summarize_court_delivery_ingest(const std::vector<ApprovedCourtDocument>& approved,
                                     const CourtDownloadBatch& batch, bool rescan_failed,
                                     CourtDeliveryIngestReport& report);

// The agent's answer: all thirteen members in byte order of their keys.
core::Json ingest_report_to_json(const CourtDeliveryIngestReport& report);

}  // namespace qm::court_sms
