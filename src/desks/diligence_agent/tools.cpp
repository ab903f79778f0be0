/*
 * Answers the tool calls of an agent that is bound to one due-diligence project. A registered arm
 * calls answer_diligence_tool, which goes through run_diligence_tool: argument names are checked,
 * the project's live workspace is looked up, and the tool is picked by name. Success comes back as
 * JSON text and failure as plain text with an error flag; after a success the arm also keeps a
 * card and any question for the lawyer. project_host_tool_text is a second, shorter way in for
 * three of the tools. The round and playbook-rule tools return a pending question instead of
 * deciding for the lawyer, and a rule is written only once a stored answer confirms it.
 */
#include "desks/diligence_agent/tools.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "agent/agent_tools/card_receipts.h"
#include "agent/agent_tools/shaping.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/checklist_status.h"
#include "desks/diligence_agent/drafts.h"
#include "desks/diligence_agent/questions.h"
#include "desks/diligence_agent/report.h"
#include "foundation/commands/event_hub.h"
#include "agent/output_gates/citations_block.h"
#include "agent/output_gates/diligence_gate.h"
#include "agent/output_gates/output_gates.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "casework/independent_pi/host_dispatch.h"
#include "models/host_tools/tool_arm.h"

namespace qm::diligence_agent {

namespace {

using core::Json;

// Counts bytes of the dumped JSON, not characters; at three bytes each, about 8,000 Chinese
// characters fill it.
constexpr size_t kOutputCap = 24'000;

// Length limits in this code are in characters, so Chinese text is not charged three times over as
// it would be with size().
size_t chars(std::string_view s) { return core::count_scalars(s); }

// The first n characters, with "…" when anything was cut.
std::string cut(std::string_view text, size_t n) {
    // The mark comes on top of the limit: text of 130 characters cut to 120 is returned with 121.
    if (chars(text) <= n) return std::string(text);
    return std::string(core::prefix_scalars(text, n)) + "…";
}

// Swaps one byte for one byte, so positions found in the result also hold in the source;
// hit_excerpt depends on that.
std::string slashes(std::string_view text) { return core::replace_every(text, "\\", "/"); }

// The argument names a tool accepts. Values are not described here; each tool checks its own.
struct ToolKeys {
    std::string_view name;
    std::vector<std::string_view> keys;
};
// Keep this in step with built_diligence_tools(): a name listed only there would be registered and
// then refused as unknown. A new argument has to be added here too, or the call is refused before
// the tool sees it.
const std::vector<ToolKeys>& tool_keys() {
    static const std::vector<ToolKeys> table = {
        {"get_diligence_checklist_status", {}},
        {"read_diligence_section_template", {"node_key"}},
        {"search_case_docs", {"query", "material_type", "subject", "only_unreviewed", "only_failed", "limit", "mode"}},
        // The card refuses an address of the agent's own with its own text.
        {"request_manual_lookup", {"site_key", "subject", "items", "url", "homepage"}},
        {"read_diligence_playbook", {}},
        {"save_diligence_section_draft", {"node_key", "kind", "title", "content"}},
        {"propose_diligence_profile",
         {"target_candidates", "deal_type", "represent_side", "base_date", "review_focus", "exclusions"}},
        {"propose_diligence_round_resolution", {"note"}},
        {"append_diligence_playbook_rule", {"rule", "reason"}},
    };
    return table;
}

}  // namespace

// The prefix tells the agent whether to mend its arguments or whether the fault lies inside; a
// refusal is already a full sentence and goes out unchanged.
std::string ToolFailure::text() const {
    switch (kind) {
        case Kind::Arguments: return "参数错误:" + message;
        case Kind::Internal: return "内部错误:" + message;
        case Kind::Refused: break;
    }
    return message;
}

std::ostream& operator<<(std::ostream& out, const ToolFailure& failure) { return out << failure.text(); }

namespace {

ToolFailure argument_error(std::string_view message) { return {ToolFailure::Kind::Arguments, std::string(message)}; }
ToolFailure internal_error(std::string_view message) { return {ToolFailure::Kind::Internal, std::string(message)}; }

// ---------------------------------------------------------------- the playbook

ToolResult read_playbook(db::Connection& conn, std::string_view data_space_id, const std::string& workspace_id) {
    auto st = conn.query(
        "SELECT current_body FROM workbench_documents WHERE data_space_id = ?1 AND workspace_id = ?2 AND "
        "kind = 'diligence_playbook' AND scenario = 'diligence' AND archived_at IS NULL LIMIT 1",
        data_space_id, workspace_id);
    if (!st) return std::unexpected("读取团队做法失败:" + st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected("读取团队做法失败:" + row.error().text());
    // A missing row, a NULL body and a blank body all end in the "empty" answer, so the agent gets
    // status ok with a message rather than an error.
    std::string body = *row ? st->column_optional_text(0).value_or("") : "";
    // Members in key order, as every receipt of the playbook is written.
    if (core::is_blank(body))
        return Json{{"body", ""}, {"empty", true}, {"message", "本项目还没有团队做法。"}, {"status", "ok"}, {"title", "团队做法"}};
    return Json{{"body", std::move(body)}, {"empty", false}, {"status", "ok"}, {"title", "团队做法"}};
}

// A rule the lawyer is asked about, checked first; the write happens only
// once an answered request of the workspace confirms exactly this rule.
ToolResult append_playbook_rule(const db::V5Database& database, db::Connection& conn, std::string_view data_space_id,
                                const std::string& workspace_id, const Json& args) {
    auto rule_it = args.find("rule");
    if (rule_it == args.end() || !rule_it->is_string()) return std::unexpected(std::string("rule 必须是字符串"));
    // Trimmed first, because this exact text is checked, put to the lawyer, matched against the
    // answer and finally written; all four have to see the same rule.
    const std::string rule = core::trim_copy(rule_it->get_ref<const std::string&>());
    std::optional<std::string> reason;
    if (auto it = args.find("reason"); it != args.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("reason 必须是字符串"));
        // A reason of spaces counts as no reason, just as null does.
        if (std::string r = core::trim_copy(it->get_ref<const std::string&>()); !r.empty()) reason = std::move(r);
    }
    // The lengths, the injection patterns and the fixed rules.
    if (auto refused = diligence::check_playbook_rule(rule, reason)) return std::unexpected(refused->text());

    // Holds until an answered request says otherwise, so without any answer the rule is asked
    // about and not written.
    auto decision = diligence::PlaybookConfirmation::no_match;
    {
        // Answers come from two tables, the workspace's input requests and the project's own
        // questions. The LEFT JOIN keeps a request without an accepted operation, with a NULL
        // hash. ORDER BY 3, 4 means answered_at and then request_id, newest first. The block ends
        // the statement before anything is written.
        auto st = conn.query(
            "SELECT request.questions_json, operation.content_sha256, request.answered_at, request.request_id FROM "
            "workbench_user_input_requests request "
            "LEFT JOIN workbench_message_operations operation ON operation.request_id = "
            "request.answer_operation_request_id AND operation.data_space_id = request.data_space_id AND "
            "operation.state = 'accepted' WHERE request.data_space_id = ?1 AND request.workspace_id = ?2 AND "
            "request.state = 'answered' UNION ALL SELECT question.questions_json, question.answer_sha256, "
            "question.answered_at, question.request_id FROM diligence_agent_questions question JOIN "
            "workbench_workspaces workspace ON workspace.case_id = question.case_id AND workspace.data_space_id = "
            "question.data_space_id AND workspace.id = ?2 WHERE question.data_space_id = ?1 AND question.state = "
            "'answered' ORDER BY 3 DESC, 4 DESC",
            data_space_id, workspace_id);
        const auto failed = [](const db::DbError& e) {
            base::append_diagnostic_log_line("[diligence-playbook] confirmation query failed: " + e.text());
            return std::unexpected("读取团队做法确认回执失败:" + e.text());
        };
        if (!st) return failed(st.error());
        // Stops at the first answer that concerns this rule, so the latest one decides: a refusal
        // given after an earlier confirmation blocks the write, and a confirmation given after a
        // refusal allows it.
        while (decision == diligence::PlaybookConfirmation::no_match) {
            auto row = st->step();
            if (!row) return failed(row.error());
            if (!*row) break;
            // Questions that do not parse are handed on as null, so one damaged row does not end
            // the search with an error.
            auto questions = core::parse_json(st->column_text(0));
            decision = diligence::match_playbook_confirmation(questions ? *questions : Json(nullptr),
                                                              st->column_optional_text(1), rule);
        }
    }
    if (decision == diligence::PlaybookConfirmation::declined)
        return Json{{"message", "律师选择不记，未写入团队做法。"}, {"reason", "lawyer_declined"}, {"status", "rejected"}};
    // The first call for a rule normally ends here. The lawyer answers the question, and the agent
    // has to call again with the same rule, since only then does the loop above find the answer.
    if (decision == diligence::PlaybookConfirmation::no_match)
        return Json{{"kind", "diligence_playbook_rule"},
                    {"message", "已向律师发出团队做法确认，等待点「记下」后再写入。请勿继续凭空假设已记下。"},
                    {"questions", Json::array({diligence::playbook_confirmation_question_json(rule)})},
                    {"required_options", Json::array({"记下", "不记"})},
                    {"required_question", diligence::playbook_confirmation_question(rule)},
                    {"status", "pending_confirmation"},
                    {"writes_nothing", true}};
    // Reached only when the decision is neither declined nor no_match.
    auto written = diligence_projects::append_playbook_entry(database, data_space_id, workspace_id, rule, reason);
    if (!written) return std::unexpected(written.error());
    return Json{{"document_id", written->document_id}, {"message", "已记入本项目团队做法。"},
                {"revision", written->revision},       {"status", "appended"},
                {"title", "团队做法"},                 {"version", written->version}};
}

// ---------------------------------------------------------------- the round card

// The round question for the lawyer once the current round went out; the
// round itself is left alone until the answer comes.
ToolResult propose_round_resolution(const db::V5Database& database, std::string_view data_space_id,
                                    std::string_view project_id) {
    // Draws on the pool itself, which is why run_diligence_tool gives its own connection back
    // first.
    auto view = diligence::load_diligence_checklist_view(database.pool(), data_space_id, project_id, std::nullopt);
    if (!view) {
        // The log gets the full error text, while the caller gets only the short code.
        base::append_diagnostic_log_line(fmt::format("[diligence-round] load checklist for proposal failed: {}",
                                                     diligence::diligence_checklist_error_text(view.error())));
        return std::unexpected(internal_error(
            fmt::format("读取材料清单失败:{}", diligence::diligence_checklist_error_code(view.error()))));
    }
    // A round still in draft has not gone out, so there is nothing to settle and no question is
    // put. The number shown is at least 1, so a round_no of 0 reads as round 1.
    if (view->round.state == "draft")
        return Json{{"kind", "round_resolution"},
                    {"message", fmt::format("第 {} 轮清单还没发出。请先到「材料清单」页点「标记已发送」，客户回复后点"
                                            "「标记已收回」，再生成补充清单。",
                                            std::max<std::int64_t>(view->round.round_no, 1))},
                    {"status", "not_ready"},
                    {"writes_nothing", true}};
    // Only describes the question and its three options; the round's state is not touched by this
    // function.
    return Json{{"kind", "round_resolution"},
                {"status", "pending_confirmation"},
                {"writes_nothing", true},
                {"message", "已向律师发出缺料确认，等待选择后再继续。请勿自行决定收齐、补清单或转访谈。"},
                {"options", Json::array({"算收齐", "再发一轮补充清单", "转访谈"})},
                {"questions", Json::array({diligence::round_resolution_question_json()})}};
}

// ---------------------------------------------------------------- the search

struct SearchArgs {
    std::string query;
    std::optional<std::string> material_type, subject;
    bool only_unreviewed = false, only_failed = false;
    // After parsing this lies between 1 and 30; 10 is used when no usable number is given.
    std::int64_t limit = 10;
};

// Strict about some input and lenient about other: an unsupported mode or an overlong query is an
// error, but a query, flag or limit of the wrong type is treated as not given.
std::expected<SearchArgs, ToolFailure> parse_search_args(const Json& args) {
    SearchArgs a;
    // A value that is not a string looks the same as a missing one to the callers.
    const auto str = [&](std::string_view key) -> std::optional<std::string> {
        auto it = args.find(std::string(key));
        if (it == args.end() || !it->is_string()) return std::nullopt;
        return core::trim_copy(it->get<std::string>());
    };
    const std::string mode = str("mode").value_or("");
    if (!mode.empty() && mode != "keyword")
        return std::unexpected(argument_error("mode 目前只接受 \"keyword\"，\"" + mode + "\" 尚未实现"));
    a.query = str("query").value_or("");
    if (chars(a.query) > 500) return std::unexpected(argument_error("query 最长 500 字"));
    // Puts the shared bounded-text reader's error into the arguments kind, so these two filters
    // report like the rest of the parser.
    const auto lenient = [&](std::string_view key, size_t bound,
                             std::optional<std::string>& into) -> std::expected<void, ToolFailure> {
        auto v = independent_pi::read_optional_bounded_text(args, key, bound);
        if (!v) return std::unexpected(argument_error(v.error()));
        into = std::move(*v);
        return {};
    };
    if (auto ok = lenient("material_type", 64, a.material_type); !ok) return std::unexpected(ok.error());
    if (auto ok = lenient("subject", 256, a.subject); !ok) return std::unexpected(ok.error());
    // Only a JSON true switches a flag on; "true" and 1 leave it off.
    const auto flag = [&](std::string_view key) {
        auto it = args.find(std::string(key));
        return it != args.end() && it->is_boolean() && it->get<bool>();
    };
    a.only_unreviewed = flag("only_unreviewed");
    a.only_failed = flag("only_failed");
    // Unsigned values are tested first and capped at 30 before the cast, because a large one would
    // not fit a signed 64-bit integer. So 99 gives 30 and 0 gives 1, while -5 and 2.5 keep the
    // default of 10.
    if (auto it = args.find("limit"); it != args.end() && (it->is_number_unsigned() || it->is_number_integer())) {
        if (it->is_number_unsigned()) {
            a.limit = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 30));
        } else if (it->get<std::int64_t>() >= 0) {
            a.limit = std::min<std::int64_t>(it->get<std::int64_t>(), 30);
        }
        a.limit = std::max<std::int64_t>(a.limit, 1);
    }
    return a;
}

