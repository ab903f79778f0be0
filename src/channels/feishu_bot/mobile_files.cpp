/*
 * Lets a bound chat user search a case's materials, have a case file sent, read a slice of a
 * material or workspace document, and list the case's documents. Work on a case starts by loading
 * the active scope for the needed capability and resolving an opaque reference inside it, so
 * callers never pass raw case ids. Outcomes the user can act on, such as an ambiguous name, come
 * back as JSON with a status; scope, input and database failures come back as RemoteBridgeError.
 * Sending only puts a row in the outbox. Reading and listing check the scope again once the data
 * is in hand, because it may have changed meanwhile.
 */
#include "channels/feishu_bot/mobile_files.h"

#include <algorithm>
#include <filesystem>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "case/case_reads/case_data_access.h"
#include "case/case_reads/material_tools.h"
#include "case/case_reads/read_scope.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "channels/feishu_bot/outbox.h"
#include "foundation/core/unicode_case.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/scope.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

// Carries the database's own text, unlike the other errors built here, whose text is left empty.
RemoteBridgeError database_error(const db::DbError& e) { return RemoteBridgeError{BK::Database, e.text()}; }

// One linked file as the inventory knows it. link_path and link_identity come from the link,
// observed_identity from its newest observation, and root_path from the case's material root;
// sending compares all four with the disk. exact is filled in after the row is read.
struct CaseFileRow {
    std::string link_id, relative_path, file_name, access_state, link_path, link_identity, observed_identity;
    std::int64_t byte_size = 0;
    std::string root_path;
    bool exact = false;
};

}  // namespace

// Fetches a text through the supplied reader. An unset reader, a blank reference and a failed read
// all give the same ManagedContent error with no text.
BindingResult<std::string> read_remote_markdown(const MarkdownReader& read, std::string_view markdown_ref) {
    if (!read || core::is_blank(markdown_ref)) return std::unexpected(RemoteBridgeError{BK::ManagedContent, {}});
    auto text = read(markdown_ref);
    // The cause stays here: the phone is told only that the text could not be read.
    if (!text) return std::unexpected(RemoteBridgeError{BK::ManagedContent, {}});
    return std::move(*text);
}

// Goes through the materials in listing order and their texts line by line until limit matches are
// found. The first error ends the search and drops the matches gathered so far, so a result is
// never silently partial. A limit of 0 gives an empty list once the scope and the listing have
// succeeded.
BindingResult<std::vector<RemoteMaterialMatch>> search_remote_case_materials(const db::V5Database& database,
                                                                             const RemoteAuthority& authority,
                                                                             const MarkdownReader& read,
                                                                             std::string_view case_ref,
                                                                             std::string_view query, std::size_t limit) {
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "material.read");
    if (!scope) return std::unexpected(scope.error());
    auto materials = list_remote_case_materials(database, authority, case_ref);
    if (!materials) return std::unexpected(materials.error());
    std::vector<RemoteMaterialMatch> out;
    for (const auto& material : *materials) {
        // Tested before the reference is resolved, so no further text is read once the limit is
        // reached.
        if (out.size() >= limit) break;
        // Turns the listed reference back into its locator under the scope loaded above; the text
        // reference and case id are taken from there, not from the caller.
        auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, material.reference);
        if (!resolved) return std::unexpected(resolved.error());
        const auto markdown_ref = core::json_text_member(resolved->locator, "markdown_ref");
        const auto case_id = core::json_text_member(resolved->locator, "case_id");
        if (!markdown_ref || !case_id) return std::unexpected(RemoteBridgeError{BK::ReferenceInvalid, {}});
        auto text = read_remote_markdown(read, *markdown_ref);
        if (!text) return std::unexpected(text.error());
        const auto lines = core::split_lines(*text);
        for (std::size_t i = 0; i < lines.size() && out.size() < limit; ++i) {
            // The agents' one matching rule: a drawn PDF's "民 事 起 诉 状"
            // is found by "民事起诉状".
            const auto match = case_reads::find_text_matches(lines[i], query, 1);
            // Only the first hit of a line is used below, so a line that holds the query twice
            // still gives one result.
            if (match.starts.empty()) continue;
            const auto line = static_cast<std::int64_t>(i + 1);
            auto citation = issue_remote_opaque_reference(
                database, scope->first, scope->second.snapshot_id, "citation", resolved->entity_id,
                core::Json{{"case_id", *case_id}, {"markdown_ref", *markdown_ref}, {"line_start", line}, {"line_end", line}});
            if (!citation) return std::unexpected(citation.error());
            out.push_back({material.file_name, *citation, material.reference, excerpt_around_match(lines[i], match.byte_starts.front(), match.query_chars), line});
        }
    }
    return out;
}

