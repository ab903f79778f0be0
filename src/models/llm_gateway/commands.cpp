// The gateway's commands.
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_store.h"

namespace qm::llm_gateway {

namespace {

// Registers asynchronous commands that take named arguments or shared state, call one gateway
// function and turn its result into a command answer. Errors become failure answers carrying the
// callee's text, and the two balance queries can also succeed with null. Settings are loaded while
// a command runs, not at registration, and each call's cancel token is handed on where a model or
// balance service may be asked.
BalanceQueryContext balance_context(const db::V5Database& database, const core::CancelToken& cancel) {
    BalanceQueryContext ctx;
    ctx.database = &database;
    ctx.settings = settings::settings_or_default(settings::load_settings());
    ctx.bases = current_llm_service_bases();
    ctx.cancel = cancel;
    return ctx;
}

}  // namespace

void register_llm_gateway_commands(commands::CommandTable& table) {
    table.add_async("get_deepseek_balance", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const bool refresh = QM_TRY(call.arg<bool>("refresh"));
        auto answer = get_deepseek_balance(balance_context(*database, call.cancel_token()), refresh);
        // The result has two levels: an outer error is a failure, while an empty inner value is a
        // success answered with null. Both tests must come before `**answer`, which is valid only
        // when the two levels hold a value.
        if (!answer) return commands::CommandAnswer::failure(answer.error());
        if (!*answer) return commands::CommandAnswer::null();
        return commands::CommandAnswer(deepseek_balance_json(**answer));
    });
    table.add_async("get_glm_quota", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const bool refresh = QM_TRY(call.arg<bool>("refresh"));
        auto answer = get_glm_quota(balance_context(*database, call.cancel_token()), refresh);
        if (!answer) return commands::CommandAnswer::failure(answer.error());
        if (!*answer) return commands::CommandAnswer::null();
        return commands::CommandAnswer(glm_quota_json(**answer));
    });
    table.add_async("learn_poa_template_mapping", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::string text = QM_TRY(call.arg<std::string>("templateText"));
        // The settings go in as a load result, unopened, so a failed load is reported by
        // learn_poa_template_mapping in its own words.
        PoaMappingContext ctx{settings::load_settings(), current_llm_service_bases(), {}};
        ctx.call.cancel = call.cancel_token();
        auto answer = learn_poa_template_mapping(ctx, text);
        if (!answer) return commands::CommandAnswer::failure(answer.error());
        // The mapping is JSON already written out as text, so the caller receives a JSON string
        // and has to parse it, not an object.
        return commands::CommandAnswer(Json(*answer));
    });
    table.add_async("ask_user_manual_assistant_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        ManualAssistantRequest request;
        request.question = QM_TRY(call.arg<std::string>("question"));
        const Json history = QM_TRY(call.arg<Json>("history"));
        request.chapter_title = QM_TRY(call.opt_arg<std::string>("currentChapterTitle")).value_or("");
        // This test has to precede the loop, since iterating a JSON object would visit its values
        // as if they were turns.
        if (!history.is_array()) return commands::CommandAnswer::failure("对话记录格式不正确，请清空对话后重试");
        for (const auto& turn : history) {
            // A turn that is not two texts is refused like a wrong role.
            ManualAssistantTurn t;
            if (turn.is_object() && turn.contains("role") && turn["role"].is_string() && turn.contains("content") &&
                turn["content"].is_string()) {
                t.role = turn["role"].get<std::string>();
                t.content = turn["content"].get<std::string>();
            }
            // Appended even when the test above failed: `{"role":"user"}` without content goes on
            // with both texts empty, so it is not silently dropped from the history.
            request.history.push_back(std::move(t));
        }
        // Only success matters here; the resolved paths are not kept, and a failure ends the
        // command before a model is built.
        if (auto paths = base::resolve_v5_paths(); !paths) return commands::CommandAnswer::failure(paths.error().text());
        GatewayCallOptions options;
        options.cancel = call.cancel_token();
        // The model receives a function that loads settings, not a loaded copy, whereas the
        // service bases are fixed at this point.
        const LiveManualAssistantModel model([] { return settings::load_settings(); }, current_llm_service_bases(),
                                             options);
        auto answer = ask_user_manual_assistant(request, model);
        if (!answer) return commands::CommandAnswer::failure(answer.error());
        Json out = Json::object();
        out["answerMarkdown"] = std::move(*answer);
        return commands::CommandAnswer(std::move(out));
    });
    table.add_async("get_assistant_memory_capture_status", [](commands::CommandCall& call) -> commands::CommandAnswer {
        base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        // Starts as an error only because it needs some state; one of the three branches below
        // replaces it. Failures stay inside `v5` so that assistant_memory_capture_status can word
        // them.
        std::expected<settings::V5Settings, std::string> v5 = std::unexpected(std::string());
        auto variant = base::current_app_variant();
        if (!variant) {
            v5 = std::unexpected(variant.error().text());
        } else if (auto loaded = settings::load_v5_settings(*paths, *variant)) {
            v5 = std::move(*loaded);
        } else {
            v5 = std::unexpected(loaded.error().text());
        }
        auto status = assistant_memory_capture_status(v5);
        if (!status) return commands::CommandAnswer::failure(status.error());
        Json out = Json::object();
        out["available"] = status->available;
        out["label"] = status->label;
        return commands::CommandAnswer(std::move(out));
    });
}

}  // namespace qm::llm_gateway
