// What the bankruptcy screens show of a joined Base: the cell readers every
// Feishu row goes through, the project and task projection, the table views
// that make one management snapshot, and the JSON records of all of it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

using core::Json;

// ---- records -----------------------------------------------------------------------------

struct Person {
    // Filled when the cell gives a string id. A plain text cell or a numeric id such as 7 leaves
    // it empty, so two people who share a name can compare equal.
    std::optional<std::string> id;
    // Kept as the cell spells it for people read from a list, so " 李四" keeps its leading space; a
    // name read from a plain text cell is trimmed.
    std::string name;
    bool operator==(const Person&) const = default;
};

// A status cell that is missing or holds some other word has no enumerator. It travels as an empty
// optional, which callers must handle as a fifth case.
enum class TaskStatus : std::uint8_t { NotStarted, InProgress, Completed, Suspended };
// The declaration order is not the order of a task's flags: MissingOwner comes before Suspended,
// and Suspended before Overdue.
enum class AttentionFlag : std::uint8_t { Overdue, DueSoon, Suspended, MissingOwner, ArrangementUnverified,
                                          MissingReportTime };
// Each kind has two spellings: material ids use the enumerator's name, such as "TaskOutput", while
// the JSON variants below use "taskOutput". Text from one must not be fed to the other.
enum class MaterialKind : std::uint8_t { TaskOutput, TaskReference, Archive, ArchiveRequest, FinalDraft, SealedDraft,
                                         DispatchProof, WorkingPaper };
std::string_view material_kind_name(MaterialKind kind);  // "TaskOutput", … (material ids)

// An entry needs a name to be kept, though the name may be empty. A size or type that cannot be
// used, such as size -1, becomes empty and does not drop the entry.
struct Attachment {
    std::string name;
    std::optional<std::uint64_t> size;
    std::optional<std::string> mime_type;
    bool operator==(const Attachment&) const = default;
};

struct SourceStatus {
    TableKind kind = TableKind::Projects;
    std::string table_name;
    ReadStatus status = ReadStatus::NotRead;
    std::optional<std::string> read_at;
    // Empty means the count is unknown and is written as null; 0 means the table was read and
    // holds no rows.
    std::optional<std::uint64_t> record_count;
    std::vector<std::string> missing_fields;
    std::optional<std::string> message;
    bool operator==(const SourceStatus&) const = default;
};
SourceStatus source_status_of(const SourceTableRead& table);

struct Material {
    // Built from table, record and kind, as in "Tasks:t1:TaskOutput". The kind is part of it so
    // that two materials taken from the same row stay apart.
    std::string id;
    std::string name;
    MaterialKind kind = MaterialKind::TaskOutput;
    // Often reached through links rather than read from the row: an archive linked from task t1
    // takes t1 as its task and t1's project as its own.
    std::vector<std::string> project_ids;
    std::vector<std::string> task_ids;
    // These are display strings. The dates among them may keep the source's spelling, for example
    // "2024-3-5" without zero padding, so comparing them as text does not give date order.
    std::optional<std::string> major_category, minor_category, file_source, archive_number, pre_archive_number,
        business_date, applied_at, archived_at;
    std::vector<Person> submitters;
    std::optional<std::string> archive_status, delivery_status, feedback_status;
    std::vector<Attachment> attachments;
    // An Attachment carries no link of its own, so from this record the file is reached through
    // `source.url`. The initializer serves code that builds a Material; the JSON field is not
    // marked `use_default`.
    std::string attachment_access = "openInSource";
    SourceRecord source;
    bool operator==(const Material&) const = default;
};

// The six key dates a project carries, in the order every view shows them.
inline constexpr std::string_view kProjectKeyDateLabels[] = {"法院受理日期",   "指定管理人日期", "发布破产受理公告日期",
                                                          "债权申报截止日", "一债会时间",     "程序终结日期"};

// A project holds one entry for each label even when the row lacks the cell, so index 3 is 债权申报截止日
// for any projected project.
struct KeyDate {
    std::string label;
    std::optional<std::string> value;
    std::optional<std::string> raw_value;
    bool operator==(const KeyDate&) const = default;
};

