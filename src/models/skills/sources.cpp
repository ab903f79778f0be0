/*
 * Turns a proposed origin into a source with a canonical address and a pinned revision, checks
 * such a source again later, and limits what may be downloaded. Web addresses pass through one
 * normalizer first, and parsing, host checks and downloads work on its output. A GitHub ref that
 * is not already a commit goes to the resolver, and the resulting commit is written into both the
 * address and the revision, so that validation can compare the two. There is no shared state;
 * failures come back as error results.
 */
#include "models/skills/sources.h"

#include <algorithm>

#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

SkillLibraryError url_error(std::string detail) { return skill_error(Kind::InvalidSourceUrl, std::move(detail)); }

// Empty segments are dropped, so "/a//b/" gives "a" and "b". The views point into the caller's
// text, which must outlive them.
std::vector<std::string_view> path_segments(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) out.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// An exact match, so callers pass a host that is already lower case. A port is part of the text:
// "github.com:443" does not match "github.com".
bool allowed_host(const RemoteFetchPolicy& policy, std::string_view host) {
    return std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), host) != policy.allowed_hosts.end();
}

}  // namespace

// With this resolver, an address is accepted only if it names a full commit; a branch, a tag or
// the default HEAD ends here.
SkillResult<std::string> DisabledRefResolver::resolve(const GitHubRepoRef&) const {
    return std::unexpected(skill_error(Kind::UnresolvedRevision));
}

SkillResult<std::string> DisabledArchiveDownloader::download(std::string_view) const {
    return std::unexpected(skill_error(Kind::NetworkDisabled));
}

// Lower case only: a commit typed in capitals counts as a ref name and goes to the resolver.
bool is_github_commit(std::string_view text) {
    return text.size() == 40 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Dots are allowed within a name, so "." and ".." need their own refusal. Slashes and percent
// signs are outside the set, which keeps a segment to one plain path part.
bool is_safe_github_segment(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == '_';
    });
}

SkillResult<std::string> local_canonical_url(std::string_view file_name) {
    const std::string_view name = core::trim_unicode_whitespace(file_name);
    bool ok = !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
              name.find('\\') == std::string_view::npos;
    // Read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would be below
    // 0x20 and refuse any non-ASCII name.
    for (unsigned char c : name)
        if (c < 0x20 || c == 0x7F) ok = false;
    if (!ok) return std::unexpected(url_error("本地导入只接受纯文件名"));
    return "file:///" + std::string(name);
}

SkillResult<std::string> normalize_https_source_url(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    if (!core::ascii_lower(trimmed).starts_with("https://")) return std::unexpected(skill_error(Kind::InsecureTransport));
    std::string_view rest = trimmed.substr(8);
    // npos is the largest value, so min takes the earlier mark, or keeps the whole text when there
    // is neither. Cutting before the slash search keeps a slash inside a query from being read as
    // the start of the path.
    rest = rest.substr(0, std::min(rest.find('?'), rest.find('#')));
    const std::size_t slash = rest.find('/');
    const std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Text before an "@" in the authority can hold a user name and password, which must not end up
    // in a stored address.
    if (authority.empty() || authority.find('@') != std::string_view::npos)
        return std::unexpected(url_error("authority 为空或内嵌凭据"));
    for (unsigned char c : authority)
        if (c < 0x20 || c == ' ' || c == '\\' || c == 0x7F) return std::unexpected(url_error("authority 非法"));
    // Refuses two dots anywhere in the path, even within a name such as "a..b".
    if (path.find("..") != std::string_view::npos) return std::unexpected(url_error("path 非法"));
    for (unsigned char c : path)
        if (c < 0x20 || c == '\\' || c == 0x7F) return std::unexpected(url_error("path 非法"));
    while (path.ends_with('/')) path.remove_suffix(1);
    return "https://" + core::ascii_lower(authority) + std::string(path);
}

