// The runtime's release record: strict decoding, validation, exact JSON.
#include <fmt/format.h>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/provenance.h"
#include "models/agent_protocol/records.h"
#include "foundation/core/hash.h"
#include "foundation/core/semver.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::agent_protocol {
namespace {

// Decodes a runtime's release record from JSON text, checks its fields against fixed rules, and
// turns a record back into JSON, text and a hash. Parsing decodes first and validates second, so a
// caller gets either a record that passed both steps or an error whose kind tells which step
// refused it. Validation stops at the first rule that fails, so the order of the checks decides
// what is reported. The encoding and hashing functions do not validate, and a caller who builds a
// record by hand must run the validator first.
bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}
// A lone "0" passes but "01" does not. The digits are never converted to an integer, so a long
// number cannot overflow here.
bool is_numeric_id(std::string_view s) { return is_digits(s) && (s.size() == 1 || s.front() != '0'); }
bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// An empty part fails, which rules out "a..b" and a trailing dot. With numeric_rule set, "rc.01"
// is refused, while "rc.0a" passes because only all-digit parts are held to the leading-zero rule.
bool dotted_identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        auto dot = s.find('.', start);
        auto part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part.empty()) return false;
        for (char c : part)
            if (!is_ident_char(c)) return false;
        if (numeric_rule && is_digits(part) && !is_numeric_id(part)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// Uppercase digits are refused, so a digest has one accepted spelling and can be compared as plain
// text.
bool is_lower_hex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}


// One comparator of a requirement: an optional operator, then a version whose
// minor and patch may be left off or be wildcards.
bool is_comparator(std::string_view c) {
    // The two-character operators must come first. If ">" were tried before ">=", then ">=1.2"
    // would leave "=1.2", whose first part "=1" is not a number.
    for (std::string_view op : {">=", "<=", ">", "<", "=", "~", "^"}) {
        if (c.starts_with(op)) {
            c.remove_prefix(op.size());
            break;
        }
    }
    c = core::trim_chars_start(c, {" "});
    if (c.empty()) return false;
    std::string_view pre;
    // The prerelease is cut off before the version is split, since it may contain dots of its own.
    // Cutting at the first dash keeps later ones inside it: "1.2.3-a-b" gives "a-b".
    if (auto dash = c.find('-'); dash != std::string_view::npos) {
        pre = c.substr(dash + 1);
        c = c.substr(0, dash);
        if (!dotted_identifiers(pre, true)) return false;
    }
    if (c.find('+') != std::string_view::npos) return false;
    int parts = 0;
    bool wildcard = false;
    std::size_t start = 0;
    while (true) {
        auto dot = c.find('.', start);
        auto part = c.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part == "*" || part == "x" || part == "X") {
            // After a wildcard only wildcards may follow, so "1.x.*" passes and "1.x.3" fails.
            wildcard = true;
        } else if (!is_numeric_id(part) || wildcard) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts >= 1 && parts <= 3;
}

// A safe relative path read as a path of the platform the bundles come from:
// both separators, no root, drive, ".", ".." or empty part.
bool safe_relative_path(std::string_view p) {
    // A leading separator would make the path start at a root, whichever platform's separator it
    // is.
    if (p.empty() || p.front() == '\\' || p.front() == '/') return false;
    if (p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') return false;
    std::size_t start = 0;
    while (true) {
        // Splitting on both separators matters even on a host where a backslash is an ordinary
        // character: "a\..\b" still yields the part ".." and is refused.
        auto sep = p.find_first_of("\\/", start);
        auto part = p.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
        // The empty-part test also refuses doubled and trailing separators, as in "a//b" and "a/".
        if (part.empty() || part == "." || part == "..") return false;
        if (part.find(':') != std::string_view::npos) return false;
        if (sep == std::string_view::npos) return true;
        start = sep + 1;
    }
}

}  // namespace

bool is_plain_semver(std::string_view text) {
    auto v = core::parse_semver(text);
    return v && v->pre.empty() && v->build.empty();
}
bool is_semver(std::string_view text) { return core::parse_semver(text).has_value(); }

