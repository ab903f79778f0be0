// The project's material list: one card per material of the folder, drawn
// afresh from the index cards, the materials that could not be read and
// what the latest index round covered, with its filters, pages, the page
// of one card, and the counts behind the filter chips.
#include <fmt/format.h>

#include <algorithm>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligenceError;

// The filter accepts exactly these names, compared with case. A type missing here makes the whole
// request invalid input instead of giving an empty list.
constexpr std::string_view kMaterialTypes[] = {"corp_basic",   "assets",        "finance_tax", "material_contracts",
                                               "ip",           "litigation",    "employees",   "subsidies",
                                               "related_party", "compliance",   "ehs",         "other"};

// A text is blank when nothing is left after white space is trimmed: the
// Unicode White_Space characters.
constexpr std::string_view kBlankChars =
    "char(9, 10, 11, 12, 13, 32, 133, 160, 5760, 8192, 8193, 8194, 8195, 8196, 8197, 8198, 8199, 8200, 8201, 8202, "
    "8232, 8233, 8239, 8287, 12288)";

// NULL is turned into an empty text first, so the test gives 0 or 1 and can be negated with NOT.
// The column is pasted into the SQL as it stands, so pass a column name written in the code, never
// a value from a request.
std::string blank_test(std::string_view column) {
    return fmt::format("trim(coalesce({}, ''), {}) = ''", column, kBlankChars);
}

// The card union over ?1 (data space) and ?2 (project): the 24 columns of a
// card view, `skipped`, then the data space and the project.
std::string card_union() {
    // The user's skips in the latest job, by source view and by path, since a card may match on
    // either. The path comes from quillmark_prelink_relative_path, which is not an SQLite
    // built-in: it must be registered on the connection or the statement will not prepare.
    const std::string user_skips =
        "SELECT item.source_view_id, quillmark_prelink_relative_path(item.unit_ref) AS path FROM coverage_items item "
        "JOIN latest_job job ON item.analysis_job_id = job.id AND item.data_space_id = job.data_space_id WHERE "
        "item.coverage_kind = 'source_view' AND item.state = 'excluded' AND item.reason_code LIKE 'excluded:user:%'";
    // The three selects must keep the same number and order of columns, because a union takes its
    // names from the first one and the view builder reads by position. UNION ALL removes no
    // duplicates, so the third select has its own NOT EXISTS tests against documents with an index
    // card and paths listed as unindexed. Rows without a document link get made-up ids, such as
    // 'coverage:' and the item id. The prefix 'excluded:user:' has 14 characters, so substr from
    // 15 leaves the bare reason. Jobs created at the same moment are decided by the higher id.
    return fmt::format(
        "WITH latest_job AS (SELECT id, data_space_id, owner_id, material_root_id FROM analysis_jobs WHERE "
        "data_space_id = ?1 AND owner_kind = 'case_file' AND owner_id = ?2 AND goal = 'diligence_material_index_v1' "
        "ORDER BY created_at DESC, id DESC LIMIT 1), "
        "user_skips AS ({user_skips}), "
        "cards AS ("
        // The current index card of each document.
        "SELECT {columns}, EXISTS (SELECT 1 FROM user_skips s WHERE s.source_view_id = idx.source_view_id OR "
        "s.path = binding.relative_path) AS skipped, idx.data_space_id, idx.case_id "
        "FROM (SELECT * FROM diligence_material_index card WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND "
        "{current}) idx LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = idx.source_view_id "
        "AND binding.data_space_id = idx.data_space_id "
        "UNION ALL "
        // The materials that gave no text at all.
        "SELECT u.id, COALESCE(u.document_link_id, 'unindexed:' || u.id), NULL, CASE WHEN u.document_link_id IS NULL "
        "THEN 0 ELSE 1 END, 0, u.relative_path, NULL, 'failed', u.message, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
        "NULL, 0, NULL, NULL, u.created_at, u.updated_at, CASE WHEN u.reason_code = 'ocr_deterministic_reject' THEN 1 "
        "ELSE 0 END, u.reason_code, EXISTS (SELECT 1 FROM user_skips s WHERE s.path = u.relative_path), "
        "u.data_space_id, u.case_id FROM diligence_unindexed_materials u WHERE u.data_space_id = ?1 AND u.case_id = "
        "?2 "
        "UNION ALL "
        // What the latest round covered that has neither.
        "SELECT 'coverage:' || item.id, COALESCE(view.document_link_id, 'coverage:' || item.id), item.source_view_id, "
        "CASE WHEN view.id IS NULL OR view.document_link_id IS NULL THEN 0 ELSE 1 END, COALESCE(view.revision, 0), "
        "COALESCE(binding.relative_path, item.unit_ref), CASE WHEN item.state = 'partial' THEN '[部分读取]' END, "
        "CASE WHEN item.state = 'failed' THEN 'failed' ELSE 'ok' END, item.reason_code, NULL, NULL, NULL, NULL, NULL, "
        "NULL, NULL, NULL, 0, NULL, NULL, item.updated_at, item.updated_at, CASE WHEN item.reason_code IN "
        "('ocr_deterministic_reject', 'excluded:user:ocr_deterministic_reject') THEN 1 ELSE 0 END, CASE WHEN "
        "item.reason_code LIKE 'excluded:user:%' THEN substr(item.reason_code, 15) ELSE item.reason_code END, CASE "
        "WHEN item.state = 'excluded' THEN 1 ELSE 0 END, job.data_space_id, job.owner_id "
        "FROM coverage_items item JOIN latest_job job ON item.analysis_job_id = job.id AND item.data_space_id = "
        "job.data_space_id LEFT JOIN source_views view ON view.id = item.source_view_id AND view.data_space_id = "
        "item.data_space_id LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = view.id AND "
        "binding.data_space_id = view.data_space_id "
        "WHERE item.coverage_kind = 'source_view' AND ((item.required = 1 AND item.state IN ('completed', 'partial', "
        "'failed')) OR (item.state = 'excluded' AND item.reason_code LIKE 'excluded:user:%')) "
        "AND NOT (view.document_link_id IS NOT NULL AND EXISTS (SELECT 1 FROM diligence_material_index card WHERE "
        "card.data_space_id = ?1 AND card.case_id = ?2 AND card.document_link_id = view.document_link_id)) "
        "AND NOT EXISTS (SELECT 1 FROM diligence_unindexed_materials u WHERE u.data_space_id = ?1 AND u.case_id = ?2 "
        "AND u.material_root_id = job.material_root_id AND u.relative_path = COALESCE(binding.relative_path, "
        "quillmark_prelink_relative_path(item.unit_ref))))",
        fmt::arg("user_skips", user_skips), fmt::arg("columns", index_card_columns()),
        fmt::arg("current", current_index_card_condition()));
}

