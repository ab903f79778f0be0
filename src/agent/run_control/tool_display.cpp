// The typed display of one host tool call: only the listed keys of the
// arguments and the result, each through its field rule, every list capped.
#include <algorithm>
#include <array>

#include "agent/agent_store/run_events.h"
#include "foundation/base/redaction.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "agent/run_control/field_internal.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    for (auto s : set)
        if (v == s) return true;
    return false;
}


// A real calendar date written YYYY-MM-DD.
bool is_real_date(std::string_view t) {
    // The length check comes first so the fixed positions can be read, and the digit check below
    // means std::stoi only ever sees digits and cannot throw.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return false;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return false;
    int y = std::stoi(std::string(t.substr(0, 4)));
    int m = std::stoi(std::string(t.substr(5, 2)));
    int d = std::stoi(std::string(t.substr(8, 2)));
    // Must stay ahead of the table lookup, since days[m - 1] is valid only for months 1 to 12.
    // Year 0000 is refused as well.
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Gregorian leap rule: 2024-02-29 passes because February then allows 28 + 1 days, while
    // 1900-02-29 fails, as 1900 divides by 100 but not by 400.
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    return d <= days[m - 1] + ((m == 2 && leap) ? 1 : 0);
}

// The limit of 4000 applies to the text before redaction, and the blank check to the text after
// it, so an excerpt that redaction leaves blank is dropped.
std::optional<std::string> excerpt_text(const Json* value) {
    auto t = trimmed_text(value, 4000);
    if (!t) return std::nullopt;
    std::string r = base::redact_secrets(*t);
    if (core::is_blank(r)) return std::nullopt;
    return r;
}

// Reads a common set of keys for every tool, then adds keys that belong to particular tools.
// Missing or non-object arguments give an empty result instead of an error, and a value its field
// rule turns down simply leaves that field unset.
agent_store::ToolExecutionArgs build_args(std::string_view tool, const Json* args) {
    agent_store::ToolExecutionArgs a;
    if (!args || !args->is_object()) return a;
    a.iteration = non_negative_integer(member(args, "iteration"));
    a.outcome = display_text(member(args, "outcome"));
    a.query = display_text(member(args, "query"));
    a.keyword = display_text(member(args, "keyword"));
    a.site = display_text(member(args, "site"));
    a.region = display_text(member(args, "region"));
    a.effect_level = display_text(member(args, "effect_level"));
    a.fgmc = display_text(member(args, "fgmc"));
    a.ftnum = display_text(member(args, "ftnum"));
    a.url = public_link_url(tool, member(args, "url"));
    if (is_document_write_tool(tool)) a.document_id = display_text(member(args, "document_id"));
    if (is_law_tool(tool)) {
        a.law_name = display_text(member(args, "law_name"));
        a.article_number = integer_or_text(member(args, "article_number"));
        if (const Json* list = member(args, "citations"); list && list->is_array()) {
            std::vector<std::string> kept;
            for (const Json& e : *list) {
                // The cap counts kept entries, not scanned ones, so citations that display_text
                // turns down do not use up any of the 30 places.
                if (kept.size() == 30) break;
                if (auto t = display_text(&e)) kept.push_back(std::move(*t));
            }
            // An empty list is left unset, so "no citations" has a single form in the display. The
            // article and step lists below do the same.
            if (!kept.empty()) a.citations = std::move(kept);
        }
    }
    if (tool == "law_db_get_articles") {
        a.from = integer_or_text(member(args, "from"));
        a.to = integer_or_text(member(args, "to"));
        if (const Json* list = member(args, "articles"); list && list->is_array()) {
            std::vector<std::string> kept;
            for (const Json& e : *list) {
                if (kept.size() == 30) break;
                std::optional<std::string> t;
                // Article numbers may arrive as numbers or as text. Unsigned is tested first
                // because the JSON library also reports unsigned values as integers, and reading
                // one above the int64 range as signed would change it. So 12 becomes "12" and -3
                // becomes "-3", while other types go through display_text.
                if (e.is_number_unsigned()) t = std::to_string(e.get<uint64_t>());
                else if (e.is_number_integer()) t = std::to_string(e.get<int64_t>());
                else t = display_text(&e);
                if (t) kept.push_back(std::move(*t));
            }
            if (!kept.empty()) a.articles = std::move(kept);
        }
    }
    if (tool == "read_kb_file") a.relative_path = trimmed_text(member(args, "relative_path"), 512);
    if (tool == "cloud_browser_session") {
        if (const Json* list = member(args, "operations"); list && list->is_array()) {
            std::vector<std::string> kept;
            for (const Json& op : *list) {
                if (kept.size() == 6) break;
                // An operation without a showable action is skipped and takes none of the six
                // places.
                auto action = display_text(member(&op, "action"));
                if (!action) continue;
                // Prefers the action under the 32 limit and falls back to the display text when
                // trimmed_text gives nothing. The address is added only if it passes the link
                // rule, so a refused address still leaves the action visible.
                std::string step = trimmed_text(member(&op, "action"), 32).value_or(*action);
                if (auto url = public_link_url(tool, member(&op, "url"))) step += " " + *url;
                kept.push_back(std::move(step));
            }
            if (!kept.empty()) a.steps = std::move(kept);
        }
    }
    if (tool == "law_db_get_article" || tool == "law_db_get_articles") {
        // Surrounding whitespace is tolerated, but the date must exist: 2023-02-30 is dropped, not
        // corrected. The trimmed view points into the argument JSON, so the field takes its own
        // copy.
        if (const std::string* s = json_text(member(args, "as_of_date"))) {
            std::string_view t = core::trim_unicode_whitespace(*s);
            if (is_real_date(t)) a.as_of_date = std::string(t);
        }
    }
    return a;
}

