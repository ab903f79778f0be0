/*
 * Turns what a research collector gathered into the ledger's statute, case and knowledge-base
 * rows, its open issues and its retrieval totals. Helper functions compare observed texts, derive
 * digests and content keys, and reduce validity observations to one view; the assembly calls them
 * row by row. Statutes and cases come before the knowledge-base cards, because a card whose case
 * number already has a case row is not listed again. Issues found on the way are held back and
 * appended to the collector's own, and the item totals are counted last from the finished rows.
 */
#include "tools/legal_research/ledger_assembly.h"

#include <algorithm>
#include <limits>
#include <set>

#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"

namespace qm::legal_research {

namespace {

constexpr std::size_t kIssueCap = 400, kKbRowCap = 30;

std::string without_whitespace(std::string_view text) {
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    return out;
}

// Anchored at the start, so only a leading article number matches and references inside the text
// stay. The expression is compiled once, on first use.
const core::Regex& article_mark() {
    static const core::Regex re = core::Regex::must(
        "^第[0-9一二三四五六七八九十百千零〇两]+条(之[0-9一二三四五六七八九十百千零〇两]+)?", "article mark");
    return re;
}

std::string normalized_excerpt(std::string_view text) {
    // Whitespace goes first, so a mark written as "第 十 条" is still recognised. "第十条 甲方应当" and
    // "甲方应当" both end up as "甲方应当".
    std::string t = without_whitespace(text);
    if (auto m = article_mark().find(t)) t.erase(m->start, m->end - m->start);
    return t;
}

// An excerpt is complete when it has at least as many characters as the recorded content. A
// recorded length of zero never counts as complete, since nothing can then be concluded from the
// excerpt.
bool complete_excerpt(const ObservedText& t) {
    return t.excerpt && t.content_chars >= 1 && core::count_scalars(*t.excerpt) >= t.content_chars;
}

OpenIssue row_issue(std::string kind, std::string label, std::vector<std::string> refs) {
    OpenIssue i;
    i.kind = std::move(kind);
    i.label = std::move(label);
    i.ref_keys = std::move(refs);
    return i;
}

struct LawGroup {
    std::string law_key, display;
    std::vector<std::string> labels, keys;
};

// Groups by law key and keeps the order in which laws first appear. The display name comes from
// the group's first row, and one label and one key are added per row, so one issue can point to
// several articles.
void add_to_group(std::vector<LawGroup>& groups, const StatuteRow& row) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const LawGroup& g) { return g.law_key == row.identity.law_key; });
    if (it == groups.end()) {
        groups.push_back(LawGroup{row.identity.law_key, row.identity.law_name, {}, {}});
        it = groups.end() - 1;
    }
    it->labels.push_back(row.identity.article_label);
    it->keys.push_back(row.key);
}

// Caps the count at the 32-bit maximum, where a plain cast would wrap round to a small number.
uint32_t sat32(std::size_t n) {
    return n > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(n);
}

const core::Regex& case_number_pattern() {
    static const core::Regex re =
        core::Regex::must("[（(]\\s*[0-9]{4}\\s*[）)]\\s*[\\p{Han}A-Za-z0-9]{1,40}?号", "case number");
    return re;
}

}  // namespace

// Each part is followed by a NUL byte, so {"ab","c"} and {"a","bc"} give different digests
// although their characters are the same.
std::string research_digest_hex(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& p : parts) {
        joined += p;
        joined.push_back('\0');
    }
    return core::sha256_hex(joined);
}

std::string statute_identity_digest(const ArticleIdentityKey& id) {
    std::vector<std::string> parts{id.law_key, std::to_string(id.article), id.suffix, id.name_version.value_or(""),
                                   id.historical ? "1" : "0"};
    // The kept version is added only when present, so identities without one are hashed from the
    // five parts above alone.
    if (id.kept_version) parts.push_back(*id.kept_version);
    return research_digest_hex(parts);
}

