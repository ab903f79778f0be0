/*
 * Obtains one cited article in the wording that applied on a judgment date and reports the result
 * with the credits it used. Small helpers settle beforehand whether a call is needed: the name to
 * send, the date rule, the answer the knowledge base already holds and the price. The main
 * function then runs two metered steps, the article and the whole regulation, and reads the
 * knowledge base again to decide the final status. Metered calls share one process-wide lock,
 * while a separate locked set of keys marks fetches that are running. A caller takes a key before
 * fetching and gives it back afterwards.
 */
#include "tools/citation_preview/cited_law_fetch.h"

#include <limits>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "tools/citation_preview/legal_data_usage.h"
#include "foundation/core/json_member.h"
#include "foundation/core/regex.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/local_kb/regulation_writeback.h"
#include "law/local_kb/validity.h"
#include "law/yuandian/yuandian.h"

namespace qm::citation_preview {

using core::Json;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// The sum is taken in 64 bits so that passing the 32-bit maximum is noticed before narrowing:
// 4294967290 plus 10 gives 4294967295, not 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = static_cast<std::uint64_t>(a) + b;
    return sum > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                            : static_cast<std::uint32_t>(sum);
}

// Starts as failed, so a path that returns early needs to set only a reason. The trailing notes
// say which kind gives each field its meaning.
struct StepOutcome {
    enum class Kind { success, blocked, failed } kind = Kind::failed;
    Json result;                // success
    std::uint64_t credits = 0;  // success
    bool exhausted = false;     // blocked: the service, not the month's cap
    std::string reason;         // failed
};

// Sorts a tool answer into three kinds. A refusal arrives as an ordinary answer with a marker in
// its JSON, so both markers are tested before the content counts as a success; otherwise a refusal
// would be read as an article without text.
StepOutcome step_outcome_of_tool_result(const ToolResult<ToolOutput>& r) {
    StepOutcome out;
    if (!r) {
        out.reason = r.error().text();
        return out;
    }
    auto parsed = core::parse_json(r->content);
    if (!parsed || !parsed->is_object()) {
        out.reason = "元典返回的内容无法解析";
        return out;
    }
    if (core::json_trimmed_text_member(*parsed, "status") == "authorization_required") {
        out.kind = StepOutcome::Kind::blocked;
        return out;
    }
    if (auto u = parsed->find("yuandian_unavailable"); u != parsed->end() && u->is_boolean() && u->get<bool>()) {
        out.kind = StepOutcome::Kind::blocked;
        out.exhausted = true;
        return out;
    }
    out.kind = StepOutcome::Kind::success;
    out.credits = r->credits_used;
    out.result = std::move(*parsed);
    return out;
}

// The step id joins the fetch id and the step number, so fetch "abc" runs as "abc-1" and "abc-2"
// and its two calls stay distinct.
StepOutcome run_cited_law_fetch_step(std::string_view tool, const Json& args, int step,
                                     const CitedLawFetchRequest& request, const CitedLawFetchContext& context) {
    const std::string step_id = fmt::format("{}-{}", request.fetch_id, step);
    ToolResult<ToolOutput> result = std::unexpected(host_tools::HostToolError::internal("元典通道没有建立"));
    {
        // Metered legal-data calls of the whole process take turns.
        auto guard = legal_data_call_lock().lock(core::CancelToken::never());
        // With an empty call the internal error set above stays in place and the step ends as
        // failed. The braces release the lock before the answer is parsed and logged, so other
        // callers wait for the call alone.
        if (context.call) result = context.call(tool, args, step_id);
    }
    StepOutcome out = step_outcome_of_tool_result(result);
    if (out.kind == StepOutcome::Kind::failed)
        base::append_diagnostic_log_line(
            fmt::format("[cited-law-fetch] step_failed tool={} step={} reason={}", tool, step, out.reason));
    return out;
}

// Allocated once and not destroyed, so the set remains usable while other statics are torn down at
// exit. Hold fetches_lock() for as long as the returned reference is in use.
std::set<std::string>& fetches_in_flight() {
    static auto* set = new std::set<std::string>();
    return *set;
}
std::mutex& fetches_lock() {
    static auto* m = new std::mutex();
    return *m;
}

// Adds the full stop that legal_data_unavailable_message leaves out, because here the text stands
// as a complete sentence.
std::string credit_block_message(bool exhausted, std::string_view what) {
    return legal_data_unavailable_message(exhausted, what) + "。";
}

