/*
 * Turns a knowledge-base entry into a confirmed block of legal issues, law references and topics,
 * in two stages joined by a stored draft. A prefill, manual or model-assisted, reads the entry,
 * looks its provisions up in the law library and then in the fallback sources, stores a draft and
 * returns a JSON view with the draft's id. The commit takes that id with the user's selection,
 * validates it against the draft, checks the chosen provisions again and writes the block, passing
 * on the body hash recorded at prefill. Both prefills share one process-wide busy flag, so a
 * second one is refused while the first runs; the commit does not take it. A separate check
 * answers for a list of references without a draft.
 */
#include "tools/kb_curate/kb_issue_flow.h"

#include <fmt/format.h>

#include <functional>
#include <set>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "tools/kb_curate/kb_issue_drafts.h"
#include "tools/kb_curate/kb_quotes.h"
#include "models/promptvault/promptvault.h"
#include "tools/kb_curate/kb_mentions.h"
#include "tools/law_db_tools/law_quick.h"
#include "tools/legal_research/glossary.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/kb_paths.h"
#include "law/local_kb/layout.h"

namespace qm::kb_curate {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Bounds the provisions of a draft and also the distinct law ids of a commit, which can only name
// provisions the draft holds.
constexpr std::size_t kDraftLaws = 20;

// Clears the busy flag on every way out.
struct BusyGuard {
    // Build the guard only after the flag was won. Built earlier, it would clear another prefill's
    // flag when this one returns "busy".
    std::atomic<bool>& flag;
    ~BusyGuard() { flag.store(false); }
};

// Closes the law source on the early returns. The prefills and the commit also close it
// explicitly, so close_law_source_for_checks runs twice there and has to accept a source that is
// already closed.
struct ChecksScope {
    LawSourceForChecks opened;
    ~ChecksScope() { close_law_source_for_checks(opened); }
};

Json law_ref_json(const HeaderLawRef& r) { return r.to_json(); }

// Both conversions fill their aggregates by position: law, article, suffix, effective. Reordering
// the fields of either type would silently swap strings.
HeaderLawRef ref_of(const law_db::LawArticleIdentityInput& m) {
    return {m.law_name, m.article_number, m.article_suffix, m.effective_date};
}
law_db::LawArticleIdentityInput input_of(const HeaderLawRef& r) { return {r.law, r.article, r.suffix, r.effective}; }

// Treats a blank string as absent, so that a caller's value_or takes its fallback instead of
// showing an empty name or label. A value that is kept is not trimmed.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
    if (!v || core::is_blank(*v)) return std::nullopt;
    return v;
}

// One provision of a manual prefill while it is checked.
struct PrefillItem {
    // The provision as cited, with the effective date cleared by both prefills.
    HeaderLawRef mention;
    bool found = false, current = false, has_current = false;
    std::optional<std::string> status_label;
    // library is set by take_status and outside by resolve_with_fallback, the latter only for an
    // item the library did not find.
    std::optional<HeaderLawRef> library, outside;
    std::optional<std::string> outside_source, note;

    // The best identity known so far: the library's, else the outside source's, else the citation
    // itself. It serves both as the duplicate key and as what the page shows, so its result can
    // change once the fallback has run. The reference points into the item and lasts no longer
    // than it.
    const HeaderLawRef& leading() const { return library ? *library : outside ? *outside : mention; }
    // Copies the library's answer into the item. Name, article or suffix missing from a positive
    // answer come from the citation; a negative answer leaves library as it was.
    void take_status(const law_db_tools::LawArticleStatus& s) {
        found = s.found;
        current = s.usable_as_current_authority;
        has_current = s.current_version_elsewhere;
        status_label = non_blank(s.status_label);
        if (s.found)
            library = HeaderLawRef{s.law_name.value_or(mention.law), s.article_number.value_or(mention.article),
                                   s.article_suffix.value_or(mention.suffix), non_blank(s.effective_date)};
    }
    // An outside identity decides first. Otherwise found with current gives "verified", found
    // alone gives "verified_not_current", and neither gives "unverified", which is also the result
    // when no library could be opened.
    std::string check() const {
        if (outside) return "verified_outside";
        if (found) return current ? "verified" : "verified_not_current";
        return "unverified";
    }
};

// Finds control characters: below 0x20, or 0x7F to 0x9F. Those that count as Unicode white space
// are let through here, since the commit collapses white space before it asks.
bool has_control(std::string_view text) {
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar) && (s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F)))
            return true;
    return false;
}

// Reads one reference sent by the page. law and article must be strings; suffix and effective may
// be missing or null, but a value of another type refuses the reference. Empty strings pass here
// and are left to is_well_formed_law_ref.
std::optional<HeaderLawRef> law_ref_from_json(const Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto law = j.find("law"), article = j.find("article");
    if (law == j.end() || article == j.end() || !law->is_string() || !article->is_string()) return std::nullopt;
    HeaderLawRef r{law->get<std::string>(), article->get<std::string>(), "", std::nullopt};
    if (auto s = j.find("suffix"); s != j.end() && !s->is_null()) {
        if (!s->is_string()) return std::nullopt;
        r.suffix = s->get<std::string>();
    }
    if (auto e = j.find("effective"); e != j.end() && !e->is_null()) {
        if (!e->is_string()) return std::nullopt;
        r.effective = e->get<std::string>();
    }
    return r;
}

