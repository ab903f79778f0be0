// Confirming a prepared submission: the digest the preview showed is
// repeated, the journal row moves to "running" by compare-and-set before
// anything is sent, the confirmed files are sealed into private read-only
// copies, one record is created in the submissions table and each file is
// appended to it once, and the result is read back (each attachment
// downloaded and compared with its confirmed SHA-256) before the final state
// is journaled. Whatever cannot be proven stays "unknown" or "partial" and
// is only ever read back, never sent again.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/submissions/submission_journal.h"
#include "foundation/core/json.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// One step of a submission run as the "bankruptcy-progress" event shows it.
using SubmissionProgress = std::function<void(std::string_view step, unsigned done, unsigned total)>;

// ---- sealed copies -----------------------------------------------------------------------------

// Private read-only (0400) copies of the confirmed files, named as
// confirmed, in the payload's order. Dropping them makes each writable
// again and removes the folder.
class SealedFiles {
public:
    SealedFiles(ProtectedReadDir folder) : folder_(std::move(folder)) {}
    SealedFiles(SealedFiles&&) = default;
    ~SealedFiles();
    const std::filesystem::path& folder() const { return folder_.path(); }
    const std::vector<std::filesystem::path>& copies() const { return copies_; }
    void add(std::filesystem::path copy) { copies_.push_back(std::move(copy)); }
    void release();

private:
    ProtectedReadDir folder_;
    std::vector<std::filesystem::path> copies_;
};

std::expected<SealedFiles, std::string> seal_confirmed_files(const PrivatePayload& payload,
                                                             const std::filesystem::path& case_folder);
void release_sealed_files(SealedFiles& sealed);

// ---- the shared record -------------------------------------------------------------------------

// The eleven fields of the submissions record, keyed by field name.
std::expected<core::Json, std::string> build_submission_fields(const SubmissionPayload& payload,
                                                               const std::string& digest,
                                                               const std::string& confirmed_at);

// One attachment the read-back expects.
struct ExpectedAttachment {
    std::string file_token, name;
    std::uint64_t size = 0;
    std::string sha256;
};
struct AttachmentCheck {
    ExpectedAttachment entry;
    std::optional<bool> verified;  // none: the check did not complete (see message)
    std::string message;
    bool connection_changed = false;  // the project connection moved: ends the whole read-back
};
// Downloads one attachment into a private folder (at most its confirmed
// size) and compares size and SHA-256; the record is read before and after
// and its attachments must not change meanwhile. `counter` counts the
// finished checks of one read-back.
AttachmentCheck verify_uploaded_attachment(db::Pool& pool, const std::string& installation_id,
                                           const ExpectedAttachment& entry, const std::string& record_id,
                                           const RemoteProjectContext& remote, const SubmissionProgress* progress,
                                           std::atomic<unsigned>& counter, unsigned total);

// Reads the operation's shared record back, proves it (the payload rebuilt
// from it must hash to its digest, and that digest and confirmation time
// must be the expected ones when given), verifies every attachment (two at
// a time), writes the verification fields and answers the receipt.
struct ReadBackInput {
    std::string installation_id, operation_id;
    const SubmissionSession* session = nullptr;
    std::string session_id;
    const RemoteProjectContext* remote = nullptr;
    std::optional<std::string> expected_digest, expected_confirmed_at;
    const SubmissionProgress* progress = nullptr;
};
std::expected<SubmissionReceipt, std::string> read_back_submission(const db::V5Database& database,
                                                                   const CliLocator& locate,
                                                                   const ReadBackInput& input);

// ---- the command -------------------------------------------------------------------------------

// Tests stop the process at a stage of the run ("uploading" before a file
// is sent); null removes the probe.
void set_submission_confirm_probe(std::function<void(std::string_view stage, std::size_t file)> probe);

std::expected<SubmissionReceipt, std::string> confirm_submission(const db::V5Database& database,
                                                                 const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const std::string& operation_id,
                                                                 const std::string& payload_digest,
                                                                 const SubmissionProgress& progress);

// Runs a submission command's body with the business database and this
// installation's id, logged under the operation's name when it fails.
commands::CommandAnswer submission_frame(
    commands::CommandCall& call, std::string_view operation,
    const std::function<std::expected<core::Json, std::string>(const db::V5Database&, const std::string&)>& body);

// `prepare_bankruptcy_submission_v5` and `confirm_bankruptcy_submission_v5`.
void register_submission_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
