// The fill pipeline: template, source priority, source text, the case's
// own materials, the text checks, the readiness gate, the model and the
// assembly, each stage with its event or diagnostic line.
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {
namespace {

// An empty result has two readings: a missing or null member leaves `error` as it was, while a
// member of the wrong type also writes `error`. The caller therefore has to look at `error` and
// not only at the result.
std::optional<std::string> trimmed_member(const Json& obj, const char* key, std::string& error) {
    const Json* member = core::json_member(obj, key, core::JsonNull::absent);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) {
        error = fmt::format("invalid type: {}, expected a string for `{}`", member->type_name(), key);
        return std::nullopt;
    }
    return core::json_trimmed_text_member(obj, key);
}

// Used for the log lines only. The file name is split off first, so a dot in a folder name does
// not count: `a.b/起诉状.TXT` gives `txt`, `a.b/noext` gives an empty string.
std::string file_extension(const ElementFillInput& input) {
    if (!input.source_path) return {};
    const std::string name = std::filesystem::path(*input.source_path).filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos) return {};
    std::string ext = name.substr(dot + 1);
    // `std::tolower` is undefined for negative values, and the bytes of a Chinese name are
    // negative where `char` is signed, hence the cast to `unsigned char` first.
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

// Checks shape only. An object with none of the members decodes to an empty input, and
// `run_element_fill` is where that is refused.
std::expected<ElementFillInput, std::string> decode_element_fill_input(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct ElementFillInput"));
    ElementFillInput in;
    std::string error;
    in.source_path = trimmed_member(value, "source_path", error);
    in.source_doc_id = trimmed_member(value, "source_doc_id", error);
    in.source_document_id = trimmed_member(value, "source_document_id", error);
    in.free_text = trimmed_member(value, "free_text", error);
    in.case_id = trimmed_member(value, "case_id", error);
    // One check serves all five members, because a good member never clears `error`. With several
    // wrong types the message names the last one read: a number in both `source_path` and
    // `case_id` reports `case_id`.
    if (!error.empty()) return std::unexpected(error);
    return in;
}

std::expected<void, std::string> check_element_fill_model_ready(const llm_gateway::LlmProviderProfile& profile,
                                                                bool credential_found) {
    if (credential_found || profile.endpoint.find("localhost") != std::string::npos ||
        profile.endpoint.find("127.0.0.1") != std::string::npos)
        return {};
    return std::unexpected(std::string(kModelNotReady));
}

// Stages run in a fixed order and the first failure returns, so the caller sees no event of a
// later stage. The template is looked up before settings or sources are touched, so an unknown id
// costs no reading and no model call.
std::expected<FilledDocument, std::string> run_element_fill(const ElementFillServices& services,
                                                            const ElementFillInput& input,
                                                            std::string_view template_id) {
    auto log = [&](std::string line) {
        if (services.log) services.log(std::move(line));
        else base::append_diagnostic_log_line(std::move(line));
    };
    auto progress = [&](const char* stage, std::string detail) {
        if (services.progress) services.progress(ElementFillProgress{stage, std::move(detail)});
    };
    // Taken from the full input, so the log shows the path's extension even when a document id
    // wins over the path.
    const std::string ext = file_extension(input);
    auto schema = pleadings::find_element_template_schema(template_id);
    if (!schema) {
        log(fmt::format("[element-convert] stage=template template_id={} ext={} error=未知要素式模板", template_id, ext));
        return std::unexpected(pleadings::unknown_template_text(template_id));
    }
    // Loaded once, so that the source reader, profile, credential check and model call all work
    // from the same settings.
    const settings::Settings settings = services.settings ? services.settings() : settings::Settings{};

    // The order of these pushes is the priority, and `given[0]` wins. `case_id` is not in the list
    // because it does not compete with the sources.
    std::vector<std::string> given;
    if (input.source_doc_id) given.push_back("source_doc_id");
    if (input.source_document_id) given.push_back("source_document_id");
    if (input.source_path) given.push_back("source_path");
    if (input.free_text) given.push_back("free_text");
    if (given.size() > 1) {
        std::string ignored;
        // Starts after the winner and puts a comma before each name but the first: three given
        // sources log as `ignored=source_path,free_text`.
        for (std::size_t i = 1; i < given.size(); ++i) ignored += (i > 1 ? "," : "") + given[i];
        log(fmt::format("[element-convert] stage=source_priority chosen={} ignored={}", given[0], ignored));
    }
    // Only the first member by priority is read.
    ElementFillInput chosen;
    // Kept whichever source wins, since a document id is resolved within its case.
    chosen.case_id = input.case_id;
    if (!given.empty()) {
        if (given[0] == "source_doc_id") chosen.source_doc_id = input.source_doc_id;
        else if (given[0] == "source_document_id") chosen.source_document_id = input.source_document_id;
        else if (given[0] == "source_path") chosen.source_path = input.source_path;
        else chosen.free_text = input.free_text;
    }
    auto read = read_element_fill_source(services, chosen, settings);
    if (!read) {
        log(fmt::format("[element-convert] stage=read_source template_id={} ext={} error={}", template_id, ext, read.error()));
        return std::unexpected(read.error());
    }
    progress("reading", reading_progress_detail(*read, chosen));

    // Testing `input` gives the same answer as testing `chosen`: every kind of document outranks
    // free text, so a document given is a document chosen.
    const bool document_given = input.source_path || input.source_doc_id || input.source_document_id;
    std::string text = std::move(read->text);
    // The whole case is added only to free text or to nothing. Beside a named document, `case_id`
    // serves to find that document and brings in no other material.
    if (!document_given && input.case_id) {
        if (!services.case_sources) return std::unexpected(std::string("本案材料服务不可用"));
        auto case_text = services.case_sources->collect_case_text(*input.case_id);
        if (!case_text) return std::unexpected(case_text.error());
        // Free text stays in front, so the cut below drops case material first. Blank case text is
        // left out, so it cannot add empty lines.
        if (!core::is_blank(*case_text)) text = text.empty() ? std::move(*case_text) : text + "\n\n" + *case_text;
    }

    // Counts characters after trimming, not bytes: ten Chinese characters count as 10, though they
    // take 30 bytes. Nine are refused below and ten pass.
    const std::size_t chars = core::count_scalars(core::trim_unicode_whitespace(text));
    if (chars == 0) {
        if (document_given) return std::unexpected(std::string("指定的底稿没有可用文本"));
        if (input.case_id) return std::unexpected(std::string("本案没有可用材料文本"));
        return std::unexpected(std::string("需要提供 free_text（起草）或底稿（转换）"));
    }
    if (chars < 10) {
        if (document_given) return std::unexpected(std::string("底稿文本过短，无法进行要素填充"));
        if (input.case_id) return std::unexpected(std::string("本案没有可用材料文本"));
        return std::unexpected(std::string("案情文本过短，无法进行要素填充"));
    }
    std::string fill_text(core::prefix_scalars(text, kFillTextLimit));
    const std::size_t fill_chars = core::count_scalars(fill_text);

    const llm_gateway::LlmProviderProfile profile =
        services.profile ? services.profile(settings) : llm_gateway::LlmProviderProfile{};
    // A missing credential check counts as no credential, which leaves only a model on this
    // machine able to pass the gate.
    const bool found = services.credential_found && services.credential_found(settings, profile);
    if (auto ready = check_element_fill_model_ready(profile, found); !ready) {
        log(fmt::format("[element-convert] stage=credential template_id={} ext={} error={}", template_id, ext, ready.error()));
        return std::unexpected(ready.error());
    }

    // `fill_chars` is counted after the cut, so a text of 80001 characters is announced as 80000.
    progress("extracting",
             fmt::format("已读到 {} 字，正在用 {} 抽取要素（云端模型通常 1–3 分钟）", fill_chars, profile.model));
    if (!services.model) return std::unexpected(std::string("要素填充失败: LLM 服务不可达:模型服务不可用"));
    auto raw = services.model(settings, profile, pleadings::build_element_fill_user_prompt(*schema, fill_text));
    if (!raw) {
        const std::string why = raw.error().text();
        log(fmt::format("[element-convert] stage=fill_elements template_id={} ext={} chars={} error={}", template_id, ext,
                        fill_chars, why));
        return std::unexpected("要素填充失败: " + why);
    }
    progress("finishing", "正在对齐要素表，生成复核表单");
    FilledDocument doc = pleadings::build_filled_document(*schema, raw->rows);
    // `rows` counts the rows of the finished form, not those the model returned.
    log(fmt::format("[element-convert] stage=done template_id={} ext={} chars={} rows={}", template_id, ext, fill_chars,
                    doc.rows.size()));
    return doc;
}

}  // namespace qm::pleadings_fill
