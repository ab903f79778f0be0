/*
 * Folds tool calls and answer citations into one ResearchCollector, the shared state holding rows,
 * open issues, totals and the call log. take_in_tool_call builds a Call view, logs it, stops on
 * failure, then passes the result to the routine for its tool. Statute routines reduce each hit to
 * an ArticleIdentityKey and meet in merge_observation, while cases and materials keep their own
 * indexes. A statute counts as full text only when find_receipt confirms the cited target and
 * hash, so run.receipts must be filled beforehand. take_in_answer_citations looks for backing
 * among statutes already collected, so the tool calls have to come first.
 */
#include "tools/legal_research/ledger_intake.h"

#include <algorithm>
#include <limits>

#include "agent/agent_store/run_events.h"
#include "law/citation_law_identity/law_identity.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/local_kb/search.h"
#include "law/local_kb/validity.h"

namespace qm::legal_research {

namespace {

using agent_store::ToolExecutionLawHit;
using agent_store::ToolExecutionPreview;
namespace cli = citation_law_identity;

// Reaching the statute, case, material or call cap sets a truncated flag on the collector. The
// source cap applies per row and drops further sources without a flag.
constexpr std::size_t kStatuteCap = 400, kCaseCap = 100, kMaterialCap = 200, kCallCap = 600, kSourceCap = 20;

// Works on whole scalars, so full-width and other Unicode spaces go too. Keys and suffixes built
// with it compare equal whatever the spacing.
std::string without_whitespace(std::string_view text) {
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar)) core::append_utf8(out, s.scalar);
    return out;
}

// Repeats until a pass changes nothing, because trimming can expose another pair of marks: "《
// 《民法典》 》" becomes "《民法典》" after one pass and "民法典" after the next.
std::string strip_title_marks(std::string_view name) {
    std::string_view t = core::trim_unicode_whitespace(name);
    constexpr std::string_view open = "《", close = "》";
    for (;;) {
        const auto before = t.size();
        while (t.starts_with(open)) t.remove_prefix(open.size());
        while (t.ends_with(close)) t.remove_suffix(close.size());
        t = core::trim_unicode_whitespace(t);
        if (t.size() == before) break;
    }
    return std::string(t);
}

// Adds in 64 bits and stops at the 32-bit maximum, so a counter never wraps back to a small
// number.
uint32_t saturating_add(uint32_t a, uint32_t b) {
    const uint64_t s = uint64_t(a) + b;
    return s > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max() : uint32_t(s);
}

// Number 120 with suffix "之一" gives "第120条之一".
std::string article_label_of(const ArticleReference& r) { return "第" + std::to_string(r.number) + "条" + r.suffix; }

// The article mention of one requested text.
std::string article_mention(std::string_view text) {
    // Readable references are shown in one uniform form. Text that does not read as an article is
    // kept as typed, cut to 40 scalars.
    if (auto r = read_article_reference(text)) return article_label_of(*r);
    return clip_chars(core::trim_unicode_whitespace(text), 40);
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += sep;
        out += items[i];
    }
    return out;
}

// The first ten joined with "、", with the count when there are more.
std::string join_labels_ten(const std::vector<std::string>& labels) {
    // Twelve labels give the first ten joined, followed by " 等 12 条": the number is the total, not
    // the remainder.
    std::vector<std::string> head(labels.begin(), labels.begin() + std::min<std::size_t>(labels.size(), 10));
    std::string joined = join(head, "、");
    if (labels.size() > 10) joined = fill_text("{} 等 {} 条", {joined, std::to_string(labels.size())});
    return joined;
}

// Target and hash must both match, so a receipt for another text of the same article is not
// accepted. The pointer refers into run.receipts and stays valid only while that vector is
// unchanged.
const LedgerReceipt* find_receipt(const LedgerRunContext& run, const std::string& target, const std::string& hash) {
    for (const auto& r : run.receipts)
        if (r.target_id == target && r.content_hash == hash) return &r;
    return nullptr;
}

// A view of one call during its processing. It holds references and pointers to the run and the
// record, so it must not outlive take_in_tool_call's arguments.
struct Call {
    const LedgerRunContext& run;
    const ResearchToolReceipt& record;
    // take_in_tool_call replaces a null display with an empty one before any helper runs, so
    // helpers read it without a check. result may remain null.
    const agent_store::ToolExecutionDisplay* display = nullptr;
    const ToolExecutionPreview* result = nullptr;
    std::string tool, label, suffix, library;
    std::optional<std::string> query;
    CallLawSource law_source = CallLawSource::Local;
    ProviderClass cls;
    // Set by take_in_name_notes once it has raised an issue about the law name or article, so the
    // fetch routines do not report the same miss again.
    bool note_issue = false;

    LawVia law_db_via() const { return law_source == CallLawSource::Nas ? LawVia::Nas : LawVia::Local; }
    uint32_t credits() const { return display ? display->credits_used : 0; }
};

// Stamps the issue with the run and turn of the call, which lets a reader trace it back.
void add_issue(ResearchCollector& c, const Call& call, std::string kind, std::string label) {
    OpenIssue issue;
    issue.kind = std::move(kind);
    issue.label = std::move(label);
    issue.run_id = call.run.run_id;
    issue.turn = call.run.turn;
    c.issues.push_back(std::move(issue));
}

// ------------------------------------------------------------ observations

struct Observation {
    ArticleIdentityKey identity;
    std::string display_name;
    bool from_law_db = false;
    std::optional<std::string> effective_date, excerpt;
    std::optional<HitInfo> hit;
    ItemSource source;
    ValidityObservation validity;
    // Decides the branch in merge_observation: null means a search-level sighting, set means full
    // text. It is borrowed from the run context, and merging copies what it points at.
    const LedgerReceipt* receipt = nullptr;
    BodySource body = BodySource::None;
};

// Leaves target_key unset. Callers fill it only when a receipt backs the text, so a source without
// it cannot be opened.
ItemSource source_of(const Call& call, ProviderKind provider, std::optional<LawVia> via, SourceRole role) {
    ItemSource s;
    s.provider = provider;
    s.tool = call.tool;
    s.role = role;
    s.run_id = call.run.run_id;
    s.session_id = call.run.session_id;
    s.turn = call.run.turn;
    s.tool_call_id = call.record.tool_call_id;
    s.via = via;
    s.credits = call.credits();
    return s;
}

// The tool name and call id are not compared. Two searches in the same run by the same provider
// therefore leave one source, carrying the first call's id and credits.
void add_source(std::vector<ItemSource>& sources, ItemSource source) {
    for (const auto& s : sources)
        if (s.run_id == source.run_id && s.provider == source.provider && s.role == source.role &&
            s.target_key == source.target_key)
            return;
    if (sources.size() >= kSourceCap) return;
    sources.push_back(std::move(source));
}