// Accepts a file name or relative path of 1 to 120 characters after trimming. Absolute prefixes
// and any ".." component are refused: "a/../b" fails, while "a..b" passes because the dots are
// only part of a name. Callers use the query as text to match against known names and never join
// it to a path.
bool is_safe_relative_file_query(std::string_view query) {
    const std::string_view q = core::trim_unicode_whitespace(query);
    // Counts Unicode scalars, not bytes, so 120 Chinese characters are within the limit although
    // they take 360 bytes in UTF-8.
    const auto n = core::count_scalars(q);
    if (n < 1 || n > 120) return false;
    // A drive path ("C:\", "C:/"), or a network, verbatim or device prefix.
    if (q.size() >= 3 && std::isalpha(static_cast<unsigned char>(q[0])) && q[1] == ':' && (q[2] == '\\' || q[2] == '/'))
        return false;
    if (q.starts_with("\\\\") || q.starts_with("//")) return false;
    std::size_t start = 0;
    // Runs one step past the last character so that the final component is checked too: in "a/.."
    // the second component starts at 2 and is only closed when i reaches 4.
    for (std::size_t i = 0; i <= q.size(); ++i) {
        if (i < q.size() && q[i] != '/' && q[i] != '\\') continue;
        if (q.substr(start, i - start) == "..") return false;
        start = i + 1;
    }
    return true;
}

