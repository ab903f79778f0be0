// The local bankruptcy workbench: projects, their tasks and management items
// kept on this device, scoped by installation. Every change is one
// compare-and-set on `revision`; deletion only marks `deleted_at`.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/core/projections.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// A view of a string literal, so it stays valid for the whole run and can be copied into an error
// result at no risk of dangling. It names neither the operation nor the cause, which is why the
// detail has to go to the log through local_store_error.
inline constexpr std::string_view kLocalStoreFailureText = "无法读写本机破产工作台数据，请稍后重试。";

// Logs the failed store access under its operation and answers the one
// sentence the user sees; the database text stays in the log.
std::string local_store_error(std::string_view operation, std::string_view detail);

// ---- field rules -------------------------------------------------------------------------

std::expected<std::string, std::string> normalize_required_text(std::string_view value, std::string_view label,
                                                                std::size_t maximum);
// The result has three outcomes: an error sentence, a good value, or a good "nothing here". Test
// the outer expected first; an empty inner optional is a success and is stored as absent, not
// reported.
std::expected<std::optional<std::string>, std::string> normalize_optional_text(const std::optional<std::string>& value,
                                                                               std::string_view label,
                                                                               std::size_t maximum);
// Text goes in and text comes out, because the Clean structs and the rows keep dates as strings.
// Use parse_calendar_date when the calendar value itself is needed. An absent date is a success
// with an empty optional.
std::expected<std::optional<std::string>, std::string> normalize_date(const std::optional<std::string>& value,
                                                                      std::string_view label);
// The same three outcomes as normalize_date, for fields that carry a time of day as well as a
// date.
std::expected<std::optional<std::string>, std::string> normalize_datetime(const std::optional<std::string>& value,
                                                                          std::string_view label);
// Gives a list, not JSON. The Clean structs hold owners as owners_json, so writing the list as
// text is a separate step after this one.
std::expected<std::vector<std::string>, std::string> normalize_owners(const std::vector<std::string>& names);

// Tolerant readers of the stored JSON columns: a damaged value is logged and
// read as an empty list.
std::vector<std::string> decode_owners_json(std::string_view text);
// Pairs of label and optional value, in a vector rather than a map, so the order of the list
// survives and two entries may share a label. An entry whose second part is empty is a named date
// with no day set, which differs from having no entry at all.
std::vector<std::pair<std::string, std::optional<std::string>>> decode_key_dates_json(std::string_view text);

// The caller hands in the moment to compare with. Passing one reference for a whole list judges
// every item against the same instant, even if the clock moves while the list is being built.
bool is_followup_due(const std::optional<std::string>& followup_at, std::string_view status, core::SystemTime reference);

// ---- inputs ------------------------------------------------------------------------------

struct LocalKeyDateInput {
    std::string label;
    // Absent means the label is kept with no date yet.
    std::optional<std::string> value;
};

// A complete set of values, not a patch. Create takes it directly and update wraps it, and nothing
// in it can say "leave this as it was": an absent optional looks the same whether the user cleared
// it or the sender left it out. A sender must therefore fill in the unchanged fields too.
struct LocalProjectFields {
    std::string name;
    std::optional<std::string> project_type, phase;
    std::vector<std::string> owners;
    std::vector<LocalKeyDateInput> key_dates;
    std::optional<std::string> note;
};
// The id and revision say which row, in which state, the fields are meant to replace. Only the
// values in LocalProjectFields can be sent this way; the case link has its own input,
// LinkLocalCaseInput.
struct UpdateLocalProjectInput {
    std::string id;
    // The revision the caller last read. Say two windows both read revision 4: the first save
    // matches 4 and moves the row on, so the second, still sending 4, matches no row and is
    // answered through explain_miss instead of overwriting the first.
    std::int64_t expected_revision = 0;
    LocalProjectFields fields;
};

