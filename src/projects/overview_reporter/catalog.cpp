// The frozen material catalog: the pure builder of entries and manifests,
// and the freeze that reads a job's scan, coverage, exclusions and text
// views and writes the catalog once.
#include <fmt/format.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "case/materials/candidate_text.h"
#include "case/materials/coverage_units.h"
#include "projects/overview_reporter/catalog.h"
#include "projects/overview_reporter/overview_reporter.h"

namespace qm::overview_reporter {

namespace fs = std::filesystem;
using Err = AnalysisJobManagerError;

// Only some kinds put a prefix before the detail. Pipeline, Runtime and Message show it as it
// stands, while MissingCatalogProvenance and PublicationFenceClosed have a fixed text and drop it.
// JobInterrupted reads the same as InvalidInput, so code that must tell these two apart has to
// look at kind, not at the text.
std::string AnalysisJobManagerError::text() const {
    switch (kind) {
        case Kind::Database: return "AnalysisJob manager 数据库失败：" + detail;
        case Kind::Pipeline:
        case Kind::Runtime:
        case Kind::Message: return detail;
        case Kind::MissingCatalogProvenance: return "AnalysisJob capability snapshot 缺少真实 Pi catalog provenance";
        case Kind::InvalidInput:
        case Kind::JobInterrupted: return "AnalysisJob manager 输入无效：" + detail;
        case Kind::InvalidState: return "AnalysisJob manager 内部状态无效：" + detail;
        case Kind::PublicationFenceClosed: return "AnalysisJob publication fence 已关闭或取消";
    }
    // The switch has no default, so a compiler can warn about a kind it does not handle; this
    // return covers such a value.
    return detail;
}

// --- hashes --------------------------------------------------------------------------

std::string domain_sha256_hex(std::string_view label, std::string_view payload) {
    // Hashes label, one zero byte, payload. The zero byte keeps the border between the two
    // visible: "ab" with "c" and "a" with "bc" would otherwise feed the same bytes. This holds as
    // long as a label contains no zero byte itself.
    core::Sha256Hasher h;
    h.update(label);
    const char zero = 0;
    h.update(&zero, 1);
    h.update(payload);
    return h.finish_hex();
}

namespace {

// Feeds the part's byte length as eight bytes, highest first, and then the part, so the borders
// between parts are in the hash whatever bytes they contain. A part of 300 bytes starts with six
// zero bytes, then 1 and 44 (256 + 44). Byte order is written out by hand so that the hash is the
// same on each machine.
void update_length_prefixed(core::Sha256Hasher& h, std::string_view part) {
    uint8_t len[8];
    const uint64_t n = part.size();
    for (int i = 0; i < 8; ++i) len[i] = static_cast<uint8_t>(n >> (56 - 8 * i));
    h.update(len, 8);
    h.update(part);
}

}  // namespace

// The order of the parts counts, and the label goes in last, unlike in domain_sha256_hex. Changing
// either, or adding a part, changes each reference derived here and with it the id of a catalog
// built again from the same materials.
std::string length_prefixed_sha256_hex(const std::vector<std::string>& parts, std::string_view label) {
    core::Sha256Hasher h;
    for (const auto& p : parts) update_length_prefixed(h, p);
    update_length_prefixed(h, label);
    return h.finish_hex();
}

// --- normalisation -------------------------------------------------------------------

namespace {

// The text's pieces between runs of Unicode white space, joined by single spaces.
std::string collapse_whitespace(std::string_view text) {
    std::string out;
    bool pending_space = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length zero would leave pos where it is and loop for ever, so the text ends
        // here and what follows is dropped.
        if (step.length == 0) break;
        if (core::is_unicode_whitespace(step.scalar)) {
            // White space is only noted and written before the next visible character. With out
            // still empty nothing is noted, so leading space vanishes, and trailing space is never
            // written: " 甲  乙 " becomes "甲 乙".
            pending_space = !out.empty();
        } else {
            if (pending_space) out += ' ';
            pending_space = false;
            out.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

// The limit counts Unicode scalars, not bytes, so a cut does not fall inside a Chinese character.
std::string first_scalars(std::string_view text, size_t n) { return std::string(core::prefix_scalars(text, n)); }

}  // namespace

// Keeps the last path component, with both slash kinds as separators on any platform, so
// "案卷\2024/合同.pdf" gives "合同.pdf". A text that ends in a separator, or whose last component is "."
// or "..", is an error rather than a placeholder, and the builder passes that error on for the
// whole catalog.
ManagerResult<std::string> normalize_catalog_file_name(std::string_view text) {
    std::string name = core::trim_copy(text);
    const auto cut = name.find_last_of("/\\");
    if (cut != std::string::npos) name = name.substr(cut + 1);
    name = core::trim_copy(name);
    if (name.empty() || name == "." || name == "..")
        return std::unexpected(Err::invalid_input("案件总览文件名无效"));
    // A drive prefix without a slash survives the cut above: "C:合同.pdf" becomes "合同.pdf". If
    // nothing follows the colon the name is left as it is. The test looks at the second byte, so
    // it matches only after a one-byte first character.
    if (name.size() >= 2 && name[1] == ':') {
        const std::string rest = core::trim_copy(std::string_view(name).substr(2));
        if (!rest.empty()) name = name.substr(2);
    }
    name = first_scalars(core::trim_copy(name), 512);
    if (name.empty()) return std::string("未命名材料");
    return name;
}

// Lowers ASCII letters and drops, rather than replaces, whatever is not a letter, digit,
// underscore or hyphen: "Tar.GZ" gives "targz". The result has at most 64 characters, and a text
// with nothing left, such as "文档", gives "unknown". Callers can therefore rely on a non-empty
// ASCII code.
std::string normalize_catalog_code(std::string_view text) {
    std::string out;
    for (char c : core::trim_unicode_whitespace(text)) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
            out += c;
            if (out.size() == 64) break;
        }
    }
    return out.empty() ? std::string("unknown") : out;
}

// --- the builder ---------------------------------------------------------------------

namespace {

// Refuses ids that surrounding space or path syntax could make ambiguous. The id is compared with
// its trimmed copy, not trimmed, because the value goes into the hashes exactly as given. The
// limit of 128 is in bytes.
bool scope_id_ok(std::string_view id) {
    return !id.empty() && core::trim_copy(id) == id && id.size() <= 128 &&
           id.find_first_of("/\\") == std::string_view::npos && id != "." && id != "..";
}

// Compact, keys in byte order, non-ASCII as itself; invalid UTF-8 refuses.
std::optional<std::string> canonical_dump(const nlohmann::json& value) {
    // In strict mode dump throws on invalid UTF-8. The empty result lets the builder answer with
    // its own input error, where replacing the bad bytes could give different inputs the same
    // manifest.
    try {
        return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

nlohmann::json opt_text(const std::optional<std::string>& v) { return v ? nlohmann::json(*v) : nlohmann::json(); }

bool readable(std::string_view status) { return status == "ready" || status == "partial"; }

}  // namespace

// Works without database or files: the same arguments give the same draft, hashes and id. It goes
// over the candidates twice, because the references of each entry contain the hash of the complete
// source manifest. The position in candidates becomes the ordinal, so the caller has to pass them
// in a stable order. The first bad candidate ends the build, and no partial draft is returned.
ManagerResult<FrozenCatalogDraft> build_case_overview_catalog(std::string_view data_space_id,
                                                             std::string_view analysis_job_id,
                                                             std::string_view case_id,
                                                             std::string_view material_root_id,
                                                             const std::vector<CatalogCandidate>& candidates) {
    if (!scope_id_ok(data_space_id) || !scope_id_ok(analysis_job_id) || !scope_id_ok(case_id) ||
        !scope_id_ok(material_root_id) || candidates.empty())
        return std::unexpected(Err::invalid_input("案件总览目录冻结 scope 无效"));

    nlohmann::json source_manifest = nlohmann::json::array();
    for (size_t k = 0; k < candidates.size(); ++k) {
        const auto& c = candidates[k];
        if (!core::is_sha256_hex(c.source_sha256))
            return std::unexpected(Err::invalid_input("案件总览来源内容身份无效"));
        for (const auto& p : c.page_content_sha256)
            if (!core::is_sha256_hex(p)) return std::unexpected(Err::invalid_input("案件总览来源内容身份无效"));
        // The source manifest describes what the materials are, not how they are shown. File name,
        // reason code and text are absent here and reach only the catalog manifest through the
        // entries. A rename that leaves the order alone thus keeps this hash and changes the
        // catalog's.
        nlohmann::json item = nlohmann::json::object();
        item["access_state"] = c.access_state;
        item["content_version_id"] = opt_text(c.content_version_id);
        item["ordinal"] = static_cast<int64_t>(k);
        item["page_content_sha256"] = c.page_content_sha256;
        item["processing_status"] = c.processing_status;
        item["source_identity_sha256"] = c.source_sha256;
        item["source_view_id"] = opt_text(c.source_view_id);
        // An absent value is written as null instead of being left out, so each item has the same
        // keys.
        item["source_view_revision"] =
            c.source_view_revision ? nlohmann::json(*c.source_view_revision) : nlohmann::json();
        source_manifest.push_back(std::move(item));
    }
    const auto source_text = canonical_dump(source_manifest);
    if (!source_text) return std::unexpected(Err::invalid_input("案件总览来源 manifest 无法规范编码"));

    FrozenCatalogDraft draft;
    // Each manifest is hashed under a label of its own, so a source manifest and a catalog
    // manifest could not share a hash even with equal text.
    draft.source_manifest_sha256 = domain_sha256_hex("case-overview-source-manifest-v1", *source_text);

    for (size_t k = 0; k < candidates.size(); ++k) {
        const auto& c = candidates[k];
        const std::string& status = c.processing_status;
        const bool known = status == "ready" || status == "partial" || status == "failed" || status == "excluded";
        const bool is_readable = readable(status);
        const bool view_bound = c.source_view_id && c.source_view_revision && *c.source_view_revision > 0;
        // With a view bound, a content version must be present exactly when the status is ready or
        // partial. Without one, only failed and excluded are allowed. A revision of 0 or an id
        // without a revision counts as not bound, so a ready candidate with revision 0 is refused.
        const bool consistent = view_bound ? (c.content_version_id.has_value() == is_readable) : !is_readable;
        if (!known || !consistent)
            return std::unexpected(Err::invalid_input("案件总览目录状态与 SourceView 绑定不一致"));

        JobSourceSetEntry e;
        e.ordinal = static_cast<int64_t>(k);
        e.file_name = QM_TRY(normalize_catalog_file_name(c.file_name));
        e.material_type = normalize_catalog_code(c.material_type_raw);
        // Missing values become "" and "0", which keeps the number and place of the hashed parts
        // fixed. A bound view has a revision above zero, so "0" cannot be mistaken for one.
        const std::string view_id = c.source_view_id.value_or("");
        const std::string revision = c.source_view_revision ? std::to_string(*c.source_view_revision) : "0";
        const std::string content_version = c.content_version_id.value_or("");
        // The ordinal and the source manifest hash make this reference belong to one place in one
        // catalog state. If any material's content, status or position changes, the references of
        // all entries change, not only that material's.
        e.catalog_item_ref =
            "case-material:" + length_prefixed_sha256_hex({std::string(data_space_id), std::string(analysis_job_id),
                                                           std::string(material_root_id), std::to_string(k),
                                                           c.source_sha256, status, view_id, revision,
                                                           content_version, draft.source_manifest_sha256},
                                                          "case-overview-catalog-item-v1");
        // Only a readable entry gets a source reference; for the others it stays empty and goes
        // into the manifest as null. Ordinal, status and source hash are not parts of their own
        // here: the reference is named after the view, its revision and its content version, so
        // entries sharing these would share it.
        if (is_readable)
            e.source_ref = "case-source:" +
                           length_prefixed_sha256_hex({std::string(data_space_id), std::string(analysis_job_id),
                                                       std::string(material_root_id), view_id, revision,
                                                       content_version, draft.source_manifest_sha256},
                                                      "case-overview-source-ref-v1");
        // A reason that normalises to "unknown" counts as none, so the summaries below fall back
        // to their own code. A failed material whose reason is "超时" is shown with
        // processing_failed.
        std::optional<std::string> reason;
        if (c.reason_code) {
            std::string r = normalize_catalog_code(*c.reason_code);
            if (r != "unknown") reason = std::move(r);
        }
        std::string summary;
        if (status == "failed") {
            summary = "材料处理失败；原因代码：" + reason.value_or("processing_failed") + "。目录不包含原文或本机路径。";
        } else if (status == "excluded") {
            summary = "材料已排除；原因代码：" + reason.value_or("excluded") + "。目录不包含原文或本机路径。";
        } else {
            // Only ready and partial get this far, since other statuses were refused or handled
            // above. An empty text view is stated in the summary, so that a reader does not take
            // the material for one that was read in full.
            const std::string joined = collapse_whitespace(c.text.value_or(""));
            summary = joined.empty() ? std::string("受管文本视图为空；必须按未完整读取处理。")
                                     : std::string(status == "ready" ? "抽取正文摘要：" : "部分抽取摘要：") +
                                           first_scalars(joined, 800);
        }
        // A final bound on the stored field. The branches above stay well below it: an excerpt has
        // at most 800 scalars plus a label of 7, and a reason code at most 64 characters.
        e.controlled_summary = first_scalars(summary, 4000);
        e.processing_status = status;
        // A readable material counts at least one page even when no page hashes were given; an
        // unreadable one has none.
        e.page_count = is_readable ? std::max<int64_t>(1, static_cast<int64_t>(c.page_content_sha256.size())) : 0;
        e.token_estimate = 0;
        // The view fields are copied for readable entries only, so a failed or excluded entry does
        // not point to a text.
        if (is_readable) {
            e.source_view_id = c.source_view_id;
            e.source_view_revision = c.source_view_revision;
            e.content_version_id = c.content_version_id;
        }
        draft.entries.push_back(std::move(e));
    }

    // Built from the finished entries, so names and summaries are hashed in their normalised form.
    // A new column that the model can see belongs here too; otherwise two catalogs that differ in
    // it would get the same id.
    nlohmann::json entries = nlohmann::json::array();
    for (const auto& e : draft.entries) {
        nlohmann::json o = nlohmann::json::object();
        o["catalog_item_ref"] = e.catalog_item_ref;
        o["controlled_summary"] = e.controlled_summary;
        o["file_name"] = e.file_name;
        o["material_type"] = e.material_type;
        o["ordinal"] = e.ordinal;
        o["page_count"] = e.page_count;
        o["processing_status"] = e.processing_status;
        o["source_ref"] = opt_text(e.source_ref);
        o["token_estimate"] = e.token_estimate;
        entries.push_back(std::move(o));
    }
    nlohmann::json catalog_manifest = nlohmann::json::object();
    catalog_manifest["entries"] = std::move(entries);
    catalog_manifest["source_manifest_sha256"] = draft.source_manifest_sha256;
    const auto catalog_text = canonical_dump(catalog_manifest);
    if (!catalog_text) return std::unexpected(Err::invalid_input("案件总览 catalog manifest 无法规范编码"));
    draft.catalog_manifest_sha256 = domain_sha256_hex("case-overview-controlled-catalog-v1", *catalog_text);
    // The id follows from the content: 40 of the hash's 64 hex characters. The freeze uses this to
    // find an equal catalog already stored, and compares the full hashes because the id holds only
    // part of one.
    draft.source_set_id = "case-source-set:" + draft.catalog_manifest_sha256.substr(0, 40);
    return draft;
}

// --- source view text ----------------------------------------------------------------

ManagerResult<std::string> read_source_view_text(const fs::path& source_views_dir, std::string_view markdown_ref) {
    const fs::path ref{std::string(markdown_ref)};
    // First a check on the text alone, before the disk is touched. A trailing slash yields an
    // empty last component and is refused like "." and "..". A root name is tested separately
    // because on Windows "C:a.md" counts as relative.
    bool safe = !markdown_ref.empty() && ref.is_relative() && !ref.has_root_name();
    for (const auto& part : ref) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == "..") safe = false;
    }
    if (!safe) return std::unexpected(Err::invalid_state("SourceView text_ref 不是安全相对引用"));
    std::error_code ec;
    // The root is resolved too, so that a link in its own path does not make files below it look
    // as if they lay outside.
    const fs::path root = fs::canonical(source_views_dir, ec);
    if (ec) return std::unexpected(Err::invalid_state("SourceView root 不可读"));
    const fs::path file = fs::canonical(root / ref, ec);
    if (ec) return std::unexpected(Err::invalid_state("SourceView text_ref 不可读"));
    // The text check cannot see symbolic links. canonical has followed them, so a link leading out
    // shows up here: for root /v and a file that resolves to /w/x the relative path is ../w/x.
    const auto rel = file.lexically_relative(root);
    if (rel.empty() || rel.native().starts_with("..") || rel.is_absolute())
        return std::unexpected(Err::invalid_state("SourceView text_ref 越出受管目录"));
    std::ifstream in(file, std::ios::binary);
    std::ostringstream buf;
    buf << in.rdbuf();
    // A file that did not open is caught here by its fail state. An empty file sets the fail state
    // on buf and not on in, so it passes and gives an empty text, for which the builder has a
    // summary of its own.
    if (!in.good() && !in.eof()) return std::unexpected(Err::invalid_state("SourceView 文本读取失败"));
    std::string text = buf.str();
    if (!in || !core::is_valid_utf8(text)) return std::unexpected(Err::invalid_state("SourceView 文本读取失败"));
    // A text recognised before the lines to check were kept beside it still
    // carries their marks; the model never reads them.
    return materials::separate_inline_marks(text).text;
}

// --- load ----------------------------------------------------------------------------

namespace {

Err dberr(const db::DbError& e) { return Err::database(e.text()); }

// A statement expression, a GNU extension: it yields the value, or returns from the enclosing
// function with the database error. It therefore works only in functions whose error type is Err,
// and the return also skips whatever follows, a commit included.
#define QM_DB(expr)                                          \
    ({                                                       \
        auto _r = (expr);                                    \
        if (!_r) return std::unexpected(dberr(_r.error()));  \
        std::move(*_r);                                      \
    })
// The counterpart for calls that succeed without a value, where there is nothing to move out.
#define QM_DBV(expr)                                                          \
    do {                                                                      \
        if (auto _r = (expr); !_r) return std::unexpected(dberr(_r.error())); \
    } while (0)

// The report store's reader of a frozen catalog, in this module's error
// type (its kinds are a subset of ours).
ManagerResult<std::optional<JobSourceSet>> load_catalog_on(db::Connection& c, std::string_view space,
                                                           std::string_view id) {
    auto loaded = overview_report::load_catalog_on(c, space, id);
    if (loaded) return std::move(*loaded);
    using RK = overview_report::ReportError::Kind;
    const overview_report::ReportError& e = loaded.error();
    // Carries each kind over by name, so callers can still tell a closed fence from a database
    // failure. Message leaves the switch and shares the return below it with any kind not listed.
    switch (e.kind) {
        case RK::Database: return std::unexpected(Err{Err::Kind::Database, e.message});
        case RK::MissingCatalogProvenance: return std::unexpected(Err{Err::Kind::MissingCatalogProvenance, e.message});
        case RK::InvalidInput: return std::unexpected(Err{Err::Kind::InvalidInput, e.message});
        case RK::InvalidState: return std::unexpected(Err{Err::Kind::InvalidState, e.message});
        case RK::PublicationFenceClosed: return std::unexpected(Err{Err::Kind::PublicationFenceClosed, e.message});
        case RK::JobInterrupted: return std::unexpected(Err{Err::Kind::JobInterrupted, e.message});
        case RK::Message: break;
    }
    return std::unexpected(Err::message(e.message));
}

}  // namespace

// The freeze calls this twice: before writing, to find an equal catalog, and after the commit, to
// return what was stored. An empty optional is no error here; the freeze decides what it means.
ManagerResult<std::optional<JobSourceSet>> load_case_overview_material_catalog(db::Pool& pool,
                                                                               std::string_view data_space_id,
                                                                               std::string_view source_set_id) {
    auto conn = QM_DB(pool.acquire());
    return load_catalog_on(*conn, data_space_id, source_set_id);
}

// --- freeze --------------------------------------------------------------------------

namespace {

// One file of the job's scan. Its relative_path is the key under which coverage, exclusions and
// views are looked up later.
struct Observation {
    std::string id, relative_path, file_name, source_sha256, access_state;
};
// What the job's coverage rows say about a path; the reason may be missing.
struct Coverage {
    std::string state;
    std::optional<std::string> reason;
};
// The active view chosen for a path. Revision and quality state are taken as stored and judged
// only when the candidates are made.
struct BoundView {
    std::string source_view_id;
    int64_t revision = 0;
    std::string content_version_id, markdown_ref, quality_state, text_sha256;
};

// Takes what follows the last dot: "a.tar.gz" gives "gz". A name without a dot, or with its only
// dot in front such as ".env", gives "unknown". Case is kept, as the builder lowers it; "a." gives
// an empty text, which the builder turns into "unknown".
std::string extension_of(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "unknown";
    const std::string_view ext = name.substr(dot + 1);
    if (!core::is_valid_utf8(ext)) return "unknown";
    return std::string(ext);
}

}  // namespace

// Collects rows, judges each observation, builds the draft, and writes only if no equal catalog
// exists. Calling it again with nothing changed therefore returns the stored catalog without a new
// row. Any observation that cannot be judged ends the freeze before the first write.
ManagerResult<JobSourceSet> freeze_case_overview_material_catalog(db::Pool& pool, const fs::path& source_views_dir,
                                                                  std::string_view data_space_id,
                                                                  std::string_view analysis_job_id) {
    const std::string job_id = core::trim_copy(analysis_job_id);
    if (job_id.empty()) return std::unexpected(Err::invalid_input("案件总览目录缺少 analysis_job_id"));
    const std::string space(data_space_id);

    std::string case_id, root_id;
    int64_t scan_generation = 0;
    std::vector<Observation> observations;
    std::map<std::string, Coverage> coverage;
    std::map<std::string, std::string> exclusions;
    std::map<std::string, BoundView> views;
    std::map<std::string, std::vector<std::string>> pages;
    {
        // This connection's scope ends before the texts are read and before the catalog load takes
        // a connection from the same pool, so the function does not hold two at once.
        auto conn = QM_DB(pool.acquire());
        auto& c = *conn;
        {
            // One query tests all conditions for starting: the job runs, its fence is open, nobody
            // has asked to cancel it, and its material root belongs to the same case. If any of
            // them fails, or the job does not exist, no row comes back and the answer is
            // PublicationFenceClosed.
            auto st = QM_DB(c.prepare(
                "SELECT j.owner_id, j.material_root_id, j.scan_generation FROM analysis_jobs j "
                "JOIN material_roots r ON r.id = j.material_root_id AND r.data_space_id = j.data_space_id "
                "WHERE j.id = ?1 AND j.data_space_id = ?2 AND j.owner_kind = 'case_file' AND j.state = 'running' "
                "AND j.publication_fence_state = 'open' AND r.owner_kind = 'case' AND r.owner_id = j.owner_id "
                "AND NOT EXISTS (SELECT 1 FROM analysis_job_cancel_requests q WHERE q.analysis_job_id = j.id "
                "AND q.data_space_id = j.data_space_id)"));
            QM_DBV(st.bind(1, job_id));
            QM_DBV(st.bind(2, space));
            if (!QM_DB(st.step())) return std::unexpected(Err::simple(Err::Kind::PublicationFenceClosed));
            case_id = st.column_text(0);
            root_id = st.column_text(1);
            scan_generation = st.column_int64(2);
        }
        {
            // Row order becomes the ordinal and so enters the hashes. Casting to BLOB compares raw
            // bytes whatever the column's collation, and the id settles equal paths, so the same
            // rows always come in the same order.
            auto st = QM_DB(c.prepare(
                "SELECT id, relative_path, file_name, source_sha256, access_state FROM prelink_material_observations "
                "WHERE data_space_id = ?1 AND material_root_id = ?2 AND scan_generation = ?3 "
                "ORDER BY CAST(relative_path AS BLOB), CAST(id AS BLOB)"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, root_id));
            QM_DBV(st.bind(3, scan_generation));
            while (QM_DB(st.step()))
                observations.push_back({st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                                        st.column_text(4)});
        }
        if (observations.empty()) return std::unexpected(Err::invalid_input("案件总览目录不能冻结空扫描"));
        {
            // Read in rowid order because a later row for the same path replaces the earlier one
            // in the map: the row with the highest rowid counts.
            auto st = QM_DB(c.prepare(
                "SELECT unit_ref, state, reason_code FROM coverage_items WHERE data_space_id = ?1 AND "
                "analysis_job_id = ?2 AND coverage_kind = 'source_view' ORDER BY rowid"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, job_id));
            while (QM_DB(st.step())) {
                const std::string unit = st.column_text(0);
                if (!unit.starts_with("unit:prelink:")) continue;
                // Two outcomes differ here: a reference that cannot be parsed ends the freeze,
                // while one that parses without yielding a path is passed over.
                auto path = materials::parse_prelink_unit_ref(unit);
                if (!path) return std::unexpected(Err::pipeline(path.error().text()));
                if (!*path) continue;
                coverage[**path] = Coverage{st.column_text(1), st.column_optional_text(2)};
            }
        }
        {
            // There is no condition on the scan generation. An exclusion attached to an
            // observation of an earlier scan still applies, because it is carried over by relative
            // path.
            auto st = QM_DB(c.prepare(
                "SELECT o.relative_path, x.reason_code FROM prelink_material_exclusions x "
                "JOIN prelink_material_observations o ON o.id = x.observation_id AND o.data_space_id = x.data_space_id "
                "WHERE x.data_space_id = ?1 AND x.material_root_id = ?2 AND x.state = 'active'"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, root_id));
            while (QM_DB(st.step())) exclusions[st.column_text(0)] = st.column_text(1);
        }
        {
            // Ties a path to a view only if the whole chain holds: an accessible observation in
            // both tables, a link of this case that is still in place, an active view, and a
            // verified content version with the source hash of this scan. The last condition keeps
            // a text made from older bytes of a changed file out of the catalog.
            auto st = QM_DB(c.prepare(
                "SELECT o.relative_path, s.id, s.revision, v.id, s.markdown_ref, s.quality_state, p.text_sha256 "
                "FROM prelink_material_observations o "
                "JOIN material_observations m ON m.data_space_id = o.data_space_id AND m.material_root_id = "
                "o.material_root_id AND m.scan_generation = o.scan_generation AND m.relative_path = o.relative_path "
                "AND m.access_state = 'accessible' "
                "JOIN document_links l ON l.id = m.document_link_id AND l.data_space_id = o.data_space_id AND "
                "l.case_file_id = ?3 AND l.unlinked_at IS NULL "
                "JOIN source_views s ON s.document_link_id = l.id AND s.data_space_id = l.data_space_id AND "
                "s.state = 'active' "
                "JOIN document_content_versions v ON v.id = s.content_version_id AND v.data_space_id = "
                "s.data_space_id AND v.document_link_id = l.id AND v.source_sha256 = o.source_sha256 AND "
                "v.verification_state = 'verified' "
                "JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id "
                "AND b.material_root_id = o.material_root_id AND (b.source_ref = o.source_ref OR b.relative_path = "
                "o.relative_path) "
                "JOIN source_view_provenance p ON p.source_view_id = s.id AND p.data_space_id = s.data_space_id "
                "WHERE o.data_space_id = ?1 AND o.material_root_id = ?2 AND o.scan_generation = ?4 AND "
                "o.access_state = 'accessible' "
                "ORDER BY CAST(o.relative_path AS BLOB), CAST(s.id AS BLOB)"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, root_id));
            QM_DBV(st.bind(3, case_id));
            QM_DBV(st.bind(4, scan_generation));
            // The joins can give several rows for a path. Each assignment replaces the one before,
            // so the view whose id is last in byte order is kept.
            while (QM_DB(st.step()))
                views[st.column_text(0)] = BoundView{st.column_text(1), st.column_int64(2), st.column_text(3),
                                                     st.column_text(4), st.column_text(5), st.column_text(6)};
        }
        if (!views.empty()) {
            // The page query covers all views bound to the root, including ones not chosen above;
            // this set filters them out.
            std::set<std::string> found;
            for (const auto& [_, v] : views) found.insert(v.source_view_id);
            // Ordering by page number within a view matters because the page hashes go into the
            // source manifest as a list.
            auto st = QM_DB(c.prepare(
                "SELECT g.source_view_id, g.content_sha256 FROM source_view_pages g "
                "JOIN source_view_source_bindings b ON b.source_view_id = g.source_view_id AND b.data_space_id = "
                "g.data_space_id WHERE g.data_space_id = ?1 AND b.material_root_id = ?2 "
                "ORDER BY CAST(g.source_view_id AS BLOB), g.page_number"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, root_id));
            while (QM_DB(st.step())) {
                std::string view = st.column_text(0);
                if (!found.contains(view)) continue;
                pages[view].push_back(st.column_text(1));
            }
        }
    }

    std::vector<CatalogCandidate> candidates;
    for (const auto& o : observations) {
        CatalogCandidate cand;
        cand.file_name = o.file_name;
        cand.material_type_raw = extension_of(o.file_name);
        cand.source_sha256 = o.source_sha256;
        cand.access_state = o.access_state;
        const auto cov_it = coverage.find(o.relative_path);
        // A path without a coverage row counts as pending. That does not stop a verified view from
        // being ready, but without a view an accessible file then ends in the refusal below.
        const Coverage cov = cov_it == coverage.end() ? Coverage{"pending", std::nullopt} : cov_it->second;
        const auto view_it = views.find(o.relative_path);
        const BoundView* view = view_it == views.end() ? nullptr : &view_it->second;
        const auto excl = exclusions.find(o.relative_path);
        const bool cov_excluded = cov.state == "skipped" || cov.state == "excluded" || cov.state == "cancelled" ||
                                  cov.state == "not_applicable";
        const auto invalid_view = [] { return std::unexpected(Err::invalid_input("案件总览目录遇到无效 active SourceView")); };
        // The first matching case decides. Exclusions are tested before coverage, and views before
        // failure, so a verified view is ready even when its coverage says failed. With coverage
        // partial the same view gives only partial, and a view of partial quality stays partial
        // whatever its coverage.
        if (excl != exclusions.end()) {
            cand.processing_status = "excluded";
            cand.reason_code = excl->second;
        } else if (cov_excluded) {
            cand.processing_status = "excluded";
            cand.reason_code = cov.reason;
        } else if (view && view->revision <= 0) {
            // The builder treats a revision that is not positive as no view at all, so a readable
            // status could not stand on it.
            return invalid_view();
        } else if (view && (view->quality_state == "partial" ||
                            (view->quality_state == "verified" && cov.state == "partial"))) {
            cand.processing_status = "partial";
            cand.reason_code = cov.reason;
        } else if (view && view->quality_state == "verified") {
            cand.processing_status = "ready";
        } else if (view) {
            // A quality state other than partial or verified stops the freeze instead of being
            // passed on as a failed material.
            return invalid_view();
        } else if (cov.state == "failed" || o.access_state != "accessible") {
            cand.processing_status = "failed";
            cand.reason_code = cov.reason ? cov.reason : std::optional<std::string>(o.access_state);
        } else {
            // An accessible file with neither view nor failure has not been processed yet. One
            // such file refuses the whole catalog, so that the overview is not built on a silent
            // gap. The name is normalised first, which keeps its path out of the message.
            const std::string name = QM_TRY(normalize_catalog_file_name(o.file_name));
            return std::unexpected(Err::invalid_input(
                "材料《" + name +
                "》还没有可用的解析结果，无法生成案件总览：请在材料页重新处理这份材料；若反复失败，可删除本案后重新导入。"));
        }
        if (view) {
            cand.source_view_id = view->source_view_id;
            cand.source_view_revision = view->revision;
            cand.content_version_id = view->content_version_id;
            // A view without page rows is represented by the hash of its whole text. It then
            // counts as one page, and a changed text still changes the source manifest.
            const auto p = pages.find(view->source_view_id);
            cand.page_content_sha256 =
                p == pages.end() ? std::vector<std::string>{view->text_sha256} : p->second;
            // A text that cannot be read ends the freeze; otherwise its summary would claim that
            // the view is empty.
            cand.text = QM_TRY(read_source_view_text(source_views_dir, view->markdown_ref));
        }
        candidates.push_back(std::move(cand));
    }

    // The draft's id is known before anything is written, which makes the lookup for an equal
    // catalog possible.
    const FrozenCatalogDraft draft = QM_TRY(build_case_overview_catalog(space, job_id, case_id, root_id, candidates));
    if (auto existing = QM_TRY(load_case_overview_material_catalog(pool, space, draft.source_set_id))) {
        // The id holds only part of the catalog hash, so job and both full hashes must agree
        // before the stored catalog is taken as the same one. A mismatch is an error, and the
        // stored rows are left alone.
        if (existing->analysis_job_id == job_id && existing->source_manifest_sha256 == draft.source_manifest_sha256 &&
            existing->catalog_manifest_sha256 == draft.catalog_manifest_sha256)
            return std::move(*existing);
        return std::unexpected(Err::invalid_input("案件总览 source_set identity 冲突"));
    }

    // Taken once, so the catalog and its entries carry the same time.
    const std::string created_at = core::now_rfc3339();
    {
        // Immediate means that the write lock is taken before the revision is read. Two freezes of
        // one job therefore cannot both read the same maximum and store the same revision.
        auto txn = QM_DB(db::begin_immediate_transaction(pool));
        auto& c = txn.conn();
        int64_t revision = 1;
        {
            // max over no rows is null, which coalesce turns into 0, so a job's first catalog gets
            // revision 1. After revisions 1 and 2 the next is 3.
            auto st = QM_DB(c.prepare("SELECT coalesce(max(catalog_revision), 0) + 1 FROM case_overview_material_catalogs "
                                      "WHERE data_space_id = ?1 AND analysis_job_id = ?2"));
            QM_DBV(st.bind(1, space));
            QM_DBV(st.bind(2, job_id));
            QM_DBV(st.step_row());
            revision = st.column_int64(0);
        }
        QM_DB(c.execute("INSERT INTO case_overview_material_catalogs (id, data_space_id, analysis_job_id, case_file_id, "
                        "material_root_id, catalog_revision, source_manifest_sha256, catalog_manifest_sha256, "
                        "entry_count, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
                        draft.source_set_id, space, job_id, case_id, root_id, revision, draft.source_manifest_sha256,
                        draft.catalog_manifest_sha256, static_cast<int64_t>(draft.entries.size()), created_at));
        // The entries go in with the catalog row in one transaction. A failing insert returns
        // before the commit, so a catalog with only part of its entries is not committed.
        for (const auto& e : draft.entries)
            QM_DB(c.execute(
                "INSERT INTO case_overview_material_catalog_entries (catalog_id, data_space_id, analysis_job_id, "
                "case_file_id, material_root_id, source_manifest_sha256, catalog_manifest_sha256, ordinal, "
                "catalog_item_ref, source_ref, source_view_id, source_view_revision, content_version_id, file_name, "
                "material_type, controlled_summary, processing_status, page_count, token_estimate, created_at) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
                draft.source_set_id, space, job_id, case_id, root_id, draft.source_manifest_sha256,
                draft.catalog_manifest_sha256, e.ordinal, e.catalog_item_ref, e.source_ref, e.source_view_id,
                e.source_view_revision, e.content_version_id, e.file_name, e.material_type, e.controlled_summary,
                e.processing_status, e.page_count, e.token_estimate, created_at));
        QM_DBV(txn.commit());
    }
    // Returns the catalog as the store reads it back, not the draft, so a first freeze and a
    // repeated one give the caller a result from the same reader. A missing row right after the
    // commit is reported as an invalid state.
    auto stored = QM_TRY(load_case_overview_material_catalog(pool, space, draft.source_set_id));
    if (!stored) return std::unexpected(Err::invalid_state("案件总览目录写后读取失败"));
    return std::move(*stored);
}

}  // namespace qm::overview_reporter