// Finds one file of the case by name, checks it against the inventory and the disk, and queues it
// for the bound user. The caller needs material.read, delivery.write and an active write grant,
// all checked before the case reference is resolved. The status "queued" means that the delivery
// row was accepted, not that the file has arrived.
BindingResult<core::Json> send_remote_case_file(const db::V5Database& database, const RemoteAuthority& authority,
                                                std::string_view case_ref, std::string_view file_query,
                                                std::string_view idempotency_key, bool upload_permission_missing) {
    const std::string query(core::trim_unicode_whitespace(file_query));
    if (!is_safe_relative_file_query(query)) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    // Loaded only as a check that materials may be read; the binding and snapshot used from here
    // on come from the delivery.write scope.
    auto material = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                             authority.scope_snapshot_id, "material.read");
    if (!material) return std::unexpected(material.error());
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "delivery.write");
    if (!scope) return std::unexpected(scope.error());
    const auto& [binding, snapshot] = *scope;
    // A file leaves the desk only under the write grant this very scope belongs to.
    auto grant = load_active_write_grant(database, binding.id);
    if (!grant) return std::unexpected(grant.error());
    // A grant given under an earlier binding revision or another scope snapshot does not count,
    // even if it is still active for the same binding.
    if (grant->binding_revision != binding.binding_revision || grant->scope_snapshot_id != snapshot.snapshot_id)
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    auto resolved = resolve_remote_opaque_reference(database, binding, snapshot, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // A reference can resolve properly and still name something other than a case, such as a
    // citation issued by the search.
    if (resolved->entity_kind != "case") return std::unexpected(RemoteBridgeError{BK::ReferenceInvalid, {}});
    if (!remote_scope_allows_case(snapshot, resolved->entity_id)) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});

    // The case's files whose name or relative path holds the query, ASCII
    // letters without case; exact names first, then by relative path.
    const std::string lowered = core::ascii_lower(query);
    std::vector<CaseFileRow> rows;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(database_error(conn.error()));
        // Takes each link with its newest observation, so a link never observed does not appear.
        // instr treats the query as plain text, where LIKE would give % and _ a wildcard meaning.
        // Exact names must sort first because of LIMIT 20: otherwise twenty partial matches could
        // push the exact one out of the result.
        auto q = (*conn)->query(
            "SELECT l.id, o.relative_path, o.file_name, o.access_state, o.byte_size, l.canonical_path, l.file_identity, "
            "o.file_identity, r.canonical_path FROM document_links l "
            "JOIN material_roots r ON r.data_space_id = l.data_space_id AND r.owner_kind = 'case' AND r.owner_id = l.case_file_id "
            "JOIN material_observations o ON o.id = (SELECT o2.id FROM material_observations o2 WHERE "
            "o2.document_link_id = l.id AND o2.data_space_id = l.data_space_id ORDER BY o2.scan_generation DESC, "
            "o2.observed_at DESC, o2.id DESC LIMIT 1) "
            "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL AND "
            "(instr(lower(o.file_name), ?3) > 0 OR instr(lower(o.relative_path), ?3) > 0) "
            "ORDER BY (lower(o.file_name) = ?3 OR lower(o.relative_path) = ?3) DESC, o.relative_path, l.id LIMIT 20",
            snapshot.data_space_id, resolved->entity_id, lowered);
        if (!q) return std::unexpected(database_error(q.error()));
        for (;;) {
            auto step = q->step();
            if (!step) return std::unexpected(database_error(step.error()));
            if (!*step) break;
            // The values follow the order of the struct's fields, not of the query's columns:
            // byte_size is column 4 but the eighth field. Adding a column or a field means
            // adjusting both.
            CaseFileRow r{q->column_text(0), q->column_text(1), q->column_text(2), q->column_text(3),
                          q->column_text(5), q->column_text(6), q->column_text(7), q->column_int64(4),
                          q->column_text(8)};
            // Repeats the comparison from the ORDER BY, since the query does not return its
            // outcome; the two must stay the same.
            r.exact = core::ascii_lower(r.file_name) == lowered || core::ascii_lower(r.relative_path) == lowered;
            rows.push_back(std::move(r));
        }
    }
    // Lists at most 10 distinct relative paths. Sorting comes first because unique only drops
    // equal neighbours.
    auto candidates = [](const std::vector<const CaseFileRow*>& of) {
        std::vector<std::string> paths;
        for (const auto* r : of) paths.push_back(r->relative_path);
        std::sort(paths.begin(), paths.end());
        paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
        if (paths.size() > 10) paths.resize(10);
        return core::Json(paths);
    };
    // Both lists point into rows, so rows must not grow or be reordered from here on.
    std::vector<const CaseFileRow*> exact, all;
    for (const auto& r : rows) {
        all.push_back(&r);
        if (r.exact) exact.push_back(&r);
    }
    const CaseFileRow* chosen = nullptr;
    // A single exact match wins over any number of partial ones: "a.pdf" picks "a.pdf" although
    // "aa.pdf" also holds the query. With "x/a.pdf" and "y/a.pdf" the same query has two exact
    // matches and is ambiguous; the user can then give "x/a.pdf", which matches only one relative
    // path exactly.
    if (exact.size() == 1) {
        chosen = exact.front();
    } else if (exact.size() > 1 || all.size() > 1) {
        return core::Json{{"status", "ambiguous"},
                          {"message", "匹配到多个文件，请让用户从候选相对路径中指定一个"},
                          {"candidates", candidates(exact.size() > 1 ? exact : all)}};
    } else if (all.size() == 1) {
        chosen = all.front();
    } else {
        return core::Json{{"status", "not_found"}, {"message", "没有找到名称匹配的案件文件"}};
    }
    const std::string& file = chosen->relative_path;
    // Judged from the inventory record alone, so a file already known to be unreachable or empty
    // is answered without touching the disk.
    if (chosen->access_state != "accessible" || chosen->byte_size < 1)
        return core::Json{{"status", "unavailable"}, {"file", file}, {"message", "文件目前不可访问，请在电脑端检查后重试"}};
    // The cast cannot wrap, because sizes below 1 were answered above. The 30 in max_mb is a
    // literal, here and in the later check of the size on disk, so it has to be changed together
    // with kMaxSentFileBytes.
    if (static_cast<std::uint64_t>(chosen->byte_size) > kMaxSentFileBytes)
        return core::Json{{"status", "too_large"}, {"file", file}, {"max_mb", 30}};

    // The file on disk must still be the one the inventory saw, inside the case's folder.
    std::error_code ec;
    // Symbolic links in the root are resolved first, so that the containment test compares two
    // canonical paths. A root that no longer exists fails here.
    const auto root = std::filesystem::canonical(chosen->root_path, ec);
    if (ec) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    // The identity found now must equal both the one stored with the link and the one last
    // observed. If those two records differ from each other, the file is refused whatever is on
    // disk.
    auto identity = case_domain::resolve_file_identity(chosen->link_path);
    if (!identity || !case_domain::path_is_within(identity->canonical_path, root) ||
        identity->identity != chosen->link_identity || identity->identity != chosen->observed_identity)
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    const auto status = std::filesystem::status(identity->canonical_path, ec);
    if (ec) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    const auto link_status = std::filesystem::symlink_status(identity->canonical_path, ec);
    if (ec) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    // Measured again because the file may have changed since the inventory recorded byte_size.
    // Anything that is not a regular file, such as a directory, gets size 0 and is answered as
    // unavailable below.
    const std::uintmax_t size =
        std::filesystem::is_regular_file(status) ? std::filesystem::file_size(identity->canonical_path, ec) : 0;
    if (ec) return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    if (!std::filesystem::is_regular_file(link_status) || size == 0)
        return core::Json{{"status", "unavailable"}, {"file", file}};
    if (size > kMaxSentFileBytes) return core::Json{{"status", "too_large"}, {"file", file}, {"max_mb", 30}};
    // Comes after the other checks, so the user hears about a missing permission only when the
    // file itself could have been sent. Nothing is queued in this case.
    if (upload_permission_missing)
        return core::Json{{"status", "unavailable"},
                          {"file", file},
                          {"reason", "feishu_scope_im_resource_missing"},
                          {"message", "飞书应用还没有开通 im:resource（上传文件）权限，暂时发不了文件。请到飞书开放平台给该应用补上 "
                                      "im:resource 权限并发布版本后重试；文件内容仍可读取。"}};

    // The receiver is the user of the binding, never a value from the request. file_path is the
    // canonical path that passed the checks above, not the path stored with the link.
    const std::string payload = core::to_json_text(core::Json{{"operation", "send_file"},
                                                              {"chat_type", "p2p"},
                                                              {"receive_id", binding.user_id},
                                                              {"file_name", chosen->file_name},
                                                              {"file_path", identity->canonical_path.string()},
                                                              {"root_path", root.string()}});
    auto row = enqueue_scoped_feishu_delivery(database, authority.binding_id, authority.binding_revision,
                                              authority.scope_snapshot_id, "send_file", idempotency_key, payload);
    if (!row) return std::unexpected(row.error());
    return core::Json{{"status", "queued"}, {"file", file}, {"file_name", chosen->file_name}};
}

