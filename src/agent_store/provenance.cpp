// The declared origin of the agent runtime build: its record, the decode
// with completeness rules, the stored JSON value and the route parser.
#include <fmt/format.h>

#include <set>

#include "agent_store/agent_store.h"
#include "agent_store/store_internal.h"

namespace qm::agent_store {

// The Json and FieldInvalid texts end with `detail`, while Mismatch is a fixed sentence that drops
// it. A kind without a case falls through to the bare `detail`.
std::string RuntimeProvenanceError::text() const {
    switch (kind) {
        case Kind::Json: return "Runtime provenance JSON 无效:" + detail;
        case Kind::FieldInvalid: return "Runtime provenance 字段无效:" + detail;
        case Kind::Mismatch: return "Runtime provenance 不一致";
    }
    return detail;
}

namespace {

using Err = std::string;

// --- a small reader of the record (the protocol codec reads the runtime's
// own messages; this one reads the release record beside the executable) ---

struct Fields {
    const Json& object;
    std::vector<std::string> names;
    // The pointers lead into the Json given to `of`, not into this struct. Moving a Fields
    // therefore keeps them valid, but the Json must outlive it and stay unchanged while it is
    // read.
    std::map<std::string, const Json*> seen;

    // Indexes the members of one object and refuses it at the first member that is unknown or
    // repeated. Absent members are not noticed here. Each getter below decides for itself whether
    // absence is an error, a default or an empty value.
    static std::expected<Fields, Err> of(const Json& v, std::vector<std::string> names, std::string_view type) {
        if (!v.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected struct {}", core::describe_json_value(v), type));
        Fields f{v, std::move(names), {}};
        for (auto it = v.begin(); it != v.end(); ++it) {
            const std::string& k = it.key();
            if (std::find(f.names.begin(), f.names.end(), k) == f.names.end()) {
                std::string list;
                for (const auto& n : f.names) list += (list.empty() ? "`" : ", `") + n + "`";
                return std::unexpected(fmt::format("unknown field `{}`, expected one of {}", k, list));
            }
            // This can only fire when the parser kept repeated keys, which is why
            // parse_exact_runtime_provenance asks for KeepAll. With a parser that merged them, a
            // record naming `source_commit` twice would pass with one of its values silently
            // chosen.
            if (f.seen.contains(k)) return std::unexpected(fmt::format("duplicate field `{}`", k));
            f.seen[k] = &*it;
        }
        return f;
    }
    // A null pointer means the member is absent. A member written as JSON null still gives a
    // pointer, so `text` calls it a type error while `opt_text` treats it like absence.
    const Json* get(const std::string& k) const {
        auto it = seen.find(k);
        return it == seen.end() ? nullptr : it->second;
    }
    // Accepts an empty or blank string, because this stage checks presence and type only. Whether
    // the content is acceptable is decided by validate_exact_runtime_provenance.
    std::expected<std::string, Err> text(const std::string& k) const {
        const Json* v = get(k);
        if (!v) return std::unexpected(fmt::format("missing field `{}`", k));
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*v)));
        return v->get<std::string>();
    }
    std::expected<std::optional<std::string>, Err> opt_text(const std::string& k) const {
        const Json* v = get(k);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", core::describe_json_value(*v)));
        return std::optional<std::string>(v->get<std::string>());
    }
    // An absent member reads as 0 instead of failing. For the protocol and projection schema
    // versions that 0 is refused later by the validator. The upper bound 4294967295 is accepted
    // and 4294967296 is not, so the final cast cannot cut digits. JSON null and fractions fail the
    // integer test.
    std::expected<uint32_t, Err> u32(const std::string& k) const {
        const Json* v = get(k);
        if (!v) return 0u;
        if (!v->is_number_integer() || v->get<int64_t>() < 0 || v->get<int64_t>() > 0xffffffffLL)
            return std::unexpected(fmt::format("invalid type: {}, expected u32", core::describe_json_value(*v)));
        return static_cast<uint32_t>(v->get<int64_t>());
    }
    // Returns a pointer to the array inside the parsed Json, not a copy, so the result lives only
    // as long as that Json.
    std::expected<const Json*, Err> list(const std::string& k) const {
        const Json* v = get(k);
        if (!v) return std::unexpected(fmt::format("missing field `{}`", k));
        if (!v->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", core::describe_json_value(*v)));
        return v;
    }
};

// Turns the parsed JSON into the record, checking shape alone: known members, presence and types.
// The first problem met ends the decode through QM_TRY, so the reading order below decides which
// of several errors is reported.
std::expected<ExactRuntimeProvenance, Err> decode(const Json& v) {
    // This list is the closed set of top-level names. A new field has to be added here as well as
    // to the reads below, to exact_runtime_provenance_to_json and to the order table of the record
    // writer. If it is missing here, a record that carries it is refused as having an unknown
    // field.
    auto f = QM_TRY(Fields::of(v,
                               {"runtime_version", "pi_sdk_version", "bun_version", "protocol_version",
                                "projection_schema_version", "minimum_quillmark_version", "compatible_quillmark_range",
                                "adoption_mode", "source_repository", "source_release_tag", "source_commit",
                                "sidecar_commit", "sidecar_commit_relation", "sidecar_source_tree_sha256",
                                "lockfile_sha256", "model_capability_catalog_revision", "packages", "vendored_js",
                                "third_party_notices_path", "third_party_notices_sha256", "unresolved_license_count",
                                "compiled_artifact_target", "compiled_artifact_path", "compiled_artifact_sha256"},
                               "ExactRuntimeProvenance"));
    ExactRuntimeProvenance p;
    p.runtime_version = QM_TRY(f.text("runtime_version"));
    p.pi_sdk_version = QM_TRY(f.text("pi_sdk_version"));
    p.bun_version = QM_TRY(f.text("bun_version"));
    p.protocol_version = QM_TRY(f.u32("protocol_version"));
    p.projection_schema_version = QM_TRY(f.u32("projection_schema_version"));
    p.minimum_quillmark_version = QM_TRY(f.text("minimum_quillmark_version"));
    p.compatible_quillmark_range = QM_TRY(f.text("compatible_quillmark_range"));
    p.adoption_mode = QM_TRY(f.text("adoption_mode"));
    p.source_repository = QM_TRY(f.text("source_repository"));
    p.source_release_tag = QM_TRY(f.text("source_release_tag"));
    p.source_commit = QM_TRY(f.text("source_commit"));
    p.sidecar_commit = QM_TRY(f.text("sidecar_commit"));
    p.sidecar_commit_relation = QM_TRY(f.text("sidecar_commit_relation"));
    p.sidecar_source_tree_sha256 = QM_TRY(f.text("sidecar_source_tree_sha256"));
    p.lockfile_sha256 = QM_TRY(f.text("lockfile_sha256"));
    p.model_capability_catalog_revision = QM_TRY(f.text("model_capability_catalog_revision"));
    // The loop may run over the dereferenced result because the pointer leads into `v`. The array
    // outlives the temporary `expected` that carried the pointer.
    for (const auto& item : *QM_TRY(f.list("packages"))) {
        auto pf = QM_TRY(Fields::of(item, {"name", "version", "integrity", "git_head", "license"}, "PackageProvenance"));
        // The values are matched to the struct's members by position. All five are strings, so
        // swapping two of them would still compile and would store them under the wrong names.
        p.packages.push_back({QM_TRY(pf.text("name")), QM_TRY(pf.text("version")), QM_TRY(pf.text("integrity")),
                              QM_TRY(pf.text("git_head")), QM_TRY(pf.text("license"))});
    }
    for (const auto& item : *QM_TRY(f.list("vendored_js"))) {
        auto vf = QM_TRY(Fields::of(item, {"name", "version", "source_commit", "integrity", "files"}, "VendoredJsProvenance"));
        // The file list starts empty and is filled by the loop below. The entry is moved into the
        // record only afterwards, so a bad file entry fails the whole decode before anything is
        // appended.
        VendoredJsProvenance js{QM_TRY(vf.text("name")), QM_TRY(vf.text("version")), QM_TRY(vf.text("source_commit")),
                                QM_TRY(vf.text("integrity")), {}};
        for (const auto& file : *QM_TRY(vf.list("files"))) {
            auto ff = QM_TRY(Fields::of(file, {"path", "sha256"}, "VendoredFileProvenance"));
            js.files.push_back({QM_TRY(ff.text("path")), QM_TRY(ff.text("sha256"))});
        }
        p.vendored_js.push_back(std::move(js));
    }
    // Absent and null both leave the path empty. The validator does not look at this path, though
    // it does require the matching digest.
    p.third_party_notices_path = QM_TRY(f.opt_text("third_party_notices_path"));
    p.third_party_notices_sha256 = QM_TRY(f.text("third_party_notices_sha256"));
    p.unresolved_license_count = QM_TRY(f.u32("unresolved_license_count"));
    p.compiled_artifact_target = QM_TRY(f.text("compiled_artifact_target"));
    p.compiled_artifact_path = QM_TRY(f.opt_text("compiled_artifact_path"));
    p.compiled_artifact_sha256 = QM_TRY(f.text("compiled_artifact_sha256"));
    return p;
}

// --- versions -----------------------------------------------------------------------------------

bool numeric_identifier(std::string_view s) {
    // At most 18 digits are accepted, so a number that passes stays below 10^18. The empty text is
    // refused here too, which is how "1..2" and "1.2." fail in the callers that split at dots.
    if (s.empty() || s.size() > 18) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    // Refuses leading zeros while keeping zero itself: "0" and "10" pass, "01" does not.
    return s.size() == 1 || s[0] != '0';
}

// Checks a dot-separated list in which no piece may be empty and each character is an ASCII
// letter, a digit or "-". `numeric_rule` is true for pre-release parts and false for build
// metadata, so "rc.07" is refused as the former and accepted as the latter.
bool identifiers(std::string_view s, bool numeric_rule) {
    if (s.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return false;
        bool all_digits = true;
        for (char c : id) {
            const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
            if (!alnum) return false;
            if (c < '0' || c > '9') all_digits = false;
        }
        if (numeric_rule && all_digits && id.size() > 1 && id[0] == '0') return false;
        if (dot == std::string_view::npos) return true;
        // After a trailing dot `start` equals the length. The next round then sees an empty piece
        // and refuses it, so "rc." fails without a separate check.
        start = dot + 1;
    }
}

struct Version {
    // For "1.2.3-rc.1+b5" these hold "1.2.3", "rc.1" and "b5", without the separators. An empty
    // `pre` or `build` reliably means there was none, because parse_version refuses a bare
    // trailing "-" or "+".
    std::string core, pre, build;
};

// Splits a full three-part version from the right: first the build part, then the pre-release,
// then the numeric core. None is returned when a part breaks its rule.
std::optional<Version> parse_version(std::string_view s) {
    Version v;
    // The build part has to come off before the search for "-", since it may contain one. In
    // "1.2.3+a-b" the build is "a-b" and there is no pre-release. Searching for the dash first
    // would cut the text inside the build part.
    if (auto plus = s.find('+'); plus != std::string_view::npos) {
        v.build = std::string(s.substr(plus + 1));
        if (!identifiers(v.build, false)) return std::nullopt;
        s = s.substr(0, plus);
    }
    // Only the first dash separates, so "1.2.3-a-b" has the pre-release "a-b".
    if (auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(s.substr(dash + 1));
        if (!identifiers(v.pre, true)) return std::nullopt;
        s = s.substr(0, dash);
    }
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        if (!numeric_identifier(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return std::nullopt;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts != 3) return std::nullopt;
    v.core = std::string(s);
    return v;
}

bool plain_version(std::string_view s) {
    auto v = parse_version(s);
    return v && v->pre.empty() && v->build.empty();
}

// One comparator of a version requirement: an optional operator, then a
// version whose minor and patch may be left out or written as wildcards.
bool comparator(std::string_view c) {
    // The two-character operators must be tried before their one-character beginnings. Otherwise
    // ">=1.2" would lose only ">" and leave "=1.2", whose first part is not a number.
    for (std::string_view op : {">=", "<=", ">", "<", "=", "~", "^"}) {
        if (c.starts_with(op)) {
            c.remove_prefix(op.size());
            break;
        }
    }
    c = core::trim_unicode_whitespace(c);
    // A lone wildcard is complete by itself. It is settled here because the loop below refuses a
    // wildcard in the first position, as in "*.1".
    if (c == "*" || c == "x" || c == "X") return true;
    std::string_view rest = c;
    std::string_view pre;
    if (auto dash = rest.find('-'); dash != std::string_view::npos) {
        pre = rest.substr(dash + 1);
        rest = rest.substr(0, dash);
        // An empty pre-release such as "1.2.3-" fails here, so an empty `pre` in the last line
        // means there was no dash at all.
        if (!identifiers(pre, true)) return false;
    }
    int parts = 0;
    bool wildcard = false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = rest.find('.', start);
        const auto part = rest.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (part == "*" || part == "x" || part == "X") {
            if (parts == 0) return false;
            // Once a wildcard has been seen, only further wildcards may follow: "1.*" and "1.*.*"
            // pass, "1.*.3" is refused.
            wildcard = true;
        } else if (wildcard || !numeric_identifier(part)) {
            return false;
        }
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    // A pre-release needs all three parts before it, so "1.2.3-rc" passes and "1.2-rc" does not.
    // Without one, "1" and "1.2" are enough.
    return parts >= 1 && parts <= 3 && (pre.empty() || parts == 3);
}

// Rewrites blanks between comparators as commas, then checks each comparator. ">=0.5.0 <0.7"
// becomes ">=0.5.0, <0.7" and is checked as ">=0.5.0" and "<0.7". This judges syntax only; it does
// not ask whether some version satisfies the whole range.
bool version_requirement(std::string_view range) {
    std::vector<std::string> pieces;
    std::string current;
    for (char c : range) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            // The moved-from string is in an unspecified state, so it is cleared before the next
            // characters are added. Runs of blanks yield no empty pieces.
            if (!current.empty()) pieces.push_back(std::move(current)), current.clear();
        } else {
            current += c;
        }
    }
    if (!current.empty()) pieces.push_back(current);
    std::string joined;
    for (const auto& p : pieces) joined += (joined.empty() ? "" : ", ") + p;
    // A range that is empty or only blanks is refused, not read as "any version".
    if (joined.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = joined.find(',', start);
        auto piece = core::trim_unicode_whitespace(
            std::string_view(joined).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        // "> =0.5" never splits an operator from its version in a valid range.
        if (piece.empty() || !comparator(piece)) return false;
        if (comma == std::string::npos) return true;
        start = comma + 1;
    }
}

// Needs exactly `n` digits in lower case. The same digest written in upper case is refused, which
// leaves one spelling for each value.
bool hex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Accepts a path that stays below its base by its text alone, without touching the disk. Both
// slash kinds separate segments on every platform. "lib/a.js" passes, while "/lib", "C:lib",
// "lib//a.js", "lib/" and "lib/../a.js" are refused.
bool ordinary_relative_path(std::string_view p) {
    if (p.empty() || p.front() == '\\' || p.front() == '/') return false;
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t slash = p.find_first_of("/\\", start);
        const auto seg = p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (seg.empty() || seg == "." || seg == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

// The marker is the exact text "native" in the Bun version. Its one effect in the validator is to
// allow an empty `vendored_js`.
bool native_build(const ExactRuntimeProvenance& p) { return p.bun_version == "native"; }

}  // namespace

// Checks the values of a decoded record and returns the name of the first rule that fails. That
// name becomes the detail of a FieldInvalid error, so reordering the checks changes which field a
// record with several faults reports.
std::expected<void, std::string> validate_exact_runtime_provenance(const ExactRuntimeProvenance& p) {
    auto fail = [](const char* name) { return std::unexpected(std::string(name)); };
    auto rv = parse_version(p.runtime_version);
    // The prefix "quillmark." has 10 characters, hence the length test and the offset 10 below. At
    // least one character must follow it.
    bool runtime_ok = rv && rv->build.empty() && rv->pre.starts_with("quillmark.") && rv->pre.size() > 10;
    // The guard keeps an unparsed `rv` from being dereferenced. The rest must be digits alone:
    // "1.2.3-quillmark.4" passes and "1.2.3-quillmark.4.1" fails at the dot. parse_version has
    // already refused "quillmark.04".
    if (runtime_ok)
        for (char c : std::string_view(rv->pre).substr(10)) runtime_ok = runtime_ok && c >= '0' && c <= '9';
    if (!runtime_ok) return fail("runtime_version");
    // Parsed here instead of through plain_version because its core is needed again for the
    // release tag.
    auto sdk = parse_version(p.pi_sdk_version);
    if (!sdk || !sdk->pre.empty() || !sdk->build.empty()) return fail("pi_sdk_version");
    if (!plain_version(p.minimum_quillmark_version)) return fail("minimum_quillmark_version");
    if (!version_requirement(p.compatible_quillmark_range)) return fail("compatible_quillmark_range");
    // Ties the tag to the SDK version: "0.5.1" demands exactly "v0.5.1". The check at `sdk` above
    // has to stay first, because this line dereferences it.
    if (p.source_release_tag != "v" + sdk->core) return fail("source_release_tag");
    if (p.adoption_mode != "quillmark_ci_assembled") return fail("adoption_mode");
    if (p.source_repository != kRuntimeSourceRepository) return fail("source_repository");
    if (!hex(p.source_commit, 40)) return fail("source_commit");
    if (!hex(p.sidecar_commit, 40)) return fail("sidecar_commit");
    if (!hex(p.sidecar_source_tree_sha256, 64)) return fail("sidecar_source_tree_sha256");
    if (!hex(p.lockfile_sha256, 64)) return fail("lockfile_sha256");
    if (!hex(p.third_party_notices_sha256, 64)) return fail("third_party_notices_sha256");
    if (!hex(p.compiled_artifact_sha256, 64)) return fail("compiled_artifact_sha256");
    // A native build (ours) carries no script sources; the build of the host
    // platform is the one it runs on.
    static const std::set<std::string> targets = {"macos-x86_64", "windows-x86_64", "macos-aarch64", "linux-x86_64"};
    // These conditions share one error text, so the message does not tell which of them failed. An
    // unresolved license count other than 0 refuses the record.
    if (detail::blank(p.bun_version) || p.protocol_version == 0 || p.projection_schema_version == 0 ||
        detail::blank(p.model_capability_catalog_revision) || p.packages.empty() ||
        (p.vendored_js.empty() && !native_build(p)) || p.unresolved_license_count != 0 ||
        !targets.contains(p.compiled_artifact_target))
        return fail("完整 Runtime provenance");
    if (p.sidecar_commit_relation != "worktree_base" && p.sidecar_commit_relation != "exact_source_commit")
        return fail("sidecar_commit_relation");
    // An empty list was refused above, so at least one package is checked here. Versions may carry
    // neither pre-release nor build part.
    for (const auto& pkg : p.packages) {
        if (!plain_version(pkg.version)) return fail("packages.version");
        if (!hex(pkg.git_head, 40)) return fail("packages.git_head");
        if (detail::blank(pkg.name) || detail::blank(pkg.integrity) || detail::blank(pkg.license)) return fail("packages");
    }
    // For a native build the list may be empty and the loop does nothing. Entries that are present
    // must satisfy the same rules in either kind of build, including at least one file each.
    for (const auto& js : p.vendored_js) {
        if (!plain_version(js.version)) return fail("vendored_js.version");
        if (!hex(js.source_commit, 40)) return fail("vendored_js.source_commit");
        if (detail::blank(js.name) || detail::blank(js.integrity) || js.files.empty()) return fail("vendored_js");
        for (const auto& f : js.files) {
            if (!ordinary_relative_path(f.path)) return fail("vendored_js.files.path");
            if (!hex(f.sha256, 64)) return fail("vendored_js.files.sha256");
        }
    }
    return {};
}

// Parses, decodes, then validates, stopping at the first stage that fails. Syntax and shape errors
// are both reported as Json and broken value rules as FieldInvalid. Mismatch is not produced here.
std::expected<ExactRuntimeProvenance, RuntimeProvenanceError> parse_exact_runtime_provenance(std::string_view text) {
    using K = RuntimeProvenanceError::Kind;
    core::JsonReadOptions options;
    // Repeated keys are kept so that Fields::of sees them and can name the duplicate field.
    options.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto parsed = core::parse_json(text, options);
    if (!parsed) return std::unexpected(RuntimeProvenanceError{K::Json, parsed.error().text()});
    auto record = decode(*parsed);
    if (!record) return std::unexpected(RuntimeProvenanceError{K::Json, record.error()});
    if (auto valid = validate_exact_runtime_provenance(*record); !valid)
        return std::unexpected(RuntimeProvenanceError{K::FieldInvalid, valid.error()});
    // The result has another error type than `record`, so without the move the whole record would
    // be copied.
    return std::move(*record);
}

// Writes each top-level field, with null for a path that is not set. `opt_text` reads that null
// back as unset, so the value survives a round trip through decode.
Json exact_runtime_provenance_to_json(const ExactRuntimeProvenance& p) {
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json packages = Json::array();
    for (const auto& k : p.packages) {
        Json o = Json::object();
        // Nested objects are not sorted later, so the ascending key order depends on the order of
        // these assignments. The same holds for the file and vendored entries below.
        o["git_head"] = k.git_head;
        o["integrity"] = k.integrity;
        o["license"] = k.license;
        o["name"] = k.name;
        o["version"] = k.version;
        packages.push_back(std::move(o));
    }
    Json vendored = Json::array();
    for (const auto& js : p.vendored_js) {
        Json files = Json::array();
        for (const auto& f : js.files) files.push_back(Json{{"path", f.path}, {"sha256", f.sha256}});
        Json o = Json::object();
        o["files"] = std::move(files);
        o["integrity"] = js.integrity;
        o["name"] = js.name;
        o["source_commit"] = js.source_commit;
        o["version"] = js.version;
        vendored.push_back(std::move(o));
    }
    // Members in ascending key order, as the stored value keeps them.
    Json j = Json::object();
    j["bun_version"] = p.bun_version;
    j["compatible_quillmark_range"] = p.compatible_quillmark_range;
    j["compiled_artifact_path"] = opt(p.compiled_artifact_path);
    j["compiled_artifact_sha256"] = p.compiled_artifact_sha256;
    j["compiled_artifact_target"] = p.compiled_artifact_target;
    j["adoption_mode"] = p.adoption_mode;
    j["lockfile_sha256"] = p.lockfile_sha256;
    j["minimum_quillmark_version"] = p.minimum_quillmark_version;
    j["model_capability_catalog_revision"] = p.model_capability_catalog_revision;
    j["packages"] = std::move(packages);
    j["pi_sdk_version"] = p.pi_sdk_version;
    j["projection_schema_version"] = p.projection_schema_version;
    j["protocol_version"] = p.protocol_version;
    j["runtime_version"] = p.runtime_version;
    j["sidecar_commit"] = p.sidecar_commit;
    j["sidecar_commit_relation"] = p.sidecar_commit_relation;
    j["sidecar_source_tree_sha256"] = p.sidecar_source_tree_sha256;
    j["source_commit"] = p.source_commit;
    j["source_release_tag"] = p.source_release_tag;
    j["source_repository"] = p.source_repository;
    j["third_party_notices_path"] = opt(p.third_party_notices_path);
    j["third_party_notices_sha256"] = p.third_party_notices_sha256;
    j["unresolved_license_count"] = p.unresolved_license_count;
    j["vendored_js"] = std::move(vendored);
    // "adoption_mode" sorts first.
    Json sorted = Json::object();
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    std::sort(keys.begin(), keys.end());
    // Only the top level is rebuilt in sorted order. A field assigned out of place above is thus
    // still written correctly, but a misplaced nested one is not.
    for (const auto& k : keys) sorted[k] = j[k];
    return sorted;
}

namespace detail {
// Gives the same values in the order in which decode lists the fields, not in key order. It starts
// from the sorted value, so conversions such as null for an unset path are defined in one place.
Json exact_runtime_provenance_record_json(const ExactRuntimeProvenance& p) {
    static constexpr const char* order[] = {
        "runtime_version", "pi_sdk_version", "bun_version", "protocol_version", "projection_schema_version",
        "minimum_quillmark_version", "compatible_quillmark_range", "adoption_mode", "source_repository",
        "source_release_tag", "source_commit", "sidecar_commit", "sidecar_commit_relation", "sidecar_source_tree_sha256",
        "lockfile_sha256", "model_capability_catalog_revision", "packages", "vendored_js", "third_party_notices_path",
        "third_party_notices_sha256", "unresolved_license_count", "compiled_artifact_target", "compiled_artifact_path",
        "compiled_artifact_sha256"};
    const Json sorted = exact_runtime_provenance_to_json(p);
    Json out = Json::object();
    // Only the names in the table are copied, so a field added to the sorted value but not to
    // `order` would be missing from the record.
    for (const char* k : order) out[k] = sorted.at(k);
    for (auto& pkg : out["packages"]) {
        Json o = Json::object();
        for (const char* k : {"name", "version", "integrity", "git_head", "license"}) o[k] = pkg.at(k);
        // The new object is filled before it replaces the entry it was read from. Only the element
        // changes and not the array's size, so the iteration goes on undisturbed.
        pkg = std::move(o);
    }
    for (auto& js : out["vendored_js"]) {
        Json o = Json::object();
        // The entries of `files` are taken over as they are, since "path" before "sha256" is right
        // in both orders.
        for (const char* k : {"name", "version", "source_commit", "integrity", "files"}) o[k] = js.at(k);
        js = std::move(o);
    }
    return out;
}
}  // namespace detail

// Only an absent text gives `none`. Text that is empty or unknown gives `pi`, and the comparison
// is case-sensitive: " fallback_direct " selects the direct route, "Fallback_Direct" selects `pi`.
RuntimeRoute parse_runtime_route(std::optional<std::string_view> text) {
    if (!text) return RuntimeRoute::none;
    return core::trim_unicode_whitespace(*text) == "fallback_direct" ? RuntimeRoute::fallback_direct : RuntimeRoute::pi;
}

}  // namespace qm::agent_store
