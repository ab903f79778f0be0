// The agent's editing tools over the local Markdown knowledge base: write,
// move, delete (into the recently-deleted area) and curated wiki pages.
// Every path goes through the knowledge base's one path gate, and pages are
// written by its text writer (the old version kept in a trash batch, the new
// one taking the name whole). Nothing is removed outright; the archive
// folder itself is out of reach of these tools.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "tools/kb_tools/kb_edit_tools.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/entry_write.h"

namespace qm::kb_tools {

namespace fs = std::filesystem;
using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Shared by the write, delete and move replies, so all three point the user to the same place for
// getting an item back.
constexpr std::string_view kRestoreHint = "可在卷宗台「最近删除」恢复";

HostToolError kb_error(std::string text) { return HostToolError::knowledge_base(std::move(text)); }
// The code's value is read as an errno number. That suits both errors reported by std::filesystem
// and the made-up `no_such_file_or_directory` in `move_to_trash`, whose generic value is ENOENT.
HostToolError kb_io_error(const std::error_code& ec) {
    return kb_error("IO 错误:" + core::IoError::from_errno(ec.value()).text());
}
// Takes the normalised path, so the text shows what was compared: `raw\x` is reported as `raw/x`.
HostToolError archive_error(const std::string& normalized) {
    return kb_error(normalized + " 在 00_ARCHIVE 里：「最近删除」与备份区不能被移动、覆盖或再删除");
}

// True when `path` is `base` or lies below it, compared component by component.
bool starts_with_components(const fs::path& path, const fs::path& base) {
    // Walks both paths in step. "raw/notes" starts with "raw", while "raw2" does not, although a
    // plain string prefix test would say so. Equal paths count as a match.
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        if (b->empty()) continue;
        // Running out of `path` first means `base` is the deeper of the two, so it cannot contain
        // `path`.
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

// Looks at the entry itself, so a dangling link still counts as occupying its name. A failed
// lookup reads as absent, because an unknown status is not an existing one.
bool exists_no_follow(const fs::path& path) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

std::string stamp_now(const core::Clock& clock, core::Rfc3339Digits digits) {
    return core::format_rfc3339_local(clock.now(), digits);
}

// One recently-deleted batch of the base (with its `.trash.json`), holding
// the one item an assistant removed or replaced.
struct TrashBatch {
    fs::path folder;
};

// Fixes what is common to removals made here: the source is "ai" and the batch lists exactly one
// item. `stamp` and `reason` come from the caller, and the library's error becomes a
// knowledge-base error of this tool layer.
std::expected<TrashBatch, HostToolError> create_trash_batch(const fs::path& root, const std::string& stamp,
                                                            std::string_view reason, const std::string& item,
                                                            bool is_folder) {
    auto batch = local_kb::create_trash_batch(root, stamp, "ai", reason, {{item, is_folder}}, {});
    if (!batch) return std::unexpected(kb_error(batch.error().text()));
    return TrashBatch{batch->folder};
}

// Ties the root and the clock together for one tool call, and turns the library's errors into tool
// errors. It takes no lock itself: the tools hold `kb_write_lock` around `move_to_trash` and
// `write_page`, so that their checks and the change belong together.
class KbTree {
public:
    KbTree(fs::path root, const core::Clock& clock) : root_(std::move(root)), clock_(clock) {}

    // Resolves a relative path to an absolute one inside the canonical root.
    std::expected<fs::path, HostToolError> resolve(std::string_view relative) const {
        // The gate also refuses paths that leave the root, whether through "..", an absolute path
        // or a link leading out. Callers therefore work on the returned path and do not join
        // `root_` with the argument themselves.
        auto resolved = local_kb::resolve_kb_relative_path(root_, relative);
        if (!resolved) return std::unexpected(kb_error(resolved.error().text()));
        return std::move(*resolved);
    }

    std::string relative_of(const fs::path& absolute) const { return local_kb::kb_relative_path_of(root_, absolute); }

    // Judges the resolved location, which catches a link such as `arch_link` that leads into the
    // archive without naming it. `rel_path_in_kb_archive` sees just the spelling, so the delete
    // and move paths use both tests.
    bool in_archive(const fs::path& resolved) const { return local_kb::kb_path_inside_archive(root_, resolved); }

    // Moves a file, link or whole folder into a new batch and returns that batch, which lets a
    // caller undo the step. The caller must hold `kb_write_lock`.
    std::expected<TrashBatch, HostToolError> move_to_trash(std::string_view relative, std::string_view reason) const {
        const std::string normalized = normalize_kb_relative_path(relative);
        if (rel_path_in_kb_archive(normalized)) return std::unexpected(archive_error(normalized));
        const fs::path path = QM_TRY(resolve(relative));
        if (in_archive(path)) return std::unexpected(archive_error(normalized));
        std::error_code ec;
        // The link itself is examined, not its target, so a link to a folder is recorded with
        // `is_folder` false.
        const auto status = fs::symlink_status(path, ec);
        // If the status says missing without setting a code, ENOENT stands in, so the error text
        // still names a cause.
        if (ec || !fs::exists(status)) return std::unexpected(kb_io_error(ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory)));
        const std::string item = relative_of(path);
        const bool real_folder = fs::is_directory(status);
        // The batch has to exist before the move because its folder is the destination. From here
        // on, a failure must also clear the batch away.
        auto batch = QM_TRY(create_trash_batch(root_,
                                               stamp_now(clock_, core::Rfc3339Digits::Seconds), reason, item,
                                               real_folder));
        // The item keeps its relative path below the batch: "raw/notes/a.md" lands in
        // `folder`/raw/notes/a.md. `MoveKbFileTool` relies on this layout when it puts an
        // overwritten target back.
        const fs::path target = batch.folder / item;
        fs::create_directories(target.parent_path(), ec);
        // A rename takes a folder with its contents in one step. It fails rather than copies
        // across file systems, so no half-moved tree is left.
        if (!ec) fs::rename(path, target, ec);
        if (ec) {
            // The item is still at its old place here, since either the parent folders or the
            // rename failed. Removing the batch therefore drops just its record and empty folders.
            // The second code keeps the cleanup from overwriting the error to be reported.
            std::error_code ignored;
            fs::remove_all(batch.folder, ignored);
            return std::unexpected(kb_io_error(ec));
        }
        return batch;
    }

    // What the replies need from a write. `relative` is the path as the writer reports it, and
    // `backed_up` is kept apart from `replaced` because it depends on whether a trash batch was
    // made. `bytes` is not a character count: "甲" gives 3.
    struct PageWrite {
        std::string relative;
        bool replaced = false;
        bool backed_up = false;
        std::uint64_t bytes = 0;
    };

    // Makes no checks of its own. The archive, size, folder and overwrite refusals come from the
    // library writer, and their texts are passed on as they are.
    std::expected<PageWrite, HostToolError> write_page(std::string_view relative, const std::string& content,
                                                       bool overwrite) const {
        auto written = local_kb::write_kb_text_file(root_, relative, content, overwrite);
        if (!written) return std::unexpected(kb_error(written.error().text()));
        return PageWrite{written->relative_path, written->overwritten, written->trash_batch.has_value(), written->bytes};
    }

    const fs::path& root() const { return root_; }
    const core::Clock& clock() const { return clock_; }

private:
    fs::path root_;
    // Held by reference, so the clock must outlive the tree. `KbEditTool::call` builds the tree on
    // its stack for one run.
    const core::Clock& clock_;
};

// The switch is tested before the root, so a user who turned maintenance off is told about the
// setting even when no knowledge base exists.
ToolResult<fs::path> require_kb_maintenance_root(const KbToolEnv& env) {
    if (!env.maintenance_enabled) {
        return std::unexpected(HostToolError::internal(
            "内置 AI 知识库维护已被用户关闭；请在「设置 → 数据 → AI 知识库维护」打开「允许 AI 维护知识库」后重试"));
    }
    if (!env.kb_root) return std::unexpected(HostToolError::internal("本地知识库未启用，无法编辑"));
    return *env.kb_root;
}

// A missing flag counts as false, and so does the text "true": a caller must send a real boolean
// before anything is overwritten or a folder deleted.
bool flag_true(const Json& arguments, std::string_view key) {
    return host_tools::optional_flag_arg(arguments, key).value_or(false);
}

Json string_property(std::string_view description) {
    return Json{{"description", std::string(description)}, {"type", "string"}};
}

// `required` lists the names a caller must send. The optional flags appear in `properties` alone.
Json object_schema(Json properties, std::vector<std::string> required) {
    Json schema = Json::object();
    schema["properties"] = std::move(properties);
    Json list = Json::array();
    for (auto& name : required) list.push_back(name);
    schema["required"] = std::move(list);
    schema["type"] = "object";
    return schema;
}

// Common frame of the four tools: `call` checks the settings, builds a `KbTree` and hands both it
// and the raw arguments to `run`. Each tool owns its copy of the settings, but the clock inside is
// a borrowed pointer.
class KbEditTool : public host_tools::HostTool {
public:
    explicit KbEditTool(KbToolEnv env) : env_(std::move(env)) {}
    bool mutates() const override { return true; }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        // Comes before any argument is read, so a call with empty arguments on a disabled base
        // reports the setting, not a missing field.
        const fs::path root = QM_TRY(require_kb_maintenance_root(env_));
        const KbTree tree(root, env_.clock ? *env_.clock : core::system_clock_instance());
        std::string text = QM_TRY(run(tree, arguments));
        return ToolOutput{std::move(text), {}, 0, false};
    }

protected:
    // Implementations take `kb_write_lock` themselves, after reading their arguments. `call` does
    // not hold it, so taking it there too would lock twice.
    virtual ToolResult<std::string> run(const KbTree& tree, const Json& arguments) const = 0;
    KbToolEnv env_;
};