// The filters over ?3 … ?12: subject (twice), noSubject, materialType
// (twice) and the five flags.
std::string filter_condition() {
    // A filter that is not set makes its own clause true, by NULL for the texts and 0 for the
    // flags, so one SQL text serves all combinations. The failed filter leaves out skipped cards.
    // The duplicate filter takes both sides of a pair: if B has duplicate_of = A, B passes by its
    // own mark and A because another card names it.
    return fmt::format(
        "(?3 IS NULL OR subject = ?4) AND (?5 = 0 OR {no_subject}) AND (?6 IS NULL OR material_type = ?7) AND "
        "(?8 = 0 OR reviewed_at IS NULL) AND (?9 = 0 OR ((status = 'failed' OR enrichment_error IS NOT NULL) AND "
        "skipped = 0)) AND (?10 = 0 OR summary LIKE '[部分读取]%') AND (?11 = 0 OR NOT {own_blank} OR EXISTS "
        "(SELECT 1 FROM diligence_material_index other WHERE other.data_space_id = ?1 AND other.case_id = ?2 AND NOT "
        "{other_blank} AND other.duplicate_of = cards.document_link_id)) AND (?12 = 0 OR skipped = 1)",
        fmt::arg("no_subject", blank_test("subject")), fmt::arg("own_blank", blank_test("duplicate_of")),
        fmt::arg("other_blank", blank_test("other.duplicate_of")));
}