// Like the project fields, a complete set: an optional that is absent carries no hint that the
// stored value should stay.
struct LocalTaskFields {
    std::string name;
    std::optional<std::string> category;
    std::vector<std::string> owners;
    // The initial value serves code that builds the struct directly. The JSON record below does
    // not mark status with use_default, unlike the status of an item.
    TaskStatus status = TaskStatus::NotStarted;
    std::optional<std::string> requirements, deadline_notes, start_date, planned_completion_date,
        actual_completion_date, progress_notes, reported_at;
};
// The project is named only at creation. UpdateLocalTaskInput has no project id, so an update has
// no way to ask for a task to move to another project.
struct CreateLocalTaskInput {
    std::string project_id;
    LocalTaskFields fields;
};
struct UpdateLocalTaskInput {
    std::string id;
    // Compared with the stored task's own revision, not with that of its project.
    std::int64_t expected_revision = 0;
    LocalTaskFields fields;
};

// Holds what create and update share for a management item. The owning project stays outside, in
// CreateLocalItemInput.
struct LocalItemFields {
    std::string title;
    std::string item_type;
    // Free text, where a task uses the TaskStatus enum. This initial value is also what a JSON
    // input without a status key gets, since the record marks the key with use_default.
    std::string status = "待处理";
    // Absent for an item that belongs to the project as a whole rather than to one of its tasks.
    std::optional<std::string> task_id;
    std::vector<std::string> owners;
    std::optional<std::string> note, next_step, followup_at;
    // The struct does not tie the flag to blocked_reason, so it can hold a reason while blocked is
    // false, or blocked with no reason. normalize_item_fields receives both together and is the
    // place where they can be judged as a pair.
    bool blocked = false;
    std::optional<std::string> blocked_reason;
};
struct CreateLocalItemInput {
    std::string project_id;
    LocalItemFields fields;
};
// Carries no project id, as for tasks, but task_id sits inside fields, so an update does state
// which task the item hangs on, or that it hangs on none.
struct UpdateLocalItemInput {
    std::string id;
    std::int64_t expected_revision = 0;
    LocalItemFields fields;
};

// Says which kind of record an id refers to, so that delete and restore need one command each
// instead of three. A new kind also needs an entry in JsonEnum below, or it has no JSON name.
enum class LocalRecordKind : std::uint8_t { Project, Task, Item };
struct DeleteLocalInput {
    LocalRecordKind kind = LocalRecordKind::Project;
    std::string id;
    // Deleting is guarded like an edit: someone who saw revision 2 does not remove a record that
    // has since moved to 3.
    std::int64_t expected_revision = 0;
};
// Has no expected revision, unlike the delete input: a restore is asked for by kind and id alone.
struct RestoreLocalInput {
    LocalRecordKind kind = LocalRecordKind::Project;
    std::string id;
};

struct SaveSettingsInput {
    // Unsigned 16 bits, so the type itself limits it to 0 through 65535 and leaves negatives out.
    // Absent is a separate state from 0. validate_due_soon_days decides which values are accepted.
    std::optional<std::uint16_t> due_soon_days;
};

// Cleaned fields, ready to bind; the JSON columns already written compactly.
struct CleanProjectFields {
    std::string name;
    std::optional<std::string> project_type, phase;
    // Written in the form that decode_owners_json and decode_key_dates_json read back. A change to
    // the shape has to be made on both sides, and rows already stored keep the old shape.
    std::string owners_json, key_dates_json;
    std::optional<std::string> note;
};
// Mirrors LocalTaskFields apart from owners, which are now JSON text. A field added to one struct
// must be added to the other and carried across in normalize_task_fields, or it is lost before the
// write.
struct CleanTaskFields {
    std::string name;
    std::optional<std::string> category;
    std::string owners_json;
    // Still the enum here, while LocalTaskRow holds the status as text, so the conversion belongs
    // to the binding step.
    TaskStatus status = TaskStatus::NotStarted;
    std::optional<std::string> requirements, deadline_notes, start_date, planned_completion_date,
        actual_completion_date, progress_notes, reported_at;
};
// The same pairing with LocalItemFields: identical fields, with the owners turned into JSON text.
struct CleanItemFields {
    std::string title, item_type, status;
    std::optional<std::string> task_id;
    std::string owners_json;
    std::optional<std::string> note, next_step, followup_at;
    bool blocked = false;
    std::optional<std::string> blocked_reason;
};