// Loads the table anew on each call, so callers build it once and share it through the check
// context.
std::shared_ptr<const law_source::LawAliasTable> aliases_for(const std::optional<fs::path>& root) {
    return std::make_shared<const law_source::LawAliasTable>(legal_research::load_law_alias_table(root));
}

// Provisions the library did not find go to the fallback lookup: the
// library again, then the outside sources, else the lookup's note.
void resolve_with_fallback(std::vector<PrefillItem>& items, const IssueFlowEnv& env, const fs::path& root,
                           LawSourceForChecks& opened) {
    // missing and asked grow together, so answer k belongs to items[missing[k]]. With four items
    // of which 1 and 3 were not found, missing is {1, 3} and answers[1] goes to items[3].
    std::vector<std::size_t> missing;
    std::vector<law_db::LawArticleIdentityInput> asked;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (items[i].found) continue;
        missing.push_back(i);
        asked.push_back(input_of(items[i].mention));
    }
    // A copy, so the caller's environment stays unchanged while the lookup is tied to the root
    // this prefill started with.
    LawLookupEnv lookup = env.lookup;
    lookup.kb_root = root;
    lookup.open_source = env.open_source;
    const auto answers = lookup_law_mentions_raw(lookup, asked);
    // Both bounds are needed should the lookup return a different number of answers. An item
    // without an answer stays unverified and gets no note.
    for (std::size_t k = 0; k < answers.size() && k < missing.size(); ++k) {
        PrefillItem& item = items[missing[k]];
        const RawLawLookup& a = answers[k];
        if (!a.found) {
            item.note = a.note;
        } else if (a.layer == kLayerLawSource) {
            law_db_tools::LawArticleStatus again;
            // The lookup's answer carries an identity but not the flags PrefillItem needs, so the
            // open library is asked again with that identity for its currency and status label.
            if (opened.source) again = law_db_tools::law_article_status(*opened.source, a.identity);
            if (again.found) {
                item.take_status(again);
                item.note.reset();
            } else {
                // Without a second confirmation the item stays unverified; the note tells the user
                // that the library did not deliver the provision this time and that it was not
                // checked.
                item.note = "法条库这次没取到，未核对";
            }
        } else if (a.layer == kLayerKb || a.layer == kLayerLegalData) {
            // Only the law's name is taken from the outside answer. Article and suffix remain
            // those cited, and no effective date is claimed.
            item.outside_source = a.source;
            item.outside = HeaderLawRef{non_blank(a.returned_law_name).value_or(item.mention.law), item.mention.article,
                                        item.mention.suffix, std::nullopt};
            item.note.reset();
        } else {
            item.note = a.note;
        }
    }
}

// One provision as the page shows it.
Json law_item_json(const KbDraftLaw& law, const PrefillItem& it, bool from_text, const Json& issue_ids) {
    const std::string check = it.check();
    const HeaderLawRef& shown = it.leading();
    Json j = Json::object();
    j["id"] = law.id;
    j["identity"] = law_ref_json(shown);
    j["label"] = law_mention_label(input_of(shown));
    j["check"] = check;
    j["statusLabel"] = it.status_label ? Json(*it.status_label) : Json(nullptr);
    // Reported only for a provision that was found but is not current; for the other outcomes the
    // flag is false whatever the library said.
    j["hasCurrentVersion"] = check == "verified_not_current" && it.has_current;
    j["fromText"] = from_text;
    // Preselects a provision only if the article itself cites it and it was verified as current or
    // outside the library. One that the model added, or one no longer current, is left for the
    // user to tick.
    j["defaultChecked"] = from_text && (check == "verified" || check == "verified_outside");
    j["source"] = check == "verified_outside" && it.outside_source ? Json(*it.outside_source) : Json(nullptr);
    j["note"] = it.note ? Json(*it.note) : Json(nullptr);
    j["issueIds"] = issue_ids;
    return j;
}

// The draft both prefills store: the entry it belongs to, and each provision
// as a draft law (ids "l1", "l2", …) with the row the page shows for it.
struct DraftWithLaws {
    KbIssueDraft draft;
    Json laws = Json::array();
    // Counts for the log line. A provision found but not current is in neither.
    std::size_t verified = 0, outside = 0;
};

