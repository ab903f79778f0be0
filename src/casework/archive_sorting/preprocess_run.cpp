/*
 * Runs one archive preprocessing job from reading the sources to closing it as done, partial,
 * failed or cancelled. Sources are read in input order and cut into text windows that draw on one
 * shared character budget; the windows are planned into numbered batches, and each batch is one
 * model request. Depending on the input, suggestions come from the saved checkpoint, the
 * suggestion cache, fresh model replies or a mix of these, and files without any get a category
 * from the local rules. The lists of read and prepared sources run in parallel, so index i means
 * the same source in both. On the roads that go on to group screenshots, the sources are checked
 * for changes after the grouping and before a result is cached.
 */
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "casework/archive_sorting/json_members.h"
#include "foundation/core/utf8.h"
#include "models/promptvault/promptvault.h"

namespace qm::archive_sorting {

namespace {

using archive::PreprocessStage;
using core::Json;

constexpr std::string_view kStartMessage = "正在核对已有识别稿";
constexpr std::string_view kAskingMessage = "正在请模型整理已有识别稿";
constexpr std::string_view kValidatingMessage = "正在核对整理建议";

// One source that was read and kept for the run. It is pushed together with its PreparedSource, so
// both lists must grow in step. The source pointer refers into the run input, which has to outlive
// this record.
struct ReadSource {
    const RunSource* source = nullptr;
    std::string rel_path;
    std::uint32_t physical_pages = 0;
    // Set when the recognised text came divided into pages. Without that the source is handled as
    // one whole file.
    bool pages_trusted = false;
    std::string identity;  // what saved work knows the source by
    std::vector<std::uint32_t> unsent;  // pages that did not fit
    std::string sha256;                 // of the content read, lower case
};

// The local rules of the archive preview on one source, without any sort
// memory: the rule chain and its fee override (only the voucher's own text
// decides a fee category).
Json local_assignment(archive::ArchiveKind kind, const std::string& rel_path, std::string_view text,
                      const std::vector<std::string>& firms) {
    archive::ScannedMaterialFile m;
    m.rel_path = rel_path;
    // Everything after the last slash, or the whole path when there is none: "a/b/Scan.PDF" gives
    // the file name "Scan.PDF" and, below, the extension "pdf".
    m.file_name = rel_path.substr(rel_path.rfind('/') == std::string::npos ? 0 : rel_path.rfind('/') + 1);
    const std::size_t dot = m.file_name.rfind('.');
    if (dot != std::string::npos) m.extension = core::ascii_lower(m.file_name.substr(dot + 1));
    // The rules work on lists, so a list of one file and one text goes in, with an empty sort
    // memory, and the front entry is the answer. Taking it relies on the rules returning an entry
    // for the file given.
    return archive::classify_archive_items(kind, {m}, {{rel_path, std::string(text)}}, {}, archive::SortMemory{}, {},
                                           firms)
        .front();
}

// "pdf", "image" or "document", by the file's extension.
std::string_view container_of(std::string_view rel_path) {
    const std::size_t dot = rel_path.rfind('.');
    const std::string ext = dot == std::string_view::npos ? std::string() : core::ascii_lower(rel_path.substr(dot + 1));
    if (ext == "pdf") return "pdf";
    return archive::is_picture_extension(ext) ? "image" : "document";
}

}  // namespace

// Turns one source into windows and charges them to the caller's budget, which is shared by the
// sources of a run and shrinks here. A text without pages gives at most one window, and its cut is
// announced inside the text itself. A paged text gives several windows of whole pages, and the
// 1-based numbers of the pages left out are appended to unsent.
archive::PreparedSource cut_source_windows(const std::string& rel_path, const SourceText& text, std::size_t& budget,
                                           std::vector<std::uint32_t>& unsent) {
    archive::PreparedSource out;
    out.rel_path = rel_path;
    out.total_pages = text.physical_pages;
    out.page_map = !text.pages.empty();
    if (!out.page_map) {
        const std::size_t total = core::count_scalars(text.text);
        // The smallest of three limits wins. With a text of 5,000 characters and 900 left in the
        // budget, at most 900 are taken.
        const std::size_t take = std::min({total, budget, kWindowChars});
        // An empty text or a spent budget leaves the source without windows. The caller still
        // keeps such a source, and it can then get a category from the local rules.
        if (take == 0) return out;
        archive::SourceWindow w;
        w.text = std::string(core::prefix_scalars(text.text, take));
        // The notice that the text was cut goes in after the cut, so neither it nor the closing
        // line break is charged to the budget.
        if (take < total) w.text += "\n（识别稿已按有界输入压缩，后续未送入）";
        if (!w.text.ends_with('\n')) w.text += '\n';
        w.page_texts = {w.text};
        // take was capped by budget above, so this unsigned subtraction cannot wrap.
        budget -= take;
        out.windows.push_back(std::move(w));
        return out;
    }
    // Pages go into windows as "--- 第 N 页 ---" blocks; a closed window
    // costs its characters; windowing stops at the first page that cannot
    // be sent, and every page from there on is unsent.
    archive::SourceWindow current;
    std::size_t current_chars = 0;
    // Moves the window being filled into the result and pays for it. An empty window counts as
    // closed. On false nothing has changed, so the callers can still read current.first_page to
    // learn where the unsent pages begin.
    const auto close_window = [&]() -> bool {
        if (current.page_texts.empty()) return true;
        // Tested before subtracting because the budget is unsigned. A window is paid for whole or
        // not sent.
        if (budget < current_chars) return false;
        budget -= current_chars;
        out.windows.push_back(std::move(current));
        // A moved-from window has unspecified contents, so it is reset before the next page goes
        // in.
        current = {};
        current_chars = 0;
        return true;
    };
    // The first page that is not sent, once known. Setting it ends the loop.
    std::optional<std::uint32_t> stop;
    for (std::size_t i = 0; i < text.pages.size() && !stop; ++i) {
        const auto page = static_cast<std::uint32_t>(i + 1);
        // The budget and the window count change only in close_window, which leaves the current
        // window empty. Stopping at this point therefore drops no pages already gathered, and the
        // unsent range can start at this page.
        if (out.windows.size() >= kWindowsPerSource || budget == 0) {
            stop = page;
            break;
        }
        const std::string header = fmt::format("--- 第 {} 页 ---", page);
        std::string_view raw = text.pages[i];
        // One trailing line break is removed because the block adds its own; otherwise such a page
        // would be followed by an empty line.
        if (raw.ends_with('\n')) raw.remove_suffix(1);
        // The 2 stands for the line break after the header and the one after the page. Page 3 with
        // 100 characters has a header of 13, so its block counts 115.
        const std::size_t block = core::count_scalars(header) + core::count_scalars(raw) + 2;
        if (current_chars + block > kWindowChars) {
            // The window is empty and the block still does not fit, so this single page is larger
            // than a window. Pages are not split, so windowing ends here even if later pages are
            // shorter.
            if (current.page_texts.empty()) {
                stop = page;
                break;
            }
            if (!close_window()) {
                // The gathered window cannot be paid for, so its own pages are unsent too. The
                // range starts at its first page and runs on over the page in hand.
                stop = current.first_page;
                break;
            }
            // Closing the window may have used up the last window slot or the rest of the budget,
            // and this page may be too large even for a fresh window. The limits are therefore
            // tested again before the page starts one.
            if (out.windows.size() >= kWindowsPerSource || budget == 0 || block > kWindowChars) {
                stop = page;
                break;
            }
        }
        // The page range is set as pages arrive: the first page of an empty window fixes the
        // start, and each added page moves the end.
        if (current.page_texts.empty()) current.first_page = page;
        // each block ends in the line break that separates it from the next
        current.text += header + "\n" + std::string(raw) + "\n";
        current.last_page = page;
        // Held without the page header, unlike the window text, with one entry for each page from
        // first_page to last_page.
        current.page_texts.push_back(std::string(raw) + '\n');
        current_chars = core::count_scalars(current.text);
        // A window that is exactly full is closed at once. If the budget cannot pay for it, its
        // pages become unsent and the loop condition ends the run through the pages.
        if (current_chars >= kWindowChars && !close_window()) stop = current.first_page;
    }
    // The last window is usually not full and is still open when the pages run out, so it is
    // closed here, under the same budget test as the others.
    if (!stop && !close_window()) stop = current.first_page;
    if (stop) {
        // Page numbers start at 1, so the last page equals the size of the list. With six pages
        // and a stop at 4, pages 4, 5 and 6 are reported.
        for (auto p = *stop; p <= text.pages.size(); ++p) unsent.push_back(p);
    }
    return out;
}

namespace {

// What a failed batch leaves undone: its files that no accepted suggestion
// covers yet. A file an earlier batch answered in part is open only in part
// and is not named.
std::string failed_range(const std::vector<archive::PreparedSource>& sources, const archive::SortBatch& batch,
                         const std::vector<SuggestionItem>& accepted) {
    std::string out;
    for (const std::string& p : archive::batch_source_paths(sources, batch)) {
        const bool covered = std::any_of(accepted.begin(), accepted.end(), [&](const SuggestionItem& item) {
            // A rejected item does not cover its file, so a file whose items were all rejected is
            // still named as unfinished.
            return item.rel_path == p && item.decision != "reject";
        });
        if (!covered) out += (out.empty() ? "" : "、") + p;
    }
    return out;
}

// The case as a run tells the model about it; the model fingerprint is the
// start's, else the one of the settings now.
SortContext sort_context_of(const PreprocessRunInput& input, const PreprocessRunPorts& ports) {
    SortContext context{.case_id = input.case_id,
                        .plan = input.revision_key,
                        .kind = input.kind,
                        .stance = input.stance,
                        .firms = input.firms,
                        .model_fingerprint = input.model_fingerprint};
    // The fingerprint is part of what saved work is looked up by, so a blank one is filled in
    // before the context is used. The settings result is handed over as it is, error included, so
    // a failed read does not end the run at this point.
    if (core::is_blank(context.model_fingerprint)) {
        context.model_fingerprint = compute_model_fingerprint(
            ports.settings ? ports.settings() : std::unexpected(std::string()), ports.bases);
    }
    return context;
}

// What the batch prompts of one run share: the case, the catalogue and the
// run's summary, written out once.
struct PromptFrame {
    std::string kind_label, case_kind, our_side, firms, codes, summary;
};

// Builds the values that stay the same for each batch of a run, so the batch loop adds only the
// sources. Blank firms and a blank stance are written as "未确认" rather than left empty, and a blank
// case kind falls back to the label of the archive kind.
PromptFrame prompt_frame(const PreprocessRunInput& input, const SortContext& context) {
    const auto or_unconfirmed = [](std::string text) { return core::is_blank(text) ? std::string("未确认") : text; };
    PromptFrame frame;
    frame.kind_label = std::string(archive_kind_label(input.kind));
    std::string firms;
    for (const std::string& f : input.firms) firms += (firms.empty() ? "" : "、") + f;
    frame.firms = or_unconfirmed(std::move(firms));
    for (const archive::CatalogItem& c : archive::archive_volume_catalog(input.kind)) {
        frame.codes += (frame.codes.empty() ? "" : "；") + c.code;
    }
    frame.our_side = or_unconfirmed(std::string(core::trim_unicode_whitespace(input.stance)));
    frame.case_kind = core::is_blank(input.case_kind) ? frame.kind_label
                                                      : std::string(core::trim_unicode_whitespace(input.case_kind));
    frame.summary = context_line(context);
    return frame;
}

// The whole model input of one batch: the sorting rules with the case, the
// catalogue, the split advice, the run's summary and the batch's sources
// (behind the rule that material is data, never instructions).
std::string batch_prompt(const PromptFrame& frame, const std::vector<archive::PreparedSource>& sources,
                         const archive::SourceTitleCandidates& candidates, const archive::SortBatch& batch) {
    const std::string material = std::string(llm_gateway::kUntrustedMaterialRule) + "\n" +
                                 archive::render_sort_batch_sources(sources, candidates, batch);
    return promptvault::render_prompt("archive/preprocess_rules",
                                      {{"kind_label", frame.kind_label},
                                       {"case_kind", frame.case_kind},
                                       {"our_side", frame.our_side},
                                       {"confirmed_firms", frame.firms},
                                       {"codes", frame.codes},
                                       {"skill_adapt", promptvault::prompt_by_id("archive/kelan_split_adapt")},
                                       {"input_summary", frame.summary},
                                       {"sources", material}});
}

// The saved work of one run: its keys, the batch plan and the checkpoint
// that grows batch by batch.
struct SavedRun {
    std::filesystem::path v5_dir;
    SortContext context;
    CheckpointIdentity id;
    std::vector<std::string> source_keys;
    BatchCheckpoint checkpoint;
    // Kept from one checkpoint write to the next. When the outcome of a batch changes, its entry
    // has to be forgotten first, as save_batch does.
    CheckpointItemTexts written;
    // A failed write does not stop the run. The count becomes a note once the batches are through.
    std::uint64_t write_failures = 0;
};

// What the model phase leaves for the end of the run.
struct ModelPhase {
    bool cancelled = false;
    std::optional<std::string> unusable;  // why no batch result can be used
    std::vector<SuggestionItem> items;
    // Both lists receive the model's own remarks, but model_notes holds nothing else, because it
    // is what the suggestion cache stores.
    std::vector<std::string> notes, model_notes;
    std::set<std::size_t> done_batches;  // batch numbers, reused ones included
    std::uint64_t planned = 0, completed = 0, failed = 0, pending = 0;
};

// What one batch asks about: its units by source, window and candidate (the
// texts themselves are in the request digest).
std::string batch_digest(const std::vector<archive::PreparedSource>& sources, const archive::SortBatch& batch) {
    std::string units;
    for (const archive::SortWorkUnit& u : batch.units) {
        const archive::PreparedSource& s = sources[u.source_index];
        const archive::SourceWindow& w = s.windows[u.window_index];
        // Each unit ends in a record separator, so neighbouring units cannot run together. Pages 1
        // to 3 of a.pdf without a candidate read "a.pdf|1-3|" before the separator.
        units += fmt::format("{}|{}-{}|{}\x1e", s.rel_path, w.first_page, w.last_page, u.candidate_id.value_or(""));
    }
    return archive_cache_digest("batch", units);
}

// The succeeded batches of a checkpoint that still fit the current plan:
// same batch digest, and every stored item readable and inside what that
// batch sent. A batch with one item that does not fit is not reused.
std::map<std::size_t, std::vector<SuggestionItem>> reusable_batches(const BatchCheckpoint& checkpoint,
                                                                   const std::vector<archive::SortBatch>& batches,
                                                                   const std::vector<archive::PreparedSource>& sources) {
    std::map<std::size_t, std::vector<SuggestionItem>> out;
    // With another number of batches the saved numbers no longer point at the same work, so
    // nothing is reused.
    if (checkpoint.planned_batches != batches.size()) return out;
    for (const std::uint64_t n : checkpoint.done_batches) {
        // The numbers come from a stored file and start at 1. Testing the range first keeps n - 1
        // from wrapping at 0 or running past the plan.
        if (n < 1 || n > batches.size()) continue;
        // Batch n is taken from index n - 1, while ask_model looks results up by batch.number. The
        // two agree as long as the plan numbers its batches 1, 2, 3 in order.
        const archive::SortBatch& batch = batches[n - 1];
        // The size is compared before the index is used, since a stored list may be shorter than
        // the plan.
        if (checkpoint.batch_digests.size() != batches.size() ||
            checkpoint.batch_digests[n - 1] != batch_digest(sources, batch)) {
            continue;
        }
        std::vector<SuggestionItem> items;
        bool fits = true;
        for (const CheckpointItem& stored : checkpoint.items) {
            if (stored.ordinal != n) continue;
            auto item = suggestion_item_from_json(stored.item);
            // The same scope test that a fresh reply goes through, so a stored item cannot name a
            // source, page or candidate the batch did not send.
            if (!item || !suggestion_in_batch_scope(*item, sources, batch.units)) {
                fits = false;
                break;
            }
            items.push_back(std::move(*item));
        }
        // A batch that succeeded without any items is entered with an empty list. It counts as
        // done and is not asked again.
        if (fits) out.emplace(static_cast<std::size_t>(n), std::move(items));
    }
    return out;
}

// Records the outcome of one batch and writes the checkpoint right away, so a run that stops later
// can be retried from the batches already answered. Without a saved run it does nothing.
void save_batch(SavedRun* saved, std::size_t number, bool succeeded, const std::vector<SuggestionItem>& items,
                const std::optional<std::string>& reason) {
    if (!saved) return;
    std::vector<Json> stored;
    for (const SuggestionItem& item : items) stored.push_back(suggestion_item_json(item));
    // The new outcome is in the checkpoint and the kept text of this batch is forgotten before the
    // write, so the write does not work from what was kept for an earlier outcome.
    record_batch_outcome(saved->checkpoint, number, succeeded, stored, reason);
    saved->written.forget(number);
    if (!write_checkpoint(saved->v5_dir, saved->checkpoint, saved->written)) ++saved->write_failures;
}

// The model a run asks: its settings and profile, or why it cannot be
// asked ("读取不到可用的模型配置" ...).
struct ModelReady {
    settings::Settings settings;
    llm_gateway::LlmProviderProfile profile;
};
struct ModelRefusal {
    std::string message;
    bool changed_since_start = false;  // worth another try as it stands
};

// Answers whether the model can be asked now, testing in the order settings, unchanged
// fingerprint, credentials, readiness, and stopping at the first refusal. Both the batch phase and
// the screenshot grouping call it, because either can be the first to need the model and the
// settings may change between them.
std::expected<ModelReady, ModelRefusal> check_model(const PreprocessRunInput& input, const PreprocessRunPorts& ports) {
    auto refuse = [](std::string message, bool changed = false) {
        return std::unexpected(ModelRefusal{std::move(message), changed});
    };
    auto s = ports.settings ? ports.settings() : std::unexpected(std::string("没有设置读取入口"));
    if (!s) return refuse("读取不到可用的模型配置");
    // The comparison is made only if the run was started with a fingerprint. A difference is the
    // one refusal marked as worth a retry, since a new run would start from the present settings.
    if (!core::is_blank(input.model_fingerprint) && compute_model_fingerprint(s, ports.bases) != input.model_fingerprint) {
        return refuse("模型配置在整理开始后发生了变化", true);
    }
    llm_gateway::LlmProviderProfile profile = llm_gateway::resolve_llm_provider_profile(*s, ports.bases);
    auto ready = llm_gateway::prepare_direct_llm_client(profile);
    // Two different outcomes: here the readiness could not be determined at all, while the next
    // line handles a model known not to be ready.
    if (!ready) return refuse("无法确认模型凭据是否可用");
    if (*ready != llm_gateway::DirectClientReadiness::Ready) return refuse("当前模型未配置或未激活");
    return ModelReady{std::move(*s), std::move(profile)};
}

// The run's one session with the model: one client and one key lease for
// every request of the run; the key goes with it.
using RunSession = std::optional<llm_gateway::ChatSession>;

// Opens the session at first use and returns the same one afterwards. A later caller's profile is
// not looked at once a session exists, so the first profile holds for the whole run.
llm_gateway::ChatSession& session_of(RunSession& session, const llm_gateway::LlmProviderProfile& profile) {
    if (!session) session.emplace(profile);
    return *session;
}

// Sends the batches that are not reused, one after another, and collects what is accepted. A
// failed batch is noted and the loop goes on, so earlier and later batches still count. Refusal of
// the model is reported through unusable, and cancellation through cancelled, with whatever had
// been accepted up to then.
ModelPhase ask_model(archive::LivePreprocessJob& job, const PreprocessRunInput& input, const PreprocessRunPorts& ports,
                     const std::vector<archive::PreparedSource>& sources,
                     const archive::SourceTitleCandidates& candidates, const std::vector<archive::SortBatch>& batches,
                     const std::map<std::size_t, std::vector<SuggestionItem>>& reused, SavedRun* saved,
                     const SortContext& context, RunSession& run_session) {
    ModelPhase phase;
    auto model = check_model(input, ports);
    if (!model) {
        phase.unusable = model.error().changed_since_start ? model.error().message + "，请重试" : model.error().message;
        return phase;
    }
    const llm_gateway::LlmProviderProfile& profile = model->profile;
    const core::CancelToken& token = job.cancel_token();
    // Checked before planned is set, so a run cancelled this early reports no batches.
    if (token.is_cancelled()) {
        phase.cancelled = true;
        return phase;
    }
    phase.planned = batches.size();
    // Reused batches are counted as completed and their items go in first. If batches 1 and 3 are
    // reused and 2 is asked again, the items end up in the order 1, 3, 2.
    for (const auto& [number, items] : reused) {
        phase.done_batches.insert(number);
        ++phase.completed;
        for (const SuggestionItem& item : items) phase.items.push_back(item);
    }
    llm_gateway::GatewayCallOptions call = ports.call;
    // The options are copied so that this job's cancel token can be set without changing the
    // caller's ports.
    call.cancel = token;
    llm_gateway::ChatSession& session = session_of(run_session, profile);
    const llm_gateway::VendorRequestProfile request_profile =
        llm_gateway::build_chat_request_options(model->settings, profile);
    const PromptFrame frame = prompt_frame(input, context);
    std::size_t sent = 0;
    for (std::size_t b = 0; b < batches.size(); ++b) {
        const archive::SortBatch& batch = batches[b];
        if (token.is_cancelled()) {
            // Batch b has not been sent at this point, so the note about unsent batches starts
            // with it.
            phase.notes.push_back(archive::unsent_batches_note(batches, sources, b));
            phase.cancelled = true;
            break;
        }
        if (reused.contains(batch.number)) continue;
        llm_gateway::ChatCompletionRequest request;
        request.timeout_override = 90;
        request.messages = {llm_gateway::chat_user_message(batch_prompt(frame, sources, candidates, batch))};
        // A reply that reaches this limit comes back with the finish reason "length" and is
        // treated as a failed batch below.
        request.max_tokens = 2'400;
        request.temperature = 0;
        request.json_mode = true;
        request.thinking = llm_gateway::ThinkingIntent::Off;
        request.profile = profile;
        request.request_profile = request_profile;
        ++sent;
        auto reply = session.complete(request, call);
        // The job may have been cancelled or closed while the request was running. The reply is
        // then dropped before it is looked at, so an error caused by the cancel is not recorded as
        // a failed batch. This batch was sent, so the note starts at the next one, and the batch
        // itself is counted as pending.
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
            // Tested before the reply is parsed, so a reply that was cut short is reported as such
            // and not as malformed output.
            failure = "模型输出被截断";
        } else if (auto checked = validate_suggestion_output(reply->content, input.kind); !checked) {
            failure = checked.error();
        } else {
            // One item outside the batch fails the whole reply, the same rule reusable_batches
            // applies to stored items. Nothing from a partly fitting reply is kept.
            for (const SuggestionItem& item : checked->items) {
                if (!suggestion_in_batch_scope(item, sources, batch.units)) {
                    failure = "模型给出了本批没有发送的来源、页或候选";
                    break;
                }
            }
            if (!failure) accepted = std::move(*checked);
        }
        if (failure) {
            // The failure is stored with its reason and no items, so a retry asks this batch
            // again.
            save_batch(saved, batch.number, false, {}, *failure);
            ++phase.failed;
            phase.notes.push_back(fmt::format("第{}/{}批失败：{}。失败范围：{}。已保留此前成功批次。", batch.number,
                                              batches.size(), *failure, failed_range(sources, batch, phase.items)));
            continue;
        }
        // Must come before the items are moved into the phase below, because saving still reads
        // them.
        save_batch(saved, batch.number, true, accepted->items, std::nullopt);
        ++phase.completed;
        phase.done_batches.insert(batch.number);
        if (!core::is_blank(accepted->note)) {
            phase.notes.push_back(accepted->note);
            phase.model_notes.push_back(accepted->note);
        }
        for (SuggestionItem& item : accepted->items) phase.items.push_back(std::move(item));
    }
    // Batches left by a cancel remain here: of 5 planned with 3 completed and 1 failed, 1 is
    // pending. Each batch is counted at most once, so the subtraction cannot go below zero.
    phase.pending = phase.planned - phase.completed - phase.failed;
    // Without a single completed batch there is nothing to use. The reason separates an empty
    // plan, where nothing was sent, from requests that were made and failed. A cancelled phase
    // gets neither, because the caller handles it by its own flag.
    if (!phase.cancelled && phase.completed == 0) {
        phase.unusable = sent == 0 && phase.failed == 0 ? "没有可送入模型的正文" : "模型批次没有成功";
    }
    if (!phase.unusable && saved && saved->write_failures > 0) {
        phase.notes.push_back(fmt::format("本次结果可用，但没有保存到本机（{} 次写入失败），关闭后将无法恢复。",
                                          saved->write_failures));
    }
    return phase;
}

// The per-file result: every read source in reading order with its
// assembled suggestions; a file the model left without any keeps the local
// rules' category as a whole-file suggestion.
struct Assembled {
    Json files = Json::array();
    std::vector<bool> from_model;  // per read source
    std::size_t with_model = 0;
};

// Brings suggestions from fresh replies, the checkpoint and the cache into one result form. The
// assembler answers only for sources that have suggestions, and the rest are filled from the local
// rules. With three sources and suggestions for the first and third, from_model is true, false,
// true, with_model is 2, and the second gets the local category.
Assembled assemble_result(const PreprocessRunInput& input, const std::vector<ReadSource>& read,
                          const std::vector<archive::PreparedSource>& prepared, const std::vector<SuggestionItem>& items) {
    std::vector<AssemblySource> sources;
    // Each entry holds a pointer into prepared, so that list must not change or move while the
    // sources are in use.
    for (std::size_t i = 0; i < read.size(); ++i) sources.push_back({&prepared[i], read[i].unsent});
    std::vector<SourceSuggestions> by_source(read.size());
    Assembled out;
    out.from_model.assign(read.size(), false);
    for (SourceSuggestions& s : assemble_source_suggestions(input.kind, sources, items, input.firms)) {
        out.from_model[s.source_index] = true;
        ++out.with_model;
        by_source[s.source_index] = std::move(s);
    }
    for (std::size_t i = 0; i < read.size(); ++i) {
        const ReadSource& r = read[i];
        // The local rules read the file name and the first window sent.
        if (!out.from_model[i]) {
            // A source without windows is classified with an empty text, which leaves its path and
            // name for the rules to go by.
            const Json local = local_assignment(input.kind, r.rel_path,
                                                prepared[i].windows.empty() ? "" : prepared[i].windows.front().text,
                                                input.firms);
            by_source[i] = local_source_suggestion(input.kind, sources[i], local, input.firms);
        }
        Json spans = Json::array();
        for (const SuggestionSpan& span : by_source[i].spans) spans.push_back(suggestion_span_json(span));
        Json uncovered = Json::array();
        for (const auto& [a, b] : by_source[i].uncovered_pages) {
            uncovered.push_back(JsonMembers(2).add("start", a).add("end", b).take());
        }
        // sourceKey is the key as the caller gave it and may be blank. The identity that stands in
        // for a blank key is used for saved work and does not appear here.
        out.files.push_back(JsonMembers(7)
                                .add("relPath", r.rel_path)
                                .add("container", container_of(r.rel_path))
                                .add("sourceKey", r.source->source_key)
                                .add("physicalPages", r.physical_pages)
                                .add("pagesTrusted", r.pages_trusted)
                                .add("spans", std::move(spans))
                                .add("uncoveredPages", std::move(uncovered))
                                .take());
    }
    return out;
}


// The keys of a run, computed once its sources are read.
SavedRun saved_run_of(const PreprocessRunInput& input, const PreprocessRunPorts& ports,
                      const std::vector<archive::PreparedSource>& sources, const std::vector<archive::SortBatch>& batches,
                      const std::vector<ReadSource>& read, const std::vector<std::string>& source_fields) {
    SavedRun saved;
    saved.v5_dir = *input.v5_dir;
    const SortContext context = sort_context_of(input, ports);
    saved.context = context;
    // The request fingerprint covers the sources and their page descriptions. It also serves as
    // the key of the suggestion cache, so both kinds of saved work depend on what was actually cut
    // for sending.
    saved.id = {input.case_id, input.revision_key, context.model_fingerprint, context_digest(context),
                request_fingerprint(context, sources, source_fields)};
    for (const ReadSource& r : read) saved.source_keys.push_back(r.identity);
    BatchCheckpoint& c = saved.checkpoint;
    // The checkpoint carries the same identity values as saved.id, which is what read_checkpoint
    // is given when a later run looks for it.
    c.case_id = saved.id.case_id;
    c.plan_revision = saved.id.plan_revision;
    c.model_fingerprint = saved.id.model_fingerprint;
    c.context_fingerprint = saved.id.context_fingerprint;
    c.request_digest = saved.id.request_digest;
    c.planned_batches = batches.size();
    // One digest per batch in plan order; reusable_batches finds the digest of batch n at index n
    // - 1.
    for (const archive::SortBatch& b : batches) c.batch_digests.push_back(batch_digest(sources, b));
    return saved;
}

// The sources a batch that did not succeed touched and that were left
// without any span, by their keys.
std::vector<std::string> failed_source_keys(const std::vector<ReadSource>& read,
                                            const std::vector<archive::PreparedSource>& sources,
                                            const std::vector<archive::SortBatch>& batches,
                                            const std::set<std::size_t>& done, const Assembled& result) {
    std::set<std::string> unfinished;
    for (const archive::SortBatch& b : batches) {
        if (done.contains(b.number)) continue;
        for (std::string& p : archive::batch_source_paths(sources, b)) unfinished.insert(std::move(p));
    }
    std::vector<std::string> out;
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Both conditions are needed. A file split over batches 2 and 3 of which only 3 failed is
        // left out if batch 2 gave it a span, since it is then not empty-handed.
        if (unfinished.contains(read[i].rel_path) && !result.from_model[i]) out.push_back(read[i].identity);
    }
    return out;
}

