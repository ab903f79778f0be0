// What the lawyer sees of a pasted court SMS before anything is downloaded.
#pragma once

#include "foundation/core/json.h"
#include "enforcement/court_sms/listing.h"

namespace qm::court_sms {

struct CourtSmsPreview {
    std::string delivery_ref;
    std::optional<std::string> court;
    std::optional<std::string> case_no;
    bool has_link = false;
    std::vector<CourtDocumentSummary> docs;
    std::optional<std::string> note;
    bool requires_user_confirmation = false;
};

CourtSmsPreview preview_of_listing(const CourtSmsListing& listing);
// snake_case keys in the record's order; absent texts as null.
core::Json preview_to_json(const CourtSmsPreview& preview);

}  // namespace qm::court_sms
