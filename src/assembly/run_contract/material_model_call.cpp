/*
 * Sends one system prompt and one user message to a model and returns the text of the reply.
 * complete_material_model_chat loads the settings, has material_model_chat_request build the
 * request from them, checks the credential and then calls the gateway; the first step that fails
 * ends the call with its error text. Building takes the settings as an argument, so it can be used
 * without loading or sending anything.
 */
#include "assembly/run_contract/material_model_call.h"

#include "models/promptvault/promptvault.h"
#include "assembly/run_contract/run_settings.h"

namespace qm::run_contract {

llm_gateway::ChatCompletionRequest material_model_chat_request(const settings::V5Settings& saved,
                                                               std::string_view system_prompt_id,
                                                               std::string_view user_message,
                                                               bool with_custom_profile) {
    const settings::Settings run = build_ai_run_settings(saved);
    llm_gateway::ChatCompletionRequest request;
    // Has to come first: the request options, the custom profile's model, the token cap and the
    // temperature are all taken from this profile.
    request.profile = llm_gateway::resolve_llm_provider_profile(run, llm_gateway::llm_service_bases(&saved));
    request.request_profile = llm_gateway::build_chat_request_options(run, request.profile);
    if (with_custom_profile)
        request.box_profile =
            llm_gateway::custom_box_profile(run, llm_gateway::effective_pi_provider_id(run), request.profile.model);
    request.messages = {llm_gateway::chat_system_message(std::string(promptvault::prompt_by_id(system_prompt_id))),
                        llm_gateway::chat_user_message(std::string(user_message))};
    request.max_tokens = llm_gateway::max_completion_tokens(request.profile);
    request.temperature = request.profile.default_temperature;
    return request;
}

std::expected<std::string, std::string> complete_material_model_chat(std::string_view system_prompt_id,
                                                                      std::string_view user_message,
                                                                      bool with_custom_profile) {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::unexpected(typed.error());
    const auto request = material_model_chat_request(typed->settings, system_prompt_id, user_message,
                                                     with_custom_profile);
    // Placed before the gateway call, so a credential that cannot be resolved ends here and no
    // chat request is sent.
    if (auto ready = llm_gateway::resolve_material_model_credential(request.profile); !ready)
        return std::unexpected(ready.error());
    auto reply = llm_gateway::complete_chat_via_gateway(request);
    if (!reply) return std::unexpected(reply.error().text());
    return std::move(reply->content);
}

}  // namespace qm::run_contract