// One index card joined with its display name and path. The optional members can be NULL in the
// database, and the name and path also when the joined row is absent.
struct CardRow {
    std::string doc_id;
    std::optional<std::string> display_name, relative_path, material_type, subject, summary, key_fields;
    std::optional<std::int64_t> page_count;
    std::string status;
};

// The file name of a relative path ("\" counts as "/"); none for a path
// that ends in a separator.
std::optional<std::string> file_name_of(const std::optional<std::string>& relative) {
    if (!relative) return std::nullopt;
    const std::string p = slashes(*relative);
    const auto slash = p.rfind('/');
    std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
    // With "材料/" nothing follows the last separator, so there is no name and callers fall back to
    // something else.
    if (name.empty()) return std::nullopt;
    return name;
}

// Splits at Unicode whitespace, so the ideographic space common in Chinese input separates terms
// too. Terms are lower-cased and use "/": "Tax\A 合同" gives "tax/a" and "合同".
std::vector<std::string> search_terms(std::string_view query) {
    std::vector<std::string> terms;
    std::string current;
    for (size_t pos = 0; pos < query.size();) {
        const auto step = core::decode_utf8_at(query, pos);
        // Without this stop a position that cannot be decoded would never advance; the word
        // gathered so far is still kept below.
        if (step.length == 0) break;
        if (core::is_unicode_whitespace(step.scalar)) {
            if (!current.empty()) terms.push_back(core::ascii_lower(slashes(current)));
            current.clear();
        } else {
            current += query.substr(pos, step.length);
        }
        pos += step.length;
    }
    // The last word has no whitespace after it, so the loop does not store it.
    if (!current.empty()) terms.push_back(core::ascii_lower(slashes(current)));
    return terms;
}

