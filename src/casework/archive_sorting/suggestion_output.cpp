/*
 * Turns the text of a model reply into ValidatedSuggestions, or into one message saying why the
 * reply is refused. validate_suggestion_output drives the work: the JSON object is cut out of the
 * reply and parsed, shape_problem checks keys and value types, and only then are values read,
 * trimmed and tested against the limits and the codes of the case kind. That order matters,
 * because the later reads convert members without testing their type again. One bad item refuses
 * the whole reply, so no partial list comes back. Only the catalogue code sets outlive a call.
 */
#include <array>
#include <cmath>
#include <set>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/json.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "models/llm_gateway/llm_gateway.h"
#include "case/materials/root_observation.h"

namespace qm::archive_sorting {

namespace {

using core::Json;
using Failure = std::unexpected<std::string>;

// The bound is 2^32 - 1. Without it the cast in page_field would wrap, and 4294967296 would turn
// into page 0.
constexpr std::uint64_t kMaxPage = 4'294'967'295ULL;

// A key outside this set refuses the reply, so a new item field has to be added here before it can
// be read below.
const std::set<std::string, std::less<>> kItemKeys = {"end",    "code",     "start",      "quote",     "reason",
                                                      "relPath", "decision", "confidence", "sourceRole", "candidateId"};

// A number written with a fraction, such as 2.0, is refused even though its value is whole. Zero
// passes here and is refused later, with the page range message.
bool valid_page(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>() <= kMaxPage;
    if (v.is_number_integer()) return v.get<std::int64_t>() >= 0;
    return false;
}

// The shape of the generic value, mirrored field by field.
std::optional<std::string> shape_problem(const Json& value) {
    // The value must be an object, which the caller has checked. The first problem found is the
    // one reported, so the order of the checks decides the message when a reply has several.
    for (const auto& [key, _] : value.items()) {
        if (key != "note" && key != "items") return "模型顶层含未约定字段";
    }
    const auto items = value.find("items");
    if (items == value.end() || !items->is_array()) return "模型 items 字段缺失或不是列表";
    if (const auto note = value.find("note"); note != value.end() && !note->is_string()) return "模型 note 字段不是文本";
    for (const Json& item : *items) {
        if (!item.is_object()) return "模型 items 含非对象条目";
        for (const auto& [key, _] : item.items()) {
            if (!kItemKeys.contains(key)) return "模型条目含未约定字段";
        }
        // Tested before relPath so that a missing code gets its own message, one for rejected
        // candidates and one for the rest. The decision is compared untrimmed, so " reject" counts
        // as a classification item.
        if (!item.contains("code")) {
            const auto d = item.find("decision");
            const bool reject = d != item.end() && d->is_string() && d->get<std::string>() == "reject";
            return reject ? "模型 reject 条目缺失 code 字段" : "模型分类条目缺失 code 字段";
        }
        if (!item.contains("relPath") || !item["relPath"].is_string()) return "模型 relPath 字段缺失或不是文本";
        if (!item["code"].is_string()) return "模型 code 字段缺失或不是文本";
        // These members may be left out, but an explicit null is refused because it is not a
        // string.
        for (const char* key : {"reason", "sourceRole", "quote", "candidateId", "decision"}) {
            if (const auto f = item.find(key); f != item.end() && !f->is_string()) {
                return std::string("模型 ") + key + " 字段不是文本";
            }
        }
        if (const auto c = item.find("confidence"); c != item.end() && !c->is_number()) return "模型 confidence 字段不是数值";
        for (const char* key : {"start", "end"}) {
            // Unlike the text members, a null page is allowed and means the same as a missing one.
            if (const auto p = item.find(key); p != item.end() && !p->is_null() && !valid_page(*p)) {
                return "模型 start/end 字段不是有效页码";
            }
        }
    }
    return std::nullopt;
}

// shape_problem has passed the item: the member is missing or a text.
std::string text_field(const Json& item, const char* key) { return core::json_text_member_or(item, key); }

// Relies on valid_page having passed the member, since the value is cast down to 32 bits without a
// check here.
std::optional<std::uint32_t> page_field(const Json& item, const char* key) {
    const auto f = item.find(key);
    if (f == item.end() || f->is_null()) return std::nullopt;
    return static_cast<std::uint32_t>(f->get<std::uint64_t>());
}

// The codes of the case kind's catalogue. The catalogues are fixed, so each
// is gathered once, not for every reply.
const std::set<std::string, std::less<>>& catalogue_codes(archive::ArchiveKind kind) {
    using archive::ArchiveKind;
    // A local static is initialised once, even if several threads make the first call. The array
    // is indexed by the enum value, so its size must cover the three kinds.
    static const auto sets = [] {
        std::array<std::set<std::string, std::less<>>, 3> out;
        for (const ArchiveKind k : {ArchiveKind::litigation, ArchiveKind::criminal, ArchiveKind::non_litigation}) {
            for (const archive::CatalogItem& c : archive::archive_volume_catalog(k)) {
                out[static_cast<std::size_t>(k)].insert(c.code);
            }
        }
        return out;
    }();
    // Any other kind falls back to the litigation set, which also keeps the index inside the
    // array.
    const bool known = kind == ArchiveKind::criminal || kind == ArchiveKind::non_litigation;
    return sets[static_cast<std::size_t>(known ? kind : ArchiveKind::litigation)];
}

// Whether the reply, past a reasoning block and an opening code fence, is
// a list: the object inside a top-level array is not taken as the reply.
bool starts_as_array(std::string_view reply) {
    // The test starts after the closing tag, so text in the reasoning block does not hide a list
    // that follows it.
    if (const std::size_t think = reply.find("</think>"); think != std::string_view::npos) {
        reply = reply.substr(think + std::string_view("</think>").size());
    }
    reply = core::trim_unicode_whitespace(reply);
    // The longer fence is tried first; the plain one would match it too and leave "json" in front
    // of the bracket.
    if (reply.starts_with("```json")) {
        reply = reply.substr(7);
    } else if (reply.starts_with("```")) {
        reply = reply.substr(3);
    }
    return core::trim_unicode_whitespace(reply).starts_with('[');
}

}  // namespace

std::expected<ValidatedSuggestions, std::string> validate_suggestion_output(std::string_view reply,
                                                                            archive::ArchiveKind kind) {
    const std::string text = core::trim_copy(llm_gateway::extract_json_object_from_reply(reply));
    // Emptiness comes before the list test, so a reply with nothing but an empty code fence is
    // reported as empty.
    if (text.empty()) return Failure("模型没有返回内容");
    // This looks at the raw reply, because the extracted text may be the object inside a list and
    // would then pass.
    if (starts_as_array(reply)) return Failure("模型输出不是 JSON 对象");
    // Measured before parsing, so an overlong text never reaches the parser.
    if (core::count_scalars(text) > kMaxReplyChars) return Failure("模型输出长度超出上限");
    auto parsed = core::parse_json(text);
    if (!parsed) {
        // Input that ends inside an unfinished value was cut short; other syntax errors get the
        // general message.
        return Failure(parsed.error().category == core::JsonErrorCategory::Eof ? "模型输出被截断"
                                                                               : "模型输出不是完整的 JSON 对象");
    }
    const Json& value = *parsed;
    if (!value.is_object()) return Failure("模型输出不是 JSON 对象");
    if (auto problem = shape_problem(value)) return Failure(*problem);

    const Json& items = value["items"];
    if (items.size() > kMaxReplyItems) return Failure("模型返回的条目数超出上限");
    ValidatedSuggestions out;
    if (const auto note = value.find("note"); note != value.end()) out.note = note->get<std::string>();
    // The note is measured before it is trimmed, so surrounding blanks count towards the limit.
    // The same holds for reason and quote below.
    if (core::count_scalars(out.note) > kMaxReplyFieldChars) return Failure("模型说明过长");
    out.note = core::trim_copy(out.note);

    const std::set<std::string, std::less<>>& codes = catalogue_codes(kind);

    for (const Json& item : items) {
        SuggestionItem s;
        s.rel_path = core::trim_copy(item["relPath"].get<std::string>());
        if (!materials::is_safe_relative_path(s.rel_path) || core::count_scalars(s.rel_path) > kMaxReplyFieldChars) {
            return Failure("模型给出的来源路径不合法");
        }
        s.code = core::trim_copy(item["code"].get<std::string>());
        // A code that belongs only to another case kind is refused too, since just the set of this
        // kind is consulted.
        if (!codes.contains(s.code)) return Failure("模型给出的类别不在本案清单内");
        s.source_role = core::trim_copy(text_field(item, "sourceRole"));
        if (s.source_role.empty()) return Failure("模型没有给出来源角色");
        if (s.source_role != "unknown" && s.source_role != "our" && s.source_role != "opposing") {
            return Failure("模型给出的来源角色不合法");
        }
        // A missing confidence becomes 0.0 and is not an error. NaN would slip through both
        // comparisons below, hence the isfinite test.
        const double confidence = item.contains("confidence") ? item["confidence"].get<double>() : 0.0;
        if (!std::isfinite(confidence) || confidence < 0.0 || confidence > 1.0) return Failure("模型给出的置信度越界");
        s.confidence = static_cast<float>(confidence);
        const std::string reason = text_field(item, "reason");
        const std::string quote = text_field(item, "quote");
        if (core::count_scalars(reason) > kMaxReplyFieldChars || core::count_scalars(quote) > kMaxReplyFieldChars) {
            return Failure("模型给出的说明或摘录过长");
        }
        s.reason = core::trim_copy(reason);
        s.quote = core::trim_copy(quote);
        s.decision = core::trim_copy(text_field(item, "decision"));
        // No decision is a valid answer, so empty text passes, while a spelling such as "Accept"
        // does not.
        if (!s.decision.empty() && s.decision != "accept" && s.decision != "reject") {
            return Failure("模型给出的候选决定不合法");
        }
        s.candidate_id = core::trim_copy(text_field(item, "candidateId"));
        if (core::count_scalars(s.candidate_id) > kMaxReplyFieldChars) return Failure("模型给出的候选编号过长");
        s.start = page_field(item, "start");
        s.end = page_field(item, "end");
        // Both pages or neither. This has to precede the range test, which reads end whenever
        // start is set.
        if (s.start.has_value() != s.end.has_value()) return Failure("模型给出的页段不完整");
        // Pages count from 1 and the range includes its end: 5 to 5 is one page, 5 to 4 is
        // refused.
        if (s.start && (*s.start == 0 || *s.start > *s.end)) return Failure("模型给出的页段不合法");
        out.items.push_back(std::move(s));
    }
    return out;
}

}  // namespace qm::archive_sorting