// All statute sightings meet here. statute_index maps an identity to a position in c.statutes, so
// entries may only be appended: removing or reordering them would make the index point at the
// wrong rows.
void merge_observation(ResearchCollector& c, Observation obs) {
    auto it = c.statute_index.find(obs.identity);
    std::size_t at;
    if (it == c.statute_index.end()) {
        // The cap refuses only new identities. Articles already listed go on gaining sources,
        // texts and validity after it is reached.
        if (c.statutes.size() >= kStatuteCap) {
            c.statutes_truncated = true;
            return;
        }
        at = c.statutes.size();
        c.statute_index.emplace(obs.identity, at);
        StatuteEntry e;
        e.identity = obs.identity;
        c.statutes.push_back(std::move(e));
    } else {
        at = it->second;
    }
    // Taken after the possible push_back, since growing the vector would invalidate an earlier
    // reference.
    StatuteEntry& e = c.statutes[at];
    // A law library name replaces one from any other source, and the first library name then
    // stays. An empty name never overwrites one that is already there.
    if (e.display_name.empty() || (obs.from_law_db && !e.display_from_law_db)) {
        if (!obs.display_name.empty() || e.display_name.empty()) {
            e.display_name = obs.display_name;
            e.display_from_law_db = obs.from_law_db;
        }
    }
    if (!e.effective_date && obs.effective_date) e.effective_date = obs.effective_date;
    // Kept for every sighting, including those marked skip.
    e.validity.push_back(obs.validity);
    // Without a receipt the sighting can add a snippet and hit details but never lowers an entry
    // that already has full text. The first excerpt wins, and its hit details replace earlier ones
    // so that both describe the same search.
    if (!obs.receipt) {
        if (!e.snippet && obs.excerpt) {
            e.snippet = obs.excerpt;
            if (obs.hit) e.hit = obs.hit;
        }
        if (!e.hit && obs.hit) e.hit = obs.hit;
        if (e.receipts.empty() && e.body == BodySource::None) e.body = obs.body;
        // An entry created only because an answer cited it moves up once a search actually finds
        // it.
        if (e.retrieval == RetrievalLevel::MentionedOnly) e.retrieval = RetrievalLevel::SearchHit;
    } else {
        const LedgerReceipt& r = *obs.receipt;
        const bool seen = std::any_of(e.receipts.begin(), e.receipts.end(), [&](const LedgerReceipt& k) {
            return k.target_id == r.target_id && k.content_hash == r.content_hash;
        });
        // The same target with another hash counts as a new text, so both versions stay available
        // for comparison. An exact repeat adds no text.
        if (!seen) {
            // The first receipt overrides the body source a mere search hit had set. Later
            // receipts leave it alone.
            if (e.receipts.empty()) e.body = obs.body;
            e.texts.push_back(ObservedText{r.target_id, r.content_hash, obs.excerpt, r.content_chars});
            e.receipts.push_back(r);
        }
        e.retrieval = RetrievalLevel::FullText;
    }
    add_source(e.sources, std::move(obs.source));
}

// For sources other than the law library: the turn is kept, but skip marks the entry as carrying
// no currency statement.
ValidityObservation skipped_validity(const Call& call) {
    ValidityObservation v;
    v.turn = call.run.turn;
    v.skip = true;
    return v;
}

// Reads call.result without a check, so it may run only after take_in_tool_call has ruled out a
// null result. Version and cutoff come from the whole result, the status from the single hit.
ValidityObservation law_db_validity(const Call& call, const std::optional<std::string>& status, bool historical) {
    ValidityObservation v;
    v.status = status;
    v.data_version = call.result->data_version;
    v.as_of = call.result->cutoff;
    v.turn = call.run.turn;
    v.historical = historical;
    v.data_version_missing = call.result->version_warning;
    v.skip = false;
    v.library = call.law_db_via();
    return v;
}

// The effective date doubles as the version of a text. build_article_identity uses it only for
// historical articles.
std::optional<std::string> version_text(const ToolExecutionLawHit& hit) { return hit.effective_date; }

// Shared by keyword search, semantic search and verification; the role tells them apart
// afterwards. None of these passes a receipt, so they can never raise an article to full text.
void law_db_search_hits(ResearchCollector& c, const Call& call, const std::vector<const ToolExecutionLawHit*>& hits,
                        SourceRole role) {
    for (const ToolExecutionLawHit* hit : hits) {
        auto id = build_article_identity(hit->law, hit->article, hit->non_current, version_text(*hit));
        // A hit whose law name or article number cannot be read has no key to merge under and is
        // left out.
        if (!id) continue;
        Observation o;
        o.identity = *id;
        o.display_name = hit->law;
        o.from_law_db = true;
        o.effective_date = hit->effective_date;
        o.excerpt = hit->excerpt;
        // Verification sets no hit details, because it checks a given citation and has no match
        // level to report.
        if (call.tool == "law_db_search") o.hit = HitInfo{call.result->match_level, call.query};
        else if (call.tool == "law_semantic_search") o.hit = HitInfo{std::string("semantic"), std::nullopt};
        o.source = source_of(call, ProviderKind::LawDb, call.law_db_via(), role);
        o.validity = law_db_validity(call, hit->validity, id->historical);
        o.body = BodySource::LawDb;
        merge_observation(c, std::move(o));
    }
}

// These hits pass no version, so historical texts of one article from this source share a single
// entry whatever their dates.
void legal_data_search_hits(ResearchCollector& c, const Call& call) {
    for (const auto& hit : call.result->laws) {
        auto id = build_article_identity(hit.law, hit.article, hit.non_current, std::nullopt);
        if (!id) continue;
        Observation o;
        o.identity = *id;
        o.display_name = hit.law;
        o.excerpt = hit.excerpt;
        o.source = source_of(call, call.cls.provider, call.cls.via, SourceRole::SearchHit);
        o.validity = skipped_validity(call);
        o.body = call.cls.body;
        merge_observation(c, std::move(o));
    }
}

// The pointers refer into the result's own vector, which must stay unchanged while they are in
// use.
std::vector<const ToolExecutionLawHit*> all_hits(const std::vector<ToolExecutionLawHit>& list) {
    std::vector<const ToolExecutionLawHit*> out;
    for (const auto& h : list) out.push_back(&h);
    return out;
}

// Candidates the index proposed but the library could not resolve become one issue and no statute
// row. With seven of them, five are named and the text adds that 2 more exist.
void semantic_unresolved(ResearchCollector& c, const Call& call) {
    const auto& list = call.result->unresolved;
    if (list.empty()) return;
    std::vector<std::string> labels;
    for (std::size_t i = 0; i < list.size() && i < 5; ++i)
        labels.push_back("《" + clip_chars(core::trim_unicode_whitespace(list[i].law), 60) + "》" +
                         clip_chars(core::trim_unicode_whitespace(list[i].article), 20));
    std::string more;
    if (list.size() > 5) more = fill_text(" 等（另有 {} 条）", {std::to_string(list.size() - 5)});
    add_issue(c, call, "not_found",
              fill_text("语义检索给出的 {} 条候选在{}里按身份取不到：{}{}。只作线索，不能当作依据；索引可能已过期，需用其它来源核对",
                        {std::to_string(list.size()), call.library, join(labels, "、"), more}));
}

void law_db_verify(ResearchCollector& c, const Call& call) {
    std::vector<const ToolExecutionLawHit*> found;
    for (const auto& hit : call.result->laws) {
        if (hit.verdict == "not_found") {
            // A miss already explained by a name note for the same article text is not reported
            // twice. A resolved_as note explains no miss and therefore does not silence one.
            const bool noted = std::any_of(call.result->law_name_notes.begin(), call.result->law_name_notes.end(),
                                           [&](const auto& n) { return n.status != "resolved_as" && n.article == hit.article; });
            if (!noted)
                add_issue(c, call, "not_found",
                          fill_text("{}核验没有找到《{}》{}。库内未找到不等于条文不存在，需用其它来源核对",
                                    {call.library, hit.law, hit.article}));
        }
    }
    // Pending and repealed articles do exist in the library, so they are kept as found; their
    // status travels in the validity observation.
    for (const auto& hit : call.result->laws)
        if (hit.verdict == "exists" || hit.verdict == "pending" || hit.verdict == "repealed") found.push_back(&hit);
    law_db_search_hits(c, call, found, SourceRole::VerifyHit);
}

// The prefix separates law library receipts from those of the other statute tools, which
// legal_data_article accepts instead.
bool law_db_receipt(const LedgerReceipt* r) { return r && r->kind == "law" && r->target_id.starts_with("lawdb:"); }

// Fetches of a single article. The text becomes full text only with a matching library receipt;
// without one it is still recorded, but as a search hit with an issue beside it.
void law_db_get_article(ResearchCollector& c, const Call& call) {
    const auto& res = *call.result;
    if (res.status == "not_found") {
        // The name note has already told the reader why nothing was found, so a second issue would
        // only repeat it.
        if (!call.note_issue)
            add_issue(c, call, "not_found",
                      fill_text("{}没有找到请求的条文{}。库内未找到不等于条文不存在，需用其它来源核对",
                                {call.library, call.suffix}));
        return;
    }
    if (res.laws.empty()) return;
    const auto& hit = res.laws.front();
    auto id = build_article_identity(hit.law, hit.article, hit.non_current, version_text(hit));
    if (!id) return;
    const LedgerReceipt* receipt = nullptr;
    if (res.detail_citation) {
        // The result's own citation is not enough: the run must hold a receipt with the same
        // target and hash.
        receipt = find_receipt(call.run, res.detail_citation->target_id, res.detail_citation->content_hash);
        if (!law_db_receipt(receipt)) receipt = nullptr;
    }
    if (!receipt) {
        add_issue(c, call, "unissued_receipt",
                  fill_text("《{}》{}：取回了条文，但没有签发可点开的引用身份（带后缀的条文或超出本轮上限），不能点开原文",
                            {hit.law, article_label_of({id->article, id->suffix})}));
    }
    Observation o;
    o.identity = *id;
    o.display_name = hit.law;
    o.from_law_db = true;
    o.effective_date = hit.effective_date;
    o.excerpt = hit.excerpt;
    o.source = source_of(call, ProviderKind::LawDb, call.law_db_via(),
                         receipt ? SourceRole::FullText : SourceRole::SearchHit);
    // The role and the target key change together, so only a source marked as full text points to
    // something that can be opened.
    if (receipt) o.source.target_key = receipt->target_id;
    // The status on the article itself takes precedence; the one on the whole result fills in when
    // the article has none.
    o.validity = law_db_validity(call, hit.validity ? hit.validity : res.validity, id->historical);
    o.receipt = receipt;
    o.body = BodySource::LawDb;
    merge_observation(c, std::move(o));
}

// Batch fetches. It first reports requested articles that did not come back, then merges each
// returned one, and finally raises a single issue for all those lacking a receipt.
void law_db_get_articles(ResearchCollector& c, const Call& call) {
    const auto& res = *call.result;
    const auto& args = call.display->args;
    std::string law = args.law_name ? core::trim_copy(*args.law_name) : std::string();
    // A range or list request may lack a usable name, so the first returned law supplies it for
    // the messages.
    if (law.empty() && !res.laws.empty()) law = res.laws.front().law;
    law = strip_title_marks(law);
    const std::string display = law.empty() ? std::string() : "《" + law + "》";

    const std::vector<std::string> requested = args.articles.value_or(std::vector<std::string>{});
    if (!requested.empty()) {
        // Requests are compared as number and suffix, not as text, so spacing or wording
        // differences do not turn a returned article into a missing one.
        std::set<std::pair<uint32_t, std::string>> returned, noted;
        for (const auto& h : res.laws)
            if (auto r = read_article_reference(h.article)) returned.insert({r->number, r->suffix});
        for (const auto& n : res.law_name_notes) {
            if (n.status == "resolved_as" || !n.article) continue;
            // One note may cover several articles: "第1条、第2条" is cut at each "、" and adds both to
            // the noted set.
            std::string_view rest = *n.article;
            for (;;) {
                const auto cut = rest.find("、");
                if (auto r = read_article_reference(rest.substr(0, cut))) noted.insert({r->number, r->suffix});
                if (cut == std::string_view::npos) break;
                rest.remove_prefix(cut + std::string_view("、").size());
            }
        }
        std::vector<std::string> labels;
        std::size_t noted_count = 0;
        for (const auto& text : requested) {
            std::string label;
            if (auto r = read_article_reference(text)) {
                // Returned articles are checked first, so one that came back counts as found even
                // if a note also mentions it.
                if (returned.contains({r->number, r->suffix})) continue;
                if (noted.contains({r->number, r->suffix})) {
                    ++noted_count;
                    continue;
                }
                label = article_label_of(*r);
            } else {
                // An unreadable request cannot be matched to any returned article, so it is listed
                // as missing in its own words.
                label = clip_chars(core::trim_unicode_whitespace(text), 40);
            }
            if (std::find(labels.begin(), labels.end(), label) == labels.end()) labels.push_back(label);
        }
        // If every miss has its own note, labels is empty and no general issue is raised.
        if (!labels.empty()) {
            const std::string noted_text =
                noted_count ? fill_text("，其中 {} 条另有说明", {std::to_string(noted_count)}) : std::string();
            // With 5 requested, 3 returned, 1 noted and 1 unexplained, the text names the one
            // label and says 2 of 5 were not obtained, 1 of them explained elsewhere.
            add_issue(c, call, "not_found",
                      fill_text("{}没有找到{}{}（请求的 {} 条里有 {} 条没取到{}）。库内未找到不等于条文不存在，需用其它来源核对",
                                {call.library, display, join_labels_ten(labels), std::to_string(requested.size()),
                                 std::to_string(labels.size() + noted_count), noted_text}));
        }
    } else if (res.status == "not_found") {
        // Reached only when no article list was given, as with a range, so the message cannot name
        // single articles.
        add_issue(c, call, "not_found",
                  fill_text("{}没有取到请求区间内的任何条文{}。库内未找到不等于条文不存在，需用其它来源核对",
                            {call.library, call.suffix}));
    }

    std::vector<std::string> unissued;
    for (const auto& hit : res.laws) {
        auto id = build_article_identity(hit.law, hit.article, hit.non_current, version_text(hit));
        if (!id) continue;
        const LedgerReceipt* receipt = nullptr;
        // Articles with a suffix skip the lookup, because the key below is built with an empty
        // suffix and would point at the main article instead.
        if (id->suffix.empty()) {
            // Rebuilds the target id from the returned article to find its citation in the batch.
            // Name, number and trimmed effective date must yield exactly the id that was issued,
            // otherwise the article falls back to a search hit.
            const std::string key =
                citation_receipts::law_db_target_id(core::trim_copy(hit.law), id->article, "",
                                                    hit.effective_date ? core::trim_copy(*hit.effective_date) : "");
            for (const auto& dc : res.detail_citations)
                if (dc.target_id == key) {
                    receipt = find_receipt(call.run, dc.target_id, dc.content_hash);
                    if (!law_db_receipt(receipt)) receipt = nullptr;
                    // The first citation with this key decides, even when its receipt turns out to
                    // be absent or unsuitable.
                    break;
                }
        }
        if (!receipt) unissued.push_back(article_label_of({id->article, id->suffix}));
        Observation o;
        o.identity = *id;
        o.display_name = hit.law;
        o.from_law_db = true;
        o.effective_date = hit.effective_date;
        o.excerpt = hit.excerpt;
        o.source = source_of(call, ProviderKind::LawDb, call.law_db_via(),
                             receipt ? SourceRole::FullText : SourceRole::SearchHit);
        if (receipt) o.source.target_key = receipt->target_id;
        o.validity = law_db_validity(call, hit.validity, id->historical);
        o.receipt = receipt;
        o.body = BodySource::LawDb;
        merge_observation(c, std::move(o));
    }
    if (!unissued.empty())
        add_issue(c, call, "unissued_receipt",
                  fill_text("{}{}：批量取回了条文，但没有签发可点开的引用身份（带后缀的条文、超出本轮签发上限，或回执对不上），不能点开原文，也不算已取回全文",
                            {display, join_labels_ten(unissued)}));
}