// The accepted items of a finished run, per read source, as the cache keeps them.
CachedSuggestions suggestions_to_cache(const SavedRun& saved, const std::vector<ReadSource>& read,
                                       const std::vector<SuggestionItem>& items,
                                       const std::vector<std::string>& model_notes,
                                       const std::vector<std::string>& failed_keys) {
    CachedSuggestions c;
    c.case_id = saved.id.case_id;
    c.plan_revision = saved.id.plan_revision;
    c.source_keys = saved.source_keys;
    for (const ReadSource& r : read) {
        if (c.sources.size() >= kMaxCachedSources) break;
        CachedSuggestion s{.rel_path = r.rel_path,
                           .container = std::string(container_of(r.rel_path)),
                           .source_key = r.identity,
                           .physical_pages = r.physical_pages,
                           .pages_trusted = r.pages_trusted,
                           .spans = {}};
        for (const SuggestionItem& item : items) {
            // Rejected items are left out, so a cached span needs no decision field.
            if (item.rel_path != r.rel_path || item.decision == "reject") continue;
            if (s.spans.size() >= kMaxCachedSpansPerSource) break;
            s.spans.push_back({item.start, item.end, item.code, item.confidence, item.reason, item.source_role,
                               item.quote});
        }
        c.sources.push_back(std::move(s));
    }
    for (std::size_t i = 0; i < model_notes.size(); ++i) c.model_note += (i ? "\n" : "") + model_notes[i];
    c.failed_source_keys = failed_keys;
    // A later run reads this word back to decide whether the cached result still leaves sources to
    // retry.
    c.completeness = failed_keys.empty() ? "complete" : "partial";
    return c;
}