// The numbers here must follow filter_condition and card_union. The count, page and rank queries
// share 1 to 12, so their own values start at 13.
db::DbResult<void> bind_scope_and_filter(db::Statement& st, std::string_view space, std::string_view project,
                                         const IndexCardFilter& f) {
    QM_TRY(st.bind(1, space));
    QM_TRY(st.bind(2, project));
    // The subject goes in twice because the SQL tests ?3 for NULL and compares with ?4; the
    // material type does the same with ?6 and ?7. Each pair must hold the same value.
    QM_TRY(st.bind(3, f.subject));
    QM_TRY(st.bind(4, f.subject));
    QM_TRY(st.bind(5, f.no_subject));
    QM_TRY(st.bind(6, f.material_type));
    QM_TRY(st.bind(7, f.material_type));
    QM_TRY(st.bind(8, f.unreviewed_only));
    QM_TRY(st.bind(9, f.failed_only));
    QM_TRY(st.bind(10, f.partial_only));
    QM_TRY(st.bind(11, f.duplicate_only));
    QM_TRY(st.bind(12, f.skipped_only));
    return {};
}

// The database's own text goes to the diagnostic log, and the caller gets just persistence_failed.
// The two parts are joined without a separator, so the label must bring its own colon and space.
std::unexpected<E> logged(std::string_view what, const db::DbError& e) {
    base::append_diagnostic_log_line(fmt::format("[diligence-index-card] {}{}", what, e.text()));
    return std::unexpected(E::persistence_failed);
}

// The label names the calling operation in the log, since the list and the locate call both count
// through here.
std::expected<std::int64_t, E> count_cards(db::V5Database& database, std::string_view space, std::string_view project,
                                           const IndexCardFilter& filter, std::string_view what) {
    auto conn = database.acquire();
    if (!conn) return logged(what, conn.error());
    auto st = (*conn)->prepare(index_card_count_sql());
    if (!st) return logged(what, st.error());
    if (auto b = bind_scope_and_filter(*st, space, project, filter); !b) return logged(what, b.error());
    auto row = st->step();
    if (!row) return logged(what, row.error());
    // COUNT(*) without GROUP BY gives one row even when no card matches, so a missing row is a
    // database failure and not a count of zero.
    if (!*row) return logged(what, db::DbError::row_not_found());
    return st->column_int64(0);
}

}  // namespace

// Built from the same union and filter as the page query, so that the total speaks of the same
// cards. A new filter belongs in filter_condition, where the count, the page and the rank all pick
// it up.
std::string index_card_count_sql() { return card_union() + " SELECT COUNT(*) FROM cards WHERE " + filter_condition(); }

// The index id settles cards with equal paths; without it such cards could move between pages.
// locate_diligence_index_card ranks by the same two columns, so a change of order has to be made
// in both places.
std::string index_card_page_sql() {
    return card_union() + " SELECT * FROM cards WHERE " + filter_condition() +
           " ORDER BY relative_path, index_id LIMIT ?13 OFFSET ?14";
}

std::expected<IndexCardFilter, E> normalize_index_card_filter(const IndexCardFilterInput& input) {
    IndexCardFilter f;
    if (input.subject) {
        const std::string_view subject = core::trim_unicode_whitespace(*input.subject);
        // The limit counts characters, not bytes, after trimming: 256 Chinese characters pass
        // although they take 768 bytes in UTF-8.
        if (core::count_scalars(subject) > 256) return std::unexpected(E::invalid_input);
        // A subject that is given but blank asks for the cards without a subject. One that is not
        // given sets no filter at all, so the two must stay distinct.
        if (subject.empty()) f.no_subject = true;
        else f.subject = std::string(subject);
    }
    if (input.material_type) {
        const std::string_view type = core::trim_unicode_whitespace(*input.material_type);
        if (core::count_scalars(type) > 64) return std::unexpected(E::invalid_input);
        // Unlike the subject, a blank material type just means no filter.
        if (!type.empty()) {
            if (std::find(std::begin(kMaterialTypes), std::end(kMaterialTypes), type) == std::end(kMaterialTypes))
                return std::unexpected(E::invalid_input);
            f.material_type = std::string(type);
        }
    }
    f.unreviewed_only = input.unreviewed_only;
    f.failed_only = input.failed_only;
    f.partial_only = input.partial_only;
    f.duplicate_only = input.duplicate_only;
    f.skipped_only = input.skipped_only;
    return f;
}

