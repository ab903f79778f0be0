/*
 * Builds the card model that goes into an outbox payload, draws the interactive card from such a
 * model, and sorts stored task codes and states for callers. The two halves meet in JSON:
 * task_card_json writes the keys that render_task_card reads, and the renderer checks them again
 * because it is handed plain JSON rather than the struct. It also reads "fixedOptions", which
 * task_card_json does not write, so a model in a waiting state must have its options added before
 * it will render. Nothing here keeps state between calls.
 */
#include "channels/feishu_bot/task_card.h"

#include <algorithm>

#include "foundation/core/utf8.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

namespace {

core::Json optional_text(const std::optional<std::string>& t) { return t ? core::Json(*t) : core::Json(nullptr); }

bool waiting_state(std::string_view state) { return state == "waiting_approval" || state == "waiting_user_input"; }

// Red is the fallback as well as the colour of "failed", so a state not listed here shows as red
// and is not refused.
std::string_view header_colour(std::string_view state) {
    if (state == "running") return "blue";
    if (waiting_state(state)) return "orange";
    if (state == "paused" || state == "cancelled") return "grey";
    if (state == "completed") return "green";
    return "red";
}

// The limit counts Unicode scalars, not bytes: 80 Chinese characters of three UTF-8 bytes each
// take 240 bytes and still fit a limit of 80. Blank text fails whatever its length.
bool bounded_text(const core::Json& v, std::size_t max_chars) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return !core::is_blank(s) && core::count_scalars(s) <= max_chars;
}

core::Json plain(std::string text) { return core::Json{{"tag", "plain_text"}, {"content", std::move(text)}}; }

}  // namespace

core::Json task_card_json(const TaskCardModel& card) {
    return core::Json{{"state", card.state},
                      {"stage", card.stage},
                      {"elapsed_seconds", card.elapsed_seconds},
                      {"content", card.content},
                      {"error_code", optional_text(card.error_code)},
                      {"remediation", optional_text(card.remediation)}};
}

std::string task_card_payload(std::string_view receive_id, const std::optional<std::string>& parent_delivery_id,
                              const TaskCardModel& card) {
    // The parent alone decides the operation; without one the key is still written, as null.
    core::Json payload{{"operation", parent_delivery_id ? "update_card" : "send_card"},
                       {"chat_type", "p2p"},
                       {"receive_id", std::string(receive_id)},
                       {"parent_delivery_id", optional_text(parent_delivery_id)},
                       {"card", task_card_json(card)}};
    // With the default error handler dump throws on invalid UTF-8; replace writes U+FFFD instead,
    // so a damaged byte in the content does not stop the card from being queued.
    return payload.dump(-1, ' ', false, core::Json::error_handler_t::replace);
}

