/*
 * Reads one JSON list page and sorts its records into tender and award drafts.
 * read_chinatelecom_list maps the answer's code to records or an error, and
 * admit_chinatelecom_record then handles one record at a time. The record's docTypeCode decides
 * its path: "CompareSelect" can become a notice, "ResultAnnounc" an award, and other kinds are
 * ignored. The detail address serves both as the draft's link and as the key in the caller's seen
 * set, so it is built before anything is counted.
 */
#include "enforcement/bid_radar/chinatelecom_source.h"

#include <fmt/format.h>

#include <utility>

#include "enforcement/bid_radar/filter.h"
#include "enforcement/bid_radar/list_admission.h"
#include "enforcement/bid_radar/source_fetch.h"
#include "enforcement/bid_radar/source_text.h"
#include "enforcement/bid_radar/store.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"

namespace qm::bid_radar {
namespace {

// A page without a list still decodes and is read as empty, unlike an answer without the page
// itself.
struct CtPageInfo {
    std::optional<std::vector<ChinatelecomRecord>> list;
};
struct CtData {
    std::optional<CtPageInfo> page_info;
};
// code is optional, and the reader treats a missing one as 0, which is not a success.
struct CtResponse {
    std::optional<std::int64_t> code;
    std::optional<std::string> msg;
    std::optional<CtData> data;
};

}  // namespace
}  // namespace qm::bid_radar