// Law and article are both required, and without either the whole hit is dropped. The other fields
// are optional and are filtered one by one.
std::optional<agent_store::ToolExecutionLawHit> law_hit(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto law = redacted_display_text(member(entry, "law"));
    auto article = redacted_display_text(member(entry, "article"));
    if (!law || !article) return std::nullopt;
    agent_store::ToolExecutionLawHit h;
    h.law = std::move(*law);
    h.article = std::move(*article);
    h.version = redacted_display_text(member(entry, "version"));
    // The older-style key is chosen by presence, not by value: fgid is read only when
    // regulation_id is absent, so a null regulation_id does not fall back to it.
    const Json* reg = entry.contains("regulation_id") ? member(entry, "regulation_id") : member(entry, "fgid");
    h.regulation_id = redacted_display_text(reg);
    h.non_current = is_true(member(entry, "non_current"));
    h.excerpt = excerpt_text(member(entry, "excerpt"));
    h.effective_date = redacted_text(member(entry, "effective_date"), 20);
    h.validity = display_code(member(entry, "validity"));
    h.verdict = display_code(member(entry, "verdict"));
    return h;
}

// Whether the preview holds anything at all (its flags included).
bool has_content(const agent_store::ToolExecutionPreview& p) {
    // Compares with a default-constructed preview, so a single flag set to true is enough to count
    // as content.
    return p != agent_store::ToolExecutionPreview{};
}

// A status code of a lookup page ("ok", "not-run", "verification-timeout").
std::optional<std::string> lookup_code(const Json* value) {
    // Refuses the whole text instead of cleaning it: "not-run" passes, while "Not run" fails on
    // its capital and its space. The length must be 1 to 32 bytes.
    const std::string* s = json_text(value);
    if (!s || s->empty() || s->size() > 32) return std::nullopt;
    for (char c : *s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return std::nullopt;
    return *s;
}

// A masked credential: six characters, eight stars, four characters. Any
// other text is left out, so no unmasked number reaches the display.
bool masked_credential(std::string_view t) {
    if (t.size() != 18) return false;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        // Positions 6 to 13 must be stars and the rest digits or capital letters, so
        // A1B2C3********D4E5 passes and a full 18-digit number fails at position 6.
        const bool star = i >= 6 && i < 14;
        if (star ? c != '*' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'))) return false;
    }
    return true;
}

// Name and status are required. A credential that fails the mask check is left out without
// dropping the person, so the lookup result still shows.
std::optional<agent_store::ToolExecutionLookupPerson> parse_lookup_person(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    agent_store::ToolExecutionLookupPerson person;
    auto name = trimmed_text(member(entry, "name"), 120);
    auto status = display_code(member(entry, "status"));
    if (!name || !status) return std::nullopt;
    person.name = *name;
    person.status = *status;
    if (const std::string* m = json_text(member(entry, "credential_masked")); m && masked_credential(*m))
        person.credential_masked = *m;
    if (const Json* pages = member(entry, "pages"); pages && pages->is_array()) {
        for (const Json& e : *pages) {
            if (person.pages.size() == 3) break;
            if (!e.is_object()) continue;
            auto page = display_code(member(e, "page"));
            auto code = lookup_code(member(e, "status"));
            auto label = display_text(member(e, "label"));
            auto reason = display_text(member(e, "reason"));
            // A page needs all four texts or it is skipped whole, and skipped pages do not count
            // toward the limit of three. A missing total is shown as 0.
            if (!page || !code || !label || !reason) continue;
            // The values are filled by position, in the order page, label, code, reason, which is
            // not the order they are read in above. Swapping two of these texts would still
            // compile and would show them under the wrong heading.
            person.pages.push_back({*page, *label, *code, *reason, non_negative_integer(member(e, "total")).value_or(0),
                                    is_true(member(e, "truncated"))});
        }
    }
    return person;
}

}  // namespace

