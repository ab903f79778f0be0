// Question cards from the runtime's `ask_user` arguments, and the citation
// record of a final reply.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>

#include "agent/agent_run/agent_run.h"
#include "agent/agent_run/ask_user_cards.h"
#include "agent/agent_run/tool_arguments.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::agent_run {
namespace {

// Turns loosely shaped JSON into typed records, in two halves of opposite tolerance. The question
// half drops what it cannot use: a bad option, bound or proposal is skipped, and an entry without
// question text leaves the list. Within a question the options are collected first, because
// multiple choice, the selection bounds and several proposals are judged against them. The
// citation half stops with an error at the first bad value; it passes values to set_field by their
// position in kCitationFields, so that table and the switch must agree.
std::optional<std::uint64_t> non_negative_integer(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end()) return std::nullopt;
    // Unsigned is tested first so that values above the signed 64-bit maximum survive. A negative
    // number, or a float such as 2.0, counts as absent.
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    if (it->is_number_integer()) {
        const auto v = it->get<std::int64_t>();
        if (v >= 0) return static_cast<std::uint64_t>(v);
    }
    return std::nullopt;
}

// The pointer refers into obj, so it is good only while obj lives unchanged. A missing member and
// one of another type both give null.
const Json* member_object(const Json& obj, std::string_view key) {
    auto it = obj.find(std::string(key));
    if (it == obj.end() || !it->is_object()) return nullptr;
    return &*it;
}

bool has_option(const std::vector<std::string>& options, std::string_view v) {
    return std::find(options.begin(), options.end(), v) != options.end();
}

}  // namespace

