// Cards that the due-diligence and litigation screens show for some tool
// answers. The card never travels through the agent runtime: after the call
// the answer is turned into a payload and stored under the tool call id.
// Best effort: the call's outcome is final before this runs, and a failure
// is only logged.
#include "agent_tools/card_receipts.h"
#include "agent_run/tool_arguments.h"
#include "commands/command_table.h"
#include "db/host_scope.h"
#include "base/diagnostic_log.h"
#include "core/time.h"
#include "core/utf8.h"
#include "db/database.h"

namespace qm::agent_tools {

using core::Json;

namespace {

constexpr std::string_view kPersistFailed = "[diligence-card] persist after tool failed: ";
constexpr size_t kReceiptsKeptPerCase = 200;

enum class CaseKind { diligence, litigation };

struct CardRoute {
    std::string_view card_kind;
    CardPayload (*build)(std::string_view text);
    CaseKind case_kind;
};

// The payloads of material location, manual lookup, round resolution and
// public queries belong to the due-diligence workspace, whose tools are not
// part of this build: those answers make no card yet.
CardPayload no_card(std::string_view) { return CardPayload{}; }

std::optional<CardRoute> route_of(std::string_view tool) {
    if (tool == "scout_opposing_lawyer") return CardRoute{"lawyer_power", lawyer_power_card_payload, CaseKind::litigation};
    if (tool == "get_diligence_checklist_status") {
        return CardRoute{"checklist_status", checklist_status_card_payload, CaseKind::diligence};
    }
    if (tool == "search_case_docs") return CardRoute{"material_locate", no_card, CaseKind::diligence};
    if (tool == "request_manual_lookup") return CardRoute{"manual_lookup", no_card, CaseKind::diligence};
    if (tool == "propose_diligence_round_resolution") {
        return CardRoute{"round_resolution", no_card, CaseKind::diligence};
    }
    for (std::string_view t : {"enterprise_search", "enterprise_dataset", "search_securities_laws",
                               "search_securities_disclosures", "cloud_browser_quick_action"}) {
        if (tool == t) return CardRoute{"public_query_result", no_card, CaseKind::diligence};
    }
    return std::nullopt;
}

std::expected<Json, std::string> parse_text(std::string_view text) {
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(parsed.error().text());
    return std::move(*parsed);
}

bool kind_is(const Json& value, std::string_view kind) {
    if (!value.is_object()) return false;
    auto it = value.find("kind");
    return it != value.end() && it->is_string() && *it == kind;
}

bool is_card_kind(std::string_view kind) {
    if (kind.empty() || kind.size() > 48) return false;
    for (char c : kind)
        if (!((c >= 'a' && c <= 'z') || c == '_')) return false;
    return true;
}

}  // namespace

CardPayload lawyer_power_card_payload(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return CardPayload{std::nullopt, "对方律师战力回执不是 JSON:" + parsed.error()};
    if (!kind_is(*parsed, "lawyer_power")) return CardPayload{};
    parsed->erase("assistant_note");
    return CardPayload{std::move(*parsed), std::nullopt};
}

CardPayload checklist_status_card_payload(std::string_view text) {
    auto parsed = parse_text(text);
    if (!parsed) return CardPayload{std::nullopt, "清单核对回执不是 JSON:" + parsed.error()};
    if (!kind_is(*parsed, "checklist_status")) return CardPayload{std::nullopt, "清单核对回执缺少 kind"};
    return CardPayload{std::move(*parsed), std::nullopt};
}

std::optional<std::string> persist_diligence_card_receipt(const db::V5Database& database, std::string_view data_space_id,
                                                          std::string_view case_id, std::string_view tool_call_id,
                                                          std::string_view card_kind, const Json& payload,
                                                          const core::Clock& clock) {
    const size_t id_chars = core::count_scalars(tool_call_id);
    if (id_chars == 0 || id_chars > 160 || core::trim_unicode_whitespace(tool_call_id) != tool_call_id) {
        return std::string("卡片回执的工具调用 id 无效");
    }
    if (!is_card_kind(card_kind)) return std::string("卡片类型无效:") + std::string(card_kind);
    const std::string payload_text = core::to_json_text(payload);
    if (payload_text.empty() || core::count_scalars(payload_text) > 8192) {
        return std::string("卡片回执超过 8192 字符");
    }
    auto conn = database.acquire();
    if (!conn) return conn.error().text();
    auto written = conn->get().execute(
        "INSERT INTO diligence_card_receipts (data_space_id, case_id, tool_call_id, card_kind, payload_json, created_at)\n"
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)\n"
        "ON CONFLICT (data_space_id, case_id, tool_call_id) DO UPDATE SET\n"
        "  card_kind = excluded.card_kind, payload_json = excluded.payload_json, created_at = excluded.created_at",
        std::string(data_space_id), std::string(case_id), std::string(tool_call_id), std::string(card_kind),
        payload_text, core::now_rfc3339(clock));
    if (!written) return written.error().text();
    auto pruned = conn->get().execute(
        "DELETE FROM diligence_card_receipts WHERE data_space_id = ?1 AND case_id = ?2 AND tool_call_id NOT IN (\n"
        "  SELECT tool_call_id FROM diligence_card_receipts WHERE data_space_id = ?1 AND case_id = ?2\n"
        "  ORDER BY created_at DESC, tool_call_id DESC LIMIT ?3)",
        std::string(data_space_id), std::string(case_id), static_cast<int64_t>(kReceiptsKeptPerCase));
    if (!pruned) return pruned.error().text();
    return std::nullopt;
}

