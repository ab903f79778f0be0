// Why a court network or file operation failed: a code for the diagnostic
// log, a message for callers and users, and whether trying again may help.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::court_sms {

enum class CourtDeliveryReason : std::uint8_t {
    unsupported_message,
    verification_required,
    invalid_list_response,
    fixed_endpoint_violation,
    unsafe_network_target,
    too_many_redirects,
    transport_unavailable,
    request_timed_out,
    http_status,
    missing_download_url,
    invalid_pdf_content_type,
    invalid_pdf_magic,
    document_too_large,
    batch_too_large,
    too_many_documents,
    unsafe_file_name,
    unsafe_destination,
    io_failure,
    destination_conflict,
};

std::string_view reason_code(CourtDeliveryReason r);
std::string_view reason_message(CourtDeliveryReason r);
bool reason_retryable(CourtDeliveryReason r);

}  // namespace qm::court_sms