// Works in three steps: refresh the duplicate marks, count all cards that pass the filter, then
// read one page of them. The refresh must come first because the duplicate filter and the views
// read those marks.
std::expected<core::Json, E> list_diligence_index_cards(db::V5Database& database, std::string_view space,
                                                        std::string_view project_id, std::int64_t page,
                                                        std::int64_t page_size, const IndexCardFilterInput& input) {
    // The duplicate marks are brought up to date first, whatever the input.
    diligence::reconcile_diligence_content_duplicates_or_log(database.pool(), space, project_id);
    // Pages count from 1, and a page size above 100 is refused, not cut down to 100.
    if (page < 1 || page_size < 1 || page_size > 100) return std::unexpected(E::invalid_input);
    const IndexCardFilter filter = QM_TRY(normalize_index_card_filter(input));
    // The count is a query of its own, run before the page is read, so a write between the two can
    // show in one and not in the other.
    const std::int64_t total = QM_TRY(count_cards(database, space, project_id, filter, "list count failed: "));
    core::Json items = core::Json::array();
    {
        constexpr std::string_view kWhat = "list failed: ";
        auto conn = database.acquire();
        if (!conn) return logged(kWhat, conn.error());
        auto st = (*conn)->prepare(index_card_page_sql());
        if (!st) return logged(kWhat, st.error());
        if (auto b = bind_scope_and_filter(*st, space, project_id, filter); !b) return logged(kWhat, b.error());
        if (auto b = st->bind(13, page_size); !b) return logged(kWhat, b.error());
        // The offset is the number of cards on the pages before: page 3 at 20 a page skips 40. A
        // page past the end gives an empty list, still with the full total.
        if (auto b = st->bind(14, (page - 1) * page_size); !b) return logged(kWhat, b.error());
        while (true) {
            auto row = st->step();
            if (!row) return logged(kWhat, row.error());
            if (!*row) break;
            // Column 24 is `skipped`, right after the 24 card columns numbered 0 to 23. It is
            // passed in separately because the query for a single card has no such column.
            items.push_back(build_index_card_view(*st, st->column_int64(24) != 0));
        }
    }
    core::Json answer = core::Json::object();
    answer["items"] = std::move(items);
    answer["total"] = total;
    answer["page"] = page;
    answer["pageSize"] = page_size;
    return answer;
}

// Finds the page on which a document's card stands, given the filter and page size the list is
// using. With another filter or page size the answer would not fit the list.
std::expected<core::Json, E> locate_diligence_index_card(db::V5Database& database, std::string_view space,
                                                         std::string_view project_id,
                                                         std::string_view document_link_id, std::int64_t page_size,
                                                         const IndexCardFilterInput& input) {
    diligence::reconcile_diligence_content_duplicates_or_log(database.pool(), space, project_id);
    if (page_size < 1 || page_size > 100) return std::unexpected(E::invalid_input);
    const IndexCardFilter filter = QM_TRY(normalize_index_card_filter(input));
    const std::int64_t total = QM_TRY(count_cards(database, space, project_id, filter, "locate count failed: "));
    std::int64_t rank = 0;
    {
        constexpr std::string_view kWhat = "locate rank failed: ";
        auto conn = database.acquire();
        if (!conn) return logged(kWhat, conn.error());
        // The rows are numbered inside, over all cards that pass the filter, and the document is
        // picked outside. With the document test in the inner WHERE, the one remaining row would
        // get number 1 whatever its place in the list.
        auto st = (*conn)->prepare(card_union() +
                                   " SELECT rn FROM (SELECT document_link_id, ROW_NUMBER() OVER (ORDER BY "
                                   "relative_path, index_id) AS rn FROM cards WHERE " + filter_condition() +
                                   ") WHERE document_link_id = ?13 LIMIT 1");
        if (!st) return logged(kWhat, st.error());
        if (auto b = bind_scope_and_filter(*st, space, project_id, filter); !b) return logged(kWhat, b.error());
        if (auto b = st->bind(13, document_link_id); !b) return logged(kWhat, b.error());
        auto row = st->step();
        if (!row) return logged(kWhat, row.error());
        // No row is not an error: the document has no card, or the filter hides it. The rank stays
        // 0, and the answer says not found with page 1.
        if (*row) rank = st->column_int64(0);
    }
    core::Json answer = core::Json::object();
    answer["documentLinkId"] = std::string(document_link_id);
    answer["found"] = rank > 0;
    // Ranks start at 1, hence the step down before dividing and up after: at 20 a page, rank 40 is
    // on page 2 and rank 41 on page 3.
    answer["page"] = rank > 0 ? (rank - 1) / page_size + 1 : 1;
    answer["pageSize"] = page_size;
    answer["total"] = total;
    return answer;
}

