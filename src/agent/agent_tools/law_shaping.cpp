// Previews of the law-database tools and of legal-data law answers: bounded
// lists of law items, each marked usable or not as current authority, the
// law source's version notice, the citation receipts, and the notes on law
// names that were substituted, not found or only matched candidates.
// Nothing here fails: unusable members are left out.
#include <algorithm>
#include <limits>

#include "agent/agent_tools/law_shaping.h"
#include "agent/agent_tools/shaping.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"
#include "law/law_db/records.h"

namespace qm::agent_tools {

using core::Json;

namespace {

// Turns one tool result into the compact preview object shown for it. shape_law_tool_result picks
// a builder by tool name. The library builders first require their main member ("hits", "results",
// "found" or "articles") and give none without it; then they copy the source notice, shape single
// records and add law-name notes. The legal-data tools have no fixed layout, so their answers are
// searched recursively for article objects instead. No state is shared: previews, item lists and
// note lists are passed along by reference. The finished preview goes through sorted_json before
// it is returned.
constexpr size_t kListCap = 30;

std::optional<std::string> trimmed(const Json& object, std::string_view key, size_t max_chars) {
    return json_trimmed_text(core::json_member(object, key), max_chars);
}

// Only a literal JSON true counts; a missing member, the text "true" or the number 1 are all taken
// as false.
bool is_json_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The unsigned case must be tested first, because is_number_integer is also true for unsigned
// values. A number above the int64 maximum, such as 9223372036854775808, gives none rather than
// wrapping to a negative one.
std::optional<int64_t> signed_integer(const Json* v) {
    if (!v) return std::nullopt;
    if (v->is_number_unsigned()) {
        const uint64_t n = v->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (v->is_number_integer()) return v->get<int64_t>();
    return std::nullopt;
}

// Splits the text into one view per character. The views point into `text`, so it must outlive
// them.
std::vector<std::string_view> chars_of(std::string_view text) {
    std::vector<std::string_view> out;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A decoding step of length 0 is taken as one byte, so the loop still moves forward and
        // ends.
        const size_t len = step.length == 0 ? 1 : step.length;
        out.push_back(text.substr(pos, len));
        pos += len;
    }
    return out;
}

// Joins the half-open range [from, to); an end beyond the last character is cut back to it.
std::string join_chars(const std::vector<std::string_view>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
    return out;
}

// With snippet, the excerpt is a short extract and is left out when there is none; with full, it
// is up to 1200 characters and is written as null when there is no text.
enum class ExcerptMode { snippet, full };

// Both a law name and an article label are required; without either the record gives no item and
// the callers skip it. `query` matters in snippet mode only.
std::optional<Json> law_article_item(const Json& record, ExcerptMode mode, const std::optional<std::string>& query) {
    auto law = trimmed(record, "law_name", 200);
    if (!law) return std::nullopt;
    auto article = law_article_label(record);
    if (!article) return std::nullopt;
    Json item = Json::object();
    item["article"] = *article;
    if (auto date = trimmed(record, "effective_date", 20)) item["effective_date"] = *date;
    const Json* content = core::json_member(record, "content");
    if (mode == ExcerptMode::snippet) {
        if (content && content->is_string()) {
            if (auto s = law_snippet(content->get_ref<const std::string&>(), query)) item["excerpt"] = *s;
        }
    } else {
        auto full = json_trimmed_text(content, 1200);
        item["excerpt"] = full ? Json(*full) : Json(nullptr);
    }
    item["law"] = *law;
    // Currency has to be stated: a record without the flag, or with anything but true in it, is
    // marked non-current.
    item["non_current"] = !is_json_true(core::json_member(record, "usable_as_current_authority"));
    if (auto validity = json_code_field(record, "status")) item["validity"] = *validity;
    return item;
}

// Unlike a search hit, a verified item takes its currency from the verdict, and its article is the
// number alone, without the suffix that law_article_label would add.
std::optional<Json> law_verify_item(const Json& item) {
    auto verdict = json_code_field(item, "verdict");
    if (!verdict) return std::nullopt;
    auto law = trimmed(item, "law_name", 200);
    if (!law) return std::nullopt;
    auto article = trimmed(item, "article_number", 60);
    if (!article) return std::nullopt;
    Json out = Json::object();
    out["article"] = *article;
    if (auto date = trimmed(item, "effective_date", 20)) out["effective_date"] = *date;
    out["law"] = *law;
    // Just these two verdicts mark the item as non-current; with another verdict it stays false,
    // and the verdict itself is passed on below.
    out["non_current"] = *verdict == "pending" || *verdict == "repealed";
    if (auto validity = json_code_field(item, "status")) out["validity"] = *validity;
    out["verdict"] = *verdict;
    return out;
}

// The entry names what was asked for, so it has neither an excerpt nor a currency mark.
std::optional<Json> law_unresolved_item(const Json& item) {
    auto law = trimmed(item, "law_name", 200);
    if (!law) return std::nullopt;
    auto article = law_article_label(item);
    if (!article) return std::nullopt;
    Json out = Json::object();
    out["article"] = *article;
    if (auto date = trimmed(item, "effective_date", 20)) out["effective_date"] = *date;
    out["law"] = *law;
    return out;
}

void copy_law_source_notice(const Json& result, Json& preview) {
    if (auto v = trimmed(result, "data_version", 64)) preview["data_version"] = *v;
    if (auto v = trimmed(result, "cutoff", 64)) preview["cutoff"] = *v;
    // The presence of the member sets the flag; its content is not carried into the preview.
    if (result.is_object() && result.contains("version_warning")) preview["version_warning"] = true;
    const Json* source = core::json_member(result, "source");
    // The source must match this text exactly; for another source "law_source" stays absent.
    if (source && source->is_string() && *source == "NAS 法条库") preview["law_source"] = "nas";
}

// An empty list leaves the key out, so a reader of the preview has to treat a missing list as
// empty.
void set_list(Json& preview, std::string_view key, Json list) {
    if (!list.empty()) preview[std::string(key)] = std::move(list);
}

// "count" and "truncated" describe the raw hits, while "laws" holds the usable ones. With 30 hits
// of which 2 lack a law name, count is 30, laws has 28 entries and truncated is false.
std::optional<Json> law_search(const Json& result, bool query_focus) {
    const Json* hits = core::json_member(result, "hits");
    if (!hits || !hits->is_array()) return std::nullopt;
    Json preview = Json::object();
    preview["count"] = hits->size();
    copy_law_source_notice(result, preview);
    if (auto level = json_code_field(result, "match_level")) preview["match_level"] = *level;
    std::optional<std::string> query;
    // The query serves as a search term for placing the excerpt and is not shown, so it is trimmed
    // but not shortened.
    if (query_focus) query = trimmed(result, "query", std::numeric_limits<size_t>::max());
    Json laws = Json::array();
    for (const auto& hit : *hits) {
        // The cap is on accepted items, so unusable hits use up no slot and later hits can still
        // fill the list.
        if (laws.size() == kListCap) break;
        if (auto item = law_article_item(hit, ExcerptMode::snippet, query)) laws.push_back(std::move(*item));
    }
    preview["truncated"] = hits->size() > kListCap;
    set_list(preview, "laws", std::move(laws));
    return preview;
}

// Builds on law_search without a query focus, so excerpts are not centred on the query. Unresolved
// entries go in a list of their own and do not raise "count".
std::optional<Json> law_semantic_search(const Json& result) {
    auto preview = law_search(result, false);
    if (!preview) return std::nullopt;
    if (const Json* unresolved = core::json_member(result, "unresolved"); unresolved && unresolved->is_array()) {
        Json items = Json::array();
        for (const auto& e : *unresolved) {
            if (items.size() == kListCap) break;
            if (auto item = law_unresolved_item(e)) items.push_back(std::move(*item));
        }
        set_list(*preview, "unresolved", std::move(items));
    }
    return preview;
}

std::optional<Json> law_verify(const Json& result) {
    const Json* results = core::json_member(result, "results");
    if (!results || !results->is_array()) return std::nullopt;
    Json preview = Json::object();
    preview["count"] = results->size();
    copy_law_source_notice(result, preview);
    Json laws = Json::array();
    Json notes = Json::array();
    for (const auto& e : *results) {
        // Only the item list stops at the cap. The loop has to go on, because results past it, or
        // without a usable item, may still have a law-name note to give.
        if (laws.size() < kListCap) {
            if (auto item = law_verify_item(e)) laws.push_back(std::move(*item));
        }
        // The article number goes along because one result set can cover many articles, and a note
        // should say which one it is about.
        collect_law_name_notes(e, trimmed(e, "article_number", 60), notes);
    }
    preview["truncated"] = results->size() > kListCap;
    set_list(preview, "laws", std::move(laws));
    attach_law_name_notes(preview, notes);
    return preview;
}

// "found" must be a boolean. When it is true the article must also be usable, or there is no
// preview at all; when it is false the preview says "not_found" with a count of 0.
std::optional<Json> law_get_article(const Json& result) {
    const Json* found = core::json_member(result, "found");
    if (!found || !found->is_boolean()) return std::nullopt;
    Json preview = Json::object();
    copy_law_source_notice(result, preview);
    if (found->get<bool>()) {
        const Json* article = core::json_member(result, "article");
        if (!article) return std::nullopt;
        if (const Json* receipt = core::json_member(result, "_quillmark_cite_receipt"))
            preview["detail_citation"] = *receipt;
        auto item = law_article_item(*article, ExcerptMode::full, std::nullopt);
        if (!item) return std::nullopt;
        // The validity is read here because the item is moved into the list on the next line.
        if (item->contains("validity")) preview["validity"] = (*item)["validity"];
        preview["laws"] = Json::array({std::move(*item)});
    } else {
        preview["count"] = 0;
        preview["status"] = "not_found";
    }
    Json notes = Json::array();
    // Runs for both outcomes, so a substituted law name is reported even when the article was
    // found.
    collect_law_name_notes(result, std::nullopt, notes);
    attach_law_name_notes(preview, notes);
    return preview;
}

// Builds one preview for several requested articles: those found are shaped, the others end up as
// numbers in "missing_numbers".
std::optional<Json> law_get_articles(const Json& result) {
    const Json* articles = core::json_member(result, "articles");
    if (!articles || !articles->is_array()) return std::nullopt;
    Json preview = Json::object();
    copy_law_source_notice(result, preview);
    // Holds pointers into `result`, which stays unchanged while they are in use.
    std::vector<const Json*> found;
    for (const auto& e : *articles) {
        if (e.is_object() && is_json_true(core::json_member(e, "found"))) found.push_back(&e);
    }
    // Counts the entries marked as found, including those whose article later turns out to be
    // unusable, so it can exceed the length of "laws".
    preview["count"] = found.size();
    if (found.empty()) preview["status"] = "not_found";
    preview["truncated"] = found.size() > kListCap;
    Json laws = Json::array();
    Json citations = Json::array();
    for (const Json* e : found) {
        if (laws.size() < kListCap) {
            if (const Json* article = core::json_member(*e, "article")) {
                if (auto item = law_article_item(*article, ExcerptMode::full, std::nullopt)) laws.push_back(std::move(*item));
            }
        }
        // Receipts are capped apart from the laws, and an entry may have one without the other.
        // The two lists therefore need not line up: equal positions do not mean the same article.
        if (citations.size() < kListCap) {
            if (const Json* receipt = core::json_member(*e, "_quillmark_cite_receipt");
                receipt && receipt->is_object()) {
                citations.push_back(*receipt);
            }
        }
    }
    set_list(preview, "laws", std::move(laws));
    set_list(preview, "detail_citations", std::move(citations));
    Json missing = Json::array();
    if (const Json* listed = core::json_member(result, "missing_numbers"); listed && listed->is_array()) {
        for (const auto& n : *listed) {
            if (!n.is_number_integer()) continue;
            // Zero, negative and oversized numbers are dropped, since article numbers start at 1.
            if (auto v = signed_integer(&n); v && *v > 0) missing.push_back(*v);
        }
    }
    // When the result lists no usable missing numbers, they are derived from the entries marked as
    // not found. A request for 「第八十二条」 adds 82.
    if (missing.empty()) {
        for (const auto& e : *articles) {
            const Json* f = core::json_member(e, "found");
            if (!f || !f->is_boolean() || f->get<bool>()) continue;
            const Json* requested = core::json_member(e, "requested_article");
            if (!requested || !requested->is_string()) continue;
            auto ref = parse_article_ref(requested->get_ref<const std::string&>());
            // This list holds bare numbers, so an article with a suffix is skipped: 「第八十二条之一」 as
            // 82 would name a different article.
            if (ref && ref->suffix.empty()) missing.push_back(static_cast<int64_t>(ref->number));
        }
    }
    if (missing.size() > kListCap) missing.erase(missing.begin() + kListCap, missing.end());
    set_list(preview, "missing_numbers", std::move(missing));
    Json notes = Json::array();
    collect_law_name_notes(result, std::nullopt, notes);
    attach_law_name_notes(preview, notes);
    return preview;
}

// The law title carries one bracketed version note, as "（2018年修正）".
bool law_title_has_version_note(std::string_view title) {
    // A title containing this word is rejected before its brackets are looked at.
    if (title.find("修正案") != std::string_view::npos) return false;
    size_t notes = 0;
    // Working on characters lets the full-width brackets, which take several bytes in UTF-8, be
    // compared as single units like the ASCII ones.
    const auto chars = chars_of(title);
    for (size_t i = 0; i < chars.size(); ++i) {
        if (chars[i] != "(" && chars[i] != "（") continue;
        size_t j = i + 1;
        while (j < chars.size() && chars[j] != ")" && chars[j] != "）") ++j;
        // A bracket that is never closed ends the scan; the notes counted so far still stand.
        if (j == chars.size()) break;
        const std::string inner = join_chars(chars, i + 1, j);
        // The text counts as a version note if it holds 修, 年 or an ASCII digit. （2018年修正） does,
        // （试行） does not.
        const bool version_like = inner.find("修") != std::string::npos || inner.find("年") != std::string::npos ||
                                  std::any_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (version_like) ++notes;
        // Goes on after the closing bracket, so an inner opening bracket is not counted again.
        i = j;
    }
    // Two version notes give false just as none does.
    return notes == 1;
}

// The order of the keys is their priority. A member that is not a string is passed over, but an
// empty string counts as found. The pointer refers into `object`.
const Json* first_text(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys) {
        const Json* v = core::json_member(object, key);
        if (v && v->is_string()) return v;
    }
    return nullptr;
}

}  // namespace