// Article fetches outside the law library. The receipt, not the returned hits, settles which
// article was obtained; the hits only supply an excerpt.
void legal_data_article(ResearchCollector& c, const Call& call) {
    const auto& res = *call.result;
    const LedgerReceipt* receipt = nullptr;
    if (res.detail_citation) {
        receipt = find_receipt(call.run, res.detail_citation->target_id, res.detail_citation->content_hash);
        // A law library receipt here would credit the text to the wrong source, so it is treated
        // as absent.
        if (receipt && (receipt->kind != "law" || receipt->target_id.starts_with("lawdb:"))) receipt = nullptr;
    }
    if (!receipt) {
        add_issue(c, call, "unissued_receipt",
                  fill_text("{}{}成功，但没有签发可点开的引用身份（例如取回的是整部法规、条号无法确认或超出本轮上限），不能点开原文",
                            {call.label.empty() ? std::string("读取条文") : call.label, call.suffix}));
        // Without a receipt the returned articles still serve as leads and are recorded as
        // ordinary search hits.
        legal_data_search_hits(c, call);
        return;
    }
    if (!receipt->law_name || !receipt->article) return;
    // The historical flag comes from the receipt, and no version is passed, so kept_version stays
    // empty.
    auto id = build_article_identity(*receipt->law_name, *receipt->article, receipt->historical, std::nullopt);
    if (!id) return;
    std::optional<std::string> excerpt;
    std::size_t best = 0;
    for (const auto& hit : res.laws) {
        auto hid = build_article_identity(hit.law, hit.article, receipt->historical, std::nullopt);
        // Skips hits for other articles in the same result, which would otherwise lend their text
        // to this one.
        if (!hid || hid->law_key != id->law_key || hid->article != id->article || hid->suffix != id->suffix) continue;
        if (!hit.excerpt) continue;
        const std::string t = core::trim_copy(*hit.excerpt);
        if (t.empty()) continue;
        const std::size_t n = core::count_scalars(t);
        // Keeps the longest excerpt, and the later one on a tie: lengths 80, 120 and 120 select
        // the third.
        if (!excerpt || n >= best) {
            excerpt = t;
            best = n;
        }
    }
    Observation o;
    o.identity = *id;
    o.display_name = *receipt->law_name;
    o.excerpt = excerpt;
    o.source = source_of(call, call.cls.provider, call.cls.via, SourceRole::FullText);
    o.source.target_key = receipt->target_id;
    o.validity = skipped_validity(call);
    o.receipt = receipt;
    o.body = call.cls.body;
    merge_observation(c, std::move(o));
}

// Merges one case by its number. The result status separates a summary, an authority text and a
// plain full text, and these decide how far the gist and body source may still change.
void case_detail(ResearchCollector& c, const Call& call) {
    const auto& res = *call.result;
    const LedgerReceipt* receipt = nullptr;
    if (res.detail_citation)
        receipt = find_receipt(call.run, res.detail_citation->target_id, res.detail_citation->content_hash);
    // A case without its own kind of receipt has no confirmed number to key it by, so it yields an
    // issue and no row.
    if (receipt && receipt->kind != "case") receipt = nullptr;
    if (!receipt) {
        add_issue(c, call, "unissued_receipt",
                  fill_text("{}{}成功，但没有签发可点开的案号身份（案号无法确认或超出本轮上限），不能点开原文",
                            {call.label, call.suffix}));
        return;
    }
    if (!receipt->case_no) return;
    // Spacing inside the number is dropped, so differently spaced copies of one case number share
    // an entry.
    const std::string key = without_whitespace(*receipt->case_no);
    if (key.empty()) return;
    auto it = c.case_index.find(key);
    std::size_t at;
    if (it == c.case_index.end()) {
        if (c.cases.size() >= kCaseCap) {
            c.cases_truncated = true;
            return;
        }
        at = c.cases.size();
        c.case_index.emplace(key, at);
        CaseEntry e;
        e.key = key;
        e.body = call.cls.body;
        c.cases.push_back(std::move(e));
    } else {
        at = it->second;
    }
    CaseEntry& e = c.cases[at];
    // Any status other than summary_only counts as full, and any full text other than
    // authority_text counts as plain.
    const bool full = res.status != "summary_only";
    const bool authority = res.status == "authority_text";
    const bool plain = full && !authority;
    if (full) e.full_text = true;
    if (authority) e.authority = true;
    if (plain) e.plain_full = true;
    // Court, date and procedure keep the first value seen; later calls only fill gaps.
    if (!e.court && res.court) e.court = res.court;
    if (!e.judgment_date && res.judgment_date) e.judgment_date = res.judgment_date;
    if (!e.procedure && res.procedure && !core::is_blank(*res.procedure))
        e.procedure = clip_chars(core::trim_unicode_whitespace(*res.procedure), 40);
    // A summary's gist gives way to that of a fuller text until a plain full text settles it. For
    // summary, authority text, then plain text, each later gist replaces the one before, and
    // anything after that leaves it unchanged.
    if (!e.gist) {
        e.gist = res.gist;
        e.gist_field = res.gist_field;
        // If a plain text settled the entry without a gist, a later call may still supply one, but
        // the body source stays.
        if (full && !e.gist_settled) e.body = call.cls.body;
    } else if (!e.gist_settled && full) {
        e.body = call.cls.body;
        if (res.gist) {
            e.gist = res.gist;
            e.gist_field = res.gist_field;
        }
    }
    if (plain) e.gist_settled = true;
    // As with statutes, a changed hash under the same target is kept as a further text. The full
    // and authority flags go with it, so a summary is not mistaken for the whole judgment.
    const bool seen = std::any_of(e.texts.begin(), e.texts.end(), [&](const ObservedText& t) {
        return t.target_key == receipt->target_id && t.content_hash == receipt->content_hash;
    });
    if (!seen)
        e.texts.push_back(ObservedText{receipt->target_id, receipt->content_hash, std::nullopt, receipt->content_chars,
                                       full, authority});
    ItemSource s = source_of(call, call.cls.provider, call.cls.via, full ? SourceRole::FullText : SourceRole::SearchHit);
    if (full) s.target_key = receipt->target_id;
    add_source(e.sources, std::move(s));
}

