// What happens to a submission after its confirmation: an operation whose
// outcome was not proven is reconciled (its shared record read back under
// the operation id and settled), one that provably never reached Feishu may
// be abandoned, and a task's page lists the operations this device knows.
// None of them ever creates a record or uploads a file.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/submissions/submission_journal.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// Reads the operation's shared record back and journals what it proves; a
// "prepared" operation that was never confirmed answers locally.
std::expected<SubmissionReceipt, std::string> reconcile_submission(const db::V5Database& database,
                                                                   const CliLocator& locate,
                                                                   const std::string& installation_id,
                                                                   const std::string& session_id,
                                                                   const std::string& operation_id);

// Gives up an "unknown" or "running" operation once an exact look-up has
// shown that Feishu holds no record of it.
std::expected<SubmissionReceipt, std::string> abandon_submission(const db::V5Database& database,
                                                                 const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const std::string& session_id,
                                                                 const std::string& operation_id);

// One listed operation. A "prepared" or "failed" one, which may still be
// confirmed, carries its preview again: what the confirmation would send
// (note, status, files with their fingerprints) and the digest it repeats,
// read from the journal row, so that it can be shown and confirmed after a
// reload exactly as it was prepared.
struct ListedSubmission : SubmissionReceipt {
    std::optional<SubmissionPreview> preview;
};

// The newest 100 operations of the session's task as this device's journal
// knows them; a "running" row no run of this process holds any more is shown
// as interrupted. Reads only the journal.
std::expected<std::vector<ListedSubmission>, std::string> list_submissions(const db::V5Database& database,
                                                                           const CliLocator& locate,
                                                                           const std::string& installation_id,
                                                                           const std::string& session_id);

// The receipt's members, and "preview" when the operation carries one.
core::Json listed_submission_value(const ListedSubmission& listed);

// `reconcile_bankruptcy_submission_v5`, `abandon_bankruptcy_submission_v5`
// and `list_bankruptcy_submissions_v5`.
void register_submission_followup_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy
