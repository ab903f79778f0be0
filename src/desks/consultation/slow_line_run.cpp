/*
 * Prepares what the slow line tells the model and reads what comes back, without touching the
 * runtime or the database. The constitution and the input block are the text for the model, and
 * the token budget caps its reply. Afterwards the reply is parsed into a patch and the run's tool
 * calls are counted for the evidence gate. The functions keep no state between calls. The parser
 * checks keys and types only, so a blank cause or statutes that are no array pass here and are
 * refused by the worker.
 */
#include "desks/consultation/slow_line_run.h"

#include <algorithm>
#include <limits>

#include "foundation/core/json.h"
#include "models/llm_gateway/llm_gateway.h"

namespace qm::consultation {

std::string_view slow_line_constitution() {
    return "════════════════ 接谈慢线宪法（最高优先级）════════════════\n"
           "你是接谈后台法律检索通道。先用本地知识库工具检索；本地证据不足时才使用元典法规工具。不得检索案例，不得写文件，"
           "不得修改案件。只能依据工具返回核定案由和现行法依据。最终只返回一个 JSON 对象，键必须且只能是 "
           "verifiedCauseOfAction(string)、statutes(array)、claimAmount(string|null) 与 opposingParty(string|null)；"
           "statutes 每项应含 title、article、text、source，禁止虚构法条。claimAmount 只从输入里已经说过的金额归纳（如"
           "「欠款不到 300 万」→「约 300 万元」），**没有明确金额或拿不准就返回 null，不得推断或估算**；opposingParty "
           "只写输入里明确出现的对方主体名称，拿不准也返回 null。";
}

std::string slow_line_input_block(const ConsultationDetail& d, ConsultationSlowLineTrigger trigger) {
    // Unset fields are sent as null instead of being left out, so the block has the same keys in
    // each run.
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    const auto& s = d.state;
    const Json block{{"background", opt(d.profile.background)},
                     {"state", Json{{"causeOfAction", opt(s.cause_of_action)},
                                    {"checklistState", s.checklist_state},
                                    {"clarifiedFacts", s.clarified_facts},
                                    {"opposingParty", opt(s.opposing_party)},
                                    {"previousStatutes", s.statutes},
                                    {"provisionalLegalRelationship", opt(s.provisional_legal_relationship)},
                                    {"verifiedCauseOfAction", opt(s.verified_cause_of_action)}}},
                     {"trigger", std::string(slow_line_trigger_text(trigger))}};
    return stored_json_text(block);
}

// A limit of 0 counts as unknown. Without a limit the budget is a quarter of the window, raised to
// at least 8192, then held to 65536 and to half the window: 128000 gives 32000, while 8192 gives
// 4096 because half is the tighter bound. A window of 0 still yields 1.
std::uint32_t slow_line_max_output_tokens(std::uint64_t window, std::optional<std::uint64_t> limit) {
    const std::uint64_t half = std::max<std::uint64_t>(window / 2, 1);
    std::uint64_t out;
    if (limit && *limit > 0) out = std::min(*limit, half);
    else out = std::min({half, std::uint64_t{65536}, std::max<std::uint64_t>(window / 4, 8192)});
    // Clamped before the narrowing cast, which would otherwise wrap: 4294967296 would turn into 0.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(out, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<SlowLineModelPatch> parse_slow_line_patch(std::string_view answer) {
    core::JsonReadOptions options;
    // A reply that repeats a key fails to parse, so the question of which value counts does not
    // arise.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(llm_gateway::extract_json_object_from_reply(answer), options);
    if (!parsed) return std::nullopt;
    SlowLineModelPatch p;
    // Null leaves the field unset, just like a missing key. False means a wrong type, such as the
    // number 3, and refuses the whole patch.
    const auto text_or_null = [](const Json& v, std::optional<std::string>& out) {
        if (v.is_null()) return true;
        if (!v.is_string()) return false;
        out = v.get<std::string>();
        return true;
    };
    // An array is read by position: cause, statutes, claim amount, opposing party. The last two
    // may be missing, so a parsed ["x", []] is a patch, while one element or five are refused.
    if (parsed->is_array()) {
        const Json& a = *parsed;
        if (a.size() < 2 || a.size() > 4 || !a[0].is_string()) return std::nullopt;
        p.verified_cause_of_action = a[0].get<std::string>();
        p.statutes = a[1];
        if (a.size() > 2 && !text_or_null(a[2], p.claim_amount)) return std::nullopt;
        if (a.size() > 3 && !text_or_null(a[3], p.opposing_party)) return std::nullopt;
        return p;
    }
    if (!parsed->is_object()) return std::nullopt;
    bool cause = false, statutes = false;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const Json& v = it.value();
        if (it.key() == "verifiedCauseOfAction") {
            if (!v.is_string()) return std::nullopt;
            p.verified_cause_of_action = v.get<std::string>();
            cause = true;
        } else if (it.key() == "statutes") {
            p.statutes = v;
            statutes = true;
        } else if (it.key() == "claimAmount") {
            if (!text_or_null(v, p.claim_amount)) return std::nullopt;
        } else if (it.key() == "opposingParty") {
            if (!text_or_null(v, p.opposing_party)) return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    // The flags are needed because the patch alone cannot tell a missing cause from an empty
    // string, which passes here.
    if (!cause || !statutes) return std::nullopt;
    return p;
}

// Counts calls and not distinct tools: two verified search_laws calls give 2. The guide tool is
// allowed but is no evidence, so a run that read only the guide gives 0.
std::uint32_t count_governed_evidence(const std::vector<SlowLineToolCall>& calls) {
    std::uint64_t n = 0;
    for (const auto& c : calls)
        if (c.verified && std::find(kSlowLineEvidenceTools.begin(), kSlowLineEvidenceTools.end(), c.tool) !=
                              kSlowLineEvidenceTools.end())
            ++n;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace qm::consultation
