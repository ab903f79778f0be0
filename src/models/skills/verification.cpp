/*
 * Loads a revision record from the skill registry and checks that the files on disk are the ones
 * it describes before handing out their text. Both checkers take the same route: resolve the
 * managed root and the revision folder, walk the inventory in order comparing size and SHA-256,
 * then compare the aggregate hash and the manifest parsed from SKILL.md. The first mismatch ends
 * the run, so a caller gets a complete result or an error. The installed check reports plain
 * sentences, while the frozen check returns typed errors that tell Corrupt from Io and covers the
 * entries of a snapshot.
 */
#include "models/skills/verification.h"

#include <sys/stat.h>

#include <system_error>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "models/skills/package.h"
#include "models/skills/registry.h"
#include "models/skills/snapshots.h"

namespace qm::skills {
namespace fs = std::filesystem;
namespace {

using Kind = SkillLibraryError::Kind;

SkillLibraryError corrupt(std::string detail) { return skill_error(Kind::Corrupt, std::move(detail)); }
// Reads the code's value as an errno, so callers pass either the error of a filesystem call or an
// errno wrapped in the generic category.
SkillLibraryError io(const std::error_code& ec) {
    return skill_error(Kind::Io, core::IoError::from_errno(ec.value()).text());
}

// Component by component, never as a text prefix.
bool lies_inside(const fs::path& inner, const fs::path& outer) {
    // /a/bc is not inside /a/b, because the components bc and b differ, though a text prefix test
    // would accept it. A path counts as inside itself, since the loop ends when outer runs out.
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

// What stands at a path when its last component is not followed. Missing means that lstat failed
// for whatever cause, a denied permission included, so a caller that needs the cause reads err.
enum class LinkState { Missing, Link, Directory, Regular, Other };
LinkState lstat_state(const fs::path& p, int& err) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
        // Saved at once because a later library call may overwrite errno. On success err keeps the
        // caller's value.
        err = errno;
        return LinkState::Missing;
    }
    if (S_ISLNK(st.st_mode)) return LinkState::Link;
    if (S_ISDIR(st.st_mode)) return LinkState::Directory;
    if (S_ISREG(st.st_mode)) return LinkState::Regular;
    return LinkState::Other;
}

// One plain name: no separator, no root or volume, not "." or "..".
bool is_one_plain_name(std::string_view name) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
        name.find('\\') != std::string_view::npos)
        return false;
    // A colon in second place marks a drive, so "C:" and "C:x" are refused while a single letter
    // passes.
    return !(name.size() >= 2 && name[1] == ':');
}

// Refuses a path whose last component is a symbolic link, then resolves the rest. The lstat has to
// come first: canonical follows links, so its result no longer shows that one was there. Links
// among the parent directories are accepted and resolved.
SkillResult<fs::path> canonical_real_directory(const fs::path& path, std::string_view label) {
    int err = 0;
    const LinkState state = lstat_state(path, err);
    if (state == LinkState::Missing) return std::unexpected(io(std::error_code(err, std::generic_category())));
    if (state != LinkState::Directory) return std::unexpected(corrupt(std::string(label) + " 必须是非符号链接目录"));
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(io(ec));
    return canonical;
}

SkillResult<void> validate_relative_dir_name(std::string_view name, std::string_view label) {
    if (!is_one_plain_name(name)) return std::unexpected(corrupt(std::string(label) + " 不是安全相对目录名"));
    return {};
}

// Catches backslashes and drive roots such as C:/x under their own message. The remaining rules
// belong to validate_inventory_path, whose refusal is reported as traversal whatever its cause.
SkillResult<void> validate_frozen_inventory_path(std::string_view path) {
    if (path.empty() || path.find('\\') != std::string_view::npos ||
        (path.size() >= 3 && path[1] == ':' && path[2] == '/'))
        return std::unexpected(corrupt("冻结 Skill inventory 含非法相对路径"));
    if (validate_inventory_path(path)) return {};
    return std::unexpected(corrupt("冻结 Skill inventory 含路径穿越"));
}

}  // namespace

