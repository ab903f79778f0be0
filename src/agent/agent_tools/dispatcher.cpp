/*
 * Runs one tool call of a workbench run and shapes whatever happens into a HostToolCallOutcome.
 * The tool is looked up by name and called with its exceptions caught; its result is then split
 * into the text the model reads, a preview for display, and the effects and credit figures. An
 * unknown tool, a returned error and a thrown exception all end in fill_failure, so the caller
 * gets an outcome in each case. A successful call also offers its text to the card receipts. The
 * remaining functions describe a tool set as text or JSON.
 */
#include <algorithm>

#include "agent/agent_tools/card_receipts.h"
#include "agent/agent_tools/dispatcher.h"
#include "agent/agent_tools/shaping.h"
#include "agent/agent_tools/tool_definitions.h"
#include "foundation/core/utf8.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;

namespace {

int64_t now_ms(const core::Clock& clock) { return core::unix_millis(clock.now()); }

// {"error": text} written by hand, for the case that serialising failed.
std::string hand_written_error(const std::string& text) {
    // Double quotes become single ones so that they cannot end the JSON string early: no "x" found
    // gives {"error":"no 'x' found"}.
    std::string quoted = text;
    std::replace(quoted.begin(), quoted.end(), '"', '\'');
    return "{\"error\":\"" + quoted + "\"}";
}

// The model and the display get different texts: content carries model_error_text, while
// error_message carries the error's plain text.
void fill_failure(HostToolCallOutcome& out, const HostToolError& error) {
    const std::string code = error.code();
    const std::string model_text = host_tools::model_error_text(error);
    out.error_message = error.text();
    out.error_code = code;
    Json body = Json::object();
    body["error"] = model_text;
    // For codes with this prefix the code is repeated in the model's JSON and in the preview.
    // Other failures have no preview and show their code only in error_code.
    const bool deepseek = code.size() >= 9 && code.starts_with("deepseek_");
    if (deepseek) {
        body["error_code"] = code;
        out.result_preview = Json{{"error_code", code}};
    }
    try {
        out.content = core::to_json_text(sorted_json(body));
    } catch (...) {
        out.content = hand_written_error(model_text);
    }
    // A failed outcome carries no effects, no credits and no hit, whatever the outcome held
    // before.
    out.effects.clear();
    out.credits_used = 0;
    out.kb_hit = false;
    out.success = false;
}

// Starts from the tool's own preview, then works in the delivery findings, the written document's
// id and the read ordinal, in that order. The result may still be empty when none of them applies.
std::optional<Json> preview_of_success(const std::string& tool_name, const host_tools::ToolOutput& output,
                                       const std::optional<uint64_t>& ordinal) {
    std::optional<Json> preview = shape_tool_result_preview(tool_name, output.content);
    for (const auto& effect : output.effects) {
        if (const auto* findings = std::get_if<host_tools::DeliveryGateFindings>(&effect)) {
            Json list = Json::array();
            for (const auto& f : findings->findings) list.push_back(Json{{"code", f.code}, {"detail", f.detail}});
            Json merged = Json::object();
            merged["delivery_gate_findings"] = std::move(list);
            if (preview && preview->is_object()) {
                // The preview's own members are copied over the findings, so a member of the same
                // name in the preview wins. A preview that is not an object is replaced by the
                // findings alone.
                for (auto it = preview->begin(); it != preview->end(); ++it) merged[it.key()] = it.value();
            }
            preview = sorted_json(merged);
            // Only the first effect of this kind is used; the loop for written documents below
            // stops in the same way.
            break;
        }
    }
    bool skip_ordinal = false;
    for (const auto& effect : output.effects) {
        if (const auto* written = std::get_if<host_tools::WrittenDocumentId>(&effect)) {
            // An id needs an object to sit in. A missing preview becomes an empty object first,
            // while an array or a plain value is left as it is and the id is not shown.
            if (!preview) preview = Json::object();
            if (preview->is_object()) {
                (*preview)["written_document_id"] = written->id;
                preview = sorted_json(*preview);
            } else {
                skip_ordinal = true;
            }
            break;
        }
    }
    // The ordinal is added to an existing citation object only; no citation is created to hold it.
    if (!skip_ordinal && ordinal && preview && preview->is_object()) {
        auto citation = preview->find("citation");
        if (citation != preview->end() && citation->is_object()) {
            (*citation)["_host_read_ordinal"] = *ordinal;
            *citation = sorted_json(*citation);
        }
    }
    return preview;
}

}  // namespace

std::string available_tool_names_text(const host_tools::ToolSet& tools) {
    std::string text;
    size_t chars = 0;
    size_t taken = 0;
    for (const auto& tool : tools) {
        if (taken == 8) break;
        const std::string name = tool->name();
        // Length is counted in Unicode scalars, not bytes, and the separator counts as one. With
        // names of 30 characters the total runs 30, 61, 92, and the fourth name would make 123, so
        // three are listed.
        const size_t add = core::count_scalars(name) + (taken == 0 ? 0 : 1);
        // A name that does not fit ends the list, even if a shorter one follows. When the very
        // first name is over 120 characters, nothing is taken.
        if (chars + add > 120) break;
        if (taken > 0) text += "/";
        text += name;
        chars += add;
        ++taken;
    }
    return taken == 0 ? std::string("无") : text;
}