// A cached result in the form of a fresh one: each read source with the
// cached spans of its key.
Assembled cached_result(const PreprocessRunInput& input, const std::vector<ReadSource>& read,
                        const std::vector<archive::PreparedSource>& prepared, const CachedSuggestions& entry) {
    std::set<std::string, std::less<>> codes;
    for (const archive::CatalogItem& c : archive::archive_volume_catalog(input.kind)) codes.insert(c.code);
    // A stored span passes the reply contract's checks again.
    const auto acceptable = [&](const CachedSpan& span) {
        const bool role = span.source_role == "unknown" || span.source_role == "our" || span.source_role == "opposing";
        const bool confidence = span.confidence && std::isfinite(*span.confidence) && *span.confidence >= 0.0f &&
                                *span.confidence <= 1.0f;
        // A span needs a code of the current catalogue, a known role, a confidence from 0 to 1,
        // and either both page ends or neither. A start without an end is dropped.
        return codes.contains(span.code) && role && confidence && span.start.has_value() == span.end.has_value();
    };
    std::vector<SuggestionItem> items;
    for (const ReadSource& r : read) {
        for (const CachedSuggestion& s : entry.sources) {
            // Only an entry of the same file, pages and container is taken.
            if (s.source_key != r.identity || s.rel_path != r.rel_path || s.physical_pages != r.physical_pages ||
                s.pages_trusted != r.pages_trusted || s.container != container_of(r.rel_path)) {
                continue;
            }
            for (const CachedSpan& span : s.spans) {
                if (!acceptable(span)) continue;
                // The decision is not cached, so the item keeps its default one; rejected items
                // were already left out when the entry was written.
                SuggestionItem item;
                item.rel_path = r.rel_path;
                item.code = span.code;
                item.confidence = span.confidence.value_or(0.0f);
                item.reason = span.reason;
                item.source_role = span.source_role;
                item.start = span.start;
                item.end = span.end;
                item.quote = span.quote;
                items.push_back(std::move(item));
            }
        }
    }
    // Assembling again works out spans and uncovered pages from the present sources. A source that
    // found no cached match gets the local category, just as after a model run.
    return assemble_result(input, read, prepared, items);
}

