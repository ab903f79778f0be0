// Supplement rounds: what is still outstanding after a round came back,
// the lawyer's own additional requests and the files that could not be
// read, asked for again in one new draft round.
#include <algorithm>
#include <limits>
#include <unordered_set>

#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "case/diligence/checklist_common.h"
#include "case/diligence/diligence.h"

namespace qm::diligence {
namespace {

using Err = DiligenceChecklistError;
using checklist_detail::db_failed;
using checklist_detail::each_row;
using checklist_detail::is_clean_id;
using checklist_detail::kLiveDiligenceProject;

// Group name shared by the checklist items made for unreadable files. Custom items carry the group
// name from the request instead.
constexpr std::string_view kFollowupGroup = "以下文件需重新提供（无法读取）";
// A list of exactly 100 custom items is accepted. One of 101 is refused as invalid_input before a
// transaction is opened.
constexpr std::size_t kMaxCustomItems = 100;
// Counted in Unicode scalars, not bytes, so the cut cannot land inside a multi-byte character.
constexpr std::size_t kMaxDisplayNameChars = 180;

// One row from either query in collect_unreadable_materials. Rows from the coverage query leave
// message empty, so their reason phrase rests on reason_code alone.
struct UnreadableRow {
    std::string path, reason_code, message;
};

// An open request taken over from the source round. The new round item reuses item_id, so no
// second checklist item is made, and records round_item_id as the place it was carried from.
// sort_order decides where the numbering of new items starts.
struct CarriedRequest {
    std::string round_item_id, item_id, requested_text;
    std::int64_t sort_order = 0;
};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

// Reduces a path to its last segment. "a/b/合同.pdf" gives "合同.pdf"; an empty path, one ending in
// "/" and a last segment of "." or ".." give nullopt, and collect_unreadable_materials then skips
// the row.
std::optional<std::string> unreadable_file_display_name(std::string_view path) {
    // Only "/" separates folders: on this system "\" and ":" are ordinary
    // characters of a file name.
    const std::string_view trimmed = core::trim_unicode_whitespace(path);
    const std::size_t slash = trimmed.rfind('/');
    // The second trim handles blanks next to the slash, which the first one cannot reach: "a/
    // b.pdf" becomes "b.pdf". Without a slash the whole trimmed path is the name.
    const std::string_view last =
        core::trim_unicode_whitespace(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    // An overlong name loses its end, extension included, because the first 180 characters are
    // kept.
    return std::string(core::prefix_scalars(last, kMaxDisplayNameChars));
}

// The two OCR codes are tested before the general words in the message, and the last phrase is the
// fallback for rows that match nothing. Order matters: a password code keeps its own phrase even
// if the message also mentions 加密.
std::string unreadable_reason_phrase(std::string_view reason_code, std::string_view message) {
    constexpr std::string_view kUserPrefix = "excluded:user:";
    // Rows excluded by the user carry the same codes behind a prefix. Removing it lets
    // "excluded:user:ocr_password_required" and "ocr_password_required" give one phrase.
    if (reason_code.starts_with(kUserPrefix)) reason_code.remove_prefix(kUserPrefix.size());
    reason_code = core::trim_unicode_whitespace(reason_code);
    const bool encrypted = contains(message, "加密"), damaged = contains(message, "损坏");
    if (reason_code == "ocr_password_required") return "设了打开密码";
    // Damage is reported here when the message says 损坏 without 加密. With both words, or neither,
    // the phrase is the encryption one; the empty message of a coverage row therefore ends there
    // too.
    if (reason_code == "ocr_deterministic_reject") return damaged && !encrypted ? "文件损坏" : "被加密软件加密";
    if (encrypted) return "被加密软件加密";
    if (damaged) return "文件损坏";
    return "多次识别失败";
}

std::string unreadable_request_sentence(const UnreadableMaterial& m) {
    return "请重新提供「" + m.display_name + "」。原因：" + m.reason_phrase + "。";
}

// Merges two sources into one list, sorted by path, without repeated paths and capped at
// kMaxUnreadableEntries. It reads through the caller's connection, so inside the supplement
// transaction it sees the same state as the other queries there. A failure of either query fails
// the whole call instead of returning half a list.
std::expected<std::vector<UnreadableMaterial>, DiligenceChecklistError> collect_unreadable_materials(
    db::Connection& c, std::string_view space, std::string_view project_id) {
    std::vector<UnreadableRow> rows;
    if (!each_row(c.query("SELECT relative_path, reason_code, message FROM diligence_unindexed_materials "
                          "WHERE data_space_id = ?1 AND case_id = ?2",
                          space, project_id),
                  [&](db::Statement& st) { rows.push_back({st.column_text(0), st.column_text(1), st.column_text(2)}); }))
        return db_failed();
    // Looks at the newest index job of the project alone, with id settling equal creation times,
    // so results of earlier runs do not count. The path comes from a source binding if there is
    // one, otherwise it is derived from unit_ref. Failed items count when they are required;
    // excluded ones count when their code has the user prefix.
    if (!each_row(c.query(
                      "WITH job AS (SELECT id FROM analysis_jobs WHERE data_space_id = ?1 AND owner_kind = 'case_file' "
                      "AND owner_id = ?2 AND goal = 'diligence_material_index_v1' ORDER BY created_at DESC, id DESC "
                      "LIMIT 1) "
                      "SELECT COALESCE((SELECT b.relative_path FROM source_view_source_bindings b WHERE "
                      "b.source_view_id = item.source_view_id AND b.data_space_id = item.data_space_id LIMIT 1), "
                      "quillmark_prelink_relative_path(item.unit_ref)), COALESCE(item.reason_code, '') "
                      "FROM coverage_items item JOIN job ON item.analysis_job_id = job.id WHERE item.data_space_id = ?1 "
                      "AND item.coverage_kind = 'source_view' AND ((item.state = 'failed' AND item.required = 1) OR "
                      "(item.state = 'excluded' AND item.reason_code LIKE 'excluded:user:%'))",
                      space, project_id),
                  [&](db::Statement& st) {
                      // Without a path there is no file name to put in the request.
                      if (st.column_is_null(0)) return;
                      rows.push_back({st.column_text(0), st.column_text(1), {}});
                  }))
        return db_failed();
    // Stability is needed: for equal paths the row of the first query stays in front, so the loop
    // below keeps its reason, which may come with a message. Sorting also makes the capped
    // selection repeatable, since the lowest paths win.
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.path < b.path; });