struct NextNode {
    std::string name;
    std::optional<std::string> date;
    // Set when the node is a task and empty when it is one of the project's key dates; this tells
    // the two apart.
    std::optional<std::string> task_id;
    bool operator==(const NextNode&) const = default;
};

struct Task {
    std::string id;
    std::string name;
    // May name several projects. Stays empty when 所属项目 is not a link field to the projects table:
    // the project is then not guessed from the text, and a warning says so.
    std::vector<std::string> project_ids;
    std::optional<std::string> category;
    std::vector<Person> owners;
    // Empty when the cell is missing or holds none of the four known words; a warning on the task
    // then asks the reader to check the source.
    std::optional<TaskStatus> source_status;
    std::optional<std::string> requirements, deadline_notes, start_date, planned_completion_date,
        actual_completion_date, progress_notes, reported_at;
    // Filled when 父记录 links back to the tasks table itself; a link to another table yields no
    // parents.
    std::vector<std::string> parent_task_ids;
    // Worked out against the snapshot's clock, so the flags of a stored snapshot describe the day
    // it was taken, not the day it is shown.
    std::vector<AttentionFlag> attention;
    SourceRecord source;
    // Order matters to whoever compares lists: state first, then the report time, then dates that
    // could not be read, then a faulty project link.
    std::vector<std::string> warnings;
    bool operator==(const Task&) const = default;
};

struct Project {
    std::string id;
    std::string name;
    std::optional<std::string> project_type, phase;
    std::vector<Person> owners;
    std::vector<KeyDate> key_dates;
    // Speaks for this project, not for the whole table. A project without tasks is Empty although
    // the table is Ready, a missing project link makes it Failed, and a forbidden table passes its
    // own status on.
    ReadStatus task_read_status = ReadStatus::NotRead;
    // Empty when the tasks cannot be matched to the project. A 0 there would claim that the
    // project has no tasks, which nobody could know.
    std::optional<std::uint64_t> readable_task_count, completed_task_count;
    std::optional<NextNode> next_node;
    bool working_paper_available = false;
    SourceRecord source;
    std::vector<std::string> warnings;
    bool operator==(const Project&) const = default;
};

struct ManagementSnapshot {
    // The last part of the Base's address, "tokA" for one ending in /base/tokA. Records that lack
    // the member still load and get an empty string.
    std::string base_token;
    std::string account_fingerprint;
    std::string identity_fingerprint;
    // The `now` of the projection in UTC, such as "2024-03-05T02:00:00+00:00", whereas the due
    // dates are judged by the Shanghai calendar day.
    std::string refreshed_at;
    std::string scope_label;
    // Holds one entry per table kind, including those that were not read, so a screen can explain
    // a gap instead of leaving it out.
    std::vector<SourceStatus> sources;
    std::vector<Project> projects;
    std::vector<Project> mirrored_projects;
    std::vector<Task> tasks;
    std::vector<Material> materials;
    // Empty when the requests table or its 归档情况 field is absent, and 0 when the table was read and
    // nothing is pending. Screens must keep the two apart.
    std::optional<std::uint64_t> archive_pending_count;
    std::vector<std::string> warnings;
    // Compares member by member, and lists also by order, so two snapshots with the same tasks in
    // a different order are unequal.
    bool operator==(const ManagementSnapshot&) const = default;
};

// Writes compact JSON with no blanks between tokens. Empty lists are written as [] rather than
// left out.
std::string management_snapshot_to_json(const ManagementSnapshot& snapshot);
// Refuses repeated members, trailing text, unknown enum words and counts that are not whole
// non-negative integers; even 1.0 fails. A member it does not know at the top level is ignored.
std::expected<ManagementSnapshot, core::JsonError> management_snapshot_from_json(std::string_view text);
// Takes an object with exactly the four known members, or an array of exactly four values in the
// order of the field list below.
std::expected<SourceRecord, core::JsonError> source_record_from_json(const Json& value);