// Writes the "/owner/repo/tree/commit/subpath" form that parse_github_source_url reads back with
// the commit as its ref; validate_skill_source depends on that round trip.
SkillResult<std::string> github_canonical_url(const GitHubRepoRef& ref, std::string_view commit) {
    if (!is_github_commit(commit)) return std::unexpected(skill_error(Kind::UnresolvedRevision));
    std::string url = "https://" + std::string(kGithubWebHost) + "/" + ref.owner + "/" + ref.repo + "/tree/" +
                      std::string(commit);
    if (ref.subpath) url += "/" + *ref.subpath;
    return normalize_https_source_url(url);
}

std::optional<std::string> https_url_host(std::string_view text) {
    if (!text.starts_with("https://")) return std::nullopt;
    const std::string_view rest = text.substr(8);
    return std::string(rest.substr(0, rest.find('/')));
}

SkillResult<GitHubRepoRef> parse_github_source_url(std::string_view text) {
    const std::string normalized = QM_TRY(normalize_https_source_url(text));
    const std::string_view rest = std::string_view(normalized).substr(8);
    const std::size_t slash = rest.find('/');
    const std::string_view host = rest.substr(0, slash);
    if (!allowed_host(RemoteFetchPolicy{}, host)) return std::unexpected(skill_error(Kind::HostNotAllowlisted));
    const auto segments = path_segments(slash == std::string_view::npos ? std::string_view() : rest.substr(slash));
    if (segments.size() < 2 || !is_safe_github_segment(segments[0]) || !is_safe_github_segment(segments[1]))
        return std::unexpected(url_error("GitHub 来源至少需要 owner/repo"));
    // An address with only owner and repo keeps HEAD, which must still be resolved to a commit.
    GitHubRepoRef ref{std::string(segments[0]), std::string(segments[1]), "HEAD", std::nullopt};
    if (segments.size() > 2) {
        const std::string_view form = segments[2];
        if (form == "releases") {
            if (segments.size() < 4 || segments[3] != "tag")
                return std::unexpected(url_error("release 来源只接受 /releases/tag/<tag>"));
            if (segments.size() < 5) return std::unexpected(url_error("缺少 tag"));
            // For "/o/r/releases/tag/v1" the segments are o, r, releases, tag, v1, so the tag is
            // at index 4.
            ref.ref = segments[4];
        } else if (form == "tree" || form == "blob") {
            if (segments.size() < 4) return std::unexpected(url_error("缺少 ref"));
            // The ref is a single segment and the rest is the subpath: "/o/r/tree/main/docs/a"
            // gives ref "main" and subpath "docs/a".
            ref.ref = segments[3];
            if (segments.size() > 4) {
                std::string sub;
                for (std::size_t i = 4; i < segments.size(); ++i) {
                    if (!is_safe_github_segment(segments[i])) return std::unexpected(url_error("非法子路径"));
                    if (!sub.empty()) sub += '/';
                    sub += segments[i];
                }
                ref.subpath = std::move(sub);
            }
        } else {
            return std::unexpected(url_error("不支持的 GitHub 路径形态：" + std::string(form)));
        }
        // One check for both forms above, since either may have replaced the default ref.
        if (!is_safe_github_segment(ref.ref)) return std::unexpected(url_error("非法 ref"));
    }
    return ref;
}