// The counts cover all cards of the project, whatever filter the list has set, so the filter
// condition is left out and just parameters 1 and 2 are bound.
std::expected<core::Json, E> count_diligence_index_card_facets(db::V5Database& database, std::string_view space,
                                                               std::string_view project_id) {
    diligence::reconcile_diligence_content_duplicates_or_log(database.pool(), space, project_id);
    auto conn = database.acquire();
    if (!conn) return logged("facet totals failed: ", conn.error());
    core::Json answer = core::Json::object();
    {
        constexpr std::string_view kWhat = "facet totals failed: ";
        // A true condition is 1 in SQLite, so SUM counts the cards that meet it and passes over a
        // NULL, such as a missing summary. Over no cards SUM itself is NULL, which COALESCE turns
        // into 0. duplicateCount takes cards that carry a mark themselves, while the duplicate
        // filter also lists the cards they point to.
        auto st = (*conn)->prepare(
            card_union() + fmt::format(" SELECT COUNT(*), COALESCE(SUM(reviewed_at IS NULL), 0), COALESCE(SUM(skipped = 0 "
                                       "AND (status = 'failed' OR enrichment_error IS NOT NULL)), 0), "
                                       "COALESCE(SUM(summary LIKE '[部分读取]%'), 0), COALESCE(SUM(NOT {}), 0), "
                                       "COALESCE(SUM(skipped = 1), 0) FROM cards",
                                       blank_test("duplicate_of")));
        if (!st) return logged(kWhat, st.error());
        if (auto b = st->bind(1, space); !b) return logged(kWhat, b.error());
        if (auto b = st->bind(2, project_id); !b) return logged(kWhat, b.error());
        auto row = st->step();
        if (!row) return logged(kWhat, row.error());
        if (!*row) return logged(kWhat, db::DbError::row_not_found());
        // The column numbers follow the order of the select above, so a new sum is best added at
        // its end.
        answer["total"] = st->column_int64(0);
        answer["unreviewedCount"] = st->column_int64(1);
        answer["failedCount"] = st->column_int64(2);
        answer["partialCount"] = st->column_int64(3);
        answer["duplicateCount"] = st->column_int64(4);
        answer["skippedCount"] = st->column_int64(5);
    }
    // One pass per facet: the column to group by, the key in the answer and the label for the log.
    // The column is pasted into the SQL, so it has to be a name fixed here.
    for (auto [column, key, what] : {std::tuple{"subject", "subjects", "subject facets failed: "},
                                     std::tuple{"material_type", "materialTypes", "type facets failed: "}}) {
        // The largest group comes first, and equal counts are ordered by value, so the chips keep
        // their order between calls.
        auto st = (*conn)->prepare(card_union() + fmt::format(" SELECT {0}, COUNT(*) AS n FROM cards GROUP BY {0} "
                                                              "ORDER BY n DESC, {0} ASC",
                                                              column));
        if (!st) return logged(what, st.error());
        if (auto b = st->bind(1, space); !b) return logged(what, b.error());
        if (auto b = st->bind(2, project_id); !b) return logged(what, b.error());
        core::Json groups = core::Json::array();
        while (true) {
            auto row = st->step();
            if (!row) return logged(what, row.error());
            if (!*row) break;
            core::Json g = core::Json::object();
            // A missing value is given as an empty text. Sent back as the subject filter, that
            // text selects the cards without a subject; sent back as the material type it sets no
            // filter.
            g["value"] = st->column_is_null(0) ? std::string() : st->column_text(0);
            g["count"] = st->column_int64(1);
            groups.push_back(std::move(g));
        }
        answer[key] = std::move(groups);
    }
    return answer;
}

}  // namespace qm::diligence_projects