// ---- cell readers ------------------------------------------------------------------------

// The cell of `field`, or nothing when the record is no object or lacks it.
const Json* record_cell(const Json& record, std::string_view field);
// Trims blanks including the full-width U+3000, and returns nothing when none is left. A list
// gives its strings and the `text` of its objects joined by "、"; numbers and empty parts are
// skipped. A null pointer reads as an absent cell.
std::optional<std::string> cell_text(const Json* cell);
// A text cell gives one person without an id. In a list only objects with a non-blank name count,
// so a bare string there is dropped.
std::vector<Person> cell_text_list(const Json* cell);
// Integers are milliseconds since 1970, read as a Shanghai day: 72,000,000 is 20:00 UTC and gives
// 1970-01-02. Text is a plain date or a timestamp with an offset; the result is zero-padded.
std::optional<std::string> cell_date_text(const Json& cell);
// Text that holds a valid date comes back trimmed but otherwise as written, unlike in
// `cell_date_text`. Integers become UTC timestamps with milliseconds only when these are not zero.
std::optional<std::string> cell_timestamp_text(const Json* cell);
// The type is looked up under `mime_type` first and then `mimeType`. A `mime_type` that is no
// string gives no type, even with a usable `mimeType` beside it.
std::vector<Attachment> cell_attachments(const Json& record, std::string_view field);
// Matches the whole word without trimming, so "已完成 " fails here. Pass it the result of
// `cell_text`, which removes the blank.
std::optional<TaskStatus> parse_bankruptcy_task_status(const std::optional<std::string>& text);
std::optional<std::string> record_date_text(const Json& record, std::string_view field);
// 项目负责人 goes before 负责人: when both cells are filled, the people of the second are not added.
std::vector<Person> record_responsible_list(const Json& record);
std::optional<std::string> missing_report_time_warning(bool has_verifiable_report_time);
// At most one warning about a task's state: none read, or completed without
// an actual completion date.
std::optional<std::string> task_status_warning(std::optional<TaskStatus> status, bool has_actual_completion_date);
std::optional<std::string> non_blank_text(std::string text);
// The result points into `table`, so the table must stay alive and its fields unchanged while the
// pointer is in use.
const FeishuTableField* find_table_field(const SourceTableRead& table, std::string_view name);
// Requires the field to be of type link and its target to match. The target may be stored as the
// other table's id or as its name, and both are accepted.
bool is_link_field_to(const SourceTableRead& table, std::string_view field, const SourceTableRead& target);
// Gives nothing unless the field passes `is_link_field_to`. Ids come back in cell order with
// repeats and empty strings kept, so callers that need a set must remove duplicates themselves.
std::vector<std::string> linked_record_ids(const Json& record, std::string_view field, const SourceTableRead& table,
                                           const SourceTableRead& target);

// The calendar date in Asia/Shanghai, YYYY-MM-DD.
std::string shanghai_date_text(core::SystemTime instant);

// ---- the local workbench's attention rules -----------------------------------------------

std::vector<AttentionFlag> task_attention_flags(const std::optional<std::string>& planned_completion_date,
                                                std::optional<TaskStatus> status, bool has_owners,
                                                bool has_progress_notes, std::optional<std::uint16_t> due_soon_days,
                                                core::SystemTime now);
// The installation's due-soon days when set and within 0–365.
std::expected<std::optional<std::uint16_t>, std::string> load_due_soon_days(db::Pool& pool,
                                                                            const std::string& installation_id);

// ---- projection --------------------------------------------------------------------------

SourceTableRead not_read_table(TableKind kind, std::string table_name);
// `projects` is needed to check that 所属项目 really points at that table; `base_url` is the stem of
// the task's source link, to which the table and record ids are added.
Task task_from_row(const SourceTableRead& tasks, const SourceTableRead& projects, const Json& row,
                   const std::string& base_url, std::optional<std::uint16_t> due_soon_days, core::SystemTime now);