// Returns a reference into value, or to a shared empty object when "data" is absent or not an
// object. The caller must keep value alive while it uses the result.
const Json& data_of(const Json& value) {
    static const Json empty = Json::object();
    if (value.is_object())
        if (auto d = value.find("data"); d != value.end() && d->is_object()) return *d;
    return empty;
}

}  // namespace

// ------------------------------------------------------------ records

Json CitedLawFetchQuote::to_json() const {
    Json j = Json::object();
    j["estimatedCredits"] = estimated_credits;
    j["used"] = used;
    // An absent cap is written as null, which keeps it apart from a cap of 0, where nothing may be
    // spent.
    j["limit"] = limit ? Json(*limit) : Json(nullptr);
    return j;
}

Json CitedLawFetchOutcome::to_json() const {
    // Indexed by the numeric value of CitedLawFetchStatus, so the words must stay in the order of
    // that enum; a new enumerator needs its word at the same position.
    static const char* words[] = {"applicable", "fetched", "version_mismatch", "not_found", "local_unconfirmed"};
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["status"] = words[static_cast<int>(status)];
    j["title"] = title;
    j["body"] = body;
    j["versionLabel"] = opt(version_label);
    j["implementDate"] = opt(implement_date);
    j["validity"] = opt(validity);
    j["nonCurrent"] = non_current;
    j["creditsUsed"] = credits_used;
    j["message"] = opt(message);
    return j;
}

// ------------------------------------------------------------ pieces

std::expected<CitedLawLookup, std::string> cited_law_lookup(std::string_view law_name, std::uint32_t article) {
    // The identity rules come first, so an article number they refuse ends here with their error.
    // The display title is built from the recognised identity, the query name from the trimmed
    // input.
    const auto identity = QM_TRY(citation_law_identity::identify_law_article_pair(law_name, article));
    CitedLawLookup out;
    out.title = cited_article_title(identity);
    const std::string s(core::trim(law_name));
    const auto contains = [&](std::string_view what) { return s.find(what) != std::string::npos; };
    if (contains("中华人民共和国")) {
        out.query_name = s;
    } else if (s == "民事诉讼法解释" || s == "刑事诉讼法解释" || s == "行政诉讼法解释") {
        // Cuts the last word off by its byte length and puts the law's name inside the full title:
        // 民事诉讼法解释 becomes 最高人民法院关于适用《中华人民共和国民事诉讼法》的解释.
        out.query_name = fmt::format("最高人民法院关于适用《中华人民共和国{}》的解释",
                                     std::string_view(s).substr(0, s.size() - std::string_view("解释").size()));
    } else if ((s.ends_with("法") || s.ends_with("法典")) && !s.ends_with("办法") && !contains("最高") &&
               !contains("关于") && !contains("解释") && !contains("规定") && !contains("国务院")) {
        // Short names of statutes get the state prefix, as 刑法 becomes 中华人民共和国刑法. The 办法 test is
        // needed because such names also end in 法; 个人信息出境标准合同办法 must go out unchanged.
        out.query_name = "中华人民共和国" + s;
    } else {
        out.query_name = s;
    }
    return out;
}

// A missing date, an unreadable one and one that is today or later all give the same message. With
// today at 2026-03-10, 2026-03-09 passes and 2026-03-10 is refused.
std::expected<CivilDate, std::string> require_past_judgment_date(const std::optional<std::string>& text,
                                                                 const CivilDate& today) {
    if (!text) return std::unexpected(std::string(kNeedJudgmentDate));
    auto parsed = parse_judgment_date(text);
    if (!parsed || !*parsed || !(**parsed < today)) return std::unexpected(std::string(kNeedJudgmentDate));
    return **parsed;
}

// Takes the first ten characters of the offset timestamp, the yyyy-mm-dd part, and reads them with
// the same parser as judgment dates, so both sides of the comparison are CivilDate values.
CivilDate today_in_china(const core::Clock& clock) {
    // China Standard Time has had no daylight saving since 1991: UTC+8.
    const std::string day = core::format_rfc3339_offset(clock.now(), 8 * 3600).substr(0, 10);
    auto parsed = parse_judgment_date(day);
    return parsed && *parsed ? **parsed : CivilDate{};
}

// Testing and marking are one insert under the lock, so of two callers with the same key exactly
// one gets through. Each success must be paired with end_cited_law_fetch, or the key stays refused
// until the process ends.
std::expected<void, std::string> begin_cited_law_fetch(const std::string& key) {
    std::lock_guard g(fetches_lock());
    if (!fetches_in_flight().insert(key).second) return std::unexpected(std::string(kFetchInFlight));
    return {};
}

