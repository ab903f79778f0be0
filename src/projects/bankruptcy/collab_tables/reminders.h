// Reminders of a joined project Base exist only as drafts: the workflow
// probe that says how far cloud delivery could be checked (never verified
// here), the input records, the scheduled instant, the fingerprints that
// bind a draft to its rule, and the preview, save and list of drafts.
// Nothing here sends, schedules or delivers a reminder.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/projections.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

inline constexpr std::string_view kReminderZone = "Asia/Shanghai";

struct ReminderSource {
    std::string kind;  // "task" or "management"
    std::string project_id, task_id;  // task
    std::string record_id;            // management
};

struct ReminderTiming {
    std::string kind;  // "relative" or "fixed"
    std::int32_t offset_days = 0;
    std::uint32_t hour = 0, minute = 0;
    std::string at;
};

struct ReminderDraftInput {
    std::string base_token;
    std::optional<std::string> rule_id, expected_revision;
    ReminderSource source;
    ReminderTiming timing;
    std::vector<std::string> recipient_ids;
};

// Strict reading: undeclared or repeated members and unknown kinds are
// refused; the input may also be an array of its six members.
std::expected<ReminderDraftInput, std::string> reminder_input_from_json(const core::Json& value);
core::Json reminder_input_json(const ReminderDraftInput& input);
core::Json reminder_source_json(const ReminderSource& source);

std::expected<core::SystemTime, std::string> compute_reminder_instant(const ReminderTiming& timing,
                                                                      const std::optional<std::string>& source_date,
                                                                      core::SystemTime now);
// SHA-256 over the canonical text of the value.
std::expected<std::string, std::string> reminder_fingerprint(const core::Json& value);
std::expected<std::vector<std::string>, std::string> reminder_delivery_keys(const std::string& rule_fingerprint,
                                                                            core::SystemTime instant,
                                                                            const std::vector<Person>& recipients);
std::expected<std::string, std::string> reminder_source_key(const ReminderSource& source);

// The workflow probe of the Base; the status is always "unverified".
std::expected<core::Json, std::string> get_reminder_capability(db::Pool& pool, const CliLocator& locate,
                                                               const std::string& installation_id,
                                                               const std::string& base_token);

struct PreparedReminder {
    core::Json preview;
    std::string account_fingerprint, base_url, source_key;
};
std::expected<PreparedReminder, std::string> prepare_reminder_preview(db::Pool& pool, const CliLocator& locate,
                                                                      const std::string& installation_id,
                                                                      const ReminderDraftInput& input,
                                                                      core::SystemTime now);
// {"ruleId","revision","preview"}
std::expected<core::Json, std::string> save_reminder_draft(db::Pool& pool, const CliLocator& locate,
                                                           const std::string& installation_id,
                                                           const core::Json& raw_input,
                                                           const std::string& preview_fingerprint,
                                                           core::SystemTime now);
// The 500 most recently saved drafts of the Base.
std::expected<core::Json, std::string> list_reminder_drafts(db::Pool& pool, const std::string& installation_id,
                                                            const std::string& base_token,
                                                            const std::string& account_fingerprint);

}  // namespace qm::bankruptcy