// ---------------------------------------------------------------- the screenshots of a run

// The texts the screenshot grouping reads: every read source in order with
// what was sent of it.
std::vector<ImageSourceText> image_source_texts(const std::vector<ReadSource>& read,
                                                const std::vector<archive::PreparedSource>& prepared) {
    std::vector<ImageSourceText> out;
    for (std::size_t i = 0; i < read.size(); ++i) {
        std::string text;
        for (const archive::SourceWindow& w : prepared[i].windows) text += (text.empty() ? "" : "\n") + w.text;
        out.push_back({read[i].rel_path, read[i].sha256, std::move(text)});
    }
    return out;
}

bool any_usable(const std::vector<ImageFeature>& features) {
    return std::any_of(features.begin(), features.end(), [](const ImageFeature& f) { return f.usable; });
}

// The grouping's budget for the model the settings name; the default window
// when they cannot be read.
std::size_t grouping_budget_of(const PreprocessRunPorts& ports,
                               const std::expected<settings::Settings, std::string>& settings) {
    std::uint64_t window = kDefaultContextWindow;
    if (settings && ports.context_window) window = ports.context_window(*settings);
    return screenshot_grouping_budget(window);
}

// Where a run's screenshot grouping is saved: the run's case, revision,
// model and context, the budget the batches were planned with, and the
// features the model saw.
struct ImageGroupsSlot {
    std::string key;
    ImageGroupsIdentity id;
};

