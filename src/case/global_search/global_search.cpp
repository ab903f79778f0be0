/*
 * Turns a query and a scope into a flat list of hits over the cases, materials, workbench outputs,
 * workspaces and tasks of one data space. The codec decodes the tagged scope JSON;
 * run_global_search then checks the object the scope names, resolves the case filters and hands
 * Statement values to a Reader, whose row callbacks append to one shared vector. Rows are capped
 * and ordered per query, so hits come grouped and are not ranked against each other across
 * queries. The broad scopes end by dropping cases tied to bankruptcy work, and
 * global_search_result_json shapes a single hit for the answer.
 */
#include "case/global_search/global_search.h"

#include <array>
#include <cstdint>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/global_search/bankruptcy_links.h"

namespace qm::core {

namespace {
using Scope = global_search::GlobalSearchScopeInput;

// The payload of a variant is first read into a flat struct of its own, so that the strict record
// decoder can refuse a key that belongs to another variant, such as caseId in a cases scope.
struct CasesFields {
    std::optional<std::string> category;
    // Kept as raw JSON: its shape is checked only in resolve_case_search_filters, so a bad filter
    // object fails with the search_filter_invalid prefix and not as a scope decoding error.
    std::optional<Json> filters;
};
struct CaseFields {
    std::string caseId;
};
struct SeriesFields {
    std::string seriesId;
};
struct IndependentFields {
    std::optional<std::string> workspaceId;
};
}  // namespace

template <>
struct JsonRecord<CasesFields> {
    static constexpr std::string_view name = "GlobalSearchScopeInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&CasesFields::category>("category"),
                                               json_field<&CasesFields::filters>("filters")};
};
template <>
struct JsonRecord<CaseFields> {
    static constexpr std::string_view name = "GlobalSearchScopeInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&CaseFields::caseId>("caseId")};
};
template <>
struct JsonRecord<SeriesFields> {
    static constexpr std::string_view name = "GlobalSearchScopeInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&SeriesFields::seriesId>("seriesId")};
};
template <>
struct JsonRecord<IndependentFields> {
    static constexpr std::string_view name = "GlobalSearchScopeInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&IndependentFields::workspaceId>("workspaceId")};
};
// Not used while the scope itself is decoded, but later on the raw filters value of a cases scope.
// Unknown keys are refused, so a misspelt filter cannot silently widen the search.
template <>
struct JsonRecord<global_search::CaseSearchFiltersInput> {
    using T = global_search::CaseSearchFiltersInput;
    static constexpr std::string_view name = "CaseSearchFiltersInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true, .accept_array = false};
    static constexpr JsonFieldInfo fields[] = {json_field<&T::query>("query"), json_field<&T::statuses>("statuses"),
                                               json_field<&T::tags>("tags"), json_field<&T::archived>("archived")};
};

// The tag first; "all" ignores any other key, the other variants refuse one.
JsonDecodeResult JsonCodec<Scope>::decode(const JsonDecoder& d, const Json& v, Scope& out) {
    // Handed to the unknown-variant error, so it has to list the same names as the chain of
    // comparisons below.
    static constexpr std::array<std::string_view, 5> kinds = {"all", "cases", "case", "case-series",
                                                              "independent-work"};
    if (!v.is_object()) return std::unexpected(d.invalid_type(v, "internally tagged enum GlobalSearchScopeInput"));
    const Json* tag = nullptr;
    // The scan goes over the members instead of looking the key up, so that a repeated tag is
    // refused at its second occurrence rather than one of the two silently winning.
    for (const auto& [key, value] : json_object_members(v)) {
        if (key != "kind") continue;
        if (tag) return std::unexpected(d.duplicate_field("kind", value));
        tag = &value;
    }
    if (!tag) return std::unexpected(d.missing_field("kind", v));
    if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
    const auto& name = tag->get_ref<const std::string&>();
    if (name == "all") {
        out.value = Scope::All{};
    } else if (name == "cases") {
        CasesFields f;
        // The tag has to be excepted: CasesFields does not declare it and its policy denies
        // unknown fields, so a valid object would otherwise be refused for its own kind key. The
        // same holds for the three variants below.
        if (auto r = decode_json_record_except(d, v, f, "kind"); !r) return r;
        // The output is assigned only after the payload has decoded, here and in the other
        // branches, so a failed decode leaves it as it was.
        out.value = Scope::Cases{std::move(f.category), std::move(f.filters)};
    } else if (name == "case") {
        CaseFields f;
        if (auto r = decode_json_record_except(d, v, f, "kind"); !r) return r;
        out.value = Scope::Case{std::move(f.caseId)};
    } else if (name == "case-series") {
        SeriesFields f;
        if (auto r = decode_json_record_except(d, v, f, "kind"); !r) return r;
        out.value = Scope::CaseSeries{std::move(f.seriesId)};
    } else if (name == "independent-work") {
        IndependentFields f;
        if (auto r = decode_json_record_except(d, v, f, "kind"); !r) return r;
        out.value = Scope::IndependentWork{std::move(f.workspaceId)};
    } else {
        return std::unexpected(d.unknown_variant(name, kinds, *tag));
    }
    return {};
}

