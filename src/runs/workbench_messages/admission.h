// Whether a typed workbench message fits the rows it names, as they are now:
// the workspace and its case, the quoted documents, materials and
// attachments, the one execution principal, the session, its conversation
// and its latest run. The admission only reads; it runs inside the send's
// write transaction, twice for each message. The file checks of quoted
// materials run before that transaction and are handed in.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runs/workbench_messages/enforcement_gate.h"
#include "foundation/db/connection.h"
#include "foundation/db/pool.h"
#include "runs/workbench_messages/workbench_messages.h"

namespace qm::workbench_messages {

// ---------------------------------------------------------------- quoted materials

enum class MaterialFreshness { fresh, original_changed_or_unreadable, folder_unreadable };

struct QuotedMaterialVerdict {
    std::string display_name;
    MaterialFreshness freshness = MaterialFreshness::fresh;
};
// A verdict, or the material-access failure text ("case_material_access_…").
using QuotedMaterialCheck = std::expected<QuotedMaterialVerdict, std::string>;
// Material id → its check, made before the send's transaction opens.
using QuotedMaterialStates = std::map<std::string, QuotedMaterialCheck>;

// Finds the material in the case's current inventory and checks that its
// original is still there with the recorded size, file identity and
// modification time; a folder the last scan could not read gives the path
// the material was last seen at. Looks at files without reading them.
QuotedMaterialCheck check_quoted_material_current(db::Pool& pool, std::string_view data_space_id,
                                                  std::string_view case_id, std::string_view material_id);
// The same on the caller's connection (inside its transaction).
QuotedMaterialCheck check_quoted_material_current(db::Connection& conn, std::string_view data_space_id,
                                                  std::string_view case_id, std::string_view material_id);

// The newest observed relative path of a linked material, "材料" when none
// was observed, none when the material is not linked to the case; a failed
// read is "case_material_access_scope_query_failed".
std::expected<std::optional<std::string>, std::string> latest_material_relative_path(db::Connection& conn,
                                                                                     std::string_view data_space_id,
                                                                                     std::string_view case_id,
                                                                                     std::string_view material_id);

// The checks of every case material the message quotes (its references,
// then the selected material), for a case workspace; empty otherwise or
// when the workspace cannot be read (the admission then checks itself).
QuotedMaterialStates check_quoted_materials(db::Pool& pool, std::string_view data_space_id,
                                            const WorkbenchMessageInput& input);

// The outcome code of a material-access failure, logging a freshness failure.
std::string material_access_failure_code(std::string_view failure);
// Whether the failure is that of an original whose path leaves the case's material root.
bool names_outside_material_root(std::string_view failure);
// "workbench_message_scope_rejected" for a name that may not be quoted.
std::optional<std::string> validate_reference_display_name(std::string_view name);
// Adds the note of a material that is not fresh, once per material id.
void record_unreadable_material(std::vector<UnreadableQuotedMaterial>& notes, std::string_view material_id,
                                std::string_view name, MaterialFreshness freshness);
// The sentence an accepted message carries when a quoted material is stale.
std::optional<std::string> stale_reference_notice(const std::vector<UnreadableQuotedMaterial>& notes);

// ---------------------------------------------------------------- case gates

// Whether a workspace row is the lawyer's own workspace of one case, the
// only kind whose messages may carry a quick action.
bool is_case_message_workspace(std::string_view scope_kind, std::string_view purpose, bool has_case, bool has_series);

// Whether the conversation is a hearing's assistant conversation.
std::expected<bool, db::DbError> is_hearing_assistant_conversation(db::Connection& conn,
                                                                   std::string_view data_space_id,
                                                                   std::string_view conversation_id);

// ---------------------------------------------------------------- the admission

struct MessageAdmission {
    enum class Kind { Admitted, Rejected, Failed };
    Kind kind = Kind::Failed;
    std::string code;           // rejected only
    WorkbenchTurnRequest turn;  // admitted only; carries the principal id
};

// Whether the lawyer's named subject of a governed person lookup is among
// the case's lookup candidates (the opposing side of the case). The
// candidate list lives above this module: the program installs its reader
// at start-up; without one no name matches. A read failure counts as no.
using GovernedLookupSubjectCheck =
    std::function<bool(std::string_view data_space_id, std::string_view case_id, std::string_view trimmed_name)>;
void set_governed_lookup_subject_check(GovernedLookupSubjectCheck check);

// The run state that keeps a session busy: present and not final.
bool run_state_is_busy(const std::optional<std::string>& state);

// The admission of one message on the caller's open transaction; every
// read, the inventory matches of quoted materials too, goes through it.
// `remote_chat`: the message comes from the phone's chat tied to the
// conversation, which may then be that chat's system conversation.
MessageAdmission admit_workbench_message(db::Connection& conn, std::string_view data_space_id,
                                         const WorkbenchMessageInput& input, const std::optional<AnswerContext>& answer,
                                         const QuotedMaterialStates& quoted, bool remote_chat = false);

}  // namespace qm::workbench_messages