namespace {

// What a successful scope check yields. case_id is the resolved id and is already known to be
// allowed by the scope, so later queries use it directly.
struct MobileFileContext {
    RemoteChannelBinding binding;
    RemoteScopeSnapshot scope;
    std::string case_id;
};

// The scope for the source's capability and the case the reference names inside it.
BindingResult<MobileFileContext> open_mobile_file_context(const db::V5Database& database,
                                                          const RemoteAuthority& authority, std::string_view source,
                                                          std::string_view case_ref) {
    // Refusing other sources first lets the capability choice below treat everything that is not
    // "material" as "document".
    if (source != "material" && source != "document") return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id,
                                          source == "material" ? "material.read" : "document.read");
    if (!scope) return std::unexpected(scope.error());
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, case_ref);
    if (!resolved) return std::unexpected(resolved.error());
    // A reference of the wrong kind and a case outside the scope give the same error.
    // list_mobile_case_documents relies on this kind to answer with no list instead of failing.
    if (resolved->entity_kind != "case" || !remote_scope_allows_case(scope->second, resolved->entity_id))
        return std::unexpected(RemoteBridgeError{BK::ScopeViolation, {}});
    return MobileFileContext{scope->first, scope->second, resolved->entity_id};
}

// A file the query may name. For a material, name is the relative path and second_name the file
// name; for a workspace document, name is the title and second_name stays empty.
struct FileCandidate {
    std::string name, id, second_name;
};