// The path is the one field a hit cannot do without, because it also supplies the title when none
// is given. Codes outside the listed sets are left out while the hit itself is kept.
std::optional<agent_store::ToolExecutionKbHit> parse_kb_hit(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto relative_path = trimmed_text(member(entry, "relative_path"), 512);
    if (!relative_path) return std::nullopt;
    auto title = redacted_text(member(entry, "title"), 200);
    // Falls back to the file name: notes\civil\lease.md becomes notes/civil/lease.md, then
    // lease.md, then lease. Only the copy has its slashes changed; relative_path keeps its own.
    if (!title) {
        std::string p = *relative_path;
        for (char& c : p)
            if (c == '\\') c = '/';
        size_t slash = p.rfind('/');
        std::string last = slash == std::string::npos ? p : p.substr(slash + 1);
        if (last.ends_with(".md")) last.resize(last.size() - 3);
        title = last;
    }
    // Catches fallback titles that end up empty, such as those from a path ending in a slash or a
    // file named just ".md".
    if (core::is_blank(*title)) return std::nullopt;
    agent_store::ToolExecutionKbHit h;
    h.relative_path = std::move(*relative_path);
    h.title = std::move(*title);
    h.zone = display_code_in(member(entry, "zone"), {"statute", "commentary", "knowledge"});
    h.kind = display_code_in(member(entry, "kind"),
                             {"topic", "other", "source", "article", "experience", "research_note"});
    h.source_kind = redacted_text(member(entry, "source_kind"), 40);
    h.card_source_path = trimmed_text(member(entry, "card_source_path"), 512);
    h.reference_only = is_true(member(entry, "reference_only"));
    h.lawyer_verified = is_true(member(entry, "lawyer_verified"));
    h.wiki_status = display_code_in(member(entry, "wiki_status"), {"carded", "skipped", "curated", "pending_review"});
    h.is_case = is_true(member(entry, "is_case"));
    return h;
}

// The status is checked first against a closed set, and an unknown one drops the whole note, since
// the other fields only add detail to it. The law is required too, while the article may be
// missing.
std::optional<agent_store::ToolExecutionLawNameNote> parse_law_name_note(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto status = display_code_in(member(entry, "status"),
                                  {"resolved_as", "name_candidates", "law_not_in_library", "article_not_in_law"});
    if (!status) return std::nullopt;
    auto law = redacted_display_text(member(entry, "law"));
    if (!law) return std::nullopt;
    agent_store::ToolExecutionLawNameNote n;
    n.law = std::move(*law);
    n.article = redacted_text(member(entry, "article"), 200);
    n.status = std::move(*status);
    n.resolved_law = redacted_text(member(entry, "resolved_law"), 200);
    n.article_count = non_negative_integer(member(entry, "article_count"));
    if (const Json* list = member(entry, "candidates"); list && list->is_array()) {
        for (const Json& e : *list) {
            // At most five candidates are kept, counting only those that pass redacted_text.
            if (n.candidates.size() == 5) break;
            if (auto t = redacted_text(&e, 200)) n.candidates.push_back(std::move(*t));
        }
    }
    n.yuandian = display_code_in(member(entry, "yuandian"), {"fetched", "skipped", "unavailable", "limit_reached",
                                                             "name_mismatch", "law_already_tried"});
    n.yuandian_source = display_code_in(member(entry, "yuandian_source"),
                                        {"cache", "external", "local_file", "local_card", "local_collected"});
    n.yuandian_validity = redacted_text(member(entry, "yuandian_validity"), 40);
    n.yuandian_reason = redacted_text(member(entry, "yuandian_reason"), 200);
    // Ten characters is exactly the length of a YYYY-MM-DD date.
    n.fetched_on = redacted_text(member(entry, "fetched_on"), 10);
    n.excerpt = excerpt_text(member(entry, "excerpt"));
    return n;
}

