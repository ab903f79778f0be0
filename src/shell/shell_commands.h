// The shell's own small commands: the page's first-paint report, opening
// paths and URLs with the desktop, the variant record, the dropped-file
// reader, the progress registry of the award lookup, the DingTalk sign-in
// cancel (its signal lives with the credential services) and the built-in
// contract packs.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "commands/command_table.h"

namespace qm::commands {
class PathGrants;
}

namespace qm::shell {

using core::Json;

using commands::CommandTable;
using commands::PathGrants;


void register_shell_commands(CommandTable& table);

// The bytes of a file dropped onto the window: an absolute path with one of
// the accepted extensions (docx, xlsx, xls, csv, pdf, png, jpg, jpeg, webp,
// bmp, in any letter case), a regular file of at most 20 MiB, granted as
// dropped (path_grants.h).
std::expected<std::string, core::TextError> read_dropped_file(std::string_view path, const PathGrants& grants);
std::expected<std::string, core::TextError> read_dropped_file(std::string_view path);

// The `path` argument of the dropped-file reader: the path as text, or the
// byte form the drop event carries ({"codec": "unix_bytes", "bytes":
// <standard Base64>}), which reaches a file whose name is not UTF-8. The
// error is the reason the value is not a path.
std::expected<std::string, std::string> dropped_path_from_arg(const Json& value);

// ---------------------------------------------------------------- award lookup progress

// What the running lookup shares with the registry; the lookup writes it,
// the commands read it.
struct AwardLookupEntry {
    std::string stage = "searching";
    std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
    std::uint64_t debtor_total = 0;
    std::uint64_t debtor_index = 0;  // zero-based
};

// Held by a running lookup; removes its entry when it ends.
class AwardLookupGuard {
public:
    AwardLookupGuard(std::string case_file_id, std::shared_ptr<std::atomic<bool>> cancel)
        : case_file_id_(std::move(case_file_id)), cancel_(std::move(cancel)) {}
    ~AwardLookupGuard();
    AwardLookupGuard(AwardLookupGuard&& other) noexcept = default;
    AwardLookupGuard& operator=(AwardLookupGuard&&) = delete;

    bool cancelled() const { return cancel_->load(); }
    void set_stage(std::string stage);
    void set_progress(std::uint64_t total, std::uint64_t index);
    const std::string& case_file_id() const { return case_file_id_; }

private:
    std::string case_file_id_;
    std::shared_ptr<std::atomic<bool>> cancel_;
};

// Refuses a second lookup of one case ("本案正在查中标，请等它结束"); a
// broken registry answers "进度登记不可用".
std::expected<AwardLookupGuard, core::TextError> register_award_lookup(std::string_view case_file_id);
// True when a lookup of the case runs; its cancel flag is then set.
bool cancel_award_lookup(std::string_view case_file_id);
// {caseFileId, running, debtorTotal, debtorIndex (from 1), stage}, or none.
std::optional<Json> read_award_lookup_progress(std::string_view case_file_id);

// ---------------------------------------------------------------- the shared public directory

// Whether the shared public directory's backend is configured (endpoint and
// access key both set). The directory's subsystem registers it as managed
// state; without it the backend counts as not configured.
class PublicDirectoryBackend {
public:
    virtual ~PublicDirectoryBackend() = default;
    virtual bool configured() const = 0;
};

}  // namespace qm::shell