// The case's linked materials with an active recognised text of quality
// "verified" or "partial", by file name then link id.
BindingResult<std::vector<FileCandidate>> recognised_material_candidates(const db::V5Database& database,
                                                                         const MobileFileContext& context) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(database_error(conn.error()));
    // The link must still be in place and have an active source view; the names come from its
    // newest observation, so a link never observed is left out.
    auto q = (*conn)->query(
        "SELECT l.id, o.relative_path, o.file_name FROM document_links l "
        "JOIN source_views v ON v.document_link_id = l.id AND v.data_space_id = l.data_space_id "
        "JOIN material_observations o ON o.id = (SELECT o2.id FROM material_observations o2 WHERE "
        "o2.document_link_id = l.id AND o2.data_space_id = l.data_space_id ORDER BY o2.scan_generation DESC, "
        "o2.observed_at DESC, o2.id DESC LIMIT 1) "
        "WHERE l.data_space_id = ?1 AND l.case_file_id = ?2 AND l.unlinked_at IS NULL AND v.state = 'active' AND "
        "v.quality_state IN ('verified', 'partial') ORDER BY o.file_name, l.id",
        context.scope.data_space_id, context.case_id);
    if (!q) return std::unexpected(database_error(q.error()));
    std::vector<FileCandidate> out;
    for (;;) {
        auto step = q->step();
        if (!step) return std::unexpected(database_error(step.error()));
        if (!*step) break;
        out.push_back({q->column_text(1), q->column_text(0), q->column_text(2)});
    }
    return out;
}

core::Json unavailable_answer(std::string_view source, std::string_view title, std::string_view note) {
    return core::Json{{"status", "unavailable"}, {"source", source}, {"title", title}, {"note", note}};
}

void log_file_line(const std::string& line) { base::append_diagnostic_log_line("[remote-bridge] mobile file " + line); }

// Logs the failure and gives the error the phone sees.
RemoteBridgeError log_mobile_file_failure(std::string_view operation, std::string_view context, std::string_view detail) {
    // context is joined on directly and must bring its own leading space, as in " document_id=7".
    // The detail goes to the log only.
    log_file_line(std::string(operation) + " failed" + std::string(context) + ": " + std::string(detail));
    return RemoteBridgeError{BK::ManagedContent, {}};
}

case_reads::CaseDataAccess document_access(const std::shared_ptr<const db::V5Database>& database,
                                           const base::V5Paths& paths, const CaseDocumentReads& documents,
                                           const MobileFileContext& context) {
    case_reads::CaseDataAccess access;
    access.paths = paths;
    access.data_space_id = context.scope.data_space_id;
    access.database = database;
    access.documents = documents;
    return access;
}

// The `documents` array of the case's workspace document list.
BindingResult<core::Json> workspace_documents(const case_reads::CaseDataAccess& access, const MobileFileContext& context) {
    auto listed = case_reads::list_case_workspace_docs(access, context.case_id);
    if (!listed) return std::unexpected(log_mobile_file_failure("list_workspace_docs", "", listed.error()));
    if (!listed->is_object() || !listed->contains("documents") || !(*listed)["documents"].is_array())
        return std::unexpected(log_mobile_file_failure("list_workspace_docs", "", "missing documents array"));
    return (*listed)["documents"];
}

}  // namespace

