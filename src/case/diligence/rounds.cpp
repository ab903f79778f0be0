// The checklist view of a project's round, and the decision the lawyer's
// answer picks on a round card.
#include <algorithm>
#include <array>
#include <map>
#include <tuple>

#include "foundation/core/utf8.h"
#include "case/diligence/checklist_common.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

// A label's position is converted to and from DiligenceRoundAction, so this order must follow the
// enum's values. "跳过" must stay last, because parse_round_resolution_choice leaves the last label
// out of its search and falls back to skip.
constexpr std::array<std::string_view, 4> kActionLabels = {"算收齐", "再发一轮补充清单", "转访谈", "跳过"};
// Recognised only when it is the whole answer, apart from blanks around it; a changed punctuation
// mark makes it an ordinary answer.
constexpr std::string_view kDraftFromWhatThereIs =
    "信息够了,请直接根据现有信息起草,缺的关键项留 [占位] 待我补充,不用再问了。";
// Three bytes long in UTF-8, so code that steps past it must add kArrow.size() and not 1.
constexpr std::string_view kArrow = "→";

// The line without a leading number and its ".", e.g. "2. 本轮…".
std::string_view without_ordinal(std::string_view line) {
    line = core::trim_unicode_whitespace(line);
    std::size_t i = 0;
    while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
    // Digits count as an ordinal only when a "." follows them directly: "12. 本轮" becomes "本轮",
    // while "2026-03-04" keeps its digits because a "-" comes next.
    if (i > 0 && i < line.size() && line[i] == '.') return core::trim_unicode_whitespace(line.substr(i + 1));
    return line;
}

}  // namespace

namespace {

using Err = DiligenceChecklistError;
using checklist_detail::db_failed;
using checklist_detail::is_clean_id;
using checklist_detail::kStandardTemplate;

// The result points into the given string, so that string must outlive it; don't pass a temporary
// and keep the view.
std::optional<std::string_view> opt_view(const std::optional<std::string>& s) {
    if (!s) return std::nullopt;
    return std::string_view(*s);
}

// Template priorities by (template key, version, item key), over every
// stored version.
struct PriorityKey {
    // The version is part of the key because an item keeps the priority of the template version it
    // was made from, even after a newer version is stored.
    std::string template_key;
    std::int64_t version;
    std::string item_key;
    bool operator<(const PriorityKey& o) const {
        // std::map needs a strict ordering over all three members. Leaving one out would make
        // different items share one entry.
        return std::tie(template_key, version, item_key) < std::tie(o.template_key, o.version, o.item_key);
    }
};

}  // namespace

// These spellings go out in the JSON and are also what parse_manual_checklist_status compares
// with, so changing one changes both directions.
std::string_view manual_checklist_status_text(ManualChecklistStatus s) {
    switch (s) {
        case ManualChecklistStatus::pending: return "pending";
        case ManualChecklistStatus::provided: return "provided";
        case ManualChecklistStatus::missing: return "missing";
        case ManualChecklistStatus::not_applicable: return "not_applicable";
    }
    // Reached only for a value outside the four enumerators, for example from a cast.
    return "pending";
}

// Tries each status through manual_checklist_status_text, so the spellings are kept in one place.
// The match is exact and case-sensitive; other text gives nullopt. A new status must be added to
// this list as well as to the switch.
std::optional<ManualChecklistStatus> parse_manual_checklist_status(std::string_view text) {
    for (auto s : {ManualChecklistStatus::pending, ManualChecklistStatus::provided, ManualChecklistStatus::missing,
                   ManualChecklistStatus::not_applicable})
        if (manual_checklist_status_text(s) == text) return s;
    return std::nullopt;
}

