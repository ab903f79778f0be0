/*
 * Answers a search by meaning for statutes. The command checks its filters, opens the chosen law
 * source and either lets a remote source search for itself or asks the local semantic service for
 * candidates and looks each one up in the local law file. Outcomes split in two: a rejection is an
 * error with one message, while a semantic service that cannot answer gives a normal reply with
 * `unavailable` filled in. Once opened, the source has to be closed on every way out.
 */
#include "law/law_semantic/law_search_command.h"

#include <algorithm>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "law/law_db/records.h"
#include "law/law_semantic/client.h"
#include "law/law_semantic/kb_notify.h"
#include "law/law_semantic/searches.h"
#include "law/law_source/operations.h"
#include "law/law_source/source.h"

namespace qm::law_semantic {

using core::Json;

namespace {

constexpr std::string_view kOffText = "已选不用法条库：要查法条，请到「设置 → 数据」改选本机法条库或 NAS 法条服务。";
constexpr std::string_view kNoFileText = "本机法条库未配置：请先在设置里选择 law_data.db。";
constexpr std::string_view kNoAddressText = "本机语义检索服务未配置（在设置里填服务地址后可启用）。";
constexpr std::string_view kLocalRegulationNotice = "按意思检索不覆盖地方性法规。";
constexpr std::string_view kEmptyNotice =
    "按意思检索没有返回候选；这不代表法律上没有规定，可换一种问法或用关键词检索。";

// When `unavailable` is set the other fields keep their defaults, so such a reply has no items and
// no notice.
struct Reply {
    std::vector<law_db::SearchHitExcerpt> items;
    std::uint64_t unresolved = 0;
    std::optional<std::string> notice;
    std::optional<std::string> unavailable;
};

// All four keys are written every time, with null for an absent text, so a reader need not test
// whether a key exists.
Json reply_json(const Reply& r) {
    Json items = Json::array();
    for (const auto& item : r.items) items.push_back(law_db::search_hit_excerpt_json(item));
    Json out = Json::object();
    out["items"] = std::move(items);
    out["unresolved"] = r.unresolved;
    out["notice"] = r.notice ? Json(*r.notice) : Json(nullptr);
    out["unavailable"] = r.unavailable ? Json(*r.unavailable) : Json(nullptr);
    return out;
}

Reply unavailable(std::string text) {
    Reply r;
    r.unavailable = std::move(text);
    return r;
}

// Reads the items and the unresolved count from `r`, so both must be filled in before the call.
// Asking for local regulations and finding nothing gives two sentences joined by a space; an
// ordinary search with hits and nothing unresolved gives no notice.
std::optional<std::string> build_notice(const SemanticSearchFilters& filters, const Reply& r, bool nas) {
    std::vector<std::string> parts;
    if (std::find(filters.law_types.begin(), filters.law_types.end(), law_db::LawTypeFilter::local_regulation) !=
        filters.law_types.end())
        parts.emplace_back(kLocalRegulationNotice);
    // Unresolved candidates take precedence over the empty notice: the service did return
    // something, so saying that it returned nothing would be wrong even when no item is left.
    if (r.unresolved > 0) {
        parts.push_back(fmt::format("{} 条候选在{}法条库按身份取不到（索引可能已过期），已丢弃。", r.unresolved,
                                    nas ? " NAS " : "本机"));
    } else if (r.items.empty()) {
        parts.emplace_back(kEmptyNotice);
    }
    if (parts.empty()) return std::nullopt;
    std::string out;
    for (const auto& p : parts) out += (out.empty() ? "" : " ") + p;
    return out;
}

// The search itself on an open source: a reply, or a failure of the lookup
// (the engine's message).
std::expected<Reply, std::string> search_open_source(law_source::LawSource& source, const std::string& query,
                                                     const SemanticSearchFilters& filters,
                                                     const std::optional<std::string>& address, std::uint64_t limit) {
    if (!source.is_local()) {
        // The cut counts characters, not bytes, so it cannot split a Chinese character. An
        // overlong query is shortened only on this path; the local path refuses it with a text.
        const std::string cut(core::prefix_scalars(query, kSemanticQueryMaxChars));
        auto found = law_source::semantic_search(source, cut, limit);
        if (!found) {
            // A coded error becomes an `unavailable` reply and the command still succeeds; any
            // other kind rejects the command.
            if (found.error().kind == law_db::LawDbError::Kind::Coded) return unavailable(found.error().message());
            return std::unexpected(found.error().message());
        }
        Reply r;
        // The remote search receives only the query and the limit, so the filters are applied to
        // its answer. Fewer items than the limit may remain, and those filtered out are not
        // counted as unresolved.
        for (const auto& hit : found->items)
            if (auto excerpt = law_db::filter_search_hit_excerpt(hit, filters.law_types, filters.only_current))
                r.items.push_back(std::move(*excerpt));
        r.unresolved = found->unresolved;
        r.notice = build_notice(filters, r, true);
        return r;
    }
    // Only the local path needs the address, so its absence does not stop a remote search.
    if (!address) return unavailable(std::string(kNoAddressText));
    auto port = parse_local_semantic_endpoint(*address);
    if (!port) return unavailable(port.error());
    auto answer = search_semantic_laws(*port, query, limit);
    if (!answer) return unavailable(answer.error().text());
    std::vector<law_db::LawArticleIdentityInput> proposals;
    proposals.reserve(answer->hits.size());
    // Only the identity of an article is taken from the service: law name, number, suffix and
    // effective date. The text shown comes from the law file.
    for (const auto& hit : answer->hits)
        proposals.push_back({hit.law_name, hit.article_number, hit.article_suffix, hit.effective_date});
    auto resolved = law_source::get_by_identity(source, proposals, filters.law_types, filters.only_current);
    if (!resolved) return std::unexpected(resolved.error().message());
    Reply r;
    r.items = std::move(resolved->items);
    r.unresolved = resolved->unresolved;
    r.notice = build_notice(filters, r, false);
    return r;
}

}  // namespace

// Stops at the first bad value and names it. Unknown keys are ignored, and a key that is absent or
// null leaves its default, for example `only_current` = true.
std::expected<SemanticSearchFilters, std::string> parse_semantic_search_filters(const Json& filters) {
    SemanticSearchFilters out;
    if (filters.is_null()) return out;
    if (!filters.is_object()) return std::unexpected(std::string("filters 应是对象"));
    if (auto it = filters.find("limit"); it != filters.end() && !it->is_null()) {
        // A non-negative number may be held as signed, as when it was built from an int, so both
        // forms are accepted; -1 and 1.5 are refused.
        if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
            return std::unexpected(std::string("limit 应是非负整数"));
        out.limit = it->get<std::uint64_t>();
    }
    if (auto it = filters.find("only_current"); it != filters.end() && !it->is_null()) {
        if (!it->is_boolean()) return std::unexpected(std::string("only_current 应是 true 或 false"));
        out.only_current = it->get<bool>();
    }
    if (auto it = filters.find("law_types"); it != filters.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("law_types 应是列表"));
        for (const auto& v : *it) {
            // A value that is not a string takes the same path as an unknown name, and dump()
            // shows it in the message as it was written.
            auto t = v.is_string() ? law_db::law_type_filter_from(v.get<std::string>()) : std::nullopt;
            if (!t) return std::unexpected(fmt::format("不认识的法规类型 {}", v.dump()));
            out.law_types.push_back(*t);
        }
    }
    return out;
}