// Leaves path checks to `write_page`, unlike delete and move, which act on the file system
// directly and so must check for themselves.
class WriteKbFileTool final : public KbEditTool {
public:
    using KbEditTool::KbEditTool;
    std::string name() const override { return "write_kb_file"; }
    std::string description() const override {
        return "在本地知识库内按相对路径新建文本文件；已存在的文件只有显式传 overwrite=true 才替换，"
               "旧版先移到「最近删除」。00_ARCHIVE 不可写。";
    }
    Json input_schema() const override {
        return object_schema(Json{{"content_md", string_property("文件的完整新内容")},
                                  {"overwrite", Json{{"description", "为 true 时替换已有文件"}, {"type", "boolean"}}},
                                  {"relative_path", string_property("知识库内的相对路径")}},
                             {"relative_path", "content_md"});
    }

protected:
    ToolResult<std::string> run(const KbTree& tree, const Json& arguments) const override {
        const std::string path = QM_TRY(host_tools::require_text_arg(arguments, "relative_path"));
        const std::string content = QM_TRY(host_tools::require_text_arg(arguments, "content_md"));
        const bool overwrite = flag_true(arguments, "overwrite");
        // Covers both the test for an existing file and the write, so two writers cannot each find
        // the name free. An early return from QM_TRY releases it through the destructor.
        std::unique_lock lock(kb_write_lock());
        const auto written = QM_TRY(tree.write_page(path, content, overwrite));
        lock.unlock();
        // Uses the path the writer reports, not the argument: `raw\new/n.md` is answered as
        // raw/new/n.md.
        std::string text = std::string("✅ 已") + (written.replaced ? "覆盖" : "写入") + "：" + written.relative + "（" +
                           std::to_string(written.bytes) + " 字节）";
        if (written.backed_up) text += std::string("；覆盖前的旧版已移到最近删除，") + std::string(kRestoreHint);
        return text;
    }
};