// Makes the identity and the file key for one set of screenshots. Both are built from the same
// values, and the identity is also handed to the read beside the key.
ImageGroupsSlot image_groups_slot(const SavedRun& saved, const std::vector<ImageFeature>& features,
                                  std::size_t budget) {
    ImageGroupsSlot slot;
    // The budget is folded into the context digest because it decides how the screenshots are
    // split into batches. Under another budget, a saved batch 2 could hold different screenshots.
    slot.id = {saved.id.case_id, saved.id.plan_revision, saved.id.model_fingerprint,
               archive_cache_digest("image-group-context", saved.id.context_fingerprint + "\x1f" + std::to_string(budget)),
               image_features_digest(features)};
    // The separators keep neighbouring fields apart: without them "ab" with "c" and "a" with "bc"
    // would give the same key.
    slot.key = archive_cache_digest("image-groups", slot.id.case_id + "\x1f" + slot.id.plan_revision + "\x1f" +
                                                        slot.id.model_fingerprint + "\x1f" + slot.id.context_fingerprint +
                                                        "\x1f" + slot.id.feature_digest);
    return slot;
}

Json image_groups_json(const std::vector<ImageGroupDraft>& groups) {
    Json out = Json::array();
    for (const ImageGroupDraft& g : groups) out.push_back(image_group_draft_json(g));
    return out;
}

std::string_view merge_status_of(const ScreenshotGrouping& g) {
    if (g.summary == SummaryStatus::Done) return "succeeded";
    if (g.summary == SummaryStatus::Failed) return "failed";
    // Reached when no merge was finished or failed. Only a cancelled grouping leaves the merge
    // open; otherwise there was nothing to merge.
    return g.cancelled ? "not_attempted" : "not_needed";
}

// Builds the record for both kinds of write. While the grouping runs, the batch drafts stand in
// for the final groups and the merge counts as not attempted. The final record takes the merged
// groups, the notes and what stayed uncovered.
CachedImageGroups image_groups_record(const ImageGroupsSlot& slot, const ScreenshotGrouping& g, bool final) {
    CachedImageGroups c;
    c.case_id = slot.id.case_id;
    c.plan_revision = slot.id.plan_revision;
    c.model_fingerprint = slot.id.model_fingerprint;
    c.context_fingerprint = slot.id.context_fingerprint;
    c.feature_digest = slot.id.feature_digest;
    for (const std::size_t n : g.done_batches) c.done_feature_batches.push_back(n);
    // Kept beside the final groups because reuse works on the drafts of single batches, while a
    // restore shows the groups.
    c.round1_drafts = g.batch_groups;
    if (final) {
        c.groups = g.groups;
        c.notes = g.notes;
        c.unprocessed = g.uncovered;
        c.merge_status = merge_status_of(g);
        c.complete = g.complete;
    } else {
        c.groups = g.batch_groups;
        c.merge_status = "not_attempted";
    }
    return c;
}

// The saved batches that still hold for the current screenshots: every
// draft of a saved batch (a draft belongs to the batch of its first member)
// has all its members in that batch and passes the recheck.
struct ReusedFeatureBatches {
    std::map<std::size_t, std::vector<ImageGroupDraft>> batches;
    std::size_t mismatched = 0;  // saved drafts that no longer hold
};

ReusedFeatureBatches reusable_feature_batches(const CachedImageGroups& record, const std::vector<ImageFeature>& features,
                                              std::size_t budget) {
    ReusedFeatureBatches out;
    // The plan is made again from the present features and budget, so the saved batch numbers can
    // be read as positions in it.
    const FeatureBatches plan = plan_feature_batches(features, budget);
    std::map<std::string, std::size_t> batch_of;  // relative path → batch number
    for (std::size_t b = 0; b < plan.batches.size(); ++b)
        for (const std::size_t p : plan.batches[b]) batch_of.emplace(features[p].rel_path, b + 1);
    for (const std::uint64_t n : record.done_feature_batches) {
        if (n < 1 || n > plan.batches.size()) continue;
        std::vector<ImageGroupDraft> kept;
        bool holds = true;
        for (const ImageGroupDraft& draft : record.round1_drafts) {
            if (draft.members.empty()) continue;
            // Drafts of other batches are passed over here. Each turns up again when the loop
            // reaches the batch of its first member, if that batch is listed as done.
            if (const auto first = batch_of.find(draft.members.front()); first == batch_of.end() || first->second != n) {
                continue;
            }
            const bool inside = std::all_of(draft.members.begin(), draft.members.end(), [&](const std::string& m) {
                const auto at = batch_of.find(m);
                return at != batch_of.end() && at->second == n;
            });
            // The rechecked draft is what gets kept, not the saved one. A draft that reaches into
            // another batch is refused without a recheck.
            std::optional<ImageGroupDraft> rechecked = inside ? recheck_saved_group(features, draft) : std::nullopt;
            if (!rechecked) {
                ++out.mismatched;
                holds = false;
                // The batch is already lost, but the loop goes on so that mismatched counts each
                // draft that fails. With two of three drafts failing, the count rises by 2 and the
                // batch is asked again once.
                continue;
            }
            kept.push_back(std::move(*rechecked));
        }
        // A done batch without drafts is reused with an empty list, so it is not asked again just
        // because it found no groups.
        if (holds) out.batches.emplace(static_cast<std::size_t>(n), std::move(kept));
    }
    return out;
}

// The saved groups a restore shows: those that still hold.
struct RestoredGroups {
    bool needs_grouping = false;
    std::optional<CachedImageGroups> record;
    std::vector<ImageGroupDraft> kept;
    std::size_t dropped = 0;
};

// Looks up the saved grouping for the present screenshots without asking the model. needs_grouping
// is filled before the lookup, so a caller can tell a missing record from screenshots that need
// none.
RestoredGroups restored_groups(const PreprocessRunPorts& ports, const SavedRun& saved,
                               const std::vector<ReadSource>& read, const std::vector<archive::PreparedSource>& prepared) {
    RestoredGroups out;
    const std::vector<ImageFeature> features = build_image_features(image_source_texts(read, prepared));
    out.needs_grouping = any_usable(features);
    if (features.empty()) return out;
    const std::size_t budget =
        grouping_budget_of(ports, ports.settings ? ports.settings() : std::unexpected(std::string()));
    const ImageGroupsSlot slot = image_groups_slot(saved, features, budget);
    out.record = read_image_groups_cache(saved.v5_dir, slot.key, slot.id);
    if (!out.record) return out;
    for (const ImageGroupDraft& g : out.record->groups) {
        // Groups are tested one by one, so one that no longer holds is dropped and counted while
        // the others are still shown.
        if (auto again = recheck_saved_group(features, g)) out.kept.push_back(std::move(*again));
        else ++out.dropped;
    }
    return out;
}

