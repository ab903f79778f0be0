/*
 * Turns the fact, evidence, party and status rows of one case into a single projection, stores it
 * as JSON under the case's domain revision, and reads it back through the pointer row in
 * active_case_projections. A refresh checks the revision, then either re-activates the document
 * stored for that revision or builds, inserts and activates a new one. A build gathers each fact
 * as a claim on a scalar field or a table cell, and ranking picks one claim per target. Reads go
 * from pointer to stored JSON, and load_case_context adds the scope and revision checks. Errors
 * travel as typed values and become text at the edge.
 */
#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "case/case_domain/live_party.h"
#include "case/case_domain/projection.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"

namespace qm::case_domain {

using core::Json;

// The expected and actual revisions enter the text for RevisionChanged alone; the other kinds
// carry what they have to say in detail. The return after the switch serves a kind value outside
// the listed enumerators.
std::string CaseProjectionError::text() const {
    switch (kind) {
        case Kind::NotFound: return "案件不存在：" + detail;
        case Kind::RevisionChanged: return fmt::format("案件领域 revision 已变化：期望 {}，实际 {}", expected, actual);
        case Kind::Database: return "案件投影数据库失败：" + detail;
        case Kind::Corrupt: return "案件投影数据损坏：" + detail;
        case Kind::InvalidProvenance: return "案件投影字段来源无效：" + detail;
    }
    return detail;
}

std::string FactProjectionError::text() const {
    // The parentheses matter: + binds tighter than ?:, so without them detail would be appended to
    // the second prefix alone.
    return (kind == Kind::Corrupt ? "事实投影数据损坏：" : "事实投影数据库失败：") + detail;
}

std::string ProcedureDataError::text() const {
    return (kind == Kind::Corrupt ? "程序数据损坏：" : "程序数据库失败：") + detail;
}

// A Projection error passes on the inner error's text with no prefix of its own, so the reader
// sees which projection step failed.
std::string CaseContextError::text() const {
    switch (kind) {
        case Kind::ScopeMismatch: return "当前作用域无权读取该案件投影";
        case Kind::NoActiveProjection: return "案件尚无 active projection";
        case Kind::Projection: return projection.text();
        case Kind::Database: return "案件上下文数据库失败：" + detail;
    }
    return detail;
}

// Puts the machine-readable marker in front of the human text for a revision mismatch. With
// expected 5 and actual 4 the answer starts "case_projection_stale: expected=5 actual=4: " and the
// usual message follows. Other failures get the message without the marker.
std::string active_case_projection_read_error(const CaseContextError& error) {
    const std::string base = "读取 active CaseProjection 失败:" + error.text();
    if (error.kind == CaseContextError::Kind::Projection &&
        error.projection.kind == CaseProjectionError::Kind::RevisionChanged) {
        return fmt::format("{} expected={} actual={}: {}", kCaseProjectionStale, error.projection.expected,
                           error.projection.actual, base);
    }
    return base;
}

// Searches the whole text instead of just its start, so the marker is still found after a caller
// has put its own prefix before the error.
bool is_case_projection_stale(std::string_view error) {
    return error.find(kCaseProjectionStale) != std::string_view::npos;
}

namespace {

using PErr = CaseProjectionError;

PErr db_err(const db::DbError& e) { return PErr::make(PErr::Kind::Database, e.text()); }
PErr corrupt(std::string m) { return PErr::make(PErr::Kind::Corrupt, std::move(m)); }
// Nests the fact-level text inside a case-level Corrupt error, so the final message shows both
// prefixes, the case projection's first and then the fact projection's.
PErr fact_corrupt(std::string m) {
    return corrupt(FactProjectionError{FactProjectionError::Kind::Corrupt, std::move(m)}.text());
}
// A database failure while facts or parties are read also gets kind Corrupt; the nested text is
// what tells it apart as a database failure. Code that switches on kind will not see Database for
// these reads.
PErr fact_db(const db::DbError& e) {
    return corrupt(FactProjectionError{FactProjectionError::Kind::Database, e.text()}.text());
}

// Scalar subquery for an object's newest status event: highest result_revision first, then latest
// created_at. It gives NULL when the object has no event, and NULL = 'active' is not true in SQL,
// so a filter on 'active' leaves such an object out.
constexpr const char* kLatestStatus =
    "(SELECT s.state FROM domain_object_status_events s WHERE s.data_space_id = {0}.data_space_id "
    "AND s.case_file_id = {0}.case_file_id AND s.object_type = '{1}' AND s.object_id = {0}.{2} "
    "ORDER BY s.result_revision DESC, s.created_at DESC LIMIT 1)";

// The arguments are pasted into the SQL text, not bound, so they must be fixed identifiers and
// literals, as at the call sites here; values from data belong in bound parameters.
std::string latest_status(std::string_view alias, std::string_view type, std::string_view id_column) {
    return fmt::format(fmt::runtime(kLatestStatus), alias, type, id_column);
}

struct CaseRow {
    std::string data_space_id;
    std::string title;
    std::string classification;
    int64_t current_revision = 0;
};

// One fact's bid for a field or cell. Several claims may name the same target, and
// resolve_projected_field picks among them.
struct Claim {
    FieldProvenance provenance;
    Json value;
};

// Ranks how strongly an origin speaks, higher winning. Current and legacy user entries tie, as do
// ai, legacy_ai and migration, so between those the source revision decides. An origin without a
// case here ranks 0, below the listed ones.
int origin_rank(FieldOrigin o) {
    switch (o) {
        case FieldOrigin::user:
        case FieldOrigin::legacy_user: return 7;
        case FieldOrigin::formal_document: return 6;
        case FieldOrigin::corroborated_materials: return 5;
        case FieldOrigin::deterministic_rule: return 4;
        case FieldOrigin::ai:
        case FieldOrigin::legacy_ai:
        case FieldOrigin::migration: return 3;
        case FieldOrigin::filename: return 2;
    }
    return 0;
}

// Makes one pass over the claims and keeps the best that qualifies. Since ties go to the later
// claim, the result depends on the order of the input: facts arrive by created revision and then
// id, so on a full tie the greater id wins.
ProjectedField resolve_projected_field(const std::vector<Claim>& claims) {
    const Claim* best = nullptr;
    // Tuples compare left to right, so a lock beats confirmation, confirmation beats origin, and
    // origin beats recency. A confirmed formal_document claim of revision 3 ranks (0,1,6,3) and
    // wins over an unlocked user candidate of revision 9 at (0,0,7,9), because the second element
    // decides.
    auto rank = [](const Claim& c) {
        const auto& p = c.provenance;
        return std::tuple(p.user_locked ? 1 : 0, p.assertion_status == AssertionStatus::confirmed ? 1 : 0,
                          origin_rank(p.origin), p.source_revision);
    };
    for (const auto& c : claims) {
        const auto& p = c.provenance;
        // A lock admits a claim whatever its status and even when its source is stale. An unlocked
        // claim must be confirmed or candidate and rest on current sources; otherwise it cannot
        // supply the value, even if no other claim exists.
        const bool qualifies = p.user_locked || ((p.assertion_status == AssertionStatus::confirmed ||
                                                  p.assertion_status == AssertionStatus::candidate) &&
                                                 !p.stale_source);
        if (!qualifies) continue;
        // Equal ranks: the later claim wins.
        if (!best || rank(c) >= rank(*best)) best = &c;
    }
    ProjectedField f;
    // No claims, or none that qualifies: the field is still returned, with a null value and no
    // provenance, so a reader can tell unknown from absent.
    if (!best) {
        f.value = nullptr;
        f.state = ProjectedFieldState::unknown;
        return f;
    }
    f.value = best->value;
    // A user-locked claim of another status can only be a confirmed one (the
    // gateway refuses locks on anything else); shown after its status.
    f.state = best->provenance.assertion_status == AssertionStatus::candidate ? ProjectedFieldState::candidate
                                                                              : ProjectedFieldState::confirmed;
    f.provenance = best->provenance;
    return f;
}

// An empty optional means no row came back, which covers both an unknown id and a case with no
// revision row in its own data space, because the join is an inner one. The caller reports either
// as NotFound.
std::expected<std::optional<CaseRow>, PErr> read_case_row(db::Connection& conn, std::string_view case_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT c.data_space_id, c.title, c.primary_classification, r.current_revision "
                                        "FROM case_files c JOIN case_domain_revisions r "
                                        "ON r.case_file_id = c.id AND r.data_space_id = c.data_space_id "
                                        "WHERE c.id = ?1"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, case_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::optional<CaseRow>{};
    CaseRow row;
    row.data_space_id = QM_TRY_MAP(stmt.get<std::string>(0), db_err);
    row.title = QM_TRY_MAP(stmt.get<std::string>(1), db_err);
    auto classification = QM_TRY_MAP(stmt.get<std::optional<std::string>>(2), db_err);
    // A NULL classification is read as an optional first, so that it ends as a Corrupt error with
    // a clear text instead of a column read failure.
    if (!classification) return std::unexpected(corrupt("案件没有分类"));
    row.classification = *classification;
    row.current_revision = QM_TRY_MAP(stmt.get<int64_t>(3), db_err);
    return std::optional<CaseRow>{std::move(row)};
}

// Keeps one pointer row per case: the first activation inserts it and later ones move it. The
// WHERE on the conflict branch limits the move to a pointer in the same data space; one held under
// another space is left as it is.
std::expected<void, PErr> upsert_pointer(db::Connection& conn, std::string_view case_id,
                                         std::string_view data_space_id, std::string_view projection_id,
                                         int64_t revision, std::string_view at) {
    QM_TRY_MAP(conn.execute("INSERT INTO active_case_projections (case_file_id, data_space_id, projection_id, "
                            "domain_revision, activated_at) VALUES (?1, ?2, ?3, ?4, ?5) "
                            "ON CONFLICT(case_file_id) DO UPDATE SET projection_id = excluded.projection_id, "
                            "domain_revision = excluded.domain_revision, activated_at = excluded.activated_at "
                            "WHERE active_case_projections.data_space_id = excluded.data_space_id",
                            case_id, data_space_id, projection_id, revision, at),
               db_err);
    return {};
}

// Status, origin and value stay as stored text here. build_projection parses them, so that an
// unreadable one is reported as corrupt data and not as a failed query.
struct FactRow {
    std::string id, subject, predicate, value_json, status, origin;
    std::optional<std::string> confidence_basis;
    bool user_locked = false;
    int64_t created_revision = 0;
};

std::expected<std::vector<FactRow>, PErr> load_projected_facts(db::Connection& conn, std::string_view space,
                                                               std::string_view case_id) {
    // Selects facts whose latest status is active. An unlocked fact is also dropped once a
    // recorded series dependency that names it is listed in an invalidation event; one such pair
    // is enough, even if other dependencies still stand. A locked fact skips that test. The
    // ordering by created revision and id keeps repeated builds identical and settles ties between
    // claims.
    const std::string sql = fmt::format(
        "SELECT f.id, f.subject, f.predicate, f.value_json, f.assertion_status, f.origin, f.confidence_basis, "
        "f.user_locked, op.result_revision AS created_revision "
        "FROM fact_assertions f JOIN domain_operations op ON op.id = f.created_operation_id "
        "AND op.data_space_id = f.data_space_id AND op.case_file_id = f.case_file_id "
        "WHERE f.data_space_id = ?1 AND f.case_file_id = ?2 AND {} = 'active' "
        "AND (f.user_locked = 1 OR NOT EXISTS ("
        " SELECT 1 FROM domain_audit_events rec JOIN domain_audit_events inv "
        " ON inv.data_space_id = rec.data_space_id AND inv.case_file_id = rec.case_file_id "
        " WHERE rec.data_space_id = f.data_space_id AND rec.case_file_id = f.case_file_id "
        " AND rec.event_kind = 'series_fact_dependency_recorded' "
        " AND inv.event_kind = 'series_fact_dependency_invalidated' "
        " AND json_valid(rec.detail_json) AND json_valid(inv.detail_json) "
        " AND json_extract(rec.detail_json, '$.memberFactReference') = f.id "
        " AND EXISTS (SELECT 1 FROM json_each(inv.detail_json, '$.dependencyEventIds') d WHERE d.value = rec.id))) "
        "ORDER BY created_revision ASC, f.id ASC",
        latest_status("f", "fact_assertion", "id"));
    auto stmt = QM_TRY_MAP(conn.prepare(sql), fact_db);
    QM_TRY_MAP(stmt.bind(1, space), fact_db);
    QM_TRY_MAP(stmt.bind(2, case_id), fact_db);
    std::vector<FactRow> out;
    while (QM_TRY_MAP(stmt.step(), fact_db)) {
        FactRow r;
        r.id = QM_TRY_MAP(stmt.get<std::string>(0), fact_db);
        r.subject = QM_TRY_MAP(stmt.get<std::string>(1), fact_db);
        r.predicate = QM_TRY_MAP(stmt.get<std::string>(2), fact_db);
        r.value_json = QM_TRY_MAP(stmt.get<std::string>(3), fact_db);
        r.status = QM_TRY_MAP(stmt.get<std::string>(4), fact_db);
        r.origin = QM_TRY_MAP(stmt.get<std::string>(5), fact_db);
        r.confidence_basis = QM_TRY_MAP(stmt.get<std::optional<std::string>>(6), fact_db);
        r.user_locked = QM_TRY_MAP(stmt.get<bool>(7), fact_db);
        r.created_revision = QM_TRY_MAP(stmt.get<int64_t>(8), fact_db);
        out.push_back(std::move(r));
    }
    return out;
}

// Guards the narrowing from SQLite's 64-bit integers: 4294967295 passes, while -1 and 4294967296
// fail as Corrupt instead of wrapping to another page or offset.
std::expected<uint32_t, PErr> fit_u32(int64_t v, std::string_view what) {
    if (v < 0 || v > std::numeric_limits<uint32_t>::max()) return std::unexpected(corrupt(std::string(what)));
    return static_cast<uint32_t>(v);
}

std::expected<std::optional<SourceRangeProjection>, PErr> read_range(db::Statement& s, int a, int b) {
    // A range needs both ends. If either column is NULL the anchor has no range, so a half-filled
    // pair is treated like an empty one.
    if (s.column_is_null(a) || s.column_is_null(b)) return std::optional<SourceRangeProjection>{};
    SourceRangeProjection r;
    r.start = QM_TRY(fit_u32(s.column_int64(a), "anchor range 越界"));
    r.end = QM_TRY(fit_u32(s.column_int64(b), "anchor range 越界"));
    return std::optional<SourceRangeProjection>{r};
}

std::expected<std::map<std::string, std::vector<EvidenceAnchorProjection>>, PErr> load_anchors(
    db::Connection& conn, std::string_view space, std::string_view case_id) {
    // Reads the anchors of the whole case in one query and groups them by fact id, which saves a
    // query per fact. Two subqueries add what the staleness test needs: the count of links not yet
    // unlinked and the newest source view revision of the document. Sorting by anchor id fixes the
    // order within each fact's list.
    auto stmt = QM_TRY_MAP(
        conn.prepare(
            "SELECT fe.fact_assertion_id, a.document_id, a.page_number, a.line_start, a.line_end, "
            "a.character_start, a.character_end, a.matched_fragment, a.source_view_revision, "
            "(SELECT count(*) FROM document_links l WHERE l.data_space_id = a.data_space_id "
            " AND l.case_file_id = a.case_file_id AND l.document_id = a.document_id AND l.unlinked_at IS NULL), "
            "(SELECT max(v.source_view_revision) FROM source_view_revisions v WHERE v.data_space_id = a.data_space_id "
            " AND v.case_file_id = a.case_file_id AND v.document_id = a.document_id) "
            "FROM fact_assertion_evidence fe JOIN evidence_anchors a ON a.id = fe.evidence_anchor_id "
            "AND a.data_space_id = fe.data_space_id AND a.case_file_id = fe.case_file_id "
            "WHERE fe.data_space_id = ?1 AND fe.case_file_id = ?2 ORDER BY fe.fact_assertion_id, a.id"),
        db_err);
    QM_TRY_MAP(stmt.bind(1, space), db_err);
    QM_TRY_MAP(stmt.bind(2, case_id), db_err);
    std::map<std::string, std::vector<EvidenceAnchorProjection>> out;
    while (QM_TRY_MAP(stmt.step(), db_err)) {
        EvidenceAnchorProjection a;
        const auto fact_id = stmt.column_text(0);
        a.document_id = stmt.column_text(1);
        a.page_number = QM_TRY(fit_u32(stmt.column_int64(2), "anchor page 越界"));
        a.line_range = QM_TRY(read_range(stmt, 3, 4));
        a.character_range = QM_TRY(read_range(stmt, 5, 6));
        a.matched_fragment = stmt.column_text(7);
        a.source_view_revision = stmt.column_int64(8);
        const auto active_links = stmt.column_int64(9);
        const auto latest = stmt.column_optional_int64(10);
        // An anchor is stale when its document is no longer linked to the case, when no source
        // view is recorded (max over no rows gives NULL), or when the newest view is not the one
        // it was taken from. An anchor from view 2 turns stale once view 3 exists.
        a.stale_source = active_links == 0 || !latest || *latest != a.source_view_revision;
        out[fact_id].push_back(std::move(a));
    }
    return out;
}

// The table, row id or field path a fact speaks of; none when its subject is
// not one the projection understands.
std::optional<std::pair<std::string, FieldTarget>> parse_fact_target(const std::string& subject,
                                                                     const std::string& predicate) {
    // A case-level fact has no table, so the first element stays empty; build_projection reads it
    // for row cells alone.
    if (subject == "case") return std::pair{std::string(), FieldTarget::scalar(predicate)};
    constexpr std::string_view prefix = "row:";
    if (subject.rfind(prefix, 0) != 0) return std::nullopt;
    // Splits at the first colon after the prefix. Subject "row:fees:r1" with predicate "amount"
    // gives table "fees", row "r1", column "amount"; in "row:fees:a:b" the row id is "a:b", so a
    // row id may hold colons but a table name may not.
    const auto rest = std::string_view(subject).substr(prefix.size());
    const auto colon = rest.find(':');
    // Rejects a missing separator, an empty table name ("row::r1") and an empty row id
    // ("row:fees:").
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= rest.size()) return std::nullopt;
    return std::pair{std::string(rest.substr(0, colon)),
                     FieldTarget::row_cell(std::string(rest.substr(colon + 1)), predicate)};
}

// is_our_side is optional because the column may be NULL, meaning no side is recorded; that must
// stay distinct from false, which names the other side.
struct PartyRow {
    std::string id, name, legal_role, status;
    std::optional<bool> is_our_side;
    std::optional<std::string> representation;
    bool user_locked = false;
};

std::expected<std::vector<PartyRow>, PErr> load_parties(db::Connection& conn, std::string_view space,
                                                        std::string_view case_id) {
    // Yields one row per procedure party, so an entity taking part in two procedures appears twice
    // under different ids. The entity's latest status must be active, and the fragment from
    // procedure_party_stands_sql must hold as well. The order by creation time and id carries
    // through to the client and opponent lists.
    const std::string sql = fmt::format(
        "SELECT pp.id, pe.display_name, pp.legal_role, pp.is_our_side, pp.representation, pp.assertion_status, "
        "pp.user_locked FROM procedure_parties pp "
        "JOIN procedures p ON p.id = pp.procedure_id AND p.data_space_id = pp.data_space_id "
        "AND p.case_file_id = pp.case_file_id "
        "JOIN party_entities pe ON pe.id = pp.party_entity_id AND pe.data_space_id = pp.data_space_id "
        "AND pe.case_file_id = pp.case_file_id "
        "WHERE pp.data_space_id = ?1 AND pp.case_file_id = ?2 AND {} = 'active' "
        "AND {} ORDER BY pp.created_at, pp.id",
        latest_status("pe", "party_entity", "id"), procedure_party_stands_sql("pp"));
    auto stmt = QM_TRY_MAP(conn.prepare(sql), fact_db);
    QM_TRY_MAP(stmt.bind(1, space), fact_db);
    QM_TRY_MAP(stmt.bind(2, case_id), fact_db);
    std::vector<PartyRow> out;
    while (QM_TRY_MAP(stmt.step(), fact_db)) {
        PartyRow r;
        r.id = QM_TRY_MAP(stmt.get<std::string>(0), fact_db);
        r.name = QM_TRY_MAP(stmt.get<std::string>(1), fact_db);
        r.legal_role = QM_TRY_MAP(stmt.get<std::string>(2), fact_db);
        r.is_our_side = QM_TRY_MAP(stmt.get<std::optional<bool>>(3), fact_db);
        r.representation = QM_TRY_MAP(stmt.get<std::optional<std::string>>(4), fact_db);
        r.status = QM_TRY_MAP(stmt.get<std::string>(5), fact_db);
        r.user_locked = QM_TRY_MAP(stmt.get<bool>(6), fact_db);
        out.push_back(std::move(r));
    }
    return out;
}

// Chooses one basis for the whole case and then sorts the parties by it: explicit representation
// first, recorded sides next, otherwise unknown with both lists empty. A status that cannot be
// parsed fails the derivation instead of dropping the party.
std::expected<RepresentedPartiesProjection, PErr> derive_represented_parties(const std::vector<PartyRow>& rows) {
    struct Derived {
        const PartyRow* row;
        std::optional<bool> side;
        bool represented;
    };
    // The choice of basis depends on all parties, so their derived values are collected before any
    // is placed. The entries point into rows, which must not change while they are in use.
    std::vector<Derived> parties;
    for (const auto& r : rows) {
        auto status = parse_assertion_status(r.status);
        if (!status) return std::unexpected(fact_corrupt(status.error()));
        // A recorded side counts once the party is confirmed or locked by the user; an
        // unconfirmed, unlocked row is treated as having no side.
        const bool known = *status == AssertionStatus::confirmed || r.user_locked;
        // Representation needs a user lock and text other than white space. A confirmed but
        // unlocked row with representation text does not count.
        const bool represented = r.user_locked && r.representation && !core::trim_copy(*r.representation).empty();
        parties.push_back({&r, known ? r.is_our_side : std::nullopt, represented});
    }
    auto item = [](const PartyRow& r) { return PartyProjectionItem{r.id, r.name, r.legal_role}; };
    RepresentedPartiesProjection out;
    // One represented party is enough to switch to this basis, and sides are then ignored. If A is
    // represented while B is marked as our side without representation, A becomes a client and B
    // goes to opponents.
    if (std::any_of(parties.begin(), parties.end(), [](const Derived& d) { return d.represented; })) {
        out.basis = RepresentationBasis::exact;
        for (const auto& d : parties) (d.represented ? out.clients : out.opponents).push_back(item(*d.row));
    } else if (std::any_of(parties.begin(), parties.end(), [](const Derived& d) { return d.side.has_value(); })) {
        out.basis = RepresentationBasis::side;
        for (const auto& d : parties) {
            // A party without a known side is left out of both lists, so under this basis the two
            // lists together may be shorter than the party list.
            if (!d.side) continue;
            (*d.side ? out.clients : out.opponents).push_back(item(*d.row));
        }
    } else {
        out.basis = RepresentationBasis::unknown;
    }
    return out;
}

// Assembles the document from rows already filtered and ordered by the loaders. Sorted maps and
// fixed query orders make equal data give equal documents. A malformed status, origin, provenance
// or value in a fact it understands fails the whole build, so no partial projection is stored.
std::expected<CaseProjection, PErr> build_projection(db::Connection& conn, std::string_view case_id,
                                                     const CaseRow& row) {
    const auto facts = QM_TRY(load_projected_facts(conn, row.data_space_id, case_id));
    auto anchors = QM_TRY(load_anchors(conn, row.data_space_id, case_id));

    std::map<std::string, std::vector<Claim>> scalar_claims;
    std::map<std::string, std::map<std::string, std::map<std::string, std::vector<Claim>>>> row_claims;
    std::vector<ProjectedCandidate> candidates;
    for (const auto& f : facts) {
        auto target = parse_fact_target(f.subject, f.predicate);
        // Facts about other subjects are passed over before their status and origin are parsed, so
        // an unknown value in one of them cannot fail the build.
        if (!target) continue;
        auto status = parse_assertion_status(f.status);
        if (!status) return std::unexpected(fact_corrupt(status.error()));
        auto origin = parse_change_origin(f.origin);
        if (!origin) return std::unexpected(fact_corrupt(origin.error()));
        FieldProvenance p;
        p.target = target->second;
        p.origin = *origin;
        p.fact_id = f.id;
        if (auto it = anchors.find(f.id); it != anchors.end()) p.anchors = it->second;
        p.assertion_status = *status;
        p.confidence_basis = f.confidence_basis;
        p.user_locked = f.user_locked;
        // One stale anchor makes the whole fact stale, which bars an unlocked fact from supplying
        // the field's value. A fact without anchors is not stale, since any_of over an empty list
        // is false.
        p.stale_source = std::any_of(p.anchors.begin(), p.anchors.end(), [](const auto& a) { return a.stale_source; });
        p.source_revision = f.created_revision;
        if (auto bad = validate_field_provenance(p)) return std::unexpected(PErr::make(PErr::Kind::InvalidProvenance, *bad));
        auto value = core::parse_json(f.value_json);
        if (!value) return std::unexpected(corrupt(value.error().text()));
        // Copies the value and provenance before the next statement moves them into the claim, so
        // the two lines cannot be swapped. Each candidate is listed here, even when it is stale or
        // a confirmed claim wins its field.
        if (*status == AssertionStatus::candidate) candidates.push_back({p.target, *value, p});
        Claim claim{std::move(p), std::move(*value)};
        if (target->second.kind == FieldTarget::Kind::scalar) {
            scalar_claims[target->second.field_path].push_back(std::move(claim));
        } else {
            row_claims[target->first][target->second.row_id][target->second.column].push_back(std::move(claim));
        }
    }

    CaseProjection doc;
    doc.schema_version = 1;
    doc.case_id = std::string(case_id);
    doc.domain_revision = row.current_revision;
    doc.title = row.title;
    doc.primary_classification = row.classification;
    // These fields are present in each built document, as unknown when nothing claims them. The
    // lookup with [] also adds an empty claim list for a missing path, so the loop below resolves
    // it again to the same result.
    for (const char* standard : {"case.case_number", "case.authority", "case.cause", "case.filed_at", "case.stage"}) {
        doc.scalar_fields[standard] = resolve_projected_field(scalar_claims[standard]);
    }
    for (const auto& [path, claims] : scalar_claims) doc.scalar_fields[path] = resolve_projected_field(claims);
    // A table, row or cell exists here because at least one fact names it. If none of a cell's
    // claims qualifies, the cell stays with state unknown, so a row can consist wholly of unknown
    // cells. Rows come out in order of row id.
    for (const auto& [table, rows] : row_claims) {
        auto& out = doc.row_tables[table];
        for (const auto& [row_id, columns] : rows) {
            ProjectedRow pr;
            pr.row_id = row_id;
            for (const auto& [column, claims] : columns) pr.cells[column] = resolve_projected_field(claims);
            out.push_back(std::move(pr));
        }
    }
    // Groups candidates by target and puts older revisions first within each. Keys compare as
    // text, length digits included: "v1|scalar|10:case.cause" sorts before a key starting
    // "v1|scalar|9:". The sort is stable, so equal keys and revisions keep the fact id order of
    // the query.
    std::stable_sort(candidates.begin(), candidates.end(), [](const ProjectedCandidate& a, const ProjectedCandidate& b) {
        const auto ka = field_target_logical_key(a.target);
        const auto kb = field_target_logical_key(b.target);
        if (ka != kb) return ka < kb;
        return a.provenance.source_revision < b.provenance.source_revision;
    });
    doc.candidates = std::move(candidates);
    const auto parties = QM_TRY(load_parties(conn, row.data_space_id, case_id));
    doc.represented_parties = QM_TRY(derive_represented_parties(parties));
    return doc;
}

}  // namespace