// Checks the path by spelling and by location, moves the item to the trash under the lock, then
// logs and counts leftover cards once the lock is released.
class DeleteKbFileTool final : public KbEditTool {
public:
    using KbEditTool::KbEditTool;
    std::string name() const override { return "delete_kb_file"; }
    std::string description() const override {
        return "把知识库内的文件或文件夹移到「最近删除」（可恢复，不会彻底删除）；文件夹须显式传 recursive=true。";
    }
    Json input_schema() const override {
        return object_schema(
            Json{{"recursive", Json{{"description", "为 true 时连同文件夹内容一起删除"}, {"type", "boolean"}}},
                 {"relative_path", string_property("知识库内的相对路径")}},
            {"relative_path"});
    }

protected:
    ToolResult<std::string> run(const KbTree& tree, const Json& arguments) const override {
        const std::string path = QM_TRY(host_tools::require_text_arg(arguments, "relative_path"));
        const bool recursive = flag_true(arguments, "recursive");
        const std::string normalized = normalize_kb_relative_path(path);
        if (rel_path_in_kb_archive(normalized)) return std::unexpected(archive_error(normalized));
        std::string relative;
        {
            std::lock_guard lock(kb_write_lock());
            const fs::path resolved = QM_TRY(tree.resolve(path));
            if (tree.in_archive(resolved)) return std::unexpected(archive_error(normalized));
            // An empty normalised path names the root itself. Moving that would take the trash
            // area along with it.
            if (normalized.empty()) return std::unexpected(kb_error("知识库根目录不能删除"));
            std::error_code ec;
            const auto status = fs::symlink_status(resolved, ec);
            if (!fs::exists(status)) return std::unexpected(kb_error("KB 路径不存在:" + resolved.string()));
            // An empty folder needs the flag too, since its contents are not looked at.
            if (fs::is_directory(status) && !recursive) {
                return std::unexpected(kb_error(normalized + " 是目录;要连同内容删除请显式传 recursive=true"));
            }
            // Declared outside the block because the log line, the card count and the reply use it
            // after the lock is gone.
            relative = tree.relative_of(resolved);
            // Repeats the archive and existence checks, which also serve the move tool. The
            // returned batch is dropped because nothing later in this tool needs undoing.
            QM_TRY(tree.move_to_trash(normalized, "deleted"));
        }
        base::append_diagnostic_log_line("[chat-tools] operation=delete_kb_file status=archived path=" +
                                         base::redacted_ref(relative));
        std::string suffix;
        // Counted after the move, so cards that were deleted along with a folder no longer appear.
        // The match is on the whole path: for a deleted folder, cards naming files inside it are
        // not counted.
        const size_t cards = count_kb_source_cards(tree.root(), relative);
        if (cards >= 1) {
            suffix = "。还有 " + std::to_string(cards) + " 张来源卡指着它，这类卡不会随 AI 删除一起移走";
        }
        return "✅ 已移到最近删除：" + relative + "（" + std::string(kRestoreHint) + "）" + suffix;
    }
};