DraftWithLaws start_issue_draft(const std::filesystem::path& root, const KbIssueEntry& entry, MonoTime created_at,
                                bool ai_assisted, const std::vector<PrefillItem>& items,
                                const std::function<bool(std::size_t)>& from_text,
                                const std::function<Json(std::size_t)>& issue_ids) {
    // Builds the draft and the page's rows in one pass, so both carry the same ids in the same
    // order. The two callbacks receive the item's index, which lets each prefill supply its own
    // origin flag and issue links.
    DraftWithLaws out;
    KbIssueDraft& draft = out.draft;
    draft.id = core::new_uuid_v4();
    draft.kb_root = root;
    draft.relative_path = entry.relative_path;
    // The commit hands this hash to the write, tying the confirmed block to the body the user saw.
    draft.body_sha256 = entry.body_sha256;
    draft.created_at = created_at;
    draft.ai_assisted = ai_assisted;
    // An estimate in bytes rather than a measurement: the path, then for each provision its name
    // and article plus a flat 64. A 9-byte name with a 3-byte article adds 76.
    draft.size = entry.relative_path.size();
    for (std::size_t k = 0; k < items.size(); ++k) {
        const PrefillItem& it = items[k];
        // The id comes from the position, so item 0 becomes "l1". draft_kb_issues works out the
        // same ids for its lawIds, so both places must keep the same rule.
        KbDraftLaw law{"l" + std::to_string(k + 1), it.mention, it.library, it.outside};
        draft.size += it.mention.law.size() + it.mention.article.size() + 64;
        const std::string check = it.check();
        out.verified += check == "verified";
        out.outside += check == "verified_outside";
        // The row has to be built before the law is moved into the draft on the next line.
        out.laws.push_back(law_item_json(law, it, from_text(k), issue_ids(k)));
        draft.laws.push_back(std::move(law));
    }
    return out;
}

}  // namespace

// A function-local static gives the whole process one flag, initialised once even if two threads
// arrive together.
std::atomic<bool>& issue_draft_in_progress() {
    static std::atomic<bool> flag{false};
    return flag;
}

// Logs the code and hands it back, so that a failing path can log and return in one expression.
std::string kb_annotate_failure(std::string_view code) {
    base::append_diagnostic_log_line("[kb_annotate] code=" + std::string(code));
    return std::string(code);
}

IssueFlowEnv default_issue_flow_env() {
    IssueFlowEnv env;
    // Resolved on each call rather than once, so a changed configuration is seen by the next
    // operation. This is also why a commit can meet a different root from the one its draft was
    // made with.
    env.kb_root = []() -> std::optional<fs::path> {
        auto layout = local_kb::resolve_configured_kb_layout();
        if (!layout) return std::nullopt;
        return layout->root;
    };
    return env;
}

// The prefill without a model: scans the body for citations, drops duplicates, resolves what
// remains and stores a draft with no issues. Errors are returned as bare codes.
std::expected<Json, std::string> prefill_kb_issues_manual(const IssueFlowEnv& env, const std::string& relative_path) {
    const auto root = env.kb_root();
    if (!root) return std::unexpected(kb_annotate_failure("kb_not_configured"));
    bool expected = false;
    // Test and set in one atomic step; a separate load and store would let two prefills both pass.
    if (!issue_draft_in_progress().compare_exchange_strong(expected, true))
        return std::unexpected(kb_annotate_failure("busy"));
    BusyGuard busy{issue_draft_in_progress()};

    // Declared after the busy guard and so destroyed before it: the law source is closed by the
    // time another prefill can start.
    ChecksScope checks{open_law_source_for_checks(env.open_source)};
    auto entry = read_kb_issue_entry(*root, relative_path);
    if (!entry) return std::unexpected(kb_annotate_failure(entry.error()));

    // The limit is in bytes, so the cut is moved to a character boundary to avoid splitting a
    // multi-byte character. Citations beyond it are not found.
    const std::string_view body = core::cut_at_char_boundary(entry->body, kMentionScanBytes);
    std::vector<PrefillItem> items;
    std::set<std::string> seen;
    for (const auto& m : find_law_mentions(body, 60)) {
        PrefillItem item;
        item.mention = ref_of(m);
        item.mention.effective.reset();
        if (checks.opened.source) item.take_status(law_db_tools::law_article_status(*checks.opened.source, m));
        // Compares resolved identities rather than spellings: a short and a full name that the
        // library maps to the same provision give one row, and the first mention stays.
        if (!seen.insert(law_ref_identity_key(item.leading())).second) continue;
        items.push_back(std::move(item));
    }
    // Measured after duplicates are gone: 23 distinct provisions set capped and keep the first 20.
    // Cutting before the fallback also limits that lookup to 20 questions.
    const bool capped = items.size() > kDraftLaws;
    if (capped) items.resize(kDraftLaws);

    resolve_with_fallback(items, env, *root, checks.opened);
    close_law_source_for_checks(checks.opened);

    auto [draft, laws, verified, outside] = start_issue_draft(
        *root, *entry, issue_draft_now(), false, items, [](std::size_t) { return true; },
        [](std::size_t) { return Json::array(); });
    // Copied first, because the draft is moved into the store on the next line.
    const std::string draft_id = draft.id;
    put_issue_draft(std::move(draft));

    Json view = Json::object();
    view["draftId"] = draft_id;
    view["relativePath"] = entry->relative_path;
    view["aiAssisted"] = false;
    view["modelLabel"] = nullptr;
    view["inputChars"] = 0;
    view["truncated"] = false;
    view["capped"] = capped;
    view["notLegal"] = false;
    // Read after the source was closed, so closing must leave the status in place.
    view["lawDb"] = law_db_status_word(checks.opened.status);
    view["issues"] = Json::array();
    view["laws"] = std::move(laws);
    Json topics = Json::array();
    for (const auto& t : entry->issue_topics) topics.push_back(t);
    view["topics"] = std::move(topics);
    view["existing"] = Json{{"issuesStatus", entry->issues_status ? Json(*entry->issues_status) : Json(nullptr)}};
    base::append_diagnostic_log_line(fmt::format("[kb_annotate] manual code=ok laws={} verified={} outside={}",
                                                 items.size(), verified, outside));
    return view;
}