// Returns up to length characters of one material or document from offset on, with length between
// 1 and 8000. The candidates are collected first, the query must then single out one of them, and
// both sources end in the same JSON handling. Anything but one match is answered with the
// candidate names instead of text.
BindingResult<core::Json> read_mobile_file(std::shared_ptr<const db::V5Database> database, const base::V5Paths& paths,
                                           const CaseDocumentReads& documents, const RemoteAuthority& authority,
                                           std::string_view case_ref, std::string_view file_query,
                                           std::string_view source, std::uint64_t offset, std::uint64_t length) {
    if (!database || !is_safe_relative_file_query(file_query) || length < 1 || length > 8000)
        return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    auto context = open_mobile_file_context(*database, authority, source, case_ref);
    if (!context) return std::unexpected(context.error());
    const bool material = source == "material";
    const auto access = document_access(database, paths, documents, *context);
    // Starts as an empty success so that the document branch can append to it; the material branch
    // and a failed listing replace it as a whole.
    BindingResult<std::vector<FileCandidate>> candidates = std::vector<FileCandidate>{};
    if (material) {
        candidates = recognised_material_candidates(*database, *context);
    } else if (auto listed = workspace_documents(access, *context); !listed) {
        candidates = std::unexpected(listed.error());
    } else {
        for (const auto& d : *listed)
            candidates->push_back(
                {core::json_text_member_or(d, "title"), core::json_text_member_or(d, "document_id"), {}});
    }
    if (!candidates) return std::unexpected(candidates.error());

    // Lowered with the Unicode rules, on both sides of the comparison, whereas sending a file
    // folds ASCII letters only. The query check above guarantees that q is not empty, so a
    // document's empty second_name can never count as an exact match.
    const std::string q = core::unicode_lower(core::trim_unicode_whitespace(file_query));
    std::vector<const FileCandidate*> exact, holding;
    for (const auto& c : *candidates) {
        const std::string name = core::unicode_lower(c.name);
        if (name == q || core::unicode_lower(c.second_name) == q) exact.push_back(&c);
        if (name.find(q) != std::string::npos) holding.push_back(&c);
    }
    // Partial matches count only when there is no exact one. Two exact matches remain ambiguous.
    const auto& matched = exact.empty() ? holding : exact;
    // Re-checked before every answer: a scope changed meanwhile ends the read with its error.
    auto recheck = [&]() -> BindingResult<void> {
        auto again = open_mobile_file_context(*database, authority, source, case_ref);
        if (!again) return std::unexpected(again.error());
        return {};
    };
    if (matched.size() != 1) {
        if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
        core::Json names = core::Json::array();
        // Only the first 30 names are listed, while count gives the full number: 45 matches are
        // reported as 45 with 30 candidates.
        for (std::size_t i = 0; i < matched.size() && i < 30; ++i) names.push_back(matched[i]->name);
        return core::Json{{"status", matched.empty() ? "not_found" : "ambiguous"},
                          {"source", source},
                          {"count", matched.size()},
                          {"candidates", std::move(names)},
                          {"note", kMobileFileNote}};
    }
    const FileCandidate& file = *matched.front();

    // Holds the JSON text of the read, or the reason it failed. Document failures return at once,
    // so an error left here comes from the material branch.
    std::expected<std::string, std::string> output = std::unexpected(std::string());
    if (!material) {
        if (core::is_blank(file.id)) return std::unexpected(log_mobile_file_failure("read_workspace_doc", "", "document id missing"));
        auto read = case_reads::read_case_workspace_doc(
            access, context->case_id, core::Json{{"document_id", file.id}, {"offset", offset}, {"length", length}});
        if (!read)
            return std::unexpected(log_mobile_file_failure("read_workspace_doc", " document_id=" + file.id, read.error()));
        // Turned back into text so that documents go through the same parsing and answer as the
        // material tool's output.
        output = core::to_json_text(*read);
    } else if (auto active = case_reads::require_active_case_id(case_reads::ReadContext{database, context->scope.data_space_id},
                                                         context->case_id);
        !active) {
        output = std::unexpected(active.error());
    } else {
        // The tools are built for this one case, and the call context below names the same case
        // id.
        auto tools = case_reads::read_only_material_tool_for_case(database, paths, context->scope.data_space_id,
                                                                  context->case_id);
        auto* tool = host_tools::find_tool_by_name(tools, "read_case_doc");
        if (!tool) {
            output = std::unexpected(std::string("内部错误：找不到只读材料工具 read_case_doc"));
        } else {
            host_tools::ToolCallContext call;
            call.database = database;
            call.case_id = context->case_id;
            auto read = tool->call(core::Json{{"doc_id", file.id}, {"offset", offset}, {"length", length}}, call);
            if (read) output = read->content;
            else output = std::unexpected(read.error().message);
        }
    }
    if (!output) {
        // Only a material read gets here with a failure.
        log_file_line("read_doc failed doc_id=" + file.id + ": " + output.error());
        // The answer names the file, so even a failed read is reported only if the scope still
        // holds; otherwise the scope error takes its place.
        if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
        return unavailable_answer(source, file.name, "本轮未读取到正文，请在电脑检查原件和识别状态后重试。");
    }
    auto parsed = core::parse_json(*output);
    if (!parsed) {
        return std::unexpected(log_mobile_file_failure("read_doc parse", " doc_id=" + file.id, parsed.error().message));
    }
    // True only for a member that is present, boolean and true; a missing key or the text "true"
    // counts as false.
    auto flag = [&](const char* key) {
        return parsed->is_object() && parsed->contains(key) && (*parsed)[key].is_boolean() && (*parsed)[key].get<bool>();
    };
    // The id came from the candidate query moments ago, so a rejection here means that the
    // material's state changed in between. The user is asked to try again later instead of getting
    // an error.
    if (material && (flag("document_id_invalid") || flag("doc_id_invalid"))) {
        log_file_line("read_doc rejected doc_id=" + file.id + " as stale");
        if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
        return unavailable_answer(source, file.name, "这份材料的识别状态刚发生变化，请稍后重试或回电脑检查。");
    }
    if (auto ok = recheck(); !ok) return std::unexpected(ok.error());
    if (!parsed->is_object() || !parsed->contains("content") || !(*parsed)["content"].is_string())
        return unavailable_answer(source, file.name, "本轮未读取到正文，请回电脑检查材料识别状态后重试。");
    core::Json answer{{"status", "read"}, {"source", source}, {"title", file.name}, {"offset", offset}};
    // Only these members are passed on, and only when present; anything else in the read result
    // stays on this side.
    for (const char* key : {"content", "total_chars", "has_more", "revision", "source_view_revision", "quality_state",
                            "page_number", "original_changed_after_analysis"})
        if (parsed->contains(key)) answer[key] = (*parsed)[key];
    // Counts the characters really returned, not the length asked for: offset 8000 with 2500
    // characters gives next_offset 10500. A sum beyond the 64-bit range stops at UINT64_MAX
    // instead of wrapping to a small offset, and empty content leaves the offset unchanged.
    const std::uint64_t read_chars = core::count_scalars((*parsed)["content"].get_ref<const std::string&>());
    answer["next_offset"] = read_chars > UINT64_MAX - offset ? UINT64_MAX : offset + read_chars;
    return answer;
}