// Parks an existing target in the trash, renames the source into its place, and puts the target
// back if that rename fails. The lock spans the whole sequence, so no other holder of it sees the
// gap.
class MoveKbFileTool final : public KbEditTool {
public:
    using KbEditTool::KbEditTool;
    std::string name() const override { return "move_kb_file"; }
    std::string description() const override {
        return "在知识库内移动或重命名文件 / 文件夹；目标已存在时须显式传 overwrite=true，被覆盖的目标移到「最近删除」。";
    }
    Json input_schema() const override {
        return object_schema(Json{{"from_path", string_property("原相对路径")},
                                  {"overwrite", Json{{"description", "为 true 时覆盖已存在的目标"}, {"type", "boolean"}}},
                                  {"to_path", string_property("新相对路径")}},
                             {"from_path", "to_path"});
    }

protected:
    ToolResult<std::string> run(const KbTree& tree, const Json& arguments) const override {
        const std::string from = QM_TRY(host_tools::require_text_arg(arguments, "from_path"));
        const std::string to = QM_TRY(host_tools::require_text_arg(arguments, "to_path"));
        const bool overwrite = flag_true(arguments, "overwrite");
        const std::string from_n = normalize_kb_relative_path(from);
        const std::string to_n = normalize_kb_relative_path(to);
        if (rel_path_in_kb_archive(from_n)) return std::unexpected(archive_error(from_n));
        if (rel_path_in_kb_archive(to_n)) return std::unexpected(archive_error(to_n));
        std::lock_guard lock(kb_write_lock());
        const fs::path source = QM_TRY(tree.resolve(from));
        if (tree.in_archive(source)) return std::unexpected(archive_error(from_n));
        if (!exists_no_follow(source)) return std::unexpected(kb_error("KB 路径不存在:" + source.string()));
        const fs::path destination = QM_TRY(tree.resolve(to));
        if (tree.in_archive(destination)) return std::unexpected(archive_error(to_n));
        // Compares resolved paths, so "./raw//notes/a.md" is recognised as raw/notes/a.md.
        if (source == destination) return std::unexpected(kb_error(from_n + " 与 " + to_n + " 是同一个位置,不用移动"));
        // Both directions matter. Moving raw to raw/notes/sub would put a folder inside itself,
        // and moving raw/notes onto raw with overwrite would send the source to the trash along
        // with its parent.
        if (starts_with_components(source, destination) || starts_with_components(destination, source)) {
            return std::unexpected(kb_error(from_n + " 与 " + to_n + " 是祖先 / 后代关系,不能移动"));
        }
        std::optional<TrashBatch> batch;
        if (exists_no_follow(destination)) {
            if (!overwrite) return std::unexpected(kb_error(to_n + " 已存在;要覆盖请显式传 overwrite=true"));
            // Has to precede the rename, which on POSIX silently replaces an existing file and
            // would leave no old version to restore.
            batch = QM_TRY(tree.move_to_trash(to_n, "overwritten"));
        }
        std::error_code ec;
        // A rename does not create folders, so a new target such as raw/sub/renamed.md needs its
        // parent made first.
        fs::create_directories(destination.parent_path(), ec);
        if (ec) return std::unexpected(kb_io_error(ec));
        fs::rename(source, destination, ec);
        if (ec) {
            if (batch) {
                // Rebuilds the place `move_to_trash` chose: the batch folder plus the target's
                // relative path.
                const fs::path parked = batch->folder / tree.relative_of(destination);
                std::error_code back;
                fs::create_directories(destination.parent_path(), back);
                if (!back) fs::rename(parked, destination, back);
                // The batch goes away only once the target is back. If putting it back failed, the
                // batch stays, since it holds the one remaining copy.
                if (!back) fs::remove_all(batch->folder, back);
            }
            return std::unexpected(kb_io_error(ec));
        }
        std::string text = "✅ 已移动：" + from + " → " + tree.relative_of(destination);
        if (batch) text += "（覆盖掉的同名目标已移到最近删除，" + std::string(kRestoreHint) + "）";
        return text;
    }
};