// Written at global scope because qm::bid_radar does not enclose qm::core, and placed before
// read_chinatelecom_list, which decodes these types.
template <>
struct qm::core::JsonRecord<qm::bid_radar::ChinatelecomRecord> {
    using R = qm::bid_radar::ChinatelecomRecord;
    static constexpr std::string_view name = "Record";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::id>("id"),
        json_field<&R::doc_id>("docId"),
        json_field<&R::doc_title>("docTitle"),
        json_field<&R::doc_code>("docCode"),
        json_field<&R::p_end_date>("pEndDate"),
        json_field<&R::create_date>("createDate"),
        json_field<&R::doc_type>("docType"),
        json_field<&R::doc_type_code>("docTypeCode"),
        json_field<&R::province_name>("provinceName"),
        json_field<&R::security_view_code>("securityViewCode"),
        json_field<&R::is_cancel>("isCancel", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::CtPageInfo> {
    using P = qm::bid_radar::CtPageInfo;
    static constexpr std::string_view name = "PageInfo";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&P::list>("list")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::CtData> {
    using D = qm::bid_radar::CtData;
    static constexpr std::string_view name = "ListData";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&D::page_info>("pageInfo")};
};
template <>
struct qm::core::JsonRecord<qm::bid_radar::CtResponse> {
    using S = qm::bid_radar::CtResponse;
    static constexpr std::string_view name = "ListResponse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&S::code>("code"),
        json_field<&S::msg>("msg"),
        json_field<&S::data>("data"),
    };
};

namespace qm::bid_radar {

namespace {

// The mark is kept as raw JSON because it may come as a boolean, a string or a number. true, " 1 "
// and 1 mean cancelled; null, the string "true" and a fractional number such as 1.0 do not.
bool is_cancelled(const Json& mark) {
    if (mark.is_boolean()) return mark.get<bool>();
    if (mark.is_string()) return core::trim_unicode_whitespace(mark.get_ref<const std::string&>()) == "1";
    if (mark.is_number_integer() || mark.is_number_unsigned()) return mark.get<std::int64_t>() == 1;
    return false;
}

}  // namespace

std::expected<std::vector<ChinatelecomRecord>, BidRadarError> read_chinatelecom_list(std::string_view body,
                                                                                     std::string_view site_root) {
    const std::string name(kChinatelecomName);
    auto response = read_list_answer<CtResponse>(name, body);
    if (!response) return std::unexpected(std::move(response.error()));
    const std::int64_t code = response->code.value_or(0);
    // Success needs an explicit 200. A missing pageInfo is then an error, as the answer lacks its
    // expected shape, but a pageInfo without a list is an empty page.
    if (code == 200) {
        if (!response->data || !response->data->page_info)
            return std::unexpected(BidRadarError::parse(name, "回包缺少 pageInfo"));
        // Calling value_or on the moved optional moves the records out instead of copying them.
        return std::move(response->data->page_info->list).value_or(std::vector<ChinatelecomRecord>{});
    }
    // The error carries the list address rather than the site's msg.
    if (code == 429)
        return std::unexpected(BidRadarError::rate_limited(name, std::string(site_root) + std::string(kChinatelecomListPath)));
    // Without a msg the code itself is reported; an answer lacking both gives "code=0".
    return std::unexpected(BidRadarError::parse(name, response->msg ? *response->msg : fmt::format("code={}", code)));
}

// Gives an address only when the identifier, a known kind and the view code are all there; each of
// them goes into the query string.
std::optional<std::string> chinatelecom_detail_url(const ChinatelecomRecord& r, std::string_view site_root) {
    // doc_id wins whenever it is set, even if trimming leaves nothing of it; id is used only when
    // doc_id is absent.
    const auto& chosen = r.doc_id ? r.doc_id : r.id;
    const auto id = core::trimmed_or_none(chosen);
    if (!id) return std::nullopt;
    const std::string kind = r.doc_type_code ? std::string(core::trim_unicode_whitespace(*r.doc_type_code)) : "";
    // The page's type number follows from the kind: "CompareSelect" gives 3 and "ResultAnnounc"
    // gives 7. The null for other kinds must be caught before formatting, as fmt rejects a null
    // string pointer.
    const char* type = kind == "CompareSelect" ? "3" : kind == "ResultAnnounc" ? "7" : nullptr;
    if (!type) return std::nullopt;
    const auto access = core::trimmed_or_none(r.security_view_code);
    if (!access) return std::nullopt;
    return fmt::format("{}/DeclareDetails?id={}&type={}&docTypeCode={}&securityViewCode={}", site_root, *id, type, kind,
                       *access);
}

// Trims the text fields it copies, and gives no draft if no title is left. The notice type comes
// from the record's own docType, not from the title.
std::optional<BidNoticeDraft> chinatelecom_record_to_draft(const ChinatelecomRecord& r, std::string address,
                                                           const BidRadarRunContext& context) {
    const auto title = core::trimmed_or_none(r.doc_title);
    if (!title) return std::nullopt;
    BidNoticeDraft d;
    d.source_id = "chinatelecom";
    d.source_url = std::move(address);
    d.title = *title;
    const auto published = r.create_date ? parse_notice_datetime(*r.create_date) : std::nullopt;
    // A missing or unreadable creation date falls back to the run's reference time. The deadline
    // and the hash below both take this value, so it must be set first.
    d.published_at = published ? *published : context.reference_time;
    if (r.p_end_date) d.bid_deadline = normalize_deadline(parse_notice_datetime(*r.p_end_date), d.published_at);
    d.project_no = core::trimmed_or_none(r.doc_code);
    d.notice_type = core::trimmed_or_none(r.doc_type);
    // Uses the address, title and publication time set above, and feeds the id below together with
    // project_no.
    d.raw_hash = notice_raw_hash(d.source_url, d.title, d.published_at, std::nullopt);
    d.region = infer_notice_region(d.title, core::trimmed_or_none(r.province_name));
    d.id = notice_dedupe_key("chinatelecom", d.project_no, d.source_url, d.raw_hash);
    d.first_seen_at = context.reference_time;
    d.last_seen_at = context.reference_time;
    return d;
}

// Takes one record through kind, address, duplicate, cancellation and title checks in that order,
// and adds at most one draft to notices or awards.
void admit_chinatelecom_record(const BidRadarRunContext& context, const ChinatelecomRecord& r,
                               std::set<std::string>& seen, SourceOutcome& outcome,
                               std::vector<BidNoticeDraft>& notices, std::vector<BidAwardDraft>& awards) {
    const std::string kind = r.doc_type_code ? std::string(core::trim_unicode_whitespace(*r.doc_type_code)) : "";
    // Other kinds leave here without touching seen or the scanned count.
    if (kind != "CompareSelect" && kind != "ResultAnnounc") return;
    auto address = chinatelecom_detail_url(r, context.site_root("chinatelecom", kChinatelecomPublicRoot));
    // The set stores a copy, so the address can still be moved into the draft below. Records
    // without an address and repeats are not counted.
    if (!address || !seen.insert(*address).second) return;
    ++outcome.scanned;
    // Checked after counting, so a cancelled record appears in scanned but yields no draft.
    if (is_cancelled(r.is_cancel)) return;
    auto draft = chinatelecom_record_to_draft(r, std::move(*address), context);
    if (!draft) return;
    if (kind == "ResultAnnounc") {
        // A result announcement may report candidates or a failed tender instead of a winner;
        // these words stop it before award admission.
        for (std::string_view word : {"候选人", "失败", "终止", "废标", "流标"})
            if (draft->title.find(word) != std::string::npos) return;
        // The draft is passed without a move because award_from_notice still reads it afterwards.
        if (!admit_award_notice(context, *draft, outcome)) return;
        awards.push_back(award_from_notice(*draft, AwardPart{}, std::nullopt));
        return;
    }
    // A record filed as "CompareSelect" can still have a result title, and must not be listed as
    // an open tender.
    if (is_result_notice(draft->title)) return;
    admit_tender_notice(context, std::move(*draft), outcome, notices);
}

}  // namespace qm::bid_radar
