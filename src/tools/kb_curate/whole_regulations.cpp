/*
 * Turns a list of law names into one result object per cleaned name, and makes metered calls only
 * for names that the cache-tidy plan lists as supplements. The names are first split into
 * candidates and refusals, then the candidates are fetched one after another through a single
 * binding, and last the outcomes are written out in the order of the names. The line in log.md and
 * the change notice follow only when at least one text landed. The command handler at the end
 * supplies the configured root and the road the application composed.
 */
#include "tools/kb_curate/whole_regulations.h"

#include <fmt/format.h>

#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "law/local_kb/cache_tidy.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/layout.h"

namespace qm::kb_curate {

namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandCall;

Json whole_regulation_result_json(const WholeRegulationOutcome& o) {
    Json j = Json::object();
    j["lawName"] = o.requested_name;
    j["status"] = o.status;
    if (o.returned_name) j["returnedName"] = *o.returned_name;
    j["message"] = o.message;
    j["credits"] = o.credits;
    return j;
}

std::expected<Json, std::string> fetch_whole_regulations(const fs::path& kb_root,
                                                         const std::vector<std::string>& law_names,
                                                         const KbLegalDataRoad& road, const core::Clock& clock) {
    const std::vector<std::string> names = unique_law_names(law_names);
    if (names.empty()) return Json::array();

    // Starts as an error only so that the variable outlives the try block; it is overwritten by
    // the plan or abandoned by the return in the handler.
    std::expected<local_kb::CacheTidyPreview, std::string> plan = std::unexpected(std::string());
    try {
        plan = local_kb::plan_yuandian_cache_tidy(kb_root);
    } catch (const std::exception&) {
        base::append_diagnostic_log_line("[kb_manage] tidy code=supplement_plan_join");
        return std::unexpected(std::string("补取前核对清单没有完成，请重试"));
    }
    if (!plan) {
        base::append_diagnostic_log_line("[kb_manage] tidy code=supplement_plan");
        return std::unexpected(plan.error());
    }
    // Membership is decided on law keys: the plan's supplements carry theirs, and each requested
    // name is converted with law_key_of before the lookup.
    std::set<std::string> candidates;
    for (const auto& s : plan->supplements) candidates.insert(s.law_key);

    // One slot per cleaned name. A refusal fills its slot at once, a candidate leaves its index in
    // to_fetch and fills it after the call, so no slot is empty when the results are written out.
    std::vector<std::optional<WholeRegulationOutcome>> results(names.size());
    std::vector<std::size_t> to_fetch;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (candidates.contains(local_kb::law_key_of(names[i]))) {
            to_fetch.push_back(i);
            continue;
        }
        results[i] = WholeRegulationOutcome{
            names[i], "这一部不在「可补整部」清单里（本机已有整部，或没有可补的单条缓存），未取。", std::nullopt,
            "not_candidate", 0};
    }
    // The limit counts candidates, not names: twelve names with two refusals pass, eleven
    // candidates fail the whole request. It is tested before the binding exists, so no run has
    // been opened by then.
    if (to_fetch.size() > kWholeRegulationFetchLimit)
        return std::unexpected(fmt::format("一次最多补取 {} 部法规", kWholeRegulationFetchLimit));

    std::uint64_t credits = 0;
    std::vector<std::string> fetched;
    if (!to_fetch.empty()) {
        // One run for the whole command, settled however the fetches end.
        KbLegalDataBinding binding(road.gateway, road.runs, kb_root);
        for (const std::size_t i : to_fetch) {
            const std::string& name = names[i];
            KbLegalDataCall call = binding.fetch_regulation_detail(name);
            WholeRegulationOutcome outcome = interpret_whole_regulation_answer(
                name, call.answer,
                call.unavailable ? std::optional<std::string>("元典这次没取到：" + *call.unavailable) : std::nullopt,
                call.credits);
            // A good answer is not enough; the text must also be found locally. The credits stay
            // in the outcome, because the call was made either way.
            if (outcome.status == "fetched" && !binding.has_whole_regulation(name)) {
                base::append_diagnostic_log_line(
                    fmt::format("[kb_curate] whole_regulation_not_landed law={}", name));
                outcome.status = "unavailable";
                outcome.message = "元典取到了正文，但没能写入本机知识库（见诊断日志）。";
            }
            // Adds up what every call cost, also those that brought no usable text, while
            // `fetched` takes only the laws that landed. The log line may therefore name one law
            // and show the cost of several.
            credits += outcome.credits;
            if (outcome.status == "fetched") fetched.push_back(name);
            results[i] = std::move(outcome);
        }
        binding.close();
    }

    base::append_diagnostic_log_line(fmt::format("[kb_curate] yuandian_cache_tidy supplement laws={} fetched={} credits={}",
                                                 to_fetch.size(), fetched.size(), credits));
    if (!fetched.empty()) {
        std::string joined;
        for (const auto& n : fetched) joined += (joined.empty() ? "" : "、") + n;
        local_kb::append_tidy_log_line(kb_root, fmt::format("- {} 整理元典缓存：补取整部法规 {}，花费 {} 积分。",
                                                            core::format_local_date(clock.now()), joined, credits));
        local_kb::notify_kb_changed();
    }
    Json out = Json::array();
    // The dereference relies on every slot having been filled above.
    for (const auto& r : results) out.push_back(whole_regulation_result_json(*r));
    return out;
}

void register_whole_regulation_command(commands::CommandTable& table) {
    table.add_async("fetch_v5_kb_yuandian_whole_regulations", [](CommandCall& call) -> CommandAnswer {
        const auto names = QM_TRY(call.arg<std::vector<std::string>>("lawNames"));
        const auto layout = local_kb::resolve_configured_kb_layout();
        if (!layout) return CommandAnswer::failure(std::string(local_kb::kNoKbConfiguredSentence));
        KbLegalDataRoad road;
        // Without a composed road both pointers stay null and are handed to the binding like that.
        if (const auto* composed = call.managed_state().get<KbLegalDataRoad>()) road = *composed;
        auto results = fetch_whole_regulations(layout->root, names, road);
        if (!results) return CommandAnswer::failure(std::move(results.error()));
        return CommandAnswer(std::move(*results));
    });
}

}  // namespace qm::kb_curate
