/*
 * Turns the body of a law service's reply into a typed envelope and writes results in the same
 * JSON form. Reading runs in a fixed order: the body is parsed, the two parts of the envelope are
 * found, the version is taken, the result is decoded by the record declarations, and check_values
 * then holds some text fields to known words. Batch items pass through a codec that yields either
 * a payload or an error, so an item that reports a failure does not fail the whole reply. The
 * templates are defined here, so the lists at the end settle which types callers can use.
 */
#include "law/law_db/replies.h"

#include "foundation/core/error.h"
#include "law/law_db/parsers.h"
#include "law/law_db/records_codec_internal.h"

namespace qm::core {

// Both texts are required: an error with only a `code` is refused, and with it the whole reply.
template <>
struct JsonRecord<law_db::WireError> {
    static constexpr std::string_view name = "WireError";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_db::WireError::code>("code"),
        json_field<&law_db::WireError::message>("message"),
    };
};

// One batch item: `ok`, then `value` (a payload; null refused) and `error`
// (null counts as absent), as an object or an array of one to three values.
template <class P>
struct JsonCodec<law_db::BatchEntry<P>> {
    // An entry is a variant and has no members to list as fields, so it is decoded by hand. The
    // object and the array form are both reduced to three pointers, and one set of rules follows.
    // `ok` alone picks the alternative, but a `value` or `error` that is present is decoded in
    // either case, so a malformed one is refused even where it would not be used.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, law_db::BatchEntry<P>& out) {
        const Json* ok = nullptr;
        const Json* value = nullptr;
        const Json* error = nullptr;
        if (v.is_object()) {
            for (const auto& [key, member] : json_object_members(v)) {
                // Null means the key has not been seen, so the same pointer that finds the member
                // also reveals a repeat. An unknown key has no slot and is passed over.
                const Json** slot = key == "ok" ? &ok : key == "value" ? &value : key == "error" ? &error : nullptr;
                if (!slot) continue;
                if (*slot) return std::unexpected(d.error(member, JsonAnchor::Key, "duplicate field `" + key + "`"));
                *slot = &member;
            }
        } else if (v.is_array()) {
            const auto& arr = v.get_ref<const Json::array_t&>();
            // One value is enough at this point: `[true]` passes and is refused further down for
            // want of a value. An empty array has no `ok`, and a fourth value has no meaning.
            if (arr.empty() || arr.size() > 3) return std::unexpected(d.invalid_length(arr.size(), "struct BatchItemIn", v));
            ok = &arr[0];
            if (arr.size() > 1) value = &arr[1];
            if (arr.size() > 2) error = &arr[2];
        } else {
            return std::unexpected(d.invalid_type(v, "struct BatchItemIn"));
        }
        if (!ok) return std::unexpected(d.missing_field("ok", v));
        bool succeeded = false;
        if (auto r = decode_json_into(d, *ok, succeeded); !r) return r;
        std::optional<P> payload;
        if (value) {
            // Refused whatever `ok` says. In the array form `error` is the third value, so a
            // failed item sent that way needs a readable payload in second place.
            if (value->is_null()) return std::unexpected(d.invalid_type(*value, "a batch payload"));
            P p{};
            if (auto r = decode_json_into(d, *value, p); !r) return r;
            payload = std::move(p);
        }
        std::optional<law_db::WireError> failure;
        // A null error stays absent. With `ok` true that does no harm; with `ok` false the item is
        // then refused below.
        if (error && !error->is_null()) {
            law_db::WireError e;
            if (auto r = decode_json_into(d, *error, e); !r) return r;
            failure = std::move(e);
        }
        // Whatever the other side holds is dropped: `ok` true with both members present gives the
        // payload, `ok` false with both gives the error.
        if (succeeded) {
            if (!payload) return std::unexpected(d.error(v, JsonAnchor::End, "批量项缺少 value"));
            out = std::move(*payload);
        } else {
            if (!failure) return std::unexpected(d.error(v, JsonAnchor::End, "批量项缺少 error"));
            out = std::move(*failure);
        }
        return {};
    }
    // Writes `ok` and just one of `value` and `error`, always as an object. The decoder would
    // refuse a null `value`, so the unused key is left out rather than set to null.
    static void encode(const law_db::BatchEntry<P>& v, Json& out) {
        out = Json::object();
        if (const P* p = std::get_if<P>(&v)) {
            out["ok"] = true;
            JsonCodec<P>::encode(*p, out["value"]);
        } else {
            out["ok"] = false;
            JsonCodec<law_db::WireError>::encode(std::get<law_db::WireError>(v), out["error"]);
        }
    }
};