// The first key holding a string wins, even a blank one: {"label": 3, "text": "Yes"} gives "Yes",
// but {"label": " ", "text": "Yes"} gives nothing, since the search has already stopped at label.
std::optional<std::string> ask_option_text(const Json& value) {
    std::string_view text;
    if (value.is_string()) {
        text = value.get_ref<const std::string&>();
    } else if (value.is_object()) {
        bool found = false;
        for (auto key : {"label", "text", "value", "title", "option"}) {
            auto it = value.find(key);
            if (it != value.end() && it->is_string()) {
                text = it->get_ref<const std::string&>();
                found = true;
                break;
            }
        }
        if (!found) return std::nullopt;
    } else {
        return std::nullopt;
    }
    auto t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

std::optional<AskQuestion> parse_ask_question(const Json& value) {
    if (!value.is_object()) return std::nullopt;
    auto question = core::json_trimmed_text_member(value, "question");
    if (!question) return std::nullopt;
    AskQuestion q;
    q.question = *question;
    if (auto it = value.find("options"); it != value.end() && it->is_array()) {
        for (const auto& o : *it) {
            auto t = ask_option_text(o);
            // Repeats are judged after trimming and the first place is kept, so " A", "A", "B"
            // becomes "A", "B".
            if (t && !has_option(q.options, *t)) q.options.push_back(*t);
        }
    }
    if (auto it = value.find("allow_input"); it != value.end() && it->is_boolean()) q.allow_input = it->get<bool>();
    // Multiple choice without any usable option is turned off, which also leaves both bounds
    // unread.
    if (auto it = value.find("multiple"); it != value.end() && it->is_boolean())
        q.multiple = it->get<bool>() && !q.options.empty();
    if (q.multiple) {
        const std::uint64_t n = q.options.size();
        // Both bounds are capped at the option count, then the maximum is raised to the minimum if
        // it is lower. With 3 options, a minimum of 5 and a maximum of 2 become 3 and 3. A bound
        // that is absent or unusable stays unset.
        if (auto mn = non_negative_integer(value, "min_selections")) q.min_selections = std::min(*mn, n);
        if (auto mx = non_negative_integer(value, "max_selections")) {
            std::uint64_t v = std::min(*mx, n);
            if (q.min_selections && *q.min_selections > v) v = *q.min_selections;
            q.max_selections = v;
        }
    }
    // Must follow the two flags above. Proposals that depend on it need an answer that is exactly
    // one listed option.
    const bool single_choice = !q.allow_input && !q.multiple;
    if (const Json* o = member_object(value, "trusted_confirmation")) {
        auto field = core::json_trimmed_text_member(*o, "field_name");
        auto cand = core::json_trimmed_text_member(*o, "candidate_option");
        // The candidate must equal one of the kept options exactly; both sides are trimmed by now.
        if (field && cand && single_choice && has_option(q.options, *cand))
            q.trusted_confirmation = TrustedCaseOverviewConfirmationProposal{*field, *cand};
    }
    if (const Json* o = member_object(value, "trusted_execution_lead_confirmation")) {
        auto id = core::json_trimmed_text_member(*o, "candidate_id");
        auto cand = core::json_trimmed_text_member(*o, "candidate_option");
        if (id && cand && single_choice && has_option(q.options, *cand))
            q.trusted_execution_lead_confirmation = TrustedExecutionLeadCandidateConfirmationProposal{*id, *cand};
    }
    if (const Json* o = member_object(value, "trusted_diligence_profile_confirmation")) {
        auto field = core::json_trimmed_text_member(*o, "field");
        // This proposal rests on the field name alone; neither the options nor the input mode
        // matter.
        if (field && (*field == "deal_type" || *field == "base_date" || *field == "review_focus" ||
                      *field == "target_name"))
            q.trusted_diligence_profile_confirmation = TrustedDiligenceProfileConfirmationProposal{*field};
    }
    // An empty optional never equals a string, so a missing object or kind simply fails the
    // comparisons below.
    auto kind_of = [&](std::string_view key) -> std::optional<std::string> {
        const Json* o = member_object(value, key);
        return o ? core::json_trimmed_text_member(*o, "kind") : std::nullopt;
    };
    if (kind_of("trusted_diligence_round_resolution") == "round_resolution" && single_choice)
        q.trusted_diligence_round_resolution = TrustedDiligenceKindProposal{"round_resolution"};
    {
        const bool by_object = kind_of("trusted_diligence_eval_angle") == "eval_angle";
        // The angle question is also recognised by its option labels when no object marks it: the
        // cancel label plus one from each pair, for example 取消, 先写事实稿 and 我另给角度.
        const bool by_options = has_option(q.options, "取消") &&
                                (has_option(q.options, "先写事实稿") || has_option(q.options, "按这个角度写")) &&
                                (has_option(q.options, "我来给角度") || has_option(q.options, "我另给角度"));
        if (by_object || by_options) q.trusted_diligence_eval_angle = TrustedDiligenceKindProposal{"eval_angle"};
    }
    // A matching kind proves the member is an object, which is why the body may dereference
    // member_object without a null check.
    if (kind_of("trusted_diligence_playbook_confirmation") == "playbook_rule" && single_choice) {
        // The rule travels with the question: the answer writes exactly it.
        auto rule =
            core::json_trimmed_text_member(*member_object(value, "trusted_diligence_playbook_confirmation"), "rule");
        if (rule) q.trusted_diligence_playbook_confirmation = TrustedDiligencePlaybookConfirmationProposal{"playbook_rule", *rule};
    }
    return q;
}

// Arguments of the wrong shape and a list whose entries were all dropped both give an empty
// vector.
std::vector<AskQuestion> parse_ask_user_questions(const Json& args) {
    std::vector<AskQuestion> out;
    if (!args.is_object()) return out;
    auto it = args.find("questions");
    if (it == args.end() || !it->is_array()) return out;
    for (const auto& e : *it)
        if (auto q = parse_ask_question(e)) out.push_back(std::move(*q));
    return out;
}

// ---------------------------------------------------------------- citations

namespace {

// The order is a contract: an index here selects the case in set_field, is the position in the
// array form, and the first three entries are the required fields.
constexpr std::array<std::string_view, 9> kCitationFields = {"ref",     "type",     "source",       "quote",       "court",
                                                             "url",     "verified", "verify_level", "tool_call_id"};

std::string type_error(const Json& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", core::describe_json_value(v), expected);
}

std::expected<void, std::string> set_field(ap::Citation& c, std::size_t index, const Json& v) {
    auto opt_text = [&](std::optional<std::string>& slot) -> std::expected<void, std::string> {
        // Null leaves the slot empty and is accepted, while the required fields and verified
        // refuse it.
        if (v.is_null()) return {};
        if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
        slot = v.get<std::string>();
        return {};
    };
    switch (index) {
        case 0:
            if (v.is_number_unsigned() || v.is_number_integer()) {
                // 4294967295 is the largest ref accepted; 4294967296 and -1 are reported as
                // invalid values, and 1.0 as a wrong type.
                const bool neg = v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() < 0;
                if (neg || v.get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max())
                    return std::unexpected(
                        fmt::format("invalid value: integer `{}`, expected u32", core::to_json_text(v)));
                c.ref = static_cast<std::uint32_t>(v.get<std::uint64_t>());
                return {};
            }
            return std::unexpected(type_error(v, "u32"));
        case 1:
        case 2:
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            (index == 1 ? c.type : c.source) = v.get<std::string>();
            return {};
        case 3: return opt_text(c.quote);
        case 4: return opt_text(c.court);
        case 5: return opt_text(c.url);
        case 6:
            if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
            c.verified = v.get<bool>();
            return {};
        case 7: return opt_text(c.verify_level);
        case 8: return opt_text(c.tool_call_id);
    }
    return {};
}

}  // namespace

std::expected<ap::Citation, std::string> decode_citation(const Json& value) {
    ap::Citation c;
    std::array<bool, 9> seen{};
    if (value.is_object()) {
        for (auto it = value.begin(); it != value.end(); ++it) {
            auto f = std::find(kCitationFields.begin(), kCitationFields.end(), it.key());
            // Unknown keys are ignored, so extra members do not fail the citation.
            if (f == kCitationFields.end()) continue;
            const auto i = static_cast<std::size_t>(f - kCitationFields.begin());
            if (seen[i]) return std::unexpected(fmt::format("duplicate field `{}`", *f));
            seen[i] = true;
            if (auto r = set_field(c, i, it.value()); !r) return std::unexpected(r.error());
        }
    } else if (value.is_array()) {
        // The array form may be shorter than the table, but not longer. Three elements fill ref,
        // type and source and leave the rest at their defaults; two elements pass here and fail
        // below for the missing source.
        if (value.size() > kCitationFields.size())
            return std::unexpected(fmt::format("invalid length {}, expected struct Citation with 9 elements", value.size()));
        for (std::size_t i = 0; i < value.size(); ++i) {
            seen[i] = true;
            if (auto r = set_field(c, i, value[i]); !r) return std::unexpected(r.error());
        }
    } else {
        return std::unexpected(type_error(value, "struct Citation"));
    }
    for (std::size_t i = 0; i < 3; ++i)
        if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kCitationFields[i]));
    return c;
}

}  // namespace qm::agent_run