// Absent options are written as explicit nulls: a cases scope with neither option becomes kind
// "cases", category null, filters null. The filters value goes out as the raw JSON that was
// stored.
void JsonCodec<Scope>::encode(const Scope& v, Json& out) {
    out = Json::object();
    std::visit(
        [&](const auto& s) {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Scope::All>) {
                out["kind"] = "all";
            } else if constexpr (std::is_same_v<S, Scope::Cases>) {
                out["kind"] = "cases";
                out["category"] = s.category ? Json(*s.category) : Json(nullptr);
                out["filters"] = s.filters ? *s.filters : Json(nullptr);
            } else if constexpr (std::is_same_v<S, Scope::Case>) {
                out["kind"] = "case";
                out["caseId"] = s.case_id;
            } else if constexpr (std::is_same_v<S, Scope::CaseSeries>) {
                out["kind"] = "case-series";
                out["seriesId"] = s.series_id;
            } else {
                // Whatever the tests above did not match lands here, so a new alternative that has
                // a workspace_id member would be written as independent-work without a compile
                // error.
                out["kind"] = "independent-work";
                out["workspaceId"] = s.workspace_id ? Json(*s.workspace_id) : Json(nullptr);
            }
        },
        v.value);
}

}  // namespace qm::core

namespace qm::global_search {

using core::Json;
using Scope = GlobalSearchScopeInput;

namespace {

// Counted in Unicode scalars after trimming, not in bytes, so 100 Chinese characters pass although
// they take about 300 bytes in UTF-8.
constexpr size_t kMaxQueryChars = 100;
// Applies to each statement by itself. A search over everything runs six statements (cases,
// materials, documents, artifacts, workspaces, tasks) and so returns at most 6 * 50 = 300 hits.
constexpr int64_t kRowCap = 50;

// Appended directly behind an alias prefix such as "c.", so it has to begin with the bare column
// name and stay a single condition. A second column added here would lack the prefix. The same two
// kinds are spelled out again in kWorkspaceVisible and check_scope and have to change together
// with this line.
constexpr std::string_view kLiveMatter = "matter_kind IN ('litigation', 'consultation')";

// A case workspace counts while its case is live; a series workspace while
// its series is; a standalone one when it is the lawyer's own.
constexpr std::string_view kWorkspaceVisible =
    "((w.scope_kind = 'standalone' AND w.workspace_purpose = 'user') "
    "OR (w.scope_kind = 'case' AND EXISTS (SELECT 1 FROM case_files vc WHERE vc.id = w.case_id "
    "AND vc.data_space_id = w.data_space_id AND vc.archived_at IS NULL "
    "AND vc.matter_kind IN ('litigation', 'consultation'))) "
    "OR (w.scope_kind = 'case_series' AND EXISTS (SELECT 1 FROM case_series vs WHERE vs.id = w.case_series_id "
    "AND vs.data_space_id = w.data_space_id AND vs.archived_at IS NULL)))";

// A scalar subquery and not a join, so that a workspace without a case keeps its row and just gets
// a null matter kind. The enclosing query has to name the workspace table w.
constexpr std::string_view kWorkspaceMatter =
    "(SELECT mc.matter_kind FROM case_files mc WHERE mc.id = w.case_id AND mc.data_space_id = w.data_space_id)";

using Param = std::variant<std::string, int64_t>;

// SQL text and its values, kept together while conditions are appended. The n-th entry of params
// binds to the n-th question mark, so whoever appends a placeholder has to push its value in the
// same order.
struct Statement {
    std::string sql;
    std::vector<Param> params;
};

bool is_all_or_cases(const Scope& s) {
    return std::holds_alternative<Scope::All>(s.value) || std::holds_alternative<Scope::Cases>(s.value);
}

// The workspace scope condition and its one parameter at most.
void add_workspace_scope(Statement& st, const Scope& scope) {
    // The all scope adds nothing. The statement has to use w for the workspace, and the call has
    // to come before ORDER BY is appended, as the text added here continues the WHERE clause.
    if (const auto* c = std::get_if<Scope::Case>(&scope.value)) {
        st.sql += " AND w.case_id = ?";
        st.params.emplace_back(c->case_id);
    } else if (const auto* s = std::get_if<Scope::CaseSeries>(&scope.value)) {
        st.sql += " AND w.case_series_id = ?";
        st.params.emplace_back(s->series_id);
    } else if (const auto* iw = std::get_if<Scope::IndependentWork>(&scope.value)) {
        // Repeats the first arm of kWorkspaceVisible on purpose of narrowing: joined by AND, it
        // shuts out the case and series arms that the visibility test alone would let through.
        st.sql += " AND w.scope_kind = 'standalone' AND w.workspace_purpose = 'user'";
        if (iw->workspace_id) {
            st.sql += " AND w.id = ?";
            st.params.emplace_back(*iw->workspace_id);
        }
    }
}

// Values follow the placeholders: space, pattern, the classification if set, the title filter if
// set, the case id if the scope names one, and last the row cap. The optional conditions go in
// before ORDER BY and LIMIT, which have to close the text.
Statement case_statement(std::string_view space, const std::string& pattern, const CaseListRestriction& r,
                         const Scope& scope) {
    Statement st{"SELECT c.id, c.title, c.matter_kind FROM case_files c WHERE c.data_space_id = ? "
                 "AND c.archived_at IS NULL AND c." +
                     std::string(kLiveMatter) + " AND c.title LIKE ? ESCAPE '\\'",
                 {std::string(space), pattern}};
    // The two restrictions are alternatives: resolve_case_search_filters sets one of them at most,
    // depending on the category.
    if (r.primary_classification) {
        st.sql += " AND c.primary_classification = ?";
        st.params.emplace_back(*r.primary_classification);
    } else if (r.enforcement) {
        // A case counts as enforcement by its own classification or through a procedure whose
        // registered type lies in that domain. EXISTS instead of a join keeps a case with several
        // such procedures to one row.
        st.sql +=
            " AND (c.primary_classification = 'enforcement' OR EXISTS (SELECT 1 FROM procedures p "
            "JOIN procedure_type_registry t ON t.id = p.procedure_type_id WHERE p.case_file_id = c.id "
            "AND p.data_space_id = c.data_space_id AND t.domain = 'enforcement'))";
    }
    // Comes on top of the main pattern: with the query "loan" and a filter query "bank", a title
    // has to contain both, in either order.
    if (r.title_pattern) {
        st.sql += " AND c.title LIKE ? ESCAPE '\\'";
        st.params.emplace_back(*r.title_pattern);
    }
    if (const auto* c = std::get_if<Scope::Case>(&scope.value)) {
        st.sql += " AND c.id = ?";
        st.params.emplace_back(c->case_id);
    }
    st.sql += " ORDER BY c.updated_at DESC LIMIT ?";
    st.params.emplace_back(kRowCap);
    return st;
}

// A material reaches its case through its root. The inner joins drop roots with another kind of
// owner, and the case's own liveness test drops the materials of archived cases.
Statement material_statement(std::string_view space, const std::string& pattern, const Scope& scope) {
    // The pattern is bound twice because an anonymous placeholder takes a value of its own, one
    // for the path and one for the file name.
    Statement st{"SELECT o.document_link_id, o.relative_path, o.file_name, r.owner_id, c.title, c.matter_kind "
                 "FROM material_observations o "
                 "JOIN material_roots r ON r.id = o.material_root_id AND r.data_space_id = o.data_space_id "
                 "AND r.owner_kind = 'case' "
                 "JOIN case_files c ON c.id = r.owner_id AND c.data_space_id = o.data_space_id "
                 "WHERE o.data_space_id = ? AND c.archived_at IS NULL AND c." +
                     std::string(kLiveMatter) +
                     " AND (o.relative_path LIKE ? ESCAPE '\\' OR o.file_name LIKE ? ESCAPE '\\')",
                 {std::string(space), pattern, pattern}};
    if (const auto* c = std::get_if<Scope::Case>(&scope.value)) {
        st.sql += " AND r.owner_id = ?";
        st.params.emplace_back(c->case_id);
    }
    // Several observations may share one document link; grouping folds them into one hit, ranked
    // by the highest scan generation. The filter runs before the grouping, so a link is found when
    // at least one of its observations matches.
    st.sql += " GROUP BY o.document_link_id ORDER BY max(o.scan_generation) DESC LIMIT ?";
    st.params.emplace_back(kRowCap);
    return st;
}

// Serves both output tables, which differ in the name of their revision column. The table and
// column names become part of the SQL text and cannot be bound, so callers have to pass fixed
// names, as run_global_search does, and not input.
Statement output_statement(std::string_view table, std::string_view revision, std::string_view space,
                           const std::string& pattern, const Scope& scope) {
    // The column order is a contract with the row callback, which reads by position: 0 to 2 are
    // the output's id, title and revision, 3 to 7 the workspace, 8 the matter kind.
    Statement st{"SELECT d.id, d.title, d." + std::string(revision) +
                     ", w.id, w.title, w.scope_kind, w.case_id, w.case_series_id, " + std::string(kWorkspaceMatter) +
                     " FROM " + std::string(table) +
                     " d JOIN workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
                     "AND w.archived_at IS NULL WHERE d.data_space_id = ? AND d.archived_at IS NULL AND " +
                     std::string(kWorkspaceVisible) + " AND d.title LIKE ? ESCAPE '\\'",
                 {std::string(space), pattern}};
    add_workspace_scope(st, scope);
    st.sql += " ORDER BY d.updated_at DESC LIMIT ?";
    st.params.emplace_back(kRowCap);
    return st;
}

// Neither kWorkspaceMatter nor kWorkspaceVisible holds a placeholder, so space and pattern remain
// the first two values although the matter subquery stands before them in the text.
Statement workspace_statement(std::string_view space, const std::string& pattern, const Scope& scope) {
    Statement st{"SELECT w.id, w.title, w.scope_kind, w.case_id, w.case_series_id, " + std::string(kWorkspaceMatter) +
                     " FROM workbench_workspaces w WHERE w.data_space_id = ? AND w.archived_at IS NULL "
                     "AND w.title LIKE ? ESCAPE '\\' AND " +
                     std::string(kWorkspaceVisible),
                 {std::string(space), pattern}};
    add_workspace_scope(st, scope);
    st.sql += " ORDER BY w.updated_at DESC LIMIT ?";
    st.params.emplace_back(kRowCap);
    return st;
}

// The left joins keep tasks that have no case analysis job; for these j.id is null and the row
// passes. The owner_kind test has to stay in the join, since in WHERE it would drop exactly those
// tasks. A task with such a job passes only if its case exists and is live: for a missing case the
// matter kind is null, the IN test is not true and the row falls out.
Statement task_statement(std::string_view space, const std::string& pattern, const Scope& scope) {
    Statement st{"SELECT t.id, t.title, j.owner_id, c.title, c.matter_kind FROM agent_tasks t "
                 "LEFT JOIN analysis_jobs j ON j.agent_task_id = t.id AND j.data_space_id = t.data_space_id "
                 "AND j.owner_kind = 'case_file' "
                 "LEFT JOIN case_files c ON c.id = j.owner_id AND c.data_space_id = t.data_space_id "
                 "WHERE t.data_space_id = ? AND t.title LIKE ? ESCAPE '\\' "
                 "AND (j.id IS NULL OR (c.archived_at IS NULL AND c." +
                     std::string(kLiveMatter) + "))",
                 {std::string(space), pattern}};
    if (const auto* c = std::get_if<Scope::Case>(&scope.value)) {
        // Also drops the tasks without a case job, as their owner_id is null and equals nothing.
        st.sql += " AND j.owner_id = ?";
        st.params.emplace_back(c->case_id);
    }
    st.sql += " ORDER BY t.updated_at DESC LIMIT ?";
    st.params.emplace_back(kRowCap);
    return st;
}

// One pooled connection per query; the one of the previous query when it is
// free, so that its page cache stays warm.
class Reader {
public:
    explicit Reader(db::Pool& pool) : pool_(pool) {}

