// Secure download of listed court documents into a vetted folder: HTTPS on
// port 443 to the platform or its storage host only, each hop pinned to a
// vetted address, at most three redirects vetted again, PDF by type and by
// first bytes, 50 MiB per document and 200 MiB per batch, streamed into an
// unnamed temporary file that is linked under its final name only when
// complete, never replacing a file; a document already stored with the
// right content is answered as replayed without a request.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "enforcement/court_sms/folder_rules.h"
#include "enforcement/court_sms/listing.h"

namespace qm::court_sms {

struct CourtDownloadPolicy {
    std::shared_ptr<CourtTransport> transport;
    std::uint64_t max_document_bytes = 52'428'800;
    std::uint64_t max_batch_bytes = 209'715'200;
    unsigned max_redirects = 3;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds request_timeout{90'000};
    std::chrono::milliseconds batch_timeout{600'000};
    // The platform host and the storage host; nothing else is fetched from.
    std::vector<std::string> download_hosts;
};

// The defaults with a new transport for `services`' network.
CourtDownloadPolicy default_court_download_policy(const CourtSmsServices& services);

struct CourtDownloadResult {
    std::string document_ref;
    std::string file_name;
    std::string media_type = "application/pdf";
    std::uint64_t bytes = 0;
    std::string sha256;
    bool replayed = false;
};

struct CourtDownloadFailure {
    std::string document_ref;
    std::string display_name;
    CourtDeliveryReason reason = CourtDeliveryReason::io_failure;
};

struct CourtDownloadBatch {
    std::string status;  // "succeeded", "partial" or "failed"
    std::vector<CourtDownloadResult> succeeded;
    std::vector<CourtDownloadFailure> failures;
};

// `folder` is the canonical folder from check_download_root; `batch_bytes`
// the batch's running count of received body bytes.
std::expected<CourtDownloadResult, CourtDeliveryReason> download_court_document(
    const CourtDownloadPolicy& policy, const CourtDocument& document, const std::filesystem::path& folder,
    std::uint64_t& batch_bytes, std::chrono::steady_clock::time_point deadline, const CourtSmsServices& services);

// Never fails as a whole: every problem is a failure of its documents.
CourtDownloadBatch download_court_documents(const CourtDownloadPolicy& policy, const CourtSmsListing& listing,
                                            const std::filesystem::path& folder, const CourtSmsServices& services);

bool check_pdf_content_type(const CourtResponseHead& head);

core::Json download_result_to_json(const CourtDownloadResult& r);
core::Json download_batch_to_json(const CourtDownloadBatch& b);

}  // namespace qm::court_sms