// Every term has to occur, but the terms may be spread over different fields: one in the summary
// and another in the path is a match.
bool card_matches_terms(const CardRow& card, const std::vector<std::string>& terms) {
    // A search without words lists all cards that pass the filters.
    if (terms.empty()) return true;
    std::string text;
    const auto add = [&](const std::optional<std::string>& part) {
        if (!part) return;
        // Terms hold no whitespace, so the newline keeps one from matching across the end of a
        // field and the start of the next.
        if (!text.empty()) text += '\n';
        text += *part;
    };
    add(card.summary);
    // The path is brought to "/" because the terms were, so a query typed with either separator
    // finds it.
    add(card.relative_path ? std::optional(slashes(*card.relative_path)) : std::nullopt);
    add(file_name_of(card.relative_path));
    add(card.key_fields);
    text = core::ascii_lower(text);
    return std::all_of(terms.begin(), terms.end(), [&](const std::string& t) { return text.find(t) != std::string::npos; });
}

std::string hit_excerpt(const CardRow& card, const std::vector<std::string>& terms) {
    // Order is preference: the summary is quoted before the key fields, and these before the file
    // name and the path.
    std::vector<std::string> fields;
    for (const auto& f : {card.summary, card.key_fields, file_name_of(card.relative_path),
                          card.relative_path ? std::optional(slashes(*card.relative_path)) : std::nullopt})
        if (f && !core::is_blank(*f)) fields.push_back(*f);
    // With no term to centre on, the excerpt is simply the start of the first field that has text.
    if (terms.empty()) return fields.empty() ? std::string() : cut(core::trim_copy(fields.front()), 120);
    // Fields form the outer loop, so a later term found in the summary wins over the first term
    // found only in the path.
    for (const auto& field : fields) {
        const std::string normal = core::ascii_lower(slashes(field));
        for (const auto& term : terms) {
            const auto at = normal.find(term);
            if (at == std::string::npos) continue;
            // Stays 0, quoting the field from its start, when the match does not begin on a
            // character boundary.
            size_t start = 0;
            // Lower-casing ASCII and turning "\" into "/" keep every offset.
            if (core::is_char_boundary(field, at)) {
                // Backs up 24 characters for context, counted in characters so the cut cannot
                // split one: a match at character 100 starts the excerpt at 76, and one at
                // character 10 starts it at 0.
                const size_t before = core::count_scalars(std::string_view(field).substr(0, at));
                start = core::byte_offset_of_scalar(field, before > 24 ? before - 24 : 0);
            }
            return core::trim_copy(core::prefix_scalars(std::string_view(field).substr(start), 120));
        }
    }
    // No single field contained a term, so the start of the summary serves instead.
    return cut(core::trim_copy(card.summary.value_or("")), 120);
}