// The returned document is the one the pointer now names, whether reused or new. The new row and
// the pointer are two separate writes, which is why the caller's transaction is needed: it keeps a
// failure between them from leaving only half the change.
std::expected<CaseProjection, CaseProjectionError> refresh_active_case_projection(db::Connection& conn,
                                                                                  std::string_view case_id,
                                                                                  int64_t expected_revision) {
    auto row_opt = QM_TRY(read_case_row(conn, case_id));
    if (!row_opt) return std::unexpected(PErr::make(PErr::Kind::NotFound, std::string(case_id)));
    const CaseRow row = std::move(*row_opt);
    // Refuses before anything is written, so a caller holding an outdated revision cannot activate
    // a projection for a state it has not seen.
    if (row.current_revision != expected_revision) {
        return std::unexpected(PErr::make(PErr::Kind::RevisionChanged, {}, expected_revision, row.current_revision));
    }
    {
        auto stmt = QM_TRY_MAP(conn.prepare("SELECT id, projection_json FROM case_projection_revisions "
                                            "WHERE data_space_id = ?1 AND case_file_id = ?2 AND domain_revision = ?3"),
                               db_err);
        QM_TRY_MAP(stmt.bind(1, row.data_space_id), db_err);
        QM_TRY_MAP(stmt.bind(2, case_id), db_err);
        QM_TRY_MAP(stmt.bind(3, row.current_revision), db_err);
        // A revision's document is written once and reused afterwards. Data changed without
        // raising the domain revision therefore does not show up in a refresh; writers must
        // advance the revision first.
        if (QM_TRY_MAP(stmt.step(), db_err)) {
            const auto id = stmt.column_text(0);
            auto parsed = parse_case_projection(stmt.column_text(1));
            // Ends the read before the pointer is written, so no open cursor is held across the
            // update.
            stmt.reset();
            // A stored document that does not parse is reported as Corrupt, with the pointer
            // untouched; it is not rebuilt over the old row.
            if (!parsed) return std::unexpected(corrupt(parsed.error()));
            QM_TRY(upsert_pointer(conn, case_id, row.data_space_id, id, row.current_revision, core::now_rfc3339()));
            return std::move(*parsed);
        }
    }
    auto doc = QM_TRY(build_projection(conn, case_id, row));
    const std::string id = core::new_uuid_v4();
    const std::string now = core::now_rfc3339();
    // The literal 1 for schema_version repeats the value build_projection puts in the document;
    // change both together.
    QM_TRY_MAP(conn.execute("INSERT INTO case_projection_revisions (id, data_space_id, case_file_id, domain_revision, "
                            "schema_version, projection_json, created_at) VALUES (?, ?, ?, ?, 1, ?, ?)",
                            id, row.data_space_id, case_id, row.current_revision, case_projection_to_text(doc), now),
               db_err);
    // Runs after the insert, so the pointer names a row that already exists.
    QM_TRY(upsert_pointer(conn, case_id, row.data_space_id, id, row.current_revision, now));
    return doc;
}