std::expected<core::Json, std::string> render_task_card(const core::Json& model) {
    // The tests run in this order because operator[] on a const JSON value needs the key to be
    // there already.
    if (!model.is_object() || !model.contains("state") || !model["state"].is_string())
        return std::unexpected(std::string("card_state_invalid"));
    const std::string state = model["state"].get<std::string>();
    if (!model.contains("stage") || !bounded_text(model["stage"], 80)) return std::unexpected(std::string("card_stage_invalid"));
    if (!model.contains("content") || !bounded_text(model["content"], 4000))
        return std::unexpected(std::string("card_content_invalid"));
    std::uint64_t elapsed = 0;
    // A missing, non-integer or negative time counts as 0 and does not refuse the card. The sign
    // is tested before the unsigned read, where -1 would wrap to a huge number.
    if (auto it = model.find("elapsed_seconds"); it != model.end() && it->is_number_integer() && *it >= 0)
        elapsed = it->get<std::uint64_t>();
    std::string markdown = "**" + model["stage"].get<std::string>() + "**\n\n" + model["content"].get<std::string>();
    // task_card_json writes an absent remediation as null, which the string test skips.
    if (auto it = model.find("remediation"); it != model.end() && it->is_string())
        markdown += "\n\n**处理建议：** " + it->get<std::string>();
    core::Json elements = core::Json::array();
    elements.push_back(core::Json{{"tag", "markdown"}, {"content", markdown}});
    elements.push_back(core::Json{
        {"tag", "note"},
        {"elements", core::Json::array({plain("状态：" + state + " · 已用时 " + std::to_string(elapsed) + " 秒")})}});
    const auto options = model.find("fixedOptions");
    if (!waiting_state(state)) {
        // The mere presence of the key is refused, even with a null value, and in "running" as
        // much as in an ended state.
        if (options != model.end()) return std::unexpected(std::string("terminal_card_must_not_have_actions"));
    } else {
        if (options == model.end() || !options->is_array() || options->empty() || options->size() > 8)
            return std::unexpected(std::string("card_options_invalid"));
        core::Json buttons = core::Json::array();
        for (const auto& option : *options) {
            // Two entries, both of them named, leave no room for an extra key.
            if (!option.is_object() || option.size() != 2 || !option.contains("label") || !option.contains("value"))
                return std::unexpected(std::string("card_option_invalid"));
            if (!bounded_text(option["label"], 64)) return std::unexpected(std::string("card_option_label_invalid"));
            const auto label = option["label"].get<std::string>();
            const auto value = card_action_value_from_json(option["value"]);
            // Parsing proves only the shape; the second check covers the values and may
            // dereference only after the first has passed.
            if (!value || !card_action_value_acceptable(*value)) return std::unexpected(std::string("card_option_value_invalid"));
            if (const auto* approve = std::get_if<ApproveRestrictedActionValue>(&*value);
                approve && (approve->decision != "approve" || label != "批准"))
                return std::unexpected(std::string("card_option_value_invalid"));
            // The button must send exactly what it shows. A label of at most 64 scalars is at most
            // 256 bytes, so it also stays within the 512 bytes allowed for an answer.
            if (const auto* ask = std::get_if<AskUserValue>(&*value); ask && ask->answer != label)
                return std::unexpected(std::string("card_option_value_invalid"));
            buttons.push_back(core::Json{{"tag", "button"}, {"text", plain(label)}, {"type", "primary"},
                                         {"value", card_action_value_to_json(*value)}});
        }
        elements.push_back(core::Json{{"tag", "action"}, {"actions", buttons}});
    }
    return core::Json{{"config", {{"wide_screen_mode", true}}},
                      {"header", {{"template", std::string(header_colour(state))}, {"title", plain("卷宗台 · 手机任务")}}},
                      {"elements", elements}};
}

namespace {

// Codes that reach the card as they are stored.
constexpr std::string_view kPublicTaskCodes[] = {"remote_input_invalid",      "remote_reference_invalid",
                                                 "remote_revision_conflict",  "remote_approval_rejected",
                                                 "remote_engine_unavailable", "remote_initial_card_unavailable"};

bool is_public_task_code(std::string_view code) {
    return std::find(std::begin(kPublicTaskCodes), std::end(kPublicTaskCodes), code) != std::end(kPublicTaskCodes);
}

}  // namespace

std::optional<std::string> remote_card_error_code(const std::optional<std::string>& stored) {
    if (!stored) return std::nullopt;
    if (is_public_task_code(*stored)) return *stored;
    if (*stored == "remote_scope_rejected" || *stored == "remote_binding_inactive" ||
        *stored == "remote_authority_revoked")
        return std::string("remote_authority_unavailable");
    return std::string("remote_task_failed");
}

// Works from the card's code, so the authority codes fold together first: "remote_scope_rejected"
// becomes "remote_authority_unavailable" and is stored as "remote_authority_revoked". No code at
// all, or "remote_task_failed", ends as "remote_worker_failed".
std::string remote_unbound_failure_code(const std::optional<std::string>& code) {
    const auto public_code = remote_card_error_code(code);
    if (public_code == "remote_authority_unavailable") return "remote_authority_revoked";
    if (public_code && is_public_task_code(*public_code)) return *public_code;
    return "remote_worker_failed";
}

bool is_terminal_task_state(std::string_view state) {
    return state == "completed" || state == "cancelled" || state == "failed";
}

bool is_bounded_control_kind(std::string_view kind) {
    return kind == "query_run_progress" || kind == "pause_run" || kind == "resume_run" || kind == "steer_run" ||
           kind == "cancel_run" || kind == "approve_restricted_action";
}

}  // namespace qm::feishu_bot
