/*
 * Finds the text of a law article when the caller wants more than the article library: first
 * through a local finder, then through a port that may charge credits. A lookup turns the name and
 * number into a fixed key and label, and ends in a JSON entry whose status tells what happened.
 * The state shared by lookups of one turn remembers tried articles, whole laws already held,
 * failures and a pending credit question, so later lookups can answer without another outside
 * call. The batch function runs the single lookup per article and merges the misses that share a
 * status and reason.
 */
#include "tools/law_db_tools/yuandian_fallback.h"

#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>

#include "tools/law_tools/article_numerals.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "law/law_db/parsers.h"
#include "tools/law_db_tools/law_db_frame.h"
#include "tools/law_db_tools/law_name_match.h"
#include "law/law_source/name_forms.h"

namespace qm::law_db_tools {

namespace {

// Goes on fetched entries whose text came through the port; local_kb_article_entry has its own
// wording, which points to local_path instead.
constexpr std::string_view kCitationNote =
    "这一条不是法条库里的，未签发可点开的引用；要引用请用 get_law_article 再取一次（命中本机缓存，不再外调）。";
constexpr std::string_view kSaveNote = "未保存到本机（知识库未配置或写入失败），下次还会外调。";
constexpr std::string_view kLocal = "本机知识库";
// Serves as a layer name and also as the exact source value of a freshly fetched article.
// yuandian_article_fallback compares source with it to decide whether to report saving, so the two
// uses must stay equal.
constexpr std::string_view kYuandian = "元典";

// A whole law kept for the rest of the turn, from which later articles are cut. credits is what
// that one fetch cost; zero makes whole_law_article_entry describe it as coming from the cache.
struct WholeLawRecord {
    std::string content;
    std::optional<std::string> returned_law_name, validity, fetched_on;
    std::uint32_t credits = 0;
    bool saved_locally = false;
};
// Why a whole law was rejected. With name_mismatch false, the rejection was for its validity
// status.
struct WholeLawFailure {
    bool name_mismatch = false;
    std::optional<std::string> returned_law_name, validity;
};
// state holds the reason_code as received, and estimate stays empty when no usable number came
// with it.
struct PendingCredit {
    std::string state;
    std::optional<std::uint64_t> estimate;
};

// Holds the replacement clock set by set_fallback_today_for_testing; while it is empty, today_utc8
// reads the system clock.
TodayText& today_hook() {
    static TodayText hook;
    return hook;
}

// Shifts UTC by eight hours before cutting to whole days, so the result does not depend on the
// machine's time zone. At 17:00 UTC the shifted time is 01:00, and the next day's date is
// returned.
std::string today_utc8() {
    if (today_hook()) return today_hook()();
    const auto now = std::chrono::system_clock::now() + std::chrono::hours(8);
    const std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(now)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return text;
}

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// The order of keys is the order of preference: the first one with usable text wins.
std::optional<std::string> first_text(const Json& object, std::initializer_list<std::string_view> keys) {
    for (auto key : keys)
        if (auto t = core::json_trimmed_text_member(object, key)) return t;
    return std::nullopt;
}

Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json status_entry(std::string_view status, std::string_view key, std::string_view label, std::string reason) {
    return Json{{"status", status}, {"in_library", false}, {"law_name", key}, {"article_number", label}, {"reason", reason}};
}

// Recognises only the three reason codes that concern credits. An authorization_required answer
// with another code gives nullopt, and the callers then treat it by their own later checks.
std::optional<PendingCredit> credit_authorization_state(const Json& answer) {
    if (core::json_trimmed_text_member(answer, "status") != "authorization_required") return std::nullopt;
    auto code = core::json_trimmed_text_member(answer, "reason_code");
    if (!code || (*code != "credit_confirmation" && *code != "credit_declined" && *code != "credit_confirmation_next_turn"))
        return std::nullopt;
    PendingCredit out{*code, std::nullopt};
    // A negative or non-integer estimate is dropped while the state is kept, so the question can
    // still be put, just without a figure.
    if (auto it = answer.find("estimatedCredits"); it != answer.end() && it->is_number_integer() && *it >= 0)
        out.estimate = it->get<std::uint64_t>();
    return out;
}

// The two decided states, declined and next turn, are worded first; the estimate appears in the
// reason only for a question still open. The estimatedCredits field is set whenever a number is
// known, whatever the state.
Json credit_confirmation_entry(const PendingCredit& p, std::string_view key, std::string_view label) {
    std::string reason;
    if (p.state == "credit_declined") {
        reason = "律师本轮选择不查元典，这一条没有转元典；本次没有外调。";
    } else if (p.state == "credit_confirmation_next_turn") {
        reason = "律师已确认，下一轮起可以转元典；本轮没有外调，请先用本机资料继续。";
    } else if (p.estimate) {
        reason = "本机法条库没有这条，转元典约需 " + std::to_string(*p.estimate) + " 积分，需律师在确认条里确认；本次没有外调。";
    } else {
        reason = "本机法条库没有这条，转元典要花积分，需律师在确认条里确认；本次没有外调。";
    }
    Json e = status_entry("needs_confirmation", key, label, reason);
    e["reason_code"] = p.state;
    if (p.estimate) e["estimatedCredits"] = *p.estimate;
    return e;
}

Json name_mismatch_entry(std::string_view key, std::string_view label, const std::string& returned) {
    Json e = status_entry("name_mismatch", key, label,
                          "元典返回的是《" + returned + "》，与请求的法名对不上，没有采用；请核对法名后用 get_law_article 单独取。");
    e["returned_law_name"] = returned;
    return e;
}

// Builds the entry for a law rejected as a whole, both on the first rejection and when a later
// article of the same law meets the stored failure.
Json whole_law_failure_entry(const WholeLawFailure& f, std::string_view key, std::string_view label) {
    if (f.name_mismatch) return name_mismatch_entry(key, label, f.returned_law_name.value_or(""));
    Json e = status_entry("validity_blocked", key, label,
                          "元典返回的这部法规时效状态为「" + f.validity.value_or("未标注") +
                              "」，已失效、废止或尚未生效，未取正文，不得作为现行依据。");
    if (f.returned_law_name) e["returned_law_name"] = *f.returned_law_name;
    if (f.validity) e["validity"] = *f.validity;
    return e;
}

// Both keys must already be in the entry, null when unknown: indexing a missing key on a mutable
// Json object would insert a null one.
void add_value_notes(Json& e) {
    if (e["validity"].is_null()) e["validity_note"] = "元典没有返回时效状态，请核对是否现行。";
    if (e["fetched_on"].is_null()) e["fetched_on_note"] = "本机没有记录取回日期，请核对。";
}

// this_call marks a law fetched by the current lookup, this_turn one reused from the turn state.
enum class WholeForm { this_call, this_turn };

// The source wording depends on when the law arrived. In the call that fetched it, credits
// separate a paid fetch from a cached copy. Later in the turn a saved law is presented as local
// knowledge base text, and an unsaved one still as fetched this turn, with the note that it was
// not saved.
Json whole_law_article_entry(const WholeLawRecord& r, std::string_view key, std::string_view label, std::string text,
                             WholeForm form) {
    Json e{{"status", "fetched"},
           {"in_library", false},
           {"law_name", key},
           {"article_number", label},
           {"returned_law_name", opt(r.returned_law_name)},
           {"validity", opt(r.validity)},
           {"fetched_on", opt(r.fetched_on)},
           {"content", std::move(text)},
           {"citation_note", kCitationNote}};
    auto saved_keys = [&] {
        e["saved_locally"] = r.saved_locally;
        if (!r.saved_locally) e["save_note"] = kSaveNote;
    };
    if (form == WholeForm::this_call) {
        e["layer"] = kYuandian;
        e["source"] = r.credits > 0 ? "元典（整部法规，本轮取回）" : "元典（本机缓存）";
        saved_keys();
    } else if (r.saved_locally) {
        e["layer"] = kLocal;
        e["source"] = "本机知识库（法规全文）";
    } else {
        e["layer"] = kYuandian;
        e["source"] = "元典（整部法规，本轮取回）";
        saved_keys();
    }
    add_value_notes(e);
    return e;
}

Json local_kb_article_entry(const LocalArticleHit& hit, std::string_view key, std::string_view label) {
    // Indexed by the numeric value of LocalSourceKind, so the order here must follow the
    // enumerators, and a new kind needs its own string.
    static constexpr std::string_view kKinds[] = {"法规全文", "元典缓存", "来源卡", "收录原文"};
    Json e{{"status", "fetched"},
           {"layer", kLocal},
           {"source", hit.kind == LocalSourceKind::yuandian_cache ? "元典（本机缓存）" : "本机知识库（法规全文）"},
           {"source_kind", kKinds[static_cast<int>(hit.kind)]},
           {"in_library", false},
           {"law_name", key},
           {"article_number", label},
           {"returned_law_name", hit.law_name},
           {"local_path", hit.local_path},
           {"validity", opt(hit.validity)},
           {"content", std::string(core::trim_unicode_whitespace(hit.content))},
           {"searched", Json::array({"法条库", kLocal})},
           {"citation_note", "这一条来自本机知识库，不是法条库里的，未签发可点开的引用；引用前请对照 local_path 的原文核对。"}};
    if (!hit.validity) e["validity_note"] = "知识库里这份原文没有写时效状态，请核对是否现行。";
    // These two kinds are material the lawyer collected or arranged, so the entry warns that it is
    // not the text of a regulation.
    if (hit.kind == LocalSourceKind::source_card || hit.kind == LocalSourceKind::captured_text)
        e["source_note"] = "出处是律师收录或整理的材料，不是法条库或元典的法规文本；作依据前请核对原文。";
    return e;
}

// ---------------------------------------------------------------- reading answers

struct ArticleRead {
    // kind tells which of the other members is filled: reason for unavailable, returned for
    // name_mismatch, pending for confirmation, entry for fetched.
    enum Kind { unavailable, name_mismatch, confirmation, fetched } kind = unavailable;
    std::string reason;
    std::string returned;
    PendingCredit pending;
    Json entry;
};

ArticleRead article_read(ArticleRead::Kind kind, std::string reason = {}) {
    ArticleRead out;
    out.kind = kind;
    out.reason = std::move(reason);
    return out;
}

std::string reason_or(const Json& answer, std::string_view fallback) {
    return "元典这次没取到：" + core::json_trimmed_text_member(answer, "reason").value_or(std::string(fallback));
}

// Sorts a single-article answer into one of the ArticleRead kinds. cached is passed only when the
// article was in the cache beforehand and the fetch was free; its date then becomes fetched_on.
// Credit questions are looked for before data, since such an answer carries no article to read.
ArticleRead read_article_answer(const PortAnswer& answer, std::string_view key, std::string_view label, bool strict,
                                const std::optional<CachedState>& cached) {
    auto parsed = core::parse_json(answer.text);
    if (!parsed) return article_read(ArticleRead::unavailable, "元典这次没取到：返回内容无法解析。");
    const Json& v = *parsed;
    if (auto p = credit_authorization_state(v)) {
        auto out = article_read(ArticleRead::confirmation);
        out.pending = *p;
        return out;
    }
    if (!v.is_object()) return article_read(ArticleRead::unavailable, "元典这次没取到：元典没有返回这一条的原文");
    if (auto u = v.find("yuandian_unavailable"); u != v.end() && u->is_boolean() && u->get<bool>())
        return article_read(ArticleRead::unavailable, reason_or(v, "元典没有返回结果"));
    auto d = v.find("data");
    // Content that is missing or blank counts as no article, so a fetched entry has text.
    if (d == v.end() || !d->is_object() || !core::json_trimmed_text_member(*d, "content"))
        return article_read(ArticleRead::unavailable, reason_or(v, "元典没有返回这一条的原文"));
    const Json& data = *d;
    const auto returned = core::json_trimmed_text_member(data, "fgmc");
    // An answer that names no law is accepted, with returned_law_name null; only a name that is
    // present and differs causes rejection.
    if (returned && !law_name_matches(key, *returned, strict)) {
        auto out = article_read(ArticleRead::name_mismatch);
        out.returned = *returned;
        return out;
    }
    std::string layer(kYuandian), source(kYuandian);
    Json fetched_on;
    // Picks the origin in order: a non-null local_source means knowledge base text with no known
    // date, a free answer known to be cached takes the cache date if there is one, and anything
    // else is dated today. A billed answer is therefore dated today even if a cached copy existed.
    if (auto ls = data.find("local_source"); ls != data.end() && !ls->is_null()) {
        layer = kLocal;
        source = "本机知识库（法规全文）";
        fetched_on = nullptr;
    } else if ((cached || answer.from_cache) && answer.credits == 0) {
        source = "元典（本机缓存）";
        fetched_on = cached && cached->date ? Json(*cached->date) : Json(nullptr);
    } else {
        fetched_on = today_utc8();
    }
    Json e{{"status", "fetched"},
           {"layer", layer},
           {"source", source},
           {"in_library", false},
           {"law_name", key},
           {"article_number", label},
           {"returned_law_name", opt(returned)},
           {"returned_article_number", opt(first_text(data, {"ftnum", "ft_num"}))},
           {"validity", opt(first_text(data, {"sxx", "validity"}))},
           {"fetched_on", fetched_on},
           {"content", *core::json_trimmed_text_member(data, "content")},
           {"citation_note", kCitationNote}};
    add_value_notes(e);
    ArticleRead out = article_read(ArticleRead::fetched);
    out.entry = std::move(e);
    return out;
}

// Only success fills record, and only the two rejections fill failure. The default, no_whole_body,
// means the answer held no usable full text, after which the caller goes on to the single article.
struct WholeRead {
    enum Kind { success, validity_blocked, name_mismatch, confirmation, authorization_required, no_whole_body, unavailable } kind = no_whole_body;
    std::string reason;
    PendingCredit pending;
    WholeLawFailure failure;
    WholeLawRecord record;
};

WholeRead whole_read(WholeRead::Kind kind, std::string reason = {}) {
    WholeRead out;
    out.kind = kind;
    out.reason = std::move(reason);
    return out;
}

// The order of checks decides the outcome: credit questions, then unavailability, other
// authorization demands, removal for validity, and last the name and body. Answers of an
// unexpected shape become no_whole_body, not an error, so the single-article route stays open.
WholeRead read_whole_law_answer(const std::expected<PortAnswer, std::string>& fetch, std::string_view key, bool strict) {
    if (!fetch) return whole_read(WholeRead::unavailable, "元典这次没取到：" + fetch.error());
    auto parsed = core::parse_json(fetch->text);
    if (!parsed) return whole_read(WholeRead::no_whole_body);
    const Json& v = *parsed;
    if (auto p = credit_authorization_state(v)) {
        auto out = whole_read(WholeRead::confirmation);
        out.pending = *p;
        return out;
    }
    if (!v.is_object()) return whole_read(WholeRead::no_whole_body);
    if (auto u = v.find("yuandian_unavailable"); (u != v.end() && u->is_boolean() && u->get<bool>()) ||
                                                 core::json_trimmed_text_member(v, "status") == "unavailable")
        return whole_read(WholeRead::unavailable, reason_or(v, "元典没有返回结果"));
    // Credit-related demands have already returned above, so this catches authorization for other
    // reasons.
    if (core::json_trimmed_text_member(v, "status") == "authorization_required")
        return whole_read(WholeRead::authorization_required);
    // Only the first removed item is read. This comes before data, so a law taken out by the
    // validity gate is reported with its status whatever data contains.
    const Json::json_pointer removed("/_quillmark_validity_gate/removed_items/0");
    if (v.contains(removed)) {
        const Json& item = v.at(removed);
        WholeRead out = whole_read(WholeRead::validity_blocked);
        out.failure.returned_law_name = core::json_trimmed_text_member(item, "fgmc");
        out.failure.validity = core::json_trimmed_text_member(item, "sxx");
        return out;
    }
    auto d = v.find("data");
    if (d == v.end() || !d->is_object()) return whole_read(WholeRead::no_whole_body);
    const auto returned = first_text(*d, {"fgmc", "title"});
    if (returned && !law_name_matches(key, *returned, strict)) {
        WholeRead out = whole_read(WholeRead::name_mismatch);
        out.failure.name_mismatch = true;
        out.failure.returned_law_name = returned;
        return out;
    }
    auto c = d->find("content");
    if (c == d->end() || !c->is_string()) return whole_read(WholeRead::no_whole_body);
    WholeRead out = whole_read(WholeRead::success);
    // Unlike a single article, the body is kept untrimmed and may even be empty; cutting an
    // article from it then decides whether it helps.
    out.record.content = c->get<std::string>();
    out.record.returned_law_name = returned;
    out.record.validity = first_text(*d, {"sxx", "validity"});
    out.record.credits = fetch->credits;
    return out;
}

std::optional<std::string> cut_article(const std::string& content, std::string_view label) {
    return law_tools::extract_article_from_fulltext(content, label);
}

}  // namespace

// The law strings used as keys here are the normalize_law_name form, not the display key put into
// entries. port and finder are set once at construction and read without the lock; the helpers
// lock nothing themselves and expect the caller to hold mutex.
struct YuandianTurnState {
    std::mutex mutex;
    std::optional<PendingCredit> pending_credit;
    // Laws that count toward the per-turn limit, each with its attempted labels. A set may be
    // empty: a whole-law fetch takes a place before any single article is tried.
    std::vector<std::pair<std::string, std::set<std::string>>> law_articles;
    std::vector<std::pair<std::string, WholeLawRecord>> whole_laws;
    std::vector<std::pair<std::string, WholeLawFailure>> whole_law_failures;
    std::set<std::string> laws_without_result, whole_law_tried;
    std::shared_ptr<YuandianFallbackPort> port;
    LocalArticleFinder finder;