// Takes the fields alone and no database, so it can check only what the input itself shows. The
// error is a finished sentence, and no partly cleaned struct comes back with it.
std::expected<CleanProjectFields, std::string> normalize_project_fields(const LocalProjectFields& fields);
std::expected<CleanTaskFields, std::string> normalize_task_fields(const LocalTaskFields& fields);
// Without a database it cannot tell whether task_id names a live task of the same project; that
// question needs a separate lookup.
std::expected<CleanItemFields, std::string> normalize_item_fields(const LocalItemFields& fields);

// ---- rows --------------------------------------------------------------------------------

struct LocalProjectRow {
    // The first group mirrors CleanProjectFields. The case and remote columns further down have no
    // counterpart in LocalProjectFields, so an ordinary edit cannot carry them.
    std::string id, name;
    std::optional<std::string> project_type, phase;
    std::string owners_json, key_dates_json;
    std::optional<std::string> note, case_id, remote_base_url, remote_project_id;
    // The value a later write has to send back as expected_revision.
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};
struct LocalTaskRow {
    std::string id, project_id, name;
    std::optional<std::string> category;
    // Both are raw column text. Owners go through decode_owners_json before use, and status has to
    // be turned back into a TaskStatus wherever the enum is wanted.
    std::string owners_json, status;
    std::optional<std::string> requirements, deadline_notes, start_date, planned_completion_date,
        actual_completion_date, progress_notes, reported_at;
    std::int64_t revision = 0;
    std::string created_at, updated_at;
};

// The result is either a row or a message, with no empty success, so a project that is not found
// also reaches the caller as an error. The installation id belongs to the lookup: an id alone does
// not identify a record for this installation.
std::expected<LocalProjectRow, std::string> load_project(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const std::string& project_id);
// Found by task id without a project id. A caller that needs the task to belong to a certain
// project has to compare project_id in the returned row.
std::expected<LocalTaskRow, std::string> load_task(const db::V5Database& database, const std::string& installation_id,
                                                   const std::string& task_id);
// The live tasks of one project, oldest first; a failure is a store failure
// under `operation`.
std::expected<std::vector<LocalTaskRow>, std::string> load_project_tasks(const db::V5Database& database,
                                                                         const std::string& installation_id,
                                                                         const std::string& project_id,
                                                                         std::string_view operation);

// The latest local progress entry of every task of this installation, keyed
// by project and task id.
struct LatestProgress {
    // An entry has a note and a creation time, while reported_at is optional, so a reader must
    // cope with an entry that has no reporting date.
    std::string note, created_at;
    std::optional<std::string> reported_at;
};
using LatestProgressMap = std::map<std::pair<std::string, std::string>, LatestProgress>;
// Reads the whole installation at once, so a caller listing many tasks needs one call rather than
// one per task. A task with no progress has no key: look it up with find, because operator[] would
// insert an empty entry. Keys sort by project first, which keeps the tasks of one project
// together.
std::expected<LatestProgressMap, std::string> latest_local_progress(const db::V5Database& database,
                                                                    const std::string& installation_id);

// A plain calendar date, "%Y-%m-%d" over the whole text, when it exists.
std::optional<std::chrono::year_month_day> parse_calendar_date(std::string_view text);

// After a compare-and-set that changed nothing: which sentence to give.
std::string explain_miss(const db::V5Database& database, std::string_view table, const std::string& id,
                         const std::string& installation_id);

// ---- the snapshot and the commands behind it ---------------------------------------------

// The workbench's local projects, tasks and management items with their
// flags, next node, latest progress and badges, written as JSON text.
std::expected<std::string, std::string> read_local_snapshot_text(const db::V5Database& database,
                                                                 const std::string& installation_id);
// The same snapshot as a value, for the writes that answer it.
std::expected<core::Json, std::string> read_local_snapshot(const db::V5Database& database,
                                                           const std::string& installation_id);

// Takes no id, since the caller has none to give for a new record. Like the other writes that
// answer the snapshot, it returns a fresh value, so the caller need not read again to learn the
// new id and revision.
std::expected<core::Json, std::string> create_local_project(const db::V5Database& database,
                                                            const std::string& installation_id,
                                                            const LocalProjectFields& fields);
