// The enrichment of one rule-based index card by the material-processing
// model: what the model is shown of the material, how its reply is read,
// and the tagged failure text that tells whether a retry is worthwhile.
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <limits>

#include "foundation/base/redaction.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/trimmed_text.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

// The types kept as the model wrote them; parse_index_card_reply stores any other given type as
// "other".
constexpr std::string_view kMaterialTypes[] = {"corp_basic",   "assets",        "finance_tax", "material_contracts",
                                               "ip",           "litigation",    "employees",   "subsidies",
                                               "related_party", "compliance",   "ehs",         "other"};

// Start and length count Unicode scalars, not bytes, so a cut never falls inside a multi-byte
// Chinese character.
std::string chars_from(std::string_view text, size_t start, size_t n) {
    const size_t from = core::byte_offset_of_scalar(text, start);
    return std::string(core::prefix_scalars(text.substr(from), n));
}

std::string_view json_kind(const core::Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return "boolean";
    if (v.is_number()) return "number";
    if (v.is_string()) return "string";
    if (v.is_array()) return "sequence";
    return "map";
}

// One optional string field: absent or null gives none.
std::expected<std::optional<std::string>, std::string> string_field(const core::Json* v, std::string_view key) {
    if (!v || v->is_null()) return std::nullopt;
    // A value of the wrong type is an error for the whole reply, not a missing field, so the card
    // is recorded as failed instead of half filled.
    if (!v->is_string())
        return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", json_kind(*v), key));
    return v->get<std::string>();
}

}  // namespace

// Keeps a text that fits the budget whole; otherwise joins its head, middle and tail. With a
// budget of 9,000 the shares are 3,600, 2,700 and 2,700 scalars. For a text of 20,000 the middle
// starts at (20,000 - 2,700) / 2 = 8,650 and the tail at 17,300. The two markers come on top of
// the budget.
std::string sample_long_text(std::string_view text, std::size_t budget) {
    // Smaller budgets are raised to 800, which gives 320 scalars of head, 240 of middle and 240 of
    // tail.
    budget = std::max<std::size_t>(budget, 800);
    const std::size_t count = core::count_scalars(text);
    if (count <= budget) return std::string(text);
    const std::size_t head_len = std::max<std::size_t>(budget * 4 / 10, 200);
    const std::size_t tail_len = std::max<std::size_t>(budget * 3 / 10, 160);
    const std::size_t rest = budget > head_len + tail_len ? budget - head_len - tail_len : 0;
    const std::size_t middle_len = std::max<std::size_t>(rest, 160);
    // Starting no earlier than the head's end keeps the middle from repeating it. For 9,001
    // scalars and a budget of 9,000 the centred start would be 3,150, so 3,600 is used; the middle
    // then ends just before 6,300 and the tail begins at 6,301.
    const std::size_t middle_start = std::max<std::size_t>(count > middle_len ? (count - middle_len) / 2 : 0, head_len);
    const std::string head = chars_from(text, 0, head_len);
    const std::string middle = chars_from(text, middle_start, middle_len);
    const std::string tail = chars_from(text, count > tail_len ? count - tail_len : 0, tail_len);
    return head + "\n\n…(中间抽样)…\n\n" + middle + "\n\n…(结尾抽样)…\n\n" + tail;
}

