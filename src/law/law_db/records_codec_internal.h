// The JSON form of the engine's records, declared once for writing them and
// for reading them from a law service's replies: keys in any order, unknown
// keys skipped, a repeated key refused, the array of the values in field
// order accepted in place of the object.
#pragma once

#include "foundation/core/json_codec.h"
#include "law/law_db/connection.h"
#include "law/law_db/lookups.h"
#include "law/law_db/reader.h"
#include "law/law_db/records.h"
#include "law/law_db/search.h"

namespace qm::core {

using law_db::ArticleContent;
using law_db::ArticleIdentity;
using law_db::ArticleLookup;
using law_db::ArticleRecord;
using law_db::ArticleView;
using law_db::CitationVerdict;
using law_db::CoverageEntry;
using law_db::KeywordSearchOutcome;
using law_db::LawArticleIndexEntry;
using law_db::LawDbInfo;
using law_db::LawNameCandidate;
using law_db::LawVersionEntry;
using law_db::LawWithinHit;
using law_db::MentionOutcome;
using law_db::SearchHit;
using law_db::SearchHitExcerpt;
using law_db::VerifyReport;
using law_db::WithinResult;

// The order of the fields is part of the format, because a record may also arrive as a bare array
// of values read by position: swapping two lines keeps objects readable but changes what each
// array value means. The key text is separate from the member pointer, so renaming a C++ member
// leaves the JSON alone. The member `id` is not declared here, so it is never sent, and a decoded
// record keeps its initial value of 0.
template <>
struct JsonRecord<ArticleRecord> {
    static constexpr std::string_view name = "ArticleRecord";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ArticleRecord::law_name>("law_name"),
        json_field<&ArticleRecord::law_type>("law_type"),
        json_field<&ArticleRecord::article_number>("article_number"),
        json_field<&ArticleRecord::article_suffix>("article_suffix"),
        json_field<&ArticleRecord::chapter>("chapter"),
        json_field<&ArticleRecord::content>("content"),
        json_field<&ArticleRecord::publish_date>("publish_date"),
        json_field<&ArticleRecord::effective_date>("effective_date"),
        json_field<&ArticleRecord::status>("status"),
        json_field<&ArticleRecord::status_label>("status_label"),
        json_field<&ArticleRecord::usable_as_current_authority>("usable_as_current_authority"),
        json_field<&ArticleRecord::repeal_date>("repeal_date"),
        json_field<&ArticleRecord::repeal_reason>("repeal_reason"),
        json_field<&ArticleRecord::replaced_by>("replaced_by"),
        json_field<&ArticleRecord::warning>("warning"),
    };
};

// Travels as an optional result, as a list and as the payload of a batch item, so a change of key
// or order here alters all of those replies at once.
template <>
struct JsonRecord<ArticleIdentity> {
    static constexpr std::string_view name = "ArticleIdentity";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ArticleIdentity::law_name>("law_name"),
        json_field<&ArticleIdentity::article_number>("article_number"),
        json_field<&ArticleIdentity::article_suffix>("article_suffix"),
        json_field<&ArticleIdentity::effective_date>("effective_date"),
    };
};

// Shares its key names with ArticleRecord but not their places: in the array form `status` is the
// fourth value here and the ninth there. The two lists cannot be copied from one another.
template <>
struct JsonRecord<LawNameCandidate> {
    static constexpr std::string_view name = "LawNameCandidate";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LawNameCandidate::law_name>("law_name"),
        json_field<&LawNameCandidate::law_type>("law_type"),
        json_field<&LawNameCandidate::effective_date>("effective_date"),
        json_field<&LawNameCandidate::status>("status"),
        json_field<&LawNameCandidate::status_label>("status_label"),
    };
};

// In the array form the date comes first, so `["2020-01-01", "effective"]` is one version. As an
// object the same two values may come in either order.
template <>
struct JsonRecord<LawVersionEntry> {
    static constexpr std::string_view name = "LawVersionEntry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LawVersionEntry::effective_date>("effective_date"),
        json_field<&LawVersionEntry::status>("status"),
    };
};

// The array form needs all eight values, with null written out for an absent one. `[1, 2, "第二条",
// "", null, null, "effective", null]` gives row_id 1, number 2 and no chapter, section or date.
// Without the last null it has seven values and is refused, although an object may leave the same
// key out.
template <>
struct JsonRecord<LawArticleIndexEntry> {
    static constexpr std::string_view name = "LawArticleIndexEntry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LawArticleIndexEntry::row_id>("row_id"),
        json_field<&LawArticleIndexEntry::number>("number"),
        json_field<&LawArticleIndexEntry::article_number>("article_number"),
        json_field<&LawArticleIndexEntry::article_suffix>("article_suffix"),
        json_field<&LawArticleIndexEntry::chapter>("chapter"),
        json_field<&LawArticleIndexEntry::section>("section"),
        json_field<&LawArticleIndexEntry::status>("status"),
        json_field<&LawArticleIndexEntry::effective_date>("effective_date"),
    };
};