    // Binds the values, then calls row for each result row. The first failure, be it of the
    // connection, the prepare, a bind, a step or the callback, ends the read and is returned. The
    // callback gets the live statement, which moves on with the next step, so it has to copy out
    // what it wants to keep.
    template <class Row>
    db::DbResult<void> each(const Statement& st, Row&& row) {
        auto conn = QM_TRY(pool_.acquire_preferring(last_));
        last_ = db::key_of(conn.get());
        auto s = QM_TRY(conn.get().prepare(st.sql));
        for (size_t i = 0; i < st.params.size(); ++i) {
            // Vector positions count from 0 and placeholders from 1, so params[0] binds to index
            // 1.
            const int index = static_cast<int>(i + 1);
            if (const auto* t = std::get_if<std::string>(&st.params[i])) {
                QM_TRY(s.bind_text(index, *t));
            } else {
                QM_TRY(s.bind_int64(index, std::get<int64_t>(st.params[i])));
            }
        }
        while (QM_TRY(s.step())) QM_TRY(row(s));
        return {};
    }

private:
    db::Pool& pool_;
    // Only a key is kept between two queries, not the connection itself, so an idle Reader does
    // not keep one from other users of the pool.
    db::ConnectionKey last_;
};

// Only a null gets the fallback; an empty string is passed on as it is.
std::string or_empty(const std::optional<std::string>& v, std::string_view fallback) {
    return v ? *v : std::string(fallback);
}

// The scope check of a scope that names an object.
std::expected<void, std::string> check_scope(db::Pool& pool, std::string_view space, const Scope& scope) {
    // Looks for the one row the scope names, so that a dead or unknown id gives an error and not
    // an empty list that reads like "no match". Scopes that name no object, including
    // independent-work without a workspace id, return early and do not touch the database.
    std::string sql, id, failed;
    if (const auto* c = std::get_if<Scope::Case>(&scope.value)) {
        sql = "SELECT 1 FROM case_files WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL "
              "AND matter_kind IN ('litigation', 'consultation')";
        id = c->case_id;
        failed = "验证 case scope 失败:";
    } else if (const auto* s = std::get_if<Scope::CaseSeries>(&scope.value)) {
        sql = "SELECT 1 FROM case_series WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL";
        id = s->series_id;
        failed = "验证 case-series scope 失败:";
    } else if (const auto* iw = std::get_if<Scope::IndependentWork>(&scope.value); iw && iw->workspace_id) {
        sql = "SELECT 1 FROM workbench_workspaces WHERE id = ?1 AND data_space_id = ?2 AND scope_kind = 'standalone' "
              "AND workspace_purpose = 'user' AND archived_at IS NULL";
        id = *iw->workspace_id;
        failed = "验证 independent-work scope 失败:";
    } else {
        return {};
    }
    // The lambda gives QM_TRY a function of its own to return from. A database error thus ends up
    // in found and gets the scope's prefix below, which matters because check_scope itself fails
    // with a string.
    auto found = [&]() -> db::DbResult<bool> {
        auto conn = QM_TRY(pool.acquire());
        auto s = QM_TRY(conn.get().query(sql, id, space));
        return QM_TRY(s.step());
    }();
    if (!found) return std::unexpected(failed + found.error().text());
    // One message covers an unknown id, an archived object and one of another data space, since
    // the query only tells that no row met its conditions.
    if (!*found) return std::unexpected(std::string("search_scope_not_found: scope 不存在、已归档或不属于当前 DataSpace"));
    return {};
}

// Turns the Reader's database error into the string error that run_global_search returns, so that
// QM_TRY can pass it on; the prefix tells which of the searches failed.
std::expected<void, std::string> search_failed(const db::DbResult<void>& r, std::string_view prefix) {
    if (r) return {};
    return std::unexpected(std::string(prefix) + r.error().text());
}

}  // namespace

// Puts a backslash before both LIKE wildcards and before the backslash itself, so 50%_a becomes
// 50\%\_a and matches literally. The result is meant for statements that declare the backslash in
// an ESCAPE clause. Going byte by byte does no harm to UTF-8, whose multi-byte sequences contain
// no ASCII bytes.
std::string escape_like_pattern(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
        out += ch;
    }
    return out;
}