SkillResult<SkillSource> resolve_acquisition_source(const AcquisitionProposal& proposal,
                                                    const GitHubRefResolver& resolver) {
    if (const auto* github = std::get_if<GithubProposal>(&proposal)) {
        const GitHubRepoRef ref = QM_TRY(parse_github_source_url(github->address));
        std::string commit = ref.ref;
        if (!is_github_commit(commit)) {
            commit = QM_TRY(resolver.resolve(ref));
            // The resolver's answer is checked too, so a short hash or a branch name can't become
            // the pinned revision.
            if (!is_github_commit(commit)) return std::unexpected(skill_error(Kind::UnresolvedRevision));
        }
        SkillSource source;
        source.kind = SkillSourceKind::Github;
        // Only a named ref is worth showing as a version: "v1" is kept, while HEAD or a bare
        // commit leaves it unset.
        if (ref.ref != "HEAD" && !is_github_commit(ref.ref)) source.version = ref.ref;
        source.canonical_url = QM_TRY(github_canonical_url(ref, commit));
        const std::string host = https_url_host(source.canonical_url).value_or("");
        source.publisher_signals.push_back({SkillPublisherSignalKind::RepositoryOwner, host + "/" + ref.owner});
        // The canonical address is built on kGithubWebHost, so this holds as long as the default
        // policy lists that host.
        if (allowed_host(RemoteFetchPolicy{}, host))
            source.publisher_signals.push_back({SkillPublisherSignalKind::HostAllowlisted, host});
        source.publisher_signals.push_back(
            {SkillPublisherSignalKind::UnknownPublisher, "no verified publisher registry in 0.5"});
        // Moved last, because the canonical address above still needs the commit.
        source.immutable_revision = std::move(commit);
        return source;
    }
    if (const auto* local = std::get_if<LocalArchiveProposal>(&proposal)) {
        SkillSource source;
        source.kind = SkillSourceKind::LocalImport;
        source.canonical_url = QM_TRY(local_canonical_url(local->file_name));
        // Taken as given; its form is checked by validate_skill_source and its match with the
        // bytes by verify_source_archive.
        source.immutable_revision = local->archive_sha256;
        source.publisher_signals.push_back({SkillPublisherSignalKind::NoSignature, "local_import"});
        return source;
    }
    if (std::holds_alternative<PiGalleryProposal>(proposal))
        return std::unexpected(skill_error(Kind::UnsupportedSource, "pi_gallery"));
    // Reached by elimination, so a new proposal type would be reported as skill_hub unless it gets
    // its own branch above.
    return std::unexpected(skill_error(Kind::UnsupportedSource, "skill_hub"));
}

SkillResult<void> validate_skill_source(const SkillSource& source) {
    switch (source.kind) {
        case SkillSourceKind::LocalImport:
            if (!source.canonical_url.starts_with("file:///") || !parse_sha256_digest(source.immutable_revision))
                return std::unexpected(skill_error(Kind::ContentHashMismatch));
            return {};
        case SkillSourceKind::Github: {
            auto parsed = parse_github_source_url(source.canonical_url);
            // The ref inside the address must equal the pinned revision, so an address naming a
            // branch or another commit is refused. A parse failure is reported as a hash mismatch
            // as well.
            if (!parsed || !is_github_commit(source.immutable_revision) || parsed->ref != source.immutable_revision)
                return std::unexpected(skill_error(Kind::ContentHashMismatch));
            return {};
        }
        default:
            return std::unexpected(
                skill_error(Kind::UnsupportedSource, std::string(skill_source_kind_text(source.kind))));
    }
}

SkillResult<std::string> verify_source_archive(const SkillSource& source, std::string_view archive_bytes) {
    QM_TRY(validate_skill_source(source));
    std::string digest = core::sha256_hex(archive_bytes);
    // Only a local import is pinned by the archive's own hash. A GitHub source is pinned by a
    // commit, which can't be compared with the bytes, so its digest is just returned.
    if (source.kind == SkillSourceKind::LocalImport && source.immutable_revision != digest)
        return std::unexpected(skill_error(Kind::ContentHashMismatch));
    return digest;
}

SkillResult<std::string> fetch_remote_archive(std::string_view canonical_url, const ArchiveDownloader& downloader,
                                              const RemoteFetchPolicy& policy) {
    const std::string normalized = QM_TRY(normalize_https_source_url(canonical_url));
    const auto host = https_url_host(normalized);
    if (!host || host->empty()) return std::unexpected(url_error("缺少主机"));
    // Checked before the downloader is called, so a host outside the policy is never handed to it.
    if (!allowed_host(policy, *host)) return std::unexpected(skill_error(Kind::HostNotAllowlisted));
    std::string bytes = QM_TRY(downloader.download(normalized));
    // Measured on the bytes received; an archive of exactly the limit passes.
    if (bytes.size() > policy.max_archive_bytes)
        return std::unexpected(skill_error(Kind::LimitExceeded, "max_archive_bytes"));
    return bytes;
}

}  // namespace qm::skills
