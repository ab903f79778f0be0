/*
 * Turns database rows into records that state their validity on a given day, then reduces them to
 * search hits and short excerpts. A row passes through article_record_from_row, where
 * article_status settles one status word; label, warning, usability and rank all follow from that
 * word. search_hit_from_row builds on the record, and search_hit_excerpt builds on the hit. The
 * functions share no mutable state, and the reference day is passed in, so one day can be used for
 * a whole result. Text limits count characters and not bytes, since the texts are Chinese in
 * UTF-8.
 */
#include "law/law_db/records.h"

#include <cmath>
#include <map>
#include <set>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "law/law_db/law_db_internal.h"
#include "law/law_db/records_codec_internal.h"

namespace qm::law_db {

namespace {

using namespace internal;

// Returns a position in characters, not bytes. An empty term finds nothing, and the size check up
// front rules out terms longer than the text.
std::optional<size_t> find_chars(const std::vector<std::string_view>& text, const std::vector<std::string_view>& term) {
    if (term.empty() || term.size() > text.size()) return std::nullopt;
    for (size_t i = 0; i + term.size() <= text.size(); ++i) {
        if (std::equal(term.begin(), term.end(), text.begin() + static_cast<std::ptrdiff_t>(i))) return i;
    }
    return std::nullopt;
}

// The range is half open, and an end beyond the last character is simply clipped.
std::string join_chars(const std::vector<std::string_view>& chars, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to && i < chars.size(); ++i) out += chars[i];
    return out;
}

// The returned words are views into the text, so they are valid only as long as it is.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    size_t start = 0;
    bool in_word = false;
    // The loop runs one step past the last byte and treats that position as a space. Without it,
    // the final word of "ab cd" would never be pushed.
    for (size_t pos = 0; pos <= text.size();) {
        const auto step = pos < text.size() ? core::decode_utf8_at(text, pos) : core::Utf8Step{};
        const bool space = pos == text.size() || core::is_unicode_whitespace(step.scalar);
        if (space && in_word) words.push_back(text.substr(start, pos - start));
        if (!space && !in_word) start = pos;
        in_word = !space;
        if (pos == text.size()) break;
        // A step of length 0 still advances one byte, otherwise the loop would never end.
        pos += step.length == 0 ? 1 : step.length;
    }
    return words;
}


}  // namespace

std::string today_local() { return core::format_local_date(std::chrono::system_clock::now()); }

// Repealed or superseded outranks pending, whichever of the two stored words says so. A missing
// article status counts as effective, and so does a word that matches none of the cases.
std::string article_status(const OptText& article, const OptText& version, const OptText& effective_date,
                           std::string_view today) {
    const std::string a = article.value_or(std::string(kEffective));
    const std::string v = version.value_or("");
    if (a == "repealed" || v == "superseded") return std::string(kRepealed);
    if (a == "pending" || v == "pending") {
        if (!effective_date || effective_date->empty()) return std::string(kPending);
        // Dates in year-month-day form sort as text in calendar order, so a string comparison is
        // enough. The day itself counts: a pending article whose date equals today is already
        // effective.
        return *effective_date <= today ? std::string(kEffective) : std::string(kPending);
    }
    return std::string(kEffective);
}

std::string article_status_label(std::string_view status) {
    if (status == kEffective) return "现行有效";
    if (status == kPending) return "已公布未生效";
    return "已废止或被新版取代";
}

int status_rank(std::string_view status) { return status == kEffective ? 0 : status == kPending ? 1 : 2; }