// Call this only after begin succeeded. A caller that was refused would otherwise remove the mark
// of the fetch still running. Erasing an absent key does nothing.
void end_cited_law_fetch(const std::string& key) {
    std::lock_guard g(fetches_lock());
    fetches_in_flight().erase(key);
}

// An empty result means the knowledge base gives no answer and a paid fetch is in order. Any other
// result leaves credits_used at 0.
std::optional<CitedLawFetchOutcome> local_fetch_outcome(std::string_view title, const CitedLawArticlePreview& preview) {
    CitedLawFetchOutcome out;
    out.title = std::string(title);
    switch (preview.status) {
        case CitedArticleStatus::applicable:
            out.status = CitedLawFetchStatus::applicable;
            out.body = preview.body;
            out.version_label = preview.version_label;
            if (preview.effective_date) out.implement_date = format_civil_date(*preview.effective_date);
            out.non_current = preview.non_current;
            return out;
        // The body stays empty here and in the next case: the stored text may differ from what the
        // judgment applied, so only its version label and the explanation are passed on.
        case CitedArticleStatus::later_than_judgment:
            out.status = CitedLawFetchStatus::local_unconfirmed;
            out.version_label = preview.version_label;
            out.message = "本机已有这条，但只有晚于判决日期的版本，不能确定判决适用的版本；没有联网取回，也没有扣积分。";
            return out;
        case CitedArticleStatus::unknown_version:
            out.status = CitedLawFetchStatus::local_unconfirmed;
            out.version_label = preview.version_label;
            out.message = "本机已有这条，但无法确认施行日期，不能确定判决适用的版本；没有联网取回，也没有扣积分。";
            return out;
        case CitedArticleStatus::version_mismatch:
        case CitedArticleStatus::not_found: break;
    }
    return std::nullopt;
}

// Covers both steps of a full fetch. One that stops after the article read uses less, so this
// figure can exceed the credits reported at the end.
std::uint32_t cited_law_fetch_estimate() {
    return yuandian::legal_data_tool_unit_price("rh_ft_detail") + yuandian::legal_data_tool_unit_price("rh_fg_detail");
}

RegulationDetail read_regulation_detail(const Json& value) {
    const Json& data = data_of(value);
    RegulationDetail d;
    d.content = core::json_trimmed_text_member(data, "content");
    d.fgmc = core::json_trimmed_text_member(data, "fgmc");
    d.ssrq = core::json_trimmed_text_member(data, "ssrq");
    d.sxx = core::json_trimmed_text_member(data, "sxx");
    d.fbrq = core::json_trimmed_text_member(data, "fbrq");
    d.fgid = core::json_trimmed_text_member(data, "fgid");
    // Without fgid the regulation's number is taken from the article id, up to its last
    // underscore: "12345_2" gives "12345". An id with no underscore, or with nothing before it as
    // in "_2", leaves fgid empty, and the whole-regulation step is then skipped.
    if (!d.fgid)
        if (auto id = core::json_trimmed_text_member(data, "id")) {
            const std::size_t us = id->rfind('_');
            const std::string before = us == std::string::npos ? std::string() : id->substr(0, us);
            if (!before.empty()) d.fgid = before;
        }
    return d;
}

std::optional<std::string> gate_removed_validity(const Json& result) {
    const Json::json_pointer at("/_quillmark_validity_gate/removed_items/0");
    // The pointer is tested first because at() throws when the path is missing, which is the case
    // when the answer lists no removed item.
    if (!result.is_object() || !result.contains(at)) return std::nullopt;
    return core::json_trimmed_text_member(result.at(at), "sxx");
}