// Answers with one object for each reference, in the order given, so the page can match them by
// position. A single malformed reference refuses the whole list.
std::expected<Json, std::string> check_kb_law_refs(const IssueFlowEnv& env, const Json& refs) {
    if (!refs.is_array() || refs.size() > 40) return std::unexpected(kb_annotate_failure("invalid_input"));
    std::vector<HeaderLawRef> parsed;
    for (const auto& r : refs) {
        auto ref = law_ref_from_json(r);
        if (!ref || !is_well_formed_law_ref(*ref)) return std::unexpected(kb_annotate_failure("invalid_input"));
        parsed.push_back(std::move(*ref));
    }
    Json out = Json::array();
    // An empty list is a valid question, answered before the library is opened.
    if (parsed.empty()) return out;
    // Unlike the prefills and the commit, this goes on without a configured knowledge base; the
    // context then has no handle to it.
    const auto root = env.kb_root();
    ChecksScope checks{open_law_source_for_checks(env.open_source)};
    KbLawCheckContext context;
    // Points into checks, which is declared before the context and so outlives it.
    context.source = checks.opened.source ? &*checks.opened.source : nullptr;
    context.aliases = aliases_for(root);
    if (root) context.kb = std::make_shared<local_kb::KbHandle>(*root);
    for (const auto& ref : parsed) {
        const auto outcome = check_law_ref(context, ref, {});
        switch (outcome.status) {
            case KbLawRefStatus::verified: out.push_back(Json{{"kind", "current"}}); break;
            case KbLawRefStatus::verified_not_current:
                out.push_back(Json{{"kind", "not_current"}, {"label", outcome.label.value_or("非现行")}});
                break;
            case KbLawRefStatus::verified_outside:
                out.push_back(Json{{"kind", "outside_library"}, {"source", outcome.source.value_or("")}});
                break;
            case KbLawRefStatus::unverified: out.push_back(Json{{"kind", "unverified"}}); break;
        }
    }
    return out;
}