// The tasks of each project id, in task order, each task once per project.
std::unordered_map<std::string, std::vector<const Task*>> tasks_by_project(const std::vector<Task>& task_list);
// `task_index` comes from `tasks_by_project` and holds pointers, so the task list behind it must
// not grow or go away before this returns. The project's own 任务表 links are compared with it as
// sets, and a difference adds a warning.
Project project_from_row(const SourceTableRead& projects, const SourceTableRead& tasks,
                         const std::unordered_map<std::string, std::vector<const Task*>>& task_index,
                         const Json& row, const std::string& base_url, core::SystemTime now);
// An open task counts even when its date is past, but a past key date does not, while one that
// falls today still does. With an open task planned for 1 March and a key date on 5 March, the
// task wins. A suspended task is passed over.
std::optional<NextNode> next_node_for_project(const std::vector<const Task*>& tasks,
                                              const std::vector<KeyDate>& key_dates, core::SystemTime now);
// `tables` may lack some kinds; those appear as not read. One `now` serves all date rules, so a
// run that crosses midnight cannot judge two rows by different days.
ManagementSnapshot project_bankruptcy_base_tables(const Connection& connection, const std::string& base_url,
                                                  const std::string& account_fingerprint,
                                                  const std::string& identity_fingerprint,
                                                  const std::vector<SourceTableRead>& tables, core::SystemTime now,
                                                  std::optional<std::uint16_t> due_soon_days);

}  // namespace qm::bankruptcy