// Lets writers keep an existing projection current without creating a first one. When there is no
// pointer it succeeds at once, without checking the case or the expected revision.
std::expected<void, CaseProjectionError> refresh_active_case_projection_if_present(db::Connection& conn,
                                                                                   std::string_view case_id,
                                                                                   int64_t expected_revision) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT 1 FROM active_case_projections WHERE case_file_id = ?1"), db_err);
    QM_TRY_MAP(stmt.bind(1, case_id), db_err);
    const bool present = QM_TRY_MAP(stmt.step(), db_err);
    stmt.reset();
    if (!present) return {};
    QM_TRY(refresh_active_case_projection(conn, case_id, expected_revision));
    return {};
}

// The join matches id, data space, case and revision, so a pointer whose details disagree with the
// stored row gives the same empty result as no pointer. The case's current revision is not
// consulted here; load_case_context compares revisions for its callers.
std::expected<std::optional<CaseProjection>, CaseProjectionError> load_active_case_projection_json(
    db::Connection& conn, std::string_view case_id) {
    auto stmt = QM_TRY_MAP(conn.prepare("SELECT r.projection_json FROM active_case_projections a "
                                        "JOIN case_projection_revisions r ON r.id = a.projection_id "
                                        "AND r.data_space_id = a.data_space_id AND r.case_file_id = a.case_file_id "
                                        "AND r.domain_revision = a.domain_revision WHERE a.case_file_id = ?1"),
                           db_err);
    QM_TRY_MAP(stmt.bind(1, case_id), db_err);
    if (!QM_TRY_MAP(stmt.step(), db_err)) return std::optional<CaseProjection>{};
    auto parsed = parse_case_projection(stmt.column_text(0));
    if (!parsed) return std::unexpected(corrupt(parsed.error()));
    return std::optional<CaseProjection>{std::move(*parsed)};
}