std::optional<std::string> law_snippet(std::string_view text, const std::optional<std::string>& term) {
    return law_db::law_snippet(text, term);
}

std::optional<ArticleRef> parse_article_ref(std::string_view text) {
    auto ref = law_db::parse_article_ref(text);
    // The check must come before the cast: 4294967296 would otherwise become article 0.
    if (!ref || ref->number > std::numeric_limits<uint32_t>::max()) return std::nullopt;
    return ArticleRef{static_cast<uint32_t>(ref->number), std::move(ref->suffix)};
}

// The suffix is optional, the number is not. With number "82" and suffix "之一" the label is "82之一".
std::optional<std::string> law_article_label(const Json& record) {
    auto number = trimmed(record, "article_number", 40);
    if (!number) return std::nullopt;
    return *number + trimmed(record, "article_suffix", 20).value_or("");
}

std::optional<Json> law_name_note_entry(const std::optional<std::string>& law, std::string_view status,
                                        const std::optional<std::string>& article) {
    if (!law) return std::nullopt;
    Json note = Json::object();
    if (article) note["article"] = *article;
    note["law"] = *law;
    note["status"] = std::string(status);
    return note;
}

// Without a status the note stays as it was. Otherwise the status is recorded, followed by the
// reason for an answer that was not fetched, or by the source, validity, date and text of one that
// was.
void merge_legal_data_fallback(Json& note, const Json& answer) {
    auto status = json_code_field(answer, "status");
    if (!status) return;
    note["yuandian"] = *status;
    if (*status != "fetched") {
        if (auto reason = trimmed(answer, "reason", 200)) note["yuandian_reason"] = *reason;
    } else {
        const Json* source = core::json_member(answer, "source");
        const Json* kind = core::json_member(answer, "source_kind");
        // Source texts are compared exactly; for one not listed here the note gets no
        // "yuandian_source".
        const auto is = [](const Json* v, std::string_view text) { return v && v->is_string() && *v == text; };
        if (is(source, "元典")) {
            note["yuandian_source"] = "external";
        } else if (is(source, "元典（本机缓存）")) {
            note["yuandian_source"] = "cache";
        } else if (is(source, "本机知识库（法规全文）")) {
            note["yuandian_source"] = is(kind, "收录原文") ? "local_collected" : is(kind, "来源卡") ? "local_card" : "local_file";
        }
        if (auto v = trimmed(answer, "validity", 40)) note["yuandian_validity"] = *v;
        if (auto v = trimmed(answer, "fetched_on", 10)) note["fetched_on"] = *v;
        if (auto v = trimmed(answer, "content", 1200)) note["excerpt"] = *v;
        // Replaces the law name already in the note with the one the answer was fetched under.
        if (auto v = trimmed(answer, "law_name", 200)) note["law"] = *v;
    }
    // Applies to every status. A single number wins over the list and replaces the note's article;
    // the list ["82", "83"] gives "82、83".
    if (auto number = trimmed(answer, "article_number", 60)) {
        note["article"] = *number;
    } else if (const Json* numbers = core::json_member(answer, "article_numbers"); numbers && numbers->is_array()) {
        std::string joined;
        size_t taken = 0;
        for (const auto& n : *numbers) {
            if (!n.is_string()) continue;
            if (taken == kListCap) break;
            if (taken > 0) joined += "、";
            joined += n.get_ref<const std::string&>();
            ++taken;
        }
        // If the list held no text, the article already in the note is kept.
        if (taken > 0) note["article"] = joined;
    }
}