Json hit_record(const CardRow& card, const std::vector<std::string>& terms) {
    std::string display;
    // The name shown falls back from the stored one to the file name, then to the whole path, then
    // to the id, so a hit is not left without a label. The whole path is used when it ends in a
    // separator and has no file name.
    if (card.display_name && !core::is_blank(*card.display_name)) display = *card.display_name;
    else if (auto name = file_name_of(card.relative_path)) display = *name;
    else if (card.relative_path) display = slashes(*card.relative_path);
    else display = card.doc_id;
    // Absent values are written as null rather than left out, so all hits have the same keys.
    const auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    // A blank summary is replaced by a fixed phrase, telling the reader that none is available yet
    // instead of showing an empty string.
    const std::string summary = card.summary && !core::is_blank(*card.summary)
                                    ? cut(core::trim_copy(*card.summary), 160)
                                    : std::string("摘要尚不可用");
    return Json{{"doc_id", card.doc_id},
                {"display_name", display},
                {"material_type", opt(card.material_type)},
                {"subject", opt(card.subject)},
                {"page_count", card.page_count ? Json(*card.page_count) : Json(nullptr)},
                {"summary", summary},
                {"hit_excerpt", hit_excerpt(card, terms)},
                {"index_status", card.status}};
}

ToolResult search_case_docs(db::Connection& conn, std::string_view data_space_id, std::string_view project_id,
                            const Json& args) {
    auto parsed = parse_search_args(args);
    if (!parsed) return std::unexpected(parsed.error());
    const SearchArgs& a = *parsed;
    // Both queries append this same condition, so the gap counts and the hits speak of the same
    // set of cards.
    const std::string current(diligence_projects::current_index_card_condition());

    // These cover the whole project and ignore the caller's filters; they serve to explain an
    // empty result.
    std::int64_t pending = 0, failed = 0;
    {
        // SUM over no rows is NULL, which COALESCE turns into 0 for a project without cards.
        auto st = conn.query("SELECT COALESCE(SUM(CASE WHEN card.status = 'pending' THEN 1 ELSE 0 END), 0), "
                             "COALESCE(SUM(CASE WHEN card.status = 'failed' THEN 1 ELSE 0 END), 0) "
                             "FROM diligence_material_index card WHERE card.data_space_id = ?1 AND card.case_id = ?2 "
                             "AND " + current,
                             data_space_id, project_id);
        // Folds a failed prepare and a failed step into one result, so a single test handles both.
        auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
        if (!row) {
            base::append_diagnostic_log_line("[search_case_docs] gap counts failed: " + row.error().text());
            return std::unexpected(internal_error("读取尽调索引概况失败:" + row.error().text()));
        }
        if (*row) {
            pending = st->column_int64(0);
            failed = st->column_int64(1);
        }
    }

    std::vector<CardRow> cards;
    {
        const auto fail = [](const db::DbError& e) -> ToolResult {
            base::append_diagnostic_log_line("[search_case_docs] candidate query failed: " + e.text());
            return std::unexpected(internal_error("检索尽调索引卡失败:" + e.text()));
        };
        // A NULL parameter or a 0 flag makes its condition true and so switches that filter off.
        // The query has no LIMIT because the words are matched afterwards in code; limiting here
        // could drop cards that match. The link id breaks ties in updated_at, which keeps the
        // order steady between calls.
        auto st = conn.query(
            "SELECT card.document_link_id, meta.display_name, binding.relative_path, card.material_type, card.subject, "
            "card.page_count, card.summary, card.key_fields_json, card.status FROM diligence_material_index card "
            "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = card.source_view_id AND "
            "binding.data_space_id = card.data_space_id "
            "LEFT JOIN case_material_metadata meta ON meta.document_link_id = card.document_link_id AND "
            "meta.data_space_id = card.data_space_id "
            "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND " + current +
                " AND (?3 IS NULL OR card.material_type = ?3) AND (?4 IS NULL OR card.subject = ?4) "
                "AND (?5 = 0 OR card.reviewed_at IS NULL) AND (?6 = 0 OR card.status = 'failed') "
                "ORDER BY card.updated_at DESC, card.document_link_id",
            data_space_id, project_id, a.material_type, a.subject, a.only_unreviewed ? 1 : 0, a.only_failed ? 1 : 0);
        if (!st) return fail(st.error());
        while (true) {
            auto row = st->step();
            if (!row) return fail(row.error());
            if (!*row) break;
            // The values follow the member order of CardRow, not the column order: page_count is
            // column 5 but comes after columns 6 and 7. Changing the SELECT list or the struct
            // means changing these numbers.
            cards.push_back(CardRow{st->column_text(0), st->column_optional_text(1), st->column_optional_text(2),
                                    st->column_optional_text(3), st->column_optional_text(4),
                                    st->column_optional_text(6), st->column_optional_text(7),
                                    st->column_optional_int64(5), st->column_text(8)});
        }
    }

    const auto terms = search_terms(a.query);
    std::vector<Json> hits;
    std::int64_t total = 0;
    for (const auto& card : cards) {
        if (!card_matches_terms(card, terms)) continue;
        // Counts every match, while hits stops growing at the limit. With 12 matches and a limit
        // of 10 the reply says total_hits 12 and match_count 10.
        ++total;
        if (static_cast<std::int64_t>(hits.size()) < a.limit) hits.push_back(hit_record(card, terms));
    }
    // Rebuilds the whole reply for a given number of hits, so the size loop can try again with
    // fewer. The truncated flag speaks of hits dropped for size, not of those beyond the limit.
    const auto payload = [&](size_t count, bool truncated) {
        Json out = {{"mode", "keyword"},      {"query", a.query},           {"match_count", count},
                    {"total_hits", total},    {"limit", a.limit},           {"truncated", truncated},
                    {"pending_count", pending}, {"failed_count", failed}};
        out["matches"] = Json::array();
        for (size_t i = 0; i < count; ++i) out["matches"].push_back(hits[i]);
        // Separates a true miss from an index with gaps. With 3 pending and 2 failed the reason is
        // index_incomplete and both numbers are named; with 0 pending and 2 failed it is
        // index_failed.
        if (count == 0) {
            if (pending == 0 && failed == 0) {
                out["empty_reason"] = "no_match";
                out["message"] = "没有匹配的材料索引卡。";
            } else if (failed == 0) {
                out["empty_reason"] = "index_incomplete";
                out["message"] = "没有匹配。该项目仍有 " + std::to_string(pending) + " 份未完成索引。";
            } else if (pending > 0) {
                out["empty_reason"] = "index_incomplete";
                out["message"] = "没有匹配。该项目仍有 " + std::to_string(pending) + " 份未完成索引，另有 " +
                                 std::to_string(failed) + " 份索引失败。";
            } else {
                out["empty_reason"] = "index_failed";
                out["message"] = "没有匹配。有 " + std::to_string(failed) + " 份索引失败。";
            }
        }
        return out;
    };
    size_t count = hits.size();
    Json out = payload(count, false);
    // Drops hits from the end, which are the least recently updated, until the text fits. The size
    // is measured with truncated set to false, one byte longer than true, so the final rebuild
    // cannot go over the cap.
    while (out.dump().size() > kOutputCap) {
        // Even without hits the reply is too large, so nothing is left to drop.
        if (count == 0) return std::unexpected(internal_error("检索结果超过输出上限且无法再截断"));
        out = payload(--count, false);
    }
    if (count < hits.size()) out = payload(count, true);
    return agent_tools::sorted_json(out);
}

