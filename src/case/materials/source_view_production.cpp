/*
 * Builds a source view candidate for a verified content version and ties it to the material it
 * came from. The one-pass route reads the binding from the database, compares digests, gets the
 * text (a direct read, a cached OCR artifact or a new OCR run) and hands the cleaned text to
 * prepare_source_view_candidate. Exclusions are asked again around the slow steps, since one may
 * be added while a file is read or recognised. The two-step route first prepares the files from
 * text already read, then fills in the binding on the caller's transaction. Both routes share
 * read_binding and binding_scope, so they accept the same materials.
 */
#include "case/materials/source_view_production.h"

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/trim.h"
#include "foundation/db/database.h"
#include "case/materials/file_digest.h"
#include "case/materials/processing_fences.h"
#include "case/materials/source_view_activation.h"

namespace qm::materials {
namespace fs = std::filesystem;

// The config digest is taken from a fixed label, so two direct identities differ only in their
// source digest.
OcrExecutionIdentity trusted_direct_identity(std::string source_sha256) {
    return {std::move(source_sha256), "trusted-direct-no-ocr", "none",
            core::sha256_hex("initial-analysis-trusted-direct-v1"), 1};
}

// Decides whether an OCR result may be stored and used. The identities must agree in all five
// fields, so a result for another file, engine, model, configuration or schema version is refused
// before its text is looked at.
std::expected<void, std::string> check_ocr_result_compatibility(const OcrExecutionResult& result,
                                                                const OcrExecutionIdentity& expected) {
    if (!(result.identity == expected)) return std::unexpected(std::string("OCR execution result compatibility 不匹配"));
    // The digest is computed again from the text, so a "verified" state alone is not enough: text
    // that no longer matches its recorded digest is refused.
    if (result.verification_state != "verified" || core::sha256_hex(result.text) != result.text_sha256) {
        return std::unexpected(std::string("OCR execution result 未通过正文 hash 复验"));
    }
    return {};
}

void apply_ocr_coverage_state(SourceViewCandidate& candidate, std::string_view state) {
    candidate.quality_state = source_view_quality_state(state);
}

// Copies the text in one pass and jumps over comments and image tags: "a<!--x-->b<img src=1>c"
// becomes "abc". The match is case-sensitive, and a longer name such as "<imgx" is copied as it
// is.
std::string strip_ocr_markup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 4, "<!--") == 0) {
            // The search starts after the opening four characters, so the dashes of "<!-->" do not
            // also count as its end. A comment that is never closed drops the rest of the text.
            size_t end = text.find("-->", i + 4);
            i = end == std::string_view::npos ? text.size() : end + 3;
        } else if (text.compare(i, 4, "<img") == 0 && (i + 4 == text.size() || text[i + 4] == ' ' || text[i + 4] == '>' || text[i + 4] == '/')) {
            // As with comments, a tag without a closing bracket removes everything up to the end
            // of the text.
            size_t end = text.find('>', i);
            i = end == std::string_view::npos ? text.size() : end + 1;
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

namespace {

// What the database says about the observed material. The source path comes from the document
// link, the other paths from the observation; both prelink fields are empty when no prelink
// observation matches.
struct Binding {
    std::string material_root_id, relative_path, file_name, source_path;
    std::optional<std::string> prelink_id, prelink_source_ref;
};

SourceViewBuildError db_fail(const db::DbError& e) { return SourceViewBuildError::database(e); }

// The exclusion scope of the material a binding names: its prelink's
// source ref when it has one, else its observation's.
ExclusionScope binding_scope(const Binding& b, const ProductionRequest& r) {
    ExclusionScope scope;
    scope.data_space_id = r.content_version.data_space_id;
    scope.material_root_id = b.material_root_id;
    scope.relative_path = b.relative_path;
    scope.document_link_id = r.content_version.document_link_id;
    // This sets source_ref in either case, which is why callers may dereference it unchecked.
    // Without a usable prelink, observation "o1" gives "material_observation:o1".
    scope.source_ref = b.prelink_id && b.prelink_source_ref ? *b.prelink_source_ref
                                                            : "material_observation:" + r.material_observation_id;
    return scope;
}

// The pre-link observations are found by the material's path (the order is
// not taken from the generation index, which would read the whole root).
std::expected<Binding, SourceViewBuildError> read_binding(db::Connection& conn, const ProductionRequest& r) {
    // The inner joins accept the observation only if its link is live and has the same file
    // identity, and the version row is verified with the requested document, link and digest. The
    // prelink is a left join, so a material without one still gives a row; among several, the
    // highest scan generation wins.
    const auto& v = r.content_version;
    auto stmt = QM_TRY_MAP(conn.prepare(R"SQL(
SELECT o.material_root_id, o.relative_path, o.file_name, l.source_path, p.id, p.source_ref
  FROM material_observations o
  JOIN document_links l ON l.id = o.document_link_id AND l.data_space_id = o.data_space_id
   AND l.file_identity = o.file_identity AND l.unlinked_at IS NULL
  JOIN document_content_versions v ON v.id = ?3 AND v.data_space_id = o.data_space_id AND v.document_id = ?4
   AND v.document_link_id = l.id AND l.id = ?6 AND v.source_sha256 = ?5 AND v.verification_state = 'verified'
  LEFT JOIN prelink_material_observations p ON p.data_space_id = o.data_space_id
   AND p.material_root_id = o.material_root_id AND p.relative_path = o.relative_path
   AND p.file_identity = o.file_identity AND p.source_sha256 = v.source_sha256
 WHERE o.id = ?1 AND o.data_space_id = ?2
 ORDER BY +p.scan_generation DESC
 LIMIT 1)SQL"),
                           db_fail);
    auto run = [&]() -> db::DbResult<bool> {
        QM_TRY(stmt.bind(1, r.material_observation_id));
        QM_TRY(stmt.bind(2, v.data_space_id));
        QM_TRY(stmt.bind(3, v.content_version_id));
        QM_TRY(stmt.bind(4, v.document_id));
        QM_TRY(stmt.bind(5, v.source_sha256));
        QM_TRY(stmt.bind(6, v.document_link_id));
        return stmt.step();
    };
    // No row means that at least one of the joined conditions failed; the message does not tell
    // which.
    if (!QM_TRY_MAP(run(), db_fail)) {
        return std::unexpected(SourceViewBuildError::invalid("material observation 与当前内容身份不匹配"));
    }
    Binding b;
    b.material_root_id = QM_TRY_MAP(stmt.get<std::string>(0), db_fail);
    b.relative_path = QM_TRY_MAP(stmt.get<std::string>(1), db_fail);
    b.file_name = QM_TRY_MAP(stmt.get<std::string>(2), db_fail);
    b.source_path = QM_TRY_MAP(stmt.get<std::string>(3), db_fail);
    b.prelink_id = QM_TRY_MAP(stmt.get<std::optional<std::string>>(4), db_fail);
    b.prelink_source_ref = QM_TRY_MAP(stmt.get<std::optional<std::string>>(5), db_fail);
    // Check the scope in the same go: version, live link, root and the case.
    auto scope = QM_TRY_MAP(conn.prepare(R"SQL(
SELECT count(*) FROM document_content_versions v
  JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id
   AND l.document_id = v.document_id AND l.unlinked_at IS NULL
  JOIN material_roots r ON r.id = ?6 AND r.data_space_id = v.data_space_id
 WHERE v.id = ?1 AND v.data_space_id = ?2 AND v.document_id = ?3 AND v.document_link_id = ?4
   AND v.source_sha256 = ?5 AND v.verification_state = 'verified'
   AND ((r.owner_kind = 'case' AND r.owner_id = l.case_file_id)
     OR (r.owner_kind = 'case_series' AND EXISTS (
         SELECT 1 FROM series_material_roots sr
         JOIN series_document_link_bindings sb ON sb.series_material_root_id = sr.id
          AND sb.data_space_id = sr.data_space_id AND sb.document_link_id = l.id AND sb.unbound_at IS NULL
         WHERE sr.material_root_id = r.id AND sr.data_space_id = r.data_space_id AND sr.unbound_at IS NULL))))SQL"),
                            db_fail);
    // A root owned by a case must belong to the link's own case file; a root owned by a series
    // needs a live binding of this link to a live series root. That second test is an EXISTS, so
    // several matching bindings do not raise the count above 1. The parameter order differs from
    // the first statement: here ?1 is the version id.
    auto count = [&]() -> db::DbResult<int64_t> {
        QM_TRY(scope.bind(1, v.content_version_id));
        QM_TRY(scope.bind(2, v.data_space_id));
        QM_TRY(scope.bind(3, v.document_id));
        QM_TRY(scope.bind(4, v.document_link_id));
        QM_TRY(scope.bind(5, v.source_sha256));
        QM_TRY(scope.bind(6, b.material_root_id));
        QM_TRY(scope.step_row());
        return scope.get<int64_t>(0);
    };
    if (QM_TRY_MAP(count(), db_fail) != 1) {
        return std::unexpected(SourceViewBuildError::invalid("内容版本、DocumentLink 与 MaterialRoot scope 不一致"));
    }
    return b;
}

// The common shape of the three text sources, so that the steps after the switch need not know
// which one ran. artifact_id stays empty for direct text.
struct ProducedText {
    std::string text;
    std::string quality_state;
    ProvenanceOrigin origin = ProvenanceOrigin::trusted_direct;
    std::string backend;
    std::optional<std::string> artifact_id;
    std::vector<DoubtfulLine> doubtful = {};
};

}  // namespace

// Runs the whole route and returns at the first refusal. The pool must be set; the extraction port
// is needed unless direct text was passed in, and the OCR port only when a new run starts.
std::expected<SourceViewCandidate, SourceViewBuildError> produce_source_view_candidate(const ProductionRequest& r) {
    const core::Clock& clock = r.clock ? *r.clock : core::system_clock_instance();
    const auto& v = r.content_version;
    if (core::is_blank(r.material_observation_id, core::is_space_tab_or_newline)) {
        return std::unexpected(SourceViewBuildError::invalid("SourceView 必须绑定 material observation"));
    }
    Binding b;
    {
        // The connection lives only in this block, so it is not held during hashing, extraction or
        // OCR, and the later steps can take their own from the pool.
        auto conn = QM_TRY_MAP(r.pool->acquire(), db_fail);
        b = QM_TRY(read_binding(conn.get(), r));
    }
    const ExclusionScope scope = binding_scope(b, r);
    // The scope is fixed once from the binding, but the exclusions are read anew on each call, so
    // one added in the meantime ends the work at the next step.
    auto recheck = [&]() -> std::expected<void, SourceViewBuildError> {
        if (QM_TRY(find_material_exclusion(*r.pool, scope))) return std::unexpected(SourceViewBuildError::excluded());
        return {};
    };
    QM_TRY(recheck());
    // The query checked the stored row; this checks the state in the caller's own copy of the
    // version.
    if (v.verification_state != "verified") return std::unexpected(SourceViewBuildError::invalid("内容版本尚未验证"));
    using Kind = DirectExtractionOutcome::Kind;
    // Only a read that gave direct text counts. A direct_read of another kind is ignored and the
    // file is extracted here.
    const bool read_before = r.direct_read && r.direct_read->kind == Kind::DirectText;
    if (read_before && (v.source_sha256 != r.identity.source_sha256)) {
        return std::unexpected(SourceViewBuildError::invalid("来源内容已变化，必须先创建新内容版本"));
    }
    if (!read_before) {
        auto on_disk = detail::sha256_regular_file_hex(b.source_path);
        if (!on_disk) return std::unexpected(SourceViewBuildError::invalid("来源文件不可读: " + on_disk.error()));
        // Three digests must agree: the file now, the content version and the requested identity.
        // A file edited after its version was registered stops here, so new text is not filed
        // under the old digest.
        if (*on_disk != v.source_sha256 || *on_disk != r.identity.source_sha256) {
            return std::unexpected(SourceViewBuildError::invalid("来源内容已变化，必须先创建新内容版本"));
        }
    }
    QM_TRY(recheck());

    const FenceDocument fence_doc{v.data_space_id, v.document_link_id};
    const FenceMaterial fence_material{b.material_root_id, *scope.source_ref, b.relative_path};
    DirectExtractionOutcome outcome;
    if (read_before) {
        outcome = *r.direct_read;
    } else {
        const std::string fence = QM_TRY(open_material_processing_fence(
            *r.pool, fence_doc, fence_material, false,
            processing_fence_expiry(clock.now(), kDirectExtractionFenceSeconds), clock));
        outcome = r.extraction->read_material_text_with_options(b.source_path, b.file_name,
                                                                pack_extraction_options(r.options));
        // The fence is completed before the outcome is looked at, so an extraction that reports an
        // error closes it too.
        QM_TRY(complete_material_processing_fence(*r.pool, v.data_space_id, fence, clock));
    }
    if (outcome.kind == Kind::Error) return std::unexpected(SourceViewBuildError::direct_failed(outcome.text));
    QM_TRY(recheck());

    ProducedText produced;
    switch (outcome.kind) {
        case Kind::DirectText:
            produced = {std::move(outcome.text), source_view_quality_state(outcome.quality_state),
                        ProvenanceOrigin::trusted_direct, outcome.extraction_backend, std::nullopt};
            break;
        // A text that is too short and a skipped file end the production here; neither goes on to
        // OCR.
        case Kind::TooShort: return std::unexpected(SourceViewBuildError::ignored(outcome.text));
        case Kind::Skipped: return std::unexpected(SourceViewBuildError::unsupported(outcome.text));
        // Every kind not named above takes the OCR path, including one added to the enum later.
        default: {
            auto coverage_state = [&](std::string_view text) {
                return r.ocr_text_coverage_state ? r.ocr_text_coverage_state(text) : std::string("verified");
            };
            QM_TRY(recheck());
            if (!r.artifacts) return std::unexpected(SourceViewBuildError::ocr_failed("OCR artifact 服务不可用"));
            // Two layers: an error means the lookup failed and ends the production, while an empty
            // optional is a plain cache miss that goes on to a new run.
            auto found = r.artifacts->load_verified_ocr_artifact(v.data_space_id, r.identity);
            if (!found) return std::unexpected(SourceViewBuildError::ocr_failed(found.error()));
            if (*found) {
                QM_TRY(recheck());
                auto& a = **found;
                produced = {a.text, source_view_quality_state(coverage_state(a.text)), ProvenanceOrigin::reused_ocr,
                            a.engine_id + ":" + a.model_id, a.id, a.doubtful_lines};
                break;
            }
            // Asked only after a cache miss, so a request without a grant can still succeed from a
            // stored artifact.
            if (!r.grant) return std::unexpected(SourceViewBuildError::missing_host_grant());
            if (r.check_ocr_execution_grant) {
                if (auto ok = r.check_ocr_execution_grant(*r.grant, v, clock.now()); !ok) {
                    return std::unexpected(SourceViewBuildError::ocr_failed(ok.error()));
                }
            }
            // This fence lasts as long as the grant, unlike the extraction fence with its fixed
            // number of seconds.
            const std::string ocr_fence = QM_TRY(
                open_material_processing_fence(*r.pool, fence_doc, fence_material, true, r.grant->expires_at, clock));
            auto result = r.ocr->run_ocr(b.source_path, b.file_name, r.identity, *r.grant, core::CancelToken::never());
            // Closed before the result is examined, so a failed run does not leave its fence open.
            QM_TRY(complete_material_processing_fence(*r.pool, v.data_space_id, ocr_fence, clock));
            if (!result) return std::unexpected(SourceViewBuildError::ocr_failed(result.error()));
            // Comes before the storing: if the material was excluded while the engine ran, its
            // text is not kept as an artifact.
            QM_TRY(recheck());
            if (auto ok = check_ocr_result_compatibility(*result, r.identity); !ok) {
                return std::unexpected(SourceViewBuildError::ocr_failed(ok.error()));
            }
            // Only a result that passed the compatibility check gets here. The store returns the
            // artifact's id, which the candidate then carries.
            auto stored = r.artifacts->store_ocr_artifact(v, *result);
            if (!stored) return std::unexpected(SourceViewBuildError::ocr_failed(stored.error()));
            produced = {result->text, source_view_quality_state(coverage_state(result->text)), ProvenanceOrigin::new_ocr,
                        result->identity.engine_id + ":" + result->identity.model_id, *stored, result->doubtful_lines};
            break;
        }
    }
    // The last exclusion check, common to all sources, before the candidate is prepared.
    QM_TRY(recheck());
    // An earlier recognition put its marks for doubtful lines into the
    // text; they are taken out and kept beside it, as lines are now.
    if (produced.origin != ProvenanceOrigin::trusted_direct) {
        SeparatedText separated = separate_inline_marks(produced.text);
        produced.text = std::move(separated.text);
        produced.doubtful.insert(produced.doubtful.end(), separated.doubtful.begin(), separated.doubtful.end());
        // One doubtful line is enough to override the coverage state: a text rated "verified" with
        // a single such line becomes "partial".
        if (!produced.doubtful.empty()) produced.quality_state = "partial";
    }
    CandidateInput in;
    // Direct text is cleaned as well as OCR text, by the caller's function if one is set.
    in.text = r.clean_ocr_markdown ? r.clean_ocr_markdown(produced.text) : strip_ocr_markup(produced.text);
    in.doubtful_lines = std::move(produced.doubtful);
    in.source_views_dir = r.source_views_dir;
    in.quality_state = std::move(produced.quality_state);
    in.data_space_id = v.data_space_id;
    in.content_version = {v.document_id, v.document_link_id, v.content_version_id, v.source_sha256};
    in.binding = {b.material_root_id, r.material_observation_id, b.prelink_id, *scope.source_ref, b.relative_path};
    in.origin = produced.origin;
    in.extraction_backend = std::move(produced.backend);
    in.ocr_artifact_id = std::move(produced.artifact_id);
    in.material_path = b.source_path;
    auto candidate = prepare_source_view_candidate(std::move(in));
    if (!candidate) return std::unexpected(SourceViewBuildError::invalid(candidate.error()));
    return std::move(*candidate);
}

// Uses the same cleaning and quality mapping as the one-pass route. The content version, the
// binding and the material path stay unset, so the candidate must go through
// bind_direct_text_candidate before it is activated.
std::expected<SourceViewCandidate, SourceViewBuildError> write_direct_text_candidate_files(const ProductionRequest& r) {
    using Kind = DirectExtractionOutcome::Kind;
    if (!r.direct_read || r.direct_read->kind != Kind::DirectText)
        return std::unexpected(SourceViewBuildError::invalid("没有可直接使用的正文"));
    const DirectExtractionOutcome& read = *r.direct_read;
    CandidateInput in;
    in.text = r.clean_ocr_markdown ? r.clean_ocr_markdown(read.text) : strip_ocr_markup(read.text);
    in.source_views_dir = r.source_views_dir;
    in.quality_state = source_view_quality_state(read.quality_state);
    in.data_space_id = r.content_version.data_space_id;
    in.origin = ProvenanceOrigin::trusted_direct;
    in.extraction_backend = read.extraction_backend;
    auto candidate = prepare_source_view_candidate(std::move(in));
    if (!candidate) return std::unexpected(SourceViewBuildError::invalid(candidate.error()));
    return std::move(*candidate);
}

// Changes the candidate only after every check has passed, so a refusal leaves it as it was. It
// neither commits nor rolls back; the transaction stays the caller's.
std::expected<void, SourceViewBuildError> bind_direct_text_candidate(db::Connection& txn, const ProductionRequest& r,
                                                                     SourceViewCandidate& c) {
    const auto& v = r.content_version;
    if (core::is_blank(r.material_observation_id, core::is_space_tab_or_newline)) {
        return std::unexpected(SourceViewBuildError::invalid("SourceView 必须绑定 material observation"));
    }
    Binding b = QM_TRY(read_binding(txn, r));
    const ExclusionScope scope = binding_scope(b, r);
    // Asked on the caller's transaction and not through the pool, because another connection would
    // not see rows that are still uncommitted.
    auto covering = lookup_covering_exclusion(txn, scope);
    if (!covering) {
        // A database failure keeps its kind and passes on the bare detail, since text() would add
        // a second prefix: "locked" gives "SourceView 数据库失败: locked". Other kinds have no
        // counterpart here and are passed on as their full text.
        if (covering.error().kind == PipelineError::Kind::Database)
            return std::unexpected(SourceViewBuildError{SourceViewBuildError::Kind::Database, covering.error().detail, {}});
        return std::unexpected(SourceViewBuildError::invalid(covering.error().text()));
    }
    if (*covering) return std::unexpected(SourceViewBuildError::excluded());
    if (v.verification_state != "verified") return std::unexpected(SourceViewBuildError::invalid("内容版本尚未验证"));
    // Compares the two digests of the request only; the file itself is not read in this step.
    if (v.source_sha256 != r.identity.source_sha256) {
        return std::unexpected(SourceViewBuildError::invalid("来源内容已变化，必须先创建新内容版本"));
    }
    c.data_space_id = v.data_space_id;
    c.content_version = {v.document_id, v.document_link_id, v.content_version_id, v.source_sha256};
    c.binding = {b.material_root_id, r.material_observation_id, b.prelink_id, *scope.source_ref, b.relative_path};
    c.material_path = b.source_path;
    return {};
}

}  // namespace qm::materials