// Checks run in a fixed order: the case exists, the scope matches, a projection is active, its
// revision is the expected one. Scope comes before the load, so a caller from another data space
// gets ScopeMismatch whatever state the projection is in.
std::expected<CaseContext, CaseContextError> load_case_context(db::Connection& conn, std::string_view case_id,
                                                               std::string_view scope_data_space_id,
                                                               int64_t expected_revision) {
    using K = CaseContextError::Kind;
    std::string space;
    {
        auto stmt = conn.prepare("SELECT data_space_id FROM case_files WHERE id = ?1");
        if (!stmt) return std::unexpected(CaseContextError::make(K::Database, {}, stmt.error().text()));
        if (auto b = stmt->bind(1, case_id); !b) return std::unexpected(CaseContextError::make(K::Database, {}, b.error().text()));
        auto has = stmt->step();
        if (!has) return std::unexpected(CaseContextError::make(K::Database, {}, has.error().text()));
        // An unknown case id gets the same answer as a case without a projection.
        if (!*has) return std::unexpected(CaseContextError::make(K::NoActiveProjection));
        space = stmt->column_text(0);
    }
    // Compares the parsed form of the UUID when the scope is one; text that does not parse is
    // compared as given.
    const auto scope = core::parse_uuid(scope_data_space_id).value_or(std::string(scope_data_space_id));
    if (space != scope) return std::unexpected(CaseContextError::make(K::ScopeMismatch));
    auto loaded = load_active_case_projection_json(conn, case_id);
    if (!loaded) return std::unexpected(CaseContextError::make(K::Projection, loaded.error()));
    if (!*loaded) return std::unexpected(CaseContextError::make(K::NoActiveProjection));
    // The 0 is a placeholder: the projection is moved in here, and the revision is then taken from
    // its new place.
    CaseContext ctx{space, std::string(case_id), std::move(**loaded), 0};
    ctx.domain_revision = ctx.projection.domain_revision;
    // Any difference counts, whether the projection is behind or ahead. The RevisionChanged kind
    // set here is what active_case_projection_read_error turns into the stale marker that readers
    // test for.
    if (ctx.domain_revision != expected_revision) {
        return std::unexpected(CaseContextError::make(
            K::Projection, PErr::make(PErr::Kind::RevisionChanged, {}, expected_revision, ctx.domain_revision)));
    }
    return ctx;
}

}  // namespace qm::case_domain