// ---------------------------------------------------------------- one section

ToolResult read_section_template(db::Connection& conn, std::string_view data_space_id, std::string_view project_id,
                                 const Json& args) {
    auto read_key = independent_pi::read_optional_text(args, "node_key", 128);
    if (!read_key) return std::unexpected(read_key.error());
    const std::optional<std::string>& key = *read_key;
    // Without a key the reader is called with nullopt, and its answer is returned with no lawyer's
    // angle added.
    auto view = read_section_template_json(key ? std::optional<std::string_view>(*key) : std::nullopt);
    if (!view) return std::unexpected(view.error());
    auto bounded = bound_json_value(*view);
    if (!bounded) return std::unexpected(bounded.error());
    // Bounding yields text, so it is parsed back for the field added below. Exceptions are
    // switched off, which makes a failure show up as a discarded value.
    Json out = Json::parse(*bounded, nullptr, false);
    if (out.is_discarded()) return std::unexpected(std::string("章节模板不是 JSON:parse error"));
    if (!key) return out;
    auto st = conn.query("SELECT angle_text, source, given_at FROM diligence_section_angles WHERE case_id = ?1 AND "
                         "data_space_id = ?2 AND node_key = ?3",
                         project_id, data_space_id, *key);
    auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
    if (!row) {
        base::append_diagnostic_log_line("[diligence-agent] section template angle read failed: " + row.error().text());
        // Database detail stays in the log; the agent gets a sentence it can pass on.
        return std::unexpected(std::string("暂时无法读取律师给定的评价角度，请稍后重试。"));
    }
    // Added after the bounding, so the angle is not shortened with the template. It is null when
    // the lawyer has given none, which makes that state visible to the agent.
    out["lawyer_angle"] = *row ? Json{{"text", st->column_text(0)}, {"source", st->column_text(1)},
                                      {"given_at", st->column_text(2)}}
                               : Json(nullptr);
    return out;
}

// ---------------------------------------------------------------- a section draft

// An optional string argument; a null title counts as none.
std::expected<std::optional<std::string>, std::string> optional_title(const Json& args) {
    if (auto it = args.find("title"); it != args.end() && it->is_null()) return std::optional<std::string>();
    return independent_pi::read_optional_text(args, "title", 120);
}

// Ends the refusals that guard legal evaluations, telling the agent not to save the text by
// another route.
constexpr std::string_view kGuardTail = "不要改用其他工具或写文件保存评价。";

