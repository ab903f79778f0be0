// A downloaded court document becomes an attachment of its case workspace:
// one pending row of origin 'court_delivery', then its first processing.
// Nothing the download reported is trusted: the scope is asked of the
// confirmation tables again, the file is hashed again, and it must lie
// directly in its delivery's inbox folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/db/pool.h"
#include "case/materials/extraction_gate.h"
#include "workspace/workspace_attachments/attachments.h"

namespace qm::court_sms {

struct CourtAttachmentRegistration {
    std::string data_space_id, workspace_id, case_id, principal_id;
    std::string managed_ingress_id;
    std::string document_ref;
    std::string display_name;
    std::string media_type;
    std::filesystem::path source_path;
    std::string expected_sha256;
    std::uint64_t expected_bytes = 0;
    std::string downloaded_at;  // RFC 3339
};

// The attachment (the existing one when these bytes were registered for
// this ingress and workspace before), or one "managed_attachment_*" code
// (or the display name's refusal). A failure before the insert leaves no
// row. Blocking.
std::expected<workspace_attachments::AddedAttachment, std::string> register_court_delivery_attachment(
    db::Pool& pool, const base::V5Paths& paths, const materials::MaterialExtractionPort& extraction,
    const CourtAttachmentRegistration& input);

}  // namespace qm::court_sms