// Checks syntax only, not whether some version could satisfy the whole list: ">2,<1" passes. Empty
// text and a trailing comma fail, because is_comparator refuses an empty part.
bool is_semver_requirement(std::string_view text) {
    if (text == "*") return true;
    std::size_t start = 0;
    while (true) {
        auto comma = text.find(',', start);
        auto part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
        part = core::trim_unicode_whitespace(part);
        if (!is_comparator(part)) return false;
        if (comma == std::string_view::npos) return true;
        start = comma + 1;
    }
}

// Fixed when the program is compiled, not detected at run time. The validator compares a record's
// artifact target with this exact string.
std::string_view host_artifact_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    return "linux-unknown";
#endif
}
std::string_view host_runtime_platform() { return "linux"; }
std::string_view host_runtime_arch() {
#if defined(__x86_64__)
    return "x64";
#elif defined(__aarch64__)
    return "arm64";
#else
    return "unknown";
#endif
}

std::string RuntimeProvenanceError::text() const {
    switch (kind) {
        case Kind::Json: return "Runtime provenance JSON 无效:" + detail;
        case Kind::Field: return "Runtime provenance 字段无效:" + detail;
        case Kind::Mismatch: break;
    }
    return "Runtime provenance 不一致";
}

// On failure the error is the name of the rule that refused the record, which
// parse_exact_runtime_provenance passes on as the detail of a Field error.
std::expected<void, std::string> validate_exact_runtime_provenance(const ExactRuntimeProvenance& p) {
    auto fail = [](std::string_view f) { return std::unexpected(std::string(f)); };
    // Our builds are "<upstream>-quillmark.<n>".
    auto rv = core::parse_semver(p.runtime_version);
    // For "1.4.0-quillmark.7" the prerelease parts are "quillmark" and "7". The size test must
    // precede the indexing, as a plain "1.4.0" has no parts to look at.
    if (!rv || rv->pre.size() != 2 || rv->pre[0] != "quillmark" || !is_digits(rv->pre[1]) || !rv->build.empty())
        return fail("runtime_version");
    if (!is_plain_semver(p.pi_sdk_version)) return fail("pi_sdk_version");
    if (!is_plain_semver(p.minimum_quillmark_version)) return fail("minimum_quillmark_version");
    {
        // The record separates comparators with whitespace, but is_semver_requirement wants
        // commas, so ">=1.2.0 <2.0.0" is rebuilt as ">=1.2.0, <2.0.0". An operator must therefore
        // touch its version here: "> 1.2" becomes two comparators and fails. A blank range leaves
        // the joined text empty and is refused.
        std::string joined;
        std::string_view rest = p.compatible_quillmark_range;
        std::size_t i = 0;
        while (i < rest.size()) {
            while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
            std::size_t j = i;
            while (j < rest.size() && !(rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\n' || rest[j] == '\r')) ++j;
            // The word is empty only when trailing whitespace ran to the end of the range.
            if (j > i) {
                if (!joined.empty()) joined += ", ";
                joined += rest.substr(i, j - i);
            }
            i = j;
        }
        if (!is_semver_requirement(joined)) return fail("compatible_quillmark_range");
    }
    if (p.source_release_tag != "v" + p.runtime_version) return fail("source_release_tag");
    if (p.adoption_mode != "quillmark_ci_assembled") return fail("adoption_mode");
    if (p.source_repository != kExpectedSourceRepository) return fail("source_repository");
    if (!is_lower_hex(p.source_commit, 40)) return fail("source_commit");
    if (!is_lower_hex(p.sidecar_commit, 40)) return fail("sidecar_commit");
    if (!is_lower_hex(p.sidecar_source_tree_sha256, 64)) return fail("sidecar_source_tree_sha256");
    if (!is_lower_hex(p.lockfile_sha256, 64)) return fail("lockfile_sha256");
    if (!is_lower_hex(p.third_party_notices_sha256, 64)) return fail("third_party_notices_sha256");
    if (!is_lower_hex(p.compiled_artifact_sha256, 64)) return fail("compiled_artifact_sha256");
    // A native runtime reports "native" and carries no script bundles.
    const bool native = p.bun_version == "native";
    const bool target_ok = p.compiled_artifact_target == host_artifact_target();
    // These conditions share one message, so the error does not tell which of them failed. A
    // record made for another architecture than this build's ends up here too.
    if (core::is_blank(p.bun_version) || p.protocol_version == 0 || p.projection_schema_version == 0 ||
        core::is_blank(p.model_capability_catalog_revision) || p.packages.empty() || (p.vendored_js.empty() && !native) ||
        p.unresolved_license_count != 0 || !target_ok)
        return fail("完整 Runtime provenance");
    if (p.sidecar_commit_relation != "worktree_base" && p.sidecar_commit_relation != "exact_source_commit")
        return fail("sidecar_commit_relation");
    for (const auto& pkg : p.packages) {
        if (!is_plain_semver(pkg.version)) return fail("packages.version");
        if (!is_lower_hex(pkg.git_head, 40)) return fail("packages.git_head");
        if (core::is_blank(pkg.name) || core::is_blank(pkg.integrity) || core::is_blank(pkg.license)) return fail("packages");
    }
    for (const auto& js : p.vendored_js) {
        if (!is_plain_semver(js.version)) return fail("vendored_js.version");
        if (!is_lower_hex(js.source_commit, 40)) return fail("vendored_js.source_commit");
        if (core::is_blank(js.name) || core::is_blank(js.integrity) || js.files.empty()) return fail("vendored_js");
        for (const auto& f : js.files) {
            if (!safe_relative_path(f.path)) return fail("vendored_js.files.path");
            if (!is_lower_hex(f.sha256, 64)) return fail("vendored_js.files.sha256");
        }
    }
    return {};
}

std::expected<ExactRuntimeProvenance, RuntimeProvenanceError> parse_exact_runtime_provenance(std::string_view text) {
    auto decoded = core::decode_json_text<ExactRuntimeProvenance>(text);
    if (!decoded) return std::unexpected(RuntimeProvenanceError{RuntimeProvenanceError::Kind::Json, decoded.error().text()});
    if (auto v = validate_exact_runtime_provenance(*decoded); !v)
        return std::unexpected(RuntimeProvenanceError{RuntimeProvenanceError::Kind::Field, v.error()});
    // The move hands the decoded record over without copying its strings and lists.
    return std::move(*decoded);
}

// Passes the encoded record through SortedJson, unlike exact_runtime_provenance_record_json, which
// returns the plain encoding. The text and hash functions build on this form.
Json exact_runtime_provenance_to_json(const ExactRuntimeProvenance& provenance) {
    return core::encode_json(SortedJson{core::encode_json(provenance)});
}

Json exact_runtime_provenance_record_json(const ExactRuntimeProvenance& provenance) {
    return core::encode_json(provenance);
}

std::string exact_runtime_provenance_text(const ExactRuntimeProvenance& provenance) {
    return core::encode_json_text(SortedJson{exact_runtime_provenance_to_json(provenance)});
}

// The hash covers the exact bytes of the text form, so a change to field names or to the encoding
// changes the hash of an otherwise equal record.
std::string exact_runtime_provenance_hash(const ExactRuntimeProvenance& provenance) {
    return core::sha256_hex(exact_runtime_provenance_text(provenance));
}

bool provenance_skips_artifact_hash(const ExactRuntimeProvenance& provenance, bool allow_zero_digest) {
    // The empty digest has to be ruled out first, because the search below finds no non-zero
    // character in an empty string either and would report a skip.
    if (!allow_zero_digest || provenance.compiled_artifact_sha256.empty()) return false;
    return provenance.compiled_artifact_sha256.find_first_not_of('0') == std::string::npos;
}

}  // namespace qm::agent_protocol