// All argument checks and content guards come before the store call, so a refused draft leaves
// nothing written. The project refresh event is sent only after the draft is stored.
ToolResult save_section_draft(db::Connection& conn, const db::V5Database& database, std::string_view data_space_id,
                              std::string_view project_id, const std::string& workspace, const Json& args) {
    auto node_key = independent_pi::read_required_bounded_text(args, "node_key", 128);
    if (!node_key) return std::unexpected(node_key.error());
    auto kind = independent_pi::read_required_bounded_text(args, "kind", 16);
    if (!kind) return std::unexpected(kind.error());
    if (*kind != "fact" && *kind != "evaluation") return std::unexpected(std::string("kind 必须是 fact 或 evaluation"));
    // Resolves the section before anything else is built from the key; its title is also used in
    // the receipt.
    auto node = load_diligence_report_template(*node_key);
    if (!node) return std::unexpected(node.error());
    auto title = optional_title(args);
    if (!title) return std::unexpected(title.error());
    std::string effective_title;
    // A title given by the caller wins; otherwise one is made from the section and the kind.
    if (*title) {
        effective_title = **title;
    } else {
        auto made = section_draft_title(*node_key, *kind);
        if (!made) return std::unexpected(made.error());
        effective_title = *made;
    }
    auto content = independent_pi::read_required_bounded_text(args, "content", 200'000);
    if (!content) return std::unexpected(content.error());

    // These stay empty for a fact draft. For an evaluation they are stored with it, recording
    // which angle the text was written under.
    std::optional<std::string> angle_text, angle_given_at;
    if (*kind == "evaluation") {
        auto st = conn.query("SELECT angle_text, given_at FROM diligence_section_angles WHERE case_id = ?1 AND "
                             "data_space_id = ?2 AND node_key = ?3",
                             project_id, data_space_id, *node_key);
        auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
        if (!row) {
            base::append_diagnostic_log_line("[diligence-agent] section angle read failed: " + row.error().text());
            return std::unexpected(std::string("暂时无法读取律师给定的评价角度，未保存。"));
        }
        // An evaluation needs an angle given by the lawyer for this very section, so without a row
        // there is nothing to write under.
        if (!*row)
            return std::unexpected("本节还没有律师给定的评价角度，评价稿不能保存。请告诉律师到报告页本节填写评价角度后再写。" +
                                   std::string(kGuardTail));
        angle_text = st->column_text(0);
        angle_given_at = st->column_text(1);
        // A row alone is not enough: an angle from which no usable text can be drawn is refused as
        // too brief.
        if (!output_gates::extract_custom_angle(angle_text))
            return std::unexpected(fmt::format("本节的评价角度太简略（至少需要{}个字的实质内容），评价稿不能保存。"
                                               "请告诉律师到报告页把本节评价角度写具体后再写。",
                                               output_gates::kMinCustomAngleChars) +
                                   std::string(kGuardTail));
    } else {
        // Tests the title that will be stored, whether given or made, so an evaluation cannot pass
        // as a fact draft under its own heading.
        if (effective_title.find("法律评价") != std::string::npos)
            return std::unexpected("这份稿件的标题带「法律评价」，却按事实稿保存，已拒绝。事实稿只写材料里查到的事实；"
                                   "要写法律评价，请先请律师给出本节评价角度，再按评价稿保存。" + std::string(kGuardTail));
        // Applies to fact drafts only; the phrase found is quoted in the refusal, so the agent
        // knows what to remove.
        if (auto reason = output_gates::find_conclusive_phrase(*content))
            return std::unexpected("事实稿里出现了结论性评价，已拒绝保存（" + *reason +
                                   "）。请删去结论性判断，只保留材料里能查到的事实和出处；需要法律评价时，请先请律师给出本节评价角度。" +
                                   std::string(kGuardTail));
    }
    // Findings do not stop the save; they only change the notice into a request to verify open
    // points before finalising.
    const auto findings = output_gates::check_citations_block(effective_title, *content);
    // What gets stored is the body this returns, not the content as received.
    const std::string body = output_gates::check_reply_doc_citations(*content, {}).body;
    auto saved = store_diligence_section_draft(
        database, SectionDraftSave{std::string(data_space_id), std::string(project_id), workspace, *node_key, *kind,
                                   effective_title, body, angle_text, angle_given_at});
    if (!saved) return std::unexpected(saved.error());
    std::string notice = findings.empty() ? "本节底稿已存进报告结构。" : "文稿已保存；有需要核对事项。请在定稿前核对待填信息或结论依据。";
    // The save stands whether or not the report page heard of it.
    if (auto failed = commands::event_hub().emit(
            "diligence-project-changed", Json{{"caseId", project_id}, {"kind", "section_draft"}, {"nodeKey", *node_key}})) {
        base::append_diagnostic_log_line("[diligence-agent] project refresh event failed: " + *failed);
        notice = "本节底稿已保存；页面刷新通知失败，请重新打开报告页查看。";
    }
    return Json{{"status", "saved"},        {"node_key", *node_key},         {"section_title", node->first},
                {"kind", *kind},            {"title", effective_title},      {"document_id", saved->document_id},
                {"revision", saved->revision}, {"user_notice", notice}};
}

}  // namespace

// The names for which arms are registered. The same nine have to appear in tool_keys(), and each
// needs a branch in run_diligence_tool.
const std::vector<std::string_view>& built_diligence_tools() {
    static const std::vector<std::string_view> names = {"get_diligence_checklist_status",
                                                        "read_diligence_section_template", "search_case_docs",
                                                        "request_manual_lookup", "read_diligence_playbook",
                                                        "save_diligence_section_draft",   "propose_diligence_profile",
                                                        "propose_diligence_round_resolution",
                                                        "append_diligence_playbook_rule"};
    return names;
}

// Refuses by name only, before any database work. Unlisted fields are an error rather than being
// ignored, so a misspelt argument does not silently lose its effect.
std::expected<void, std::string> check_diligence_tool_args(std::string_view name, const core::Json& args) {
    const auto& table = tool_keys();
    const auto tool = std::find_if(table.begin(), table.end(), [&](const ToolKeys& t) { return t.name == name; });
    if (tool == table.end()) return std::unexpected(std::string("未知的尽调工具。"));
    if (!args.is_object()) return std::unexpected(std::string("工具参数必须是对象。"));
    // Also caught by the loop below, but tested first so the agent learns that the project is
    // fixed and cannot be chosen.
    if (args.contains("case_id") || args.contains("caseId"))
        return std::unexpected(std::string("尽调工具已绑定当前项目，不接受另传案件。"));
    for (const auto& [key, value] : args.items())
        if (std::find(tool->keys.begin(), tool->keys.end(), key) == tool->keys.end())
            return std::unexpected(std::string("工具参数包含不支持的字段，请按工具定义调用。"));
    return {};
}

// Uses no database: it checks the request and returns a card with the site's name, hint and
// address.
ToolResult build_manual_lookup_receipt(const core::Json& args) {
    const bool object = args.is_object();
    // The address in the receipt comes from the site table, so one supplied by the agent is
    // refused even when all else is right.
    if (object && (args.contains("url") || args.contains("homepage")))
        return std::unexpected(std::string("站点地址由软件提供，不要自带 URL"));
    // Missing, of another type and blank all give an empty string, and so share one error message.
    const auto text = [&](std::string_view key) -> std::string {
        if (!object) return {};
        auto it = args.find(std::string(key));
        return it != args.end() && it->is_string() ? core::trim_copy(it->get<std::string>()) : std::string();
    };
    const std::string key = text("site_key");
    if (key.empty()) return std::unexpected(std::string("site_key 不能为空"));
    // Only sites in the built-in list are accepted; the refusal names the keys that can be used.
    auto site = find_manual_lookup_site(key);
    if (!site)
        return std::unexpected("site_key 不在白名单:" + key + "；可选 gsxt / zxgk / wenshu / cnipa / copyright / creditchina");
    const std::string subject = text("subject");
    if (subject.empty()) return std::unexpected(std::string("subject 不能为空"));
    if (chars(subject) > 60) return std::unexpected(std::string("subject 超过 60 字"));
    const auto items_it = object ? args.find("items") : args.end();
    if (!object || items_it == args.end() || !items_it->is_array())
        return std::unexpected(std::string("items 必须是 1–5 条字符串"));
    if (items_it->empty() || items_it->size() > 5) return std::unexpected(std::string("items 必须是 1–5 条"));
    Json items = Json::array();
    for (const auto& item : *items_it) {
        // A single bad entry refuses the whole request instead of being skipped, so the lawyer is
        // not shown a shorter list than was asked for.
        const std::string t = item.is_string() ? core::trim_copy(item.get<std::string>()) : std::string();
        if (t.empty()) return std::unexpected(std::string("items 每条必须是非空字符串"));
        if (chars(t) > 40) return std::unexpected(std::string("items 每条不超过 40 字"));
        items.push_back(t);
    }
    return Json{{"items", std::move(items)},   {"kind", "manual_lookup"}, {"site_hint", site->hint},
                {"site_key", site->key},       {"site_name", site->name}, {"site_url", site->url},
                {"subject", subject}};
}