    // The pointer leads into the vector, so adding or erasing a law entry can invalidate it; look
    // it up again after such a change.
    std::set<std::string>* find_law_articles(const std::string& law) {
        for (auto& [k, labels] : law_articles)
            if (k == law) return &labels;
        return nullptr;
    }
    const WholeLawRecord* find_whole_law(const std::string& law) const {
        for (const auto& [k, r] : whole_laws)
            if (k == law) return &r;
        return nullptr;
    }
    const WholeLawFailure* find_whole_law_failure(const std::string& law) const {
        for (const auto& [k, f] : whole_law_failures)
            if (k == law) return &f;
        return nullptr;
    }
    void add_law_entry(const std::string& law) {
        if (!find_law_articles(law)) law_articles.emplace_back(law, std::set<std::string>{});
    }
    void drop_law_entry_if_empty(const std::string& law) {
        std::erase_if(law_articles, [&](const auto& e) { return e.first == law && e.second.empty(); });
    }
    void record_article_attempt(const std::string& law, const std::string& label) {
        add_law_entry(law);
        find_law_articles(law)->insert(label);
    }
    // Undoes record_article_attempt. had_entry must be the state before recording, so that a place
    // held earlier, for example by a whole-law fetch, is not given up with the label.
    void release_article_attempt(const std::string& law, const std::string& label, bool had_entry) {
        if (auto* labels = find_law_articles(law)) labels->erase(label);
        if (!had_entry) drop_law_entry_if_empty(law);
    }
    // The limits of one more paid article of the law.
    std::optional<Json> limit_entry(const std::string& law, std::string_view key, const std::string& label) {
        if (auto* labels = find_law_articles(law)) {
            if (labels->contains(label))
                return status_entry("law_already_tried", key, label, "本轮已向元典取过这一条，不再重复取。");
            // Ten labels are allowed: with nine recorded the next passes, with ten it is refused.
            if (labels->size() > 9)
                return status_entry("limit_reached", key, label,
                                    "这部文件本轮自动转元典已到 10 条上限，这一条未取；需要请用 get_law_article 单独取。");
            return std::nullopt;
        }
        // Reached only for a law without an entry. With laws A, B and C recorded, D is refused,
        // while a further article of A is judged by its own labels above.
        if (law_articles.size() > 2)
            return status_entry("limit_reached", key, label,
                                "本轮自动转元典已到 3 部上限，这部未转；需要请用 get_law_article 单独取。");
        return std::nullopt;
    }
};

YuandianFallbackHandle::YuandianFallbackHandle(std::shared_ptr<YuandianFallbackPort> port, LocalArticleFinder finder)
    : state_(std::make_shared<YuandianTurnState>()) {
    state_->port = std::move(port);
    state_->finder = std::move(finder);
}

// Starts with empty state, so limits, failures and the pending question are forgotten, while the
// port and finder carry over.
YuandianFallbackHandle YuandianFallbackHandle::for_new_turn() const {
    return YuandianFallbackHandle(state_->port, state_->finder);
}

void set_fallback_today_for_testing(TodayText today) { today_hook() = std::move(today); }

// Makes spellings of one name equal: outer title marks and whitespace go, and half-width
// parentheses become full-width. For example, 《某法 (试行)》 becomes 某法（试行）.
std::string fallback_law_key(std::string_view law_name) {
    const std::string stripped = law_source::strip_book_title_marks(law_name);
    std::string out;
    for (core::Utf8Step s : core::Utf8Scalars(stripped)) {
        if (core::is_unicode_whitespace(s.scalar)) continue;
        if (s.scalar == U'(') out += "（";
        else if (s.scalar == U')') out += "）";
        else core::append_utf8(out, s.scalar);
    }
    return out;
}

std::optional<std::string> canonical_article_label(std::string_view article) {
    const auto ref = law_db::parse_article_ref(core::trim_unicode_whitespace(article));
    // The upper bound keeps the cast to 32 bits below from wrapping: 4294967297 would otherwise
    // turn into article 1.
    if (!ref || ref->number <= 0 || ref->number >= (std::int64_t{1} << 32)) return std::nullopt;
    return "第" + law_tools::to_chinese_numeral(static_cast<std::uint32_t>(ref->number)) + "条" + ref->suffix;
}

// The value call supplies null for a missing status, so the indexing that follows runs only when
// the key exists; on a const object it must.
bool is_needs_confirmation(const Json& entry) {
    return entry.is_object() && entry.value("status", Json()).is_string() && entry["status"] == "needs_confirmation";
}
bool is_fetched_entry(const Json& entry) {
    return entry.is_object() && entry.value("status", Json()).is_string() && entry["status"] == "fetched";
}

// Tries the cheapest sources first: local finder, results held this turn, the port's cache, the
// whole law, then the single article. Whatever an attempt teaches about the law is stored in the
// turn state. strict_name is handed on to the comparison of requested and returned names.
FallbackOutcome yuandian_article_fallback(const YuandianFallbackHandle& handle, const host_tools::ToolCallContext& context,
                                          std::string_view law_name, std::string_view article, bool strict_name) {
    YuandianTurnState& st = handle.state();
    const std::string key = fallback_law_key(law_name);
    const auto label_opt = canonical_article_label(article);
    if (!label_opt) return {status_entry("skipped", key, article, "条号无法解析，未转元典。"), 0};
    const std::string label = *label_opt;
    bool bad_char = false;
    for (core::Utf8Step s : core::Utf8Scalars(key)) bad_char = bad_char || s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F);
    // Length is counted in characters, not bytes: 80 Chinese characters pass although they take
    // 240 bytes in UTF-8. Control characters, including 0x7F to 0x9F, are refused with the same
    // reason.
    if (key.empty() || core::count_scalars(key) > 80 || bad_char)
        return {status_entry("skipped", key, label, "法名为空或过长，未转元典。"), 0};

