// The runtime's release record: the exact provenance of the installed
// runtime, its strict reading and checks, its stored forms and digest, and
// the semantic versions the record uses.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/agent_protocol/agent_protocol.h"
#include "foundation/core/json.h"

namespace qm::agent_protocol {

struct PackageProvenance {
    std::string name, version, integrity, git_head, license;
    friend bool operator==(const PackageProvenance&, const PackageProvenance&) = default;
};
struct VendoredFileProvenance {
    std::string path, sha256;
    friend bool operator==(const VendoredFileProvenance&, const VendoredFileProvenance&) = default;
};
struct VendoredJsProvenance {
    std::string name, version, source_commit, integrity;
    std::vector<VendoredFileProvenance> files;
    friend bool operator==(const VendoredJsProvenance&, const VendoredJsProvenance&) = default;
};
struct ExactRuntimeProvenance {
    std::string runtime_version;
    std::string pi_sdk_version;
    std::string bun_version;
    std::uint32_t protocol_version = 0;
    std::uint32_t projection_schema_version = 0;
    std::string minimum_quillmark_version;
    std::string compatible_quillmark_range;
    std::string adoption_mode;
    std::string source_repository;
    std::string source_release_tag;
    std::string source_commit;
    std::string sidecar_commit;
    std::string sidecar_commit_relation;
    std::string sidecar_source_tree_sha256;
    std::string lockfile_sha256;
    std::string model_capability_catalog_revision;
    std::vector<PackageProvenance> packages;
    std::vector<VendoredJsProvenance> vendored_js;
    std::optional<std::string> third_party_notices_path;
    std::string third_party_notices_sha256;
    std::uint32_t unresolved_license_count = 0;
    std::string compiled_artifact_target;
    std::optional<std::string> compiled_artifact_path;
    std::string compiled_artifact_sha256;
    friend bool operator==(const ExactRuntimeProvenance&, const ExactRuntimeProvenance&) = default;
};

// The repository our runtime's source comes from (a constant of the build).
inline constexpr std::string_view kExpectedSourceRepository = "https://github.com/quillmark/quillmark";
// The host's own compiled-artifact target ("linux-x86_64" on this platform).
std::string_view host_artifact_target();
// The platform and arch a runtime on this host reports ("linux", "x64").
std::string_view host_runtime_platform();
std::string_view host_runtime_arch();

struct RuntimeProvenanceError {
    enum class Kind { Json, Field, Mismatch };
    Kind kind = Kind::Json;
    std::string detail;
    // "Runtime provenance JSON 无效:…", "Runtime provenance 字段无效:…",
    // "Runtime provenance 不一致".
    std::string text() const;
};

// Nothing, or the name of the first offending field.
std::expected<void, std::string> validate_exact_runtime_provenance(const ExactRuntimeProvenance& provenance);
std::expected<ExactRuntimeProvenance, RuntimeProvenanceError> parse_exact_runtime_provenance(std::string_view text);
// Members in byte order of their names at every level (the stored value).
Json exact_runtime_provenance_to_json(const ExactRuntimeProvenance& provenance);
// Members in the record's own order (as a session projection writes it).
Json exact_runtime_provenance_record_json(const ExactRuntimeProvenance& provenance);
// The compact text with every object's members in byte order, and its SHA-256.
std::string exact_runtime_provenance_text(const ExactRuntimeProvenance& provenance);
std::string exact_runtime_provenance_hash(const ExactRuntimeProvenance& provenance);
// A digest made of "0" only exempts the executable from hashing; only a
// build for tests lets that pass (`allow_zero_digest`).
bool provenance_skips_artifact_hash(const ExactRuntimeProvenance& provenance, bool allow_zero_digest);

// Semantic versions as the release record uses them.
bool is_plain_semver(std::string_view text);
bool is_semver(std::string_view text);
bool is_semver_requirement(std::string_view text);

}  // namespace qm::agent_protocol
