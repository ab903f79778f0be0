// The confirmed intake of a court delivery: a pending confirmation is
// claimed once, the delivery is read again from the platform and must be
// unchanged, the approved documents are downloaded into the delivery's
// managed inbox and registered as attachments of the case workspace, and
// the documents that failed in a way worth retrying get a new pending
// confirmation of their own. Every failure is an outcome, never an error.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "enforcement/court_sms/confirmation_steps.h"
#include "enforcement/court_sms/listing.h"
#include "enforcement/court_sms/preview.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"

namespace qm::db {
class Connection;
}

namespace qm::court_sms {

inline constexpr std::chrono::seconds kCourtConfirmationLifetime{300};

struct CourtIntakeServices {
    CourtSmsServices court;
    const materials::MaterialExtractionPort* extraction = nullptr;
};

// "court_delivery_changed" when the delivery is another one,
// "court_delivery_document_set_changed" when its documents differ from the
// ones shown; nothing when it is the same.
std::optional<std::string> detect_court_delivery_change(const CourtSmsPreview& refreshed,
                                                        const CourtDeliveryConfirmation& confirmation);

// "court-delivery-inbox/<id>" under the data folder, made when missing. The
// id is at least 32 hexadecimal digits ("court_delivery_managed_identity_invalid");
// a refused folder is "court_delivery_managed_target_unavailable".
std::expected<std::filesystem::path, std::string> resolve_court_delivery_inbox(const base::V5Paths& paths,
                                                                               std::string_view managed_ingress_id);

// Keeps, in their order, only the documents and summaries approved.
void retain_approved_documents(CourtSmsListing& listing, const std::set<std::string>& approved_refs);

// Inserts a pending confirmation of `scope`'s delivery, window and surface
// under a new digest, with its approved documents, inside the caller's
// write transaction. The insert guard refuses a scope no longer active.
bool insert_pending_court_delivery_confirmation(db::Connection& conn, const CourtDeliveryConfirmation& scope,
                                                std::string_view digest, std::string_view created_at,
                                                std::string_view expires_at,
                                                const std::vector<CourtDocumentSummary>& approved);

// The body: `key` is the vault's 32-byte master key, `intake_time` the one
// time every comparison and stamp uses.
CourtDeliveryIngressOutcome ingest_confirmed_court_delivery(std::string_view confirmation_ref,
                                                            std::span<const unsigned char> key,
                                                            std::string_view window_label, db::Pool& pool,
                                                            const base::V5Paths& paths,
                                                            core::SystemTime intake_time,
                                                            const CourtIntakeServices& services);

// The command: checks the reference, loads the key (wiped afterwards) and
// reads the time once.
CourtDeliveryIngressOutcome confirm_court_delivery_ingress(db::Pool& pool, const base::V5Paths& paths,
                                                           std::string_view window_label,
                                                           std::string_view confirmation_ref,
                                                           const CourtIntakeServices& services,
                                                           const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::court_sms
