/*
 * Fills one element-style template from case text and answers with text meant for the agent.
 * Control runs in a fixed order: decode the arguments, check the template and services, choose the
 * source text, ask the model on its own thread under a time limit, build the Word bytes, save
 * them, then report. Mistakes about the source come back as a successful value starting
 * "generated: false", so the agent can correct itself; bad arguments and failing services come
 * back as ElementToolFailure. The form is saved only once the model has answered and the bytes
 * exist, so an earlier exit leaves no output file.
 */
#include "casework/pleadings_fill/element_tool.h"

#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "casework/pleadings_docx/pleadings_docx.h"
#include "casework/pleadings_fill/case_sources.h"

namespace qm::pleadings_fill {
namespace {

using Failure = ElementToolFailure;

std::unexpected<Failure> internal(std::string message) { return std::unexpected(Failure{Failure::Kind::Internal, std::move(message)}); }
std::unexpected<Failure> argument(std::string message) { return std::unexpected(Failure{Failure::Kind::Argument, std::move(message)}); }

struct GenerateInput {
    std::string template_id;
    std::optional<std::string> focus, source_doc_id, source_document_id;
};

// Keys other than the four below are ignored. An absent key and a null one are treated alike, so a
// null template_id ends as "missing field", while the number 3 ends as "invalid type: number,
// expected a string".
std::expected<GenerateInput, std::string> decode_input(const Json& args) {
    if (!args.is_object()) return std::unexpected(std::string("invalid type: expected struct GenerateElementDocumentInput"));
    GenerateInput in;
    auto text = [&](const char* key, std::optional<std::string>& out) -> std::expected<void, std::string> {
        auto it = args.find(key);
        if (it == args.end() || it->is_null()) return {};
        if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string for `{}`", it->type_name(), key));
        out = it->get<std::string>();
        return {};
    };
    // Read through an optional so that a missing template_id can be told from an empty one. An
    // empty string passes here and is refused by the caller after trimming.
    std::optional<std::string> id;
    // The list order decides which error is reported when several keys have the wrong type: the
    // first one ends the loop.
    for (auto [key, slot] : {std::pair<const char*, std::optional<std::string>*>{"template_id", &id},
                             {"focus", &in.focus},
                             {"source_doc_id", &in.source_doc_id},
                             {"source_document_id", &in.source_document_id}})
        if (auto ok = text(key, *slot); !ok) return std::unexpected(ok.error());
    if (!id) return std::unexpected(std::string("missing field `template_id`"));
    in.template_id = *id;
    return in;
}

// Turns a blank argument into an absent one: "  " gives nullopt and " a " gives "a". An agent that
// sends blanks for an unused source id is therefore not taken to have named a source.
std::optional<std::string> present(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string t = core::trim_copy(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

// `instance` counts from 1. The number is shown only when the row repeats: one instance gives the
// bare title, the second of two gives "title 2".
std::string row_label(const pleadings::ElementRow& row, std::size_t instance, std::size_t count) {
    return count >= 2 ? fmt::format("{} {}", row.title, instance) : row.title;
}

}  // namespace

std::string element_generation_failure_text(std::string_view reason) {
    return fmt::format("generated: false\n未能生成要素式文书。\n原因：{}", reason);
}

std::expected<std::string, ElementToolFailure> generate_element_document(const ElementToolServices& services,
                                                                         const ElementToolRun& run, const Json& args) {
    auto input = decode_input(args);
    if (!input) return argument("要素式文书参数无效：" + std::string(core::prefix_scalars(input.error(), 200)));
    const std::string template_id = core::trim_copy(input->template_id);
    if (template_id.empty()) return argument("template_id 不能为空");
    auto schema = pleadings::find_element_template_schema(template_id);
    if (!schema) return argument(pleadings::unknown_template_text(template_id));
    // The schema's own name is the fallback both when no callback is set and when the callback has
    // no name for the id. The result goes into the saved file, the review title and the summary.
    const std::string template_name =
        (services.type_name ? services.type_name(template_id) : std::nullopt).value_or(schema->name);
    // Tested after the arguments, so an unknown template is an Argument failure even where the
    // services are absent.
    if (!services.fill || !services.save) return internal("要素填充需要 App 上下文");
    const ElementFillServices& fill = *services.fill;
    if (!fill.case_sources) return internal("本案材料服务不可用");
    CaseSourceReader& sources = *fill.case_sources;

    const auto doc_id = present(input->source_doc_id);
    const auto document_id = present(input->source_document_id);
    // Neither id is preferred over the other. The agent gets the candidates of both kinds, case
    // materials first, to choose one.
    if (doc_id && document_id) {
        auto candidates = sources.material_candidates(run.case_id);
        for (auto& c : sources.document_candidates(run.workspace_id)) candidates.push_back(std::move(c));
        return append_source_candidates(
            element_generation_failure_text(fmt::format("同时传了两个底稿（source_doc_id={}，source_document_id={}），只留一个再试",
                                                        *doc_id, *document_id)),
            candidates);
    }
    std::string text;
    std::optional<std::string> source_name;
    bool truncated = false;
    if (doc_id || document_id) {
        // Exactly one id is set here, since two were answered above. The workspace id goes along
        // only for a workspace document.
        const NamedSourceKind kind = doc_id ? NamedSourceKind::CaseMaterial : NamedSourceKind::WorkspaceDocument;
        const std::string& id = doc_id ? *doc_id : *document_id;
        auto resolved = sources.resolve_named(run.case_id, kind, id,
                                              kind == NamedSourceKind::WorkspaceDocument ? std::optional<std::string_view>(run.workspace_id)
                                                                                         : std::nullopt);
        if (!resolved) {
            std::string reason = resolved.error().reason;
            auto candidates = resolved.error().candidates;
            // An id of the other kind is named as such, with its kind's candidates.
            auto others = doc_id ? sources.document_candidates(run.workspace_id) : sources.material_candidates(run.case_id);
            const bool other_kind = std::any_of(others.begin(), others.end(), [&](const auto& c) { return c.id == id; });
            if (other_kind) {
                reason = doc_id ? fmt::format("{} 是工作区文稿，请用 source_document_id 传它，不要用 source_doc_id", id)
                                : fmt::format("{} 是本案材料，请用 source_doc_id 传它，不要用 source_document_id", id);
                for (auto& c : others) candidates.push_back(std::move(c));
            }
            return append_source_candidates(element_generation_failure_text(reason), candidates);
        }
        // `source_name` is set on this path only. For the whole-case text it stays empty and the
        // summary has no source line.
        text = std::move(resolved->text);
        source_name = std::move(resolved->name);
        truncated = resolved->truncated;
    } else {
        auto whole = sources.collect_case_text(run.case_id);
        if (!whole) return append_source_candidates(element_generation_failure_text(whole.error()), {});
        text = std::move(*whole);
    }
    // Added before the length test, so the focus and its heading count towards the minimum. A
    // source of 5 characters alone is refused; with a focus of 4 it becomes 5 + 7 + 4 = 16 and
    // passes.
    if (const auto focus = present(input->focus)) text += "\n\n补充说明：" + *focus;
    if (core::count_scalars(core::trim_unicode_whitespace(text)) < 10)
        return element_generation_failure_text("底稿文本过短，无法进行要素填充");

    // Settings and profile are read once, and the same values serve the readiness check and the
    // model call. A missing credential callback counts as no credential found.
    const settings::Settings settings = fill.settings ? fill.settings() : settings::Settings{};
    const auto profile = fill.profile ? fill.profile(settings) : llm_gateway::LlmProviderProfile{};
    const bool found = fill.credential_found && fill.credential_found(settings, profile);
    if (auto ready = check_element_fill_model_ready(profile, found); !ready) return internal(ready.error());
    if (!fill.model) return internal("要素填充需要 App 上下文");

    // The limit is measured on the save's clock (the system's unless a test
    // sets one) from before the model is called, looked at between short
    // waits.
    const core::Clock& clock = services.save->clock ? *services.save->clock : core::system_clock_instance();
    const core::SteadyTime started = clock.steady_now();
    // The model is awaited under the limit; an answer that comes later is
    // dropped with the thread that waits for it.
    using Answer = std::expected<llm_gateway::RawFilledDocument, llm_gateway::ElementLlmError>;
    // The promise is shared because the detached thread can outlive this call after a timeout; its
    // set_value then still has a state to write to. The thread's other captures are copies for the
    // same reason, and the prompt is built before the thread starts, so it holds no reference to
    // `schema` or `text`. Whatever the model callback itself refers to must live until the
    // callback ends.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto answer = promise->get_future();
    std::thread([promise, model = fill.model, settings, profile,
                 prompt = pleadings::build_element_fill_user_prompt(*schema, text)] {
        promise->set_value(model(settings, profile, prompt));
    }).detach();
    // Elapsed time comes from `clock`, but each wait is real time of at most 50 ms, so a jump of a
    // test clock is noticed at the next turn. With a limit of 600 s and 599 s elapsed, the wait is
    // 50 ms, not the remaining second. The limit is tested before each wait, so a limit of zero
    // ends the call even if the answer is there.
    for (;;) {
        const auto elapsed = clock.steady_now() - started;
        if (elapsed >= services.fill_limit) return internal("要素填充超时（超过 10 分钟），请缩短案情或稍后重试");
        const std::chrono::steady_clock::duration left = services.fill_limit - elapsed;
        if (answer.wait_for(std::min<std::chrono::steady_clock::duration>(left, std::chrono::milliseconds(50))) ==
            std::future_status::ready)
            break;
    }
    // The loop leaves only on a ready future, so this does not block.
    auto raw = answer.get();
    if (!raw) return internal("要素填充失败: " + raw.error().text());
    const FilledDocument doc = pleadings::build_filled_document(*schema, raw->rows);
    // The document is complete in memory before the save begins, so a failure to fill the Word
    // template leaves no file behind.
    auto bytes = pleadings_docx::fill_element_docx(*schema, doc);
    if (!bytes) return internal(bytes.error());

    // Saving: the folder and the file fail the call; the rescan and the
    // review document are reported.
    auto output = write_element_output(*services.save, run.data_space_id, run.case_id, template_name, source_name, *bytes);
    if (!output) return internal(output.error());
    const std::string& file_name = output->docx_filename;
    const std::expected<void, std::string>& rescanned = output->rescanned;
    // Listeners are told only after a rescan that worked. A failed one does not fail the call, as
    // the file is already saved; its reason goes into the last line of the summary.
    if (rescanned && services.materials_changed) services.materials_changed(run.case_id);
    // Made whether or not the rescan worked. Empty run and session ids are passed as none, and the
    // title's date is taken from the save's result instead of a second look at the clock.
    auto review = create_element_artifact_document(
        services.save->database, run.data_space_id, run.workspace_id, run.principal_id,
        run.run_id.empty() ? std::nullopt : std::optional(run.run_id),
        run.session_id.empty() ? std::nullopt : std::optional(run.session_id),
        fmt::format("要素式·{}（{}）", template_name, output->date),
        element_review_markdown(*schema, doc, file_name, source_name, truncated));

    // The counts of the summary, over the schema's rows.
    std::size_t total = 0, filled = 0;
    std::vector<std::string> low;
    for (const auto& section : schema->sections)
        for (const auto& row : section.rows) {
            const auto it = std::find_if(doc.rows.begin(), doc.rows.end(), [&](const auto& r) { return r.row_id == row.row_id; });
            const std::size_t count = it == doc.rows.end() ? 0 : it->instances.size();
            // A row without instances still counts its keys once, so unfilled rows show in the
            // total. A row of 3 keys adds 3 for zero or one instance and 6 for two.
            total += row.keys.size() * std::max<std::size_t>(count, 1);
            for (std::size_t i = 0; i < count; ++i)
                for (const auto& key : row.keys) {
                    const auto& inst = it->instances[i];
                    const auto k = std::find_if(inst.begin(), inst.end(), [&](const auto& f) { return f.key == key.key; });
                    // A missing or blank value is neither filled nor of low confidence, whatever
                    // confidence came with it.
                    if (k == inst.end() || core::is_blank(k->value)) continue;
                    ++filled;
                    const std::string label = fmt::format("{}·{}", row_label(row, i + 1, count), key.key);
                    // Strictly below: 0.5 is listed and 0.6 is not. The search keeps a label from
                    // appearing twice when two rows share a title and key.
                    if (k->confidence < 0.6 && std::find(low.begin(), low.end(), label) == low.end()) low.push_back(label);
                }
        }
    auto joined = [](const std::vector<std::string>& v) {
        if (v.empty()) return std::string("无");
        std::string out;
        for (const auto& s : v) out += (out.empty() ? "" : "、") + s;
        return out;
    };
    std::string source_line;
    if (source_name)
        source_line = truncated ? fmt::format("\n底稿：《{}》（底稿已截断，仅前 {} 字参与抽取）", *source_name, kFillTextLimit)
                                : fmt::format("\n底稿：《{}》", *source_name);
    const std::string review_line = review ? fmt::format("复核文稿已写入工作区成果（document_id：{}）", *review)
                                           : fmt::format("复核文稿未写入：{}", review.error().empty() ? "未知原因" : review.error());
    const std::string rescan_line = rescanned ? "材料已重扫登记。" : "材料待重扫：" + rescanned.error();
    // Argument 0 is used twice, hence the numbered places. The source line brings its own leading
    // line break, so leaving it out makes no blank line.
    return fmt::format("generated: true\n已生成要素式文书《{0}》。\n所用模板：{0}{1}\n已填 {2}/{3} 个键。\n缺失必填：{4}\n低置信度：{5}\nWord 文件：{6}\n{7}\n{8}",
                       template_name, source_line, filled, total, joined(doc.missing_required), joined(low), file_name,
                       review_line, rescan_line);
}

}  // namespace qm::pleadings_fill