// Runs in three steps: validate the input alone, match it against the draft, then check the
// provisions again and write. Nothing is written until the first two have passed.
std::expected<Json, std::string> commit_kb_issues(const IssueFlowEnv& env, const Json& input) {
    const auto root = env.kb_root();
    if (!root) return std::unexpected(kb_annotate_failure("kb_not_configured"));
    ChecksScope checks{open_law_source_for_checks(env.open_source)};
    const std::string confirmed_at =
        core::format_rfc3339_local(core::system_clock_instance().now(), core::Rfc3339Digits::Seconds);
    // Calling this also writes the log line, so call it only where its result is returned.
    auto invalid = [] { return std::unexpected(kb_annotate_failure("invalid_input")); };

    if (!input.is_object()) return invalid();
    const auto draft_id_raw = core::json_text_member(input, "draftId");
    if (!draft_id_raw) return invalid();
    const std::string draft_id(core::trim_unicode_whitespace(*draft_id_raw));
    // A blank id is reported like an unknown draft, not as malformed input.
    if (draft_id.empty()) return std::unexpected(kb_annotate_failure("not_found"));
    // A missing or null member means an empty list; a member of another type gives nullopt and
    // refuses the commit.
    auto array_of = [&](const char* key) -> std::optional<Json> {
        auto it = input.find(key);
        if (it == input.end() || it->is_null()) return Json::array();
        if (!it->is_array()) return std::nullopt;
        return *it;
    };
    const auto issues_in = array_of("issues"), law_ids_in = array_of("lawIds"), topics_in = array_of("topics");
    if (!issues_in || !law_ids_in || !topics_in) return invalid();
    // Bounds on the raw lists, before any looping. The tighter limits below apply after blanks and
    // repeats are dropped, so 12 issues of which 5 are blank pass with 7.
    if (issues_in->size() > 32 || law_ids_in->size() > 80 || topics_in->size() > 32) return invalid();

    struct Issue {
        std::optional<std::string> id;
        std::string question;
    };
    std::vector<Issue> issues;
    std::set<std::string> issue_ids;
    for (const auto& i : *issues_in) {
        if (!i.is_object()) return invalid();
        const auto q = core::json_text_member(i, "question");
        if (!q) return invalid();
        std::optional<std::string> id;
        if (auto raw = core::json_text_member(i, "id"); raw && !core::is_blank(*raw))
            id = std::string(core::trim_unicode_whitespace(*raw));
        else if (i.contains("id") && !i["id"].is_null() && !i["id"].is_string())
            return invalid();
        const std::string question = local_kb::collapse_whitespace(*q);
        // Skipped before its id is recorded, so a blanked-out issue does not reserve the id.
        if (question.empty()) continue;
        // Counts Unicode scalars, not bytes: 80 Chinese characters take 240 bytes in UTF-8 and
        // still pass.
        if (core::count_scalars(question) > 80 || has_control(question)) return invalid();
        // A repeated issue id refuses the commit, since two questions would claim the same origin.
        // Repeated law ids and topics are merely skipped.
        if (id && !issue_ids.insert(*id).second) return invalid();
        issues.push_back({id, question});
    }
    if (issues.size() > 8) return invalid();
    std::vector<std::string> law_ids;
    for (const auto& l : *law_ids_in) {
        if (!l.is_string()) return invalid();
        const std::string id(core::trim_unicode_whitespace(l.get<std::string>()));
        if (id.empty() || std::find(law_ids.begin(), law_ids.end(), id) != law_ids.end()) continue;
        law_ids.push_back(id);
    }
    if (law_ids.size() > kDraftLaws) return invalid();
    std::vector<std::string> topics;
    for (const auto& t : *topics_in) {
        if (!t.is_string()) return invalid();
        const std::string topic = local_kb::collapse_whitespace(t.get<std::string>());
        if (topic.empty()) continue;
        if (core::count_scalars(topic) > 20 || has_control(topic)) return invalid();
        if (std::find(topics.begin(), topics.end(), topic) != topics.end()) continue;
        topics.push_back(topic);
    }
    if (topics.size() > 8) return invalid();

    // Asked only after the input has proved well formed, so a malformed request does not use up
    // the single "expired" answer of an old draft. The result is a copy; the stored draft stays
    // until it is removed below.
    auto draft = take_issue_draft(draft_id);
    if (!draft) return std::unexpected(kb_annotate_failure(draft.error()));
    // The draft's relative path belongs to the old root and could name a different entry under the
    // new one, so the draft is dropped.
    if (local_kb::kb_root_changed(*root, draft->kb_root)) {
        remove_issue_draft(draft_id);
        return std::unexpected(kb_annotate_failure("kb_changed"));
    }
    // An id must be one the draft handed out; an issue the user added comes without one. A manual
    // draft has no issue ids, so there any id is refused. These refusals leave the draft in the
    // store for a corrected attempt.
    for (const auto& i : issues)
        if (i.id && std::find(draft->issue_ids.begin(), draft->issue_ids.end(), *i.id) == draft->issue_ids.end())
            return invalid();
    // Pointers into the draft's laws: that vector must not change until the loop over chosen is
    // done.
    std::vector<const KbDraftLaw*> chosen;
    for (const auto& id : law_ids) {
        const KbDraftLaw* found = nullptr;
        for (const auto& l : draft->laws)
            if (l.id == id) found = &l;
        if (!found) return invalid();
        chosen.push_back(found);
    }

    KbLawCheckContext context;
    context.source = checks.opened.source ? &*checks.opened.source : nullptr;
    context.aliases = aliases_for(*root);
    context.kb = std::make_shared<local_kb::KbHandle>(*root);
    KbIssueBlock block;
    // Keys of what was already kept, across both output lists.
    std::set<std::string> written;
    for (const KbDraftLaw* law : chosen) {
        // Starts from the identity the library gave at prefill, if it gave one, but still asks
        // again, because the library may have changed since.
        const HeaderLawRef& asked = law->library_identity ? *law->library_identity : law->identity;
        law_db_tools::LawArticleStatus status;
        if (context.source) status = law_db_tools::law_article_status(*context.source, input_of(asked));
        bool verified = false;
        HeaderLawRef kept;
        if (status.found) {
            // Being found is enough here: a provision no longer current also goes into law_refs.
            verified = true;
            kept = HeaderLawRef{status.law_name.value_or(asked.law), status.article_number.value_or(asked.article),
                                status.article_suffix.value_or(asked.suffix),
                                status.effective_date ? status.effective_date : asked.effective};
            kept = stored_law_ref(kept, true);
        } else {
            // The name an outside source returned at prefill is offered as an extra name, since
            // the check itself starts from the citation's own wording.
            std::vector<std::string> extra;
            if (law->outside_identity && !core::is_blank(law->outside_identity->law))
                extra.push_back(law->outside_identity->law);
            const auto outcome = check_law_ref(context, law->identity, extra);
            switch (outcome.status) {
                case KbLawRefStatus::verified:
                case KbLawRefStatus::verified_not_current:
                    verified = true;
                    kept = stored_law_ref(outcome.found, true);
                    break;
                case KbLawRefStatus::verified_outside:
                    verified = true;
                    kept = stored_law_ref(outcome.found, false);
                    break;
                // Still written, but to law_refs_unverified, so the user's choice is kept without
                // passing as checked.
                case KbLawRefStatus::unverified: kept = stored_law_ref(law->identity, false); break;
            }
        }
        // Two chosen laws can resolve to the same provision only now, for example when a fallback
        // name turns out to equal another row's. The first one stays, in whichever list it went
        // to.
        if (!written.insert(law_ref_identity_key(kept)).second) continue;
        (verified ? block.law_refs : block.law_refs_unverified).push_back(std::move(kept));
    }
    for (const auto& i : issues) block.legal_issues.push_back(i.question);
    block.issue_topics = topics;
    block.confirmed_at = confirmed_at;
    // Taken from the draft, not from the page's input, so the request cannot change how the draft
    // came about.
    block.ai_assisted = draft->ai_assisted;

    auto wrote = write_kb_issue_block(*root, draft->relative_path, draft->body_sha256, block, env.before_replace);
    if (!wrote) {
        const std::string& code = wrote.error();
        // After these codes the draft no longer fits its entry and is dropped. After other codes
        // it stays, so the user can try again while it lives.
        if (code == "not_found" || code == "unsupported" || code == "body_changed") remove_issue_draft(draft_id);
        return std::unexpected(kb_annotate_failure(code));
    }
    // Removed only after the write succeeded, which keeps the same draft from being committed
    // again; listeners are told after that.
    remove_issue_draft(draft_id);
    local_kb::notify_kb_changed();
    close_law_source_for_checks(checks.opened);
    base::append_diagnostic_log_line(fmt::format("[kb_annotate] commit code=ok issues={} laws={} unverified={}",
                                                 block.legal_issues.size(), block.law_refs.size(),
                                                 block.law_refs_unverified.size()));
    return Json{{"code", "ok"},
                {"relativePath", draft->relative_path},
                {"issues", block.legal_issues.size()},
                {"lawRefs", block.law_refs.size()},
                {"unverified", block.law_refs_unverified.size()}};
}


