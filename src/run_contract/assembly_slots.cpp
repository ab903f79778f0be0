/*
 * Turns a sealed skill set in the database into the skills a run works with, and answers later
 * lookups from that result. resolve_run_skill_set verifies the seal, copies the rows out of the
 * query, and then gives them one by one to read_entry, which checks the files on disk and appends
 * to both lists of the result. The first error ends the whole call, so a caller gets either the
 * complete set or a message, not a part. read_case_skill_for_run works on the list in memory and
 * touches neither the database nor the disk.
 */
#include "run_contract/assembly_slots.h"

#include <sys/stat.h>

#include <cstring>
#include <filesystem>

#include "agent_store/runs.h"
#include "core/fs.h"
#include "core/hash.h"
#include "core/json.h"
#include "core/utf8.h"

namespace qm::run_contract {

namespace wm = workbench_messages;
namespace fs = std::filesystem;

std::expected<host_tools::ToolSet, std::string> hearing_assistant_tools_for_turn(const wm::WorkbenchTurnRequest&) {
    return host_tools::ToolSet{};
}

// ---------------------------------------------------------------- skills

namespace {

// Two prefixes keep the failures apart: this one for records and files that contradict each other
// or break a rule, the next for file calls that fail and for a SKILL.md that is not UTF-8.
std::string corrupt(std::string_view what) { return "技能库数据损坏：" + std::string(what); }
std::string io_failed(std::string_view what) { return "技能库文件操作失败：" + std::string(what); }

// One plain path component: not empty, no separator, not "." or "..".
bool plain_dir_name(std::string_view name) {
    // The NUL check matters because a string_view can hold one while the C path calls below stop
    // at it, so the name checked and the path opened would differ.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// Compares component by component, so /a/bc is not inside /a/b although its text begins with it. A
// path equal to the root counts as inside. Nothing is resolved here, so both paths must already be
// canonical, or a ".." or a link would mislead it.
bool inside(const fs::path& root, const fs::path& path) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end(); ++r, ++p)
        if (p == path.end() || *r != *p) return false;
    return true;
}

// The canonical folder, refused when it is a link or no folder.
std::expected<fs::path, std::string> real_directory(const fs::path& path, std::string_view label) {
    struct stat st {};
    // lstat looks at the last component itself, where stat would follow a link and report its
    // target.
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(io_failed(path.string() + ": " + std::strerror(errno)));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode))
        return std::unexpected(corrupt(std::string(label) + " 必须是非符号链接目录"));
    std::error_code ec;
    // Links higher up in the path are not refused but resolved here. Callers must therefore go on
    // with the returned path, since `inside` compares canonical forms.
    auto canonical = fs::canonical(path, ec);
    if (ec) return std::unexpected(io_failed(ec.message()));
    return canonical;
}

// A name is required for a manifest to be returned. The description may stay empty, and the
// version is absent both when its key is missing and when its value is empty.
struct Manifest {
    std::string name, description;
    std::optional<std::string> version;
};

// The front matter of a SKILL.md: the block fenced by "---" lines, its
// "key: value" lines; the last value of a repeated key holds.
std::optional<Manifest> parse_front_matter(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Takes one line off the front of `text`. An empty line comes back as an empty view and the
    // end of the text as nullopt, so blank lines do not end the loop below. One trailing '\r' is
    // dropped, which lets CRLF files match the fences.
    auto next_line = [&text]() -> std::optional<std::string_view> {
        if (text.empty()) return std::nullopt;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        return line;
    };
    auto first = next_line();
    if (!first || *first != "---") return std::nullopt;
    Manifest m;
    bool closed = false, named = false;
    while (auto line = next_line()) {
        // Looser than the opening fence, which must be exactly "---": a line such as "--- end"
        // closes the block too.
        if (line->starts_with("---")) {
            closed = true;
            break;
        }
        // The first colon splits the line, so "description: a: b" yields the value "a: b". Lines
        // without a colon are passed over.
        const auto colon = line->find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = core::ascii_lower(core::trim_unicode_whitespace(line->substr(0, colon)));
        std::string_view value = core::trim_unicode_whitespace(line->substr(colon + 1));
        // Strips one matching pair of quotes without handling escapes. The size test keeps a lone
        // quote from counting as both ends of a pair.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (key == "name") {
            m.name = std::string(value);
            named = true;
        } else if (key == "description") {
            m.description = std::string(value);
        } else if (key == "version") {
            m.version = value.empty() ? std::nullopt : std::optional<std::string>(std::string(value));
        }
    }
    if (!closed || !named || m.name.empty()) return std::nullopt;
    return m;
}

