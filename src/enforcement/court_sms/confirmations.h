// The digests that bind a court delivery confirmation record to the
// program's secret key, to the window surface that showed it and to its
// exact document set, and the case-number rules of a delivery taken into a
// case. Only digests are stored; a confirmation reference never is.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::court_sms {

// Fixed for the life of the stored records: each one changes every digest.
inline constexpr std::string_view kConfirmationDigestLabel = "quillmark-v5:court-delivery-confirmation:hmac-sha256-v1";
inline constexpr std::string_view kSurfaceEpochDigestLabel = "quillmark-v5:court-delivery-surface-epoch:hmac-sha256-v1";
inline constexpr std::string_view kDocumentSetDigestPrefix = "quillmark:court-document-set:v1";
// The surface of a record the host wrote on its own, with no window.
inline constexpr std::string_view kAutoIngestEpoch = "auto-ingest-epoch";
inline constexpr std::string_view kAutoIngestWindowLabel = "host-auto-ingest";

struct ApprovedCourtDocument {
    std::string document_ref, display_name, media_type;
};

// A reference as the front end may send it back: at least 64 ASCII
// hexadecimal digits of either case (a longer one simply matches nothing).
bool well_formed_confirmation_ref(std::string_view ref);

// HMAC-SHA-256 over label then message, 64 lower-case hex digits.
std::string court_delivery_hmac_hex(std::span<const unsigned char> key, std::string_view label,
                                    std::string_view message);
// 2n lower-case hex digits from n secure random bytes.
std::string random_hex_token(std::size_t n);
// The confirmation digest of a reference, and the surface epoch digest of
// an epoch text (both labels are mixed in with their closing zero byte).
std::string confirmation_digest(std::span<const unsigned char> key, std::string_view confirmation_ref);
std::string surface_epoch_digest(std::span<const unsigned char> key, std::string_view epoch);
// SHA-256 of the documents sorted by (ref, name, type), each field as its
// big-endian 64-bit length and its bytes, after the fixed prefix; the same
// set in any order gives the same digest.
std::string court_document_set_digest(std::vector<ApprovedCourtDocument> documents);

// A case number as compared: every white space removed and the full-width
// brackets made ASCII. The compact form only drops the white space.
std::string case_number_compare_form(std::string_view number);
std::string case_number_compact_form(std::string_view number);

// "exact", "mismatch" or "unknown" (no SMS number, nothing left of it, or
// no known number).
std::string match_case_number(const std::optional<std::string>& sms_number, const std::vector<std::string>& known);

}  // namespace qm::court_sms