// Goes from records to disk: registry rows, inventory shape, folder location, then file contents.
// The SKILL.md text it returns is the very buffer that was hashed, so there is no second read that
// could differ from the checked one.
std::expected<VerifiedInstalledSkill, std::string> verify_installed_revision(db::Pool& pool,
                                                                            const base::V5Paths& paths,
                                                                            std::string_view data_space_id,
                                                                            std::string_view skill_id) {
    using Out = std::unexpected<std::string>;
    auto skill = load_skill(pool, data_space_id, skill_id);
    if (!skill) return Out(skill.error().text());
    if (!skill->current_revision_id) return Out("技能缺少当前 revision");
    auto revision = load_skill_revision(pool, data_space_id, *skill->current_revision_id);
    if (!revision) return Out(revision.error().text());
    // An empty inventory would give the file loop nothing to check. content_root is joined to the
    // managed directory below, so it has to be a single component that cannot climb out.
    if (revision->file_inventory.empty() || !is_one_plain_name(revision->content_root))
        return Out("技能 revision inventory 损坏");
    std::error_code ec;
    const fs::path root = fs::canonical(paths.skill_revisions_dir, ec);
    if (ec) return Out("技能受管目录不可读");
    // Root and folder are both resolved before they are compared. If only one were, a managed
    // directory reached through a link would make a correct folder look foreign.
    const fs::path folder = fs::canonical(paths.skill_revisions_dir / revision->content_root, ec);
    if (ec) return Out("技能 revision 目录不可读");
    if (!lies_inside(folder, root)) return Out("技能 revision 路径越界");

    std::optional<std::string> skill_md;
    const std::string* previous = nullptr;
    for (const auto& entry : revision->file_inventory) {
        if (!validate_inventory_path(entry.relative_path)) return Out("技能 inventory 路径非法");
        // Strictly ascending order also rules out duplicates: after "a", a second "a" fails
        // because "a" < "a" is false, and "b" followed by "a" fails the same way.
        if ((previous && !(*previous < entry.relative_path)) || entry.executable)
            return Out("技能 inventory 未排序、重复或包含可执行文件");
        previous = &entry.relative_path;
        const fs::path file = folder / entry.relative_path;
        int err = 0;
        const LinkState state = lstat_state(file, err);
        if (state == LinkState::Missing) return Out("技能文件不可读");
        if (state == LinkState::Link || state == LinkState::Directory) return Out("技能 inventory 含符号链接或非普通文件");
        // lstat judged only the last component. Resolving the whole path also catches a linked
        // directory on the way: if sub links out of the folder, sub/x resolves to a place that
        // lies_inside refuses.
        const fs::path canonical = fs::canonical(file, ec);
        if (ec) return Out("技能文件不可读");
        if (!lies_inside(canonical, folder)) return Out("技能文件路径越界");
        auto bytes = core::read_file(canonical);
        if (!bytes) return Out("技能文件不可读");
        // The size is compared first, so a file of the wrong length is refused without being
        // hashed.
        if (bytes->size() != entry.byte_size || core::sha256_hex(*bytes) != entry.sha256)
            return Out("技能文件与 inventory hash 不一致");
        // Matches the top-level file only; an entry such as docs/SKILL.md is hashed like the
        // others but never becomes the skill's text.
        if (entry.relative_path == "SKILL.md") {
            if (!core::is_valid_utf8(*bytes)) return Out("SKILL.md 不是 UTF-8");
            skill_md = std::move(*bytes);
        }
    }
    // The loop tied the files to the inventory; this ties the inventory to the revision's own
    // content hash, so a list with an entry added or dropped does not pass on its per-file hashes
    // alone.
    if (!content_hash_matches_inventory(revision->file_inventory, revision->content_sha256.hex()))
        return Out("技能聚合 hash 与 inventory 不一致");
    if (!skill_md) return Out("技能缺少 SKILL.md");
    auto manifest = parse_skill_manifest(*skill_md);
    if (!manifest) return Out(manifest.error().text());
    // The version counts only when the revision records one. In that case a manifest without a
    // version is a mismatch too.
    if (manifest->name != skill->name || (revision->version && manifest->version != revision->version))
        return Out("技能 manifest 与 registry 不一致");
    return VerifiedInstalledSkill{manifest->name, manifest->description, std::move(*skill_md)};
}