    std::vector<UnreadableMaterial> out;
    std::unordered_set<std::string> taken;
    for (const auto& r : rows) {
        auto name = unreadable_file_display_name(r.path);
        // Duplicates are judged by full path, not by display name. "a/x.pdf" and "b/x.pdf" both
        // stay and yield two entries called "x.pdf". Skipped rows do not use up the cap.
        if (!name || taken.contains(r.path)) continue;
        if (out.size() == kMaxUnreadableEntries) break;
        out.push_back({std::move(*name), unreadable_reason_phrase(r.reason_code, r.message)});
        taken.insert(r.path);
    }
    return out;
}

// Checks the input, then does the reads and writes in one transaction: the caller and source round
// are verified, and either an existing supplement is matched against the request or a new draft is
// built from three kinds of requests. Both paths end by loading the view after the commit.
std::expected<DiligenceChecklistView, DiligenceChecklistError> create_diligence_supplement_round(
    db::Pool& pool, std::string_view space, std::string_view principal, CreateDiligenceSupplementRoundInput input) {
    // New rounds are inserted with revision 1, so an expected revision below that is refused
    // without asking the database.
    if (!is_clean_id(input.project_id) || !is_clean_id(input.source_round_id) || input.expected_source_revision < 1 ||
        input.custom_items.size() > kMaxCustomItems)
        return std::unexpected(Err::invalid_input);
    std::vector<CustomDiligenceChecklistItemInput> custom;
    // The converted texts, not the raw input, are what gets stored and later compared with stored
    // rows. One text that interview_text refuses rejects the whole request.
    for (const auto& item : input.custom_items) {
        auto group = interview_text(item.group_name);
        if (!group) return std::unexpected(Err::invalid_input);
        auto title = interview_text(item.title);
        if (!title) return std::unexpected(Err::invalid_input);
        auto requested = interview_text(item.requested_text);
        if (!requested) return std::unexpected(Err::invalid_input);
        custom.push_back({std::move(*group), std::move(*title), std::move(*requested)});
    }
    const std::string& project = input.project_id;
    const std::string& source = input.source_round_id;
    {
        // An immediate transaction takes the write lock at the start. Two identical requests
        // therefore cannot both find no supplement and both insert one.
        auto txn = db::begin_immediate_transaction(pool);
        if (!txn) return db_failed();
        db::Connection& c = txn->conn();
        if (auto ok = verify_execution_principal(c, space, principal); !ok) return std::unexpected(ok.error());

        std::int64_t source_no = 0;
        {
            // Matching project and space as well as id means that a round belonging elsewhere
            // gives not_found, just like an unknown id. The enclosing block ends the statement's
            // lifetime before the later queries run.
            auto st = c.query("SELECT x.round_no, x.state, x.revision FROM diligence_round x " +
                                  std::string(kLiveDiligenceProject) +
                                  " WHERE x.id = ?1 AND x.case_id = ?2 AND x.data_space_id = ?3",
                              source, project, space);
            if (!st) return db_failed();
            auto row = st->step();
            if (!row) return db_failed();
            if (!*row) return std::unexpected(Err::not_found);
            source_no = st->column_int64(0);
            const std::string state = st->column_text(1);
            // Tested before the state, so a caller holding an old copy learns that it is stale
            // even if the round is also in an unsuitable state.
            if (st->column_int64(2) != input.expected_source_revision) return std::unexpected(Err::stale_revision);
            if (state != "received" && state != "closed") return std::unexpected(Err::state_conflict);
        }
        // Stays empty only if the project has no round, which the lookup above has ruled out.
        std::string latest;
        if (!each_row(c.query("SELECT id FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 "
                              "ORDER BY round_no DESC LIMIT 1",
                              space, project),
                      [&](db::Statement& st) { latest = st.column_text(0); }))
            return db_failed();
        std::optional<std::string> existing;
        if (!each_row(c.query("SELECT id FROM diligence_round WHERE data_space_id = ?1 AND case_id = ?2 AND "
                              "kind = 'supplement' AND supersedes_round_id = ?3",
                              space, project, source),
                      [&](db::Statement& st) { existing = st.column_text(0); }))
            return db_failed();

        // This must come before the test for the latest round. Once a supplement exists, its
        // number is higher than the source's, and that test would answer a repeat with
        // state_conflict. Nothing is inserted on this path.
        if (existing) {
            // A repeated request: the same custom list answers the round as it is.
            std::vector<CustomDiligenceChecklistItemInput> stored;
            if (!each_row(c.query("SELECT i.group_name, i.title, ri.requested_text FROM diligence_round_item ri "
                                  "JOIN diligence_checklist_item i ON i.id = ri.item_id AND i.data_space_id = "
                                  "ri.data_space_id AND i.case_id = ri.case_id WHERE ri.data_space_id = ?1 AND "
                                  "ri.case_id = ?2 AND ri.round_id = ?3 AND i.source = 'custom' "
                                  "ORDER BY i.sort_order, i.id",
                                  space, project, *existing),
                          [&](db::Statement& st) {
                              stored.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
                          }))
                return db_failed();
            if (stored != custom) return std::unexpected(Err::state_conflict);
            if (!txn->commit()) return db_failed();
        } else {
            // A supplement may follow the newest round only, so source_no + 1 below is a number
            // above those already used in the project.
            if (latest != source) return std::unexpected(Err::state_conflict);
            // Keeps source_no + 1 from overflowing a signed integer.
            if (source_no == std::numeric_limits<std::int64_t>::max()) return std::unexpected(Err::state_conflict);
            std::vector<CarriedRequest> carried;
            // A request is carried while it is open and has no confirmed material match; a match
            // with another disposition does not stop it. Follow-up items are left out because the
            // unreadable files are collected afresh below, and carrying them too would ask for the
            // same file twice.
            if (!each_row(c.query("SELECT ri.id, ri.item_id, ri.requested_text, i.sort_order FROM diligence_round_item "
                                  "ri JOIN diligence_checklist_item i ON i.id = ri.item_id AND i.data_space_id = "
                                  "ri.data_space_id AND i.case_id = ri.case_id WHERE ri.data_space_id = ?1 AND "
                                  "ri.case_id = ?2 AND ri.round_id = ?3 AND ri.resolution = 'open' AND i.source <> "
                                  "'followup' AND NOT EXISTS (SELECT 1 FROM diligence_item_material_match m WHERE "
                                  "m.round_item_id = ri.id AND m.data_space_id = ri.data_space_id AND m.case_id = "
                                  "ri.case_id AND m.disposition = 'confirmed') ORDER BY i.sort_order, i.id",
                                  space, project, source),
                          [&](db::Statement& st) {
                              carried.push_back(
                                  {st.column_text(0), st.column_text(1), st.column_text(2), st.column_int64(3)});
                          }))
                return db_failed();
            auto unreadable = collect_unreadable_materials(c, space, project);
            if (!unreadable) return std::unexpected(unreadable.error());
            // With nothing left to ask, the call ends in a conflict instead of leaving an empty
            // draft behind.
            if (carried.empty() && custom.empty() && unreadable->empty())
                return std::unexpected(Err::state_conflict);

            // One timestamp serves the round, its items and its requests, so rows created together
            // carry equal times.
            const std::string now = core::now_rfc3339();
            const std::string round_id = core::new_uuid_v4();
            if (!c.execute("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, "
                           "supersedes_round_id, revision, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, "
                           "'supplement', 'draft', ?5, 1, ?6, ?6)",
                           round_id, space, project, source_no + 1, source, now))
                return db_failed();
            // Adds one request to the new round, for a carried item or a fresh one. carried_from
            // is nullopt for fresh items, which have no predecessor in the source round.
            const auto add_request = [&](std::string_view item_id, std::string_view text,
                                         std::optional<std::string_view> carried_from) {
                return c
                    .execute("INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, "
                             "requested_text, carry_from_round_item_id, request_status, resolution, revision, "
                             "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'draft', 'open', 1, ?8, ?8)",
                             core::new_uuid_v4(), space, project, round_id, item_id, text, carried_from, now)
                    .has_value();
            };
            // Returns the new item's id, which add_request needs, or nullopt when the insert
            // failed. The item has to be inserted first for that reason.
            const auto add_item = [&](std::string_view group, std::string_view title, std::string_view requirement,
                                      std::string_view kind, std::int64_t sort_order) -> std::optional<std::string> {
                std::string id = core::new_uuid_v4();
                if (!c.execute("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, title, "
                               "requirement, source, sort_order, revision, created_at, updated_at) VALUES (?1, ?2, ?3, "
                               "?4, ?5, ?6, ?7, ?8, 1, ?9, ?9)",
                               id, space, project, group, title, requirement, kind, sort_order, now))
                    return std::nullopt;
                return id;
            };
            std::int64_t next = 1;
            for (std::size_t i = 0; i < carried.size(); ++i) {
                const auto& r = carried[i];
                if (!add_request(r.item_id, r.requested_text, std::string_view(r.round_item_id))) return db_failed();
                // Leaves next one above the highest carried sort_order: carried values 3 and 7
                // give 4, then 8. The first pass assigns without comparing, so the initial 1
                // matters only when nothing is carried.
                next = i == 0 ? r.sort_order + 1 : std::max(next, r.sort_order + 1);
            }
            // Numbers rise in input order, which puts custom items after the carried ones in the
            // order the lawyer gave. The requested text doubles as the item's requirement.
            for (const auto& item : custom) {
                auto id = add_item(item.group_name, item.title, item.requested_text, "custom", next++);
                if (!id || !add_request(*id, item.requested_text, std::nullopt)) return db_failed();
            }
            // Files come last and continue the same numbering. After carried values 3 and 7 and
            // two custom items at 8 and 9, the first file gets 10.
            for (const auto& m : *unreadable) {
                const std::string sentence = unreadable_request_sentence(m);
                auto id = add_item(kFollowupGroup, m.display_name, sentence, "followup", next++);
                if (!id || !add_request(*id, sentence, std::nullopt)) return db_failed();
            }
            if (!txn->commit()) return db_failed();
        }
    }
    // Runs outside the inner block, so the transaction object is already gone when the view is
    // loaded through the pool.
    return load_latest_diligence_checklist_view(pool, space, project);
}

}  // namespace qm::diligence