// ------------------------------------------------------------ the call

std::optional<std::string> call_query(const Call& call) {
    // Builds the wording shown in the log and in issue messages. A general query or keyword comes
    // first; otherwise the arguments of the specific tool are assembled, and blank results become
    // no query at all.
    const auto& a = call.display->args;
    if (a.query) {
        auto q = core::trim_copy(*a.query);
        if (!q.empty()) return q;
    } else if (a.keyword) {
        auto q = core::trim_copy(*a.keyword);
        if (!q.empty()) return q;
    }
    // Joins whichever of the two is not blank, so a lone law name carries no stray space.
    const auto pair = [](const std::optional<std::string>& x, const std::optional<std::string>& y) {
        std::vector<std::string> parts;
        if (x && !core::is_blank(*x)) parts.push_back(core::trim_copy(*x));
        if (y && !core::is_blank(*y)) parts.push_back(core::trim_copy(*y));
        return join(parts, " ");
    };
    std::string q;
    if (call.tool == "law_db_verify" && a.citations) q = join(*a.citations, "；");
    else if (call.tool == "get_law_article" || call.tool == "get_regulation_detail") q = pair(a.fgmc, a.ftnum);
    else if (call.tool == "law_db_get_article") q = pair(a.law_name, a.article_number);
    else if (call.tool == "law_db_get_articles") {
        std::vector<std::string> parts;
        if (a.law_name && !core::is_blank(*a.law_name)) parts.push_back(core::trim_copy(*a.law_name));
        const auto articles = a.articles.value_or(std::vector<std::string>{});
        if (!articles.empty()) {
            std::vector<std::string> m;
            for (std::size_t i = 0; i < articles.size() && i < 5; ++i) m.push_back(article_mention(articles[i]));
            std::string joined = join(m, "、");
            // Seven articles show the first five and then " 等 7 条", again counting the total.
            if (articles.size() >= 6) joined = fill_text("{} 等 {} 条", {joined, std::to_string(articles.size())});
            parts.push_back(joined);
        } else if (a.from && a.to) {
            parts.push_back(fill_text("{}至{}", {article_mention(*a.from), article_mention(*a.to)}));
        }
        q = join(parts, " ");
    }
    if (q.empty()) return std::nullopt;
    return q;
}

// Records knowledge-base files, one row per normalized path. Reading a file marks its row as read,
// and search results add hits to the same row.
void take_in_materials(ResearchCollector& c, const Call& call) {
    // Brings spellings of one path together: ".\a\b.md" becomes "a/b.md". Without this, a file
    // found by search and then read could show up twice.
    const auto normal = [](std::string_view p) {
        std::string t = core::replace_every(core::trim_unicode_whitespace(p), "\\", "/");
        while (t.starts_with("./")) t.erase(0, 2);
        while (t.starts_with("/")) t.erase(0, 1);
        while (t.ends_with("/")) t.pop_back();
        return t;
    };
    const auto slot = [&](const std::string& path) -> KbMaterial* {
        if (auto it = c.material_index.find(path); it != c.material_index.end()) return &c.materials[it->second];
        return nullptr;
    };
    // Returns null at the cap, so callers must check. The pointer refers into c.materials and is
    // good only until the next row is added.
    const auto make = [&](const std::string& path) -> KbMaterial* {
        if (c.materials.size() >= kMaterialCap) {
            c.materials_truncated = true;
            return nullptr;
        }
        // The size before push_back is the position the new row will get, so this line has to come
        // first.
        c.material_index.emplace(path, c.materials.size());
        KbMaterial m;
        m.row.relative_path = path;
        m.row.first_turn = call.run.turn;
        m.row.session_id = call.run.session_id;
        m.row.run_id = call.run.run_id;
        c.materials.push_back(std::move(m));
        return &c.materials.back();
    };
    // Needs only the path argument and not a result, which is why a read without a stored preview
    // is still recorded.
    if (call.tool == "read_kb_file") {
        const auto& arg = call.display->args.relative_path;
        if (!arg) return;
        const std::string path = normal(*arg);
        if (path.empty()) return;
        if (KbMaterial* m = slot(path)) {
            // A row made by an earlier search has better title and type details than the path
            // alone could give, so only the flag changes.
            m->row.read = true;
            return;
        }
        KbMaterial* m = make(path);
        if (!m) return;
        // For "notes/a.md" the title becomes "a"; a path without a slash is used whole.
        std::string last = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
        std::string title = last;
        if (title.ends_with(".md")) title.resize(title.size() - 3);
        m->row.title = clip_chars(core::trim_unicode_whitespace(title), 200);
        // With no search hit to copy from, zone and kind are worked out from the path alone.
        const auto cls = local_kb::classify_kb_entry(path, "", "");
        m->row.zone = cls.zone;
        m->row.kind = cls.kind;
        m->row.read = true;
        m->case_card = last.starts_with("[元典案例]");
        return;
    }
    if (call.tool != "search_local_kb" || !call.result) return;
    for (const auto& hit : call.result->kb_hits) {
        const std::string path = normal(hit.relative_path);
        if (path.empty()) continue;
        KbMaterial* m = slot(path);
        if (!m) {
            m = make(path);
            if (!m) continue;
            m->row.title = hit.title;
            m->row.zone = hit.zone;
            m->row.kind = hit.kind;
            m->row.source_kind = hit.source_kind;
            m->row.card_source_path = hit.card_source_path;
            m->row.wiki_status = hit.wiki_status;
            m->row.lawyer_verified = hit.lawyer_verified;
            m->row.reference_only = hit.reference_only;
            m->case_card = hit.is_case;
        } else if (!m->row.card_source_path && hit.card_source_path) {
            // A later hit may reveal the card's source. The row then points to the run and session
            // that showed it, while first_turn keeps the first sighting.
            m->row.card_source_path = hit.card_source_path;
            m->row.session_id = call.run.session_id;
            m->row.run_id = call.run.run_id;
        }
        // Counts hits, not searches, so a path listed twice in one result adds two.
        m->row.hit_count = saturating_add(m->row.hit_count, 1);
    }
}