void store_tool_card_receipt(std::string_view tool_name, std::string_view tool_call_id, std::string_view visible_text,
                             const host_tools::ToolCallContext& context, const core::Clock& clock) {
    if (!context.case_id || !context.database) return;
    const auto route = route_of(tool_name);
    if (!route) return;
    CardPayload card = route->build(visible_text);
    if (card.error) {
        base::append_diagnostic_log_line(std::string(kPersistFailed) + *card.error);
        return;
    }
    if (!card.payload) return;
    const bool litigation = route->case_kind == CaseKind::litigation;
    const char* sql = litigation ? "SELECT data_space_id FROM case_files\n"
                                   "         WHERE id = ? AND archived_at IS NULL AND matter_kind = 'litigation'"
                                 : "SELECT data_space_id FROM case_files\n"
                                   "         WHERE id = ? AND matter_kind = 'diligence' AND scenario = 'diligence'\n"
                                   "           AND archived_at IS NULL";
    std::optional<std::string> space;
    std::optional<std::string> lookup_error;
    if (auto conn = context.database->acquire(); !conn) {
        lookup_error = conn.error().text();
    } else if (auto stmt = conn->get().prepare(sql); !stmt) {
        lookup_error = stmt.error().text();
    } else if (auto b = stmt->bind(1, *context.case_id); !b) {
        lookup_error = b.error().text();
    } else if (auto row = stmt->step(); !row) {
        lookup_error = row.error().text();
    } else if (*row) {
        space = stmt->column_text(0);
    }
    if (lookup_error) {
        base::append_diagnostic_log_line(std::string(litigation ? "[diligence-card] load litigation case space failed: "
                                                                : "[diligence-card] load case space failed: ") +
                                         *lookup_error);
        base::append_diagnostic_log_line(std::string(kPersistFailed) +
                                         (litigation ? "读取案件失败:" : "读取尽调项目失败:") + *lookup_error);
        return;
    }
    if (!space) return;
    if (auto failed = persist_diligence_card_receipt(*context.database, *space, *context.case_id, tool_call_id,
                                                     route->card_kind, *card.payload, clock)) {
        base::append_diagnostic_log_line(std::string(kPersistFailed) + *failed);
    }
}

}  // namespace qm::agent_tools

namespace qm::agent_tools {

std::expected<Json, std::string> read_case_card_receipt(const db::V5Database& database, std::string_view data_space_id,
                                                        std::string_view case_id, std::string_view tool_call_id) {
    if (case_id.empty() || core::trim_unicode_whitespace(case_id) != case_id) {
        return std::unexpected(std::string("case_id 不合法"));
    }
    const std::string_view trimmed_call = core::trim_unicode_whitespace(tool_call_id);
    if (trimmed_call.empty()) return std::unexpected(std::string("tool_call_id 不合法"));
    // The writer stores under the runtime's safe form of the id, so the
    // lookup takes the same form of the id as sent.
    const std::string key = agent_run::host_call_id(tool_call_id);
    const auto failed = [](const std::string& error) {
        base::append_diagnostic_log_line("[case-card] read failed: " + error);
        return std::unexpected("读取卡片回执失败:" + error);
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error().text());
    auto stmt = conn->get().query(
        "SELECT r.card_kind, r.payload_json, r.created_at FROM diligence_card_receipts r\n"
        "JOIN case_files c ON c.id = r.case_id AND c.data_space_id = r.data_space_id\n"
        "WHERE r.data_space_id = ?1 AND r.case_id = ?2 AND r.tool_call_id = ?3 AND c.archived_at IS NULL",
        std::string(data_space_id), std::string(case_id), key);
    if (!stmt) return failed(stmt.error().text());
    auto found = stmt->step();
    if (!found) return failed(found.error().text());
    if (!*found) return Json(nullptr);
    auto kind = stmt->get<std::string>(0);
    auto payload_text = stmt->get<std::string>(1);
    auto created_at = stmt->get<std::string>(2);
    if (!kind) return failed(kind.error().text());
    if (!payload_text) return failed(payload_text.error().text());
    if (!created_at) return failed(created_at.error().text());
    if (*kind != "lawyer_power") return Json(nullptr);
    auto payload = parse_text(*payload_text);
    if (!payload) return std::unexpected("卡片回执 JSON 损坏:" + payload.error());
    Json out = Json::object();
    out["toolCallId"] = std::string(trimmed_call);
    out["cardKind"] = *kind;
    out["payload"] = std::move(*payload);
    out["createdAt"] = *created_at;
    return out;
}

void register_agent_tools_commands(commands::CommandTable& table) {
    table.add_async("get_case_card_receipt_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string case_id = QM_TRY(call.arg<std::string>("caseId"));
        const std::string tool_call_id = QM_TRY(call.arg<std::string>("toolCallId"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return commands::CommandAnswer::failure(space.error());
        auto card = read_case_card_receipt(*database, *space, case_id, tool_call_id);
        if (!card) return commands::CommandAnswer::failure(card.error());
        if (card->is_null()) return commands::CommandAnswer::null();
        return std::move(*card);
    });
}

}  // namespace qm::agent_tools