    Json searched = Json::array({"法条库"});
    auto push_searched = [&](std::string_view layer) {
        for (const auto& s : searched)
            if (s == layer) return;
        searched.push_back(layer);
    };
    std::size_t ambiguous = 0;
    bool finder_available = false;
    if (st.finder) {
        // Passes the name both as written, without title marks, and in normalised form. This runs
        // before the lock is taken, so local lookups do not wait for a port call in progress.
        const LocalArticleLookup local = st.finder({law_source::strip_book_title_marks(law_name), key}, label);
        if (auto* hit = std::get_if<LocalArticleHit>(&local)) {
            log_line("[law-db-fallback] outcome=fetched layer=local_kb");
            return {local_kb_article_entry(*hit, key, label), 0};
        }
        // An unavailable finder is not listed as searched and also rules out the whole-law fetch
        // below. Differing local texts are not chosen between; their number is kept for the note.
        if (!std::holds_alternative<LocalFinderUnavailable>(local)) {
            finder_available = true;
            push_searched(kLocal);
            if (auto* a = std::get_if<LocalArticleAmbiguous>(&local)) ambiguous = a->texts;
        }
    }
    std::uint32_t credits = 0;
    // Captures by reference, so each return reports the layers searched and credits added up to
    // that moment.
    auto finish = [&](Json entry) -> FallbackOutcome {
        entry["searched"] = searched;
        if (ambiguous > 0)
            entry["local_kb_note"] = "本机知识库里这一条有 " + std::to_string(ambiguous) + " 份内容不同的原文，没有采用，请核对。";
        return {std::move(entry), credits};
    };
    if (!st.port) return finish(status_entry("unavailable", key, label, "本轮没有可用的元典通道，未转元典。"));
    YuandianFallbackPort& port = *st.port;