// Turns notes about law names into issues, plus a search-level statute when the text was fetched
// elsewhere. A resolved_as note raises nothing here and appears only in the log.
void take_in_name_notes(ResearchCollector& c, Call& call) {
    for (const auto& note : call.result->law_name_notes) {
        const std::string requested = note.article ? *note.article : std::string("请求的条文");
        if (note.status == "law_not_in_library" || note.status == "article_not_in_law") {
            std::string base;
            if (note.status == "law_not_in_library") base = fill_text("《{}》不在{}里", {note.law, call.library});
            else if (note.article_count)
                base = fill_text("《{}》在{}里（现收 {} 条），{}没有取到",
                                 {note.law, call.library, std::to_string(*note.article_count), requested});
            else base = fill_text("《{}》在{}里，{}没有取到", {note.law, call.library, requested});
            // The text came from outside the law library and has no receipt, so it can serve as a
            // lead but not as full text. The wording depends on whether a local copy or the
            // external provider supplied it.
            if (note.yuandian == "fetched") {
                const bool local = is_local_kb_source_kind(note.yuandian_source);
                std::string details = fill_text("来源：{}", {research_source_label(note.yuandian_source)});
                if (note.fetched_on) details += fill_text("，取回日期 {}", {*note.fetched_on});
                if (note.yuandian_validity) details += fill_text("，元典标注：{}", {*note.yuandian_validity});
                add_issue(c, call, "unissued_receipt",
                          fill_text("{}；{}{}（{}）。它不是法条库里的条文，没有签发可点开的引用，{}",
                                    {base, local ? "已在本机知识库找到" : "已转元典取回", requested, details,
                                     local ? "时效以那份原文的标注为准并需核对" : "时效以元典标注为准并需核对"}));
                if (note.article) {
                    // An inactive status makes the identity historical, which keeps the old text
                    // apart from the current article.
                    const bool inactive = note.yuandian_validity && local_kb::law_validity_is_inactive(*note.yuandian_validity);
                    if (auto id = build_article_identity(note.law, *note.article, inactive, std::nullopt)) {
                        Observation o;
                        o.identity = *id;
                        o.display_name = note.law;
                        o.excerpt = note.excerpt;
                        // Starts from a live external fetch and then narrows: a local source
                        // changes provider, route and body, while a cached one changes only route
                        // and body.
                        ProviderKind p = ProviderKind::Yuandian;
                        std::optional<LawVia> via = LawVia::External;
                        BodySource body = BodySource::YuandianOnline;
                        if (local) {
                            p = ProviderKind::LocalKb;
                            via = LawVia::Local;
                            body = BodySource::LocalKb;
                        } else if (note.yuandian_source == "cache") {
                            via = LawVia::Cache;
                            body = BodySource::YuandianCache;
                        }
                        o.source = source_of(call, p, via, SourceRole::SearchHit);
                        o.validity = skipped_validity(call);
                        o.body = body;
                        merge_observation(c, std::move(o));
                    }
                }
            } else {
                std::string reason;
                if (note.yuandian_reason) {
                    // Strips closing full stops because the sentence around the reason supplies
                    // its own punctuation.
                    std::string_view r = core::trim_unicode_whitespace(*note.yuandian_reason);
                    while (r.ends_with("。")) r.remove_suffix(std::string_view("。").size());
                    reason = clip_chars(r, 160);
                }
                if (reason.empty()) reason = "没有转元典";
                add_issue(c, call, "not_found",
                          fill_text("{}；{}。库里没有不等于条文不存在，需用其它来源核对", {base, reason}));
            }
            // Set for fetched and unfetched articles alike, since both have now been reported.
            call.note_issue = true;
        } else if (note.status == "name_candidates") {
            // Several laws fit the name and none was chosen, so no statute is recorded and the
            // user is asked to decide.
            std::vector<std::string> names;
            for (const auto& n : note.candidates) names.push_back("《" + n + "》");
            add_issue(c, call, "not_found",
                      fill_text("法名待确认：《{}》在{}里对得上的有{}，没有自动取条，请确认是哪一部",
                                {note.law, call.library, names.empty() ? std::string("多部") : join(names, "、")}));
            call.note_issue = true;
        }
    }
}

// The short form for the call log. Only automatic renames and texts fetched elsewhere give a line;
// other notes are covered by issues.
std::vector<std::string> log_name_notes(const ToolExecutionPreview& res) {
    std::vector<std::string> out;
    for (const auto& note : res.law_name_notes) {
        std::string text;
        if (note.status == "resolved_as" && note.resolved_law)
            text = fill_text("按《{}》取条（原写《{}》）", {*note.resolved_law, note.law});
        else if ((note.status == "law_not_in_library" || note.status == "article_not_in_law") &&
                 note.yuandian == "fetched")
            text = fill_text("《{}》{}：{}（{}）",
                             {note.law, note.article.value_or(""),
                              is_local_kb_source_kind(note.yuandian_source) ? "已在本机知识库找到" : "已转元典取回",
                              research_source_label(note.yuandian_source)});
        // Repeats are dropped before the limit is tested, so ten distinct lines fit.
        if (text.empty() || std::find(out.begin(), out.end(), text) != out.end()) continue;
        if (out.size() >= 10) break;
        out.push_back(std::move(text));
    }
    return out;
}

}  // namespace

// Replaces each "{}" in turn. Inserted values are not scanned again, so a "{}" inside a law name
// or user text stays as it is. Spare placeholders remain visible and spare values are ignored.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
    std::string out;
    auto it = values.begin();
    std::size_t pos = 0;
    for (;;) {
        const auto at = pattern.find("{}", pos);
        if (at == std::string_view::npos || it == values.end()) {
            out.append(pattern.substr(pos));
            return out;
        }
        out.append(pattern.substr(pos, at - pos));
        out.append(*it++);
        pos = at + 2;
    }
}

// Counts scalars rather than bytes, so a Chinese character is not cut in half.
std::string clip_chars(std::string_view text, std::size_t n) { return std::string(core::prefix_scalars(text, n)); }