// Folds the two stored columns into the one status shown. Five pairs are valid; any other, such as
// "waived" with "open", gives nullopt, which read_checklist_view reports as state_conflict.
std::optional<ManualChecklistStatus> checklist_row_status(std::string_view request_status,
                                                          std::string_view resolution) {
    if ((request_status == "draft" || request_status == "requested") && resolution == "open")
        return ManualChecklistStatus::pending;
    // A response came in but the item was not closed, so it still counts as missing; the same
    // "received" with "closed" is provided.
    if (request_status == "received" && resolution == "open") return ManualChecklistStatus::missing;
    if (request_status == "received" && resolution == "closed") return ManualChecklistStatus::provided;
    if (request_status == "waived" && resolution == "not_applicable") return ManualChecklistStatus::not_applicable;
    return std::nullopt;
}

std::string_view checklist_priority_text(ChecklistPriority p) {
    switch (p) {
        case ChecklistPriority::required: return "required";
        case ChecklistPriority::recommended: return "recommended";
        case ChecklistPriority::optional: return "optional";
    }
    return "recommended";
}

// Absent and unknown text both give nullopt. For a row's stored priority that means no override,
// and the template's priority applies.
std::optional<ChecklistPriority> parse_checklist_priority(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    for (auto p : {ChecklistPriority::required, ChecklistPriority::recommended, ChecklistPriority::optional})
        if (checklist_priority_text(p) == *text) return p;
    return std::nullopt;
}

// Separate from the row's status: a "requested" and "open" item without a confirmed match has
// status pending and is missing too, while a "received" and "open" one with a confirmed match has
// status missing but is not counted here.
bool row_is_missing(std::string_view resolution, const std::vector<DiligenceChecklistMatch>& matches) {
    return resolution == "open" &&
           std::none_of(matches.begin(), matches.end(), [](const auto& m) { return m.disposition == "confirmed"; });
}

// Runs on the caller's transaction, so the check and the writes that depend on it can share one. A
// principal that exists in another data space gives not_found, the same as one that doesn't exist.
std::expected<void, DiligenceChecklistError> verify_execution_principal(db::Connection& txn, std::string_view space,
                                                                        std::string_view principal) {
    auto st = txn.query("SELECT COUNT(*) FROM execution_principals WHERE id = ?1 AND data_space_id = ?2", principal,
                        space);
    if (!st) return db_failed();
    auto row = st->step();
    // COUNT(*) yields a row even when nothing matches, so having no row here is treated as a
    // database failure and not as a missing principal.
    if (!row || !*row) return db_failed();
    if (st->column_int64(0) != 1) return std::unexpected(Err::not_found);
    return {};
}

// Reads the origins first and then the items, and joins them in memory, which avoids one query per
// interview item.
std::expected<std::vector<DiligenceInterviewItem>, DiligenceChecklistError> load_round_interview_items(
    db::Connection& conn, std::string_view space, std::string_view case_id, std::string_view round_id) {
    // Covers the whole case, since the origins query has no round filter. Entries for items of
    // other rounds are simply never looked up.
    std::map<std::string, std::vector<std::string>> origins;
    {
        auto st = conn.query(
            "SELECT interview_item_id, round_item_id FROM diligence_interview_origins WHERE data_space_id = ?1 "
            "AND case_id = ?2 ORDER BY interview_item_id, round_item_id",
            space, case_id);
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            // step() has three outcomes throughout this file: an error, no further row, or a row
            // to read. The error must be tested before the row flag is read.
            if (!row) return db_failed();
            if (!*row) break;
            origins[st->column_text(0)].push_back(st->column_text(1));
        }
    }
    auto st = conn.query(
        "SELECT id, round_id, question, status, answer, owner, revision FROM diligence_interview_item "
        "WHERE data_space_id = ?1 AND case_id = ?2 AND round_id = ?3 AND deleted_at IS NULL "
        "ORDER BY sort_order, id",
        space, case_id, round_id);
    if (!st) return db_failed();
    std::vector<DiligenceInterviewItem> out;
    for (;;) {
        auto row = st->step();
        if (!row) return db_failed();
        if (!*row) break;
        // Filled by position, so the values must follow the struct's member order. The empty
        // braces stand for the origin ids, which are set below, and the revision is column 6.
        DiligenceInterviewItem item{st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                                    st->column_optional_text(4), st->column_optional_text(5), {},
                                    st->column_int64(6)};
        // An item without recorded origins is normal and keeps an empty list.
        if (auto it = origins.find(item.id); it != origins.end()) item.origin_round_item_ids = it->second;
        out.push_back(std::move(item));
    }
    return out;
}