// Builds the records in snapshot order and returns at the first failing entry, so one bad skill
// withholds the whole set. A snapshot without entries gives an empty vector, provided that the
// managed root resolves.
SkillResult<std::vector<VerifiedFrozenSkill>> verify_frozen_skill_revisions(db::Pool& pool,
                                                                            const base::V5Paths& paths,
                                                                            std::string_view data_space_id,
                                                                            std::string_view snapshot_id) {
    const SkillSetSnapshot snapshot = QM_TRY(load_skill_set_snapshot(pool, data_space_id, snapshot_id));
    const fs::path root = QM_TRY(canonical_real_directory(paths.skill_revisions_dir, "Skill revision 根目录"));
    std::vector<VerifiedFrozenSkill> out;
    out.reserve(snapshot.entries.size());
    for (const auto& entry : snapshot.entries) {
        const SkillRevisionRecord revision = QM_TRY(load_skill_revision(pool, data_space_id, entry.revision_id));
        // The snapshot entry pins the skill, the revision and the content hash. The loaded row has
        // to agree with all of them before its inventory is used as the reference for the files.
        if (revision.skill_id != entry.skill_id || revision.content_kind != SkillContentKind::Instruction ||
            revision.content_sha256 != entry.content_sha256)
            return std::unexpected(corrupt("冻结 Skill 条目与 registry revision/hash 不一致"));
        QM_TRY(validate_relative_dir_name(revision.content_root, "Skill content_root"));
        bool listed = false;
        // Looks for the entry in the record first, so a revision without SKILL.md is refused
        // before its folder is touched.
        for (const auto& f : revision.file_inventory) listed = listed || f.relative_path == "SKILL.md";
        if (!listed) return std::unexpected(corrupt("冻结 Skill revision 缺少 SKILL.md"));
        const fs::path folder =
            QM_TRY(canonical_real_directory(paths.skill_revisions_dir / revision.content_root, "Skill revision 内容目录"));
        if (!lies_inside(folder, root)) return std::unexpected(corrupt("冻结 Skill revision 路径逃出受管根目录"));

        // Declared inside the entry loop so that the path and digest of one skill cannot carry
        // over to the next.
        std::optional<fs::path> skill_md_path;
        std::optional<std::string> skill_md_sha;
        const std::string* previous = nullptr;
        for (const auto& f : revision.file_inventory) {
            QM_TRY(validate_frozen_inventory_path(f.relative_path));
            if (previous && !(*previous < f.relative_path))
                return std::unexpected(corrupt("冻结 Skill inventory 未严格排序或含重复路径"));
            previous = &f.relative_path;
            if (f.executable) return std::unexpected(corrupt("Instruction Skill inventory 不得含可执行文件"));
            const fs::path file = folder / f.relative_path;
            int err = 0;
            const LinkState state = lstat_state(file, err);
            // Passes the errno on, so an unreadable or absent file is reported as Io and not as
            // Corrupt.
            if (state == LinkState::Missing) return std::unexpected(io(std::error_code(err, std::generic_category())));
            if (state == LinkState::Link || state == LinkState::Directory)
                return std::unexpected(corrupt("冻结 Skill inventory 含符号链接或非普通文件"));
            std::error_code ec;
            const fs::path canonical = fs::canonical(file, ec);
            if (ec) return std::unexpected(io(ec));
            if (!lies_inside(canonical, folder)) return std::unexpected(corrupt("冻结 Skill 文件路径逃出 revision 目录"));
            auto bytes = core::read_file(canonical);
            if (!bytes) return std::unexpected(skill_error(Kind::Io, bytes.error().text()));
            if (bytes->size() != f.byte_size || core::sha256_hex(*bytes) != f.sha256)
                return std::unexpected(corrupt("冻结 Skill 文件大小或哈希与 inventory 不一致"));
            if (f.relative_path == "SKILL.md") {
                skill_md_path = canonical;
                skill_md_sha = f.sha256;
            }
        }
        if (!content_hash_matches_inventory(revision.file_inventory, revision.content_sha256.hex()))
            return std::unexpected(corrupt("冻结 Skill revision 聚合哈希与 inventory 不一致"));
        if (!skill_md_path) return std::unexpected(corrupt("冻结 Skill revision 缺少 SKILL.md 文件"));
        // The body comes from this second read, not from the buffer hashed in the loop, which is
        // why its digest is compared again below. A file changed between the two reads is refused.
        auto text = core::read_file(*skill_md_path);
        if (!text) return std::unexpected(skill_error(Kind::Io, text.error().text()));
        if (!core::is_valid_utf8(*text)) return std::unexpected(skill_error(Kind::Io, "stream did not contain valid UTF-8"));
        if (!skill_md_sha) return std::unexpected(corrupt("冻结 Skill revision 缺少 SKILL.md 摘要"));
        if (core::sha256_hex(*text) != *skill_md_sha)
            return std::unexpected(corrupt("冻结 Skill 正文与已验 inventory 摘要不一致"));
        const SkillManifest manifest = QM_TRY(parse_skill_manifest(*text));
        if (manifest.name != entry.name || (revision.version && manifest.version != revision.version))
            return std::unexpected(corrupt("冻结 Skill manifest name/version 与 registry 不一致"));
        VerifiedFrozenSkill v;
        v.skill_set_snapshot_id = std::string(snapshot_id);
        v.revision_id = revision.id;
        v.name = manifest.name;
        v.description = manifest.description;
        // immutable_revision stands in when neither the manifest nor the registry revision has a
        // version, so the field is always filled from one of the three.
        v.version = manifest.version ? *manifest.version : revision.version ? *revision.version : revision.immutable_revision;
        v.source_kind = std::string(skill_source_kind_text(revision.source_kind));
        v.content_sha256 = revision.content_sha256.hex();
        v.skill_md_sha256 = *skill_md_sha;
        // Moved only after the UTF-8 check, the digest and the manifest parse have read the text.
        v.body = std::move(*text);
        v.skill_md_path = *skill_md_path;
        v.revision_root = folder;
        out.push_back(std::move(v));
    }
    return out;
}

// Repeats the full disk check of the snapshot on each call, then moves the body out of the local
// result. The cause of a failure is dropped here; a caller that needs it has to call
// verify_frozen_skill_revisions itself.
std::optional<std::string> read_frozen_skill_body(const FrozenSkillContext& ctx, std::string_view name) {
    auto verified = verify_frozen_skill_revisions(ctx.pool, ctx.paths, ctx.data_space_id, ctx.skill_set_snapshot_id);
    if (!verified) return std::nullopt;
    for (auto& v : *verified)
        if (v.name == name) return std::move(v.body);
    return std::nullopt;
}

}  // namespace qm::skills