// Shares its result type with law_hit but fills only law, article and effective date, so the
// remaining fields keep their defaults.
std::optional<agent_store::ToolExecutionLawHit> parse_unresolved_law(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    auto law = redacted_display_text(member(entry, "law"));
    auto article = redacted_display_text(member(entry, "article"));
    if (!law || !article) return std::nullopt;
    agent_store::ToolExecutionLawHit h;
    h.law = std::move(*law);
    h.article = std::move(*article);
    h.effective_date = redacted_text(member(entry, "effective_date"), 20);
    return h;
}

// Accepts two kinds of citation that exclude each other: a workspace attachment, which carries no
// revision, and a document read, which must have one. The tool name and the workspace_attachment
// flag have to agree, otherwise nothing is returned.
std::optional<agent_store::ToolExecutionDocumentRead> parse_document_read(std::string_view tool,
                                                                          const Json* citation) {
    if (!citation || !citation->is_object()) return std::nullopt;
    const std::string* link = json_text(member(citation, "document_link_id"));
    if (!link || !display_slug(*link)) return std::nullopt;
    const bool attachment = is_true(member(citation, "workspace_attachment"));
    std::optional<int64_t> revision;
    if (tool == "read_workspace_attachment") {
        // The excerpt is only tested for presence here and is not copied into the result.
        if (!attachment || !trimmed_text(member(citation, "excerpt"), 4000)) return std::nullopt;
    } else {
        if (attachment || !is_document_read_tool(tool)) return std::nullopt;
        // A document read must say which revision was seen; zero, negative or missing revisions
        // refuse the citation.
        revision = positive_integer(member(citation, "source_view_revision"));
        if (!revision) return std::nullopt;
    }
    auto title = trimmed_text(member(citation, "title"), 500);
    if (!title) return std::nullopt;
    return agent_store::ToolExecutionDocumentRead{*link, std::move(*title), revision, attachment};
}

