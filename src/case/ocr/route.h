// Routing one file: the route the settings give, the engine calls of the
// routing (the program's own, or clients aimed at fakes in the tests), the
// cancel token and position of the engine call running on this thread, and
// the recognition of a file along its route.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/cancel.h"
#include "case/ocr/breaker.h"
#include "case/ocr/catalogue.h"
#include "case/ocr/engine_keys.h"
#include "case/ocr/gateway.h"
#include "case/ocr_engines/ocr_engines.h"
#include "foundation/settings/settings_record.h"

namespace qm::ocr {

struct OcrRoute {
    std::string primary;  // "mineru" or "paddle-vl"
    std::optional<OcrCredentialSource> mineru;
    std::optional<OcrCredentialSource> paddle;
    std::optional<std::string> forced_backend;
    ocr_engines::OcrProgressSink progress;
    bool is_cloud = true;
};

OcrRoute ocr_route_from_settings(const settings::Settings& settings);
std::optional<std::string> local_ocr_endpoint_from_settings(
    const std::expected<settings::Settings, std::string>& settings);

struct OcrRecognised {
    std::string text;
    std::vector<materials::DoubtfulLine> doubtful = {};  // the lines to check, beside the text
    unsigned __int128 elapsed_ms = 0;
    std::string backend;
};
struct OcrSkipped {
    std::string reason;
};
struct OcrFailed {
    std::string message;
    std::vector<std::string> tried_backends;
};
using OcrFileOutcome = std::variant<OcrRecognised, OcrSkipped, OcrFailed>;

// The cancel token of the engine call running on this thread. The default
// engine calls hand it to their clients, so that the run that started the
// call stops its HTTP request, lane wait or poll once it is cancelled.
class EngineCallCancelScope {
public:
    explicit EngineCallCancelScope(core::CancelToken token);
    ~EngineCallCancelScope();
    EngineCallCancelScope(const EngineCallCancelScope&) = delete;
    EngineCallCancelScope& operator=(const EngineCallCancelScope&) = delete;
    // The innermost scope's token on this thread; never cancelled outside one.
    static core::CancelToken current();

private:
    core::CancelToken token_;
    const core::CancelToken* outer_;
};

// What a chain asks of the engine run at one of its positions: its time
// budget in seconds, whether a later engine remains, whether it is the
// chain's only engine, and whether a cloud engine follows the free TextIn
// lane. The caller sets it around its call of the OCR port on the same
// thread; without one the port runs with its defaults.
struct OcrEngineRequest {
    std::uint64_t time_budget_s = 900;
    bool later_engine_remains = false;
    bool only_engine = false;
    bool cloud_after_textin = false;
};
class OcrEngineRequestScope {
public:
    explicit OcrEngineRequestScope(OcrEngineRequest request);
    ~OcrEngineRequestScope();
    OcrEngineRequestScope(const OcrEngineRequestScope&) = delete;
    OcrEngineRequestScope& operator=(const OcrEngineRequestScope&) = delete;
    // The innermost scope's request on this thread, if any.
    static std::optional<OcrEngineRequest> current();

private:
    OcrEngineRequest request_;
    const OcrEngineRequest* outer_;
};

// The engine calls of the routing; tests replace them with clients aimed at fakes.
struct OcrEngineCalls {
    std::function<ocr_engines::TextInOutcome(const std::filesystem::path&, bool wait, bool second_flag)> textin;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        mineru;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          bool has_fallback, std::optional<std::uint64_t> queue_wait,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        paddle_vl;
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, std::string_view secret,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        ppocrv6;
    std::function<std::expected<RecognisedText, std::string>(std::string_view endpoint, const std::filesystem::path&,
                                                          std::uint64_t budget_secs,
                                                          const ocr_engines::OcrProgressSink&)>
        local_gateway;
    std::function<OcrSecretResult(const OcrCredentialSource&)> resolve_secret;
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    // Free permits of the two cloud gates, for the order of the engines.
    std::function<bool()> mineru_has_free_permit;
    std::function<bool()> paddle_has_free_permit;
    std::function<std::int64_t()> textin_pages_today;
    PdfTools pdf;
    // The ready, verified key of a provider as the breaker knows it (none: no usable key).
    std::function<std::expected<std::optional<OcrKeyStamp>, std::string>(std::string_view provider_key)>
        credential_stamp;
    OcrProviderBreaker* breaker = nullptr;  // null: the process-wide one
    std::function<std::chrono::steady_clock::time_point()> now;  // null: the steady clock
};
// The program's own: the engine clients, the credential store, the settings file.
OcrEngineCalls default_ocr_engine_calls();

OcrFileOutcome recognize_file_via_route(const std::filesystem::path& path, const OcrRoute& route,
                                        const OcrEngineCalls& calls = default_ocr_engine_calls());

}  // namespace qm::ocr