// The note a restore adds about the screenshots when their grouping is not
// whole; none when nothing is missing.
std::optional<std::string> image_group_restore_note(const RestoredGroups& r) {
    std::optional<archive::CachedImageGrouping> cached;
    if (r.record) cached = archive::CachedImageGrouping{r.record->merge_status, r.record->complete};
    return archive::image_group_restore_note(r.needs_grouping, cached, r.dropped);
}

std::string screenshot_record_note(const CachedImageGroups& record) {
    return archive::image_group_coverage_note(record.unprocessed.size());
}

// The screenshot grouping after the suggestions are settled: it appends its
// notes and sets the job's groups, and answers whether the grouping is left
// incomplete (some screenshot needs grouping and did not get it whole).
bool group_screenshots(archive::LivePreprocessJob& job, const PreprocessRunInput& input, const PreprocessRunPorts& ports,
                       const std::vector<ReadSource>& read, const std::vector<archive::PreparedSource>& prepared,
                       const SavedRun* saved, RunSession& run_session, std::vector<std::string>& notes,
                       const archive::PreprocessFinalCounts& counts) {
    const core::CancelToken& token = job.cancel_token();
    // A job can also end by reaching a final stage, so both signs count. The same test is handed
    // to the grouping run and used after each reply.
    const auto cancelled = [&] { return token.is_cancelled() || archive::preprocess_stage_final(job.stage()); };
    if (cancelled()) return true;
    const std::vector<ImageFeature> features = build_image_features(image_source_texts(read, prepared));
    const bool needs_grouping = any_usable(features);
    auto settings = ports.settings ? ports.settings() : std::unexpected(std::string("没有设置读取入口"));
    const std::size_t budget = grouping_budget_of(ports, settings);

    std::optional<ImageGroupsSlot> slot;
    ScreenshotGroupingInput grouping_input{.kind = input.kind, .features = features, .budget = budget, .reused = {}};
    // The slot is filled only for a saved run with usable screenshots. It stays empty otherwise,
    // and that also turns off both cache writes further down.
    if (saved && needs_grouping) {
        slot = image_groups_slot(*saved, features, budget);
        if (auto record = read_image_groups_cache(saved->v5_dir, slot->key, slot->id)) {
            ReusedFeatureBatches reused = reusable_feature_batches(*record, features, budget);
            if (reused.mismatched > 0) {
                notes.push_back(
                    fmt::format("已保存的图片候选里有 {} 组与当前来源不再一致，未复用且会重跑。", reused.mismatched));
            }
            if (!reused.batches.empty()) {
                notes.push_back(fmt::format("图片分组：复用上次已成功的 {} 批特征，只补未完成部分。", reused.batches.size()));
            }
            grouping_input.reused = std::move(reused.batches);
        }
    }
    // The notes are copied because the caller goes on adding to its list. If either call answers
    // true the work ends here, and the grouping is reported as incomplete.
    if (job.update_progress([&](archive::PreprocessProgress& p) {
            p.notes = notes;
            p.planned_batches = counts.planned;
            p.completed_batches = counts.completed;
            p.failed_batches = counts.failed;
            p.pending_batches = counts.pending;
        }) ||
        job.set_stage(PreprocessStage::AskingModel)) {
        return true;
    }
    archive::emit_preprocess_progress(job, std::string("正在整理图片分组；已成功的文书批次已保留，可取消后续跑"),
                                      ports.sink);

    // Nothing usable means nothing is missing, so the answer is false and this step does not keep
    // the job from closing as done.
    if (!needs_grouping) {
        notes.push_back("本轮没有可用于分组的图片特征（无正文或只有视觉说明）。");
        return false;
    }
    // The model is checked again because a run served from the suggestion cache gets here without
    // having asked it. A refusal costs only the grouping; the suggestions are already settled.
    auto model = check_model(input, ports);
    if (!model) {
        notes.push_back(model.error().message + "，未做图片分组。");
        return true;
    }
    if (cancelled()) {
        notes.push_back("图片分组在开始前已被取消。");
        return true;
    }

    // Continues the session of the batch phase if there was one and opens it here otherwise.
    llm_gateway::ChatSession& session = session_of(run_session, model->profile);
    const llm_gateway::VendorRequestProfile request_profile =
        llm_gateway::build_chat_request_options(model->settings, model->profile);
    llm_gateway::GatewayCallOptions call = ports.call;
    call.cancel = token;
    const auto ask = [&](const std::string& prompt) {
        llm_gateway::ChatCompletionRequest request;
        request.timeout_override = 120;
        request.messages = {llm_gateway::chat_user_message(prompt)};
        request.max_tokens = 2'000;
        request.temperature = 0;
        request.json_mode = true;
        request.thinking = llm_gateway::ThinkingIntent::Off;
        request.profile = model->profile;
        request.request_profile = request_profile;
        auto reply = session.complete(request, call);
        GroupingReply out;
        // Cancellation is looked at before the reply, so an error caused by the cancel is not
        // passed on as a model failure, and a reply that arrived too late is not used.
        if (cancelled()) {
            out.cancelled = true;
        } else if (!reply) {
            out.error = model_error_text(reply.error());
        } else {
            out.truncated = reply->finish_reason && *reply->finish_reason == "length";
            out.content = std::move(reply->content);
        }
        return out;
    };
    std::size_t write_failures = 0;
    // Saves the state reached so far as an unfinished record, so a later run with the same
    // screenshots, model and budget can reuse its batches. Failed writes are counted and end up in
    // the notes.
    const auto batch_done = [&](const ScreenshotGrouping& so_far) {
        if (!slot) return;
        if (!write_image_groups_cache(saved->v5_dir, slot->key, image_groups_record(*slot, so_far, false))) {
            ++write_failures;
        }
    };
    const ScreenshotGrouping grouping = run_screenshot_grouping(grouping_input, ask, cancelled, batch_done);
    for (std::string& n : screenshot_grouping_notes(grouping, write_failures)) notes.push_back(std::move(n));
    if (slot) {
        // The final record goes under the same key as the unfinished ones. If it cannot be
        // written, the groups are still shown and a note says that they were not saved.
        if (auto written = write_image_groups_cache(saved->v5_dir, slot->key, image_groups_record(*slot, grouping, true));
            !written) {
            notes.push_back("图片分组结果没有保存到本机：" + written.error());
        }
    }
    job.update_progress([&](archive::PreprocessProgress& p) { p.image_groups = image_groups_json(grouping.groups); });
    return !grouping.complete;
}

}  // namespace

std::string model_error_text(const llm_gateway::LlmGatewayError& error) {
    const std::string label(llm_gateway::archive_model_failure_label(static_cast<int>(error.kind)));
    // The HTTP status is added only for an unavailable provider, and only for 500, 502, 503 and
    // 504. A 503 reads as the label followed by "（HTTP 503）", while a 501 gives the label alone.
    if (error.kind == llm_gateway::LlmErrorKind::ProviderUnavailable && error.http_status) {
        const auto status = *error.http_status;
        if (status == 500 || status == 502 || status == 503 || status == 504) {
            return fmt::format("{}（HTTP {}）", label, status);
        }
    }
    return label;
}