// One result can add several notes: one for a substituted name and, independently, those for its
// name status. A status not handled here adds nothing.
void collect_law_name_notes(const Json& result, const std::optional<std::string>& article, Json& notes) {
    if (const Json* resolved = core::json_member(result, "resolved_as"); resolved && resolved->is_object()) {
        auto original = trimmed(*resolved, "original", 200);
        auto name = trimmed(*resolved, "law_name", 200);
        // Both names are needed, because the note says which name was replaced by which.
        if (original && name) {
            notes.push_back(Json{{"law", *original}, {"resolved_law", *name}, {"status", "resolved_as"}});
        }
    }
    auto status = json_code_field(result, "name_status");
    if (!status) return;
    if (*status == "law_not_in_library" || *status == "article_not_in_law") {
        // When the law is missing, the only name to show is the one asked for; when just the
        // article is missing, the law was identified and its own name is used.
        auto note = law_name_note_entry(
            trimmed(result, *status == "law_not_in_library" ? "name_original" : "law_name", 200), *status, article);
        if (!note) return;
        if (const Json* count = core::json_member(result, "law_article_count"); count && count->is_number_integer()) {
            if (auto n = signed_integer(count)) (*note)["article_count"] = *n;
        }
        const Json* fallback = core::json_member(result, "yuandian");
        // Each fallback answer gets its own note. An empty array does not enter here, so the plain
        // note is still added below.
        if (fallback && fallback->is_array() && !fallback->empty()) {
            size_t taken = 0;
            for (const auto& answer : *fallback) {
                if (taken++ == kListCap) break;
                // A fresh copy for each answer keeps the excerpt, reason or law name of one from
                // carrying over into the next.
                Json copy = *note;
                merge_legal_data_fallback(copy, answer);
                notes.push_back(sorted_json(copy));
            }
            return;
        }
        if (fallback && fallback->is_object()) merge_legal_data_fallback(*note, *fallback);
        notes.push_back(sorted_json(*note));
        return;
    }
    if (*status == "name_candidates") {
        auto note = law_name_note_entry(trimmed(result, "name_original", 200), *status, article);
        if (!note) return;
        // At most five names are kept, and the member is written even when the list is empty.
        Json candidates = Json::array();
        if (const Json* list = core::json_member(result, "name_candidates"); list && list->is_array()) {
            for (const auto& c : *list) {
                if (candidates.size() == 5) break;
                if (auto name = trimmed(c, "law_name", 200)) candidates.push_back(*name);
            }
        }
        (*note)["candidates"] = std::move(candidates);
        notes.push_back(sorted_json(*note));
    }
}