// Keeps a database error apart from an empty result: the outer value carries the error, and the
// inner nullopt says that no round matched. Without a round id it takes the one with the highest
// round_no.
db::DbResult<std::optional<DiligenceRoundRecord>> select_diligence_round(db::Connection& c, std::string_view space,
                                                                         std::string_view case_id,
                                                                         std::optional<std::string_view> round_id) {
    // A given id must also belong to this space and case, so an id from another project finds
    // nothing. Both queries select the same columns in the same order, because one piece of code
    // reads either result.
    auto st = round_id ? c.query("SELECT id, round_no, kind, state, revision FROM diligence_round WHERE id = ?1 "
                                 "AND data_space_id = ?2 AND case_id = ?3",
                                 *round_id, space, case_id)
                       : c.query("SELECT id, round_no, kind, state, revision FROM diligence_round WHERE "
                                 "data_space_id = ?1 AND case_id = ?2 ORDER BY round_no DESC LIMIT 1",
                                 space, case_id);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<DiligenceRoundRecord>();
    return std::optional<DiligenceRoundRecord>(DiligenceRoundRecord{
        st->column_text(0), st->column_int64(1), st->column_text(2), st->column_text(3), st->column_int64(4)});
}

namespace {

// The round as it stands. The page shows no round without items; a reader
// that only reports on the round takes one whose items are all archived.
std::expected<DiligenceChecklistView, DiligenceChecklistError> read_checklist_view(
    db::Pool& pool, std::string_view space, std::string_view project_id, std::optional<std::string_view> round_id,
    bool allow_empty_round) {
    // One connection serves all the reads below. The blocks end each statement before the next
    // query starts, and the round is read first because the later queries filter by its id.
    auto pooled = pool.acquire();
    if (!pooled) return db_failed();
    db::Connection& c = pooled->get();

    DiligenceChecklistView view;
    {
        auto round = select_diligence_round(c, space, project_id, round_id);
        if (!round) return db_failed();
        if (!*round) return std::unexpected(Err::not_found);
        view.round = std::move(**round);
    }

    // The inner value is optional because a template item may state no priority; such an item ends
    // up as recommended, like one that isn't found.
    std::map<PriorityKey, std::optional<ChecklistPriority>> template_priorities;
    {
        auto st = c.query("SELECT template_key, template_version, body_json FROM diligence_checklist_templates");
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) break;
            // Every stored template body is parsed, also versions this round does not use, so one
            // body that doesn't parse makes the whole view fail with invalid_template.
            auto body = parse_embedded_template(st->column_text(2));
            if (!body) return std::unexpected(Err::invalid_template);
            const std::string key = st->column_text(0);
            const std::int64_t version = st->column_int64(1);
            for (const auto& g : body->groups)
                for (const auto& item : g.items) template_priorities[{key, version, item.key}] = item.priority;
        }
    }
    // Unlike the priorities, the notes come from the newest version of the standard template and
    // are keyed by item key alone. An item made from an older version therefore shows the current
    // note.
    std::map<std::string, std::string> notes;
    {
        auto st = c.query(
            "SELECT body_json FROM diligence_checklist_templates WHERE template_key = ?1 "
            "ORDER BY template_version DESC LIMIT 1",
            kStandardTemplate);
        if (!st) return db_failed();
        auto row = st->step();
        if (!row) return db_failed();
        // Having no standard template stored is not an error: the notes stay empty and
        // priorities_curated keeps its default.
        if (*row) {
            auto body = parse_embedded_template(st->column_text(0));
            if (!body) return std::unexpected(Err::invalid_template);
            view.priorities_curated = body->priorities_curated;
            for (const auto& g : body->groups)
                for (const auto& item : g.items)
                    if (item.note && !core::is_blank(*item.note))
                        notes[item.key] = std::string(core::trim_unicode_whitespace(*item.note));
        }
    }

    // Keyed by round item id. Matches are appended in the query's order, by creation time and then
    // id, and the rows take the lists over unchanged. They are loaded before the rows because
    // row_is_missing needs them.
    std::map<std::string, std::vector<DiligenceChecklistMatch>> matches;
    {
        auto st = c.query(
            "SELECT m.round_item_id, m.id, m.source_view_id, m.document_link_id, m.evidence_anchor, m.confidence, "
            "m.reason, m.disposition, m.revision FROM diligence_item_material_match m JOIN diligence_round_item ri "
            "ON ri.id = m.round_item_id AND ri.data_space_id = m.data_space_id AND ri.case_id = m.case_id "
            "WHERE m.data_space_id = ?1 AND m.case_id = ?2 AND ri.round_id = ?3 ORDER BY m.created_at, m.id",
            space, project_id, view.round.id);
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) break;
            matches[st->column_text(0)].push_back({st->column_text(1), st->column_text(2), st->column_text(3),
                                                   st->column_optional_text(4), st->column_optional_double(5),
                                                   st->column_optional_text(6), st->column_text(7),
                                                   st->column_int64(8)});
        }
    }

    {
        // Archived items are left out here, so a round can exist and still give no rows. An item
        // without a group_key uses its group name as the key.
        auto st = c.query(
            "SELECT i.id, ri.id, COALESCE(i.group_key, i.group_name), i.group_name, i.title, i.requirement, "
            "ri.requested_text, ri.request_status, ri.resolution, ri.note, ri.response_text, ri.revision, "
            "i.revision, i.priority, i.template_key, i.template_version, i.template_item_key "
            "FROM diligence_round_item ri JOIN diligence_checklist_item i ON i.id = ri.item_id "
            "AND i.data_space_id = ri.data_space_id AND i.case_id = ri.case_id "
            "WHERE ri.data_space_id = ?1 AND ri.case_id = ?2 AND ri.round_id = ?3 AND i.archived_at IS NULL "
            "ORDER BY i.sort_order, i.id",
            space, project_id, view.round.id);
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) break;
            DiligenceChecklistRow r;
            r.checklist_item_id = st->column_text(0);
            r.round_item_id = st->column_text(1);
            const std::string group_key = st->column_text(2), group_title = st->column_text(3);
            r.title = st->column_text(4);
            r.requirement = st->column_text(5);
            r.requested_text = st->column_text(6);
            r.request_status = st->column_text(7);
            r.resolution = st->column_text(8);
            r.note = st->column_optional_text(9);
            r.response_text = st->column_optional_text(10);
            r.revision = st->column_int64(11);
            r.item_revision = st->column_int64(12);
            const auto priority = st->column_optional_text(13);
            const auto template_key = st->column_optional_text(14);
            const auto template_version = st->column_optional_int64(15);
            const auto item_key = st->column_optional_text(16);

            const auto status = checklist_row_status(r.request_status, r.resolution);
            // A pair of columns that fits no status fails the whole view; the row is not dropped
            // or shown with a guessed status.
            if (!status) return std::unexpected(Err::state_conflict);
            r.status = *status;
            if (auto it = matches.find(r.round_item_id); it != matches.end()) r.matches = std::move(it->second);
            // Must come after the matches are moved into the row, or a confirmed match would be
            // overlooked and the item counted as missing.
            r.is_missing = row_is_missing(r.resolution, r.matches);
            const auto overridden = parse_checklist_priority(opt_view(priority));
            std::optional<ChecklistPriority> from_template;
            if (template_key && template_version && item_key)
                if (auto it = template_priorities.find({*template_key, *template_version, *item_key});
                    it != template_priorities.end())
                    from_template = it->second;
            // The row's own priority wins, then the template's, then recommended. A row storing
            // "optional" over a template's required is optional and marked overridden; with no
            // stored priority it is required and not overridden.
            r.effective_priority = overridden ? *overridden : from_template.value_or(ChecklistPriority::recommended);
            r.priority_overridden = overridden.has_value();
            if (item_key)
                if (auto it = notes.find(*item_key); it != notes.end()) r.template_note = it->second;
            // The counts cover missing rows alone, by effective priority, so a row that is not
            // missing adds to none of the three.
            if (r.is_missing) {
                switch (r.effective_priority) {
                    case ChecklistPriority::required: ++view.missing_counts.required; break;
                    case ChecklistPriority::recommended: ++view.missing_counts.recommended; break;
                    case ChecklistPriority::optional: ++view.missing_counts.optional; break;
                }
            }
            // A new group starts whenever the key differs from the previous row's. Grouping thus
            // relies on sort_order keeping a group's rows together: keys A, A, B make two groups,
            // while A, B, A would make three.
            if (view.groups.empty() || view.groups.back().key != group_key)
                view.groups.push_back({group_key, group_title, {}});
            // The row is moved away here, so anything that reads r has to come before this line.
            view.groups.back().items.push_back(std::move(r));
        }
    }
    // Either the round has no items or all of them are archived. The page treats that as a
    // conflict, while the reporting reader gets a view without groups.
    if (view.groups.empty() && !allow_empty_round) return std::unexpected(Err::state_conflict);

    auto interviews = load_round_interview_items(c, space, project_id, view.round.id);
    if (!interviews) return std::unexpected(interviews.error());
    view.interviews = std::move(*interviews);

    {
        // Lists all rounds of the case in ascending order, whichever round is being viewed.
        auto st = c.query(
            "SELECT id, round_no, kind, state, revision FROM diligence_round WHERE data_space_id = ?1 "
            "AND case_id = ?2 ORDER BY round_no, id",
            space, project_id);
        if (!st) return db_failed();
        for (;;) {
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) break;
            view.round_catalog.push_back({st->column_text(0), st->column_int64(1), st->column_text(2),
                                          st->column_text(3), st->column_int64(4)});
        }
    }
    return view;
}

}  // namespace