std::optional<int> leading_year(std::string_view text) {
    const std::string_view t = core::trim(text);
    // The length test must come first, since the digit test reads four characters from the start.
    // "2021-01-01" gives 2021.
    if (t.size() < 4 || !std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoi(std::string(t.substr(0, 4)));
}

// Finds the year anywhere in the text, which suits version labels; leading_year suits dates, where
// the year must open the text.
std::optional<int> first_four_digit_year(std::string_view text) {
    const auto m = QM_REGEX("[0-9]{4}", "static year regex").find(text);
    if (!m) return std::nullopt;
    return std::stoi(std::string(m->str(0)));
}

std::optional<std::string> fetched_article_excerpt(std::string_view text, std::uint32_t article) {
    // Matches an article heading at the start of a line, also behind spaces, ideographic spaces or
    // Markdown marks. One such heading is enough to treat the text as divided into articles, and
    // then the requested article must be among them: a text holding 第二条 and 第四条 gives nothing for
    // article 3.
    static const core::Regex& start = QM_REGEX(
        "(?m)^[\\t \\x{3000}#*]*(第[0-9一二三四五六七八九十百千零〇两]+条)(之[0-9一二三四五六七八九十百千零〇两]+)?",
        "static article start regex");
    std::string out;
    if (start.find(text)) {
        auto cut = local_kb::article_text_in(text, article);
        if (!cut) return std::nullopt;
        out = std::move(*cut);
    } else {
        out = std::string(core::trim(text));
    }
    const std::string_view t = core::trim(out);
    // Tests the excerpt, not the full text, for signs of shortening. An incomplete article must
    // not be shown as the law's wording, so "甲乙..." is refused outright.
    if (t.empty() || t.find("[已截断]") != std::string_view::npos || t.find("[truncated]") != std::string_view::npos ||
        t.ends_with("…") || t.ends_with("..."))
        return std::nullopt;
    return std::string(t);
}

// Ends without a full stop because callers go on differently: one closes the sentence, another
// appends a further clause.
std::string legal_data_unavailable_message(bool exhausted, std::string_view what) {
    if (exhausted) return fmt::format("元典暂时不可用（积分用完或多次没有回音），{}没有取回", what);
    return fmt::format("本月元典积分已到上限，{}没有取回", what);
}

// ------------------------------------------------------------ the fetch

std::expected<CitedLawFetchOutcome, std::string> fetch_cited_law(const CitedLawFetchRequest& request,
                                                                 const CitedLawFetchContext& context) {
    // Errors are returned only for the article step. From then on credits may have been spent, so
    // every later trouble comes back as an outcome that carries credits_used.
    CitedLawFetchOutcome out;
    out.title = request.title;
    const Json article_args{{"fgmc", request.law_name},
                            {"ftnum", "第" + citation_law_identity::to_chinese_numeral(request.article) + "条"},
                            {"refer_date", request.refer_date}};
    StepOutcome first = run_cited_law_fetch_step("get_law_article", article_args, 1, request, context);
    if (first.kind == StepOutcome::Kind::failed) return std::unexpected(first.reason);
    if (first.kind == StepOutcome::Kind::blocked) return std::unexpected(credit_block_message(first.exhausted, "这一条"));
    out.credits_used = saturating_add(out.credits_used, first.credits);

    const RegulationDetail article = read_regulation_detail(first.result);
    std::optional<std::string> version_label;
    // Wraps the returned name in a full citation so that the citation parser can pick out the
    // version. If the name cannot be parsed, the label stays empty and the publication date has to
    // prove the year.
    if (article.fgmc)
        if (auto id = citation_law_identity::parse_law_article_citation("《" + *article.fgmc + "》第" +
                                                                       std::to_string(request.article) + "条"))
            version_label = id->version;
    // For outcomes that rest on the service's own data: the version mismatch and the article that
    // could not be confirmed locally.
    const auto apply_version_details = [&](CitedLawFetchOutcome& o) {
        o.version_label = version_label;
        o.implement_date = article.ssrq;
        o.validity = article.sxx;
        o.non_current = article.sxx && local_kb::law_validity_is_inactive(*article.sxx);
    };

    if (!article.content) {
        out.status = CitedLawFetchStatus::not_found;
        // If the validity gate took the article out, its recorded validity is named, so the reader
        // learns why there is no text.
        if (auto removed = gate_removed_validity(first.result))
            out.message = "元典没有取到这一条的原文（元典标注该法规" + *removed + "）。";
        else
            out.message = "元典没有取到这一条的原文。";
        return out;
    }
    if (request.version_year) {
        const int y = *request.version_year;
        // Either the year in the label or the year of publication is enough. For a judgment naming
        // 2018, a label of 2023 with a publication date of 2023-12-29 fails both tests. An empty
        // optional never equals y.
        const bool label_year = version_label && first_four_digit_year(*version_label) == y;
        const bool published = article.fbrq && leading_year(*article.fbrq) == y;
        if (!label_year && !published) {
            out.status = CitedLawFetchStatus::version_mismatch;
            apply_version_details(out);
            const auto p = article.fbrq ? leading_year(*article.fbrq) : std::nullopt;
            if (version_label)
                out.message = fmt::format("元典按判决日期取到的是{}版本，不是判决写的{}年版本。", *version_label, y);
            else if (p)
                out.message = fmt::format("元典按判决日期取到的是{}年发布的版本，不是判决写的{}年版本。", *p, y);
            else
                out.message = fmt::format("元典取回的版本没有标明年份，无法确认是判决写的{}年版本。", y);
            return out;
        }
    }
    auto text = fetched_article_excerpt(*article.content, request.article);
    if (!text) {
        out.status = CitedLawFetchStatus::not_found;
        out.message = "元典返回的内容无法确认是这一条，没有采用。";
        return out;
    }
    // Set before the second step, so the article can still be returned if the whole regulation
    // cannot be had.
    out.body = std::move(*text);

    // Holds a clause without its full stop; the two endings below complete it differently.
    std::optional<std::string> whole_problem;
    if (!article.fgid) {
        whole_problem = "元典没有给出这部法规的编号，整部法规没有取回";
    } else {
        StepOutcome second = run_cited_law_fetch_step(
            "get_regulation_detail", Json{{"id", *article.fgid}, {"refer_date", request.refer_date}}, 2, request, context);
        if (second.kind == StepOutcome::Kind::failed) {
            whole_problem = "整部法规没有取回（" + second.reason + "）";
        } else if (second.kind == StepOutcome::Kind::blocked) {
            whole_problem = legal_data_unavailable_message(second.exhausted, "整部法规");
        } else {
            // Added before the content is looked at, because the call reports its credits even
            // when no regulation text came with it.
            out.credits_used = saturating_add(out.credits_used, second.credits);
            const Json::json_pointer at("/data/content");
            // The order of these tests matters: get_ref throws unless the value is a string, and
            // at() throws unless the path exists.
            const bool has_body = second.result.contains(at) && second.result.at(at).is_string() &&
                                  !core::is_blank(second.result.at(at).get_ref<const std::string&>());
            if (!has_body) {
                whole_problem = "元典没有返回整部法规，整部法规没有存到本机";
            } else if (context.kb_root) {
                // The regulation as a note of the knowledge base, written whole
                // or not at all (a temporary file renamed into place).
                if (auto note = local_kb::ingest_regulation_detail(*context.kb_root, second.result); !note)
                    base::append_diagnostic_log_line("[cited-law-fetch] regulation_note_failed error=" +
                                                     note.error().text());
            }
        }
    }

    // Does the machine now show that version?
    int status = 255;
    std::optional<CitedLawArticlePreview> reread;
    // An exception from the re-read is logged and swallowed here, so the article already obtained
    // still reaches the caller.
    try {
        auto r = preview_cited_law_article(context.kb_root, request.law_name, request.article, request.refer_date,
                                           request.version_year, false);
        if (r) {
            status = r->status == CitedArticleStatus::applicable ? 0 : static_cast<int>(r->status);
            reread = std::move(*r);
        } else {
            base::append_diagnostic_log_line("[cited-law-fetch] reread_failed error=" + r.error());
        }
    } catch (const std::exception& e) {
        base::append_diagnostic_log_line(std::string("[cited-law-fetch] reread_aborted error=") + e.what());
    }
    // The knowledge base's text now replaces the fetched excerpt, so the reader sees what a later
    // local preview would show. The service's label and date fill in where the preview has none.
    if (status == 0 && reread) {
        out.status = CitedLawFetchStatus::applicable;
        out.body = reread->body;
        out.non_current = reread->non_current;
        out.version_label = reread->version_label ? reread->version_label : version_label;
        out.implement_date =
            reread->effective_date ? std::optional(format_civil_date(*reread->effective_date)) : article.ssrq;
        out.validity = article.sxx;
        if (whole_problem) out.message = *whole_problem + "。";
        return out;
    }
    base::append_diagnostic_log_line(fmt::format("[cited-law-fetch] reread_unconfirmed status={} whole_problem={}",
                                                 status, whole_problem.has_value()));
    // The body is still the excerpt taken from the service. It passed the version and text checks,
    // but the machine could not confirm it by itself.
    out.status = CitedLawFetchStatus::fetched;
    apply_version_details(out);
    if (whole_problem) out.message = *whole_problem + "，下次打开本机仍无法确认这条的版本。";
    return out;
}

}  // namespace qm::citation_preview