// The fields should pass normalize_project_fields before the compare-and-set, so that bad input is
// refused without touching the row. When nothing was changed, explain_miss supplies the sentence.
std::expected<core::Json, std::string> update_local_project(const db::V5Database& database,
                                                            const std::string& installation_id,
                                                            const UpdateLocalProjectInput& input);
std::expected<core::Json, std::string> create_local_task(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const CreateLocalTaskInput& input);
// Replaces the full set of task fields on a revision match. The revision sent is spent by a
// success; a second edit must use the one from the answer.
std::expected<core::Json, std::string> update_local_task(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const UpdateLocalTaskInput& input);
std::expected<core::Json, std::string> create_local_item(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const CreateLocalItemInput& input);
// Guarded by the item's own revision, so editing an item does not compete with an edit of another
// item in the same project.
std::expected<core::Json, std::string> update_local_item(const db::V5Database& database,
                                                         const std::string& installation_id,
                                                         const UpdateLocalItemInput& input);

// Stops one running agent session, when it runs; the outcome is not asked.
using StopSession = std::function<void(const std::string& session_id)>;

// Deleted records can be listed because deletion only sets deleted_at and keeps the row. That same
// mark is what hides them from readers of live rows such as load_project_tasks.
std::expected<core::Json, std::string> list_local_trash(const db::V5Database& database,
                                                        const std::string& installation_id);
// Needs the callback because agent sessions live outside the database. StopSession returns
// nothing, so a session that does not stop cannot turn a finished deletion into a failure.
std::expected<core::Json, std::string> delete_local_record(const db::V5Database& database,
                                                           const std::string& installation_id,
                                                           const DeleteLocalInput& input,
                                                           const StopSession& stop_session);
// Takes no session callback: bringing a record back does not resume the sessions that its deletion
// stopped.
std::expected<core::Json, std::string> restore_local_record(const db::V5Database& database,
                                                            const std::string& installation_id,
                                                            const RestoreLocalInput& input);

// Called with "delete" or "register" right before those transactions
// commit; tests stop the process there. Nothing is set in the program.
void set_local_commit_probe(std::function<void(std::string_view stage)> probe);
// The call has to stay directly before the commit, after the last write of the transaction.
// Stopping there shows that an uncommitted change leaves nothing behind; placed after the commit,
// it would test the opposite case. The stage text must match what the probe compares with.
void run_local_commit_probe(std::string_view stage);

// Orders every change of a project's case link before the readers that must
// not see one half-way: the link writers hold it exclusively until they have
// read their change back, the readers shared.
std::shared_mutex& project_link_lock();

// One input both sets and clears: a case_id of "c1" links that case, while an absent one or one of
// blanks removes the link. The change falls under project_link_lock(), a std::shared_mutex, which
// is not recursive: a thread that already holds it, even shared, must not lock it again.
struct LinkLocalCaseInput {
    std::string project_id;
    // The revision of the project row, the same counter that ordinary project edits use. A link
    // change and an edit made from the same reading therefore exclude each other, and the later
    // one has to read again.
    std::int64_t expected_revision = 0;
    std::optional<std::string> case_id;  // absent or blank: clear the link
};
// Sets or clears a local project's case, then stops the running sessions of
// its tasks (their binding names the old case).
std::expected<core::Json, std::string> link_local_project_case(const db::V5Database& database,
                                                               const std::string& installation_id,
                                                               const LinkLocalCaseInput& input,
                                                               const StopSession& stop_session);

// An absent number is a possible good result, so success does not promise a value. Check the
// expected first, then the optional.
std::expected<std::optional<std::uint16_t>, std::string> validate_due_soon_days(std::optional<std::uint16_t> days);
// Settings are kept per installation and the input has no expected revision, so the caller does
// not state which earlier value it saw.
std::expected<core::Json, std::string> save_bankruptcy_settings(const db::V5Database& database,
                                                                const std::string& installation_id,
                                                                const SaveSettingsInput& input);