// Reads a citation written either as an object with named keys or as an array by position. It is
// all or nothing: one member of the wrong type refuses the whole citation, unlike the hit parsers
// above, which drop single fields.
std::optional<agent_store::DetailCitation> parse_detail_citation(const Json& entry) {
    // The order here is also the order of the array form, and shape and the pointer tables below
    // follow it. Adding or moving a key means changing all of them together.
    static constexpr std::array<std::string_view, 14> keys = {
        "kind",     "targetId",   "label",    "lawName", "article",  "caseNo",    "contentChars",
        "contentHash", "localPath", "sourceId", "historical", "issued", "lawSource", "corpusVersion"};
    auto at = [&](size_t i) -> const Json* {
        if (entry.is_object()) return member(entry, keys[i]);
        // A position past the end of a short array reads as absent, just like a missing key in an
        // object.
        if (entry.is_array()) return i < entry.size() ? &entry[i] : nullptr;
        return nullptr;
    };
    // The last four members, from historical on, may be missing from an array, so ten entries are
    // enough. Such a short array leaves both flags false and the last two texts unset.
    if (!entry.is_object() && !(entry.is_array() && entry.size() >= 10 && entry.size() <= 14)) return std::nullopt;
    agent_store::DetailCitation c;
    std::string* required_texts[] = {&c.kind, &c.target_id, &c.label, &c.content_hash};
    std::optional<std::string>* optional_texts[] = {&c.law_name,  &c.article,    &c.case_no,
                                                    &c.local_path, &c.source_id, &c.law_source,
                                                    &c.corpus_version};
    bool* flags[] = {&c.historical, &c.issued};
    // The members in their written order: a required text, the count, an
    // optional text or a flag.
    static constexpr std::array<char, 14> shape = {'r', 'r', 'r', 'o', 'o', 'o', 'n',
                                                   'r', 'o', 'o', 'f', 'f', 'o', 'o'};
    // One cursor per pointer table. Each moves on whenever its letter comes up in shape, so the
    // number of letters must match the size of its table.
    std::size_t required = 0, optional = 0, flag = 0;
    for (size_t i = 0; i < keys.size(); ++i) {
        const Json* v = at(i);
        const bool absent = !v || v->is_null();
        switch (shape[i]) {
            case 'r':
                // Only presence and type are checked, so an empty string is accepted.
                if (absent || !v->is_string()) return std::nullopt;
                *required_texts[required++] = v->get<std::string>();
                break;
            case 'n':
                // Accepts whole numbers from zero up. A negative count, a fraction, null or a
                // missing value refuses the citation.
                if (absent || !(v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)))
                    return std::nullopt;
                c.content_chars = v->get<uint64_t>();
                break;
            case 'f':
                // A missing or null flag reads as false, but a present value that is not a
                // boolean, such as the text "true", refuses the citation.
                if (!absent && !v->is_boolean()) return std::nullopt;
                *flags[flag++] = !absent && v->get<bool>();
                break;
            default:
                if (!absent) {
                    if (!v->is_string()) return std::nullopt;
                    *optional_texts[optional] = v->get<std::string>();
                }
                // Moves on even when the text is absent, otherwise later texts would land in the
                // wrong field. With caseNo missing the cursor still goes from 2 to 3, so localPath
                // is stored in local_path.
                ++optional;
        }
    }
    return c;
}