// Validates the layer, texts and sources, composes the whole page in memory, and takes the lock
// just for the write. The page name comes from the title, so the same title in the same layer
// leads to the same page.
class PromoteKbWikiTool final : public KbEditTool {
public:
    using KbEditTool::KbEditTool;
    std::string name() const override { return "promote_kb_wiki"; }
    std::string description() const override {
        return "在 wiki/sources 或 wiki/topics 下生成策展 Wiki 页，front matter 列出所依据的知识库文件（至少一条）。";
    }
    Json input_schema() const override {
        return object_schema(
            Json{{"content_md", string_property("页面正文")},
                 {"layer", Json{{"description", "sources 或 topics"}, {"type", "string"}}},
                 {"overwrite", Json{{"description", "为 true 时替换已有页面"}, {"type", "boolean"}}},
                 {"source_paths", Json{{"description", "出处：知识库内的相对路径"},
                                       {"items", Json{{"type", "string"}}},
                                       {"type", "array"}}},
                 {"title", string_property("页面标题")}},
            {"layer", "title", "content_md", "source_paths"});
    }

protected:
    ToolResult<std::string> run(const KbTree& tree, const Json& arguments) const override {
        const std::string layer = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "layer")));
        if (layer != "sources" && layer != "topics") {
            return std::unexpected(HostToolError::invalid_arguments("layer 只能是 sources 或 topics"));
        }
        const std::string title = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "title")));
        const std::string content = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "content_md")));
        std::vector<std::string> sources;
        // A value that is not an array is treated like a missing one. Blank and non-string entries
        // are skipped, so {" ", "", 3} leaves nothing and is refused below.
        if (const auto it = arguments.find("source_paths"); it != arguments.end() && it->is_array()) {
            for (const auto& item : *it) {
                if (!item.is_string()) continue;
                std::string source = core::trim_copy(item.get<std::string>());
                if (!source.empty()) sources.push_back(std::move(source));
            }
        }
        if (sources.empty()) {
            return std::unexpected(HostToolError::invalid_arguments(
                "source_paths 至少要有一条 raw 路径；Wiki 层不接受无出处的策展页"));
        }
        // Each source must lie inside the root and exist. Folders are accepted, and so are
        // archived files, because a source is just named here and not changed.
        for (const auto& source : sources) {
            const fs::path resolved = QM_TRY(tree.resolve(source));
            std::error_code ec;
            if (!fs::exists(fs::status(resolved, ec))) {
                return std::unexpected(
                    HostToolError::invalid_arguments("source_paths 里的 " + source + " 在知识库里不存在，不能作为出处"));
            }
        }
        // The stem function replaces separators, so a title like "a/b:c?" becomes a_b_c_ and
        // cannot add folders to the path.
        const std::string page = "wiki/" + layer + "/" + kb_file_stem_from_title(title) + ".md";
        std::string text = "---\nkb_level: " + std::string(layer == "sources" ? "L2" : "L3") +
                           "\nwiki_status: curated\ntitle: " + json_quote(title) + "\nsource_paths:\n";
        // One "- " item per line is the form `count_kb_source_cards` reads back.
        for (const auto& source : sources) text += "  - " + source + "\n";
        text += "curated_at: " + json_quote(stamp_now(tree.clock(), core::Rfc3339Digits::Auto)) + "\n---\n\n# " +
                title + "\n\n" + content + "\n";
        std::unique_lock lock(kb_write_lock());
        const auto written = QM_TRY(tree.write_page(page, text, flag_true(arguments, "overwrite")));
        lock.unlock();
        return std::string("✅ 已") + (written.replaced ? "更新" : "生成") + "Wiki " + layer + " 页：" +
               written.relative + "（出处 " + std::to_string(sources.size()) + " 条）";
    }
};

}  // namespace