// Spreadsheet-like files, told by their name, are shown as a digest where one can be built;
// without a digest they are sampled like other text.
MaterialModelInput build_material_input(std::string_view relative_path, std::string_view text) {
    std::string name = std::filesystem::path(std::string(relative_path)).filename().string();
    // A path ending in "/" has an empty file name, so the whole path is used instead.
    if (name.empty()) name = std::string(relative_path);
    if (diligence::is_tabular_file_name(name)) {
        if (auto digest = diligence::build_tabular_digest(name, text, 12'000)) return {"tabular_digest", *digest};
        return {"tabular_digest", sample_long_text(text, 9'000)};
    }
    return {"sampled_text", sample_long_text(text, 9'000)};
}

std::string index_card_user_message(std::string_view relative_path, const MaterialModelInput& input) {
    return fmt::format("文件相对路径：{}\n输入形态：{}\n\n材料正文：\n{}", relative_path, input.form, input.body);
}

// Peels the wrapping off a model reply in a fixed order: reasoning, code fence, then any prose
// around the braces. "Here is the card: {"a":1} Done." yields {"a":1}. The result is a view into
// `reply`, so the reply must outlive it.
std::string_view model_reply_json_span(std::string_view reply) {
    std::string_view text = core::trim_unicode_whitespace(reply);
    // The reasoning goes first because it may contain braces or fences of its own, which the steps
    // below would take for the answer. The 8 is the length of the closing tag.
    if (const auto think = text.find("</think>"); think != std::string_view::npos)
        text = core::trim_unicode_whitespace(text.substr(think + 8));
    // The longer fence is tried first; the shorter one is its prefix and would leave the word json
    // in the text.
    if (text.starts_with("```json")) text.remove_prefix(7);
    else if (text.starts_with("```")) text.remove_prefix(3);
    text = core::trim_unicode_whitespace(text);
    if (text.ends_with("```")) {
        text.remove_suffix(3);
        text = core::trim_unicode_whitespace(text);
    }
    // Runs from the first opening brace to the last closing one, so nested objects stay whole.
    // Text without such a pair is passed on as it is.
    if (const auto open = text.find('{'); open != std::string_view::npos) {
        const auto close = text.rfind('}');
        if (close != std::string_view::npos && close > open) text = text.substr(open, close - open + 1);
    }
    return text;
}

// Separates broken replies from poor values. Malformed JSON, a wrong overall shape or a wrongly
// typed field fails the reply. An unknown material type becomes "other", while an unknown
// importance or an out-of-range confidence is simply left out.
std::expected<ParsedIndexCard, std::string> parse_index_card_reply(std::string_view reply) {
    const std::string_view text = model_reply_json_span(reply);
    auto fail = [&](const std::string& why) { return std::unexpected(why + "; raw = " + std::string(reply)); };
    auto parsed = core::parse_json(text);
    if (!parsed) return fail(parsed.error().text());

    // The seven values by name, or in this order as an array.
    static constexpr std::string_view kKeys[] = {"subject",    "material_type", "summary",   "key_fields",
                                                 "importance", "duplicate_of",  "confidence"};
    // A null pointer means the value was absent. The others point into `parsed`, which must stay
    // alive and unchanged while they are read.
    const core::Json* values[7] = {};
    if (parsed->is_object()) {
        for (int i = 0; i < 7; ++i)
            if (auto it = parsed->find(std::string(kKeys[i])); it != parsed->end()) values[i] = &*it;
    } else if (parsed->is_array()) {
        if (parsed->size() > 7)
            return fail(fmt::format("invalid length {}, expected struct IndexCardLlmJson with 7 elements",
                                    parsed->size()));
        // A shorter array is accepted, and the values it lacks count as absent.
        for (size_t i = 0; i < parsed->size(); ++i) values[i] = &(*parsed)[i];
    } else {
        return fail(fmt::format("invalid type: {}, expected struct IndexCardLlmJson", json_kind(*parsed)));
    }

    ParsedIndexCard card;
    std::optional<std::string> subject, material_type, summary, importance, duplicate_of;
    // Indexes 3 and 6 are left out because key_fields may be any JSON and confidence is a number;
    // both are read separately below.
    for (auto [slot, index] : {std::pair{&subject, 0}, {&material_type, 1}, {&summary, 2}, {&importance, 4},
                               {&duplicate_of, 5}}) {
        auto v = string_field(values[index], kKeys[index]);
        if (!v) return fail(v.error());
        *slot = std::move(*v);
    }
    if (const core::Json* c = values[6]; c && !c->is_null()) {
        if (!c->is_number()) return fail(fmt::format("invalid type: {}, expected f64 for `confidence`", json_kind(*c)));
        const double value = c->get<double>();
        // A value off the 0 to 1 scale is dropped rather than rescaled: 0.85 is kept, 85 leaves no
        // confidence.
        if (value >= 0.0 && value <= 1.0) card.confidence = value;
    }
    card.subject = core::trimmed_or_none(subject);
    card.summary = core::trimmed_or_none(summary);
    card.duplicate_of = core::trimmed_or_none(duplicate_of);
    if (auto type = core::trimmed_or_none(material_type)) {
        const bool known = std::find(std::begin(kMaterialTypes), std::end(kMaterialTypes), *type) !=
                           std::end(kMaterialTypes);
        card.material_type = known ? *type : std::string("other");
    }
    if (auto level = core::trimmed_or_none(importance)) {
        // The match is exact, so "High" gives no importance, while the Chinese levels are stored
        // under their English names.
        if (*level == "high" || *level == "medium" || *level == "low") card.importance = *level;
        else if (*level == "高") card.importance = "high";
        else if (*level == "中") card.importance = "medium";
        else if (*level == "低") card.importance = "low";
    }
    if (const core::Json* k = values[3]; k && !k->is_null()) card.key_fields_json = k->dump();
    return card;
}

// Builds the tagged text from the previous one. A first failure gives [transient:1], and one
// following [transient:1] gives [transient:2]. After that a parse failure has n = 3 and turns
// permanent, while other failures go on to [transient:3]. A previous text that is not transient
// starts the count at 1 again.
std::string classify_enrichment_failure(const std::optional<std::string>& previous, std::string_view message,
                                        bool permanent) {
    // Redaction comes before the tag is added, so the stored text carries the cleaned message in
    // every branch.
    std::string cleaned(core::trim_unicode_whitespace(base::redact_urls_and_paths(message)));
    if (cleaned.empty()) cleaned = "索引卡模型调用失败";
    if (permanent) return "[permanent] " + cleaned;
    const EnrichmentErrorClass before = classify_enrichment_error(previous);
    std::uint32_t n = 1;
    // The count stays at its maximum instead of wrapping round to 0, which would make an old
    // failure look new.
    if (before.kind == EnrichmentErrorKind::transient)
        n = before.attempt == std::numeric_limits<std::uint32_t>::max() ? before.attempt : before.attempt + 1;
    const std::string lower = core::ascii_lower(cleaned);
    // Parse failures are recognised by wording alone. The shape errors above qualify through
    // "IndexCardLlmJson", which contains "json" once lowered, so rewording such messages changes
    // when retries stop.
    const bool parse_failure = lower.find("parse") != std::string::npos || lower.find("json") != std::string::npos ||
                               cleaned.find("解析") != std::string::npos;
    if (n > 2 && parse_failure) return "[permanent] 解析失败超过 3 次：" + cleaned;
    return fmt::format("[transient:{}] {}", n, cleaned);
}

// Reads the stored error first because the attempt count lives only in that text. If the card is
// locked or not 'ok', the update matches no row and the call still succeeds.
db::DbResult<void> record_enrichment_failure(db::Pool& pool, std::string_view card_id, std::string_view message,
                                             bool permanent) {
    auto conn = QM_TRY(pool.acquire());
    std::optional<std::string> previous;
    {
        auto st = QM_TRY(conn->query("SELECT enrichment_error FROM diligence_material_index WHERE id = ?", card_id));
        if (QM_TRY(st.step())) previous = st.column_optional_text(0);
    }
    const std::string error = classify_enrichment_failure(previous, message, permanent);
    QM_TRY(conn->execute("UPDATE diligence_material_index SET confidence = NULL, enrichment_error = ?1, updated_at = ?2 "
                         "WHERE id = ?3 AND user_locked = 0 AND status = 'ok'",
                         error, core::now_rfc3339(), card_id));
    return {};
}

// The result reports only database trouble. Unreadable material, a failed model call and a reply
// that cannot be parsed are written to the card, and the call then returns the outcome of that
// write.
db::DbResult<void> enrich_index_card(db::Pool& pool, const IndexCardEnrichment& card,
                                     const RecognisedTextReader& read_text, const IndexCardCompletion& complete) {
    if (!card.markdown_ref) return record_enrichment_failure(pool, card.card_id, "受管材料正文暂不可读");
    auto text = read_text(*card.markdown_ref);
    if (!text) return record_enrichment_failure(pool, card.card_id, text.error());
    // Blank text is marked permanent, unlike a failed read, since asking again would show the
    // model the same empty material.
    if (core::is_blank(*text)) return record_enrichment_failure(pool, card.card_id, "受管材料正文为空", true);
    const MaterialModelInput input = build_material_input(card.relative_path, *text);
    auto reply = complete(card.relative_path, index_card_user_message(card.relative_path, input));
    if (!reply) return record_enrichment_failure(pool, card.card_id, reply.error());
    auto parsed = parse_index_card_reply(*reply);
    if (!parsed) return record_enrichment_failure(pool, card.card_id, parsed.error());
    std::optional<std::int64_t> pages;
    // A page count of zero or less is stored as NULL.
    if (card.page_count && *card.page_count > 0) pages = card.page_count;
    // Acquired only now, so no pooled connection is held while the model works. In the update
    // below a missing summary keeps the stored one through COALESCE, whereas the other parsed
    // fields overwrite theirs even with NULL.
    auto conn = QM_TRY(pool.acquire());
    // Guarded by the lock: a lawyer's correction made while the model was
    // working wins.
    QM_TRY(conn->execute(
        "UPDATE diligence_material_index SET subject = ?1, material_type = ?2, key_fields_json = ?3, importance = ?4, "
        "duplicate_of = ?5, confidence = ?6, page_count = ?7, summary = COALESCE(?8, summary), model_version = "
        "'diligence-index-card-v1', enrichment_error = NULL, updated_at = ?9 WHERE id = ?10 AND data_space_id = ?11 "
        "AND user_locked = 0",
        parsed->subject, parsed->material_type, parsed->key_fields_json, parsed->importance, parsed->duplicate_of,
        parsed->confidence, pages, parsed->summary, core::now_rfc3339(), card.card_id, card.data_space_id));
    return {};
}

}  // namespace qm::diligence_projects