// Returns 0 for equal hashes, 1 for texts equal apart from whitespace and a leading article mark,
// and 2 otherwise. An incomplete excerpt also gives 2, because equal beginnings do not prove equal
// texts.
int compare_observed_texts(const ObservedText& a, const ObservedText& b) {
    if (a.content_hash == b.content_hash) return 0;
    if (!complete_excerpt(a) || !complete_excerpt(b)) return 2;
    return normalized_excerpt(*a.excerpt) == normalized_excerpt(*b.excerpt) ? 1 : 2;
}

CrossCheck cross_check_texts(const std::vector<ObservedText>& texts) {
    CrossCheck cc;
    // With fewer than two texts there is nothing to compare, and the result keeps its default
    // state.
    if (texts.size() <= 1) return cc;
    bool normalized = false;
    // Each later text is compared with the first only. One difference makes the whole set a
    // conflict, while the weaker "normalized" basis is reported when no text differs but at least
    // one hash does.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        const int r = compare_observed_texts(texts[0], texts[i]);
        if (r == 2) cc.conflict_keys.push_back(texts[i].target_key);
        else if (r == 1) normalized = true;
    }
    if (!cc.conflict_keys.empty()) {
        // The first text is one side of every conflict, so its key leads the list. The erase then
        // removes neighbouring repeats.
        cc.conflict_keys.insert(cc.conflict_keys.begin(), texts[0].target_key);
        cc.conflict_keys.erase(std::unique(cc.conflict_keys.begin(), cc.conflict_keys.end()), cc.conflict_keys.end());
        cc.state = CrossCheckState::Conflict;
        return cc;
    }
    cc.state = CrossCheckState::Consistent;
    cc.basis = normalized ? "text_normalized" : "hash";
    return cc;
}

std::optional<MarkContentKeys> mark_content_keys(const std::vector<ObservedText>& texts, int library_state) {
    if (texts.empty()) return std::nullopt;
    std::vector<const ObservedText*> others;
    // Collects one representative of each differing content: a text is added only if it differs
    // from the first and from all those already collected. With contents A, A and B, only B is
    // added.
    for (std::size_t i = 1; i < texts.size(); ++i) {
        if (compare_observed_texts(texts[0], texts[i]) != 2) continue;
        if (std::all_of(others.begin(), others.end(),
                        [&](const ObservedText* o) { return compare_observed_texts(*o, texts[i]) == 2; }))
            others.push_back(&texts[i]);
    }
    MarkContentKeys keys;
    // A single agreed content with a well-formed hash is its own key. Otherwise the key is a
    // digest of all the hashes, so for A and B it changes as soon as either text does.
    if (others.empty() && core::is_sha256_hex(texts[0].content_hash)) {
        keys.content_key = texts[0].content_hash;
    } else {
        std::vector<std::string> hashes;
        for (const auto* o : others) hashes.push_back(o->content_hash);
        // The other hashes are sorted and made unique, so the order in which they were observed
        // does not affect the key. The first text's hash is put in front afterwards, which keeps
        // its special place.
        std::sort(hashes.begin(), hashes.end());
        hashes.erase(std::unique(hashes.begin(), hashes.end()), hashes.end());
        hashes.insert(hashes.begin(), texts[0].content_hash);
        keys.content_key = research_digest_hex(hashes);
    }
    // Built from the content key plus a fixed word, so it changes with the content but differs
    // from the plain key.
    keys.library_changed_key = research_digest_hex({keys.content_key, "library_changed"});
    keys.library_state = library_state;
    return keys;
}