    // The same arguments serve the cache check, the fetch and the check after it, so all three
    // concern one article.
    const Json args{{"fgmc", key}, {"ftnum", label}};
    const std::string law = law_source::normalize_law_name(key);
    // Held until return, port calls included, so lookups on one state run one at a time and no
    // other can slip between a limit check and its record. The mutex is not recursive: the port
    // must not call back into this function with the same state.
    std::lock_guard lock(st.mutex);
    if (const auto* failure = st.find_whole_law_failure(law)) return finish(whole_law_failure_entry(*failure, key, label));
    if (st.laws_without_result.contains(law))
        return finish(status_entry("law_already_tried", key, label, "本轮已向元典取过这部文件且没有取到，不再重试。"));
    // If the held law does not yield this label, the lookup carries on to the single article.
    if (const auto* whole = st.find_whole_law(law)) {
        if (auto text = cut_article(whole->content, label)) {
            log_line("[law-db-fallback] outcome=fetched layer=whole_round");
            return finish(whole_law_article_entry(*whole, key, label, std::move(*text), WholeForm::this_turn));
        }
    }
    const CachedState cached = port.cached_article_date(args, context);
    if (!cached.cached) {
        // One open credit question stops uncached lookups for the rest of the turn, for other laws
        // too, so the lawyer is not asked again per article. A cached whole law is the exception.
        if (st.pending_credit && !port.cached_whole_law_date(key, context).cached)
            return finish(credit_confirmation_entry(*st.pending_credit, key, label));
        if (auto limited = st.limit_entry(law, key, label)) return finish(std::move(*limited));
        if (finder_available && port.supports_whole_law(context) && !st.find_whole_law(law) &&
            !st.whole_law_tried.contains(law)) {
            // Marked before the fetch, so a law gets one whole-law attempt per turn whatever comes
            // of it.
            st.whole_law_tried.insert(law);
            const CachedState held = port.cached_whole_law_date(key, context);
            bool added = false;
            // An uncached law takes one of the three places before the call; added remembers this
            // so that a free or unconfirmed fetch can give it back.
            if (!st.find_law_articles(law) && !held.cached) {
                st.add_law_entry(law);
                added = true;
            }
            push_searched(kYuandian);
            const auto fetch = port.fetch_whole_law(key, context);
            // A law believed cached took no place in advance; if the fetch was billed after all,
            // it takes one now.
            if (fetch && fetch->credits > 0 && !st.find_law_articles(law) && held.cached) st.add_law_entry(law);
            WholeRead read = read_whole_law_answer(fetch, key, strict_name);
            switch (read.kind) {
                case WholeRead::success: {
                    if (fetch->credits == 0 && added) st.drop_law_entry_if_empty(law);
                    // Asks the cache again after the fetch, because only this shows whether the
                    // text was really stored.
                    const CachedState now = port.cached_whole_law_date(key, context);
                    WholeLawRecord record = std::move(read.record);
                    record.saved_locally = now.cached;
                    // A free answer keeps the date the cache recorded, or none if there is no
                    // cached copy; a paid one is dated today.
                    record.fetched_on = record.credits == 0 ? (now.cached ? now.date : std::nullopt)
                                                            : std::optional<std::string>(today_utc8());
                    credits = add_credits(credits, record.credits);
                    st.whole_laws.emplace_back(law, record);
                    if (auto text = cut_article(record.content, label)) {
                        log_line("[law-db-fallback] outcome=fetched whole=1 credits=" + std::to_string(record.credits));
                        return finish(whole_law_article_entry(record, key, label, std::move(*text), WholeForm::this_call));
                    }
                    // The label was not found in the full text. The law stays in whole_laws, and
                    // its cost remains in credits, to which the single-article fetch adds its own.
                    break;
                }
                case WholeRead::validity_blocked:
                case WholeRead::name_mismatch:
                    log_line(read.kind == WholeRead::validity_blocked ? "[law-db-fallback] outcome=validity_blocked whole=1"
                                                                      : "[law-db-fallback] outcome=name_mismatch whole=1");
                    // Remembered so that other articles of this law get the same answer this turn
                    // without another call.
                    st.whole_law_failures.emplace_back(law, read.failure);
                    return finish(whole_law_failure_entry(read.failure, key, label));
                case WholeRead::confirmation:
                    log_line("[law-db-fallback] outcome=needs_confirmation whole=1");
                    // Nothing was fetched, so the place goes back, and the question is stored for
                    // later lookups.
                    if (added) st.drop_law_entry_if_empty(law);
                    st.pending_credit = read.pending;
                    return finish(credit_confirmation_entry(read.pending, key, label));
                case WholeRead::authorization_required:
                    log_line("[law-db-fallback] outcome=authorization_required whole=1");
                    // Not a credit question, so the single article is still tried.
                    break;
                case WholeRead::no_whole_body:
                    log_line("[law-db-fallback] outcome=no_whole_body");
                    break;
                case WholeRead::unavailable:
                    log_line("[law-db-fallback] outcome=unavailable whole=1");
                    // A failed service call closes the law for the turn, while an answer without a
                    // body does not.
                    st.laws_without_result.insert(law);
                    return finish(status_entry("unavailable", key, label, read.reason));
            }
        }
    }
    // The single article.
    const bool recorded = !cached.cached;
    bool had_entry = false;
    if (recorded) {
        if (auto limited = st.limit_entry(law, key, label)) return finish(std::move(*limited));
        had_entry = st.find_law_articles(law) != nullptr;
        st.record_article_attempt(law, label);
    }
    push_searched(kYuandian);
    const auto fetched = port.fetch_article(args, context);
    if (!fetched) {
        log_line("[law-db-fallback] outcome=unavailable class=tool_error");
        // With the whole law held, one failed article does not condemn the law: its other articles
        // can still be cut from that text.
        if (recorded && !st.find_whole_law(law)) st.laws_without_result.insert(law);
        return finish(status_entry("unavailable", key, label, "元典这次没取到：" + fetched.error()));
    }
    credits = add_credits(credits, fetched->credits);
    // An uncached article counts as external even at zero credits; a cached one only if the fetch
    // was billed.
    const bool external = recorded || fetched->credits > 0;
    std::optional<CachedState> cached_date;
    if (fetched->credits == 0 && cached.cached) cached_date = cached;
    ArticleRead read = read_article_answer(*fetched, key, label, strict_name, cached_date);
    switch (read.kind) {
        case ArticleRead::unavailable:
            // Only this article came back empty, so the law itself stays open for its other
            // articles.
            log_line("[law-db-fallback] outcome=unavailable class=no_article");
            return finish(status_entry("unavailable", key, label, read.reason));
        case ArticleRead::name_mismatch:
            log_line("[law-db-fallback] outcome=name_mismatch");
            // A wrong name concerns the law, not the article, so further articles of it are
            // refused this turn unless its full text is held.
            if (external && !st.find_whole_law(law)) st.laws_without_result.insert(law);
            return finish(name_mismatch_entry(key, label, read.returned));
        case ArticleRead::confirmation:
            log_line("[law-db-fallback] outcome=needs_confirmation whole=0");
            // Takes the label back, since the article was not obtained, and frees the law's place
            // only if this lookup created it.
            if (external && recorded) st.release_article_attempt(law, label, had_entry);
            st.pending_credit = read.pending;
            return finish(credit_confirmation_entry(read.pending, key, label));
        case ArticleRead::fetched: break;
    }
    log_line(std::string("[law-db-fallback] outcome=fetched external=") + (external ? "true" : "false") +
             " credits=" + std::to_string(fetched->credits));
    // The article was thought cached and so was not recorded beforehand; having cost credits, it
    // now counts toward the limits.
    if (cached.cached && fetched->credits > 0) st.record_article_attempt(law, label);
    Json entry = std::move(read.entry);
    // True only for fresh text; cached and knowledge base answers carry longer source strings and
    // need no word on saving.
    if (entry["source"] == kYuandian) {
        const bool saved = port.cached_article_date(args, context).cached;
        entry["saved_locally"] = saved;
        if (!saved) entry["save_note"] = kSaveNote;
    }
    return finish(std::move(entry));
}