// An empty text would give "%%", which matches every title, so resolve_case_search_filters calls
// this only for text that is not blank.
std::optional<std::string> optional_contains_pattern(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return "%" + escape_like_pattern(*text) + "%";
}

// Translates the stored scope kind into the spelling used by search scopes, where case_series
// becomes case-series. A case or series workspace whose id is null falls through to independent
// work, as there would be nothing to point to.
WorkspaceSearchScope workspace_search_scope(std::string_view scope_kind, const std::optional<std::string>& case_id,
                                            const std::optional<std::string>& case_series_id) {
    if (scope_kind == "case_series" && case_series_id) return {"case-series", case_series_id, "组工作台"};
    if (scope_kind == "case" && case_id) return {"case", case_id, "案件工作台"};
    return {"independent-work", std::nullopt, "独立工作"};
}

// Only a cases scope can give a restriction; the others get an empty one. For example, the
// category "execution" with a filter query " loan " gives enforcement = true and the title pattern
// "%loan%".
std::expected<CaseListRestriction, std::string> resolve_case_search_filters(const Scope& scope) {
    CaseListRestriction out;
    const auto* cases = std::get_if<Scope::Cases>(&scope.value);
    if (!cases) return out;
    if (cases->category) {
        const std::string& c = *cases->category;
        if (c == "civil-arbitration") {
            out.primary_classification = "civil_commercial";
        } else if (c == "criminal" || c == "administrative") {
            // These two categories are stored under the same names, while civil-arbitration and
            // execution need the translation in the neighbouring branches.
            out.primary_classification = c;
        } else if (c == "execution") {
            out.enforcement = true;
        } else {
            return std::unexpected("search_category_not_supported: 未知案件分类 " + c);
        }
    }
    // An explicit null counts as no filters, which is also how the scope's encoder writes their
    // absence.
    if (!cases->filters || cases->filters->is_null()) return out;
    auto filters = core::decode_json<CaseSearchFiltersInput>(*cases->filters);
    if (!filters) return std::unexpected("search_filter_invalid: " + filters.error().text());
    // An empty list asks for nothing and passes. A list with entries is refused, because ignoring
    // it would return cases the caller meant to leave out.
    if ((filters->statuses && !filters->statuses->empty()) || (filters->tags && !filters->tags->empty()))
        return std::unexpected(std::string("search_filter_not_supported: v5 尚无案件 status/tag 权威检索投影"));
    // False and absent agree with case_statement, which reads live cases only; true asks for rows
    // it does not return and is refused.
    if (filters->archived.value_or(false))
        return std::unexpected(std::string("search_filter_not_supported: 已归档对象只能从软删除治理入口读取"));
    if (filters->query) {
        const std::string trimmed(core::trim_unicode_whitespace(*filters->query));
        // A filter query of nothing but whitespace sets no pattern and so does not restrict the
        // cases.
        if (!trimmed.empty()) out.title_pattern = optional_contains_pattern(trimmed);
    }
    return out;
}