ValidityView article_currency(const std::vector<ValidityObservation>& obs) {
    ValidityView v;
    const ValidityObservation* chosen = nullptr;
    // Picks the observation with the highest turn among those not skipped. The >= lets the later
    // entry win when two share a turn.
    for (const auto& o : obs)
        if (!o.skip && (!chosen || o.turn >= chosen->turn)) chosen = &o;
    if (chosen) {
        const auto& s = chosen->status;
        // The order of the tests matters: repealed and pending stand even for a historical
        // version, and historical outranks effective. An "effective" status on a historical
        // version therefore gives NonCurrent.
        if (s == "repealed") v.status = ValidityStatus::Repealed;
        else if (s == "pending") v.status = ValidityStatus::Pending;
        else if (chosen->historical) v.status = ValidityStatus::NonCurrent;
        else if (s == "effective") v.status = ValidityStatus::Effective;
        else v.status = ValidityStatus::Unknown;
        v.as_of = chosen->as_of;
        v.data_version = chosen->data_version;
        v.as_of_source = ProviderKind::LawDb;
        v.as_of_via = chosen->library;
        if (chosen->data_version_missing)
            v.warning = chosen->library == LawVia::Nas
                            ? "NAS 法条库没有标注数据版本或截止日，引用前请核对库的版本"
                            : "本机法条库没有标注数据版本或截止日，引用前请核对库的版本";
    } else {
        // Reached when there are no observations or all are skipped. A skipped one can still show
        // that the version is historical, which is enough to call it non-current.
        const bool historical = std::any_of(obs.begin(), obs.end(), [](const auto& o) { return o.historical; });
        v.status = historical ? ValidityStatus::NonCurrent : ValidityStatus::Unknown;
    }
    switch (v.status) {
        case ValidityStatus::Effective: v.usable_as_current = true; v.label = "现行有效"; break;
        case ValidityStatus::Pending: v.usable_as_current = false; v.label = "未生效"; break;
        case ValidityStatus::Repealed: v.usable_as_current = false; v.label = "已废止"; break;
        case ValidityStatus::NonCurrent: v.usable_as_current = false; v.label = "非现行"; break;
        // Unknown leaves the flag without a value and not false, so that "not verified" can be
        // told apart from "not usable".
        case ValidityStatus::Unknown: v.usable_as_current = std::nullopt; v.label = "时效未核"; break;
    }
    return v;
}

std::string join_article_labels(const std::vector<std::string>& labels) {
    std::string joined;
    // Writes out ten labels at most. Twelve labels give the first ten followed by " 等 12 条", so
    // the full count is still visible.
    for (std::size_t i = 0; i < labels.size() && i < 10; ++i) {
        if (i) joined += "、";
        joined += labels[i];
    }
    if (labels.size() > 10) joined = fill_text("{} 等 {} 条", {joined, std::to_string(labels.size())});
    return joined;
}