HostToolCallOutcome dispatch_host_tool_call(std::string tool_call_id, std::string tool_name, Json arguments,
                                            const host_tools::ToolSet& tools,
                                            const host_tools::ToolCallContext& context, const core::Clock& clock) {
    HostToolCallOutcome out;
    out.tool_call_id = std::move(tool_call_id);
    out.tool_name = std::move(tool_name);
    // The arguments move into the outcome before the lookup, so a failed call reports them as
    // well. The tool reads them from there.
    out.args = std::move(arguments);
    out.started_at_ms = now_ms(clock);

    // The pointer is not owned here: the tool set has to keep the tool alive until the call
    // returns.
    host_tools::HostTool* tool = host_tools::find_tool_by_name(tools, out.tool_name);
    if (!tool) {
        out.finished_at_ms = now_ms(clock);
        fill_failure(out, HostToolError::invalid_arguments("工具未注册/不可用，可用工具是 " +
                                                           available_tool_names_text(tools) +
                                                           "；请求工具:" + out.tool_name));
        return out;
    }

    // The return type is spelled out because the branches return different types, a tool result
    // and std::unexpected, which the lambda could not deduce as one.
    host_tools::ToolResult<host_tools::ToolOutput> result = [&]() -> host_tools::ToolResult<host_tools::ToolOutput> {
        try {
            return tool->call(out.args, context);
        } catch (const std::exception& e) {
            // A throwing tool is turned into an internal error, so the run loop receives a failed
            // outcome and not an exception.
            return std::unexpected(HostToolError::internal(e.what()));
        } catch (...) {
            return std::unexpected(HostToolError::internal("工具异常退出"));
        }
    }();
    // Taken before the preview and the receipt are made, so the recorded duration covers the tool
    // alone.
    out.finished_at_ms = now_ms(clock);
    if (!result) {
        fill_failure(out, result.error());
        return out;
    }

    ModelVisibleText visible = model_visible_tool_text(result->content);
    // The preview is shaped from the raw content, not from the text cut down for the model, so it
    // can use members that the model does not see. It also reads the effects, so it must be made
    // before they are moved out below.
    out.result_preview = preview_of_success(out.tool_name, *result, visible.host_read_ordinal);
    out.content = std::move(visible.text);
    out.effects = std::move(result->effects);
    out.credits_used = result->credits_used;
    out.kb_hit = result->kb_hit;
    out.credits_recorded = result->credits_recorded;
    out.success = true;
    // The receipt is made from the model's text, after the outcome is filled. Failed calls have
    // returned earlier and never get here.
    store_tool_card_receipt(out.tool_name, out.tool_call_id, out.args, out.content, context, clock);
    return out;
}

HostToolCallOutcome refused_tool_call_outcome(std::string tool_call_id, std::string tool_name, Json arguments,
                                              std::string code, std::string message, const core::Clock& clock) {
    HostToolCallOutcome out;
    out.tool_call_id = std::move(tool_call_id);
    out.tool_name = std::move(tool_name);
    out.args = std::move(arguments);
    // One reading of the clock serves both times, so the duration is exactly 0. `success` and the
    // effects keep their defaults, false and empty.
    out.started_at_ms = out.finished_at_ms = now_ms(clock);
    Json body = Json::object();
    // The message is copied here because it is needed again, in the catch branch and for
    // error_message.
    body["error"] = message;
    try {
        out.content = core::to_json_text(body);
    } catch (...) {
        out.content = hand_written_error(message);
    }
    out.error_code = std::move(code);
    out.error_message = std::move(message);
    return out;
}

std::vector<Json> host_tool_specs(const host_tools::ToolSet& tools) {
    std::vector<Json> specs;
    specs.reserve(tools.size());
    for (const auto& tool : tools) {
        Json spec = Json::object();
        spec["name"] = tool->name();
        spec["description"] = tool->description();
        // Nested schemas are sorted as well by going through sorted_json, while the tools
        // themselves keep the order of the set.
        spec["parameters"] = sorted_json(tool->input_schema());
        spec["mutating"] = tool->mutates();
        specs.push_back(std::move(spec));
    }
    return specs;
}

std::vector<Json> tool_definitions(const host_tools::ToolSet& tools) {
    std::vector<Json> out;
    out.reserve(tools.size());
    for (const auto& tool : tools) out.push_back(tool->definition());
    return out;
}

std::string_view short_cache_fingerprint(std::string_view fingerprint) {
    // A fingerprint of up to 12 bytes comes back as the caller's own view, so the text behind it
    // must outlive the result.
    if (fingerprint.size() <= 12) return fingerprint;
    return core::cut_at_char_boundary(fingerprint, 12);
}

}  // namespace qm::agent_tools