// `row_id` is all that ties a text to its article here, since neither a law name nor an article
// number is sent with it.
template <>
struct JsonRecord<ArticleContent> {
    static constexpr std::string_view name = "ArticleContent";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ArticleContent::row_id>("row_id"),
        json_field<&ArticleContent::content>("content"),
    };
};

// A hit names no law and no version, so whoever receives it must already know which law was
// searched.
template <>
struct JsonRecord<LawWithinHit> {
    static constexpr std::string_view name = "LawWithinHit";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LawWithinHit::article_number>("article_number"),
        json_field<&LawWithinHit::article_suffix>("article_suffix"),
        json_field<&LawWithinHit::snippet>("snippet"),
    };
};

// The one record here whose key differs from its member: `truncated` travels as `more`.
// MentionOutcome sends its own `truncated` under that very name, so the two cannot share a reader,
// and making the names agree would change the format.
template <>
struct JsonRecord<WithinResult> {
    static constexpr std::string_view name = "WithinResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&WithinResult::hits>("hits"),
        json_field<&WithinResult::truncated>("more"),
    };
};

// Sixteen values in the array form. `effective_date` stands before `publish_date` here, while
// ArticleRecord has them the other way round, so lines copied between the two would exchange the
// dates in an array. There is no `repeal_reason` in a hit.
template <>
struct JsonRecord<SearchHit> {
    static constexpr std::string_view name = "SearchHit";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SearchHit::law_name>("law_name"),
        json_field<&SearchHit::law_type>("law_type"),
        json_field<&SearchHit::article_number>("article_number"),
        json_field<&SearchHit::article_suffix>("article_suffix"),
        json_field<&SearchHit::chapter>("chapter"),
        json_field<&SearchHit::content>("content"),
        json_field<&SearchHit::content_truncated>("content_truncated"),
        json_field<&SearchHit::status>("status"),
        json_field<&SearchHit::status_label>("status_label"),
        json_field<&SearchHit::usable_as_current_authority>("usable_as_current_authority"),
        json_field<&SearchHit::effective_date>("effective_date"),
        json_field<&SearchHit::publish_date>("publish_date"),
        json_field<&SearchHit::repeal_date>("repeal_date"),
        json_field<&SearchHit::replaced_by>("replaced_by"),
        json_field<&SearchHit::warning>("warning"),
        json_field<&SearchHit::score>("score"),
    };
};

// `law_type` is the seventh value here, after the status label, and not the second as in
// SearchHit. The text travels as `excerpt` with its own flag for having been cut, in place of
// `content` and `content_truncated`.
template <>
struct JsonRecord<SearchHitExcerpt> {
    static constexpr std::string_view name = "SearchHitExcerpt";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&SearchHitExcerpt::law_name>("law_name"),
        json_field<&SearchHitExcerpt::article_number>("article_number"),
        json_field<&SearchHitExcerpt::article_suffix>("article_suffix"),
        json_field<&SearchHitExcerpt::effective_date>("effective_date"),
        json_field<&SearchHitExcerpt::status>("status"),
        json_field<&SearchHitExcerpt::status_label>("status_label"),
        json_field<&SearchHitExcerpt::law_type>("law_type"),
        json_field<&SearchHitExcerpt::excerpt>("excerpt"),
        json_field<&SearchHitExcerpt::excerpt_truncated>("excerpt_truncated"),
        json_field<&SearchHitExcerpt::score>("score"),
    };
};

// The declaration takes any text for `level`. The closed list of words is applied after decoding,
// by check_values in replies.cpp, so a new level has to be added there before a client can read
// it.
template <>
struct JsonRecord<KeywordSearchOutcome> {
    static constexpr std::string_view name = "KeywordSearchOutcome";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&KeywordSearchOutcome::hits>("hits"),
        json_field<&KeywordSearchOutcome::level>("level"),
        json_field<&KeywordSearchOutcome::hidden_non_current>("hidden_non_current"),
    };
};

template <>
struct JsonRecord<MentionOutcome> {
    static constexpr std::string_view name = "MentionOutcome";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&MentionOutcome::hits>("hits"),
        json_field<&MentionOutcome::truncated>("truncated"),
    };
};

// C++ wants a specialization declared before the first use that would instantiate it, so the
// records of elements stand above the records that hold them: this one above LawDbInfo, SearchHit
// above the search outcomes, CitationVerdict above VerifyReport.
template <>
struct JsonRecord<CoverageEntry> {
    static constexpr std::string_view name = "CoverageEntry";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CoverageEntry::law_type>("law_type"),
        json_field<&CoverageEntry::count>("count"),
    };
};

template <>
struct JsonRecord<LawDbInfo> {
    static constexpr std::string_view name = "LawDbInfo";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&LawDbInfo::schema_version>("schema_version"),
        json_field<&LawDbInfo::corpus_version>("corpus_version"),
        json_field<&LawDbInfo::data_cutoff>("data_cutoff"),
        json_field<&LawDbInfo::snapshot_date>("snapshot_date"),
        json_field<&LawDbInfo::coverage>("coverage"),
    };
};