// Looks at the spelling alone and does not touch the disk, so it can run before the lock and
// before resolving.
bool rel_path_in_kb_archive(std::string_view relative) { return local_kb::kb_path_names_archive(relative); }

std::string json_quote(std::string_view text) { return local_kb::json_quote(text); }

size_t count_kb_source_cards(const std::filesystem::path& kb_root, std::string_view relative_path) {
    std::error_code ec;
    const fs::path folder = kb_root / "wiki" / "sources";
    if (!fs::is_directory(folder, ec)) return 0;
    size_t count = 0;
    // A failed step of the walk ends it, and the cards found so far are returned.
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->path().extension() != ".md") continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string line;
        // A card must open with a "---" line. Files that are empty or cannot be read fail the
        // first read and are skipped as well.
        if (!std::getline(in, line) || core::trim_copy(line) != "---") continue;
        bool in_sources = false, names_it = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // The closing fence ends the search, so a path mentioned in the body does not count.
            if (core::trim_copy(line) == "---") break;
            const std::string t = core::trim_copy(line);
            // The key must stand alone on its line; a list written inline after the colon is not
            // read.
            if (t == "source_paths:") { in_sources = true; continue; }
            if (in_sources && t.starts_with("- ")) {
                std::string value = core::trim_copy(std::string_view(t).substr(2));
                if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
                // A flag rather than a count, so a card that lists the path twice still counts
                // once.
                if (value == relative_path) names_it = true;
                continue;
            }
            // Any other line closes the list, so items under a later key are not taken for
            // sources.
            in_sources = false;
        }
        if (names_it) ++count;
    }
    return count;
}

host_tools::ToolSet kb_editing_tools(const KbToolEnv& env) {
    host_tools::ToolSet tools;
    tools.push_back(std::make_unique<WriteKbFileTool>(env));
    tools.push_back(std::make_unique<MoveKbFileTool>(env));
    tools.push_back(std::make_unique<DeleteKbFileTool>(env));
    tools.push_back(std::make_unique<PromoteKbWikiTool>(env));
    return tools;
}

}  // namespace qm::kb_tools