ArticleRecord article_record_from_row(const LawRow& row, std::string_view today) {
    ArticleRecord r;
    r.id = row_int(row, "id").value_or(0);
    r.version_id = row_int(row, "version_id");
    r.article_number_num = row_int(row, "article_number_num").value_or(0);
    r.law_name = row_text(row, "law_name").value_or("");
    r.law_type = row_text(row, "law_type_label");
    r.article_number = row_text(row, "article_number").value_or("");
    r.article_suffix = row_text(row, "article_suffix").value_or("");
    r.chapter = row_text(row, "chapter");
    r.content = row_raw_text(row, "content").value_or("");
    r.publish_date = row_text(row, "publish_date");
    r.effective_date = row_text(row, "effective_date");
    r.repeal_date = row_text(row, "repeal_date");
    r.repeal_reason = row_text(row, "repeal_reason");
    r.replaced_by = row_text(row, "replaced_by");
    // The effective date has to be filled in before this call, because a pending article's status
    // depends on it. What follows uses the computed status and not the stored word, so label,
    // usability and warning cannot disagree.
    r.status = article_status(row_text(row, "status"), row_text(row, "version_status"), r.effective_date, today);
    r.status_label = article_status_label(r.status);
    r.usable_as_current_authority = r.status == kEffective;
    // An effective article gets no warning. The other two sentences name a date only if the row
    // has one.
    if (r.status == kRepealed) {
        r.warning = r.repeal_date
                        ? "该条文所在版本已于 " + *r.repeal_date + " 废止或被新版取代，不得作为现行依据引用；仅供行为时法 / 历史研究"
                        : std::string("该条文所在版本已废止或被新版取代，不得作为现行依据引用；仅供行为时法 / 历史研究");
    } else if (r.status == kPending) {
        r.warning = r.effective_date ? "该条文已公布但尚未生效，" + *r.effective_date + " 起施行，不得作为现行有效依据引用"
                                     : std::string("该条文已公布但尚未生效，不得作为现行有效依据引用");
    }
    return r;
}

std::string repealed_only_note(const ArticleRecord& version, bool law_has_current_version) {
    std::string reason_part;
    if (version.repeal_reason) {
        std::string core = *version.repeal_reason;
        const std::string_view r = *version.repeal_reason;
        // The offsets are UTF-8 bytes: 3 for 被 and 6 for 废止. "被民法典废止" has 18 bytes, so 18 - 3 - 6
        // = 9 are kept, which is 民法典. Testing the prefix first guarantees at least 3 bytes, so the
        // unsigned subtraction cannot wrap.
        if (r.starts_with("被") && r.size() - 3 >= 6 && r.ends_with("废止")) {
            core = std::string(r.substr(3, r.size() - 3 - 6));
        }
        reason_part = "，依据：" + core;
    }
    const std::string date_part = version.repeal_date ? "于 " + *version.repeal_date + " " : "";
    if (law_has_current_version) {
        return "该条文只存在于已" + date_part + "被新版取代的旧版本" + reason_part + "；现行版本里没有对应条文，不得作为现行依据引用";
    }
    return "该法规已" + date_part + "废止" + reason_part + "，不得作为现行依据引用";
}

// ---------------------------------------------------------------- hits

double round_score(double value) { return std::round(value * 10000.0) / 10000.0; }

SearchHit search_hit_from_row(const LawRow& row, std::string_view today, std::optional<double> score) {
    ArticleRecord r = article_record_from_row(row, today);
    SearchHit h;
    h.law_name = std::move(r.law_name);
    h.law_type = std::move(r.law_type);
    h.article_number = std::move(r.article_number);
    h.article_suffix = std::move(r.article_suffix);
    h.chapter = std::move(r.chapter);
    // Exactly 800 characters still pass whole. The prefix is taken by character, so no multi-byte
    // character is split. The score is stored as given, without rounding.
    if (core::count_scalars(r.content) > 800) {
        h.content = std::string(core::prefix_scalars(r.content, 800));
        h.content_truncated = true;
    } else {
        h.content = std::move(r.content);
    }
    h.status = std::move(r.status);
    h.status_label = std::move(r.status_label);
    h.usable_as_current_authority = r.usable_as_current_authority;
    h.effective_date = std::move(r.effective_date);
    h.publish_date = std::move(r.publish_date);
    h.repeal_date = std::move(r.repeal_date);
    h.replaced_by = std::move(r.replaced_by);
    h.warning = std::move(r.warning);
    h.score = score;
    return h;
}

