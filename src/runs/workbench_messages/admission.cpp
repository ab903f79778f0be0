// The admission of a workbench message: its own shape first, then, in the
// order that gives the lawyer the most useful refusal first, the rows it
// names. Every read is limited to the data space.
#include "runs/workbench_messages/admission.h"

#include <mutex>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "foundation/base/diagnostic_log.h"
#include "case/case_detail/case_detail.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "case/material_access/material_access.h"
#include "models/promptvault/scenario_contract.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::workbench_messages {
namespace {

// Both limits apply to the trimmed content. The byte limit is four times the character limit, and
// a UTF-8 scalar takes at most four bytes, so valid text that fits the first also fits the second.
constexpr std::size_t kMaxContentChars = 32'768, kMaxContentBytes = 131'072;
// The general refusal code: a workspace, case, page, item or session that does not fit the message
// gets it, without saying which of them was wrong.
constexpr std::string_view kScope = "workbench_message_scope_rejected";
// Used when an id the message names has no usable row or link behind it.
constexpr std::string_view kMissing = "workbench_message_reference_missing";

using Row = std::vector<std::optional<std::string>>;

// One row of a query, none when it has no row.
template <class... Args>
std::expected<std::optional<Row>, db::DbError> row_of(db::Connection& conn, std::string_view sql, const Args&... args) {
    // Callers must keep three outcomes apart: an error means the database failed, an empty
    // optional means no row matched, and a Row holds the first row only. Any further rows are not
    // read.
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    int i = 1;
    // The fold binds from left to right, so the first argument becomes ?1, the second ?2 and so
    // on. After one bind fails the rest are skipped and that first error is kept.
    std::expected<void, db::DbError> bound;
    ((bound = bound ? st->bind(i++, args) : bound), ...);
    if (!bound) return std::unexpected(bound.error());
    auto step = st->step();
    if (!step) return std::unexpected(step.error());
    if (!*step) return std::optional<Row>();
    Row out;
    // Every column is taken as optional text, numbers included. That is why callers convert
    // revisions with stoll, compare an EXISTS result with "1", and test a nullable column such as
    // archived_at simply for presence.
    for (int c = 0; c < st->column_count(); ++c) out.push_back(st->column_optional_text(c));
    return std::optional(std::move(out));
}

// The turn stays empty in a refusal; only the code carries meaning.
MessageAdmission rejected(std::string_view code) { return {MessageAdmission::Kind::Rejected, std::string(code), {}}; }
// Returns the default-constructed admission, used where a database call failed, as opposed to a
// rule that said no.
MessageAdmission failed() { return {}; }

// Covers the C0 controls, DEL and the C1 range. Tab and newline are included, so names that
// contain them are refused too.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Tests decoded scalars, not bytes. The character 一 is encoded as E4 B8 80, and a test on bytes
// would take its last one for a C1 control.
bool has_control_char(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        auto step = core::decode_utf8_at(text, pos);
        if (is_control(step.scalar)) return true;
        pos += step.length;
    }
    return false;
}

// An absent id passes, because the callers use this for optional fields; a present one must be a
// UUID of at most 64 bytes.
bool id_ok(const std::optional<std::string>& id) { return !id || (id->size() <= 64 && core::is_uuid(*id)); }

std::string_view freshness_kind_name(UnreadableQuotedMaterial::Kind kind) {
    return kind == UnreadableQuotedMaterial::Kind::folder_unreadable ? "folder_unreadable"
                                                                     : "original_changed_or_unreadable";
}

// The verdict the admission takes from a file check made before it.
std::expected<QuotedMaterialVerdict, std::string> material_check_to_admission(const QuotedMaterialCheck& check) {
    // Only the error is translated, from free text to a rejection code. A verdict that is not
    // fresh passes through as a success, and the caller records it as a note.
    if (!check) return std::unexpected(material_access_failure_code(check.error()));
    return *check;
}

// A quoted case material: one checked before the transaction is only
// matched again against the current inventory; any other is checked here.
std::expected<QuotedMaterialVerdict, std::string> check_quoted_case_material(db::Connection& conn,
                                                                            std::string_view space,
                                                                            std::string_view case_id,
                                                                            const std::string& material_id,
                                                                            const QuotedMaterialStates& quoted) {
    // The map comes from check_quoted_materials and may lack the id, or be empty, when that
    // earlier pass could not run. The check is then made on this connection.
    auto entry = quoted.find(material_id);
    if (entry == quoted.end())
        return material_check_to_admission(check_quoted_material_current(conn, space, case_id, material_id));
    const material_access::MaterialReference ref{std::string(case_id), std::nullopt, material_id, std::nullopt};
    // The link between case and material may have changed since the files were checked, so it is
    // matched again here even when the earlier check succeeded.
    auto record = material_access::match_material_in_current_inventory(conn, space, ref);
    if (!record) {
        if (!material_access::is_inventory_failure(record.error()))
            return std::unexpected(material_access_failure_code(record.error()));
        // The folder cannot be read, but the material is still linked.
        auto path = latest_material_relative_path(conn, space, case_id, material_id);
        // Three outcomes: a failed lookup becomes a rejection code, no recorded path means the
        // material is not linked, and a path serves as the display name of a material marked
        // folder_unreadable, which is still admitted.
        if (!path) return std::unexpected(material_access_failure_code(path.error()));
        if (!*path) return std::unexpected(std::string(kMissing));
        return QuotedMaterialVerdict{**path, MaterialFreshness::folder_unreadable};
    }
    QuotedMaterialVerdict v;
    // The name comes from the current inventory, not from the earlier check. The relative path is
    // preferred because it also tells apart files of the same name in different folders.
    v.display_name = record->display_relative_path.empty() ? record->display_file_name : record->display_relative_path;
    if (entry->second) {
        v.freshness = entry->second->freshness;
    } else if (names_outside_material_root(entry->second.error())) {
        // A path outside the material root is a refusal and never just an unreadable note, so it
        // is tested on the raw error text kept in the map.
        return std::unexpected(std::string(kScope));
    }
    return v;
}

}  // namespace