namespace {

struct RawIssue {
    std::string question, article_view, quote;
    std::vector<RawLaw> laws;
};
// issues and laws run in parallel: laws[i] holds the usable references of issues[i]. The laws
// member of a kept RawIssue stays empty.
struct ParsedIssues {
    std::vector<RawIssue> issues;  // clipped, at most 8
    std::vector<std::vector<HeaderLawRef>> laws;
    std::vector<std::string> topics;
    bool not_legal = false, capped = false;
};

// Typed reading: a repeated key or a value of the wrong type anywhere
// refuses the whole answer; null is the key's default.
std::optional<Json> parse_without_repeated_keys(std::string_view text) {
    // A stack with one key set for each open object, so equal keys clash only within the same
    // object. {"a":{"x":1},"b":{"x":2}} passes, while {"a":1,"a":2} is refused. The parser alone
    // would accept the second and keep a single value.
    std::vector<std::set<std::string>> keys;
    bool repeated = false;
    Json out = Json::parse(
        text,
        [&](int, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::object_start) keys.emplace_back();
            else if (event == Json::parse_event_t::object_end && !keys.empty()) keys.pop_back();
            else if (event == Json::parse_event_t::key && !keys.empty() && !keys.back().insert(parsed.get<std::string>()).second)
                repeated = true;
            // The callback only observes; returning false would drop the value from the result.
            return true;
        },
        false);
    // With exceptions turned off, a syntax error shows up as a discarded value instead of a throw.
    if (out.is_discarded() || repeated) return std::nullopt;
    return out;
}

// Returns false only for a wrong type. A missing or null member is fine and leaves out untouched.
bool typed_string(const Json& o, const char* key, std::string& out) {
    const Json* member = core::json_member(o, key, core::JsonNull::absent);
    if (member == nullptr) return true;
    if (!member->is_string()) return false;
    out = member->get<std::string>();
    return true;
}
// A null result has two meanings: absent, or of the wrong type, in which case bad is set. bad is
// not reset here, so the caller can read several arrays and test it once at the end.
const Json* typed_array(const Json& o, const char* key, bool& bad) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    if (!it->is_array()) bad = true;
    return it->is_array() ? &*it : nullptr;
}