// Splits at the first "条": "第120条之一" gives number 120 and suffix "之一". Text without that character
// is read as a number alone, and zero or an unreadable number yields nothing.
std::optional<ArticleReference> read_article_reference(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    constexpr std::string_view tiao = "条";
    const auto at = t.find(tiao);
    const std::string_view head = at == std::string_view::npos ? t : t.substr(0, at + tiao.size());
    const auto n = cli::parse_article_number_value(head);
    if (!n || *n == 0) return std::nullopt;
    ArticleReference r;
    r.number = *n;
    if (at != std::string_view::npos) r.suffix = without_whitespace(t.substr(at + tiao.size()));
    return r;
}

// Builds the key under which statute sightings merge. No key is given when the law name is empty
// or the article cannot be read.
std::optional<ArticleIdentityKey> build_article_identity(std::string_view law_name, std::string_view article_text,
                                                         bool historical, const std::optional<std::string>& version) {
    const std::string name = strip_title_marks(law_name);
    ArticleIdentityKey id;
    // Adds a dummy article so that the citation parser will accept a bare law name. Keys then
    // carry the same title form as parsed answer citations, which take_in_answer_citations
    // compares directly.
    if (auto parsed = cli::parse_law_article_citation("《" + name + "》第1条")) {
        id.law_key = parsed->title;
        id.name_version = parsed->version;
    } else {
        id.law_key = without_whitespace(name);
    }
    if (id.law_key.empty()) return std::nullopt;
    auto ref = read_article_reference(article_text);
    if (!ref) return std::nullopt;
    id.article = ref->number;
    id.suffix = ref->suffix;
    id.historical = historical;
    // Historical texts with different dates become separate entries. For current text the date is
    // left out, so it cannot split an article into two rows.
    if (historical && version && !core::is_blank(*version)) id.kept_version = core::trim_copy(*version);
    return id;
}

// Runs the citation module's own collector over a minimal turn built from the records, so receipts
// here follow the same issuing rules.
std::vector<LedgerReceipt> run_detail_receipts(const std::vector<ResearchToolReceipt>& records) {
    // Only what the collection reads of a record: its tool, outcome,
    // success flag and the receipts in its result.
    static constexpr std::string_view kReceiptTools[] = {"law_db_get_article", "law_db_get_articles",
                                                         "get_law_article", "get_regulation_detail",
                                                         "get_case_detail"};
    core::Json executions = core::Json::array();
    for (const auto& r : records) {
        const auto& e = r.execution;
        // Search and verification tools are filtered out, since only these detail tools are read
        // for receipts.
        if (std::find(std::begin(kReceiptTools), std::end(kReceiptTools), e.tool_name) == std::end(kReceiptTools))
            continue;
        if (!e.display || !e.display->result_preview) continue;
        ToolExecutionPreview receipts;
        receipts.detail_citation = e.display->result_preview->detail_citation;
        receipts.detail_citations = e.display->result_preview->detail_citations;
        executions.push_back(core::Json{{"tool", e.tool_name},
                                        {"outcome", e.outcome},
                                        {"success", e.display->success},
                                        {"result_preview", agent_store::tool_execution_preview_to_json(receipts)}});
    }
    std::vector<LedgerReceipt> out;
    if (executions.empty()) return out;
    const core::Json turn{{"state", "completed"}, {"toolExecutions", std::move(executions)}};
    for (const auto& c : citation_receipts::collect_detail_citations(turn))
        out.push_back(LedgerReceipt{c.kind, c.targetId, c.contentHash, c.contentChars, c.lawName, c.article, c.caseNo,
                                    c.lawSource, c.historical});
    return out;
}

