/*
 * Reads and writes contract review results as JSON, and turns an agent's free-form answer into a
 * checked result. The JsonRecord tables drive reading, while review_result_to_json sets its keys
 * by hand, so a new field has to be added on both sides. An agent's answer goes through
 * parse_contract_review_output, which cleans the text, parses it to a value, drops host keys,
 * decodes it and then demands a verdict. Stored text and page values go straight to the decoder,
 * which accepts an empty conclusion. The functions share no mutable state.
 */
#include "casework/contract_review/review_result.h"

#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace cr = qm::contract_review;

// No policy is set here, so a check may also arrive as an array whose values follow the field
// order: ["amount_pair",3] fills kind and paragraph_index and leaves the rest at their defaults.
// Reordering the entries would change what such arrays mean. [] and {} both read as a default
// check.
template <>
struct qm::core::JsonRecord<cr::HostCheck> {
    static constexpr std::string_view name = "HostCheck";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::HostCheck::kind>("kind", {.use_default = true}),
        json_field<&cr::HostCheck::paragraph_index>("paragraph_index", {.use_default = true}),
        json_field<&cr::HostCheck::anchor_text>("anchor_text", {.use_default = true}),
        json_field<&cr::HostCheck::location>("location", {.use_default = true}),
        json_field<&cr::HostCheck::formula>("formula", {.use_default = true}),
        json_field<&cr::HostCheck::note>("note", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<cr::HostChecks> {
    static constexpr std::string_view name = "HostChecks";
    // Only an object is read for this record; the positional array form is refused, so the order
    // of the entries below does not affect input.
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::HostChecks::summary>("summary", {.use_default = true}),
        json_field<&cr::HostChecks::items>("items", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<cr::ReviewConclusion> {
    static constexpr std::string_view name = "ReviewConclusion";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // Every field may be missing, so {} decodes to an empty conclusion. The demand for a verdict
    // is made later, for agent answers, in parse_contract_review_output.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::ReviewConclusion::verdict>("verdict", {.use_default = true}),
        json_field<&cr::ReviewConclusion::preconditions>("preconditions", {.use_default = true}),
        json_field<&cr::ReviewConclusion::summary>("summary", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<cr::BasisCheckItem> {
    static constexpr std::string_view name = "BasisCheckItem";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::BasisCheckItem::cited>("cited", {.use_default = true}),
        json_field<&cr::BasisCheckItem::status>("status", {.use_default = true}),
        json_field<&cr::BasisCheckItem::library_title>("library_title", {.use_default = true}),
        json_field<&cr::BasisCheckItem::excerpt>("excerpt", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<cr::BasisCheck> {
    static constexpr std::string_view name = "BasisCheck";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::BasisCheck::checked_on>("checked_on", {.use_default = true}),
        json_field<&cr::BasisCheck::source_label>("source_label", {.use_default = true}),
        json_field<&cr::BasisCheck::items>("items", {.use_default = true}),
        json_field<&cr::BasisCheck::note>("note", {.use_default = true}),
    };
};
// Only level and title are required. Arrays are accepted in field order and must reach both:
// ["P1"] fails with a length error, while ["P1","付款"] reads and leaves action at the struct's own
// default, "comment".
template <>
struct qm::core::JsonRecord<cr::ReviewRisk> {
    static constexpr std::string_view name = "ReviewRisk";
    // A default stands in for a missing key, not for null: a null clause_ref is an error, whereas
    // the std::optional members paragraph_index and basis_check take null as absent.
    // paragraph_index needs a non-negative integer, so -1, 3.0 and "3" are refused.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::ReviewRisk::level>("level"),
        json_field<&cr::ReviewRisk::title>("title"),
        json_field<&cr::ReviewRisk::clause_ref>("clause_ref", {.use_default = true}),
        json_field<&cr::ReviewRisk::paragraph_index>("paragraph_index", {.use_default = true}),
        json_field<&cr::ReviewRisk::anchor_text>("anchor_text", {.use_default = true}),
        json_field<&cr::ReviewRisk::consequence>("consequence", {.use_default = true}),
        json_field<&cr::ReviewRisk::basis>("basis", {.use_default = true}),
        json_field<&cr::ReviewRisk::suggestion>("suggestion", {.use_default = true}),
        json_field<&cr::ReviewRisk::recommended_text>("recommended_text", {.use_default = true}),
        json_field<&cr::ReviewRisk::action>("action", {.use_default = true}),
        json_field<&cr::ReviewRisk::basis_check>("basis_check", {.use_default = true}),
    };
};
// All four fields are required, so one entry without its source makes the entire result fail to
// read.
template <>
struct qm::core::JsonRecord<cr::TypePackUse> {
    static constexpr std::string_view name = "TypePackUse";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::TypePackUse::id>("id"),
        json_field<&cr::TypePackUse::label>("label"),
        json_field<&cr::TypePackUse::version>("version"),
        json_field<&cr::TypePackUse::source>("source"),
    };
};
template <>
struct qm::core::JsonRecord<cr::ContractReviewResult> {
    static constexpr std::string_view name = "ContractReviewResult";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    // Only conclusion must be present. The defaults on host_checks and type_packs are what let the
    // writer leave those keys out and still have the text read back.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::ContractReviewResult::contract_type>("contract_type", {.use_default = true}),
        json_field<&cr::ContractReviewResult::conclusion>("conclusion"),
        json_field<&cr::ContractReviewResult::risks>("risks", {.use_default = true}),
        json_field<&cr::ContractReviewResult::host_checks>("host_checks", {.use_default = true}),
        json_field<&cr::ContractReviewResult::type_packs>("type_packs", {.use_default = true}),
    };
};

namespace qm::contract_review {
namespace {

// The keys set here must match the names in the BasisCheck and BasisCheckItem tables, or stored
// checks would lose fields on reading, since unknown keys are skipped and missing ones defaulted.
core::Json basis_check_json(const BasisCheck& check) {
    core::Json items = core::Json::array();
    for (const auto& item : check.items) {
        core::Json j = core::Json::object();
        j["cited"] = item.cited;
        j["status"] = item.status;
        j["library_title"] = item.library_title;
        j["excerpt"] = item.excerpt;
        items.push_back(std::move(j));
    }
    core::Json out = core::Json::object();
    out["checked_on"] = check.checked_on;
    out["source_label"] = check.source_label;
    out["items"] = std::move(items);
    out["note"] = check.note;
    return out;
}

}  // namespace

std::string normalize_reviewer_name(std::string_view name) {
    std::string joined;
    bool space = false;
    for (auto s : core::Utf8Scalars(name)) {
        if (core::is_unicode_whitespace(s.scalar)) {
            // Whitespace is only remembered here; the single space is written when the next
            // visible character arrives. Leading whitespace finds joined empty and is forgotten,
            // and a trailing run never gets written: "  A \t B  " becomes "A B".
            space = !joined.empty();
            continue;
        }
        if (space) joined += ' ';
        space = false;
        core::append_utf8(joined, s.scalar);
    }
    // The limit counts Unicode scalars, not bytes, so a multi-byte character is not split. Cutting
    // after the collapse means a run of whitespace uses up one place, not several.
    std::string out(core::prefix_scalars(joined, 80));
    return out.empty() ? "未署名审阅" : out;
}

std::string risk_level_label(const ReviewRisk& risk) {
    // " p1 " gives "P1", while "P3", "高" and an empty level fall through to "P2". The risk keeps
    // its original spelling, and that is what the JSON output carries.
    std::string level = core::ascii_lower(core::trim_unicode_whitespace(risk.level));
    if (level == "p0") return "P0";
    if (level == "p1") return "P1";
    return "P2";
}

bool wants_tracked_change(const ReviewRisk& risk) {
    // Case matters for the action, unlike for the level: " revise " passes, "Revise" does not.
    return core::trim_unicode_whitespace(risk.action) == "revise" && !core::is_blank(risk.anchor_text);
}

// Most keys are written even when their value is empty. The exceptions are host_checks, type_packs
// and a risk's basis_check, which are left out when there is nothing to write.
core::Json review_result_to_json(const ContractReviewResult& result) {
    core::Json out = core::Json::object();
    out["contract_type"] = result.contract_type;
    core::Json conclusion = core::Json::object();
    conclusion["verdict"] = result.conclusion.verdict;
    // Set before the loop so that an empty list is written as [] and the key is still there.
    conclusion["preconditions"] = core::Json::array();
    for (const auto& p : result.conclusion.preconditions) conclusion["preconditions"].push_back(p);
    conclusion["summary"] = result.conclusion.summary;
    out["conclusion"] = std::move(conclusion);
    core::Json risks = core::Json::array();
    for (const auto& risk : result.risks) {
        core::Json j = core::Json::object();
        j["level"] = risk.level;
        j["title"] = risk.title;
        j["clause_ref"] = risk.clause_ref;
        // A missing index is written as null, which the reader turns back into nullopt. Wrapping
        // both arms in Json gives the conditional a single type.
        j["paragraph_index"] = risk.paragraph_index ? core::Json(*risk.paragraph_index) : core::Json(nullptr);
        j["anchor_text"] = risk.anchor_text;
        j["consequence"] = risk.consequence;
        j["basis"] = risk.basis;
        j["suggestion"] = risk.suggestion;
        j["recommended_text"] = risk.recommended_text;
        j["action"] = risk.action;
        if (risk.basis_check) j["basis_check"] = basis_check_json(*risk.basis_check);
        risks.push_back(std::move(j));
    }
    out["risks"] = std::move(risks);
    // A summary of nothing but spaces, with no items, also counts as empty, so it is not written.
    if (!result.host_checks.empty()) out["host_checks"] = host_checks_to_json(result.host_checks);
    if (!result.type_packs.empty()) {
        core::Json packs = core::Json::array();
        for (const auto& pack : result.type_packs) {
            core::Json j = core::Json::object();
            j["id"] = pack.id;
            j["label"] = pack.label;
            j["version"] = pack.version;
            j["source"] = pack.source;
            packs.push_back(std::move(j));
        }
        out["type_packs"] = std::move(packs);
    }
    return out;
}

std::string review_result_compact_text(const ContractReviewResult& result) {
    return core::to_json_text(review_result_to_json(result));
}

std::string review_result_pretty_text(const ContractReviewResult& result) {
    return core::to_json_text_pretty(review_result_to_json(result));
}

std::expected<ContractReviewResult, std::string> review_result_from_json(const core::Json& value) {
    auto decoded = core::decode_json<ContractReviewResult>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    // The decoder's error type is not std::string, so the expected is rebuilt here, and the
    // payload is moved to spare copying its strings and vectors.
    return std::move(*decoded);
}

std::expected<ContractReviewResult, std::string> review_result_from_text(std::string_view text) {
    // Decoding straight from the text lets a repeated key be noticed and refused; two "title" keys
    // in one risk fail with a duplicate field error.
    auto decoded = core::decode_json_text<ContractReviewResult>(text);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

std::expected<HostChecks, std::string> host_checks_from_json(const core::Json& value) {
    auto decoded = core::decode_json<HostChecks>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

std::string clean_structured_reply(std::string_view answer) {
    // The order of the steps matters. Reasoning goes first so that a fence behind it stands at the
    // start of the text. The opening fence goes before the search for the last one, which would
    // otherwise match the opening fence when no closing one follows, and leave nothing.
    std::string_view text = core::trim_unicode_whitespace(answer);
    if (auto think = text.find("</think>"); think != std::string_view::npos)
        text = core::trim_unicode_whitespace(text.substr(think + 8));
    // The tag is matched in lower case only. "```JSON" takes the second branch and leaves "JSON"
    // in front, which the brace span below removes.
    if (text.starts_with("```json")) text = core::trim_unicode_whitespace(text.substr(7));
    else if (text.starts_with("```")) text = core::trim_unicode_whitespace(text.substr(3));
    if (auto fence = text.rfind("```"); fence != std::string_view::npos)
        text = core::trim_unicode_whitespace(text.substr(0, fence));
    auto open = text.find('{');
    auto close = text.rfind('}');
    // The open < close test keeps the length from wrapping around on text such as "} {". Without a
    // usable span the text is returned as it is, and the JSON parser reports what is wrong with
    // it.
    if (open != std::string_view::npos && close != std::string_view::npos && open < close)
        return std::string(text.substr(open, close - open + 1));
    return std::string(text);
}

std::expected<ContractReviewResult, std::string> parse_contract_review_output(std::string_view answer) {
    constexpr std::string_view kParseFailed = "结构化审查成果解析失败:";
    // Going through a value allows keys to be erased before their types are checked. It also lets
    // a repeated key pass with its last value, where review_result_from_text would refuse it.
    auto value = core::parse_json(clean_structured_reply(answer));
    if (!value) return std::unexpected(std::string(kParseFailed) + value.error().text());
    // A wrongly typed host key would fail the whole answer in the decoder, so it is dropped first.
    // A value that is not an object skips this block and is refused by the decoder.
    if (value->is_object()) {
        value->erase("host_checks");
        value->erase("basis_check");
        value->erase("type_packs");
        // A missing risks key is left to its default, and one that is not an array is left for the
        // decoder to reject.
        if (auto risks = value->find("risks"); risks != value->end() && risks->is_array())
            for (auto& risk : *risks)
                if (risk.is_object()) risk.erase("basis_check");
    }
    auto result = review_result_from_json(*value);
    if (!result) return std::unexpected(std::string(kParseFailed) + result.error());
    result->host_checks = {};
    result->type_packs.clear();
    // A missing or blank verdict decodes without error, so it is caught here. The message lacks
    // the parse-failure prefix, which keeps an answer without a verdict distinct from an
    // unreadable one.
    if (core::is_blank(result->conclusion.verdict)) return std::unexpected("结构化审查成果缺少结论，任务未完成");
    return result;
}

}  // namespace qm::contract_review
