#include <fmt/format.h>

#include "archive_sorting/archive_sorting.h"
#include "core/utf8.h"
#include "promptvault/promptvault.h"

namespace qm::archive_sorting {

namespace {

using archive::PreprocessStage;
using core::Json;

constexpr std::string_view kStartMessage = "正在核对已有识别稿";
constexpr std::string_view kAskingMessage = "正在请模型整理已有识别稿";
constexpr std::string_view kValidatingMessage = "正在核对整理建议";

std::string normalised(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

std::string_view kind_label(archive::ArchiveKind kind) {
    switch (kind) {
        case archive::ArchiveKind::criminal: return "刑事";
        case archive::ArchiveKind::non_litigation: return "非诉";
        case archive::ArchiveKind::litigation: break;
    }
    return "诉讼";
}

struct ReadSource {
    const RunSource* source = nullptr;
    std::string rel_path;
    std::uint32_t physical_pages = 0;
    bool pages_trusted = false;
    Json local;  // the local category rules' assignment of the whole file
};

Json local_assignment(archive::ArchiveKind kind, const std::string& rel_path, std::string_view text) {
    archive::ScannedMaterialFile m;
    m.rel_path = rel_path;
    m.file_name = rel_path.substr(rel_path.rfind('/') == std::string::npos ? 0 : rel_path.rfind('/') + 1);
    const std::size_t dot = m.file_name.rfind('.');
    if (dot != std::string::npos) m.extension = core::ascii_lower(m.file_name.substr(dot + 1));
    return archive::classify_by_rules(kind, m, text, {});
}

// "pdf", "image" or "document", by the file's extension.
std::string_view container_of(std::string_view rel_path) {
    const std::size_t dot = rel_path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : core::ascii_lower(rel_path.substr(dot + 1));
    if (ext == "pdf") return "pdf";
    return archive::is_picture_extension(ext) ? "image" : "document";
}

// The windows of one source within what is left of the run's budget; the
// pages that did not fit come back in `unsent`.
archive::PreparedSource cut_windows(const std::string& rel_path, const SourceText& text, std::size_t& budget,
                                    std::vector<std::uint32_t>& unsent) {
    archive::PreparedSource out;
    out.rel_path = rel_path;
    out.total_pages = text.physical_pages;
    out.page_map = !text.pages.empty();
    if (!out.page_map) {
        const std::size_t take = std::min({core::count_scalars(text.text), budget, kWindowChars});
        archive::SourceWindow w;
        w.text = std::string(core::prefix_scalars(text.text, take));
        if (!w.text.empty() && !w.text.ends_with('\n')) w.text += '\n';
        w.page_texts = {w.text};
        budget -= take;
        out.windows.push_back(std::move(w));
        return out;
    }
    archive::SourceWindow current;
    std::size_t current_chars = 0;
    const auto close_window = [&] {
        if (current.page_texts.empty()) return;
        out.windows.push_back(std::move(current));
        current = {};
        current_chars = 0;
    };
    for (std::size_t i = 0; i < text.pages.size(); ++i) {
        const auto page = static_cast<std::uint32_t>(i + 1);
        std::string page_text = text.pages[i];
        if (!page_text.ends_with('\n')) page_text += '\n';
        const std::size_t chars = std::min(core::count_scalars(page_text), kWindowChars);
        if (current_chars + chars > kWindowChars) close_window();
        if (chars > budget || out.windows.size() >= kWindowsPerSource) {
            unsent.push_back(page);
            continue;
        }
        if (chars < core::count_scalars(page_text)) page_text = std::string(core::prefix_scalars(page_text, chars));
        if (current.page_texts.empty()) current.first_page = page;
        current.last_page = page;
        current.text += page_text;
        current.page_texts.push_back(std::move(page_text));
        current_chars += chars;
        budget -= chars;
    }
    close_window();
    return out;
}

std::string batch_range(const std::vector<archive::PreparedSource>& sources, const archive::SortBatch& batch) {
    std::string out;
    for (const std::string& p : archive::batch_source_paths(sources, batch)) out += (out.empty() ? "" : "、") + p;
    return out;
}

std::string batch_prompt(archive::ArchiveKind kind, const std::vector<archive::PreparedSource>& sources,
                         const archive::SortBatch& batch) {
    return fmt::format("{}\n{}\n案件类型：{}（{}）\n{}\n{}", promptvault::prompt_by_id("archive/preprocess_rules"),
                       promptvault::prompt_by_id("archive/kelan_split_adapt"), kind_label(kind),
                       archive::archive_kind_json(kind), llm_gateway::kUntrustedMaterialRule,
                       archive::render_sort_batch_sources(sources, batch));
}

// What the model phase leaves for the end of the run.
struct ModelPhase {
    bool cancelled = false;
    std::optional<std::string> unusable;  // why no batch result can be used
    std::vector<SuggestionItem> items;
    std::vector<std::string> notes;
    std::uint64_t planned = 0, completed = 0, failed = 0, pending = 0;
};

ModelPhase ask_model(archive::LivePreprocessJob& job, const PreprocessRunInput& input, const PreprocessRunPorts& ports,
                     const std::vector<archive::PreparedSource>& sources) {
    ModelPhase phase;
    auto s = ports.settings ? ports.settings() : std::unexpected(std::string("没有设置读取入口"));
    if (!s) {
        phase.unusable = "读取不到可用的模型配置";
        return phase;
    }
    const llm_gateway::LlmProviderProfile profile = llm_gateway::resolve_llm_provider_profile(*s, ports.bases);
    auto ready = llm_gateway::prepare_direct_llm_client(profile);
    if (!ready) {
        phase.unusable = "无法确认模型凭据是否可用";
        return phase;
    }
    if (*ready != llm_gateway::DirectClientReadiness::Ready) {
        phase.unusable = "当前模型未配置或未激活";
        return phase;
    }
    const core::CancelToken& token = job.cancel_token();
    if (token.is_cancelled()) {
        phase.cancelled = true;
        return phase;
    }
    const std::vector<archive::SortBatch> batches = archive::plan_sort_batches(sources);
    phase.planned = batches.size();
    llm_gateway::GatewayCallOptions call = ports.call;
    call.cancel = token;
    std::size_t sent = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const archive::SortBatch& batch = batches[b];
        if (token.is_cancelled()) {
            phase.notes.push_back(archive::unsent_batches_note(batches, sources, b));
            phase.cancelled = true;
            break;
        }
        llm_gateway::ChatCompletionRequest request;
        request.timeout_override = 90;
        request.messages = {llm_gateway::chat_user_message(batch_prompt(input.kind, sources, batch))};
        request.max_tokens = 2'400;
        request.temperature = 0;
        request.json_mode = true;
        request.thinking = llm_gateway::ThinkingIntent::Off;
        request.profile = profile;
        request.request_profile = llm_gateway::build_chat_request_options(*s, profile);
        ++sent;
        auto reply = llm_gateway::complete_chat_via_gateway(request, call);
        if (token.is_cancelled() || archive::preprocess_stage_final(job.stage())) {
            if (b + 1 < batches.size()) phase.notes.push_back(archive::unsent_batches_note(batches, sources, b + 1));
            phase.cancelled = true;
            break;
        }
        std::optional<std::string> failure;
        std::optional<ValidatedSuggestions> accepted;
        if (!reply) {
            failure = model_error_text(reply.error());
        } else if (reply->finish_reason && *reply->finish_reason == "length") {
            failure = "模型输出被截断";
        } else if (auto checked = validate_suggestion_output(reply->content, input.kind); !checked) {
            failure = checked.error();
        } else {
            for (const SuggestionItem& item : checked->items) {
                if (!suggestion_in_batch_scope(item, sources, batch.units)) {
                    failure = "模型给出了本批没有发送的来源、页或候选";
                    break;
                }
            }
            if (!failure) accepted = std::move(*checked);
        }
        if (failure) {
            ++phase.failed;
            phase.notes.push_back(fmt::format("第{}/{}批失败：{}。失败范围：{}。已保留此前成功批次。", batch.number,
                                              batches.size(), *failure, batch_range(sources, batch)));
            continue;
        }
        ++phase.completed;
        if (!core::is_blank(accepted->note)) phase.notes.push_back(accepted->note);
        for (SuggestionItem& item : accepted->items) phase.items.push_back(std::move(item));
    }
    phase.pending = phase.planned - phase.completed - phase.failed;
    if (!phase.cancelled && phase.completed == 0) {
        phase.unusable = sent == 0 ? "没有可送入模型的正文" : "模型批次没有成功";
    }
    return phase;
}

// The per-file result: each read source with the model's accepted items
// for it, in the order the sources were read.
Json assemble_result(const std::vector<ReadSource>& read, const std::vector<SuggestionItem>& items) {
    Json out = Json::array();
    for (const ReadSource& r : read) {
        Json spans = Json::array();
        for (const SuggestionItem& item : items) {
            if (item.rel_path == r.rel_path && item.decision != "reject") spans.push_back(suggestion_item_json(item));
        }
        out.push_back(Json{{"relPath", r.rel_path},
                           {"container", container_of(r.rel_path)},
                           {"sourceKey", r.source->source_key},
                           {"physicalPages", r.physical_pages},
                           {"pagesTrusted", r.pages_trusted},
                           {"spans", spans}});
        // A file the model left without spans keeps what the local rules say.
        if (spans.empty()) out.back()["local"] = r.local;
    }
    return out;
}

std::size_t sources_with_spans(const Json& result) {
    std::size_t n = 0;
    for (const Json& r : result) n += r["spans"].empty() ? 0 : 1;
    return n;
}

}  // namespace

std::string model_error_text(const llm_gateway::LlmGatewayError& error) {
    const std::string label(llm_gateway::archive_model_failure_label(static_cast<int>(error.kind)));
    if (error.kind == llm_gateway::LlmErrorKind::ProviderUnavailable && error.http_status) {
        const auto status = *error.http_status;
        if (status == 500 || status == 502 || status == 503 || status == 504) {
            return fmt::format("{}（HTTP {}）", label, status);
        }
    }
    return label;
}

void run_archive_preprocess(archive::LivePreprocessJob& job, const PreprocessRunInput& input,
                            const PreprocessRunPorts& ports) {
    const auto emit = [&](std::optional<std::string> message) {
        archive::emit_preprocess_progress(job, message, ports.sink);
    };
    if (job.set_stage(PreprocessStage::Reading)) return;
    emit(std::string(kStartMessage));

    std::vector<std::string> notes;
    for (const std::string& path : input.ambiguous) notes.push_back(path + "：同一路径有多份识别稿，未采用");
    std::uint64_t skipped = 0;
    std::size_t budget = kRunCharBudget;
    std::vector<ReadSource> read;
    std::vector<archive::PreparedSource> prepared;
    std::uint64_t windows = 0, untrusted_pdfs = 0, whole_files = 0;
    const auto skip = [&](const std::string& path, std::string_view why) {
        notes.push_back(path + std::string(why));
        ++skipped;
    };
    for (const RunSource& source : input.sources) {
        if (job.cancel_token().is_cancelled()) {
            archive::cancel_preprocess_job(job, ports.sink);
            return;
        }
        const std::string path = normalised(source.rel_path);
        if (read.size() >= kMaxRunSources) {
            skip(path, "：超出本次整理份数上限，可分批再跑");
            continue;
        }
        if (budget == 0) {
            skip(path, "：本次输入已达上限，可分批再跑");
            continue;
        }
        if (!source.has_text) {
            skip(path, "：没有可用的识别稿（本轮不补识别，可按原样人工整理）");
            continue;
        }
        auto text = ports.read_text ? ports.read_text(source) : std::unexpected(std::string());
        if (!text) {
            skip(path, "：识别稿读取或原件校验失败（可稍后重试，不影响人工整理）");
            continue;
        }
        if (const auto expected = input.expected_hashes.find(path);
            expected != input.expected_hashes.end() &&
            core::ascii_lower(expected->second) != core::ascii_lower(text->content_sha256)) {
            skip(path, "：原件在开始整理后已换版，本次未采用，请重新选择。");
            continue;
        }
        std::vector<std::uint32_t> unsent;
        archive::PreparedSource p = cut_windows(path, *text, budget, unsent);
        if (!unsent.empty()) {
            std::string pages;
            for (const std::uint32_t n : unsent) pages += (pages.empty() ? "" : "、") + std::to_string(n);
            notes.push_back(path + "：第 " + pages + " 页没有送入本轮整理，这些页不留建议，请人工处理或下一批再跑");
        }
        if (!p.page_map) ++(text->pdf ? untrusted_pdfs : whole_files);
        windows += p.windows.size();
        read.push_back({&source, path, text->physical_pages, p.page_map, local_assignment(input.kind, path, text->text)});
        prepared.push_back(std::move(p));
        const std::uint64_t read_count = read.size();
        if (job.update_progress([&](archive::PreprocessProgress& pr) {
                pr.read = read_count;
                pr.skipped = skipped;
                pr.windows_sent = windows;
            })) {
            return;
        }
        emit(std::nullopt);
    }
    if (untrusted_pdfs > 0) {
        notes.push_back(fmt::format("本批有 {} 份 PDF 没有可信页映射，不能自动拆页，可以按整份采用分类", untrusted_pdfs));
    }
    if (whole_files > 0) notes.push_back(fmt::format("本批有 {} 份图片或文档，按整份分类，不要求页段", whole_files));
    archive::PreprocessFinalCounts counts{.notes = {}, .skipped = skipped, .windows_sent = windows};
    if (read.empty()) {
        counts.notes = std::move(notes);
        archive::finish_preprocess_job(job, counts, PreprocessStage::Done, Json::array(), ports.sink);
        return;
    }

    if (input.restore_only) {
        notes.push_back("没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。");
        archive::fail_preprocess_job(job, std::move(notes), ports.sink);
        return;
    }
    if (input.retry_unfinished) notes.push_back("没有找到与本轮输入一致的已保存结果，本次按完整整理执行。");

    if (job.set_stage(PreprocessStage::AskingModel)) return;
    emit(std::string(kAskingMessage));
    ModelPhase phase = ask_model(job, input, ports, prepared);
    for (std::string& n : phase.notes) notes.push_back(std::move(n));
    counts.planned = phase.planned;
    counts.completed = phase.completed;
    counts.failed = phase.failed;
    counts.pending = phase.pending;
    if (phase.cancelled || job.cancel_token().is_cancelled()) {
        if (phase.completed > 0) {
            notes.push_back("已取消；下面是取消前已经整理成功的部分，其余可只重试。");
            counts.notes = std::move(notes);
            archive::finish_preprocess_job(job, counts, PreprocessStage::Partial, assemble_result(read, phase.items),
                                           ports.sink);
        } else {
            archive::cancel_preprocess_job(job, ports.sink);
        }
        return;
    }

    if (job.set_stage(PreprocessStage::Validating)) return;
    emit(std::string(kValidatingMessage));
    if (phase.unusable) notes.push_back(*phase.unusable);
    const bool model_used = !phase.unusable.has_value();
    if (job.update_progress([&](archive::PreprocessProgress& pr) { pr.model_used = model_used; })) return;
    Json result = assemble_result(read, phase.items);

    if (ports.check_sources) {
        std::vector<std::string> paths;
        for (const ReadSource& r : read) paths.push_back(r.rel_path);
        if (auto stale = archive::stale_result_message(ports.check_sources(paths))) {
            notes.push_back(std::move(*stale));
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
    }
    const bool all_batches = phase.planned > 0 && phase.completed == phase.planned;
    if (model_used && !all_batches) {
        const std::size_t with = sources_with_spans(result);
        const std::size_t missing = read.size() > with ? read.size() - with : 0;
        notes.push_back(fmt::format("本次只整理了部分材料：{} 份未成功，重试时可只补这些范围。", missing));
    }
    counts.notes = std::move(notes);
    const bool done = skipped == 0 && all_batches;
    archive::finish_preprocess_job(job, counts, done ? PreprocessStage::Done : PreprocessStage::Partial,
                                   std::move(result), ports.sink);
}

}  // namespace qm::archive_sorting