// One row of the query, copied out so that the files can be read after the statement and the
// connection handle are gone.
struct EntryRow {
    std::string revision_id, name, content_sha256, source_kind, content_root, inventory_json;
    std::optional<std::string> version, immutable_revision;
    bool registry_matches = false;
};

// Appends to `out` after every check has passed, so a refused entry leaves it unchanged. Both
// lists grow together, which keeps the same skill at the same index in each.
std::expected<void, std::string> read_entry(const EntryRow& e, const fs::path& root, std::string_view snapshot_id,
                                            RunSkillSet& out) {
    if (!e.registry_matches) return std::unexpected(corrupt("冻结 Skill 条目与 registry revision/hash 不一致"));
    if (!plain_dir_name(e.content_root)) return std::unexpected(corrupt("Skill content_root 不是安全相对目录名"));
    auto inventory = core::parse_json(e.inventory_json);
    if (!inventory || !inventory->is_array()) return std::unexpected(corrupt("技能库反序列化失败：file_inventory_json"));
    const core::Json* skill_md = nullptr;
    // If several items name SKILL.md, the last one is used.
    for (const auto& item : *inventory)
        if (item.is_object() && item.value("relative_path", "") == "SKILL.md") skill_md = &item;
    if (!skill_md) return std::unexpected(corrupt("冻结 Skill revision 缺少 SKILL.md"));
    const std::string digest = skill_md->value("sha256", "");
    // Stays empty when the inventory's size is missing, negative or not an integer; the comparison
    // after reading then refuses the entry.
    std::optional<std::uint64_t> size;
    if (const auto it = skill_md->find("byte_size"); it != skill_md->end() && it->is_number_integer() &&
                                                      it->get<std::int64_t>() >= 0)
        size = it->get<std::uint64_t>();
    if (skill_md->value("executable", false)) return std::unexpected(corrupt("Instruction Skill inventory 不得含可执行文件"));

    auto folder = real_directory(root / e.content_root, "Skill revision 内容目录");
    if (!folder) return std::unexpected(folder.error());
    // The folder is canonical by now, as is the root, so this tests where it really lies and not
    // how its name was spelled.
    if (!inside(root, *folder)) return std::unexpected(corrupt("冻结 Skill revision 路径逃出受管根目录"));
    const fs::path file = *folder / "SKILL.md";
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return std::unexpected(io_failed(file.string() + ": " + std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(corrupt("冻结 Skill inventory 含符号链接或非普通文件"));
    auto body = core::read_file(file);
    if (!body) return std::unexpected(io_failed(body.error().text()));
    // The hash is taken over the same bytes that are handed on below, so the file is not read a
    // second time between check and use.
    if (!size || body->size() != *size || core::sha256_hex(*body) != digest)
        return std::unexpected(corrupt("冻结 Skill 文件大小或哈希与 inventory 不一致"));
    if (!core::is_valid_utf8(*body)) return std::unexpected(io_failed("SKILL.md 不是 UTF-8"));
    auto manifest = parse_front_matter(*body);
    // A registry row without a version accepts any manifest version. With "1.2" in the registry, a
    // manifest that says "1.3" or gives no version is refused.
    if (!manifest || manifest->name != e.name || (e.version && manifest->version != e.version))
        return std::unexpected(corrupt("冻结 Skill manifest name/version 与 registry 不一致"));

    // For a skill without a version in manifest and registry, the immutable revision stands in,
    // and without that the version is an empty string.
    const std::string version = manifest->version.value_or(e.version.value_or(e.immutable_revision.value_or("")));
    agent_protocol::PiFrozenSkill frozen;
    frozen.name = e.name;
    frozen.description = manifest->description;
    frozen.file_path = file.string();
    frozen.base_dir = folder->string();
    frozen.source = e.source_kind;
    frozen.version = version;
    frozen.sha256 = e.content_sha256;
    // Copied here because the same body is moved into the legal list further down; the order of
    // the two must not be swapped.
    frozen.instruction_content = *body;
    frozen.instruction_sha256 = digest;
    frozen.snapshot_binding = agent_protocol::PiSkillSnapshotBinding{1, std::string(snapshot_id), e.revision_id,
                                                                     e.content_sha256};
    out.frozen.push_back(std::move(frozen));
    // Skills are gated by their name, which is unique in the data space.
    out.legal.push_back({e.name, e.name, manifest->description, std::move(*body), version, e.content_sha256});
    return {};
}

}  // namespace

std::expected<RunSkillSet, std::string> resolve_run_skill_set(const db::V5Database& database, const base::V5Paths& paths,
                                                              std::string_view data_space_id,
                                                              std::string_view skill_set_snapshot_id) {
    std::vector<EntryRow> rows;
    {
        auto conn = database.acquire();
        if (!conn) return std::unexpected(conn.error().text());
        auto& c = conn->get();
        // The seal is checked before any entry is read, on the same connection.
        if (auto sealed = agent_store::verify_sealed_skill_set_snapshot(c, data_space_id, skill_set_snapshot_id); !sealed)
            return std::unexpected(sealed.error());
        // The match of skill, content kind and hash is selected as a column instead of filtered in
        // WHERE, so a mismatching entry surfaces as an error in read_entry rather than silently
        // dropping out of the set.
        auto st = c.prepare(
            "SELECT r.id, k.name, e.content_sha256, r.source_kind, r.content_root, r.file_inventory_json, r.version, "
            "r.immutable_revision, r.skill_id = e.skill_id AND r.content_kind = 'instruction' "
            "AND r.content_sha256 = e.content_sha256 "
            "FROM skill_set_snapshot_entries e "
            "JOIN skills k ON k.id = e.skill_id AND k.data_space_id = e.data_space_id "
            "JOIN skill_revisions r ON r.id = e.revision_id AND r.data_space_id = e.data_space_id "
            "WHERE e.snapshot_id = ?1 AND e.data_space_id = ?2 ORDER BY e.position");
        if (!st) return std::unexpected(st.error().text());
        if (auto bound = st->bind_all(skill_set_snapshot_id, data_space_id); !bound)
            return std::unexpected(bound.error().text());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error().text());
            if (!*row) break;
            // The initializers follow the field order of EntryRow and the column order of the
            // SELECT; a change to one needs the same change in the others.
            rows.push_back({st->column_text(0), st->column_text(1), st->column_text(2), st->column_text(3),
                            st->column_text(4), st->column_text(5), st->column_optional_text(6),
                            st->column_optional_text(7), st->column_int64(8) == 1});
        }
    }
    RunSkillSet out;
    // Returning before the root is looked at lets a run without skills succeed even where the
    // revisions folder does not exist.
    if (rows.empty()) return out;
    auto root = real_directory(paths.skill_revisions_dir, "Skill revision 根目录");
    if (!root) return std::unexpected(root.error());
    for (const auto& row : rows)
        if (auto read = read_entry(row, *root, skill_set_snapshot_id, out); !read) return std::unexpected(read.error());
    return out;
}

std::expected<std::string, std::string> read_case_skill_for_run(
    const std::vector<live_session::FrozenLegalSkill>& frozen_set, std::string_view skill_id) {
    // Matching on the name suffices because read_entry fills the first two fields of each legal
    // entry with that same name.
    for (const auto& skill : frozen_set)
        if (skill.name == skill_id) return skill.instructions;
    return std::unexpected("本轮冻结的技能集没有 Skill " + std::string(skill_id));
}

}  // namespace qm::run_contract