// Two passes are needed because a better version may come after a worse one. With ranks 2, 0, 0
// for one article, the first pass records 0 and the second keeps the middle hit. The date is not
// part of the key, so versions of an article merge, and the survivors stay in input order.
std::vector<SearchHit> dedupe_search_hits(std::vector<SearchHit> hits) {
    using Key = std::tuple<std::string, std::string, std::string>;
    std::map<Key, int> best;
    for (const auto& h : hits) {
        const Key k{h.law_name, h.article_number, h.article_suffix};
        const int rank = status_rank(h.status);
        auto [it, fresh] = best.emplace(k, rank);
        if (!fresh) it->second = std::min(it->second, rank);
    }
    std::set<Key> kept;
    std::vector<SearchHit> out;
    for (auto& h : hits) {
        // The key holds copies of the strings, so it stays usable after the hit has been moved
        // out.
        const Key k{h.law_name, h.article_number, h.article_suffix};
        if (status_rank(h.status) != best[k] || kept.contains(k)) continue;
        kept.insert(k);
        out.push_back(std::move(h));
    }
    return out;
}

// Blank text gives no snippet, and up to 120 characters are returned whole. Longer text is cut
// around the whole term or, failing that, around the first of its words that occurs.
std::optional<std::string> law_snippet(std::string_view text, const std::optional<std::string>& term) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    if (t.empty()) return std::nullopt;
    const auto chars = chars_of(t);
    if (chars.size() <= 120) return std::string(t);
    std::optional<size_t> at;
    size_t length = 0;
    if (term) {
        const std::string_view q = core::trim_unicode_whitespace(*term);
        const auto whole = chars_of(q);
        if ((at = find_chars(chars, whole))) {
            length = whole.size();
        } else {
            for (auto word : words_of(q)) {
                const auto w = chars_of(word);
                // Single characters are skipped, since they would match almost anywhere in a
                // Chinese text.
                if (w.size() < 2) continue;
                if ((at = find_chars(chars, w))) {
                    length = w.size();
                    break;
                }
            }
        }
    }
    // Without a match the head is shown: 119 characters and the ellipsis make 120.
    if (!at) return join_chars(chars, 0, 119) + "…";
    constexpr size_t kWindow = 118;
    // The window of 118 leaves room for an ellipsis on both sides. For a 4-character match at 200
    // in 300 characters, lead is 57 and the window runs from 143 to 261.
    const size_t lead = length >= kWindow ? 0 : (kWindow - length) / 2;
    size_t start = *at > lead ? *at - lead : 0;
    // A match near the end moves the window back so that it stays full: at 290 of 300, start drops
    // from 233 to 182. The text is longer than 120 here, so the subtraction cannot wrap.
    start = std::min(start, chars.size() - kWindow);
    const size_t end = start + kWindow;
    std::string out;
    if (start > 0) out += "…";
    out += join_chars(chars, start, end);
    if (end < chars.size()) out += "…";
    return out;
}

SearchHitExcerpt search_hit_excerpt(const SearchHit& hit, const std::optional<std::string>& term) {
    SearchHitExcerpt e;
    e.law_name = hit.law_name;
    e.article_number = hit.article_number;
    e.article_suffix = hit.article_suffix;
    e.effective_date = hit.effective_date;
    e.status = hit.status;
    e.status_label = hit.status_label;
    e.law_type = hit.law_type;
    e.excerpt = law_snippet(hit.content, term);
    // The 120 is the limit that law_snippet uses for uncut text, so the two have to change
    // together.
    e.excerpt_truncated = hit.content_truncated || core::count_scalars(hit.content) > 120;
    e.score = hit.score;
    return e;
}

// ---------------------------------------------------------------- JSON

core::Json article_record_json(const ArticleRecord& r) {
    return core::encode_json(r);
}

core::Json article_identity_json(const ArticleIdentity& i) {
    return core::encode_json(i);
}

core::Json search_hit_json(const SearchHit& h) {
    return core::encode_json(h);
}

core::Json search_hit_excerpt_json(const SearchHitExcerpt& e) {
    return core::encode_json(e);
}

}  // namespace qm::law_db
