/*
 * Copies a listing into the preview record and writes that record as JSON. The confirmation flag
 * is the one value worked out here, so preview_of_listing has to run before preview_to_json for it
 * to mean anything.
 */
#include "enforcement/court_sms/preview.h"

namespace qm::court_sms {
namespace {

core::Json opt_text(const std::optional<std::string>& v) { return v ? core::Json(*v) : core::Json(nullptr); }

}  // namespace

CourtSmsPreview preview_of_listing(const CourtSmsListing& listing) {
    CourtSmsPreview p;
    p.delivery_ref = listing.delivery_ref;
    p.court = listing.court;
    p.case_no = listing.case_no;
    p.has_link = listing.has_link;
    p.docs = listing.summaries;
    p.note = listing.note;
    // Follows the documents, not has_link: a listing with a link but no summaries gives false.
    p.requires_user_confirmation = !p.docs.empty();
    return p;
}

core::Json preview_to_json(const CourtSmsPreview& p) {
    core::Json out = core::Json::object();
    out["delivery_ref"] = p.delivery_ref;
    out["court"] = opt_text(p.court);
    out["case_no"] = opt_text(p.case_no);
    out["has_link"] = p.has_link;
    // Built as an array up front, so a preview without documents gives [] and not null.
    core::Json docs = core::Json::array();
    for (const auto& d : p.docs) {
        core::Json one = core::Json::object();
        one["document_ref"] = d.document_ref;
        one["display_name"] = d.display_name;
        one["media_type"] = d.media_type;
        docs.push_back(std::move(one));
    }
    out["docs"] = std::move(docs);
    out["note"] = opt_text(p.note);
    out["requires_user_confirmation"] = p.requires_user_confirmation;
    return out;
}

}  // namespace qm::court_sms