template <>
struct JsonRecord<law_db::SemanticResult> {
    static constexpr std::string_view name = "SemanticResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&law_db::SemanticResult::items>("items"),
        json_field<&law_db::SemanticResult::unresolved>("unresolved"),
    };
};

// One declaration for every payload type; each element goes through the codec of BatchEntry above.
template <class P>
struct JsonRecord<law_db::BatchResults<P>> {
    static constexpr std::string_view name = "BatchResults";
    static constexpr JsonFieldInfo fields[] = {json_field<&law_db::BatchResults<P>::results>("results")};
};

}  // namespace qm::core

namespace qm::law_db {

namespace {

// Tells at compile time whether a missing result is acceptable for T and whether the result must
// be unwrapped before it is checked.
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// The checks that the record rules alone do not make.
std::expected<void, std::string> check_values(const KeywordSearchOutcome& o) {
    // The comparison is exact: `FTS` is refused with "未知的检索层：FTS".
    auto level = pick_allowed_value({"fts", "like", "fragment", "none"}, "检索层", o.level);
    if (!level) return std::unexpected(level.error());
    return {};
}
std::expected<void, std::string> check_values(const VerifyReport& r) {
    // The first bad element ends the check, and its text becomes the failure of the whole reply.
    // An empty list passes.
    for (const auto& v : r.results) {
        auto word = pick_allowed_value({"exists", "pending", "repealed", "not_found", "parse_failed"}, "核验结论", v.verdict);
        if (!word) return std::unexpected(word.error());
        auto label = pick_allowed_value({"存在", "未生效", "已废止", "不存在", "无法解析"}, "核验结论标签", v.verdict_label);
        if (!label) return std::unexpected(label.error());
    }
    return {};
}
// Takes every type without an overload of its own. For an exact match C++ prefers the plain
// functions above to this template, so a new check needs only another overload, placed before
// read_law_service_envelope.
template <class T>
std::expected<void, std::string> check_values(const T&) {
    return {};
}

}  // namespace

template <class T>
std::expected<Envelope<T>, std::string> read_law_service_envelope(std::string_view body) {
    auto parsed = core::parse_json_for_decoding(body);
    if (!parsed) return std::unexpected(parsed.error().text());
    // `top`, and the pointers taken from it below, refer into `parsed`, which therefore has to
    // live until the result is decoded.
    const core::Json& top = parsed->value;
    core::JsonDecoder d(*parsed);
    const core::Json* version = nullptr;
    const core::Json* result = nullptr;
    if (top.is_object()) {
        for (const auto& [key, member] : core::json_object_members(top)) {
            const core::Json** slot = key == "corpus_version" ? &version : key == "result" ? &result : nullptr;
            if (!slot) continue;
            if (*slot) return std::unexpected("duplicate field `" + key + "`");
            *slot = &member;
        }
    } else if (top.is_array()) {
        const auto& arr = top.get_ref<const core::Json::array_t&>();
        // The array form is strict even where T is optional: `["r5"]` is refused, while
        // `{"corpus_version": "r5"}` reads as no result. An absent value must be written as null,
        // as in `["r5", null]`.
        if (arr.size() != 2) return std::unexpected("信封应有两个值，实际 " + std::to_string(arr.size()) + " 个");
        version = &arr[0];
        result = &arr[1];
    } else {
        return std::unexpected(std::string("信封不是对象或数组"));
    }
    Envelope<T> out;
    // A null version counts as absent. Any other value that is not text, such as 5, fails the
    // reply.
    if (version && !version->is_null()) {
        if (!version->is_string()) return std::unexpected(std::string("corpus_version 不是文本"));
        out.corpus_version = version->get<std::string>();
    }
    if (!result) {
        // Only an optional T may lack the key; the version already read is still returned. For
        // other types a default value would look like a real answer, such as a count of 0.
        if constexpr (is_optional<T>::value) return out;
        return std::unexpected(std::string("missing field `result`"));
    }
    if (auto r = core::decode_json_into(d, *result, out.result); !r) return std::unexpected(r.error().text());
    // The branch is chosen at compile time because a plain T cannot be dereferenced. An optional
    // without a value has nothing to check.
    if constexpr (is_optional<T>::value) {
        if (out.result) QM_TRY(check_values(*out.result));
    } else {
        QM_TRY(check_values(out.result));
    }
    return out;
}

std::expected<void, LawDbError> ensure_corpus_unchanged(const std::optional<std::string>& pinned,
                                                        const std::optional<std::string>& reported) {
    // Comparing the optionals covers each case: two empty ones are equal, and an empty one differs
    // from any text, even an empty text.
    if (pinned == reported) return {};
    return std::unexpected(LawDbError::coded("corpus_changed", "NAS 法条库已更新，请重试"));
}

template <class T>
core::Json law_service_result_json(const T& result) {
    // Gives the bare result. The envelope and its version are for the caller to add.
    return core::encode_json(result);
}

// The result types of the service's operations.
template std::expected<Envelope<LawDbInfo>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<KeywordSearchOutcome>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::optional<SearchHit>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<MentionOutcome>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<VerifyReport>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<bool>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::int64_t>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::optional<ArticleIdentity>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::vector<ArticleIdentity>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<BatchResults<std::vector<ArticleIdentity>>>, std::string> read_law_service_envelope(
    std::string_view);
template std::expected<Envelope<ArticleView>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::vector<LawNameCandidate>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<ArticleLookup>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<BatchResults<ArticleLookup>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<BatchLookup>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::vector<LawVersionEntry>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<std::vector<LawArticleIndexEntry>>, std::string> read_law_service_envelope(
    std::string_view);
template std::expected<Envelope<std::vector<ArticleContent>>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<WithinResult>, std::string> read_law_service_envelope(std::string_view);
template std::expected<Envelope<SemanticResult>, std::string> read_law_service_envelope(std::string_view);

// The writing side of the list above, with the same twenty types. A type has to be added to both
// lists; one left out still compiles where it is used but fails to link.
template core::Json law_service_result_json(const LawDbInfo&);
template core::Json law_service_result_json(const SemanticResult&);
template core::Json law_service_result_json(const KeywordSearchOutcome&);
template core::Json law_service_result_json(const std::optional<SearchHit>&);
template core::Json law_service_result_json(const MentionOutcome&);
template core::Json law_service_result_json(const VerifyReport&);
template core::Json law_service_result_json(const bool&);
template core::Json law_service_result_json(const std::int64_t&);
template core::Json law_service_result_json(const std::optional<ArticleIdentity>&);
template core::Json law_service_result_json(const std::vector<ArticleIdentity>&);
template core::Json law_service_result_json(const BatchResults<std::vector<ArticleIdentity>>&);
template core::Json law_service_result_json(const ArticleView&);
template core::Json law_service_result_json(const std::vector<LawNameCandidate>&);
template core::Json law_service_result_json(const ArticleLookup&);
template core::Json law_service_result_json(const BatchResults<ArticleLookup>&);
template core::Json law_service_result_json(const BatchLookup&);
template core::Json law_service_result_json(const std::vector<LawVersionEntry>&);
template core::Json law_service_result_json(const std::vector<LawArticleIndexEntry>&);
template core::Json law_service_result_json(const std::vector<ArticleContent>&);
template core::Json law_service_result_json(const WithinResult&);

}  // namespace qm::law_db