std::expected<ParsedIssues, std::string> parse_issue_draft_answer(std::string_view answer) {
    const auto span = extract_json_object_span(answer);
    if (!span) return std::unexpected("bad_model_output");
    const auto obj = parse_without_repeated_keys(*span);
    if (!obj || !obj->is_object()) return std::unexpected("bad_model_output");
    ParsedIssues out;
    bool bad = false;
    if (auto it = obj->find("not_legal"); it != obj->end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected("bad_model_output");
        out.not_legal = it->get<bool>();
    }
    std::vector<RawIssue> raw;
    if (const Json* issues = typed_array(*obj, "issues", bad)) {
        for (const Json& i : *issues) {
            if (!i.is_object()) return std::unexpected("bad_model_output");
            RawIssue r;
            if (!typed_string(i, "question", r.question) || !typed_string(i, "article_view", r.article_view) ||
                !typed_string(i, "quote", r.quote))
                return std::unexpected("bad_model_output");
            if (const Json* laws = typed_array(i, "laws", bad)) {
                for (const Json& l : *laws) {
                    if (!l.is_object()) return std::unexpected("bad_model_output");
                    RawLaw law;
                    if (!typed_string(l, "law_name", law.law_name) || !typed_string(l, "article_number", law.article_number) ||
                        !typed_string(l, "article_suffix", law.article_suffix))
                        return std::unexpected("bad_model_output");
                    r.laws.push_back(std::move(law));
                }
            }
            raw.push_back(std::move(r));
        }
    }
    std::vector<std::string> topics;
    if (const Json* t = typed_array(*obj, "topics", bad)) {
        for (const Json& e : *t) {
            if (!e.is_string()) return std::unexpected("bad_model_output");
            topics.push_back(e.get<std::string>());
        }
    }
    if (bad) return std::unexpected("bad_model_output");
    // Placed after the type checks, so a malformed answer is refused even when it says not_legal.
    // Any issues and topics it carried are dropped.
    if (out.not_legal) return out;
    // Judged on the raw count: ten issues of which three are blank set capped although only seven
    // are kept.
    out.capped = raw.size() > 8;
    for (auto& r : raw) {
        // Counts kept issues, so blank questions do not use up one of the eight places.
        if (out.issues.size() == 8) break;
        RawIssue kept;
        kept.question = clip_text(r.question, 80);
        if (kept.question.empty()) continue;
        // Only the first five laws of an issue are looked at. One that law_ref_from_raw refuses
        // still uses its place.
        if (r.laws.size() > 5) out.capped = true;
        std::vector<HeaderLawRef> refs;
        for (std::size_t k = 0; k < r.laws.size() && k < 5; ++k)
            if (auto ref = law_ref_from_raw(r.laws[k])) refs.push_back(std::move(*ref));
        kept.article_view = clip_text(r.article_view, 200);
        kept.quote = clip_text(r.quote, 120);
        out.issues.push_back(std::move(kept));
        out.laws.push_back(std::move(refs));
    }
    if (topics.size() > 8) out.capped = true;
    // Looks at the first eight positions and does not refill: if two of them repeat earlier
    // topics, six remain even when more follow.
    for (std::size_t k = 0; k < topics.size() && k < 8; ++k) {
        std::string t = clip_text(topics[k], 20);
        if (t.empty() || std::find(out.topics.begin(), out.topics.end(), t) != out.topics.end()) continue;
        out.topics.push_back(std::move(t));
    }
    return out;
}

// The entry's own topics come first and so win the eight places: seven of them plus three new ones
// from the answer keep only the first new one.
std::vector<std::string> merge_issue_topics(const std::vector<std::string>& entry, const std::vector<std::string>& answer) {
    std::vector<std::string> out;
    for (const auto* list : {&entry, &answer})
        for (const auto& t : *list) {
            if (out.size() == 8) return out;
            std::string v(core::trim_unicode_whitespace(t));
            if (v.empty() || std::find(out.begin(), out.end(), v) != out.end()) continue;
            out.push_back(std::move(v));
        }
    return out;
}

// The log gets the code while the caller gets the text from draft_failure_text, so draft_kb_issues
// fails with a text where the manual prefill returns the code.
std::string annotate_draft_failure(const DraftFailure& f) {
    (void)kb_annotate_failure(f.code);
    return draft_failure_text(f);
}

}  // namespace