void attach_law_name_notes(Json& preview, const Json& notes) {
    if (!notes.is_array() || notes.empty()) return;
    Json kept = Json::array();
    for (const auto& n : notes) {
        if (kept.size() == kListCap) break;
        kept.push_back(n);
    }
    preview["law_name_notes"] = std::move(kept);
}

// An object with a text "fgmc" is taken as an article, then its members are searched too, so a
// parent comes before the articles nested in it. `items` is both the output and the stop signal:
// calls return once it holds 10. The caller passes an array, which may already have entries.
void collect_legal_data_law_articles(const Json& value, Json& items) {
    constexpr size_t kCap = 10;
    if (items.size() >= kCap) return;
    if (value.is_array()) {
        for (const auto& e : value) {
            if (items.size() >= kCap) return;
            collect_legal_data_law_articles(e, items);
        }
        return;
    }
    if (!value.is_object()) return;
    if (const Json* title = core::json_member(value, "fgmc"); title && title->is_string()) {
        Json item = Json::object();
        const Json* article = first_text(value, {"ftnum", "tid", "ft_num"});
        // Missing members are written as null here, not left out, so the comparison of items below
        // finds the same keys in each.
        item["article"] = article ? *article : Json(nullptr);
        const Json* content = core::json_member(value, "content");
        item["excerpt"] = content && content->is_string()
                              ? Json(std::string(core::prefix_scalars(content->get_ref<const std::string&>(), 1200)))
                              : Json(nullptr);
        item["law"] = *title;
        // The default is the reverse of the library records: with no validity information the
        // article counts as current. A false "valid" or one inactive validity text is enough to
        // change that.
        bool inactive = false;
        if (const Json* valid = core::json_member(value, "valid"); valid && valid->is_boolean() && !valid->get<bool>())
            inactive = true;
        for (const char* key : {"sxx", "validity"}) {
            const Json* v = core::json_member(value, key);
            if (v && v->is_string() && law_validity_is_inactive(v->get_ref<const std::string&>())) inactive = true;
        }
        item["non_current"] = inactive;
        const Json* id = core::json_member(value, "fgid");
        item["regulation_id"] = id && id->is_string() ? *id : Json(nullptr);
        // An explicit version comes first. A title with one version note gives null, as the title
        // already shows it; failing both, the first date found stands in for the version.
        if (const Json* version = first_text(value, {"version", "revision"})) {
            item["version"] = *version;
        } else if (law_title_has_version_note(title->get_ref<const std::string&>())) {
            item["version"] = nullptr;
        } else {
            const Json* date = first_text(value, {"fbrq", "publish_date", "publishDate"});
            item["version"] = date ? *date : Json(nullptr);
        }
        // Two articles are the same when law, article, version and regulation id agree. The
        // excerpt is not compared, so the first one found is kept even if a later one has other
        // text.
        const bool known = std::any_of(items.begin(), items.end(), [&](const Json& e) {
            return e["law"] == item["law"] && e["article"] == item["article"] && e["version"] == item["version"] &&
                   e["regulation_id"] == item["regulation_id"];
        });
        if (!known) items.push_back(std::move(item));
    }
    // Sorting the keys fixes the order of the walk, and with it which 10 articles are kept,
    // whatever order the members are stored in.
    std::vector<std::string> keys;
    for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys) {
        if (items.size() >= kCap) return;
        collect_legal_data_law_articles(value.at(key), items);
    }
}

