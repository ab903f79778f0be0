/*
 * Builds the case brief by joining reads from several places into one JSON object. get_case_brief
 * first checks the case id, then reads the case detail, the overview report head, the material
 * root, the user workspaces and the home cards in that order, and stops at the first failure with
 * that step's text. Only when every read has succeeded is the JSON put together, so a caller gets
 * a whole brief or an error. Data that is merely absent, such as a home card or a report, becomes
 * null or an empty value instead of a failure.
 */
#include "case/case_reads/case_brief.h"

#include <nlohmann/json.hpp>

#include "case/case_reads/case_material_root.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"

namespace qm::case_reads {

using nlohmann::json;

namespace {

// The members of the case elements that the brief carries, under the same names.
constexpr std::string_view kElementMembers[] = {"cause",          "trial_case_number", "enforcement_case_number",
                                                "authority",      "case_status",       "case_type",
                                                "procedure_stage", "our_side",         "client",
                                                "opponent",       "claim_amount",      "filed_at"};

json opt(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// A JSON text of ours or of the home projection; nothing when it does not read.
std::optional<json> parsed(std::string_view text) {
    // The last argument turns exceptions off: text that does not parse gives a discarded value,
    // which becomes nullopt here, so bad stored JSON cannot throw out of the brief.
    json v = json::parse(text.begin(), text.end(), nullptr, false);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

// Both branches write the same six members, so a reader can rely on the keys whether or not there
// is a report; available tells the two cases apart.
json overview_member(const std::optional<CaseOverviewReportHead>& head) {
    json out;
    out["available"] = head.has_value();
    if (!head) {
        out["body"] = nullptr;
        out["truncated"] = false;
        out["total_chars"] = 0;
        out["freshness_state"] = nullptr;
        out["stale_reason"] = nullptr;
        return out;
    }
    // total_chars comes from the cut, so a reader of a truncated body can see how long the whole
    // one is.
    OverviewCut cut = cut_overview_body(head->body);
    out["body"] = std::move(cut.body);
    out["truncated"] = cut.truncated;
    out["total_chars"] = cut.total_chars;
    out["freshness_state"] = head->freshness_state;
    out["stale_reason"] = opt(head->stale_reason);
    return out;
}

}  // namespace

std::expected<std::vector<std::string>, std::string> list_case_user_workspace_ids(const ReadContext& ctx,
                                                                                 std::string_view case_id) {
    // Gives each failure of this read the same prefix, followed by the detail of the step that
    // failed.
    const auto failed = [](std::string detail) { return std::unexpected("读取本案工作区失败：" + detail); };
    if (!ctx.database) return failed("业务数据库不可用");
    auto conn = ctx.database->acquire();
    if (!conn) return failed(conn.error().text());
    // The id as second sort key keeps the order stable when two workspaces share an updated_at.
    auto stmt = (*conn)->prepare(
        "SELECT id FROM workbench_workspaces WHERE data_space_id = ?1 AND case_id = ?2 "
        "AND workspace_purpose = 'user' AND archived_at IS NULL ORDER BY updated_at DESC, id");
    if (!stmt) return failed(stmt.error().text());
    if (auto b = stmt->bind_text(1, ctx.data_space_id); !b) return failed(b.error().text());
    if (auto b = stmt->bind_text(2, case_id); !b) return failed(b.error().text());
    std::vector<std::string> ids;
    // A step has three outcomes: an error, which discards the ids gathered so far, false at the
    // end of the rows, or true with a row to read.
    for (;;) {
        auto row = stmt->step();
        if (!row) return failed(row.error().text());
        if (!*row) break;
        ids.push_back(stmt->column_text(0));
    }
    return ids;
}

HomeCardsLoad home_cards_loader(const HomeCaseProjectionSource* source, const ReadContext& ctx,
                                const core::Clock& clock) {
    if (!source) return {};
    // The loader copies the context but keeps plain pointers to the source and the clock, so both
    // must outlive it. The time is taken when the loader is called, not when it is made.
    return [source, ctx, clock = &clock] { return source->load_home_case_projection(ctx, clock->now()); };
}

bool is_case_read_scope_not_found(std::string_view error) {
    // Searches the whole text instead of its start, because the marker may stand behind a prefix.
    return error.find(kCaseReadScopeNotFound) != std::string_view::npos;
}

std::expected<std::string, std::string> get_case_brief(const ReadContext& ctx, std::string_view case_id,
                                                       const CaseBriefSources& sources, const core::Clock& clock) {
    if (auto checked = require_active_case_id(ctx, case_id); !checked) return std::unexpected(checked.error());
    // The reads below and the card lookup use this trimmed id; the raw one would match no row if
    // it had spaces around it.
    const std::string id = core::trim_copy(case_id, core::is_ascii_whitespace_or_ideographic_space);

    if (!sources.case_detail) return std::unexpected(std::string(kCaseDetailUnavailable));
    auto detail = sources.case_detail->load_case_detail_for_tools(ctx, id);
    if (!detail) {
        // The case has already passed the active case check, so this refusal means that it is of
        // another kind. It gets a text the agent can act on; other errors pass through unchanged.
        if (is_case_read_scope_not_found(detail.error()))
            return std::unexpected(std::string(
                "该案件不是诉讼 / 执行案件（可能是尽调或接谈），本工具暂不支持；请用 list_my_cases 列出的 case_id"));
        return std::unexpected(std::move(detail).error());
    }
    std::optional<std::string> elements;
    for (const auto& row : detail->projection_rows)
        if (row.table_name == "case_elements") {
            // The first case_elements row wins and later ones are ignored. With no such row,
            // elements stays empty and the element members become null.
            elements = row.payload_json;
            break;
        }

    if (!sources.report_head) return std::unexpected(std::string(kReportHeadUnavailable));
    auto head = sources.report_head->load_case_overview_report_head(ctx, id);
    if (!head) return std::unexpected(std::move(head).error());

    auto root = require_case_material_root(ctx, id);
    if (!root) return std::unexpected(std::move(root).error());

    auto workspaces = list_case_user_workspace_ids(ctx, id);
    if (!workspaces) return std::unexpected(std::move(workspaces).error());

    if (!sources.home_projection) return std::unexpected(std::string(kHomeProjectionUnavailable));
    auto cards = sources.home_projection->load_home_case_projection(ctx, clock.now());
    if (!cards) return std::unexpected(std::move(cards).error());
    // Points into *cards, which must stay alive and unchanged until the brief is built. A case
    // without a card is no error and leaves the pointer null.
    const HomeCaseCard* card = nullptr;
    for (const auto& c : *cards)
        if (c.case_id == id) {
            card = &c;
            break;
        }

    json brief;
    brief["case_id"] = detail->case_id;
    brief["title"] = detail->title;
    brief["classification"] = detail->classification;
    // Every listed member is written, with null where there is no value, so the set of keys does
    // not depend on the data.
    for (std::string_view member : kElementMembers)
        brief[std::string(member)] = elements ? opt(element_text(*elements, member)) : json(nullptr);
    brief["eligibility"] = card ? json(card->eligibility) : json(nullptr);
    brief["case_numbers"] = parsed(brief_case_numbers(detail->procedures, elements)).value_or(json::array());
    if (card) {
        // The same fallback as the case list when the card's hearing state does not read.
        brief["next_hearing"] = parsed(card->next_hearing_json).value_or(json{{"state", "unavailable"}});
        brief["next_hearing_date"] = opt(card->confirmed_hearing_date);
        brief["next_ai_hearing_date"] = opt(card->ai_hearing_date);
        std::optional<json> renewals;
        // Missing text and text that does not parse both end as null here, unlike next_hearing,
        // which falls back to an object with the state unavailable.
        if (card->preservation_renewals_json) renewals = parsed(*card->preservation_renewals_json);
        brief["preservation_renewals"] = renewals.value_or(json(nullptr));
    } else {
        brief["next_hearing"] = nullptr;
        brief["next_hearing_date"] = nullptr;
        brief["next_ai_hearing_date"] = nullptr;
        brief["preservation_renewals"] = nullptr;
    }
    json deadlines = json::array();
    for (const auto& d : detail->key_deadlines)
        deadlines.push_back(json{{"id", d.id},
                                 {"title", d.title},
                                 {"status", d.status},
                                 {"due_at", opt(d.due_at)},
                                 {"timezone", opt(d.timezone)}});
    brief["key_deadlines"] = std::move(deadlines);
    brief["overview"] = overview_member(*head);
    brief["material_root_path"] = opt(*root);
    // Exactly one of path and note is set: the note explains a null path, and is itself null when
    // a folder is registered.
    brief["material_root_note"] = *root ? json(nullptr) : json("本案没有登记原件文件夹");
    brief["workspace_ids"] = *workspaces;
    brief["note"] = std::string(kCaseBriefNote);
    // The replace handler puts a replacement character where a string holds invalid UTF-8; the
    // default handler would throw instead.
    return brief.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace qm::case_reads