// Serves the page. It may write: the first round is ensured before reading, so a project opened
// for the first time has one to show. A given round id then selects which round is read.
std::expected<DiligenceChecklistView, DiligenceChecklistError> load_diligence_checklist_view(
    db::Pool& pool, std::string_view space, std::string_view project_id, std::optional<std::string_view> round_id) {
    if (!is_clean_id(project_id)) return std::unexpected(Err::invalid_input);
    {
        // The commit must come before the read, which uses a connection of its own and would not
        // see an uncommitted round. The block also ends the transaction before that second
        // connection is requested from the pool.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        if (auto ok = ensure_first_diligence_round(txn->conn(), space, project_id); !ok)
            return std::unexpected(ok.error());
        if (!txn->commit()) return db_failed();
    }
    return read_checklist_view(pool, space, project_id, round_id, false);
}

// Never creates a round: a project without one gives not_found. It reads the latest round and
// accepts one without active items.
std::expected<DiligenceChecklistView, DiligenceChecklistError> read_diligence_checklist_view(
    db::Pool& pool, std::string_view space, std::string_view project_id) {
    if (!is_clean_id(project_id)) return std::unexpected(Err::invalid_input);
    return read_checklist_view(pool, space, project_id, std::nullopt, true);
}

std::expected<DiligenceChecklistView, DiligenceChecklistError> load_latest_diligence_checklist_view(
    db::Pool& pool, std::string_view space, std::string_view project_id) {
    return load_diligence_checklist_view(pool, space, project_id, std::nullopt);
}

