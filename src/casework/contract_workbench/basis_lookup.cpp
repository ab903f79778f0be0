/*
 * Turns the free-text legal basis of each contract risk into per-citation receipts. A first pass
 * over the risks extracts law mentions, settles at once those that cannot be looked up, and queues
 * the rest by position in a pending list. The distinct keys then go to the law source as one batch
 * under a time limit, and a second pass writes the outcome into the queued items. Until that pass
 * runs, queued items have an empty status, so each branch after the batch has to fill them.
 * Missing sources, refusals and timeouts become status text rather than errors.
 */
#include "casework/contract_workbench/basis_lookup.h"

#include <fmt/format.h>

#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_review/host_checks.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "tools/drafting_check/drafting_check_internal.h"
#include "law/law_source/name_forms.h"
#include "law/law_source/name_resolution.h"
#include "tools/legal_research/glossary.h"

namespace qm::contract_workbench {

namespace {

namespace ls = law_source;
using contract_review::BasisCheckItem;

// The Chinese notes and statuses below spell out 3 and 40 literally, so changing either constant
// means changing those texts too.
constexpr size_t kPerRiskCitations = 3;
constexpr size_t kDistinctCitations = 40;

// Points at a receipt by index, not by pointer: `check.items` may reallocate while it grows and is
// later moved into the risk. The indices hold as long as no risks or items are removed or
// reordered before the answers are written.
struct Pending {
    size_t risk = 0, item = 0;
    ls::CitedArticleKey key;
};

// Joins at most three names and adds 等 only when more exist: five candidates give "甲法、乙法、丙法 等",
// exactly three give no suffix.
std::string candidates_text(const std::vector<std::string>& candidates) {
    std::string out;
    for (size_t i = 0; i < candidates.size() && i < 3; ++i) {
        if (i) out += "、";
        out += candidates[i];
    }
    if (candidates.size() > 3) out += " 等";
    return out;
}

// A set `cited_name` means the citation used another name than the library's title, so the status
// also says which full title the article was taken from.
std::string with_alias_note(std::string status, const std::optional<std::string>& cited_name,
                            const std::string& full_name) {
    if (cited_name) status += "；按《" + full_name + "》取条";
    return status;
}

// `no_lookup_reason` decides whether the batch runs at all: when set, queued items get this text
// and no thread is started.
struct SourceFacts {
    std::string label;
    std::optional<std::string> no_lookup_reason;
};

// The last return takes whatever is not matched above it, so a new kind of choice would be
// labelled as the NAS library until it gets its own test here.
SourceFacts source_facts(const ls::LawSourceChoice& choice) {
    if (std::holds_alternative<ls::NotConfiguredChoice>(choice)) return {"未配置", "未配置法条来源"};
    if (std::holds_alternative<ls::OffChoice>(choice)) return {"未配置", "已选不用法条库"};
    if (std::holds_alternative<ls::LocalChoice>(choice)) return {"本机法条库", std::nullopt};
    return {"NAS 法条库", std::nullopt};
}

// The batch on a thread of its own, so that a source that does not answer
// costs the review only the limit; a late answer is dropped.
std::optional<ls::CitedArticleRecheck> recheck_within(std::vector<ls::CitedArticleKey> keys,
                                                      const ls::LawSourceChoice& choice,
                                                      std::chrono::milliseconds limit) {
    // The promise is shared with the worker so that it outlives this function after a timeout; a
    // late `set_value` then stores into state nobody reads.
    auto promise = std::make_shared<std::promise<ls::CitedArticleRecheck>>();
    std::future<ls::CitedArticleRecheck> answer = promise->get_future();
    // Keys and choice are captured by value because the caller's objects may be gone while a
    // detached worker still runs. A `std::async` future would not do here: its destructor waits
    // for the task, which would defeat the limit.
    std::thread([promise, keys = std::move(keys), choice]() mutable {
        // Parsed inside the worker, so this time counts against the limit too.
        const ls::LawAliasTable aliases = ls::parse_law_alias_table(legal_research::builtin_law_alias_text());
        promise->set_value(ls::recheck_cited_articles(std::move(keys), choice, aliases));
    }).detach();
    if (answer.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

// A missing law, a missing article or an ambiguous name still counts as an answer; just a failed
// retrieval or an unavailable source does not. This feeds the `checked` count in the log.
bool basis_check_answered(const ls::CitedArticleCheck& check) {
    return !std::holds_alternative<ls::CheckNotRetrieved>(check) &&
           !std::holds_alternative<ls::CheckSourceUnavailable>(check);
}

// Overwrites the outcome fields and leaves `item.cited` alone. Title and excerpt are cleared
// first, so outcomes without a matching text cannot show values from an earlier use of the item.
void build_basis_receipt(const ls::CitedArticleCheck& check, BasisCheckItem& item) {
    item.library_title.clear();
    item.excerpt.clear();
    if (const auto* c = std::get_if<ls::CheckCurrent>(&check)) {
        const std::string date = c->data_cutoff.empty() ? "数据日期未标注" : "数据截至 " + c->data_cutoff;
        item.status = with_alias_note("法条库标注为现行（" + date + "）", c->cited_name, c->law_name);
        item.library_title = c->law_name;
        item.excerpt = c->excerpt;
    } else if (const auto* c = std::get_if<ls::CheckNotYetInForce>(&check)) {
        item.status = with_alias_note("法条库标注为已公布未生效", c->cited_name, c->law_name);
        item.library_title = c->law_name;
        item.excerpt = c->excerpt;
    } else if (const auto* c = std::get_if<ls::CheckNotCurrent>(&check)) {
        item.status = with_alias_note("法条库标注为非现行", c->cited_name, c->law_name);
        item.library_title = c->law_name;
        item.excerpt = c->excerpt;
    } else if (std::holds_alternative<ls::CheckArticleMissing>(check)) {
        item.status = "法条库里没有这一条";
    } else if (std::holds_alternative<ls::CheckLawMissing>(check)) {
        item.status = "这部法不在法条库里";
    } else if (const auto* c = std::get_if<ls::CheckNameToConfirm>(&check)) {
        const std::string names = candidates_text(c->candidates);
        // There is no default case: a reason value without a case leaves `item.status` as it was,
        // so a new reason needs its own text here.
        switch (static_cast<ls::NameChoiceReason>(c->reason)) {
            case ls::NameChoiceReason::multiple: item.status = "法名对得上不止一部：" + names; break;
            case ls::NameChoiceReason::ordinal_missing: item.status = "未取条：写法不带序号，库内有：" + names; break;
            case ls::NameChoiceReason::not_current: item.status = "未取条：库内对得上的《" + names + "》不是现行"; break;
            case ls::NameChoiceReason::year_or_doc_number:
                item.status = "未取条：写法带年份或文号，库内相近的是《" + names + "》，请确认版本";
                break;
            case ls::NameChoiceReason::trial_suffix: item.status = "未取条：库内同名文件带（试行）：《" + names + "》"; break;
        }
        // With several candidates the first one stands as the title, while the status lists up to
        // three.
        if (!c->candidates.empty()) item.library_title = c->candidates.front();
    } else if (std::holds_alternative<ls::CheckNotRetrieved>(check)) {
        item.status = "未回查：法条库没取到这一条";
    } else {
        item.status = "未回查：法条来源暂时不可用";
    }
}

void lookup_contract_basis(contract_review::ContractReviewResult& result, const ls::LawSourceChoice& choice,
                           std::chrono::milliseconds limit) {
    const std::string checked_on = core::format_local_date(core::system_clock_instance().now());
    const SourceFacts source = source_facts(choice);
    size_t risks_counted = 0, items_written = 0, items_checked = 0;
    std::vector<Pending> pending;
    // The set answers whether a key is already queued; the vector holds the same keys in
    // first-seen order for the batch. They must be extended together.
    std::set<ls::CitedArticleKey> distinct;
    std::vector<ls::CitedArticleKey> distinct_in_order;

    for (size_t r = 0; r < result.risks.size(); ++r) {
        auto& risk = result.risks[r];
        const std::string_view basis = core::trim_unicode_whitespace(risk.basis);
        if (basis.empty()) continue;
        ++risks_counted;
        contract_review::BasisCheck check{checked_on, source.label, {}, {}};
        size_t counted = 0;
        for (const auto& mention : drafting_check::extract_law_mentions(basis)) {
            // Mentions the extractor has already ruled out carry their reason in `note`. They are
            // handled before the cap, so they use up none of the three places.
            if (mention.note) {
                check.items.push_back({mention.text, "未回查：" + *mention.note, {}, {}});
                continue;
            }
            // Reached by the first mention without a note after three counted ones. The break
            // drops it and everything behind it, leaving just the note as a trace.
            if (counted == kPerRiskCitations) {
                if (check.note.empty()) check.note = "另有引用未回查：每条最多 3 处";
                break;
            }
            if (mention.article == 0) {
                check.items.push_back({mention.text, "未回查：未写条号", {}, {}});
                continue;
            }
            // The status stays empty until the lookup ends or the whole-review cap below fills it.
            // The item counts towards the risk's three either way.
            check.items.push_back({mention.text, {}, {}, {}});
            ++counted;
            ls::CitedArticleKey key{mention.lawTitle, mention.article};
            // Only new keys are held to the cap of 40. A repeat of a queued key passes even when
            // the set is full, since it adds nothing to the batch.
            if (!distinct.contains(key)) {
                if (distinct.size() == kDistinctCitations) {
                    // A risk has one note, so whichever cap is hit first keeps its text.
                    if (check.note.empty()) check.note = "另有引用未回查：全份最多 40 处";
                    check.items.back().status = "未回查：超过全份 40 处上限";
                    continue;
                }
                distinct.insert(key);
                distinct_in_order.push_back(key);
            }
            // `items.size() - 1` is the item just pushed; the key is moved last because the set
            // and the vector copy it first.
            pending.push_back({r, check.items.size() - 1, std::move(key)});
        }
        // A basis with no recognisable citation still gets one item, holding an excerpt of its
        // text, so the receipt is not blank.
        if (check.items.empty())
            check.items.push_back(
                {contract_review::collapse_whitespace_excerpt(basis), "未回查：未识别到“《法名》第N条”写法", {}, {}});
        items_written += check.items.size();
        risk.basis_check = std::move(check);
    }

    // Dereferencing `basis_check` is sound here because a pending entry comes only from a risk
    // whose check was stored in the loop above.
    const auto set_pending = [&](const std::string& status) {
        for (const Pending& p : pending) result.risks[p.risk].basis_check->items[p.item].status = status;
    };
    if (!pending.empty()) {
        if (source.no_lookup_reason) {
            set_pending("未回查：" + *source.no_lookup_reason);
        } else if (auto answer = recheck_within(distinct_in_order, choice, limit); !answer) {
            set_pending("未回查：超时");
        } else if (const auto* refused = std::get_if<ls::RecheckNotLookedUp>(&*answer)) {
            // The refusal's label becomes the whole status, without the prefix that the
            // neighbouring branches add.
            set_pending(refused->label);
        } else {
            const auto& checks = std::get<ls::RecheckLookedUp>(*answer).checks;
            // Walks the citations, not the keys, so one answer can fill several items and
            // `items_checked` counts each of them.
            for (const Pending& p : pending) {
                auto found = checks.find(p.key);
                // A key absent from the answer is treated as an unavailable source, so the item
                // still gets a status and is not counted as checked.
                const ls::CitedArticleCheck check =
                    found != checks.end() ? found->second : ls::CitedArticleCheck(ls::CheckSourceUnavailable{});
                if (basis_check_answered(check)) ++items_checked;
                build_basis_receipt(check, result.risks[p.risk].basis_check->items[p.item]);
            }
        }
    }
    base::append_diagnostic_log_line(fmt::format("[contract-workbench] basis_lookup risks={} items={} checked={}",
                                                 risks_counted, items_written, items_checked));
}

}  // namespace qm::contract_workbench