// Lists title, revision and kind of the case's workspace documents. An empty optional means that
// documents are not available to this caller, while an empty array means that the case has none.
// database must be set whenever documents is, since it is dereferenced without a test.
BindingResult<std::optional<core::Json>> list_mobile_case_documents(std::shared_ptr<const db::V5Database> database,
                                                                    const base::V5Paths& paths,
                                                                    const CaseDocumentReads& documents,
                                                                    const RemoteAuthority& authority,
                                                                    std::string_view case_ref) {
    if (!documents) return std::optional<core::Json>();  // no document reads here: materials alone
    auto context = open_mobile_file_context(*database, authority, "document", case_ref);
    // A scope violation leaves the caller with materials alone; other errors, such as one from the
    // database, are passed on.
    if (!context && context.error().kind == BK::ScopeViolation) return std::optional<core::Json>();
    if (!context) return std::unexpected(context.error());
    auto listed = workspace_documents(document_access(database, paths, documents, *context), *context);
    if (!listed) return std::unexpected(listed.error());
    core::Json entries = core::Json::array();
    for (const auto& d : *listed) {
        // A missing member becomes null, so each entry has the same four keys. The document id is
        // not included; read_mobile_file finds a document by its title.
        auto member = [&](const char* key) { return d.is_object() && d.contains(key) ? d[key] : core::Json(nullptr); };
        entries.push_back(core::Json{{"title", member("title")},
                                     {"revision", member("revision")},
                                     {"kind", member("document_kind_label")},
                                     {"source", "document"}});
    }
    // Loads the scope again after the listing, so entries are not returned under a scope that
    // ended meanwhile. At this point a scope violation is returned as an error, not as an empty
    // optional.
    if (auto again = load_active_remote_scope(*database, authority.binding_id, authority.binding_revision,
                                              authority.scope_snapshot_id, "document.read");
        !again)
        return std::unexpected(again.error());
    return std::optional<core::Json>(std::move(entries));
}

}  // namespace qm::feishu_bot
