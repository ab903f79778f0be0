// The application's material recognition port: every look of the program
// at a material picture (the visual annotation, the vision transcription of
// pages whose OCR failed, the agent's annotation tool) goes through it. For
// each call it chooses the model (the chat model selected in the settings
// when it reads images, else the DeepSeek fallback), leases that model's
// key for the one request and applies the limits of its action. It holds no
// state between calls. Every call blocks: run it on a pool thread.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_runtime/catalog.h"
#include "foundation/credentials/agent_runtime_credentials.h"
#include "foundation/credentials/credential_broker.h"
#include "models/llm_gateway/llm_gateway.h"
#include "case/materials/visual_annotation.h"
#include "case/recognition/recognition.h"
#include "foundation/settings/settings_record.h"
#include "agent/vision_connector/connector.h"

namespace qm::vision_connector {

// Which model a call asks; the last two are refusals.
enum class VisionRoute { Current, DeepSeekFallback, CustomModelUnselected, CustomModelNoVision };

// From the settings and, when it could be read, the runtime's model catalog.
VisionRoute choose_vision_route(const settings::Settings& settings, const agent_runtime::Catalog* catalog);
// The model of a route that asks one (Current or DeepSeekFallback).
VisionModelConfig build_vision_route_config(VisionRoute route, const settings::Settings& settings,
                                            const llm_gateway::LlmServiceBases& bases);
// The refusal of the fallback when its key is missing (`invalid` false) or unusable.
std::string deepseek_fallback_unavailable_message(const settings::Settings& settings, bool invalid);

// The DeepSeek key the fallback leases: looked up as "llm.deepseek", then
// as the agent provider's "pi.deepseek".
struct DeepSeekCredentialState {
    enum class Kind { Usable, NotConfigured, Invalid, Unreadable };
    Kind kind = Kind::NotConfigured;
    std::optional<credentials::CredentialMetadata> credential;  // when usable
};
DeepSeekCredentialState deepseek_vision_credential_state(const credentials::CredentialBroker& broker,
                                                         core::SystemTime now);
// The same over any reader of stored credentials by id.
DeepSeekCredentialState deepseek_vision_credential_state(const credentials::CredentialMetadataReader& read,
                                                         core::SystemTime now);

// The limits of each action.
struct VisionCallConfig {
    VisionRequestOptions options;
    std::string_view action;  // the name its log lines carry
};
VisionCallConfig visual_annotate_call();
VisionCallConfig vision_transcribe_call();

// Where the port reads the settings, the catalog, the credential broker and
// the service addresses; null members take the build's own.
struct RecognitionPortServices {
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    std::function<std::optional<agent_runtime::Catalog>()> read_catalog;
    std::function<std::expected<std::shared_ptr<credentials::CredentialBroker>, std::string>()> broker;
    std::function<llm_gateway::LlmServiceBases()> service_bases;
    VisionExchange exchange;
};

class AppRecognitionPort final : public recognition::MaterialRecognitionPort,
                                 public materials::VisionObserver,
                                 public materials::MaterialRecognitionPort {
public:
    explicit AppRecognitionPort(RecognitionPortServices services = {});

    // Lines: the observations, then the uncertainties; the label "provider/model".
    std::expected<recognition::VisualAnnotation, std::string> visual_annotate(const std::string& image,
                                                                              std::string_view media_type,
                                                                              std::string_view question) override;
    std::expected<recognition::VisionTranscription, std::string> vision_transcribe(
        const std::string& image, std::string_view media_type, std::string_view instruction) override;
    std::expected<recognition::VisionTranscription, std::string> vision_transcribe_with_progress(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const recognition::VisionProgressSink& progress) override;
    // Lines: the visible text; uncertain words: the uncertainties.
    std::expected<recognition::VisionTranscriptionDetail, std::string> vision_transcribe_detailed(
        const std::string& image, std::string_view media_type, std::string_view instruction,
        const recognition::VisionProgressSink& progress) override;

    // The visual annotation as the material pipeline and the annotation
    // steps ask for it.
    std::expected<materials::VisionObservation, std::string> observe_image(const std::string& bytes,
                                                                           std::string_view mime_type,
                                                                           std::string_view question) override;
    std::expected<materials::VisionObservation, std::string> observe_picture(const std::string& bytes,
                                                                             std::string_view mime_type,
                                                                             std::string_view question) override;

private:
    struct Seen {
        VisionObservation observation;
        std::string label;
    };
    std::expected<Seen, std::string> look(const VisionCallConfig& call, const std::string& image,
                                          std::string_view media_type, std::string_view question,
                                          const recognition::VisionProgressSink* progress);

    RecognitionPortServices services_;
};

}  // namespace qm::vision_connector