namespace {
// Writes an absent text as JSON null, so the key stays in the object and clients can rely on it
// being there.
core::Json opt_json(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); }
}  // namespace

// Used for the viewed round and for the catalog entries, so both have the same shape.
core::Json round_record_json(const DiligenceRoundRecord& r) {
    core::Json j = core::Json::object();
    j["roundId"] = r.id;
    j["roundNo"] = r.round_no;
    j["kind"] = r.kind;
    j["state"] = r.state;
    j["revision"] = r.revision;
    return j;
}

core::Json checklist_match_json(const DiligenceChecklistMatch& m) {
    core::Json j = core::Json::object();
    j["matchId"] = m.match_id;
    j["sourceViewId"] = m.source_view_id;
    j["documentLinkId"] = m.document_link_id;
    j["evidenceAnchor"] = opt_json(m.evidence_anchor);
    // An unknown confidence becomes null and stays distinct from a stored 0.
    j["confidence"] = m.confidence ? core::Json(*m.confidence) : core::Json();
    j["reason"] = opt_json(m.reason);
    j["disposition"] = m.disposition;
    j["revision"] = m.revision;
    return j;
}

// Carries the folded status next to the two columns it came from, requestStatus and resolution.
// The two revisions differ as well: revision belongs to the round item and itemRevision to the
// checklist item.
core::Json checklist_row_json(const DiligenceChecklistRow& r) {
    core::Json j = core::Json::object();
    j["checklistItemId"] = r.checklist_item_id;
    j["roundItemId"] = r.round_item_id;
    j["title"] = r.title;
    j["requirement"] = r.requirement;
    j["requestedText"] = r.requested_text;
    j["status"] = manual_checklist_status_text(r.status);
    j["requestStatus"] = r.request_status;
    j["resolution"] = r.resolution;
    j["note"] = opt_json(r.note);
    j["responseText"] = opt_json(r.response_text);
    j["isMissing"] = r.is_missing;
    j["revision"] = r.revision;
    j["itemRevision"] = r.item_revision;
    j["effectivePriority"] = checklist_priority_text(r.effective_priority);
    j["priorityOverridden"] = r.priority_overridden;
    j["templateNote"] = opt_json(r.template_note);
    core::Json ms = core::Json::array();
    for (const auto& m : r.matches) ms.push_back(checklist_match_json(m));
    j["matches"] = std::move(ms);
    return j;
}