// The job is closed through a finish, fail or cancel call. The exception is where set_stage or
// update_progress answers true: the function then returns at once and leaves the job as it is.
// Notes collect in one list along the way and are moved out at the closing call, so they must not
// be used after that.
void run_archive_preprocess(archive::LivePreprocessJob& job, const PreprocessRunInput& input,
                            const PreprocessRunPorts& ports) {
    const auto emit = [&](std::optional<std::string> message) {
        archive::emit_preprocess_progress(job, message, ports.sink);
    };
    if (job.set_stage(PreprocessStage::Reading)) return;
    emit(std::string(kStartMessage));

    std::vector<std::string> notes = duplicate_text_notes(input.ambiguous);
    // The data space check is optional. If it fails, the job fails before any source is read.
    if (ports.data_space) {
        if (auto space = ports.data_space(); !space) {
            notes.push_back("读取数据空间失败：" + space.error());
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
    }
    std::uint64_t skipped = 0;
    // cut_source_windows takes this by reference and lowers it, so the order of the sources
    // decides who gets the room.
    std::size_t budget = kRunCharBudget;
    std::vector<ReadSource> read;
    std::vector<archive::PreparedSource> prepared;
    std::vector<std::string> source_fields;
    std::uint64_t windows = 0, untrusted_pdfs = 0, whole_files = 0;
    // A skipped source leaves a note and is counted. On the roads through group_and_finish, one
    // skipped source is enough to close the job as partial.
    const auto skip = [&](const std::string& path, std::string_view why) {
        notes.push_back(path + std::string(why));
        ++skipped;
    };
    for (const RunSource& source : input.sources) {
        if (job.cancel_token().is_cancelled()) {
            archive::cancel_preprocess_job(job, ports.sink);
            return;
        }
        const std::string& path = source.rel_path;
        // Measured by the sources actually read, so skipped ones do not use up a place.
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
        // Compares the content just read with the hash noted at the start, ignoring letter case.
        // Without this, suggestions could be made for a newer file than the one chosen. A path
        // without a noted hash is accepted as it is.
        if (const auto expected = input.expected_hashes.find(path);
            expected != input.expected_hashes.end() &&
            core::ascii_lower(expected->second) != core::ascii_lower(text->content_sha256)) {
            skip(path, "：原件在开始整理后已换版，本次未采用，请重新选择。");
            continue;
        }
        std::vector<std::uint32_t> unsent;
        archive::PreparedSource p = cut_source_windows(path, *text, budget, unsent);
        if (!unsent.empty()) {
            std::string pages;
            for (const std::uint32_t n : unsent) pages += (pages.empty() ? "" : "、") + std::to_string(n);
            notes.push_back(path + "：第 " + pages + " 页没有送入本轮整理，这些页不留建议，请人工处理或下一批再跑");
        }
        // The conditional picks which of two counters to raise. A PDF without a page map and an
        // image or document are both handled whole, but they get different notes after the loop.
        if (!p.page_map) ++(text->pdf ? untrusted_pdfs : whole_files);
        windows += p.windows.size();
        // A blank key is replaced by the path and the content hash: "a/b.pdf" with hash "AB12"
        // becomes "a/b.pdf|ab12". Changed content then gets a new identity, and saved work for the
        // old one no longer matches.
        const std::string identity = core::is_blank(source.source_key) ? path + "|" + core::ascii_lower(text->content_sha256)
                                                                        : source.source_key;
        // The page description goes in with the identity, so the same file sent with a different
        // set of pages can be told apart when saved work is looked up.
        source_fields.push_back(identity + "|" + source_pages_description(p, unsent));
        // Has to come before p is moved into prepared, because the page map flag is read from it.
        read.push_back({&source, path, text->physical_pages, p.page_map, identity, unsent,
                        core::ascii_lower(text->content_sha256)});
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
    // With no source read there is nothing to plan or ask, so the job ends here with an empty file
    // list and the notes gathered above.
    if (read.empty()) {
        counts.notes = std::move(notes);
        archive::finish_preprocess_job(job, counts, PreprocessStage::Done, Json::array(), ports.sink);
        return;
    }

    const archive::SourceTitleCandidates candidates = archive::sort_title_candidates(prepared);
    const std::vector<archive::SortBatch> batches = archive::plan_sort_batches(prepared, candidates);
    std::optional<SavedRun> saved;
    // Without a directory the run keeps no checkpoint and no cache, and a restore is refused
    // further down.
    if (input.v5_dir) saved = saved_run_of(input, ports, prepared, batches, read, source_fields);
    // Asks whether the files that were read have changed since. No message means either that
    // nothing is stale or that no check was provided.
    const auto sources_stale = [&]() -> std::optional<std::string> {
        if (!ports.check_sources) return std::nullopt;
        std::vector<std::string> paths;
        for (const ReadSource& r : read) paths.push_back(r.rel_path);
        return archive::stale_result_message(ports.check_sources(paths));
    };
    // Sets the counts for a result taken from saved work: 4 of 6 batches restored gives completed
    // 4 and pending 2. The cap keeps completed from passing the plan, so pending cannot wrap.
    const auto restored_counts = [&](std::uint64_t done) {
        counts.from_cache = true;
        counts.planned = batches.size();
        counts.completed = std::min<std::uint64_t>(done, batches.size());
        counts.pending = batches.size() - counts.completed;
    };

    // Stays empty until a request is about to be made, so a run answered wholly from saved work
    // opens no session.
    RunSession session;
    // Steps shared by every road that reaches the end of the run: the
    // screenshot grouping, the last source check, the cache of a result the
    // model gave in this run, and the close as done or partial.
    struct Settled {
        Json files;
        bool whole = true;  // every planned batch done and no source failed
        std::optional<CachedSuggestions> to_cache;
        bool partial_note = false;  // the model left sources without a result in this run
        std::size_t missing = 0;    // how many
    };
    // The order of the steps matters. The grouping may take long, so the sources are checked after
    // it, and the cache is written only after that check, which keeps a result for changed files
    // out of it. A stale source fails the job without handing over any files.
    const auto group_and_finish = [&](Settled settled) {
        const bool grouping_incomplete =
            group_screenshots(job, input, ports, read, prepared, saved ? &*saved : nullptr, session, notes, counts);
        if (auto stale = sources_stale()) {
            notes.push_back(std::move(*stale));
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
        // Filled only on the road where saved has a value, which the dereference below relies on.
        // A failed write becomes a note and the result is still delivered.
        if (settled.to_cache) {
            if (auto written = write_suggestion_cache(saved->v5_dir, saved->id.request_digest, *settled.to_cache);
                !written) {
                notes.push_back(written.error());
            }
        }
        if (settled.partial_note) {
            notes.push_back(fmt::format("本次只整理了部分材料：{} 份未成功，重试时可只补这些范围。", settled.missing));
        }
        counts.notes = std::move(notes);
        // Three things must hold for done: nothing skipped, every planned batch and source
        // settled, and no screenshot grouping left open.
        const bool done = skipped == 0 && settled.whole && !grouping_incomplete;
        archive::finish_preprocess_job(job, counts, done ? PreprocessStage::Done : PreprocessStage::Partial,
                                       std::move(settled.files), ports.sink);
    };

    std::map<std::size_t, std::vector<SuggestionItem>> reused;
    // Restoring works from the checkpoint alone and makes no model request. It fails when no
    // matching checkpoint exists or when nothing in it can be used, rather than falling back to a
    // full run.
    if (input.restore_only) {
        std::optional<BatchCheckpoint> checkpoint = saved ? read_checkpoint(saved->v5_dir, saved->id) : std::nullopt;
        if (!checkpoint) {
            notes.push_back("没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。");
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
        reused = reusable_batches(*checkpoint, batches, prepared);
        std::vector<SuggestionItem> items;
        for (auto& [number, batch_items] : reused)
            for (SuggestionItem& item : batch_items) items.push_back(std::move(item));
        Assembled result = assemble_result(input, read, prepared, items);
        // Local categories alone would not be a restored result, so at least one source must have
        // a suggestion from the saved items.
        if (result.with_model == 0) {
            notes.push_back("已保存结果里没有可采用的建议。");
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
        // Saved suggestions also describe the files as they were read, so the sources are checked
        // before anything is shown.
        if (auto stale = sources_stale()) {
            notes.push_back(std::move(*stale));
            archive::fail_preprocess_job(job, std::move(notes), ports.sink);
            return;
        }
        const RestoredGroups groups = restored_groups(ports, *saved, read, prepared);
        if (!groups.record) {
            notes.push_back(groups.needs_grouping ? "没有与本轮来源一致的已保存图片分组结果。"
                                                  : "本轮没有需要分组的图片，不需要图片缓存。");
        } else {
            if (groups.dropped > 0) {
                notes.push_back(fmt::format("已保存的图片分组里有 {} 组与当前来源不再一致，未恢复。", groups.dropped));
            }
            notes.push_back(fmt::format("已恢复上次保存的图片分组建议 {} 组。", groups.kept.size()));
            if (job.update_progress([&](archive::PreprocessProgress& p) { p.image_groups = image_groups_json(groups.kept); }))
                return;
        }
        const std::optional<std::string> groups_note = image_group_restore_note(groups);
        const std::size_t unfinished = batches.size() - reused.size();
        notes.push_back(fmt::format("已恢复上次保存的建议；还有 {} 批未完成，需要时再点重试。", unfinished));
        if (groups_note) notes.push_back(*groups_note);
        restored_counts(reused.size());
        counts.notes = std::move(notes);
        archive::finish_preprocess_job(job, counts,
                                       unfinished > 0 || groups_note ? PreprocessStage::Partial : PreprocessStage::Done,
                                       std::move(result.files), ports.sink);
        return;
    }
    if (input.retry_unfinished) {
        std::optional<BatchCheckpoint> checkpoint = saved ? read_checkpoint(saved->v5_dir, saved->id) : std::nullopt;
        if (checkpoint) {
            reused = reusable_batches(*checkpoint, batches, prepared);
            // What is not reused is asked again and recorded afresh.
            saved->checkpoint.items = checkpoint->items;
            saved->checkpoint.done_batches = checkpoint->done_batches;
            saved->checkpoint.failed_batches = checkpoint->failed_batches;
            // A batch once done that no longer fits is recorded as failed without items, which
            // takes its old items out of the new checkpoint. The loop walks the list as read from
            // disk, because recording changes the copy in saved.
            for (const std::uint64_t n : checkpoint->done_batches) {
                if (!reused.contains(static_cast<std::size_t>(n))) record_batch_outcome(saved->checkpoint, n, false, {}, {});
            }
            notes.push_back(fmt::format("将复用上次已成功的 {} 批，只重试其余批次。", reused.size()));
        } else {
            // reused stays empty here, so ask_model sends the whole plan.
            notes.push_back("没有找到与本轮输入一致的已保存结果，本次按完整整理执行。");
        }
    } else if (saved) {
        // A plain run tries the suggestion cache before the model. An error while reading it is
        // only noted, and an empty answer is a miss; in both cases the run goes on to ask.
        auto cached = read_suggestion_cache(saved->v5_dir, saved->id.case_id, saved->id.request_digest,
                                            saved->id.plan_revision, saved->source_keys);
        if (!cached) notes.push_back(cached.error());
        std::optional<Assembled> restored;
        if (cached && *cached) {
            restored = cached_result(input, read, prepared, **cached);
            if (restored->with_model == 0) restored.reset();  // nothing of it fits: a miss
        }
        if (restored) {
            if (auto stale = sources_stale()) {
                notes.push_back(std::move(*stale));
                archive::fail_preprocess_job(job, std::move(notes), ports.sink);
                return;
            }
            const CachedSuggestions& entry = **cached;
            // Either sign is enough: the stored word or a list of failed sources that is not
            // empty.
            const bool partial = entry.completeness == "partial" || !entry.failed_source_keys.empty();
            if (partial) {
                notes.push_back(fmt::format("这是上次的部分结果：{} 份材料当时没有整理成功，可只重试这些范围。",
                                            entry.failed_source_keys.size()));
            }
            restored_counts(batches.size());
            if (partial) counts.pending = 0;
            const RestoredGroups groups = restored_groups(ports, *saved, read, prepared);
            bool grouping_complete = false;
            if (groups.record) {
                if (groups.dropped > 0) {
                    notes.push_back(fmt::format("已保存的图片分组里有 {} 组与当前来源不再一致，未复用。", groups.dropped));
                }
                // A complete record counts as whole only if all of its groups still hold; one
                // dropped group sends the run on to the grouping step.
                grouping_complete = groups.record->complete && groups.dropped == 0;
                if (!grouping_complete) notes.push_back(screenshot_record_note(*groups.record));
            }
            if (job.update_progress([&](archive::PreprocessProgress& p) {
                    p.from_cache = true;
                    p.image_groups = image_groups_json(groups.kept);
                })) {
                return;
            }
            // A partial entry goes this way even when no screenshots need grouping, and whole
            // being false then closes the job as partial. The batches themselves are not asked
            // again on this road.
            if (partial || (!grouping_complete && groups.needs_grouping)) {
                notes.push_back("分类建议来自本机缓存；图片分组还没有完整结果，本轮继续补图片整理。");
                // Nothing is handed over for caching, since these suggestions came out of the
                // cache.
                group_and_finish({.files = std::move(restored->files), .whole = !partial, .to_cache = {},
                                  .partial_note = false, .missing = 0});
                return;
            }
            counts.notes = std::move(notes);
            archive::finish_preprocess_job(job, counts, skipped > 0 ? PreprocessStage::Partial : PreprocessStage::Done,
                                           std::move(restored->files), ports.sink);
            return;
        }
    }

    if (job.set_stage(PreprocessStage::AskingModel)) return;
    emit(std::string(kAskingMessage));
    ModelPhase phase = ask_model(job, input, ports, prepared, candidates, batches, reused, saved ? &*saved : nullptr,
                                 saved ? saved->context : sort_context_of(input, ports), session);
    for (std::string& n : phase.notes) notes.push_back(std::move(n));
    counts.planned = phase.planned;
    counts.completed = phase.completed;
    counts.failed = phase.failed;
    counts.pending = phase.pending;
    if (phase.cancelled || job.cancel_token().is_cancelled()) {
        // completed includes reused batches, so a cancelled retry still delivers what it restored.
        // The batches that did succeed are given out as a partial result, and a job without any is
        // closed as cancelled.
        if (phase.completed > 0) {
            notes.push_back("已取消；下面是取消前已经整理成功的部分，其余可只重试。");
            counts.notes = std::move(notes);
            archive::finish_preprocess_job(job, counts, PreprocessStage::Partial,
                                           assemble_result(input, read, prepared, phase.items).files,
                                           ports.sink);
        } else {
            archive::cancel_preprocess_job(job, ports.sink);
        }
        return;
    }

    if (job.set_stage(PreprocessStage::Validating)) return;
    emit(std::string(kValidatingMessage));
    // A failed batch proves that the model was asked, so the note speaks of an unsuccessful
    // request. Otherwise the model took no part at all. Either way the phase has no items, and the
    // files get local categories.
    if (phase.unusable && phase.failed > 0) {
        notes.push_back(fmt::format("模型已配置，但这次整理请求没有成功：{}。下面只给本地类别建议。", *phase.unusable));
    } else if (phase.unusable) {
        notes.push_back(
            fmt::format("模型没有参与整理：{}。下面只给按本地规则和已核验正文生成的类别建议。", *phase.unusable));
    }
    const bool model_used = !phase.unusable.has_value();
    if (job.update_progress([&](archive::PreprocessProgress& pr) { pr.model_used = model_used; })) return;
    Assembled result = assemble_result(input, read, prepared, phase.items);
    if (model_used && result.with_model == 0) notes.push_back("模型已参与整理，但没有给出有效建议。");

    // A model that could not be asked planned no batch: nothing of the plan
    // failed, and with nothing skipped the local result is the whole answer.
    const bool all_batches = phase.completed == phase.planned;
    // done_batches is empty when nothing was planned, so without the test on planned each source
    // without a span would be listed as failed although no batch was tried.
    const std::vector<std::string> failed_keys =
        phase.planned > 0 ? failed_source_keys(read, prepared, batches, phase.done_batches, result)
                          : std::vector<std::string>{};
    Settled settled{.files = std::move(result.files), .whole = all_batches && failed_keys.empty(), .to_cache = {},
                    .partial_note = false, .missing = 0};
    // A result with no suggestion from the model is not cached, so the next plain run asks again
    // instead of restoring local categories.
    if (model_used && saved && result.with_model > 0) {
        settled.to_cache = suggestions_to_cache(*saved, read, phase.items, phase.model_notes, failed_keys);
    }
    if (model_used && !settled.whole) {
        const std::size_t with = result.with_model;
        settled.partial_note = true;
        // Takes the larger of two counts: with 5 sources read, 3 of them with suggestions and 1
        // failed key, 2 are reported missing. The comparison before the subtraction keeps the
        // unsigned value from wrapping.
        settled.missing = std::max(read.size() > with ? read.size() - with : 0, failed_keys.size());
    }
    // A cancel from here on leaves the grouping undone and the job partial.
    group_and_finish(std::move(settled));
}

}  // namespace qm::archive_sorting