// Builds the display from one record: delivery findings first, then the arguments, then a preview
// of the result, and last the outcome and times. The tool name decides which result keys are
// looked at, so a key that belongs to another tool is ignored even if present.
ToolExecutionDisplay build_tool_display(const ToolExecutionRecord& record) {
    const std::string& tool = record.tool_name;
    // A result that is not a JSON object is treated as no result, which leaves the preview unset.
    const Json* result = record.result && record.result->is_object() ? &*record.result : nullptr;
    ToolExecutionDisplay d;

    if (const Json* list = member(result, "delivery_gate_findings"); list && list->is_array()) {
        for (const Json& e : *list) {
            // The dispatcher writes only well-formed findings; anything else is
            // left out rather than shown half-formed.
            const std::string* code = json_text(member(e, "code"));
            const std::string* detail = json_text(member(e, "detail"));
            if (!code || !detail || core::is_blank(*code) || core::is_blank(*detail)) continue;
            d.delivery_gate_findings.push_back({*code, *detail});
        }
    }

    d.args = build_args(tool, record.args ? &*record.args : nullptr);

    if (result) {
        agent_store::ToolExecutionPreview p;
        // Kept outside the preview until the end, because it can come from the result itself or be
        // set below when a list is cut.
        bool truncated = is_true(member(result, "truncated"));
        p.count = non_negative_integer(member(result, "count"));
        p.status = display_text(member(result, "status"));
        p.law = display_text(member(result, "law"));
        p.article = display_text(member(result, "article"));
        // A count of zero is left out here, whereas count above may be zero.
        p.replaced_count = positive_integer(member(result, "replaced_count"));
        if (is_document_write_tool(tool)) {
            if (const std::string* s = json_text(member(result, "written_document_id")); s && display_slug(*s)) {
                p.written_document_id = *s;
            }
        }
        if (tool == "drafting_export_word") {
            // File name and location must pass both redaction and the relative path check. Each is
            // tested separately, so one being refused does not hide the other.
            if (auto t = redacted_text(member(result, "file_name"), 200); t && safe_relative_path(*t, 200)) {
                p.file_name = *t;
            }
            if (auto t = redacted_text(member(result, "relative_location"), 512); t && safe_relative_path(*t, 512)) {
                p.relative_location = *t;
            }
            p.template_name = redacted_text(member(result, "template"), 64);
            if (const std::string* s = json_text(member(result, "document_id")); s && display_slug(*s)) {
                p.document_id = *s;
            }
            p.overwritten = is_true(member(result, "overwritten"));
        }
        if (const Json* list = member(result, "results"); list && list->is_array()) {
            for (const Json& e : *list) {
                if (!e.is_object()) continue;
                auto url = public_link_url(tool, member(e, "url"));
                if (!url) continue;
                // Repeated addresses are dropped before the limit is tested, so an eleventh entry
                // that repeats an earlier one does not mark the preview as truncated. The first
                // entry for an address wins.
                if (std::any_of(p.results.begin(), p.results.end(), [&](const auto& k) { return k.url == *url; }))
                    continue;
                if (p.results.size() == 10) {
                    truncated = true;
                    break;
                }
                agent_store::ToolExecutionPublicLink link;
                link.url = *url;
                link.title = redacted_display_text(member(e, "title")).value_or(*url);
                if (is_cloud_browser(tool)) {
                    // For the cloud browser a title can itself be an address, so it goes through
                    // the same link rule as the url and falls back to the accepted url. The rule
                    // takes a JSON value, hence the temporary.
                    if (parses_as_absolute_url(link.title)) {
                        Json title_json = link.title;
                        link.title = public_link_url(tool, &title_json).value_or(link.url);
                    }
                } else {
                    link.snippet = redacted_display_text(member(e, "snippet"));
                }
                link.published_at = redacted_display_text(member(e, "published_at"));
                p.results.push_back(std::move(link));
            }
        }
        if (const Json* list = member(result, "laws"); list && list->is_array()) {
            // Law tools may show 30 hits and other tools 10. As with the links, duplicates are
            // skipped before the limit is tested, so only a new hit beyond it sets truncated.
            const size_t limit = is_law_tool(tool) ? 30 : 10;
            for (const Json& e : *list) {
                auto hit = law_hit(e);
                if (!hit) continue;
                if (std::find(p.laws.begin(), p.laws.end(), *hit) != p.laws.end()) continue;
                if (p.laws.size() == limit) {
                    truncated = true;
                    break;
                }
                p.laws.push_back(std::move(*hit));
            }
        }
        if (tool == "search_local_kb") {
            if (const Json* list = member(result, "kb_hits"); list && list->is_array()) {
                for (const Json& e : *list) {
                    // Stops at ten hits without setting truncated, unlike the link and law lists
                    // above.
                    if (p.kb_hits.size() == 10) break;
                    if (auto h = parse_kb_hit(e)) p.kb_hits.push_back(std::move(*h));
                }
            }
        }
        p.document_read = parse_document_read(tool, member(result, "citation"));
        if (const Json* dc = member(result, "detail_citation")) p.detail_citation = parse_detail_citation(*dc);
        p.retrieval_source = display_code_in(member(result, "retrieval_source"), {"cache", "external", "local_file"});
        p.yuandian_unavailable = is_true(member(result, "yuandian_unavailable"));
        p.entity_unresolved = is_true(member(result, "entity_unresolved"));
        p.source = legal_data_source_code(member(result, "source"));
        p.provider = legal_data_source_code(member(result, "provider"));
        p.fallback_reason = display_code(member(result, "fallback_reason"));
        {
            const std::string* status = json_text(member(result, "status"));
            const std::string* reason = json_text(member(result, "reason_code"));
            // The reason code and the estimated credits are shown only for an authorization
            // request with one of these three reasons; any other pairing leaves both unset at this
            // point.
            if (status && *status == "authorization_required" && reason &&
                one_of(*reason, {"credit_confirmation", "credit_declined", "credit_confirmation_next_turn"})) {
                p.reason_code = *reason;
                if (auto credits = non_negative_integer(member(result, "estimatedCredits"));
                    credits && *credits <= 0xFFFFFFFFll) {
                    p.estimated_credits = static_cast<uint32_t>(*credits);
                }
            }
        }
        if (is_law_tool(tool)) {
            p.validity = display_code(member(result, "validity"));
            p.data_version = redacted_text(member(result, "data_version"), 64);
            p.cutoff = redacted_text(member(result, "cutoff"), 64);
            p.version_warning = is_true(member(result, "version_warning"));
            p.law_source = display_code_in(member(result, "law_source"), {"nas"});
        }
        if (tool == "law_db_search" || tool == "law_semantic_search") {
            p.match_level = display_code(member(result, "match_level"));
        }
        if (tool == "law_semantic_search") {
            if (const Json* list = member(result, "unresolved"); list && list->is_array()) {
                for (const Json& e : *list) {
                    if (p.unresolved.size() == 20) break;
                    if (auto h = parse_unresolved_law(e)) p.unresolved.push_back(std::move(*h));
                }
            }
        }
        if (tool == "law_db_get_articles") {
            // More than 30 entries drops the whole list instead of cutting it, unlike the other
            // lists here.
            if (const Json* list = member(result, "detail_citations"); list && list->is_array() && list->size() <= 30) {
                for (const Json& e : *list)
                    if (auto c = parse_detail_citation(e)) p.detail_citations.push_back(std::move(*c));
            }
            if (const Json* list = member(result, "missing_numbers"); list && list->is_array()) {
                // Only positive numbers are kept, up to 30; other entries are skipped without
                // taking a place.
                for (const Json& e : *list) {
                    if (p.missing_numbers.size() == 30) break;
                    if (auto n = positive_integer(&e)) p.missing_numbers.push_back(*n);
                }
            }
        }
        if (one_of(tool, {"law_db_get_articles", "law_db_verify", "law_db_get_article"})) {
            if (const Json* list = member(result, "law_name_notes"); list && list->is_array()) {
                for (const Json& e : *list) {
                    if (p.law_name_notes.size() == 30) break;
                    if (auto n = parse_law_name_note(e)) p.law_name_notes.push_back(std::move(*n));
                }
            }
        }
        if (tool == "enforcement_person_lookup") {
            // Replaces whatever the authorization step above stored, even with nothing, so this
            // block has to stay after it.
            p.reason_code = display_code(member(result, "reason_code"));
            p.count = non_negative_integer(member(result, "count"));
            // The location is shown only when it is a safe relative path of at most 512, the same
            // test the Word export applies after its redaction.
            if (auto t = trimmed_text(member(result, "relative_location"), 512); t && safe_relative_path(*t, 512))
                p.relative_location = *t;
            if (const Json* list = member(result, "lookup_people"); list && list->is_array()) {
                for (const Json& e : *list) {
                    if (p.lookup_people.size() == 3) break;
                    if (auto person = parse_lookup_person(e)) p.lookup_people.push_back(std::move(*person));
                }
            }
        }
        if (tool == "get_case_detail") {
            p.procedure = redacted_text(member(result, "procedure"), 40);
            p.court = redacted_text(member(result, "court"), 120);
            p.judgment_date = redacted_text(member(result, "judgment_date"), 40);
            p.gist = redacted_text(member(result, "gist"), 400);
            p.gist_field = display_code_in(member(result, "gist_field"), {"zyjd", "ayjd", "fxgc"});
        }
        // A result with nothing to show has no preview, unless it was cut.
        if (has_content(p) || truncated) {
            // Copied in only after has_content has looked at the rest, so the condition above
            // names truncated on its own. A cut result with no other content still gets a preview.
            p.truncated = truncated;
            d.result_preview = std::move(p);
        }
    }

    d.kb_hit = record.kb_hit;
    d.credits_used = record.credits_used;
    d.success = record.success;
    if (record.error) d.error_short = failure_display_text(*record.error);
    // The trace counts the findings that were kept, not the raw entries, and is missing altogether
    // when none were.
    if (!d.delivery_gate_findings.empty()) {
        d.delivery_gate_trace = agent_store::DeliveryGateTraceSummary{
            static_cast<uint32_t>(d.delivery_gate_findings.size())};
    }
    // Negative start times become 0, and the finish is never earlier than the start: started 1000
    // and finished 400 gives 1000 for both, so a duration worked out from them cannot be negative.
    d.started_at_ms = std::max<int64_t>(record.started_at_ms, 0);
    d.finished_at_ms = std::max(record.finished_at_ms, d.started_at_ms);
    return d;
}

Json tool_display_to_json(const ToolExecutionDisplay& d) { return agent_store::tool_execution_display_to_json(d); }

ToolExecutionDisplay compact_tool_display(const ToolExecutionDisplay& display) {
    return agent_store::summarize_tool_display(display);
}

}  // namespace qm::run_control