core::Json interview_item_json(const DiligenceInterviewItem& i) {
    core::Json j = core::Json::object();
    j["interviewItemId"] = i.id;
    j["roundId"] = i.round_id;
    j["question"] = i.question;
    j["status"] = i.status;
    j["answer"] = opt_json(i.answer);
    j["owner"] = opt_json(i.owner);
    // Becomes an array even when the item has no origins, so clients get [] here and not null.
    j["originRoundItemIds"] = i.origin_round_item_ids;
    j["revision"] = i.revision;
    return j;
}

// Assembles the page's JSON from the helpers above. Groups, rows and rounds keep the view's order,
// and empty lists stay as empty arrays.
core::Json checklist_view_json(const DiligenceChecklistView& v) {
    core::Json j = core::Json::object();
    j["round"] = round_record_json(v.round);
    core::Json groups = core::Json::array();
    for (const auto& g : v.groups) {
        core::Json gj = core::Json::object();
        gj["key"] = g.key;
        gj["title"] = g.title;
        core::Json items = core::Json::array();
        for (const auto& r : g.items) items.push_back(checklist_row_json(r));
        gj["items"] = std::move(items);
        groups.push_back(std::move(gj));
    }
    j["groups"] = std::move(groups);
    core::Json interviews = core::Json::array();
    for (const auto& i : v.interviews) interviews.push_back(interview_item_json(i));
    j["interviews"] = std::move(interviews);
    j["prioritiesCurated"] = v.priorities_curated;
    j["missingCounts"] = core::Json{{"required", v.missing_counts.required},
                                    {"recommended", v.missing_counts.recommended},
                                    {"optional", v.missing_counts.optional}};
    core::Json catalog = core::Json::array();
    for (const auto& r : v.round_catalog) catalog.push_back(round_record_json(r));
    j["roundCatalog"] = std::move(catalog);
    return j;
}

