// The skill library's shared vocabulary: its one error type with a fixed code
// and Chinese message per kind, the SHA-256 digest form, stored timestamps,
// the three enumerations the skill tables hold as text, and where the
// library's folders are.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/core/time.h"

namespace qm::skills {

struct SkillLibraryError {
    enum class Kind {
        UnsupportedSource,   // value: the source kind's text (not shown)
        InvalidSourceUrl,    // value: detail
        InsecureTransport,
        UnresolvedRevision,
        InvalidDigest,
        InvalidInput,  // value: detail
        Database,      // value: the driver's error text
        NotFound,
        CrossDataSpace,
        Corrupt,  // value: detail
        HostNotAllowlisted,
        LimitExceeded,  // value: the limit's name
        NetworkDisabled,
        UnsafeArchiveEntry,  // value: detail
        InvalidArchive,      // value: the ZIP reader's text
        Io,                  // value: the system's error text
        ContentHashMismatch,
        PiExtensionRejected,
        BuiltinNotRemovable,
    };
    Kind kind = Kind::Corrupt;
    std::string value;

    std::string_view code() const;
    // The display form.
    std::string message() const;
    // The command form: code, ": ", message.
    std::string text() const;

    bool operator==(const SkillLibraryError&) const = default;
};

template <class T>
using SkillResult = std::expected<T, SkillLibraryError>;

inline SkillLibraryError skill_error(SkillLibraryError::Kind kind, std::string value = {}) {
    return SkillLibraryError{kind, std::move(value)};
}

std::string skill_library_error_text(const SkillLibraryError& error);

// Exactly 64 characters of 0-9 and a-f.
class Sha256Digest {
public:
    const std::string& hex() const { return hex_; }
    bool operator==(const Sha256Digest&) const = default;

private:
    friend SkillResult<Sha256Digest> parse_sha256_digest(std::string_view text);
    explicit Sha256Digest(std::string hex) : hex_(std::move(hex)) {}
    std::string hex_;
};

// Upper-case hex and any other length are `InvalidDigest`.
SkillResult<Sha256Digest> parse_sha256_digest(std::string_view text);
// RFC 3339 with "T", "t" or a blank before the time; `Corrupt` "非法时间戳：…".
SkillResult<core::SystemTime> parse_skill_timestamp(std::string_view text);

enum class SkillSourceKind { BuiltIn, LegacyLocal, LocalImport, Github, PiGallery, SkillHub };
enum class SkillLifecycleState { Installed, Uninstalled };
enum class SkillContentKind { Instruction, ScriptedDisabled, PiExtensionRejected };

std::string_view skill_source_kind_text(SkillSourceKind kind);
std::string_view skill_lifecycle_state_text(SkillLifecycleState state);
std::string_view skill_content_kind_text(SkillContentKind kind);

// Exactly the stored texts, case-sensitive and untrimmed; else `Corrupt`.
SkillResult<SkillSourceKind> parse_skill_source_kind(std::string_view text);
SkillResult<SkillLifecycleState> parse_skill_lifecycle_state(std::string_view text);
SkillResult<SkillContentKind> parse_skill_content_kind(std::string_view text);

// The layout of the current application variant, built afresh: every
// command of the library uses it rather than the managed paths. The error is
// a ready text.
std::expected<base::V5Paths, std::string> resolve_skill_library_paths();

}  // namespace qm::skills
