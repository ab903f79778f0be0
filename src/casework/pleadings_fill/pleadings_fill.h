// The element fill: a form filled by the language model from a case's
// materials, a workbench document, a file or free text, with its progress
// events, its readiness gate and its diagnostic lines; the commands of the
// element-style forms.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "foundation/commands/command_table.h"
#include "models/llm_gateway/llm_gateway.h"
#include "casework/pleadings/pleadings.h"
#include "foundation/settings/settings_record.h"

namespace qm::pleadings_fill {

using core::Json;
using pleadings::ElementTemplateSchema;
using pleadings::FilledDocument;

inline constexpr std::size_t kFillTextLimit = 80000;  // characters
inline constexpr std::uintmax_t kSourceFileLimit = 20971520;  // bytes
inline constexpr const char* kModelNotReady = "请先在设置中配置并验证云端大模型";

struct ElementFillInput {
    std::optional<std::string> source_path, source_doc_id, source_document_id, free_text, case_id;
};
std::expected<ElementFillInput, std::string> decode_element_fill_input(const Json& value);

struct ElementFillProgress {
    std::string stage, detail;
};

// A case material or a workbench document named as the base text.
enum class NamedSourceKind { CaseMaterial, WorkspaceDocument };
struct ElementSourceCandidate {
    std::string id, name, kind;  // kind: "case_material" or "workspace_document"
};
struct ResolvedElementSource {
    std::string text, name;
    bool truncated = false;
};
struct ElementSourceFailure {
    std::string reason;
    std::vector<ElementSourceCandidate> candidates;
};
std::string append_source_candidates(std::string text, const std::vector<ElementSourceCandidate>& candidates);

// What the case offers as text: one named source, or the whole case.
class CaseSourceReader {
public:
    virtual ~CaseSourceReader() = default;
    virtual std::expected<ResolvedElementSource, ElementSourceFailure> resolve_named(
        std::string_view case_id, NamedSourceKind kind, std::string_view id,
        std::optional<std::string_view> bound_workspace) = 0;
    virtual std::expected<std::string, std::string> collect_case_text(std::string_view case_id) = 0;
    // What could have been meant; empty when they cannot be read.
    virtual std::vector<ElementSourceCandidate> material_candidates(std::string_view case_id) = 0;
    virtual std::vector<ElementSourceCandidate> document_candidates(std::string_view workspace_id) = 0;
};

// The recognition of a scanned file: its text, or the failure text.
using ScanRecogniser =
    std::function<std::expected<std::string, std::string>(const std::filesystem::path&, const settings::Settings&)>;

// The fill's ports, composed by the application.
struct ElementFillServices {
    std::function<settings::Settings()> settings;  // the defaults when unreadable
    std::function<llm_gateway::LlmProviderProfile(const settings::Settings&)> profile;
    // A usable credential: the direct provider's, or a verified agent provider's.
    std::function<bool(const settings::Settings&, const llm_gateway::LlmProviderProfile&)> credential_found;
    std::function<std::expected<llm_gateway::RawFilledDocument, llm_gateway::ElementLlmError>(
        const settings::Settings&, const llm_gateway::LlmProviderProfile&, std::string_view user_prompt)>
        model;
    ScanRecogniser recognise_scan;
    std::shared_ptr<CaseSourceReader> case_sources;
    std::function<void(const ElementFillProgress&)> progress;  // null: not shown
    std::function<void(std::string)> log;                      // null: the diagnostic log
};

// Passes with a usable credential or a model on this machine.
std::expected<void, std::string> check_element_fill_model_ready(const llm_gateway::LlmProviderProfile& profile,
                                                                bool credential_found);

// The text of the chosen source.
struct SourceText {
    std::string text;
    std::optional<std::string> title;
    bool truncated = false;
};
std::expected<SourceText, std::string> read_element_fill_source(const ElementFillServices& services,
                                                                const ElementFillInput& input,
                                                                const settings::Settings& settings);
std::string reading_progress_detail(const SourceText& read, const ElementFillInput& input);
std::expected<std::string, std::string> read_source_file_text(const std::filesystem::path& path,
                                                              const settings::Settings& settings,
                                                              const ScanRecogniser& recognise);

std::expected<FilledDocument, std::string> run_element_fill(const ElementFillServices& services,
                                                            const ElementFillInput& input,
                                                            std::string_view template_id);

// get_element_schema, export_element_filled, generate_element_filled (with
// the services under managed state).
void register_pleadings_fill_commands(commands::CommandTable& table);

}  // namespace qm::pleadings_fill