// `article` and `note` may be left out, but `other_versions` must be there even when it is empty:
// `{"found":false,"other_versions":[]}` is read, while `{"found":false,"article":null}` is
// refused.
template <>
struct JsonRecord<ArticleLookup> {
    static constexpr std::string_view name = "ArticleLookup";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ArticleLookup::found>("found"),
        json_field<&ArticleLookup::article>("article"),
        json_field<&ArticleLookup::other_versions>("other_versions"),
        json_field<&ArticleLookup::note>("note"),
    };
};

// Not simply ArticleLookup with more at the end: `previous` and `next` come before `note`, so the
// fourth value of an array is `previous` here and `note` there.
template <>
struct JsonRecord<ArticleView> {
    static constexpr std::string_view name = "ArticleView";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ArticleView::found>("found"),
        json_field<&ArticleView::article>("article"),
        json_field<&ArticleView::other_versions>("other_versions"),
        json_field<&ArticleView::previous>("previous"),
        json_field<&ArticleView::next>("next"),
        json_field<&ArticleView::note>("note"),
    };
};

// Object only: `requested_article` beside the keys of the lookup itself.
template <>
struct JsonCodec<law_db::BatchArticleLookup> {
    // Written by hand because the lookup is a nested member in C++ while its keys lie flat beside
    // `requested_article` in the JSON, which a list of fields cannot express. The object is read
    // twice, first for that one key and then for the lookup.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, law_db::BatchArticleLookup& out) {
        if (!v.is_object()) return std::unexpected(d.invalid_type(v, "struct BatchArticleLookup"));
        bool seen = false;
        // Goes through every member instead of looking the key up, so that a second
        // `requested_article` is noticed and refused. If the key is absent, the loop leaves
        // `out.requested_article` as it was.
        for (const auto& [key, value] : json_object_members(v)) {
            if (key != "requested_article") continue;
            if (seen) return std::unexpected(d.error(value, JsonAnchor::Key, "duplicate field `requested_article`"));
            seen = true;
            if (auto r = decode_json_into(d, value, out.requested_article); !r) return r;
        }
        // The same object again, now for the lookup. The key handled by the loop is named as the
        // exception, and the lookup's own rules apply to the rest.
        return decode_json_record_except(d, v, out.lookup, "requested_article");
    }
    // `requested_article` is left out altogether when it is absent, not written as null.
    static void encode(const law_db::BatchArticleLookup& v, Json& out) {
        out = Json::object();
        if (v.requested_article) out["requested_article"] = *v.requested_article;
        Json lookup;
        JsonCodec<ArticleLookup>::encode(v.lookup, lookup);
        // Lifts the lookup's members to the top level. A member with the same key would overwrite
        // what is already in `out`, so ArticleLookup must not gain a field called
        // `requested_article`.
        for (auto it = lookup.begin(); it != lookup.end(); ++it) out[it.key()] = it.value();
    }
};

// `use_default` lets a reply leave out `missing_numbers` and `note`: without the first key the
// list is simply empty. `articles` has no such option, and its elements are read by the codec
// above.
template <>
struct JsonRecord<law_db::BatchLookup> {
    static constexpr std::string_view name = "BatchLookup";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_db::BatchLookup::law_name>("law_name"),
        json_field<&law_db::BatchLookup::articles>("articles"),
        json_field<&law_db::BatchLookup::missing_numbers>("missing_numbers", {.use_default = true}),
        json_field<&law_db::BatchLookup::note>("note", {.use_default = true}),
    };
};

// `verdict` and `verdict_label` are plain text to this declaration. Their permitted words are
// listed in check_values in replies.cpp, which looks at each element of a VerifyReport.
template <>
struct JsonRecord<CitationVerdict> {
    static constexpr std::string_view name = "CitationVerdict";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&CitationVerdict::source_citation>("source_citation"),
        json_field<&CitationVerdict::law_name>("law_name"),
        json_field<&CitationVerdict::article_number>("article_number"),
        json_field<&CitationVerdict::verdict>("verdict"),
        json_field<&CitationVerdict::verdict_label>("verdict_label"),
        json_field<&CitationVerdict::usable_as_current_authority>("usable_as_current_authority"),
        json_field<&CitationVerdict::status>("status"),
        json_field<&CitationVerdict::effective_date>("effective_date"),
        json_field<&CitationVerdict::repeal_date>("repeal_date"),
        json_field<&CitationVerdict::repeal_reason>("repeal_reason"),
        json_field<&CitationVerdict::replaced_by>("replaced_by"),
        json_field<&CitationVerdict::has_multiple_versions>("has_multiple_versions"),
        json_field<&CitationVerdict::actual_content>("actual_content"),
        json_field<&CitationVerdict::note>("note"),
    };
};

// The three counts are taken as sent; reading does not work them out again from `results`.
template <>
struct JsonRecord<VerifyReport> {
    static constexpr std::string_view name = "VerifyReport";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&VerifyReport::results>("results"),
        json_field<&VerifyReport::total>("total"),
        json_field<&VerifyReport::exists_count>("exists_count"),
        json_field<&VerifyReport::problem_count>("problem_count"),
    };
};

}  // namespace qm::core