void assemble_research_ledger_sections(const ResearchCollector& c, const LibraryRecheck& recheck,
                                       ResearchLedger& ledger) {
    // The collector's own issues come first, so when the cap applies it is the issues added here
    // that are cut first.
    std::vector<OpenIssue> issues = c.issues;
    std::vector<OpenIssue> row_issues;
    std::vector<LawGroup> unverified_groups, search_groups;
    std::set<std::string> given;
    const auto unique_key = [&](std::string key) {
        // A repeated key gets the number of keys given so far as its suffix: with one key given, a
        // second "a" becomes "a#1".
        if (given.contains(key)) key = key + "#" + std::to_string(given.size());
        given.insert(key);
        return key;
    };

    for (const StatuteEntry& e : c.statutes) {
        StatuteRow row;
        const std::string digest = statute_identity_digest(e.identity);
        const std::string shortd = digest.substr(0, 32);
        // Derived from the article's identity and not from its text, so it stays the same when
        // another wording is fetched for the same article.
        row.host.item_key = "stat:" + shortd;
        // The first text's target key names the row. Without any text the prefix tells a mere
        // mention from a search hit, and the shortened digest tells the articles apart.
        if (!e.texts.empty()) row.key = e.texts.front().target_key;
        else row.key = (e.retrieval == RetrievalLevel::MentionedOnly ? "mention:" : "hit:") + shortd;
        row.key = unique_key(row.key);
        for (const auto& t : e.texts) row.target_keys.push_back(t.target_key);
        auto& id = row.identity;
        id.law_name = e.display_name.empty() ? e.identity.law_key : e.display_name;
        id.law_key = e.identity.law_key;
        id.article = std::to_string(e.identity.article);
        id.suffix = e.identity.suffix;
        id.article_label = "第" + id.article + "条" + id.suffix;
        id.version_label = e.identity.name_version;
        id.effective_date = e.effective_date;
        auto& text = row.text;
        if (!e.texts.empty()) {
            const auto& first = e.texts.front();
            text.content_hash = first.content_hash;
            text.content_chars = first.content_chars;
            text.excerpt = first.excerpt ? first.excerpt : e.snippet;
            // Measured against the recorded length, so an excerpt of 300 characters from a text of
            // 900 is marked as cut.
            text.excerpt_truncated = text.excerpt && core::count_scalars(*text.excerpt) < first.content_chars;
        } else {
            text.excerpt = e.snippet;
            // No full length is known here, so a snippet of 1200 characters or more is taken to be
            // cut.
            text.excerpt_truncated = e.snippet && core::count_scalars(*e.snippet) >= 1200;
        }
        text.body_source = e.body;
        row.retrieval = e.retrieval;
        if (e.retrieval == RetrievalLevel::SearchHit && e.hit) row.hit = e.hit;
        row.validity = article_currency(e.validity);
        row.sources = e.sources;
        row.mentions = e.mentions;
        row.cross_check = cross_check_texts(e.texts);
        // Sums up the recheck of all library texts of this article. State 1 outranks 2, and 2
        // outranks 0; a library text without a recheck entry counts as 2, so a missing answer does
        // not pass for an unchanged text.
        int library_state = 0;
        for (const auto& t : e.texts) {
            if (!t.target_key.starts_with("lawdb:")) continue;
            auto it = recheck.states.find(t.target_key);
            const int s = it == recheck.states.end() ? 2 : it->second;
            if (s == 1) library_state = 1;
            else if (s == 2 && library_state != 1) library_state = 2;
        }
        row.host.content_keys = mark_content_keys(e.texts, library_state);

        const std::string law = "《" + id.law_name + "》" + id.article_label;
        if (row.cross_check.state == CrossCheckState::Conflict)
            row_issues.push_back(row_issue("source_conflict", law + "：不同来源（或前后两轮）取回的原话不一致，请对照原文", {row.key}));
        const auto st = row.validity.status;
        // An article that was only mentioned raises neither the non-current nor the unverified
        // issue.
        const bool mentioned = row.retrieval == RetrievalLevel::MentionedOnly;
        if ((st == ValidityStatus::Pending || st == ValidityStatus::Repealed || st == ValidityStatus::NonCurrent) &&
            !mentioned)
            row_issues.push_back(row_issue("non_current", law + "：" + row.validity.label + "，不能当现行依据", {row.key}));
        if (st == ValidityStatus::Unknown && !mentioned) add_to_group(unverified_groups, row);
        if (row.retrieval == RetrievalLevel::SearchHit) add_to_group(search_groups, row);
        if (library_state == 1) {
            // The first library receipt decides whether the message names the NAS library or the
            // local one. Without such a receipt the local name is used.
            bool nas = false;
            for (const auto& r : e.receipts)
                if (r.target_id.starts_with("lawdb:")) {
                    nas = r.law_source && core::trim_unicode_whitespace(*r.law_source) == "nas";
                    break;
                }
            row_issues.push_back(row_issue(
                "body_changed",
                law + "：" + std::string(law_library_name(nas)) + "现在的原文与当时取回的不一致（库已更新），以当时取回的摘句为准并重新核对",
                {row.key}));
        }
        for (const auto& t : e.texts)
            if (auto n = recheck.notes.find(t.target_key); n != recheck.notes.end()) {
                row_issues.push_back(row_issue("library_unverified", law + "：" + n->second, {row.key}));
                // One note per row is enough, so the search ends at the first text that has one.
                break;
            }
        // The row is moved away here, so everything that reads its key or identity has to come
        // before.
        ledger.statutes.push_back(std::move(row));
    }
    for (const auto& g : unverified_groups)
        row_issues.push_back(row_issue("non_current",
                                       "《" + g.display + "》" + join_article_labels(g.labels) + "：来源没有提供时效信息，时效未核",
                                       g.keys));
    for (const auto& g : search_groups)
        row_issues.push_back(row_issue("search_only",
                                       "《" + g.display + "》" + join_article_labels(g.labels) + "：只有检索命中，没有取回原文",
                                       g.keys));

    // Case rows.
    std::set<std::string> case_set;
    for (const CaseEntry& e : c.cases) {
        // Chooses the texts for the row in three steps: full texts outside the authority library,
        // then any full text if the case counts as full text, then all texts if it does not. This
        // keeps summaries from being compared with full judgments.
        std::vector<ObservedText> chosen;
        for (const auto& t : e.texts)
            if (t.full && !t.authority) chosen.push_back(t);
        const bool plain_found = !chosen.empty();
        if (chosen.empty() && e.full_text)
            for (const auto& t : e.texts)
                if (t.full) chosen.push_back(t);
        if (chosen.empty() && !e.full_text) chosen = e.texts;
        // A case without a usable text gets no row, and its number does not enter the set that
        // suppresses knowledge-base cards.
        if (chosen.empty()) continue;
        // Marks the authority library only when no plain full text was found, so a case held by
        // both is shown as an ordinary one.
        const bool authority_only = !plain_found && e.authority;
        CaseRow row;
        row.key = chosen.front().target_key;
        for (const auto& t : chosen) row.target_keys.push_back(t.target_key);
        row.identity.case_no = e.key;
        row.identity.court = e.court;
        row.identity.judgment_date = e.judgment_date;
        row.identity.procedure = e.procedure;
        if (authority_only) row.identity.library = "authority";
        row.text.gist_excerpt = e.gist;
        row.text.gist_field = e.gist_field;
        row.text.excerpt_truncated = e.gist && core::count_scalars(*e.gist) >= 300;
        row.text.content_hash = chosen.front().content_hash;
        row.text.content_chars = chosen.front().content_chars;
        row.text.body_source = e.body;
        row.text.authority_text = authority_only;
        row.retrieval = e.full_text ? RetrievalLevel::FullText : RetrievalLevel::SearchHit;
        row.sources = e.sources;
        row.cross_check = cross_check_texts(chosen);
        row.host.item_key = row.key;
        // The library state is passed as 0, since the recheck results are consulted for statutes
        // only.
        row.host.content_keys = mark_content_keys(chosen, 0);
        if (row.cross_check.state == CrossCheckState::Conflict)
            row_issues.push_back(row_issue("source_conflict", e.key + "：不同来源（或前后两轮）取回的案例原文不一致，请对照原文", {row.key}));
        if (!e.full_text)
            row_issues.push_back(row_issue(
                "search_only", e.key + "：元典只返回了摘要（没有法院说理或裁判结果），不是判决全文，不能当原文引用", {row.key}));
        case_set.insert(citation_receipts::normalize_case_number(e.key));
        ledger.cases.push_back(std::move(row));
    }

    // Knowledge-base rows.
    std::vector<const KbMaterial*> materials;
    // Pointers avoid copying materials that the cap may drop. They refer to the collector's list,
    // which is constant here and outlives them.
    for (const auto& m : c.materials) materials.push_back(&m);
    // Materials that were read come before the others, then the earlier turn wins. The stable sort
    // keeps the collector's order for ties, and this order decides which thirty survive the cap.
    std::stable_sort(materials.begin(), materials.end(), [](const KbMaterial* a, const KbMaterial* b) {
        if (a->row.read != b->row.read) return a->row.read;
        return a->row.first_turn < b->row.first_turn;
    });
    // Must be computed before the resize, which would hide that there were more.
    ledger.limits.kb_materials_truncated = c.materials_truncated || materials.size() > kKbRowCap;
    if (materials.size() > kKbRowCap) materials.resize(kKbRowCap);
    std::set<std::string> kb_set;
    for (const KbMaterial* m : materials) {
        if (!m->case_card) {
            ledger.kb_materials.push_back(m->row);
            continue;
        }
        std::optional<std::string> number;
        for (const auto& match : case_number_pattern().find_all(m->row.title)) {
            const std::string t(core::trim_unicode_whitespace(match.str()));
            // The pattern only proposes candidates; the first one accepted by the stricter check
            // is used. A case card without an accepted number is listed as an ordinary material.
            if (citation_receipts::is_case_number(t)) {
                number = t;
                break;
            }
        }
        if (!number) {
            ledger.kb_materials.push_back(m->row);
            continue;
        }
        const std::string norm = citation_receipts::normalize_case_number(*number);
        // The number is recorded even when the card is then skipped. The loop further down needs
        // it to mark the matching case row as held in the knowledge base.
        const bool dup = !kb_set.insert(norm).second;
        if (dup || case_set.contains(norm)) continue;
        KbCaseRow row;
        row.key = "kb-case:" + m->row.relative_path;
        row.case_no = *number;
        row.title = m->row.title;
        row.relative_path = m->row.relative_path;
        row.source_kind = m->row.source_kind;
        row.lawyer_verified = m->row.lawyer_verified;
        row.first_turn = m->row.first_turn;
        row.session_id = m->row.session_id;
        row.run_id = m->row.run_id;
        ledger.kb_cases.push_back(std::move(row));
    }
    for (auto& row : ledger.cases)
        if (kb_set.contains(citation_receipts::normalize_case_number(row.identity.case_no))) row.in_kb = true;

    // Runs whose law results carried no data version.
    for (const auto& run : c.runs_without_version) {
        const bool nas = c.nas_runs_without_version.contains(run);
        // The turn is taken from the first logged call of this run. If the log has none, the label
        // leaves the turn out and the issue carries no turn.
        std::optional<uint32_t> turn;
        for (const auto& call : c.calls)
            if (call.run_id == run) {
                turn = call.turn;
                break;
            }
        OpenIssue i;
        i.kind = "data_version_missing";
        i.label = std::string(law_library_name(nas)) + "没有标注数据版本或截止日" +
                  (turn ? fill_text("（第 {} 轮）", {std::to_string(*turn)}) : std::string()) + "，引用前请核对库的版本";
        i.run_id = run;
        i.turn = turn;
        row_issues.push_back(std::move(i));
    }

    for (auto& i : row_issues) issues.push_back(std::move(i));
    // The cap applies to the combined list, and the flag records that something was cut.
    if (issues.size() > kIssueCap) {
        issues.resize(kIssueCap);
        ledger.limits.issues_truncated = true;
    }
    ledger.open_issues = std::move(issues);

    ledger.retrieval_log.calls = c.calls;
    auto& tot = ledger.retrieval_log.totals;
    tot.credits = c.credits;
    tot.elapsed_ms = c.elapsed_ms;
    tot.law_db.calls = c.tally_law_db;
    tot.local_kb.calls = c.tally_local_kb;
    tot.yuandian.calls = c.tally_yuandian;
    // Counts rows and not sources: a row with two sources from one provider counts once for it,
    // and a row found by two providers counts for both. Only statute and case rows are looked at,
    // so knowledge-base materials do not add to these numbers.
    const auto items_of = [&](ProviderKind p) {
        std::size_t n = 0;
        const auto has = [&](const std::vector<ItemSource>& s) {
            return std::any_of(s.begin(), s.end(), [&](const ItemSource& x) { return x.provider == p; });
        };
        for (const auto& r : ledger.statutes) n += has(r.sources);
        for (const auto& r : ledger.cases) n += has(r.sources);
        return sat32(n);
    };
    tot.law_db.items = items_of(ProviderKind::LawDb);
    tot.local_kb.items = items_of(ProviderKind::LocalKb);
    tot.yuandian.items = items_of(ProviderKind::Yuandian);
    ledger.limits.statutes_truncated = c.statutes_truncated;
    ledger.limits.cases_truncated = c.cases_truncated;
    ledger.limits.log_truncated = c.log_truncated;
}

}  // namespace qm::legal_research