// Runs the searches the scope calls for one after another; the first failure ends the whole call,
// and hits collected so far are not returned. A cases scope searches case titles only, a series or
// independent-work scope searches outputs and workspaces, and the all and case scopes run
// everything.
std::expected<std::vector<GlobalSearchResult>, std::string> run_global_search(db::Pool& pool,
                                                                             std::string_view space,
                                                                             std::string_view query,
                                                                             const Scope& scope) {
    const std::string text(core::trim_unicode_whitespace(query));
    if (text.empty()) return std::unexpected(std::string("检索词不能为空"));
    if (core::count_scalars(text) > kMaxQueryChars) return std::unexpected(std::string("检索词过长(上限 100 字符)"));
    // The outer percent signs are added after the escaping; escaped along with the text, they
    // would no longer act as wildcards. The query a_b gives "%a\_b%".
    const std::string pattern = "%" + escape_like_pattern(text) + "%";
    QM_TRY(check_scope(pool, space, scope));
    // Resolved before the first search, so a refused category or filter costs no search query.
    const auto restriction = QM_TRY(resolve_case_search_filters(scope));

    const bool all = std::holds_alternative<Scope::All>(scope.value);
    const bool cases_only = std::holds_alternative<Scope::Cases>(scope.value);
    const bool one_case = std::holds_alternative<Scope::Case>(scope.value);
    std::vector<GlobalSearchResult> hits;
    Reader reader(pool);

    if (all || cases_only || one_case) {
        QM_TRY(search_failed(reader.each(case_statement(space, pattern, restriction, scope),
                                         [&](const db::Statement& s) -> db::DbResult<void> {
                                             GlobalSearchResult h;
                                             const auto id = QM_TRY(s.get<std::string>(0));
                                             const auto title = QM_TRY(s.get<std::string>(1));
                                             // The prefix keeps the ids of different kinds of hit
                                             // apart within one list; the bare row id stays
                                             // available as source_id.
                                             h.id = "case:" + id;
                                             h.kind = "case";
                                             h.title = title;
                                             h.snippet = "案件";
                                             h.scope_kind = "case";
                                             h.scope_label = title;
                                             h.scope_id = id;
                                             h.source_kind = "case_projection";
                                             h.source_id = id;
                                             h.source_label = title;
                                             h.case_id = id;
                                             h.case_matter_kind = QM_TRY(s.get<std::string>(2));
                                             hits.push_back(std::move(h));
                                             return {};
                                         }),
                             "案件检索失败:"));
    }
    // The material and task statements can be narrowed to a case but not to a series or a
    // workspace. For those scopes they would return rows of the whole data space, so they are
    // skipped here and at the task search.
    if (all || one_case) {
        QM_TRY(search_failed(reader.each(material_statement(space, pattern, scope),
                                         [&](const db::Statement& s) -> db::DbResult<void> {
                                             GlobalSearchResult h;
                                             const auto link = QM_TRY(s.get<std::string>(0));
                                             const auto case_id = QM_TRY(s.get<std::string>(3));
                                             const auto label =
                                                 or_empty(QM_TRY(s.get<std::optional<std::string>>(4)), "案件");
                                             h.id = "material:" + link;
                                             h.kind = "material";
                                             // The file name is the headline and the relative path
                                             // the snippet, so a hit found through a folder name
                                             // shows where it matched.
                                             h.title = QM_TRY(s.get<std::string>(2));
                                             h.snippet = QM_TRY(s.get<std::string>(1));
                                             h.scope_kind = "case";
                                             h.scope_label = label;
                                             h.scope_id = case_id;
                                             h.source_kind = "material";
                                             h.source_id = link;
                                             h.source_label = label;
                                             h.case_id = case_id;
                                             h.case_matter_kind = QM_TRY(s.get<std::optional<std::string>>(5));
                                             hits.push_back(std::move(h));
                                             return {};
                                         }),
                             "材料检索失败:"));
    }
    // The only block that yields hits for the series and independent-work scopes;
    // add_workspace_scope narrows its statements to the object named.
    if (!cases_only) {
        const std::pair<std::string_view, std::string_view> outputs[] = {{"workbench_documents", "revision"},
                                                                         {"workbench_artifacts", "current_version"}};
        for (const auto& [table, revision] : outputs) {
            QM_TRY(search_failed(
                reader.each(output_statement(table, revision, space, pattern, scope),
                            [&](const db::Statement& s) -> db::DbResult<void> {
                                GlobalSearchResult h;
                                const auto id = QM_TRY(s.get<std::string>(0));
                                const auto rev = QM_TRY(s.get<std::optional<int64_t>>(2));
                                const auto ws_id = QM_TRY(s.get<std::string>(3));
                                const auto ws_title = QM_TRY(s.get<std::string>(4));
                                const auto ws_case = QM_TRY(s.get<std::optional<std::string>>(6));
                                const auto ws_scope = workspace_search_scope(
                                    QM_TRY(s.get<std::string>(5)), ws_case, QM_TRY(s.get<std::optional<std::string>>(7)));
                                // Rows of both output tables come out as artifact hits, and a
                                // consumer cannot tell from the kind or the prefix which table a
                                // hit was read from.
                                h.id = "artifact:" + id;
                                h.kind = "artifact";
                                h.title = QM_TRY(s.get<std::string>(1));
                                h.snippet = "工作台成果 · " + ws_title;
                                h.scope_kind = ws_scope.kind;
                                h.scope_label = ws_scope.label;
                                h.scope_id = ws_scope.id;
                                h.source_kind = "artifact";
                                h.source_id = id;
                                h.source_label = ws_title;
                                // Stays unset when the column is null, which the JSON then shows
                                // as a null sourceRevision.
                                if (rev) h.source_revision = std::to_string(*rev);
                                h.case_id = ws_case;
                                h.workspace_id = ws_id;
                                h.case_matter_kind = QM_TRY(s.get<std::optional<std::string>>(8));
                                hits.push_back(std::move(h));
                                return {};
                            }),
                "成果检索失败:"));
        }
        QM_TRY(search_failed(reader.each(workspace_statement(space, pattern, scope),
                                         [&](const db::Statement& s) -> db::DbResult<void> {
                                             GlobalSearchResult h;
                                             const auto id = QM_TRY(s.get<std::string>(0));
                                             const auto title = QM_TRY(s.get<std::string>(1));
                                             const auto ws_case = QM_TRY(s.get<std::optional<std::string>>(3));
                                             const auto ws_scope =
                                                 workspace_search_scope(QM_TRY(s.get<std::string>(2)), ws_case,
                                                                        QM_TRY(s.get<std::optional<std::string>>(4)));
                                             h.id = "workspace:" + id;
                                             h.kind = "workspace";
                                             h.title = title;
                                             h.snippet = ws_scope.label;
                                             h.scope_kind = ws_scope.kind;
                                             h.scope_label = ws_scope.label;
                                             h.scope_id = ws_scope.id;
                                             h.source_kind = "workspace";
                                             h.source_id = id;
                                             h.source_label = title;
                                             h.case_id = ws_case;
                                             h.workspace_id = id;
                                             h.case_matter_kind = QM_TRY(s.get<std::optional<std::string>>(5));
                                             hits.push_back(std::move(h));
                                             return {};
                                         }),
                             "工作区检索失败:"));
    }
    if (all || one_case) {
        QM_TRY(search_failed(reader.each(task_statement(space, pattern, scope),
                                         [&](const db::Statement& s) -> db::DbResult<void> {
                                             GlobalSearchResult h;
                                             const auto id = QM_TRY(s.get<std::string>(0));
                                             const auto case_id = QM_TRY(s.get<std::optional<std::string>>(2));
                                             const auto case_title = QM_TRY(s.get<std::optional<std::string>>(3));
                                             h.id = "task:" + id;
                                             h.kind = "task";
                                             h.title = QM_TRY(s.get<std::string>(1));
                                             h.snippet = "后台任务";
                                             // A task without a case job is shown as belonging to
                                             // the system. It gets no scope_id, so its scope
                                             // object later has no id key.
                                             if (case_id) {
                                                 h.scope_kind = "case";
                                                 h.scope_label = or_empty(case_title, "案件");
                                                 h.scope_id = case_id;
                                             } else {
                                                 h.scope_kind = "all";
                                                 h.scope_label = "系统";
                                             }
                                             h.source_kind = "task";
                                             h.source_id = id;
                                             h.source_label = h.scope_label;
                                             h.case_id = case_id;
                                             h.case_matter_kind = QM_TRY(s.get<std::optional<std::string>>(4));
                                             hits.push_back(std::move(h));
                                             return {};
                                         }),
                             "任务检索失败:"));
    }

    // Only the broad scopes leave out cases tied to bankruptcy work; a search within a named case,
    // a series or independent work keeps its hits.
    if (is_all_or_cases(scope)) {
        auto linked = bankruptcy_linked_case_ids(pool, space);
        // Unlike the searches above, a failure here does not end the call: it is written to the
        // diagnostic log and the hits are returned as they stand.
        if (!linked) {
            base::append_diagnostic_log_line(
                "[global_search] project_cases_read_failed error_class=database detail=" + linked.error().text());
        } else if (!linked->empty()) {
            // Goes by the case id of the hit, whatever its kind, so the materials, outputs,
            // workspaces and tasks of a linked case go with it. Hits without a case id stay.
            std::erase_if(hits, [&](const GlobalSearchResult& h) { return h.case_id && linked->contains(*h.case_id); });
        }
    }
    return hits;
}

