/*
 * Turns the library's enumerations into fixed texts and back, and builds error texts from them.
 * Constant tables indexed by the enumerator's numeric value do the work, so a table and its enum
 * in the header must change together and in the same order. The parsers reject what they don't
 * recognise with an error instead of a default, and the path resolver at the end reports plain
 * text instead of a SkillLibraryError.
 */
#include "models/skills/errors.h"

#include <array>

#include "foundation/base/variant.h"

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

// One row per error kind. Where shows_value is set, the message ends in a colon and the error's
// value is appended; elsewhere the value is carried but not displayed.
struct KindInfo {
    std::string_view code;
    std::string_view message;
    bool shows_value;
};

// Rows follow the order of SkillLibraryError::Kind. InvalidDigest is the fifth enumerator, value
// 4, and so finds "invalid_digest"; a row inserted out of place would give the kinds after it the
// wrong code and message.
constexpr std::array<KindInfo, 19> kKinds{{
    {"unsupported_source", "该技能来源在 0.5 首版不受支持", false},
    {"invalid_source_url", "技能来源 URL 非法：", true},
    {"insecure_transport", "技能来源必须使用 HTTPS", false},
    {"unresolved_revision", "技能来源未解析到不可变 revision", false},
    {"invalid_digest", "非法的 SHA-256 摘要", false},
    {"invalid_input", "技能库非法输入：", true},
    {"database", "技能库数据库操作失败：", true},
    {"not_found", "技能库对象不存在", false},
    {"cross_data_space", "拒绝跨 DataSpace 访问技能库对象", false},
    {"corrupt", "技能库数据损坏：", true},
    {"host_not_allowlisted", "技能来源主机不在允许清单内", false},
    {"limit_exceeded", "超出技能包限额：", true},
    {"network_disabled", "未接线受审计的 HTTPS 下载适配器，按 fail-closed 拒绝", false},
    {"unsafe_archive_entry", "技能包内含不安全条目：", true},
    {"invalid_archive", "技能包无法解析：", true},
    {"io", "技能库文件操作失败：", true},
    {"content_hash_mismatch", "内容哈希与确认不一致，确认已失效", false},
    {"pi_extension_rejected", "Pi 扩展形态的内容永不作为技能安装", false},
    {"builtin_not_removable", "内置技能不可删除", false},
}};

const KindInfo& info(Kind kind) { return kKinds[static_cast<std::size_t>(kind)]; }

// Searches the table and casts the matching index back to the enum, the reverse of the text
// functions below. Unknown text becomes Corrupt, with the label and the offending text as detail.
template <class E, std::size_t N>
SkillResult<E> parse_enum(std::string_view text, const std::array<std::string_view, N>& names, std::string_view what) {
    for (std::size_t i = 0; i < N; ++i)
        if (names[i] == text) return static_cast<E>(i);
    return std::unexpected(skill_error(Kind::Corrupt, std::string(what) + std::string(text)));
}

// These are the stored texts. Changing one makes rows already written with the old text parse as
// Corrupt.
constexpr std::array<std::string_view, 6> kSourceKinds{"built_in",     "legacy_local", "local_import",
                                                       "github",       "pi_gallery",   "skill_hub"};
constexpr std::array<std::string_view, 2> kLifecycle{"installed", "uninstalled"};
constexpr std::array<std::string_view, 3> kContentKinds{"instruction", "scripted_disabled", "pi_extension_rejected"};

}  // namespace

std::string_view SkillLibraryError::code() const { return info(kind).code; }

std::string SkillLibraryError::message() const {
    std::string out(info(kind).message);
    if (info(kind).shows_value) out += value;
    return out;
}

// For LimitExceeded with the value "max_file_count" this gives "limit_exceeded:
// 超出技能包限额：max_file_count".
std::string SkillLibraryError::text() const { return std::string(code()) + ": " + message(); }

std::string skill_library_error_text(const SkillLibraryError& error) { return error.text(); }

// The digest's constructor from text is private and this function is its friend, so the length and
// character checks here uphold the form of a Sha256Digest.
SkillResult<Sha256Digest> parse_sha256_digest(std::string_view text) {
    if (text.size() != 64) return std::unexpected(skill_error(Kind::InvalidDigest));
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::unexpected(skill_error(Kind::InvalidDigest));
    return Sha256Digest(std::string(text));
}

// Keeps only the UTC instant of the parsed result. A bad timestamp counts as damaged data, hence
// Corrupt and not InvalidInput.
SkillResult<core::SystemTime> parse_skill_timestamp(std::string_view text) {
    auto parsed = core::parse_rfc3339_detailed(text);
    if (!parsed) return std::unexpected(skill_error(Kind::Corrupt, "非法时间戳：" + parsed.error().text()));
    return parsed->utc;
}

std::string_view skill_source_kind_text(SkillSourceKind kind) { return kSourceKinds[static_cast<std::size_t>(kind)]; }
std::string_view skill_lifecycle_state_text(SkillLifecycleState state) {
    return kLifecycle[static_cast<std::size_t>(state)];
}
std::string_view skill_content_kind_text(SkillContentKind kind) {
    return kContentKinds[static_cast<std::size_t>(kind)];
}

SkillResult<SkillSourceKind> parse_skill_source_kind(std::string_view text) {
    return parse_enum<SkillSourceKind>(text, kSourceKinds, "未知 source_kind：");
}
SkillResult<SkillLifecycleState> parse_skill_lifecycle_state(std::string_view text) {
    return parse_enum<SkillLifecycleState>(text, kLifecycle, "未知 lifecycle_state：");
}
SkillResult<SkillContentKind> parse_skill_content_kind(std::string_view text) {
    return parse_enum<SkillContentKind>(text, kContentKinds, "未知 content_kind：");
}

// The variant is needed first, because both the data root and the layout depend on it. The two
// failures carry different prefixes, so the text tells which step broke.
std::expected<base::V5Paths, std::string> resolve_skill_library_paths() {
    auto variant = base::current_app_variant();
    if (!variant) return std::unexpected("解析 AppVariant 失败:" + variant.error().text());
    auto root = base::resolve_app_data_root(*variant);
    if (!root) return std::unexpected("解析 v5 数据目录失败:" + root.error().text());
    return base::build_v5_paths(*root, *variant);
}

}  // namespace qm::skills