// An unknown tool name gives none, as does a builder without its main member.
std::optional<Json> shape_law_tool_result(std::string_view tool_name, const Json& result) {
    std::optional<Json> preview;
    if (tool_name == "law_db_search") preview = law_search(result, true);
    else if (tool_name == "law_semantic_search") preview = law_semantic_search(result);
    else if (tool_name == "law_db_verify") preview = law_verify(result);
    else if (tool_name == "law_db_get_article") preview = law_get_article(result);
    else if (tool_name == "law_db_get_articles") preview = law_get_articles(result);
    else if (tool_name == "search_laws" || tool_name == "search_regulations" || tool_name == "law_vector_search") {
        Json items = Json::array();
        collect_legal_data_law_articles(result, items);
        if (items.empty()) return std::nullopt;
        // Read before the list is moved away. It says that the cap was reached, so an answer with
        // exactly 10 articles is also marked as truncated.
        const bool full = items.size() == 10;
        preview = Json{{"laws", std::move(items)}, {"truncated", full}};
    }
    if (!preview) return std::nullopt;
    return sorted_json(*preview);
}

// These are the eight names shape_law_tool_result handles; a tool added to one of the two has to
// be added to the other.
bool is_law_tool_name(std::string_view tool_name) {
    for (std::string_view n : {"law_db_search", "law_semantic_search", "law_db_verify", "law_db_get_article",
                               "law_db_get_articles", "search_laws", "search_regulations", "law_vector_search"}) {
        if (tool_name == n) return true;
    }
    return false;
}

}  // namespace qm::agent_tools
