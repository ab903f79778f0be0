/*
 * Runs the award lookup of one case from its checks to the stored hits, and keeps the registry of
 * running lookups. A run takes the radar's permit, registers the case, searches its enterprise
 * debtors, compares each award's winner with the debtor and records the matches. The registry
 * entry and the guard share a cancel token, so another thread can read the progress or cancel
 * while the search runs. Permit and guard are held by scope, so an early return gives up both.
 * Ordinary stops such as a timeout come back inside the answer; refusals and failed reads or
 * writes come back as error text.
 */
#include "enforcement/execution_leads/award_lookup.h"

#include <fmt/format.h>

#include <map>

#include "foundation/base/diagnostic_log.h"
#include "enforcement/bid_radar/ccgp_awards.h"
#include "enforcement/bid_radar/text.h"
#include "foundation/core/ids.h"
#include "foundation/core/sync.h"
#include "foundation/core/time.h"
#include "foundation/db/host_scope.h"
#include "enforcement/execution_leads/award_hits.h"
#include "enforcement/execution_leads/case_debtors.h"
#include "runs/workbench_messages/enforcement_gate.h"

namespace qm::execution_leads {

namespace {

using core::Json;

struct AwardLookupEntry {
    std::string stage = "searching";
    core::CancelToken cancel;
    // Tells this registration from a later one of the same case. The counter hands out numbers
    // from 1, which leaves 0 free to mark a guard that owns nothing.
    std::uint64_t generation = 0;
    std::uint64_t debtor_total = 0;
    std::uint64_t debtor_index = 0;  // zero-based
};

using AwardRegistry = core::PoisonableMutex<std::map<std::string, AwardLookupEntry, std::less<>>>;

// The registry is created on first use and not deleted, so a guard destroyed while the process
// shuts down still finds a live mutex and map.
AwardRegistry& award_registry() {
    static auto* registry = new AwardRegistry();
    return *registry;
}

std::uint64_t next_generation() {
    static std::atomic<std::uint64_t> counter{0};
    return ++counter;
}

constexpr std::string_view kCoverageNote =
    "只查了中国政府采购网近一年的中标 / 成交公告，企业自行招标和各省交易中心的项目查不到；查不到不等于没有中标应收。"
    "按企业名称精确比对，不含简称和分支机构。";

Json stop_reason_text(bid_radar::AwardSearchStopReason reason) {
    using R = bid_radar::AwardSearchStopReason;
    // There is no default branch, so a compiler can warn when a new reason is left out. The return
    // after the switch covers a value outside the listed ones.
    switch (reason) {
        case R::None: return nullptr;
        case R::RateLimited: return "中国政府采购网提示访问过于频繁，已停止本次查询，请稍后再试";
        case R::Blocked: return "中国政府采购网拒绝访问，已停止本次查询";
        case R::TimedOut: return "查询超时，已提前结束（已查到的结果照常保留）";
        case R::Failed: return "取页中断，已停止本次查询";
        case R::Cancelled: return "已取消";
    }
    return nullptr;
}

// The case must be an enforcement case in work.
std::optional<std::string> case_refusal(const db::V5Database& database, std::string_view space, std::string_view id) {
    // The format is checked first, so a malformed id is refused without a database read.
    if (!core::is_uuid(id)) return "案件标识无效";
    auto enforcement = workbench_messages::is_enforcement_case(database, space, id);
    if (!enforcement) return "读取案件失败";
    if (!*enforcement) return "这不是在办的执行案件";
    return std::nullopt;
}

}  // namespace

// A guard that was moved from has generation 0 and leaves the entry to its successor. The lock is
// taken even when poisoned, so the removal is not skipped, and the generation check protects an
// entry that another registration made for the same case.
AwardLookupGuard::~AwardLookupGuard() {
    if (generation_ == 0) return;
    auto registry = award_registry().lock_ignoring_poison();
    const auto it = registry->find(case_file_id_);
    if (it != registry->end() && it->second.generation == generation_) registry->erase(it);
}

void AwardLookupGuard::set_stage(std::string stage) {
    auto registry = award_registry().lock_ignoring_poison();
    const auto it = registry->find(case_file_id_);
    if (it != registry->end() && it->second.generation == generation_) it->second.stage = std::move(stage);
}

// index counts from zero; the reader of the progress adds 1.
void AwardLookupGuard::set_progress(std::uint64_t total, std::uint64_t index) {
    auto registry = award_registry().lock_ignoring_poison();
    const auto it = registry->find(case_file_id_);
    if (it != registry->end() && it->second.generation == generation_) {
        it->second.debtor_total = total;
        it->second.debtor_index = index;
    }
}

std::expected<AwardLookupGuard, core::TextError> register_award_lookup(std::string_view case_file_id) {
    auto registry = award_registry().lock();
    if (!registry) return std::unexpected(core::TextError{"进度登记不可用"});
    // The check and the insert happen under one hold of the lock, so two callers cannot both
    // register the same case.
    if ((*registry)->contains(case_file_id)) return std::unexpected(core::TextError{"本案正在查中标，请等它结束"});
    AwardLookupEntry entry;
    entry.generation = next_generation();
    // The guard copies the token before the entry is moved into the map. Both copies refer to the
    // same flag, which is how a cancel through the registry reaches the running lookup.
    AwardLookupGuard guard(std::string(case_file_id), entry.generation, entry.cancel);
    (*registry)->emplace(std::string(case_file_id), std::move(entry));
    // The return moves the guard into the result and sets the local one's generation to 0. Its
    // destructor therefore returns at once; otherwise it would try to lock the registry, still
    // held here, and erase the new entry.
    return guard;
}

bool cancel_award_lookup(std::string_view case_file_id) {
    auto registry = award_registry().lock();
    if (!registry) return false;
    const auto it = (*registry)->find(case_file_id);
    if (it == (*registry)->end()) return false;
    // Only the flag is set. The entry stays until the guard goes, so progress remains readable and
    // a second lookup remains refused until the run has really ended.
    it->second.cancel.cancel();
    return true;
}

std::optional<Json> read_award_lookup_progress(std::string_view case_file_id) {
    auto registry = award_registry().lock();
    if (!registry) return std::nullopt;
    const auto it = (*registry)->find(case_file_id);
    if (it == (*registry)->end()) return std::nullopt;
    Json progress = Json::object();
    progress["caseFileId"] = std::string(case_file_id);
    progress["running"] = true;
    progress["debtorTotal"] = it->second.debtor_total;
    // Shown from 1: with three debtors, index 1 reads as 2 of 3. Before the first report the total
    // is 0 and this is already 1.
    progress["debtorIndex"] = it->second.debtor_index + 1;
    progress["stage"] = it->second.stage;
    return progress;
}

std::expected<Json, std::string> run_execution_award_lookup(const db::V5Database& database,
                                                            bid_radar::BidRadarRunLock* lock,
                                                            const bid_radar::BidRadarRunSetup* setup,
                                                            std::string_view case_file_id) {
    auto space = db::resolve_host_data_space(database.pool());
    if (!space) return std::unexpected(space.error());
    if (auto refused = case_refusal(database, *space, case_file_id)) return std::unexpected(*refused);
    if (!lock) return std::unexpected(std::string("招标雷达未就绪"));
    // The permit is held until the function returns, so the radar and a lookup do not fetch at the
    // same time. It is taken without waiting.
    auto permit = lock->try_acquire();
    if (!permit) return std::unexpected(std::string("招标雷达正在抓取，稍后再查"));
    // A missing setup, an unset callback and a callback that finds no browser all end in the same
    // refusal.
    const auto tools = setup && setup->ccgp_tools ? setup->ccgp_tools() : std::nullopt;
    if (!tools) return std::unexpected(std::string("需要本机安装 Chrome 或 Edge（并带有随包运行时）才能查中标"));
    auto guard = register_award_lookup(case_file_id);
    if (!guard) return std::unexpected(guard.error().message);
    // This read only supplies the total for the progress display. A failure is passed over,
    // because the read below reports it.
    if (auto first = load_enterprise_debtors(database, *space, case_file_id))
        guard->set_progress(first->debtors.size(), 0);

    // Case and debtors are read again now that the lookup is registered, so a case that no longer
    // qualifies is refused and the search uses the current debtors.
    if (auto refused = case_refusal(database, *space, case_file_id)) return std::unexpected(*refused);
    auto debtors = load_enterprise_debtors(database, *space, case_file_id);
    if (!debtors) return std::unexpected(debtors.error().text());
    // The keys are all set here, so the early answer has the same shape as the full one. Later
    // assignments change the values and keep the key order.
    Json out = Json::object();
    out["caseFileId"] = std::string(case_file_id);
    out["enterpriseTotal"] = debtors->debtors.size();
    out["enterpriseChecked"] = 0;
    out["skippedNonEnterprise"] = debtors->left_aside;
    out["searchResults"] = 0;
    out["newHits"] = 0;
    out["hits"] = Json::array();
    out["stopReason"] = nullptr;
    out["notes"] = Json::array();
    out["coverageNote"] = std::string(kCoverageNote);
    // Adds the stored hits of the case, including those of earlier runs, up to the list's limit.
    // It appends, so it must run once per answer, and after the new hits are stored.
    const auto fill_hits = [&]() -> std::expected<void, std::string> {
        auto hits = load_execution_award_hits(database, *space, case_file_id);
        if (!hits) return std::unexpected(hits.error());
        for (const auto& h : *hits) out["hits"].push_back(execution_award_hit_json(h));
        return {};
    };
    if (debtors->debtors.empty()) {
        out["notes"].push_back("本案没有可查的企业被执行人（自然人按设计不外查，身份待判定的请先在线索页确认）");
        if (auto filled = fill_hits(); !filled) return std::unexpected(filled.error());
        return out;
    }

    // Taken once before the search and used both for the search and as the first-seen time of the
    // hits, so all finds of one run carry the same time.
    const std::string started = core::now_local_rfc3339();
    std::vector<bid_radar::AwardSearchEnterprise> enterprises;
    for (const auto& d : debtors->debtors) enterprises.push_back({d.identity_key, d.display_name, d.credit_code});
    bid_radar::AwardSearchOptions options;
    if (setup) {
        const auto roots = setup->roots();
        if (auto it = roots.find("ccgp"); it != roots.end()) options.site_root = it->second;
        // The factor scales a pause of 3000 ms: 0.5 gives 1500 ms and 0 gives none. At exactly 1.0
        // the default pause of the search options stays.
        if (setup->options.pacer_scale != 1.0)
            options.pause = std::chrono::milliseconds(static_cast<std::int64_t>(3000 * setup->options.pacer_scale));
        options.per_enterprise = setup->options.award_budget_per_enterprise;
        options.total = setup->options.award_budget_total;
    }
    const std::uint64_t total = enterprises.size();
    // The token lets cancel_award_lookup reach the search, and the callback writes stage and
    // position into this lookup's registry entry.
    auto found = bid_radar::search_enterprise_awards(
        *tools, database, enterprises, started, guard->cancel_token(),
        [&](std::size_t index, std::string_view stage) {
            guard->set_stage(std::string(stage));
            guard->set_progress(total, index);
        },
        options);
    if (!found) return std::unexpected(found.error());

    std::uint64_t checked = 0, results = 0, new_hits = 0;
    for (const auto& item : found->items) {
        results += item.search_results;
        // A note means the enterprise was not fully searched, so it does not count as checked. The
        // same note from several enterprises is listed once.
        if (item.note) {
            if (std::find(out["notes"].begin(), out["notes"].end(), Json(*item.note)) == out["notes"].end())
                out["notes"].push_back(*item.note);
        } else {
            ++checked;
        }
        const auto debtor = std::find_if(debtors->debtors.begin(), debtors->debtors.end(),
                                         [&](const EnterpriseDebtor& d) { return d.identity_key == item.identity_key; });
        if (debtor == debtors->debtors.end()) continue;
        for (const auto& award : item.awards) {
            // A found award may belong to another winner, so name and credit code are compared
            // before anything is stored. A missing winner name is compared as an empty one.
            const auto party = bid_radar::match_award_party(debtor->display_name, debtor->credit_code,
                                                            award.winner_name.value_or(""), award.winner_credit_code);
            if (party == bid_radar::AwardPartyMatch::Different) continue;
            NewAwardHit hit;
            hit.data_space_id = *space;
            hit.case_file_id = std::string(case_file_id);
            hit.identity_key = debtor->identity_key;
            hit.debtor_name = debtor->display_name;
            hit.award_id = award.id;
            hit.basis = party == bid_radar::AwardPartyMatch::SameByCreditCode ? AwardMatchBasis::credit_code
                                                                              : AwardMatchBasis::name;
            hit.source = "lookup";
            hit.first_seen_at = started;
            auto recorded = record_execution_award_hit(database, hit);
            // Hits are stored one by one, so those written before a failure stay in the database
            // although the lookup answers an error.
            if (!recorded) return std::unexpected(std::string("保存中标命中失败"));
            // A hit the case already had answers false and is left out, so a repeated lookup can
            // report 0 new hits and still list them.
            if (*recorded) ++new_hits;
        }
    }
    out["enterpriseChecked"] = checked;
    out["searchResults"] = results;
    out["newHits"] = new_hits;
    out["stopReason"] = stop_reason_text(found->stop);
    if (auto filled = fill_hits(); !filled) return std::unexpected(filled.error());
    // The line carries counts and the stop name, but no case id and no debtor name.
    base::append_diagnostic_log_line(fmt::format(
        "[award-lookup] finished enterprises={} checked={} search_results={} new_hits={} stop={}", total, checked,
        results, new_hits, bid_radar::award_search_stop_name(found->stop)));
    return out;
}

}  // namespace qm::execution_leads