// The location tells which page the hit opens. The branches are tried in order and the first match
// decides, so the consultation test has to come before the tests by kind.
Json global_search_result_json(const GlobalSearchResult& h) {
    const auto id_or_null = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json location = Json::object();
    // Catches case, material, artifact and workspace hits of a consultation, which would otherwise
    // be sent to a case page. Tasks are excepted and open the task center even when their case is
    // a consultation. An unset matter kind compares unequal and moves on to the next test.
    if (h.kind != "task" && h.case_matter_kind == "consultation") {
        location["consultationId"] = id_or_null(h.case_id);
        location["kind"] = "consultation-detail";
        location["tab"] = "overview";
    } else if (h.kind == "material") {
        location["caseId"] = id_or_null(h.case_id);
        location["kind"] = "case-detail";
        location["tab"] = "materials";
    } else if ((h.kind == "artifact" || h.kind == "workspace") && h.scope_kind == "case-series") {
        location["kind"] = "case-series-workbench";
        location["seriesId"] = id_or_null(h.scope_id);
    } else if ((h.kind == "artifact" || h.kind == "workspace") && h.scope_kind == "case") {
        location["caseId"] = id_or_null(h.case_id);
        location["kind"] = "case-workbench";
    } else if (h.kind == "case") {
        location["caseId"] = id_or_null(h.case_id);
        location["kind"] = "case-detail";
        location["tab"] = "overview";
    } else if (h.kind == "task") {
        location["kind"] = "task-center";
        location["taskId"] = h.source_id;
    } else {
        // What is left are artifacts and workspaces outside a case or series, since
        // workspace_search_scope knows just three kinds and two were handled above.
        location["kind"] = "independent-work";
        location["workspaceId"] = id_or_null(h.workspace_id);
    }
    Json scope = Json::object();
    // The id key is left out when there is no id, whereas the optional ids in location and
    // provenance are written as null.
    if (h.scope_id) scope["id"] = *h.scope_id;
    scope["kind"] = h.scope_kind;
    scope["label"] = h.scope_label;
    Json provenance = Json::object();
    provenance["sourceId"] = h.source_id;
    provenance["sourceKind"] = h.source_kind;
    provenance["sourceLabel"] = h.source_label;
    provenance["sourceRevision"] = id_or_null(h.source_revision);
    provenance["stale"] = false;
    Json out = Json::object();
    out["id"] = h.id;
    out["kind"] = h.kind;
    out["title"] = h.title;
    out["snippet"] = h.snippet;
    out["scope"] = std::move(scope);
    out["provenance"] = std::move(provenance);
    out["location"] = std::move(location);
    return out;
}

}  // namespace qm::global_search