// ---------------------------------------------------------------- the message's own shape

std::optional<std::string> validate_workbench_message_input(const WorkbenchMessageInput& in) {
    // Returns nothing when the shape is acceptable, otherwise the rejection code. It reads no
    // rows, so admit_workbench_message can run it before any query. Most of the rules concern
    // which fields may appear together; whether the ids exist is left to the later steps.
    const std::optional<std::string> bad = std::string("workbench_message_input_rejected");
    // Ten items at most, which also bounds the duplicate search below and the file checks made for
    // each item.
    if (in.referenced_item_ids.size() > 10) return bad;
    if (!core::is_uuid(in.workspace_id) || !core::is_uuid(in.session_id) || !core::is_uuid(in.request_id)) return bad;
    if (!id_ok(in.editing_target_id) || !id_ok(in.selected_material_id)) return bad;
    if (in.inline_quote && !id_ok(in.inline_quote->document_id)) return bad;
    // A workspace revision counts from 1 while a session revision may be 0. The defaults used
    // later for a missing revision, 0 and -1, lie just below these limits and so can never match.
    if (in.expected_workspace_revision < 1 || in.expected_session_revision < 0) return bad;
    for (std::size_t i = 0; i < in.referenced_item_ids.size(); ++i) {
        const auto& id = in.referenced_item_ids[i];
        // The search covers only the items before this one, so an id is refused at its second
        // appearance. With the ids A, B, A the third finds the first and the message is rejected.
        const auto before = in.referenced_item_ids.begin() + static_cast<long>(i);
        if (!id_ok(id) || std::find(in.referenced_item_ids.begin(), before, id) != before) return bad;
    }
    if (in.governed_subject_name) {
        // A name that is present but blank is refused instead of being treated as absent. The
        // limit of 80 counts characters, so a Chinese name gets the same room as a Latin one.
        const auto name = core::trim_unicode_whitespace(*in.governed_subject_name);
        if (name.empty() || core::count_scalars(name) > 80) return bad;
    }
    const std::string_view content = core::trim_unicode_whitespace(in.content);
    // Length has its own code, unlike the other shape errors. Whitespace around the text does not
    // count towards either limit.
    if (core::count_scalars(content) > kMaxContentChars || content.size() > kMaxContentBytes)
        return std::string("workbench_message_input_too_long");
    const bool blank = content.empty();
    if (!in.diligence_section_task) {
        // Without a section task, typed text and a quick action exclude each other. A blank
        // message needs a quick action or a governed action to mean anything, and the quick action
        // must be one that is sent blank and not as a reply to a question.
        if (!blank && in.quick_action) return bad;
        if (blank) {
            if (!in.quick_action && !in.governed_action) return bad;
            if (in.quick_action && (!quick_action_sent_blank(*in.quick_action) || in.ask_user_reply)) return bad;
        }
    } else {
        const auto& task = *in.diligence_section_task;
        // A section task must come with typed text and cannot be combined with a quote, an action
        // or a reply.
        if (blank || in.inline_quote || in.quick_action || in.governed_action || in.ask_user_reply) return bad;
        // The section key is matched against the report template where a
        // diligence project's own agent takes the task.
        if (core::trim_unicode_whitespace(task.node_key).empty() || task.node_key.size() > 128) return bad;
    }
    // The subject name only qualifies a governed action. Which of those actions accepts it is
    // decided further down.
    if (in.governed_subject_name && !in.governed_action) return bad;
    if (in.inline_quote) {
        const auto text = core::trim_unicode_whitespace(in.inline_quote->text);
        // The trimmed quote may hold 4000 characters. In valid UTF-8 that is at most 16,000 bytes,
        // so the character limit is reached before the byte limit.
        if (text.empty() || text.size() > 16'384 || core::count_scalars(text) > 4000) return bad;
        // A quote must come from the document being edited: the editing target is required and has
        // to carry the same id.
        if (!in.editing_target_id || *in.editing_target_id != in.inline_quote->document_id) return bad;
        if (in.quick_action || in.governed_action || in.selected_material_id || in.ask_user_reply) return bad;
    }
    if (!in.referenced_item_ids.empty() && (in.quick_action || in.ask_user_reply)) return bad;
    if (!in.execution_report_correction) {
        if (in.governed_action) {
            // An absent page context is also unequal to execution_leads, so a governed action
            // needs that page to be stated explicitly.
            if (!in.referenced_item_ids.empty() || in.editing_target_id || in.selected_material_id || in.quick_action ||
                in.page_context != CaseDetailPageContext::execution_leads)
                return bad;
            // Continuing the research is a reply to a question and may carry text. The other
            // governed actions start something, so they must come blank and not as a reply, and
            // only the person lookup may name a subject.
            if (*in.governed_action == WorkbenchGovernedAction::execution_lead_research_continue) {
                if (in.governed_subject_name || !in.ask_user_reply) return bad;
            } else {
                if (in.ask_user_reply || !blank) return bad;
                if (in.governed_subject_name &&
                    *in.governed_action != WorkbenchGovernedAction::enforcement_person_lookup_start)
                    return bad;
            }
        }
        return std::nullopt;
    }
    // A correction needs typed text on the execution report page and excludes the other ways of
    // asking for work. This list also refuses governed actions, which is why the block above can
    // be skipped for corrections.
    const auto& target = *in.execution_report_correction;
    if (in.page_context != CaseDetailPageContext::execution_report || in.quick_action || blank ||
        in.execution_report_kind || !in.referenced_item_ids.empty() || in.ask_user_reply || in.governed_action ||
        in.inline_quote || in.selected_material_id || in.diligence_section_task)
        return bad;
    // The correction must point at a document whose revision is at least 2 and whose version is at
    // least 1. The update time is treated as opaque text here: only its presence and its size are
    // checked.
    if (!core::is_uuid(target.document_id) || target.revision < 2 || target.document_version < 1 ||
        target.updated_at.empty() || target.updated_at.size() > 80)
        return bad;
    return std::nullopt;
}

// ---------------------------------------------------------------- quoted materials

namespace {

// The access layer's failures reach the admission as text, some from other
// layers (the inventory, the source views), with the code at the start or
// inside a longer sentence; the outcome is chosen by the words they hold.
constexpr std::string_view kChangedOrUnreadableWords[] = {
    material_access::kStaleCode, "material_access_stale", material_access::kSourceUnavailableCode};
// Compared as plain, case-sensitive substrings, so a change of wording in the layer that produces
// these texts changes the outcome here.
constexpr std::string_view kMissingReferenceWords[] = {"不属于", "identity is missing", "not_ready"};

// The array is taken by reference so that its length is deduced, which lets lists of different
// sizes share one function.
template <size_t N>
bool holds_any(std::string_view text, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

// The order of the tests decides a text that holds several markers. One with both the stale code
// and "not_ready" is caught by the first test and gives the scope code, not the missing one. The
// first two groups return the same code and differ only in the log line; text that is not
// recognised also ends as a scope rejection.
std::string material_access_failure_code(std::string_view failure) {
    if (holds_any(failure, kChangedOrUnreadableWords)) {
        base::append_diagnostic_log_line(
            "[workbench-message] freshness error reached rejection gate kind=original_changed_or_unreadable");
        return std::string(kScope);
    }
    if (failure.find(material_access::kRootUnavailableCode) != std::string_view::npos ||
        material_access::is_inventory_failure(failure)) {
        base::append_diagnostic_log_line("[workbench-message] freshness error reached rejection gate kind=folder_unreadable");
        return std::string(kScope);
    }
    if (holds_any(failure, kMissingReferenceWords)) return std::string(kMissing);
    return std::string(kScope);
}

bool names_outside_material_root(std::string_view failure) {
    return material_access::is_outside_material_root(failure);
}

// Returns a code when the name must be refused and nothing when it may be used. The name can be a
// relative path, so the whole is checked first for blankness, length and control characters, and
// then each part between slashes or backslashes.
std::optional<std::string> validate_reference_display_name(std::string_view name) {
    const std::optional<std::string> bad = std::string(kScope);
    if (core::trim_unicode_whitespace(name).empty() || core::count_scalars(name) > 1024 || has_control_char(name))
        return bad;
    // Kept in lower case because each part is lowered before the comparison.
    static constexpr std::array<std::string_view, 5> kSystemNames = {".ds_store", "thumbs.db", ".localized",
                                                                     "__macosx", "desktop.ini"};
    std::size_t start = 0;
    while (start <= name.size()) {
        // With no further separator the end becomes the size, and the next start lies past it,
        // which ends the loop. In "证据/.DS_Store" the first part covers bytes 0 to 6 and the second
        // starts at 7; lowered to ".ds_store", it is refused.
        const std::size_t end = std::min(name.find_first_of("/\\", start), name.size());
        std::string part(name.substr(start, end - start));
        // These prefixes mark sidecar and lock files that systems and office programs leave beside
        // the real document.
        if (part.starts_with("._") || part.starts_with("~$")) return bad;
        // Lowers ASCII letters only. Bytes of multi-byte characters are left unchanged, so Chinese
        // names are compared as they stand.
        std::transform(part.begin(), part.end(), part.begin(),
                       [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
        if (std::find(kSystemNames.begin(), kSystemNames.end(), part) != kSystemNames.end()) return bad;
        // Steps over the separator. A doubled or trailing slash yields an empty part, which
        // matches nothing and passes.
        start = end + 1;
    }
    return std::nullopt;
}

void record_unreadable_material(std::vector<UnreadableQuotedMaterial>& notes, std::string_view material_id,
                                std::string_view name, MaterialFreshness freshness) {
    // Notes exist only for materials that could not be confirmed as current, so an empty list
    // means there is nothing to report.
    if (freshness == MaterialFreshness::fresh) return;
    // The first note for a material wins. The same id can arrive both as a referenced item and as
    // the selected material, and it should appear once.
    for (const auto& n : notes)
        if (n.material_id == material_id) return;
    const auto kind = freshness == MaterialFreshness::folder_unreadable
                          ? UnreadableQuotedMaterial::Kind::folder_unreadable
                          : UnreadableQuotedMaterial::Kind::original_changed_or_unreadable;
    // The log line gives only the kind; the file name and the id go into the note, not into the
    // log.
    base::append_diagnostic_log_line(fmt::format("[workbench-message] reference_freshness kind={}", freshness_kind_name(kind)));
    notes.push_back({std::string(material_id), std::string(name), kind});
}

// A changed or missing original takes precedence over an unreadable folder, whatever the order of
// the notes. With one note of each kind, the lawyer is told about the changed original.
std::optional<std::string> stale_reference_notice(const std::vector<UnreadableQuotedMaterial>& notes) {
    using K = UnreadableQuotedMaterial::Kind;
    if (std::any_of(notes.begin(), notes.end(), [](const auto& n) { return n.kind == K::original_changed_or_unreadable; }))
        return std::string("引用的材料原件已被改动或移走，请到材料页重新扫描后再引用");
    if (!notes.empty()) return std::string("材料文件夹当前读不到，请到材料页重新扫描后再引用");
    return std::nullopt;
}

namespace {

// One body serves both a pool and an open connection, so the two public overloads cannot drift
// apart in how they judge a file.
template <typename Source>
QuotedMaterialCheck quoted_material_check_on(Source& source, std::string_view space, std::string_view case_id,
                                             std::string_view material_id) {
    using A = material_access::MaterialOriginalAvailability;
    auto checked = material_access::check_material_original_availability(source, space, case_id, material_id);
    // The raw text is passed on untranslated, because names_outside_material_root has to inspect
    // it later, before it is reduced to a code.
    if (!checked) return std::unexpected(checked.error());
    QuotedMaterialVerdict v;
    v.display_name = checked->display_relative_path;
    // Whatever is neither available nor changed or missing counts as an unreadable folder.
    v.freshness = checked->availability == A::available            ? MaterialFreshness::fresh
                  : checked->availability == A::changed_or_missing ? MaterialFreshness::original_changed_or_unreadable
                                                                   : MaterialFreshness::folder_unreadable;
    return v;
}

}  // namespace

// This overload serves the pass that runs before the admission; the one below works on the
// connection the admission already holds.
QuotedMaterialCheck check_quoted_material_current(db::Pool& pool, std::string_view space, std::string_view case_id,
                                                  std::string_view material_id) {
    return quoted_material_check_on(pool, space, case_id, material_id);
}

QuotedMaterialCheck check_quoted_material_current(db::Connection& conn, std::string_view space,
                                                  std::string_view case_id, std::string_view material_id) {
    return quoted_material_check_on(conn, space, case_id, material_id);
}

// Gives the path last recorded for the link without needing the folder, which lets an unreadable
// material still be shown by name.
std::expected<std::optional<std::string>, std::string> latest_material_relative_path(db::Connection& conn,
                                                                                     std::string_view space,
                                                                                     std::string_view case_id,
                                                                                     std::string_view material_id) {
    return material_access::last_observed_link_path(conn, space, case_id, material_id);
}

// Prepares the file checks ahead of the admission. It reports no failure of its own: if the
// workspace or its documents cannot be read, the map comes back empty and
// check_quoted_case_material makes the checks later. A failed check of a single material is kept
// in the map as an error.
QuotedMaterialStates check_quoted_materials(db::Pool& pool, std::string_view space, const WorkbenchMessageInput& input) {
    QuotedMaterialStates out;
    std::vector<std::string> ids = input.referenced_item_ids;
    // The selected material joins the list only if it is not already quoted, so its file is
    // checked once.
    if (input.selected_material_id &&
        std::find(ids.begin(), ids.end(), *input.selected_material_id) == ids.end())
        ids.push_back(*input.selected_material_id);
    if (ids.empty()) return out;
    std::optional<std::string> case_id;
    {
        // The connection lives only inside this block. It is given back before the file checks
        // below, which draw on the pool themselves.
        auto conn = pool.acquire();
        if (!conn) return out;
        auto ws = row_of(conn->get(),
                         "SELECT case_id FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 "
                         "AND scope_kind = 'case' AND archived_at IS NULL",
                         input.workspace_id, space);
        // A missing, archived or non-case workspace has no case to check materials against, so
        // nothing is prepared.
        if (!ws || !*ws || !(**ws)[0]) return out;
        case_id = (**ws)[0];
        // Ids of the workspace's documents are not materials.
        std::vector<std::string> materials;
        for (const auto& id : ids) {
            auto doc = row_of(conn->get(),
                              "SELECT 1 FROM workbench_documents WHERE id = ?1 AND workspace_id = ?2 "
                              "AND data_space_id = ?3 AND archived_at IS NULL",
                              id, input.workspace_id, space);
            if (!doc) return {};
            // A document id is dropped unless it is also the selected material. The admission
            // treats the selected id as a material without first looking for a document, so its
            // check is still wanted.
            if (!*doc || id == input.selected_material_id) materials.push_back(id);
        }
        ids = std::move(materials);
    }
    for (const auto& id : ids) out.insert_or_assign(id, check_quoted_material_current(pool, space, *case_id, id));
    return out;
}

// ---------------------------------------------------------------- case gates

bool is_case_message_workspace(std::string_view scope_kind, std::string_view purpose, bool has_case, bool has_series) {
    // All four conditions are needed: a case workspace that also names a series, or one whose
    // purpose is not "user", is not treated as a case workspace.
    return purpose == "user" && scope_kind == "case" && has_case && !has_series;
}

// True only for a live user conversation that a hearing in the same data space names as its
// assistant. The admission uses the answer twice, for the quick actions and for the rule on the
// active conversation.
std::expected<bool, db::DbError> is_hearing_assistant_conversation(db::Connection& conn, std::string_view space,
                                                                   std::string_view conversation_id) {
    auto r = row_of(conn,
                    "SELECT EXISTS (SELECT 1 FROM hearing_sessions h JOIN workbench_conversations c "
                    "ON c.id = h.assistant_conversation_id AND c.data_space_id = h.data_space_id "
                    "WHERE h.data_space_id = ?1 AND h.assistant_conversation_id = ?2 AND c.purpose = 'user' "
                    "AND c.archived_at IS NULL)",
                    space, conversation_id);
    if (!r) return std::unexpected(r.error());
    // EXISTS yields one row holding 0 or 1, so "no" normally arrives as "0"; an absent row or
    // value is read the same way.
    return *r && (**r)[0].value_or("0") == "1";
}

// ---------------------------------------------------------------- the admission

bool run_state_is_busy(const std::optional<std::string>& state) {
    // Only the three finished states count as idle. No run at all is idle too, but any other text,
    // including an empty or new state, counts as busy.
    return state && *state != "completed" && *state != "failed" && *state != "cancelled";
}

namespace {
// Guards the slot below, which may be set while another thread is admitting a message.
std::mutex g_subject_check_mu;
GovernedLookupSubjectCheck& subject_check_slot() {
    // Built on first use and never destroyed, so the slot exists whenever it is asked for,
    // including while other static objects are being set up or torn down.
    static GovernedLookupSubjectCheck* slot = new GovernedLookupSubjectCheck();
    return *slot;
}
// Returns a copy, so the check itself runs after the lock is released. A slow check does not block
// others, and one that calls the setter does not deadlock.
GovernedLookupSubjectCheck governed_lookup_subject_check() {
    std::lock_guard g(g_subject_check_mu);
    return subject_check_slot();
}
}  // namespace

// Replaces the earlier check for later admissions. While none is set, or after an empty one is
// passed, a message that names a subject is refused.
void set_governed_lookup_subject_check(GovernedLookupSubjectCheck check) {
    std::lock_guard g(g_subject_check_mu);
    subject_check_slot() = std::move(check);
}

// Runs the numbered steps and stops at the first refusal. A broken rule returns rejected with its
// code, a failed query returns failed, and only the end returns an admitted turn. It issues reads
// only, so the outcome describes the rows as this connection sees them. An empty quoted map is
// allowed; it moves the file checks into this call.
MessageAdmission admit_workbench_message(db::Connection& conn, std::string_view space,
                                         const WorkbenchMessageInput& input, const std::optional<AnswerContext>& answer,
                                         const QuotedMaterialStates& quoted, bool remote_chat) {
    // 1. The message's own shape.
    if (auto code = validate_workbench_message_input(input)) return rejected(*code);

    // 2. The workspace.
    auto ws = row_of(conn,
                     "SELECT scope_kind, workspace_purpose, case_id, case_series_id, revision, archived_at "
                     "FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2",
                     input.workspace_id, space);
    if (!ws) return failed();
    // Column 5 is archived_at. An archived workspace is refused exactly like one that does not
    // exist or belongs to another data space.
    if (!*ws || (**ws)[5]) return rejected(kScope);
    const Row& w = **ws;
    const std::string scope = w[0].value_or(""), purpose = w[1].value_or("");
    const bool has_case = w[2].has_value(), has_series = w[3].has_value();
    // The three shapes exclude one another through scope_kind. Series and standalone workspaces
    // must not send a page context; for a case workspace, the page is judged together with the
    // action in step 3.
    const bool case_shape = is_case_message_workspace(scope, purpose, has_case, has_series);
    const bool series_shape = purpose == "user" && scope == "case_series" && !has_case && has_series && !input.page_context;
    const bool standalone_shape = (purpose == "user" || purpose == "skill_assistant") && scope == "standalone" &&
                                  !has_case && !has_series && !input.page_context;
    if (!case_shape && !series_shape && !standalone_shape) return rejected(kScope);
    // The sender states the revision it last saw, and any difference means the workspace has
    // changed since. With 7 stored, a message that expects 6 is stale.
    if (std::stoll(w[4].value_or("0")) != input.expected_workspace_revision)
        return rejected("workbench_message_revision_stale");
    if (!case_shape && input.quick_action) return rejected(kScope);

    // 3. The case and its scenario; 4. whether only attachments may be quoted.
    std::optional<int> scenario;
    // A user's standalone workspace may quote attachments only. A skill_assistant one does not get
    // the flag, though its references are still looked up among documents and attachments in step
    // 5.
    bool attachments_only = standalone_shape && purpose == "user";
    if (case_shape) {
        auto c = row_of(conn,
                        "SELECT matter_kind, scenario, primary_classification, archived_at FROM case_files "
                        "WHERE id = ?1 AND data_space_id = ?2",
                        *w[2], space);
        if (!c) return failed();
        if (!*c) return rejected(kScope);
        const Row& cr = **c;
        // A trashed case has its own code, so it can be told apart from one that was not found.
        if (cr[3]) return rejected("workbench_message_case_trashed");
        auto resolved = promptvault::resolve_workbench_scenario(cr[0], cr[1]);
        if (!resolved) return rejected(kScope);
        scenario = static_cast<int>(*resolved);
        // Refused before the page and action rules, so none of the later steps ever handles a
        // diligence case.
        if (*scenario == kScenarioDiligence) {
            base::append_diagnostic_log_line("[workbench-message] 旧尽调用户发送已拒绝：改用项目独立 Agent");
            return rejected("workbench_message_diligence_agent_required");
        }
        std::optional<MatterKind> kind;
        // No classification is acceptable and leaves the kind empty, but a stored text that cannot
        // be parsed is refused instead of ignored.
        if (cr[2]) {
            kind = parse_matter_kind(*cr[2]);
            if (!kind) return rejected(kScope);
        }
        // For the target, material, quote and section task, the rule receives only whether each is
        // present. It judges the combination, while the ids themselves are looked up in later
        // steps.
        PageActionRequest request{input.page_context,
                                  input.quick_action,
                                  input.diligence_section_task.has_value(),
                                  input.editing_target_id.has_value(),
                                  input.selected_material_id.has_value(),
                                  input.inline_quote.has_value(),
                                  input.ask_user_reply};
        if (!page_and_action_allowed(*scenario, kind, request)) return rejected(kScope);
        attachments_only = cr[0] == "consultation";
    }
    // The flag alone is also set for a user's standalone workspace, so the case shape is needed to
    // single out consultation cases.
    const bool consultation_case = case_shape && attachments_only;

    // Finds a live document of this workspace and data space. Steps 5 to 7 share it, so a document
    // from elsewhere is treated as absent in all three.
    auto document_title = [&](const std::string& id) {
        return row_of(conn,
                      "SELECT title FROM workbench_documents WHERE id = ?1 AND workspace_id = ?2 AND data_space_id = ?3 "
                      "AND archived_at IS NULL",
                      id, input.workspace_id, space);
    };

    // 5. The referenced items, in their order.
    std::vector<QuotedReference> references;
    std::vector<UnreadableQuotedMaterial> unreadable;
    // Each id is tried as a document first. If it is none, the workspace decides what else it can
    // be: a material in an ordinary case, an attachment in a consultation case or a standalone
    // workspace.
    for (const auto& id : input.referenced_item_ids) {
        auto doc = document_title(id);
        if (!doc) return failed();
        QuotedReference ref{id, "", "source"};
        if (*doc) {
            if (consultation_case) return rejected(kScope);
            ref = {id, (**doc)[0].value_or(""), "artifact"};
        } else if (case_shape && !consultation_case) {
            auto material = check_quoted_case_material(conn, space, *w[2], id, quoted);
            if (!material) return rejected(material.error());
            // A material that is not fresh does not stop the message. It is noted here and travels
            // with the turn.
            record_unreadable_material(unreadable, id, material->display_name, material->freshness);
            ref.name = material->display_name;
        } else if (standalone_shape || consultation_case) {
            auto att = row_of(conn,
                              "SELECT display_name FROM workspace_attachments WHERE id = ?1 AND workspace_id = ?2 "
                              "AND data_space_id = ?3 AND origin_kind = 'user_selected' AND removed_at IS NULL "
                              "AND access_state = 'accessible' AND extraction_status = 'ready' "
                              "AND derived_text_ref IS NOT NULL",
                              id, input.workspace_id, space);
            // An attachment must be chosen by the user, not removed, accessible and have its text
            // extracted. One still being extracted gives the same missing code as an unknown id.
            if (!att) return failed();
            if (!*att) return rejected(kMissing);
            ref.name = (**att)[0].value_or("");
        } else {
            // Only a series workspace gets here, and it can reference nothing but its own
            // documents.
            return rejected(kScope);
        }
        // Applies to all three sources. A title or name stored as NULL became an empty string
        // above and is refused here.
        if (validate_reference_display_name(ref.name)) return rejected(kScope);
        references.push_back(std::move(ref));
    }

    // 6. The inline quote.
    std::optional<AdmittedInlineQuote> quote;
    if (input.inline_quote) {
        auto doc = document_title(input.inline_quote->document_id);
        if (!doc) return failed();
        if (!*doc) return rejected(kMissing);
        const std::string title = (**doc)[0].value_or("");
        // A document title is not a path, so it is checked for blankness, length and control
        // characters but not for system file names.
        if (core::trim_unicode_whitespace(title).empty() || core::count_scalars(title) > 1024 ||
            has_control_char(title))
            return rejected(kScope);
        // The quoted text is kept as sent, with its outer whitespace, although its limits were
        // measured on the trimmed form.
        quote = AdmittedInlineQuote{input.inline_quote->document_id, title, input.inline_quote->text};
    }

    // 7. The editing target.
    if (input.editing_target_id) {
        // Only the existence of the document matters here; the title that comes back is not used.
        auto doc = document_title(*input.editing_target_id);
        if (!doc) return failed();
        if (!*doc) return rejected(kMissing);
    }

    // 8. Execution pages quote nothing but the report they edit.
    if (input.page_context && is_execution_page(*input.page_context)) {
        // A report under edit may be referenced, but only by itself: a reference must be an
        // artifact with the editing target's id. Without such a target, no reference at all is
        // allowed on these pages, and the refusal has its own code.
        const bool editing_report =
            *input.page_context == CaseDetailPageContext::execution_report && input.editing_target_id;
        bool fits = true;
        if (editing_report) {
            for (const auto& r : references)
                if (r.kind != "artifact" || r.id != *input.editing_target_id) fits = false;
        } else {
            fits = references.empty();
        }
        if (!fits) return rejected(editing_report ? kScope : "workbench_message_execution_tab_no_reference");
        if (editing_report) {
            // A document linked to a case material does not qualify as the report, even if it is
            // live and in the right workspace.
            auto own = row_of(conn,
                              "SELECT 1 FROM workbench_documents d WHERE d.id = ?1 AND d.workspace_id = ?2 "
                              "AND d.data_space_id = ?3 AND d.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM "
                              "material_workspace_documents m WHERE m.document_id = d.id AND m.data_space_id = ?3)",
                              *input.editing_target_id, input.workspace_id, space);
            if (!own) return failed();
            if (!*own) return rejected(kScope);
        }
    }

    // 9. The report kind, or the selected material.
    if (input.execution_report_kind) {
        // The kind fixes the page it may be asked from: the execution report from its own page,
        // any other kind from the leads page. An absent page context matches neither.
        const auto page = *input.execution_report_kind == ExecutionReportGenerationKind::execution_report
                              ? CaseDetailPageContext::execution_report
                              : CaseDetailPageContext::execution_leads;
        if (input.page_context != page || input.editing_target_id || !input.referenced_item_ids.empty() ||
            input.selected_material_id || input.quick_action || input.ask_user_reply)
            return rejected(kScope);
    } else if (input.selected_material_id) {
        if (!has_case) return rejected(kScope);
        // Goes through the same check as the referenced items, so a result prepared before the
        // transaction is reused and an unfresh file is noted, not refused.
        auto material = check_quoted_case_material(conn, space, *w[2], *input.selected_material_id, quoted);
        if (!material) return rejected(material.error());
        if (validate_reference_display_name(material->display_name)) return rejected(kScope);
        record_unreadable_material(unreadable, *input.selected_material_id, material->display_name, material->freshness);
    }

    // 10. Governed actions run only on an enforcement case.
    if (input.governed_action) {
        if (!has_case) return rejected(kScope);
        // Starting a person lookup is refused on a criminal case first; the enforcement test that
        // follows applies to every governed action.
        if (*input.governed_action == WorkbenchGovernedAction::enforcement_person_lookup_start) {
            auto matter = promptvault::load_case_matter_scenario(conn, space, *w[2]);
            if (matter && *matter == promptvault::WorkbenchScenario::criminal) return rejected(kScope);
        }
        auto enforcement = is_enforcement_case(conn, space, *w[2]);
        if (!enforcement) return failed();
        if (!*enforcement) return rejected(kScope);
        // A named subject must be one of the case's lookup candidates.
        if (input.governed_subject_name) {
            const std::string_view name = core::trim_unicode_whitespace(*input.governed_subject_name);
            if (!name.empty()) {
                const GovernedLookupSubjectCheck check = governed_lookup_subject_check();
                // Without a registered check the name cannot be confirmed, and the message is
                // refused. The trimmed name is what gets compared, while the turn later carries
                // the name as it was sent.
                if (!check || !check(space, *w[2], name)) return rejected(kScope);
            }
        }
    }

    // 11. The one execution principal.
    std::vector<std::string> principals;
    {
        auto st = conn.prepare("SELECT id FROM execution_principals WHERE data_space_id = ?1 ORDER BY created_at, id");
        if (!st || !st->bind(1, space)) return failed();
        while (true) {
            auto r = st->step();
            if (!r) return failed();
            if (!*r) break;
            principals.push_back(st->column_text(0));
        }
    }
    // Exactly one principal must exist in the data space. With none there is nobody to run as, and
    // with two there is no rule for choosing. The call to front() at the end relies on this.
    if (principals.size() != 1) return rejected(kScope);

    // 12. The session.
    auto s = row_of(conn,
                    "SELECT c.id, c.purpose, s.revision, s.state FROM agent_sessions s "
                    "JOIN workbench_conversation_sessions b ON b.session_id = s.id "
                    "JOIN workbench_conversations c ON c.id = b.conversation_id AND c.data_space_id = s.data_space_id "
                    "AND c.archived_at IS NULL WHERE s.id = ?1 AND s.data_space_id = ?2 AND c.workspace_id = ?3",
                    input.session_id, space, input.workspace_id);
    if (!s) return failed();
    // The joins tie the session to a live conversation of this very workspace, so a valid session
    // id from another workspace is refused here.
    if (!*s) return rejected(kScope);
    const Row& sr = **s;
    const std::string conversation_id = sr[0].value_or(""), conversation_purpose = sr[1].value_or("");
    // The same staleness test as for the workspace. A NULL revision reads as -1, which the shape
    // check never lets a message expect.
    if (std::stoll(sr[2].value_or("-1")) != input.expected_session_revision)
        return rejected("workbench_message_revision_stale");
    if (sr[3].value_or("") != "active") return rejected("workbench_message_session_busy");

    // 13. Hearing conversations take the hearing quick actions only.
    auto hearing = is_hearing_assistant_conversation(conn, space, conversation_id);
    if (!hearing) return failed();
    if (input.quick_action && !quick_action_fits_conversation(*input.quick_action, *hearing)) return rejected(kScope);

    // 14. The conversation's purpose.
    if (conversation_purpose == "system" && remote_chat && !answer) {
        // The phone's chat writes only into the conversation tied to it.
        auto tied = row_of(conn,
                           "SELECT 1 FROM remote_transport_conversations WHERE workbench_conversation_id = ?1 "
                           "AND data_space_id = ?2 AND workspace_id = ?3 LIMIT 1",
                           conversation_id, space, input.workspace_id);
        if (!tied) return failed();
        if (!*tied) return rejected(kScope);
    } else if (conversation_purpose == "system") {
        // A system conversation takes no free messages outside the remote chat: the message must
        // answer a pending question. A remote message that carries an answer also comes this way
        // and must meet the same conditions.
        if (!answer) return rejected(kScope);
        // The question must belong to this session, workspace and conversation, at the expected
        // revision, and its run must be completed. It may be pending and unclaimed, or claimed by
        // this same request id. So if request A has claimed it, sending A again passes, while
        // request B is refused.
        auto ok = row_of(
            conn,
            "SELECT 1 FROM workbench_user_input_requests q JOIN agent_sessions s ON s.id = q.session_id "
            "AND s.data_space_id = q.data_space_id AND s.state = 'active' "
            "JOIN workbench_conversation_sessions b ON b.session_id = q.session_id "
            "JOIN workbench_conversations c ON c.id = b.conversation_id AND c.id = ?5 AND c.data_space_id = q.data_space_id "
            "AND c.workspace_id = q.workspace_id AND c.purpose = 'system' AND c.archived_at IS NULL "
            "JOIN agent_runs r ON r.id = q.run_id AND r.session_id = q.session_id AND r.data_space_id = q.data_space_id "
            "AND r.state = 'completed' "
            "WHERE q.request_id = ?1 AND q.data_space_id = ?2 AND q.workspace_id = ?3 AND q.session_id = ?4 "
            "AND q.revision = ?6 AND EXISTS (SELECT 1 FROM agent_run_epochs e WHERE e.run_id = q.run_id "
            "AND e.session_id = q.session_id AND e.run_epoch = q.run_epoch) AND ((q.state = 'pending' "
            "AND q.answer_operation_request_id IS NULL) OR (q.state = 'claimed' AND q.answer_operation_request_id = ?7)) "
            "LIMIT 1",
            answer->pending_request_id, space, input.workspace_id, input.session_id, conversation_id,
            answer->expected_revision, input.request_id);
        if (!ok) return failed();
        if (!*ok) return rejected(kScope);
    } else if (conversation_purpose == "user") {
        // Outside hearings, only the newest session of the most recently updated user conversation
        // may be written to. If X was updated after Y, a message to Y is inactive, and so is one
        // to an older session of X. Hearing conversations are left out of the ranking and skip the
        // test.
        if (!*hearing) {
            auto current = row_of(
                conn,
                "SELECT (SELECT b.session_id FROM workbench_conversation_sessions b WHERE b.conversation_id = c.id "
                "ORDER BY b.attach_order DESC LIMIT 1) FROM workbench_conversations c WHERE c.data_space_id = ?1 "
                "AND c.workspace_id = ?2 AND c.archived_at IS NULL AND c.purpose = 'user' "
                "AND EXISTS (SELECT 1 FROM workbench_conversation_sessions b WHERE b.conversation_id = c.id) "
                "AND NOT EXISTS (SELECT 1 FROM hearing_sessions h WHERE h.data_space_id = c.data_space_id "
                "AND h.assistant_conversation_id = c.id) "
                "ORDER BY c.updated_at DESC, c.created_at DESC, c.id DESC LIMIT 1",
                space, input.workspace_id);
            if (!current) return failed();
            if (!*current || (**current)[0].value_or("") != input.session_id)
                return rejected("workbench_message_conversation_inactive");
        }
    } else {
        // Any other purpose, including a missing one, is refused.
        return rejected(kScope);
    }

    // 15. The latest run.
    auto latest = row_of(conn,
                         "SELECT r.state FROM agent_run_epochs e JOIN agent_runs r ON r.id = e.run_id "
                         "AND r.data_space_id = ?1 AND r.session_id = e.session_id WHERE e.session_id = ?2 "
                         "ORDER BY e.run_epoch DESC LIMIT 1",
                         space, input.session_id);
    if (!latest) return failed();
    // A session without runs passes. A run whose state is NULL reads as an empty string and counts
    // as busy, as does any unfinished one.
    if (*latest && run_state_is_busy((**latest)[0].value_or(""))) return rejected("workbench_message_session_busy");

    // 16. Admitted.
    MessageAdmission a;
    a.kind = MessageAdmission::Kind::Admitted;
    auto& t = a.turn;
    t.data_space_id = std::string(space);
    // Step 11 guarantees exactly one entry, so front() exists.
    t.principal_id = principals.front();
    t.workspace_id = input.workspace_id;
    t.scope_kind = scope;
    t.workspace_purpose = purpose;
    t.conversation_id = conversation_id;
    t.session_id = input.session_id;
    t.request_id = input.request_id;
    // The same trimmed form that the length limits were measured on.
    t.content = std::string(core::trim_unicode_whitespace(input.content));
    t.references = std::move(references);
    t.unreadable_materials = std::move(unreadable);
    // Empty for a series or standalone workspace, as is the scenario set below, because both come
    // only from a case.
    t.case_id = w[2];
    t.editing_target_id = input.editing_target_id;
    t.selected_material_id = input.selected_material_id;
    t.execution_report_correction = input.execution_report_correction;
    t.governed_subject_name = input.governed_subject_name;
    t.inline_quote = std::move(quote);
    t.diligence_section_task = input.diligence_section_task;
    t.answer = answer;
    // By now the expected revisions equal the stored ones, so these are also the revisions the
    // checks above were made against.
    t.workspace_revision = input.expected_workspace_revision;
    t.session_revision = input.expected_session_revision;
    t.attachments_only = attachments_only;
    t.ask_user_reply = input.ask_user_reply;
    t.execution_report_kind = input.execution_report_kind;
    t.governed_action = input.governed_action;
    t.scenario = scenario;
    t.page_context = input.page_context;
    t.quick_action = input.quick_action;
    return a;
}

}  // namespace qm::workbench_messages