// The order matters: totals and log first, then the exits for failure and no reply, then
// materials, name notes and finally the routine for the tool. Each exit leaves an issue, so a call
// that brought nothing back remains visible.
void take_in_tool_call(ResearchCollector& c, const LedgerRunContext& run, const ResearchToolReceipt& record) {
    const auto& exec = record.execution;
    const agent_store::ToolExecutionDisplay* display = exec.display ? &*exec.display : nullptr;
    const ToolExecutionPreview* result = display && display->result_preview ? &*display->result_preview : nullptr;
    Call call{run, record, display, result, {}, {}, {}, {}, {}, {}, {}, false};
    call.tool = exec.tool_name;
    call.law_source = read_call_law_source(result ? result->law_source : std::nullopt);
    const auto label = research_tool_label(call.tool, call.law_source);
    // A tool without a label is not a research tool, so it leaves no count, log row or issue.
    if (!label) return;
    call.label = std::string(*label);
    call.library = std::string(law_library_name(call.law_source == CallLawSource::Nas));
    call.cls = classify_research_call(call.tool, result ? result->retrieval_source : std::nullopt, call.law_source);

    static const agent_store::ToolExecutionDisplay empty_display;
    // Static, because the pointer in call must stay valid after this statement.
    if (!display) call.display = &empty_display;
    const int64_t elapsed_signed = call.display->finished_at_ms - call.display->started_at_ms;
    // Clock values that run backwards count as zero; converting a negative difference to unsigned
    // would give an enormous duration.
    const uint64_t elapsed = elapsed_signed > 0 ? uint64_t(elapsed_signed) : 0;
    c.credits += call.credits();
    c.elapsed_ms += elapsed;
    switch (call.cls.provider) {
        case ProviderKind::LawDb: c.tally_law_db = saturating_add(c.tally_law_db, 1); break;
        case ProviderKind::LocalKb: c.tally_local_kb = saturating_add(c.tally_local_kb, 1); break;
        case ProviderKind::Yuandian: c.tally_yuandian = saturating_add(c.tally_yuandian, 1); break;
    }
    call.query = call_query(call);
    if (call.query) call.suffix = "（" + *call.query + "）";
    // Needs both the recorded outcome and the display flag, so a call without a display counts as
    // failed.
    const bool succeeded = exec.outcome == "succeeded" && call.display->success;
    const bool unavailable = succeeded && result && result->yuandian_unavailable;

    // A full log stops only new log rows. Totals, statutes and issues are still taken in.
    if (c.calls.size() >= kCallCap) {
        c.log_truncated = true;
    } else {
        RetrievalCall rc;
        rc.turn = run.turn;
        rc.run_id = run.run_id;
        rc.session_id = run.session_id;
        rc.tool_call_id = record.tool_call_id;
        rc.tool = call.tool;
        rc.label = call.label;
        rc.provider = call.cls.provider;
        rc.via = call.cls.via;
        rc.query = call.query;
        // No reply from the provider is tested first, because such a call also has the succeeded
        // flag set.
        rc.outcome = unavailable ? "unavailable" : succeeded ? "succeeded" : "failed";
        if (succeeded && result) {
            // A reported count is preferred, zero included, as it may exceed the articles listed.
            // A missing or negative one falls back to the number of laws, and if that is zero too
            // the field stays unset.
            if (result->count && *result->count >= 0)
                rc.hit_count = uint32_t(std::min<int64_t>(*result->count, std::numeric_limits<uint32_t>::max()));
            else if (!result->laws.empty()) rc.hit_count = uint32_t(result->laws.size());
            // Numbers outside the 32-bit range are dropped, since the cast would turn them into
            // other article numbers.
            for (int64_t n : result->missing_numbers)
                if (n >= 0 && n <= int64_t(std::numeric_limits<uint32_t>::max())) rc.missing_numbers.push_back(uint32_t(n));
            rc.name_notes = log_name_notes(*result);
        }
        rc.as_of_date = call.display->args.as_of_date;
        rc.credits = call.credits();
        rc.kb_hit = call.display->kb_hit;
        rc.elapsed_ms = elapsed;
        c.calls.push_back(std::move(rc));
    }
    if (!succeeded) {
        std::string error;
        if (call.display->error_short) error = clip_chars(core::trim_unicode_whitespace(*call.display->error_short), 120);
        if (error.empty()) error = "原因未记录";
        add_issue(c, call, "tool_failed",
                  fill_text("{}{}没有成功：{}。这次调用不算检索到了依据", {call.label, call.suffix, error}));
        return;
    }
    if (unavailable) {
        add_issue(c, call, "provider_unavailable",
                  fill_text("元典没有回音：{}{}什么都没取回，不能当作已检索", {call.label, call.suffix}));
        return;
    }
    // Must come before the null check below, because reading a knowledge-base file is recorded
    // from its arguments alone.
    take_in_materials(c, call);
    if (!result) {
        const std::string& t = call.tool;
        // Only the detail tools are expected to return something that can be opened, so a missing
        // result raises an issue for them alone.
        if (t == "get_law_article" || t == "get_regulation_detail" || t == "get_case_detail" ||
            t == "law_db_get_article" || t == "law_db_get_articles")
            add_issue(c, call, "unissued_receipt",
                      fill_text("{}{}成功，但回执里没有可核对的内容，不能点开原文", {call.label, call.suffix}));
        return;
    }
    // Remembers runs that reported a version warning; those served by the network library are
    // entered in both sets.
    if (result->version_warning && is_law_db_tool(call.tool)) {
        c.runs_without_version.insert(run.run_id);
        if (call.law_source == CallLawSource::Nas) c.nas_runs_without_version.insert(run.run_id);
    }
    // Runs before the dispatch, because the fetch routines and the batch condition below read
    // note_issue.
    take_in_name_notes(c, call);
    const std::string& t = call.tool;
    if (t == "search_laws" || t == "law_vector_search" || t == "search_regulations") legal_data_search_hits(c, call);
    else if (t == "law_db_search") law_db_search_hits(c, call, all_hits(result->laws), SourceRole::SearchHit);
    else if (t == "law_semantic_search") {
        law_db_search_hits(c, call, all_hits(result->laws), SourceRole::SearchHit);
        semantic_unresolved(c, call);
    } else if (t == "law_db_verify") law_db_verify(c, call);
    else if (t == "law_db_get_article") law_db_get_article(c, call);
    else if (t == "law_db_get_articles") {
        // A batch is skipped only when a note already explained the failure and nothing was
        // returned. Any returned article still has to be merged.
        if (!call.note_issue || !result->laws.empty()) law_db_get_articles(c, call);
    } else if (t == "get_law_article" || t == "get_regulation_detail") legal_data_article(c, call);
    else if (t == "get_case_detail") case_detail(c, call);
}

// Checks citations in an answer against the collected full texts. An unbacked one raises an issue
// and, if it parses, is linked to an existing entry or added as a mere mention.
void take_in_answer_citations(ResearchCollector& c, const LedgerRunContext& run,
                              const std::vector<std::string>& citations) {
    for (const auto& raw : citations) {
        const std::string text = core::trim_copy(raw);
        if (text.empty()) continue;
        const auto parsed = cli::parse_law_article_citation(text);
        bool backed = false;
        if (parsed) {
            // Only full text counts as backing. A citation without a version accepts any version
            // of the law, while one that names a version needs that same version.
            for (const auto& e : c.statutes)
                if (e.retrieval == RetrievalLevel::FullText && e.identity.law_key == parsed->title &&
                    e.identity.article == parsed->article && e.identity.suffix.empty() &&
                    (!parsed->version || e.identity.name_version == parsed->version)) {
                    backed = true;
                    break;
                }
        }
        if (backed) continue;
        if (parsed) {
            ItemMention mention{run.run_id, run.session_id, run.turn};
            StatuteEntry* entry = nullptr;
            // Stricter than the check above: the version must be equal even when absent, so the
            // mention lands on the entry that was actually cited.
            for (auto& e : c.statutes)
                if (e.identity.law_key == parsed->title && e.identity.article == parsed->article &&
                    e.identity.suffix.empty() && e.identity.name_version == parsed->version) {
                    entry = &e;
                    break;
                }
            if (entry) {
                // One mention per run is enough, however often the answer repeats the citation.
                const bool has = std::any_of(entry->mentions.begin(), entry->mentions.end(),
                                             [&](const ItemMention& m) { return m.run_id == run.run_id; });
                if (!has) entry->mentions.push_back(mention);
            } else if (c.statutes.size() >= kStatuteCap) {
                c.statutes_truncated = true;
            } else {
                StatuteEntry e;
                e.identity.law_key = parsed->title;
                e.identity.name_version = parsed->version;
                e.identity.article = parsed->article;
                // The wording before the first "第" is used as the display name, and the parsed
                // title steps in if nothing is left.
                const auto di = text.find("第");
                std::string display = strip_title_marks(text.substr(0, di));
                e.display_name = display.empty() ? parsed->title : display;
                e.retrieval = RetrievalLevel::MentionedOnly;
                e.body = BodySource::None;
                e.mentions.push_back(mention);
                // Indexed like any other entry, so a later sighting with the same identity merges
                // into this row and raises its level.
                c.statute_index.emplace(e.identity, c.statutes.size());
                c.statutes.push_back(std::move(e));
            }
        }
        // The quotation marks make the search exact: an issue for "民法典第10条" does not hide one for
        // "民法典第1条". The check covers all runs, so each wording is reported once.
        const std::string quoted = "“" + text + "”";
        const bool already = std::any_of(c.issues.begin(), c.issues.end(), [&](const OpenIssue& i) {
            return i.kind == "unbacked_citation" && i.label.find(quoted) != std::string::npos;
        });
        if (already) continue;
        // Reached for citations that could not be parsed as well, so text in an unknown form is
        // still reported though it gets no row.
        OpenIssue issue;
        issue.kind = "unbacked_citation";
        issue.label = fill_text("正文提到“{}”，本对话没有取回该条原文", {text});
        issue.run_id = run.run_id;
        issue.turn = run.turn;
        c.issues.push_back(std::move(issue));
    }
}

}  // namespace qm::legal_research