std::string_view diligence_round_action_label(DiligenceRoundAction action) {
    // The index is not checked, so the action must be one of the enum's values, each of which
    // needs a label at its position.
    return kActionLabels[static_cast<std::size_t>(action)];
}

// Goes by the marker object and its kind and ignores the question's wording, so rewording the
// question does not affect recognition.
bool is_trusted_round_resolution_question(const core::Json& question) {
    if (!question.is_object()) return false;
    auto it = question.find("trusted_diligence_round_resolution");
    if (it == question.end() || !it->is_object()) return false;
    auto kind = it->find("kind");
    // The type test has to come first, because get<std::string>() throws on a value that is not a
    // string.
    return kind != it->end() && kind->is_string() && kind->get<std::string>() == "round_resolution";
}

// Looks for a line of the form "question → answer", with or without a number in front, and returns
// the trimmed text after the arrow. For "1. 本轮材料怎么处理？ → 转访谈" that is "转访谈". The first matching
// line wins, and the result points into answer, which must outlive it.
std::optional<std::string_view> answer_after_question(std::string_view answer, std::string_view asked) {
    std::size_t start = 0;
    while (start <= answer.size()) {
        std::size_t end = answer.find('\n', start);
        // The last line may lack a line feed; it then ends at the end of the text. The next start
        // is one past the size, which ends the loop.
        if (end == std::string_view::npos) end = answer.size();
        const std::string_view line = without_ordinal(answer.substr(start, end - start));
        // Splits at the first arrow, so an answer may itself contain arrows. The part before it
        // must equal the whole question; a partial match doesn't count.
        if (auto arrow = line.find(kArrow); arrow != std::string_view::npos &&
                                            core::trim_unicode_whitespace(line.substr(0, arrow)) == asked)
            return core::trim_unicode_whitespace(line.substr(arrow + kArrow.size()));
        start = end + 1;
    }
    return std::nullopt;
}

// The options are the action labels and free input is off, because parse_round_resolution_choice
// understands nothing but these labels. The marker at the end is what
// is_trusted_round_resolution_question looks for.
core::Json round_resolution_question_json() {
    core::Json options = core::Json::array();
    for (auto label : kActionLabels) options.push_back(label);
    return core::Json{{"question", "本轮材料怎么处理？"},
                      {"options", std::move(options)},
                      {"allow_input", false},
                      {"multiple", false},
                      {"trusted_diligence_round_resolution", {{"kind", "round_resolution"}}}};
}

bool is_draft_from_what_there_is(std::string_view answer) {
    return core::trim_unicode_whitespace(answer) == kDraftFromWhatThereIs;
}

// Every unclear case ends in skip: the fixed draft sentence, questions that are not an array, no
// marked question, no matching line, or a choice that is not a label.
DiligenceRoundAction parse_round_resolution_choice(const core::Json& questions, std::string_view answer) {
    if (core::trim_unicode_whitespace(answer) == kDraftFromWhatThereIs || !questions.is_array())
        return DiligenceRoundAction::skip;
    const core::Json* round = nullptr;
    // The first marked question decides; later ones are not looked at.
    for (const auto& q : questions)
        if (is_trusted_round_resolution_question(q)) {
            round = &q;
            break;
        }
    if (!round) return DiligenceRoundAction::skip;
    auto text = round->find("question");
    if (text == round->end() || !text->is_string()) return DiligenceRoundAction::skip;
    const std::string asked = text->get<std::string>();

    const auto chosen = answer_after_question(answer, asked);
    if (!chosen) return DiligenceRoundAction::skip;
    // Compares with the first three labels. "转访谈" is found at i = 2 and becomes the action with
    // value 2. "跳过" is left out because the fallback below returns the same action.
    for (std::size_t i = 0; i + 1 < kActionLabels.size(); ++i)
        if (*chosen == kActionLabels[i]) return static_cast<DiligenceRoundAction>(i);
    return DiligenceRoundAction::skip;
}

}  // namespace qm::diligence