std::expected<core::Json, std::string> get_bankruptcy_settings(const db::V5Database& database,
                                                               const std::string& installation_id);

}  // namespace qm::bankruptcy

namespace qm::core {

// The specializations must live in qm::core, beside the primary templates, so every type needs its
// namespace in front. The macro keeps that short and is undefined at the end so that it does not
// leak into files including this header.
#define QM_BK bankruptcy

// This and the records below stand in the header with their types because a specialization has to
// be declared before the first use that would instantiate the primary template.
template <>
struct JsonEnum<QM_BK::LocalRecordKind> {
    // These strings are the outside names of the kinds. Renaming an enumerator is harmless, but
    // changing a string breaks senders that use the old one.
    static constexpr JsonVariant variants[] = {{QM_BK::LocalRecordKind::Project, "project"},
                                               {QM_BK::LocalRecordKind::Task, "task"},
                                               {QM_BK::LocalRecordKind::Item, "item"}};
};

template <>
struct JsonRecord<QM_BK::LocalKeyDateInput> {
    static constexpr std::string_view name = "LocalKeyDateInput";
    // A misspelt key such as "lable" is refused instead of being dropped, so a typing error cannot
    // quietly lose a value.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::LocalKeyDateInput::label>("label"),
        json_field<&QM_BK::LocalKeyDateInput::value>("value"),
    };
};

template <>
struct JsonRecord<QM_BK::LocalProjectFields> {
    static constexpr std::string_view name = "LocalProjectFields";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // Each entry ties a JSON key to a member by pointer, so renaming a member without updating it
    // here fails to compile. With use_default, a missing "owners" or "keyDates" leaves the empty
    // list, which in an update means no owners or dates, not unchanged ones.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::LocalProjectFields::name>("name"),
        json_field<&QM_BK::LocalProjectFields::project_type>("projectType"),
        json_field<&QM_BK::LocalProjectFields::phase>("phase"),
        json_field<&QM_BK::LocalProjectFields::owners>("owners", {.use_default = true}),
        json_field<&QM_BK::LocalProjectFields::key_dates>("keyDates", {.use_default = true}),
        json_field<&QM_BK::LocalProjectFields::note>("note"),
    };
};

template <>
struct JsonRecord<QM_BK::UpdateLocalProjectInput> {
    static constexpr std::string_view name = "UpdateLocalProjectInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::UpdateLocalProjectInput::id>("id"),
        json_field<&QM_BK::UpdateLocalProjectInput::expected_revision>("expectedRevision"),
        json_field<&QM_BK::UpdateLocalProjectInput::fields>("fields"),
    };
};

// Of these keys only "owners" has use_default. The status is left without it, so the NotStarted in
// the struct is not a declared fallback for JSON input; otherwise an update that forgot the key
// would reset a finished task.
template <>
struct JsonRecord<QM_BK::LocalTaskFields> {
    static constexpr std::string_view name = "LocalTaskFields";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::LocalTaskFields::name>("name"),
        json_field<&QM_BK::LocalTaskFields::category>("category"),
        json_field<&QM_BK::LocalTaskFields::owners>("owners", {.use_default = true}),
        json_field<&QM_BK::LocalTaskFields::status>("status"),
        json_field<&QM_BK::LocalTaskFields::requirements>("requirements"),
        json_field<&QM_BK::LocalTaskFields::deadline_notes>("deadlineNotes"),
        json_field<&QM_BK::LocalTaskFields::start_date>("startDate"),
        json_field<&QM_BK::LocalTaskFields::planned_completion_date>("plannedCompletionDate"),
        json_field<&QM_BK::LocalTaskFields::actual_completion_date>("actualCompletionDate"),
        json_field<&QM_BK::LocalTaskFields::progress_notes>("progressNotes"),
        json_field<&QM_BK::LocalTaskFields::reported_at>("reportedAt"),
    };
};

template <>
struct JsonRecord<QM_BK::CreateLocalTaskInput> {
    static constexpr std::string_view name = "CreateLocalTaskInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::CreateLocalTaskInput::project_id>("projectId"),
        json_field<&QM_BK::CreateLocalTaskInput::fields>("fields"),
    };
};