namespace qm::core {

// Shortens the names in the tables below and is undefined at the end, so it does not leak into
// files that include this header.
#define QM_BK bankruptcy

// These specializations must be visible before the first use of the codec with their types, which
// is why they sit beside the types. Names match exactly: "notread" is refused.
template <>
struct JsonEnum<QM_BK::ReadStatus> {
    static constexpr JsonVariant variants[] = {{QM_BK::ReadStatus::NotRead, "notRead"},
                                               {QM_BK::ReadStatus::Ready, "ready"},
                                               {QM_BK::ReadStatus::Empty, "empty"},
                                               {QM_BK::ReadStatus::Forbidden, "forbidden"},
                                               {QM_BK::ReadStatus::Failed, "failed"}};
};
// The words are the ones the Feishu table uses, not English keys, and they are also what stored
// snapshots hold. Changing one makes older snapshots unreadable.
template <>
struct JsonEnum<QM_BK::TaskStatus> {
    static constexpr JsonVariant variants[] = {{QM_BK::TaskStatus::NotStarted, "未开始"},
                                               {QM_BK::TaskStatus::InProgress, "办理中"},
                                               {QM_BK::TaskStatus::Completed, "已完成"},
                                               {QM_BK::TaskStatus::Suspended, "挂起"}};
};
template <>
struct JsonEnum<QM_BK::AttentionFlag> {
    static constexpr JsonVariant variants[] = {{QM_BK::AttentionFlag::Overdue, "overdue"},
                                               {QM_BK::AttentionFlag::DueSoon, "dueSoon"},
                                               {QM_BK::AttentionFlag::Suspended, "suspended"},
                                               {QM_BK::AttentionFlag::MissingOwner, "missingOwner"},
                                               {QM_BK::AttentionFlag::ArrangementUnverified, "arrangementUnverified"},
                                               {QM_BK::AttentionFlag::MissingReportTime, "missingReportTime"}};
};
template <>
struct JsonEnum<QM_BK::MaterialKind> {
    static constexpr JsonVariant variants[] = {{QM_BK::MaterialKind::TaskOutput, "taskOutput"},
                                               {QM_BK::MaterialKind::TaskReference, "taskReference"},
                                               {QM_BK::MaterialKind::Archive, "archive"},
                                               {QM_BK::MaterialKind::ArchiveRequest, "archiveRequest"},
                                               {QM_BK::MaterialKind::FinalDraft, "finalDraft"},
                                               {QM_BK::MaterialKind::SealedDraft, "sealedDraft"},
                                               {QM_BK::MaterialKind::DispatchProof, "dispatchProof"},
                                               {QM_BK::MaterialKind::WorkingPaper, "workingPaper"}};
};

template <>
struct JsonRecord<QM_BK::Person> {
    static constexpr std::string_view name = "Person";
    static constexpr JsonFieldInfo fields[] = {json_field<&QM_BK::Person::id>("id"),
                                               json_field<&QM_BK::Person::name>("name")};
};
template <>
struct JsonRecord<QM_BK::SourceRecord> {
    static constexpr std::string_view name = "SourceRecord";
    // Stricter than the other records here, which ignore members they do not know: an additional
    // key in a source record makes the whole decode fail.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // The order is part of the format, because the array form assigns its four values by position.
    static constexpr JsonFieldInfo fields[] = {json_field<&QM_BK::SourceRecord::table_kind>("tableKind"),
                                               json_field<&QM_BK::SourceRecord::table_id>("tableId"),
                                               json_field<&QM_BK::SourceRecord::record_id>("recordId"),
                                               json_field<&QM_BK::SourceRecord::url>("url")};
};
template <>
struct JsonRecord<QM_BK::Attachment> {
    static constexpr std::string_view name = "Attachment";
    static constexpr JsonFieldInfo fields[] = {json_field<&QM_BK::Attachment::name>("name"),
                                               json_field<&QM_BK::Attachment::size>("size"),
                                               json_field<&QM_BK::Attachment::mime_type>("mimeType")};
};
template <>
struct JsonRecord<QM_BK::SourceStatus> {
    static constexpr std::string_view name = "SourceStatus";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::SourceStatus::kind>("kind"),
        json_field<&QM_BK::SourceStatus::table_name>("tableName"),
        json_field<&QM_BK::SourceStatus::status>("status"),
        json_field<&QM_BK::SourceStatus::read_at>("readAt"),
        json_field<&QM_BK::SourceStatus::record_count>("recordCount"),
        json_field<&QM_BK::SourceStatus::missing_fields>("missingFields"),
        json_field<&QM_BK::SourceStatus::message>("message")};
};
template <>
struct JsonRecord<QM_BK::Material> {
    static constexpr std::string_view name = "Material";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::Material::id>("id"),
        json_field<&QM_BK::Material::name>("name"),
        json_field<&QM_BK::Material::kind>("kind"),
        json_field<&QM_BK::Material::project_ids>("projectIds"),
        json_field<&QM_BK::Material::task_ids>("taskIds"),
        json_field<&QM_BK::Material::major_category>("majorCategory"),
        json_field<&QM_BK::Material::minor_category>("minorCategory"),
        json_field<&QM_BK::Material::file_source>("fileSource"),
        json_field<&QM_BK::Material::archive_number>("archiveNumber"),
        json_field<&QM_BK::Material::pre_archive_number>("preArchiveNumber"),
        json_field<&QM_BK::Material::business_date>("businessDate"),
        json_field<&QM_BK::Material::applied_at>("appliedAt"),
        json_field<&QM_BK::Material::archived_at>("archivedAt"),
        json_field<&QM_BK::Material::submitters>("submitters"),
        json_field<&QM_BK::Material::archive_status>("archiveStatus"),
        json_field<&QM_BK::Material::delivery_status>("deliveryStatus"),
        json_field<&QM_BK::Material::feedback_status>("feedbackStatus"),
        json_field<&QM_BK::Material::attachments>("attachments"),
        json_field<&QM_BK::Material::attachment_access>("attachmentAccess"),
        json_field<&QM_BK::Material::source>("source")};
};
template <>
struct JsonRecord<QM_BK::KeyDate> {
    static constexpr std::string_view name = "KeyDate";
    static constexpr JsonFieldInfo fields[] = {json_field<&QM_BK::KeyDate::label>("label"),
                                               json_field<&QM_BK::KeyDate::value>("value"),
                                               json_field<&QM_BK::KeyDate::raw_value>("rawValue")};
};
template <>
struct JsonRecord<QM_BK::NextNode> {
    static constexpr std::string_view name = "NextNode";
    static constexpr JsonFieldInfo fields[] = {json_field<&QM_BK::NextNode::name>("name"),
                                               json_field<&QM_BK::NextNode::date>("date"),
                                               json_field<&QM_BK::NextNode::task_id>("taskId")};
};
template <>
struct JsonRecord<QM_BK::Task> {
    static constexpr std::string_view name = "Task";
    // The `std::optional` members accept null, so a task whose status was not recognised survives
    // being written and read back.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::Task::id>("id"),
        json_field<&QM_BK::Task::name>("name"),
        json_field<&QM_BK::Task::project_ids>("projectIds"),
        json_field<&QM_BK::Task::category>("category"),
        json_field<&QM_BK::Task::owners>("owners"),
        json_field<&QM_BK::Task::source_status>("sourceStatus"),
        json_field<&QM_BK::Task::requirements>("requirements"),
        json_field<&QM_BK::Task::deadline_notes>("deadlineNotes"),
        json_field<&QM_BK::Task::start_date>("startDate"),
        json_field<&QM_BK::Task::planned_completion_date>("plannedCompletionDate"),
        json_field<&QM_BK::Task::actual_completion_date>("actualCompletionDate"),
        json_field<&QM_BK::Task::progress_notes>("progressNotes"),
        json_field<&QM_BK::Task::reported_at>("reportedAt"),
        json_field<&QM_BK::Task::parent_task_ids>("parentTaskIds"),
        json_field<&QM_BK::Task::attention>("attention"),
        json_field<&QM_BK::Task::source>("source"),
        json_field<&QM_BK::Task::warnings>("warnings")};
};
template <>
struct JsonRecord<QM_BK::Project> {
    static constexpr std::string_view name = "Project";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::Project::id>("id"),
        json_field<&QM_BK::Project::name>("name"),
        json_field<&QM_BK::Project::project_type>("projectType"),
        json_field<&QM_BK::Project::phase>("phase"),
        json_field<&QM_BK::Project::owners>("owners"),
        json_field<&QM_BK::Project::key_dates>("keyDates"),
        json_field<&QM_BK::Project::task_read_status>("taskReadStatus"),
        json_field<&QM_BK::Project::readable_task_count>("readableTaskCount"),
        json_field<&QM_BK::Project::completed_task_count>("completedTaskCount"),
        json_field<&QM_BK::Project::next_node>("nextNode"),
        json_field<&QM_BK::Project::working_paper_available>("workingPaperAvailable"),
        json_field<&QM_BK::Project::source>("source"),
        json_field<&QM_BK::Project::warnings>("warnings")};
};
template <>
struct JsonRecord<QM_BK::ManagementSnapshot> {
    static constexpr std::string_view name = "ManagementSnapshot";
    // Only `baseToken` and `mirroredProjects` may be missing without being optional in type; they
    // fall back to an empty string and an empty list. Leaving out another plain member, such as
    // `scopeLabel`, is an error.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&QM_BK::ManagementSnapshot::base_token>("baseToken", {.use_default = true}),
        json_field<&QM_BK::ManagementSnapshot::account_fingerprint>("accountFingerprint"),
        json_field<&QM_BK::ManagementSnapshot::identity_fingerprint>("identityFingerprint"),
        json_field<&QM_BK::ManagementSnapshot::refreshed_at>("refreshedAt"),
        json_field<&QM_BK::ManagementSnapshot::scope_label>("scopeLabel"),
        json_field<&QM_BK::ManagementSnapshot::sources>("sources"),
        json_field<&QM_BK::ManagementSnapshot::projects>("projects"),
        json_field<&QM_BK::ManagementSnapshot::mirrored_projects>("mirroredProjects", {.use_default = true}),
        json_field<&QM_BK::ManagementSnapshot::tasks>("tasks"),
        json_field<&QM_BK::ManagementSnapshot::materials>("materials"),
        json_field<&QM_BK::ManagementSnapshot::archive_pending_count>("archivePendingCount"),
        json_field<&QM_BK::ManagementSnapshot::warnings>("warnings")};
};

#undef QM_BK

}  // namespace qm::core
