/*
 * Collects the legal sources a run's tool calls return and writes them, with the hashes of the
 * answers that cite them, into one sealed file per run. At the start of a turn the run's identity
 * is established and the ids of earlier answers are kept as a baseline. Tool results and answer
 * entries then gather in the `RunCitationState`, whose mutex guards them. Sealing needs bound
 * entries and at least one source not excluded; otherwise it yields no record and writes nothing.
 * The record it returns is the plan that `finalize_independent_run_citations` takes to end the
 * run.
 */
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/citation_seals.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "tools/citation_preview/legal_data_run.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Applies to the whole encoded file, envelope included, and is checked before anything is written
// to disk.
constexpr std::size_t kSealLimit = 16u * 1024 * 1024;

// The source text of a legal-data result: a case's content, else `data`'s.
std::optional<std::string> source_body(std::string_view tool, const Json& result) {
    if (!result.is_object() || !result.contains("data")) return std::nullopt;
    const Json& data = result["data"];
    // Points into `result`, so nothing is copied until the text is known to be there; null means
    // that no holder was found.
    const Json* holder = nullptr;
    if (tool == "get_case_detail") {
        // A case arrives either as an array in `data` or under `data.lst`, and only its first
        // element counts: `{"data":{"lst":[{"content":"x"}]}}` gives `x`. An empty list leaves
        // `holder` null and gives no body.
        if (data.is_array()) {
            if (!data.empty()) holder = &data[0];
        } else if (data.is_object() && data.contains("lst") && data["lst"].is_array()) {
            if (!data["lst"].empty()) holder = &data["lst"][0];
        }
    } else {
        holder = &data;
    }
    if (!holder || !holder->is_object() || !holder->contains("content") || !(*holder)["content"].is_string())
        return std::nullopt;
    return (*holder)["content"].get<std::string>();
}

// These keys become part of the text that is checksummed and stored, so renaming one changes the
// file format.
Json source_json(const CitationSource& s) {
    Json out = Json::object();
    out["tool"] = s.tool;
    out["tool_call_id"] = s.tool_call_id;
    out["citation"] = citation_receipts::write_detail_citation_json(s.citation);
    out["body"] = s.body;
    return out;
}

}  // namespace

// Translates between this module's types and the shared identity code, which is told that the run
// is of the independent kind.
std::expected<IndependentRunIdentity, std::string> establish_yuandian_run_identity(const db::V5Database& database,
                                                                                   std::string_view data_space_id,
                                                                                   std::string_view session_id,
                                                                                   std::string_view run_id,
                                                                                   const RunModelCapability& model) {
    citation_preview::YuandianRunModel run_model;
    run_model.provider_id = model.provider_id;
    run_model.model_id = model.model_id;
    run_model.supports_images = model.supports_images;
    run_model.context_window = model.context_window;
    auto made = citation_preview::establish_yuandian_run_identity(
        database, citation_preview::YuandianRunKind::independent, data_space_id, session_id, run_id, std::nullopt,
        run_model);
    if (!made) return std::unexpected(made.error());
    IndependentRunIdentity id;
    id.run_id = made->run_id;
    id.session_id = made->session_id;
    id.principal_id = made->principal_id;
    id.data_space_id = made->data_space_id;
    id.capability_snapshot_id = made->capability_snapshot_id;
    // The one field that changes its name on the way: the shared code's `workspace_id` is kept
    // here as the binding key.
    id.binding_key = made->workspace_id;
    return id;
}

std::expected<IndependentRunIdentity, std::string> establish_turn_run_identity(const db::V5Database* database,
                                                                               const base::V5Paths* paths,
                                                                               std::string_view data_space_id,
                                                                               std::string_view session_id,
                                                                               std::string_view run_id,
                                                                               const RunModelCapability& model,
                                                                               std::string_view session_file) {
    if (!database || !paths) {
        base::append_diagnostic_log_line("[independent-pi] yuandian_identity_skipped reason=state_unavailable");
        return std::unexpected(std::string("本机数据库状态不可用"));
    }
    auto identity = QM_TRY(establish_yuandian_run_identity(*database, data_space_id, session_id, run_id, model));
    // Refers to the state the identity carries, so the baseline written below goes back to the
    // caller with it.
    RunCitationState& state = *identity.citations;
    // A path of nothing but whitespace becomes empty and is treated below as no file.
    const fs::path file{std::string(core::trim_unicode_whitespace(session_file))};
    std::error_code ec;
    // No file yet (the session's first turn), or none to be seen: nothing
    // was answered before. A file that is there is read whole.
    if (file.empty() || !fs::exists(file, ec) || ec) {
        state.baseline_taken = true;
        return identity;
    }
    auto answers = read_transcript_assistant_texts(file);
    // A failed reading does not stop the turn. The baseline stays untaken, and
    // `citation_baseline_of` then reports it as unknown instead of as empty.
    if (!answers) return identity;
    for (const auto& [id, text] : *answers) state.baseline.insert(id);
    state.baseline_taken = true;
    return identity;
}

