// Where a skill came from: canonical addresses without secrets, GitHub
// addresses parsed (never fetched: both remote adapters refuse), and the
// checks a source passes before it enters quarantine.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "models/skills/errors.h"
#include "models/skills/scanner.h"

namespace qm::skills {

// Host names are bare and in lower case because they are compared exactly with a normalized host.
inline constexpr std::string_view kGithubWebHost = "github.com";
inline constexpr std::string_view kGithubArchiveHost = "codeload.github.com";

// The meaning of immutable_revision follows the kind: the archive's SHA-256 for a local import, a
// 40-digit commit for GitHub, where the canonical address must contain the same commit.
struct SkillSource {
    SkillSourceKind kind = SkillSourceKind::LocalImport;
    std::string canonical_url;
    std::string immutable_revision;
    std::vector<SkillPublisherSignal> publisher_signals;
    // Set when a GitHub address named a tag or branch; empty for HEAD, a bare commit or a local
    // import.
    std::optional<std::string> version;
};

struct GitHubRepoRef {
    std::string owner;
    std::string repo;
    // HEAD when the address names no ref.
    std::string ref;
    // Joined with single slashes, with none at the start; unset when the address stops at the ref.
    std::optional<std::string> subpath;
};

struct RemoteFetchPolicy {
    // Views, not copies: the text of a custom host must outlive the policy.
    std::array<std::string_view, 2> allowed_hosts{kGithubWebHost, kGithubArchiveHost};
    // 16 MiB, or 16,777,216 bytes, inclusive.
    std::uint64_t max_archive_bytes = 16 * 1024 * 1024;
};

class GitHubRefResolver {
public:
    virtual ~GitHubRefResolver() = default;
    // Must return a full lower-case commit; resolve_acquisition_source refuses anything else as
    // unresolved.
    virtual SkillResult<std::string> resolve(const GitHubRepoRef& ref) const = 0;
};
// Always `UnresolvedRevision`: no ref is resolved over the network.
class DisabledRefResolver final : public GitHubRefResolver {
public:
    SkillResult<std::string> resolve(const GitHubRepoRef& ref) const override;
};

class ArchiveDownloader {
public:
    virtual ~ArchiveDownloader() = default;
    // Gets the normalized address after the host check. The size limit is applied by
    // fetch_remote_archive once the bytes are returned.
    virtual SkillResult<std::string> download(std::string_view canonical_url) const = 0;
};
// Always `NetworkDisabled`.
class DisabledArchiveDownloader final : public ArchiveDownloader {
public:
    SkillResult<std::string> download(std::string_view canonical_url) const override;
};

struct GithubProposal {
    std::string address;
};
struct LocalArchiveProposal {
    std::string file_name;
    // Becomes the source's immutable_revision unchanged.
    std::string archive_sha256;
};
// This and the next type carry no data, since resolve_acquisition_source refuses both as
// unsupported.
struct PiGalleryProposal {};
struct SkillHubProposal {};
using AcquisitionProposal = std::variant<GithubProposal, LocalArchiveProposal, PiGalleryProposal, SkillHubProposal>;

bool is_github_commit(std::string_view text);
bool is_safe_github_segment(std::string_view text);

SkillResult<std::string> local_canonical_url(std::string_view file_name);
SkillResult<std::string> normalize_https_source_url(std::string_view text);
SkillResult<std::string> github_canonical_url(const GitHubRepoRef& ref, std::string_view commit);
std::optional<std::string> https_url_host(std::string_view text);
SkillResult<GitHubRepoRef> parse_github_source_url(std::string_view text);
SkillResult<SkillSource> resolve_acquisition_source(const AcquisitionProposal& proposal,
                                                    const GitHubRefResolver& resolver);
SkillResult<void> validate_skill_source(const SkillSource& source);
// The archive's digest, after the source checks.
SkillResult<std::string> verify_source_archive(const SkillSource& source, std::string_view archive_bytes);
SkillResult<std::string> fetch_remote_archive(std::string_view canonical_url, const ArchiveDownloader& downloader,
                                              const RemoteFetchPolicy& policy = {});

}  // namespace qm::skills
