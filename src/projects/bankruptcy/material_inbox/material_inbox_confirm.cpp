/*
 * Receives the files of one pending preview and reports the result as JSON. confirm_inbox_preview
 * takes the preview out of the store, compares its captured scope with the present one, then
 * hashes and copies file by file, gathering results per folder. Registration comes after the
 * copies and receipts come last, because each receipt records how registration ended. Once copying
 * has begun, failures go into the result instead of ending the call. The resolve and rescan ports
 * share the case id of the latest successful scope read, so a rescan has to follow a resolve.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_confirm.h"

#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "projects/bankruptcy/core/read_cache.h"
#include "projects/bankruptcy/material_inbox/material_inbox_access.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

void log_stage(std::string_view stage) {
    base::append_diagnostic_log_line(fmt::format("[bankruptcy] material_inbox_failed stage={}", stage));
}

// Results of one receiving folder, failed files included. The directory stays none until a file of
// the group passes its digest check and a folder could be made.
struct Group {
    std::optional<std::string> directory;  // "飞书收件/<name>/"
    std::vector<InboxFileResult> files;
};

// Values that are none become null, so an entry has the same seven keys whether the file was
// received or failed.
Json file_json(const InboxFileResult& f) {
    const auto text = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    return Json{{"id", f.id},
                {"name", f.name},
                {"status", f.received ? "downloaded" : "failed"},
                {"relativePath", text(f.relative_path)},
                {"size", f.size ? Json(*f.size) : Json(nullptr)},
                {"sha256", text(f.sha256)},
                {"error", text(f.error)}};
}

// A text member of the scope's context, when it is one.
std::optional<std::string> context_text(const InboxAccessScope& scope, const char* key) {
    const auto at = scope.context.find(key);
    if (at == scope.context.end() || !at->is_string()) return std::nullopt;
    return at->get<std::string>();
}

}  // namespace

InboxConfirmPorts inbox_confirm_ports(db::V5Database& database, CliLocator locate, std::string installation_id,
                                      InboxCaseRescan rescan_case) {
    // The case the latest read of the access named; a rescan follows a read
    // found equal to the preview's.
    struct Seen {
        // A failed read leaves the earlier id in place, while a successful read without a caseId
        // clears it.
        std::optional<std::string> case_id;
    };
    // Shared ownership, since both lambdas below use it after this function has returned.
    auto seen = std::make_shared<Seen>();
    InboxConfirmPorts ports;
    // The database is held by reference and must outlive the ports. The installation id is copied
    // here because the last lambda moves it away.
    ports.resolve_scope = [&database, locate = std::move(locate), installation_id, seen](
                              const std::string& project_id) -> std::expected<InboxAccessScope, std::string> {
        auto scope = resolve_inbox_access_scope(database, locate, installation_id, project_id);
        if (scope) seen->case_id = context_text(*scope, "caseId");
        return scope;
    };
    ports.rescan = [rescan_case = std::move(rescan_case), seen]() -> std::expected<InboxRescanOutcome, std::string> {
        // The same answer covers a missing rescan function and a scope that names no case.
        if (!rescan_case || !seen->case_id) return std::unexpected(std::string("材料补扫暂不可用，请到案件页重新扫描。"));
        return rescan_case(*seen->case_id);
    };
    ports.wait = [](std::chrono::seconds s) { std::this_thread::sleep_for(s); };
    ports.files_received = [&database, installation_id = std::move(installation_id)](const InboxAccessScope& scope) {
        // A scope without a baseToken leaves the cache alone.
        if (auto token = context_text(scope, "baseToken"))
            invalidate_bankruptcy_read_cache(database.pool(), installation_id, *token);
    };
    return ports;
}

std::expected<Json, std::string> confirm_inbox_preview(InboxPreviewStore& store, const std::string& confirmation_id,
                                                       const std::string& installation_id,
                                                       const InboxConfirmPorts& ports) {
    // Taking uses up the confirmation id, so even a refusal a few lines down needs a new preview.
    auto taken = store.take(confirmation_id, installation_id);
    if (!taken) return std::unexpected(taken.error());
    // Dropped at the end whatever happens: its folder goes, its bytes return.
    const InboxPendingPreview preview = std::move(*taken);
    const std::size_t total = preview.files.size();
    const auto progress = [&](std::string_view step, std::size_t done, std::size_t of) {
        if (ports.progress) ports.progress(step, done, of);
    };
    progress("核对收件范围", 0, total);
    // Resolves afresh on each call and compares the whole scope, not just the project. It runs
    // before the first write, before the rescan and before each receipt.
    const auto scope_unchanged = [&]() -> std::expected<void, std::string> {
        auto now = ports.resolve_scope(preview.project_id);
        if (!now) return std::unexpected(now.error());
        if (*now != *preview.scope) return std::unexpected(std::string(kInboxScopeChanged));
        return {};
    };
    // Nothing has been written yet, so this may still end as a plain error.
    if (auto same = scope_unchanged(); !same) return std::unexpected(same.error());
    const std::filesystem::path& root = preview.scope->material_root;

    // The map is ordered by folder key, so receipts and the folders list follow that order, while
    // results keeps the order of the preview.
    std::map<InboxFolder, Group> groups;
    std::vector<InboxFileResult> results;
    std::size_t received = 0;
    for (std::size_t i = 0; i < total; ++i) {
        const InboxPreviewFile& file = preview.files[i];
        progress("核对收件范围", i + 1, total);
        progress("移入文件夹", received, total);
        InboxFileResult result;
        result.id = file.item.id;
        result.name = file.item.name;
        // The group exists from its first file on, even if that file fails; without a directory it
        // gets no receipt.
        Group& group = groups[file.item.folder];
        // Starts as an empty error, which the branches below replace with a reason or a placed
        // file.
        std::expected<ReceivedFile, std::string> placed = std::unexpected(std::string());
        // Hashing comes before the folder is made, so a changed download does not leave an empty
        // folder behind.
        auto digest = hash_inbox_file(preview.file_path(file));
        if (!digest) {
            placed = std::unexpected(digest.error());
        } else if (*digest != file.digest) {
            placed = std::unexpected(std::string("临时附件已变化，请重新预览。"));
        } else {
            // The first file that passes makes the folder and later ones reuse it. After a failed
            // allocation the directory is still none, so the next file of the group tries again.
            if (!group.directory) {
                auto made = allocate_inbox_directory(root, file.item.folder);
                if (made) group.directory = *made;
                else placed = std::unexpected(made.error());
            }
            if (group.directory)
                placed = receive_inbox_file(root, *group.directory, i + 1, file.item.name, preview.file_path(file),
                                            file.digest, file.item.size);
        }
        if (placed) {
            result.received = true;
            result.relative_path = placed->relative_path;
            result.size = placed->digest.size;
            result.sha256 = placed->digest.sha256;
            ++received;
            progress("移入文件夹", received, total);
        } else {
            log_stage("confirm_file");
            result.error = placed.error();
        }
        // Copied for the receipt first, then moved into results; the other order would copy an
        // emptied result.
        group.files.push_back(result);
        results.push_back(std::move(result));
    }

    std::string message;
    bool registered = false;
    std::optional<std::string> register_error;
    // With nothing received there is no rescan, and needsScan stays false as well.
    if (received == 0) {
        message = "本次没有成功接收文件，请查看逐项原因并重新预览。";
    } else {
        message = fmt::format("已接收 {}/{} 个文件。", received, total);
        const auto registration = [&]() -> std::expected<void, std::string> {
            // Besides guarding against a changed scope, this read refreshes the case id that the
            // rescan port uses.
            if (auto same = scope_unchanged(); !same) return same;
            progress("登记材料", 0, 1);
            auto outcome = ports.rescan();
            // Only a throttled answer is tried again; an error from the first rescan goes straight
            // to the report.
            if (outcome && outcome->status == "throttled") {
                progress("等待登记节流", 0, 1);
                ports.wait(std::chrono::seconds(30));
                progress("登记材料", 0, 1);
                outcome = ports.rescan();
            }
            if (!outcome) return std::unexpected(outcome.error());
            // A second throttled answer is turned into an error here.
            return check_registration_outcome(outcome->status, outcome->completeness);
        }();
        if (registration) {
            progress("登记材料", 1, 1);
            registered = true;
            // The receipt loop searches for this exact sentence to take it back, so both copies
            // must stay identical.
            message += " 已登记材料库存，未触发分析。";
        } else {
            log_stage("auto_register");
            register_error = registration.error();
            message += " 登记未完成：" + registration.error() + " 已接收文件保留。";
        }
    }

    std::optional<std::string> receipt_path;
    std::vector<std::string> folders;
    bool receipts_stopped = false;
    for (const auto& [folder, group] : groups) {
        if (!group.directory) continue;
        // Cuts the prefix and the closing slash, counted in bytes. The prefix has 13, so a 15-byte
        // "飞书收件/A/" leaves 15 - 13 - 1 = 1 byte, "A".
        folders.push_back(group.directory->substr(std::string("飞书收件/").size(),
                                                  group.directory->size() - std::string("飞书收件/").size() - 1));
        // The folder name is already noted above, so the result still lists folders whose receipt
        // is no longer written.
        if (receipts_stopped) continue;
        if (auto same = scope_unchanged(); !same) {
            log_stage("receipt_scope_changed");
            // The success sentence was added before the scope changed, so it is removed before the
            // failure is appended.
            if (registered) {
                const std::string done = " 已登记材料库存，未触发分析。";
                if (const auto at = message.find(done); at != std::string::npos) message.erase(at, done.size());
            }
            registered = false;
            register_error = same.error();
            message += " 登记未完成：" + same.error() + " 已接收文件保留，已停止写入收件回执。";
            receipts_stopped = true;
            continue;
        }
        auto written = write_inbox_receipt(root, *group.directory, preview.project_id, folder, group.files, registered,
                                           register_error);
        if (!written) {
            log_stage("receipt");
            message += " 校验回执未能存盘：" + written.error() + " 已接收文件保留。";
            continue;
        }
        // Keeps the first receipt that was written, which need not belong to the first folder.
        if (!receipt_path) receipt_path = *written;
    }
    // Runs even when registration or a receipt failed, since the files are in place either way.
    if (received > 0 && ports.files_received) ports.files_received(*preview.scope);
    progress("收件处理结束", received, total);

    Json files = Json::array();
    for (const auto& r : results) files.push_back(file_json(r));
    const std::string first = folders.empty() ? std::string("飞书收件/") : "飞书收件/" + folders.front() + "/";
    Json out = {{"relativeDirectory", first},
                {"directoryPath", first},
                {"files", std::move(files)},
                {"needsScan", received > 0 && !registered},
                {"receiptPath", receipt_path ? Json(*receipt_path) : Json(nullptr)},
                {"message", message},
                {"registered", registered}};
    // The key is absent, not null, when there is no registration error.
    if (register_error) out["registerError"] = *register_error;
    out["folders"] = folders;
    return out;
}

}  // namespace qm::bankruptcy