// No value means that the earlier answers could not be read; an empty set means that there were
// none. The set is copied under the lock, so the caller can use it while the state goes on
// changing.
std::optional<std::set<std::string>> citation_baseline_of(RunCitationState& state) {
    std::lock_guard lock(state.mu);
    if (!state.baseline_taken) return std::nullopt;
    return state.baseline;
}

// Each call replaces the previous binding, except that an empty list leaves it alone: binding
// `e1`, then `e2`, then nothing leaves only `e2` bound.
void bind_answer_entries(RunCitationState& state, const std::vector<std::pair<std::string, std::string>>& entries) {
    if (entries.empty()) return;
    std::lock_guard lock(state.mu);
    state.bound_entries.clear();
    for (const auto& [id, hash] : entries) state.bound_entries.push_back({id, hash});
    state.bound = true;
}

// Accepts a source only when the receipt inside the result equals the one rebuilt from the
// result's own data. A result that cannot be parsed, has no receipt or does not match is dropped
// without an error, and the run simply has one source fewer.
void register_cite_receipt(RunCitationState& state, std::string_view tool, std::string_view tool_call_id,
                           std::string_view result_text) {
    const Json result = Json::parse(result_text, nullptr, false);
    if (result.is_discarded()) return;
    auto expected = citation_receipts::build_detail_citation(tool, result);
    if (!expected) return;
    const Json receipt_json =
        result.is_object() && result.contains("_quillmark_cite_receipt") ? result["_quillmark_cite_receipt"] : Json();
    auto receipt = citation_receipts::read_detail_citation_json(receipt_json);
    if (!receipt) return;
    // Takes `issued` over from the receipt, so that the comparison is decided by the other fields;
    // the flag itself is dealt with next.
    expected->issued = receipt->issued;
    if (!(*expected == *receipt)) return;
    if (!receipt->issued) {
        std::lock_guard lock(state.mu);
        // The exclusion holds for the rest of the run and also covers a source stored earlier,
        // because the list is applied only at sealing.
        state.excluded_targets.insert(receipt->targetId);
        return;
    }
    auto body = source_body(tool, result);
    if (!body) return;
    std::lock_guard lock(state.mu);
    // The same target with an equal receipt keeps the first copy. With a different receipt the
    // target is excluded altogether: if `law:A1` comes back with two versions, neither is sealed.
    // This runs before the cap is checked, so a conflict is noticed even when the list is full.
    for (const auto& stored : state.sources) {
        if (stored.citation.targetId != receipt->targetId) continue;
        if (!(stored.citation == *receipt)) state.excluded_targets.insert(receipt->targetId);
        return;
    }
    // A source beyond the cap or with too large a body is left out silently; those already stored
    // stay.
    if (state.sources.size() < kSealedSourceCap && body->size() <= kSealedSourceBytes)
        state.sources.push_back({std::string(tool), std::string(tool_call_id), *receipt, std::move(*body)});
}

std::expected<fs::path, std::string> independent_citation_seal_path(const base::V5Paths& paths,
                                                                    std::string_view session_id,
                                                                    std::string_view run_id) {
    // Both ids become parts of a path, so anything but a UUID is refused first; a value such as
    // `../x` never reaches the join.
    if (!core::is_uuid(session_id) || !core::is_uuid(run_id)) return std::unexpected(std::string("引用身份无效"));
    return paths.v5_dir / "independent-citations" / std::string(session_id) / (std::string(run_id) + ".json");
}

namespace {
// Held inside a function so that it is constructed on first use, whatever the order in which other
// statics are set up.
std::function<void(const fs::path&)>& seal_written_hook() {
    static std::function<void(const fs::path&)> hook;
    return hook;
}
}  // namespace