// Brings a value under the output cap in up to three steps: unchanged when it fits, then with long
// strings shortened, and at last replaced by a small marker object. The result is whole JSON text
// in each case, so callers can parse it back.
std::expected<std::string, std::string> bound_json_value(const core::Json& value) {
    std::string text;
    try {
        // dump() throws when a string is not valid UTF-8, which becomes an ordinary error here.
        text = value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    if (text.size() <= kOutputCap) return text;
    // The flag added below needs an object, so an oversized array or string is replaced by one
    // that holds the first 2,000 characters of its text. The shortening then cuts that preview to
    // 800 characters and "…".
    Json shortened = value.is_object() ? value : Json{{"preview", std::string(core::prefix_scalars(text, 2000))}};
    shortened["truncated"] = true;
    // Receives itself as the first argument, because a lambda cannot refer to itself by name.
    const auto shorten = [](auto& self, Json& v) -> void {
        if (v.is_string()) {
            const auto& s = v.get_ref<const std::string&>();
            // s refers into v, so the new string is built in full before it replaces the old one.
            if (chars(s) > 800) v = std::string(core::prefix_scalars(s, 800)) + "…";
        } else if (v.is_array()) {
            for (auto& e : v) self(self, e);
        } else if (v.is_object()) {
            for (auto it = v.begin(); it != v.end(); ++it)
                if (it.key() != "truncated") self(self, it.value());
        }
    };
    shorten(shorten, shortened);
    text = shortened.dump();
    if (text.size() <= kOutputCap) return text;
    // Shortening strings does not help when the size comes from many entries, so such a value is
    // given up entirely.
    return Json{{"truncated", true}, {"omitted", true}}.dump();
}

// The order matters: argument names first, then a live project, then the tool. Even a tool that
// reads nothing from the database is refused once the project is archived.
ToolResult run_diligence_tool(const db::V5Database& database, std::string_view data_space_id,
                              std::string_view project_id, std::string_view name, const core::Json& args) {
    if (auto gate = check_diligence_tool_args(name, args); !gate) return std::unexpected(gate.error());
    auto conn = database.acquire();
    if (!conn) {
        base::append_diagnostic_log_line("[diligence-agent] project workspace read failed: " + conn.error().text());
        return std::unexpected(std::string("暂时无法读取尽调项目，请稍后重试。"));
    }
    // Filled only when both the project and its case workspace are unarchived and the project is
    // of the diligence kind. The playbook and draft tools work on this id, so they cannot reach
    // another project's workspace.
    std::string workspace;
    {
        // The block confines the statement, so it is gone before any branch below releases the
        // connection it was made on.
        auto st = (*conn)->query(
            "SELECT workspace.id FROM case_files project JOIN workbench_workspaces workspace ON "
            "workspace.case_id = project.id AND workspace.data_space_id = project.data_space_id "
            "WHERE workspace.scope_kind = 'case' AND workspace.archived_at IS NULL AND project.id = ?1 AND "
            "project.data_space_id = ?2 AND project.matter_kind = 'diligence' AND project.archived_at IS NULL LIMIT 1",
            project_id, data_space_id);
        auto row = st ? st->step() : std::expected<bool, db::DbError>(std::unexpected(st.error()));
        if (!row) {
            base::append_diagnostic_log_line("[diligence-agent] project workspace read failed: " + row.error().text());
            return std::unexpected(std::string("暂时无法读取尽调项目，请稍后重试。"));
        }
        if (!*row) return std::unexpected(std::string("尽调项目已不可用，请重新打开项目。"));
        workspace = st->column_text(0);
    }
    if (name == "request_manual_lookup") return build_manual_lookup_receipt(args);
    if (name == "propose_diligence_profile") {
        auto proposal = diligence::build_profile_proposal(args);
        if (!proposal) return std::unexpected(argument_error(proposal.error()));
        return proposal;
    }
    if (name == "propose_diligence_round_resolution") {
        // The callee takes connections from the pool itself; keeping this one would occupy two for
        // a single call.
        conn->release();
        return propose_round_resolution(database, data_space_id, project_id);
    }
    if (name == "append_diligence_playbook_rule") return append_playbook_rule(database, **conn, data_space_id, workspace, args);
    if (name == "read_diligence_playbook") return read_playbook(**conn, data_space_id, workspace);
    if (name == "read_diligence_section_template") return read_section_template(**conn, data_space_id, project_id, args);
    if (name == "save_diligence_section_draft") {
        conn->release();  // the save takes write transactions of its own
        // The section's angle is read on this fresh connection; the first has gone back to the
        // pool, and its absence or presence no longer matters to the save.
        auto again = database.acquire();
        if (!again) return std::unexpected(std::string("暂时无法读取尽调项目，请稍后重试。"));
        return save_section_draft(**again, database, data_space_id, project_id, workspace, args);
    }
    if (name == "get_diligence_checklist_status") {
        conn->release();
        auto status = build_checklist_status(database, data_space_id, project_id);
        if (!status) {
            base::append_diagnostic_log_line("[diligence-agent] checklist status failed: " + status.error());
            return std::unexpected(internal_error(status.error()));
        }
        // The cap is applied to text, but the caller expects a value, hence the parse that
        // follows.
        auto bounded = bound_json_value(*status);
        if (!bounded) return std::unexpected(internal_error("序列化清单核对回执失败:" + bounded.error()));
        auto parsed = Json::parse(*bounded, nullptr, false);
        if (parsed.is_discarded()) return std::unexpected(internal_error("序列化清单核对回执失败:parse error"));
        return parsed;
    }
    if (name == "search_case_docs") {
        auto found = search_case_docs(**conn, data_space_id, project_id, args);
        if (!found) return found;
        // The search has already dropped hits to meet the same cap, so this is a second guard on
        // the way out.
        auto bounded = bound_json_value(*found);
        if (!bounded) return std::unexpected(internal_error(bounded.error()));
        auto parsed = Json::parse(*bounded, nullptr, false);
        if (parsed.is_discarded()) {
            base::append_diagnostic_log_line("[diligence-agent] search payload is not json: parse error");
            return std::unexpected(std::string("索引卡检索回执不是 JSON:parse error"));
        }
        return parsed;
    }
    // Reached by a name that passed the argument table but has no branch above.
    return std::unexpected(std::string("这个尽调工具还不能使用。"));
}

namespace {

// Turns a failed dump, as on invalid UTF-8, into an internal error that starts with the given
// words; an empty prefix leaves the exception's text alone.
std::expected<std::string, ToolFailure> written(const Json& value, std::string_view failure) {
    try {
        return value.dump();
    } catch (const std::exception& e) {
        return std::unexpected(internal_error(std::string(failure) + e.what()));
    }
}

}  // namespace

// Serves three tools without the argument-name check and workspace lookup of run_diligence_tool,
// so unknown fields pass unnoticed here. Failures carry the kind that decides their prefix.
std::expected<std::string, ToolFailure> project_host_tool_text(const db::V5Database& database,
                                                               std::string_view data_space_id,
                                                               std::string_view project_id, std::string_view name,
                                                               const core::Json& arguments) {
    // Anything other than an object is treated as an empty one, so the tool reports its own
    // missing field instead of a type error.
    const Json args = arguments.is_object() ? arguments : Json::object();
    if (name == "request_manual_lookup") {
        auto receipt = build_manual_lookup_receipt(args);
        // Refusals from the receipt builder are plain sentences; wrapping them marks them as
        // argument errors for this way in.
        if (!receipt) return std::unexpected(argument_error(receipt.error().text()));
        return written(*receipt, "序列化手动查回执失败:");
    }
    if (name == "propose_diligence_profile") {
        auto proposal = diligence::build_profile_proposal(args);
        if (!proposal) return std::unexpected(argument_error(proposal.error()));
        return written(*proposal, "序列化开案确认回执失败:");
    }
    if (name == "search_case_docs") {
        auto conn = database.acquire();
        if (!conn) {
            base::append_diagnostic_log_line("[search_case_docs] gap counts failed: " + conn.error().text());
            return std::unexpected(internal_error("读取尽调索引概况失败:" + conn.error().text()));
        }
        auto found = search_case_docs(**conn, data_space_id, project_id, args);
        if (!found) return std::unexpected(found.error());
        return written(*found, "");
    }
    return std::unexpected(internal_error("这个尽调工具还不能使用。"));
}

// Gives text in both cases, so callers have to look at the flag, not at the text, to tell a result
// from an error. Failures are also logged under the tool's name.
DiligenceToolAnswer answer_diligence_tool(const db::V5Database& database, std::string_view data_space_id,
                                          std::string_view project_id, std::string_view name, const core::Json& args) {
    auto result = run_diligence_tool(database, data_space_id, project_id, name, args);
    if (result) return {result->dump(), false};
    base::append_diagnostic_log_line("[diligence-agent] host tool failed tool=" + std::string(name) + ": " +
                                     result.error().text());
    return {result.error().text(), true};
}

namespace {

// The id the project page hears a call by: the model's own when it gave one.
const std::string& shown_call_id(const independent_pi::IndependentToolContext& context) {
    // Returns a reference into the context, so it must not be kept longer than the context lives.
    return context.shown_call_id.empty() ? context.tool_call_id : context.shown_call_id;
}

// The card of one successful call of the project's session.
void keep_project_card(std::string_view tool, const core::Json& args, std::string_view answer,
                       const independent_pi::IndependentToolContext& context) {
    host_tools::ToolCallContext card_context;
    card_context.database = context.database;
    // Requires the project scope to be set; both callers test for it before calling.
    card_context.case_id = *context.diligence_scope;
    agent_tools::store_tool_card_receipt(tool, shown_call_id(context), args, answer, card_context);
}

}  // namespace

// Wraps an arm defined elsewhere so that its successful calls in a project also leave a card. The
// outcome is passed on unchanged, and outside a project the wrapper adds nothing.
independent_pi::IndependentToolArm with_project_card_receipt(std::string tool, independent_pi::IndependentToolArm arm) {
    // Both parameters are moved into the closure, since the returned arm outlives this call.
    return [tool = std::move(tool), arm = std::move(arm)](const core::Json& args,
                                                          const independent_pi::IndependentToolContext& context) {
        auto outcome = arm(args, context);
        if (!outcome.is_error && context.database && context.diligence_scope)
            keep_project_card(tool, args, outcome.text, context);
        return outcome;
    };
}

void register_diligence_tool_arms(independent_pi::IndependentToolArms& arms) {
    // Each arm owns a copy of its tool name and reads project, database and session from the
    // context at call time, so one registration serves all projects.
    for (std::string_view name : built_diligence_tools())
        arms.add(name, [tool = std::string(name)](const core::Json& args,
                                                  const independent_pi::IndependentToolContext& context)
                           -> independent_pi::IndependentToolOutcome {
            // Tested before the scope and the database are dereferenced below; a session without a
            // project gets a plain refusal.
            if (!context.database || !context.diligence_scope) return {"这个工具只在尽调项目的 Agent 里可用。", true};
            auto answer = answer_diligence_tool(*context.database, context.data_space_id, *context.diligence_scope,
                                                tool, args);
            // The project page shows the call's card by the id of its events.
            if (!answer.is_error) {
                // Uses the same call id as the question kept next, so the card and its question
                // can be matched on the page.
                keep_project_card(tool, args, answer.text, context);
                // A question for the lawyer waits on the project page.
                auto kept = record_session_question(*context.database, context.data_space_id, *context.diligence_scope,
                                                    context.session_id, shown_call_id(context), tool, answer.text);
                // The tool has already succeeded, so a question that could not be kept is only
                // logged and the answer still goes back.
                if (!kept) base::append_diagnostic_log_line("[diligence-question] keep question failed: " + kept.error());
            }
            // The text is moved out last, after the card and the question have read it.
            return {std::move(answer.text), answer.is_error};
        });
}

}  // namespace qm::diligence_agent
