#include "enforcement/bid_radar/ccgp_entry.h"

#include <fmt/format.h>

#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/source_text.h"
#include "foundation/core/regex.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {

namespace {

}  // namespace

std::optional<std::string> date_from_ccgp_url(std::string_view url) {
    const auto& re = QM_REGEX("/t([0-9]{4})([0-9]{2})([0-9]{2})_", "ccgp address date");
    const auto m = re.find(url);
    if (!m) return std::nullopt;
    return fmt::format("{}-{}-{}T00:00:00+08:00", m->str(1), m->str(2), m->str(3));
}

std::optional<std::string> ccgp_item_region(const CcgpListEntry& entry, const BidNoticeDetail& detail) {
    const auto d = core::trimmed_or_none(detail.region);
    const auto l = core::trimmed_or_none(entry.region);
    if (!d) return l;
    if (!l) return d;
    if (normalize_province(*d)) return d;
    if (!normalize_province(*l)) return d;
    if (d->find(*l) != std::string::npos) return d;
    return *l + " " + *d;
}

BidNoticeDraft parse_ccgp_list_item(const CcgpListEntry& entry, const BidNoticeDetail& detail,
                                    std::string_view default_type, std::vector<std::string> matched_keywords,
                                    std::string_view run_time) {
    BidNoticeDraft n;
    n.source_id = "ccgp";
    n.source_url = entry.url;
    n.title = detail.title ? *detail.title : entry.title;
    if (detail.published_at) {
        n.published_at = *detail.published_at;
    } else if (auto from_url = date_from_ccgp_url(entry.url)) {
        n.published_at = std::move(*from_url);
    } else {
        n.published_at = entry.published_at ? *entry.published_at : std::string(run_time);
    }
    n.raw_hash = notice_raw_hash(entry.url, n.title, n.published_at, detail.budget_amount_cents);
    if (detail.project_no && !detail.project_no->empty()) {
        std::string form = normalize_for_match(*detail.project_no);
        if (!form.empty()) n.project_no = std::move(form);
    }
    n.id = notice_dedupe_key("ccgp", n.project_no, entry.url, n.raw_hash);
    n.matched_keywords = std::move(matched_keywords);
    n.first_seen_at = std::string(run_time);
    n.last_seen_at = std::string(run_time);
    n.purchaser_name = detail.purchaser_name ? detail.purchaser_name : entry.purchaser;
    n.agency_name = detail.agency_name ? detail.agency_name : entry.agency;
    n.region = ccgp_item_region(entry, detail);
    n.category_code = detail.category_code;
    n.category_raw = detail.category_raw;
    const auto own_type = core::trimmed_or_none(entry.notice_type);
    const std::string type_text = own_type ? *own_type : std::string(default_type);
    n.notice_type = is_result_notice(entry.title) ? type_text : notice_type_of_title(entry.title, type_text);
    n.budget_amount_cents = detail.budget_amount_cents;
    n.bid_deadline = detail.bid_deadline;
    n.open_time = detail.open_time;
    n.doc_get_deadline = detail.doc_get_deadline;
    n.contact_name = detail.contact_name;
    n.contact_phone = detail.contact_phone;
    n.legal_service_tag = classify_legal_service(n.title + " " + detail.category_raw.value_or(""));
    return n;
}

}  // namespace qm::bid_radar