std::expected<Json, std::string> draft_kb_issues(const IssueFlowEnv& env, const KbDraftModelSetup* model,
                                                 const std::string& relative_path) {
    auto fail = [](std::string code) { return std::unexpected(annotate_draft_failure({std::move(code), std::nullopt})); };
    const auto root = env.kb_root();
    if (!root) return fail("kb_not_configured");
    bool expected = false;
    if (!issue_draft_in_progress().compare_exchange_strong(expected, true)) return fail("busy");
    BusyGuard busy{issue_draft_in_progress()};
    ChecksScope checks{open_law_source_for_checks(env.open_source)};
    // Taken before the model call, so the draft's age includes the time spent waiting for the
    // answer. The manual prefill takes it when the draft is built.
    const MonoTime created_at = issue_draft_now();

    auto entry = read_kb_issue_entry(*root, relative_path);
    if (!entry) return fail(entry.error());
    // Limited by characters, unlike the byte limit of the citation scan below, which reads the
    // full body again. A provision can therefore count as cited although the model did not see
    // that passage.
    const std::string_view sent = core::prefix_scalars(entry->body, kDraftBodyChars);
    const bool truncated = sent.size() < entry->body.size();
    const std::size_t input_chars = core::count_scalars(sent);
    std::string message = "标题：" + entry->title + "\n";
    message += "账号：" + entry->source.value_or("未知") + "\n";
    message += "发布日期：" + entry->date.value_or("未知") + "\n\n";
    // Tells the model that the text is only a beginning, so that it does not take the cut for the
    // article's end.
    if (truncated) message += fmt::format("（正文较长，以下只给出前 {} 字。）\n", kDraftBodyChars);
    message += "正文：\n";
    message += sent;
    message += "\n";

    auto answer = draft_model_call(model, promptvault::prompt_by_id("knowledge/kb_issue_annotate_system"), message);
    if (!answer) return std::unexpected(annotate_draft_failure(answer.error()));
    auto parsed = parse_issue_draft_answer(answer->text);
    if (!parsed) return fail(parsed.error());

    // What the article itself cites, by the library's identity when found.
    auto status_item = [&](const HeaderLawRef& ref) {
        PrefillItem item;
        item.mention = ref;
        // Cleared before the library is asked, so citations from the text and laws from the model
        // are looked up alike and their keys can be compared.
        item.mention.effective.reset();
        if (checks.opened.source) item.take_status(law_db_tools::law_article_status(*checks.opened.source, input_of(item.mention)));
        return item;
    };
    std::set<std::string> in_text;
    // leading() refers into a temporary item, which lives until the end of this statement; the key
    // is built within it.
    for (const auto& m : find_law_mentions(core::cut_at_char_boundary(entry->body, kMentionScanBytes), 400))
        in_text.insert(law_ref_identity_key(status_item(ref_of(m)).leading()));

    // Normalised once here and reused for each issue's quote.
    const std::string body = normalize_quote_text(entry->body);
    std::vector<PrefillItem> items;
    // keys, items and law_issues share one index. issue_laws[i] lists such indexes for issue i,
    // and law_issues is the reverse link, holding issue ids.
    std::vector<std::string> keys;
    std::vector<std::vector<std::size_t>> issue_laws(parsed->issues.size());
    std::vector<std::vector<std::string>> law_issues;
    bool capped = parsed->capped;
    for (std::size_t i = 0; i < parsed->issues.size(); ++i) {
        const std::string issue_id = "i" + std::to_string(i + 1);
        for (const auto& ref : parsed->laws[i]) {
            PrefillItem item = status_item(ref);
            const std::string key = law_ref_identity_key(item.leading());
            // For a new key, at equals the old size, which is exactly the index the item gets from
            // push_back. With three items known, a fourth law has at 3 and later the id "l4".
            std::size_t at = std::find(keys.begin(), keys.end(), key) - keys.begin();
            if (at == keys.size()) {
                keys.push_back(key);
                items.push_back(std::move(item));
                law_issues.emplace_back();
            }
            auto& mine = issue_laws[i];
            // A law named twice within one issue is linked once, in both directions.
            if (std::find(mine.begin(), mine.end(), at) != mine.end()) continue;
            mine.push_back(at);
            law_issues[at].push_back(issue_id);
        }
    }
    // The links must be cut along with the lists: an index of 20 left in issue_laws would become
    // "l21", an id the draft does not hold.
    if (items.size() > kDraftLaws) {
        capped = true;
        items.resize(kDraftLaws);
        keys.resize(kDraftLaws);
        law_issues.resize(kDraftLaws);
        for (auto& mine : issue_laws) std::erase_if(mine, [](std::size_t at) { return at >= kDraftLaws; });
    }
    std::vector<bool> from_text;
    // Uses the keys from before the fallback, as in_text does. Once an outside name is set,
    // leading() may differ and a cited provision would no longer match.
    for (const auto& k : keys) from_text.push_back(in_text.contains(k));
    resolve_with_fallback(items, env, *root, checks.opened);
    close_law_source_for_checks(checks.opened);

    auto [draft, laws, verified, outside] = start_issue_draft(
        *root, *entry, created_at, true, items, [&](std::size_t k) { return bool(from_text[k]); },
        [&](std::size_t k) {
            Json ids = Json::array();
            for (const auto& id : law_issues[k]) ids.push_back(id);
            return ids;
        });
    Json issues = Json::array();
    for (std::size_t i = 0; i < parsed->issues.size(); ++i) {
        const auto& is = parsed->issues[i];
        const std::string id = "i" + std::to_string(i + 1);
        // Must follow the "i1", "i2" numbering used for law_issues above; the commit accepts only
        // ids recorded here.
        draft.issue_ids.push_back(id);
        draft.size += is.question.size() + 32;
        // Compares the model's quote with the article. An issue whose quote does not match is
        // still shown, but not preselected.
        const bool matched = quote_matches_body(body, is.quote);
        Json ids = Json::array();
        for (std::size_t at : issue_laws[i]) ids.push_back("l" + std::to_string(at + 1));
        issues.push_back(Json{{"id", id}, {"question", is.question}, {"articleView", is.article_view}, {"quote", is.quote},
                              {"quoteMatched", matched}, {"defaultChecked", matched}, {"lawIds", ids}});
    }
    const std::string draft_id = draft.id;
    put_issue_draft(std::move(draft));

    Json view = Json::object();
    view["draftId"] = draft_id;
    view["relativePath"] = entry->relative_path;
    view["aiAssisted"] = true;
    view["modelLabel"] = answer->label;
    view["inputChars"] = input_chars;
    view["truncated"] = truncated;
    view["capped"] = capped;
    view["notLegal"] = parsed->not_legal;
    view["lawDb"] = law_db_status_word(checks.opened.status);
    view["issues"] = std::move(issues);
    view["laws"] = std::move(laws);
    Json topics = Json::array();
    for (const auto& t : merge_issue_topics(entry->issue_topics, parsed->topics)) topics.push_back(t);
    view["topics"] = std::move(topics);
    view["existing"] = Json{{"issuesStatus", entry->issues_status ? Json(*entry->issues_status) : Json(nullptr)}};
    // Logs counts only, without any of the article's or the model's text.
    base::append_diagnostic_log_line(fmt::format("[kb_annotate] draft code=ok chars={} issues={} laws={} verified={} outside={}",
                                                 input_chars, parsed->issues.size(), items.size(), verified, outside));
    return view;
}

}  // namespace qm::kb_curate