void set_seal_written_hook_for_tests(std::function<void(const fs::path& temp)> hook) {
    seal_written_hook() = std::move(hook);
}

// Distinguishes three results: a record once the file has its final name, an empty optional when
// there is nothing to seal, and an error text when sealing was due but failed.
std::expected<std::optional<SealRecord>, std::string> seal_run_citations(RunCitationState& state,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view session_id,
                                                                         std::string_view data_space_id,
                                                                         std::string_view run_id) {
    Json manifest = Json::object();
    SealRecord record{std::string(run_id), std::string(session_id), std::string(data_space_id), {}, {}};
    {
        // The lock covers only the building of the manifest; encoding and disk work run after it
        // is released and do not hold up tool results.
        std::lock_guard lock(state.mu);
        if (!state.bound || state.bound_entries.empty()) return std::optional<SealRecord>();
        Json sources = Json::array();
        for (const auto& s : state.sources) {
            if (state.excluded_targets.contains(s.citation.targetId)) continue;
            sources.push_back(source_json(s));
            // Lists the same sources in the same order as the manifest, as pairs of tool and call
            // id, for the check against the run's calls.
            record.sources.emplace_back(s.tool, s.tool_call_id);
        }
        if (sources.empty()) return std::optional<SealRecord>();
        Json messages = Json::array();
        for (const auto& m : state.bound_entries)
            messages.push_back(Json{{"entry_id", m.entry_id}, {"content_hash", m.content_hash}});
        manifest["version"] = 1;
        manifest["session_id"] = std::string(session_id);
        manifest["data_space_id"] = std::string(data_space_id);
        manifest["run_id"] = std::string(run_id);
        manifest["sources"] = std::move(sources);
        manifest["messages"] = std::move(messages);
    }
    const fs::path target = QM_TRY(independent_citation_seal_path(paths, session_id, run_id));
    if (!target.has_parent_path()) return std::unexpected(std::string("引用缓存路径无效"));
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return std::unexpected(std::string("无法保存引用原文"));
    // Lies in the target's own directory, so the rename stays within one filesystem. The fresh
    // UUID keeps two writers from sharing a temporary file.
    const fs::path temp = target.parent_path() / ("." + core::new_uuid_v4() + ".tmp");

    std::string manifest_text, sealed_text;
    try {
        // Strict handling throws on invalid UTF-8 instead of replacing bytes, so a body is stored
        // as it was received or not at all. The text has to be made before the manifest is moved
        // into the envelope, since the checksum is taken over exactly this compact form.
        manifest_text = manifest.dump(-1, ' ', false, Json::error_handler_t::strict);
        Json sealed = Json::object();
        sealed["manifest"] = std::move(manifest);
        sealed["checksum"] = core::sha256_hex(manifest_text);
        sealed_text = sealed.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (...) {
        return std::unexpected(std::string("无法编码引用原文"));
    }
    if (sealed_text.size() > kSealLimit) return std::unexpected(std::string("引用原文过大"));

    const auto unreliable = [&] {
        ::unlink(temp.c_str());
        return std::unexpected(std::string("无法可靠保存引用原文"));
    };
    // `O_EXCL` makes the call fail if the name exists, so an existing file is never written into.
    // A failure here returns without `unreliable`, as there is no file of this call to remove.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("无法可靠保存引用原文"));
    std::size_t written = 0;
    // A write may take only part of the data: if 60 of 100 bytes went out, the next round starts
    // at offset 60 with 40 left. An interrupted write is repeated; any other error, or no
    // progress, gives up and removes the temporary file.
    while (written < sealed_text.size()) {
        const ssize_t n = ::write(fd, sealed_text.data() + written, sealed_text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(fd);
            return unreliable();
        }
        written += static_cast<std::size_t>(n);
    }
    // Flushed before the rename, so that the final name is not given to a file whose contents
    // failed to reach the disk.
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    if (!flushed) return unreliable();
    // Runs when the temporary file is complete but the seal does not yet exist under its own name.
    if (seal_written_hook()) seal_written_hook()(temp);
    // The seal takes its name only when the name is free: a second writer
    // between a check and a plain rename would replace the first seal.
    if (::renameat2(AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) return unreliable();
    // Covers the whole envelope, unlike the checksum inside it, and is set only once the file is
    // in place.
    record.file_digest = core::sha256_hex(sealed_text);
    return std::optional<SealRecord>(std::move(record));
}

}  // namespace qm::independent_pi