// Looks up the articles in turn on one handle, so an early failure or credit question shapes the
// later answers. Fetched entries come first in the list, then the grouped misses in order of first
// appearance. Returns the combined credits.
std::uint32_t yuandian_articles_fallback(Json& result, const YuandianFallbackHandle& handle,
                                         const host_tools::ToolCallContext& context, std::string_view law_name,
                                         const std::vector<std::string>& articles,
                                         const std::optional<std::string>& as_of_date, bool strict_name) {
    // With an as-of date nothing is looked up, not even locally; a single skipped entry stands for
    // the whole request.
    if (as_of_date) {
        result["yuandian"] = Json::array({Json{{"status", "skipped"}, {"in_library", false}, {"reason", kAsOfSkipReason}}});
        return 0;
    }
    // Returns before result is touched, so no yuandian key is added for an empty list.
    if (articles.empty()) return 0;
    std::uint32_t credits = 0;
    Json list = Json::array();
    struct Group {
        std::string status, reason;
        Json numbers = Json::array();
    };
    // Misses with equal status and reason share one entry: three articles refused as
    // law_already_tried for the same reason give one entry with three numbers. Other fields of the
    // single entries, such as estimatedCredits, are not carried over.
    std::vector<Group> groups;
    bool pending = false;
    for (const auto& article : articles) {
        auto outcome = yuandian_article_fallback(handle, context, law_name, article, strict_name);
        credits = add_credits(credits, outcome.credits);
        pending = pending || is_needs_confirmation(outcome.entry);
        if (is_fetched_entry(outcome.entry)) {
            list.push_back(std::move(outcome.entry));
            continue;
        }
        const Json& e = outcome.entry;
        auto text = [&](std::string_view k) {
            auto it = e.find(k);
            return it != e.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        const std::string status = text("status"), reason = text("reason");
        auto n = e.find("article_number");
        // Falls back to the number as the caller wrote it when the entry has no text label.
        const std::string number = n != e.end() && n->is_string() ? n->get<std::string>() : article;
        auto g = std::find_if(groups.begin(), groups.end(),
                              [&](const Group& x) { return x.status == status && x.reason == reason; });
        if (g == groups.end()) {
            groups.push_back({status, reason});
            // push_back may move the storage and invalidate g, so the iterator is taken anew.
            g = groups.end() - 1;
        }
        g->numbers.push_back(number);
    }
    for (auto& g : groups) {
        list.push_back(Json{{"status", g.status},
                            {"in_library", false},
                            {"law_name", fallback_law_key(law_name)},
                            {"article_numbers", std::move(g.numbers)},
                            {"reason", g.reason}});
    }
    // pending was gathered from the separate entries, so one unanswered credit question among them
    // is enough to set it.
    mark_yuandian_fallback_pending(result, pending);
    result["yuandian"] = std::move(list);
    return credits;
}

}  // namespace qm::law_db_tools