std::expected<Json, std::string> search_law_semantic(const std::string& query, const SemanticSearchFilters& filters) {
    auto choice = law_source::load_law_source_choice();
    if (!choice) return std::unexpected(choice.error());
    auto opened = law_source::open_law_source(*choice);
    if (std::holds_alternative<law_source::SourceNotConfigured>(opened)) return std::unexpected(std::string(kNoFileText));
    if (std::holds_alternative<law_source::SourceOff>(opened)) return std::unexpected(std::string(kOffText));
    if (auto* failed = std::get_if<law_source::SourceLocalFailure>(&opened)) return std::unexpected(failed->message);
    // Unlike the failures above, an unreachable remote source is a reply and not a rejection.
    if (auto* down = std::get_if<law_source::SourceNasUnavailable>(&opened)) return reply_json(unavailable(down->message));
    law_source::LawSource source = std::move(std::get<law_source::SourceReady>(opened).source);

    // The address is read for a remote source too, so unreadable settings reject the search there
    // as well.
    auto address = load_law_semantic_addr();
    if (!address) {
        // The source is already open here, so this early return has to close it itself.
        law_source::close_law_source(std::move(source));
        return std::unexpected(address.error());
    }
    const std::string trimmed(core::trim_unicode_whitespace(query));
    std::expected<Reply, std::string> reply;
    // The trim covers Unicode blanks, so a query of full-width spaces also ends here, before any
    // service is asked.
    if (trimmed.empty()) {
        Reply r;
        r.notice = "请输入要查的内容。";
        reply = std::move(r);
    } else {
        // No limit means 20; a given one is clamped, so 0 becomes 1 and 500 becomes 50.
        const std::uint64_t limit = clamp_semantic_limit(filters.limit.value_or(kDefaultSemanticLawLimit));
        reply = search_open_source(source, trimmed, filters, *address, limit);
    }
    // Closed before the result is examined, so success and failure share this one call.
    law_source::close_law_source(std::move(source));
    if (!reply) {
        // Only rejections are logged here; an `unavailable` reply passes without a line from this
        // function.
        base::append_diagnostic_log_line("[law-quick] 按意思检索失败：" + reply.error());
        return std::unexpected(reply.error());
    }
    return reply_json(*reply);
}

void register_law_semantic_search_commands(commands::CommandTable& table) {
    table.add_async("search_v5_law_semantic", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const auto query = QM_TRY(call.arg<std::string>("query"));
        const auto filters_arg = QM_TRY(call.opt_arg<Json>("filters"));
        // Leaving out `filters` becomes a JSON null, which the parser reads as all defaults.
        auto filters = parse_semantic_search_filters(filters_arg.value_or(Json()));
        if (!filters)
            return commands::CommandError(commands::invalid_args_text("filters", call.command(), filters.error()));
        auto reply = search_law_semantic(query, *filters);
        if (!reply) return commands::CommandError(reply.error());
        return std::move(*reply);
    });
}

}  // namespace qm::law_semantic