template <>
struct JsonRecord<QM_BK::UpdateLocalTaskInput> {
    static constexpr std::string_view name = "UpdateLocalTaskInput";
    // Because unknown keys are refused, an update that also sends "projectId" fails as a whole
    // rather than appearing to move the task.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::UpdateLocalTaskInput::id>("id"),
        json_field<&QM_BK::UpdateLocalTaskInput::expected_revision>("expectedRevision"),
        json_field<&QM_BK::UpdateLocalTaskInput::fields>("fields"),
    };
};

template <>
struct JsonRecord<QM_BK::LocalItemFields> {
    static constexpr std::string_view name = "LocalItemFields";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // With use_default, a missing "status" becomes "待处理" and a missing "blocked" becomes false.
    // This holds for updates too, so leaving them out of an edit resets them.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::LocalItemFields::title>("title"),
        json_field<&QM_BK::LocalItemFields::item_type>("itemType"),
        json_field<&QM_BK::LocalItemFields::status>("status", {.use_default = true}),
        json_field<&QM_BK::LocalItemFields::task_id>("taskId"),
        json_field<&QM_BK::LocalItemFields::owners>("owners", {.use_default = true}),
        json_field<&QM_BK::LocalItemFields::note>("note"),
        json_field<&QM_BK::LocalItemFields::next_step>("nextStep"),
        json_field<&QM_BK::LocalItemFields::followup_at>("followupAt"),
        json_field<&QM_BK::LocalItemFields::blocked>("blocked", {.use_default = true}),
        json_field<&QM_BK::LocalItemFields::blocked_reason>("blockedReason"),
    };
};

template <>
struct JsonRecord<QM_BK::CreateLocalItemInput> {
    static constexpr std::string_view name = "CreateLocalItemInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::CreateLocalItemInput::project_id>("projectId"),
        json_field<&QM_BK::CreateLocalItemInput::fields>("fields"),
    };
};

template <>
struct JsonRecord<QM_BK::UpdateLocalItemInput> {
    static constexpr std::string_view name = "UpdateLocalItemInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::UpdateLocalItemInput::id>("id"),
        json_field<&QM_BK::UpdateLocalItemInput::expected_revision>("expectedRevision"),
        json_field<&QM_BK::UpdateLocalItemInput::fields>("fields"),
    };
};

template <>
struct JsonRecord<QM_BK::DeleteLocalInput> {
    static constexpr std::string_view name = "DeleteLocalInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::DeleteLocalInput::kind>("kind"),
        json_field<&QM_BK::DeleteLocalInput::id>("id"),
        json_field<&QM_BK::DeleteLocalInput::expected_revision>("expectedRevision"),
    };
};

template <>
struct JsonRecord<QM_BK::RestoreLocalInput> {
    static constexpr std::string_view name = "RestoreLocalInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // A sender that reuses the delete input here is refused, because "expectedRevision" is an
    // unknown key for this record.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::RestoreLocalInput::kind>("kind"),
        json_field<&QM_BK::RestoreLocalInput::id>("id"),
    };
};

template <>
struct JsonRecord<QM_BK::LinkLocalCaseInput> {
    static constexpr std::string_view name = "LinkLocalCaseInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // The id key is "projectId", not "id" as in the update inputs, and a plain "id" is refused as
    // unknown.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::LinkLocalCaseInput::project_id>("projectId"),
        json_field<&QM_BK::LinkLocalCaseInput::expected_revision>("expectedRevision"),
        json_field<&QM_BK::LinkLocalCaseInput::case_id>("caseId"),
    };
};

// Unknown keys are ignored here.
template <>
struct JsonRecord<QM_BK::SaveSettingsInput> {
    // No policy member is declared here, which is what sets this record apart from the others. A
    // misspelt "dueSoonDay" therefore raises no error and its number is simply not read.
    static constexpr std::string_view name = "SaveSettingsInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::SaveSettingsInput::due_soon_days>("dueSoonDays"),
    };
};

#undef QM_BK

}  // namespace qm::core
