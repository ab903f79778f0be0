/*
 * Builds a folder with a readable copy of one case: brief, recognised texts, workspace documents,
 * optionally the original files, a README and a manifest of digests. run_export_case_copy drives
 * it: checks that can refuse come first, then prepare_export_dir makes the folder, collect_content
 * gathers the texts in memory and write_case_copy_files puts them on disk. CopyWriter carries the
 * state of the write phase: the folder, the paths taken and the manifest entries. A material that
 * cannot be read or an original that cannot be copied becomes a SkippedItem and the export goes
 * on, while other failures after the folder exists remove it again.
 */
#include "channels/mcp_server/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include "foundation/base/documents_folder.h"
#include "foundation/base/variant.h"
#include "case/case_domain/feature_records.h"
#include "case/case_domain/materials.h"
#include "desks/case_memory/case_memory_export.h"
#include "case/case_reads/case_brief.h"
#include "case/case_reads/case_data_access.h"
#include "case/case_reads/case_material_root.h"
#include "case/case_reads/read_scope.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "foundation/db/database.h"
#include "documents/export_names/export_names.h"
#include "case/materials/material_walk.h"
#include "channels/mcp_server/read_tools.h"
#include "foundation/platform/dirs.h"

namespace qm::mcp_server {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Both text readers ask for this length. They move on by the number of scalars received and not by
// this number, so a shorter slice leaves no gap in the text.
constexpr std::size_t kSliceChars = 30000;

// The source is more than a label: write_case_copy_files compares it with fixed strings to count
// the other files, so the wording there and at the add calls must stay the same.
struct ManifestEntry {
    std::string rel_path, sha256, source;
    std::uint64_t size = 0;
};
// Both strings reach the reader unchanged, as one bullet in the README and as one object in the
// manifest and the tool's answer.
struct SkippedItem {
    std::string item, reason;
};

std::string error_text(const std::error_code& ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }
std::string errno_text(int err) { return error_text(std::error_code(err, std::generic_category())); }

// Invalid bytes are replaced, so the result is for showing and for JSON. Opening a file needs the
// native path, which is why WalkedEntry keeps both.
std::string path_text(const fs::path& p) { return core::to_valid_utf8_lossy(p.native()); }

// substr clamps the length, so a text shorter than the prefix compares unequal and needs no check
// of its own.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Every run of Unicode white space as one space.
std::string collapse_white_space(std::string_view text) {
    std::string out;
    bool in_space = false;
    for (size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        if (core::is_unicode_whitespace(step.scalar)) {
            // Only the first white space of a run writes a space, so "a", two line breaks and "b"
            // come out as "a b". With no line break left, a brief value cannot break out of its
            // Markdown bullet.
            if (!in_space) out += ' ';
            in_space = true;
        } else {
            out.append(text.substr(pos, step.length));
            in_space = false;
        }
        pos += step.length;
    }
    return out;
}

// Changes A to Z only. The bytes of a multi-byte UTF-8 character lie above that range and pass
// through. unique_rel_path uses the result as its key, so README.md and readme.md count as one
// name and do not collide on a file system that ignores case.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// ------------------------------------------------------------------ the originals walk

struct WalkedEntry {
    // The native path is for reading the file; the text form below names it in messages and gives
    // its place in the copy. The size stays 0 for anything but a regular file.
    fs::path absolute;
    std::string rel;  // "/"-separated
    enum class Kind { File, Symlink, Other } kind = Kind::File;
    std::uint64_t size = 0;
};

// Entries dropped here leave no SkippedItem. The test covers files and folders, and a dropped
// folder is not entered. Dot names and node_modules go at any depth, the other names only directly
// under the root, so `sub/_archive` is still walked.
bool left_out_silently(std::string_view name, bool at_root, bool collab) {
    if (starts_with(name, ".") || name == "node_modules") return true;
    if (at_root && (name == "_archive" || name == "卷宗装订" || (collab && name == "所内协同"))) return true;
    return false;
}

// Office lock files and the Windows thumbnail cache. The walk asks this for regular files only, so
// a folder with such a name is still entered.
bool skipped_file_name(std::string_view name) { return starts_with(name, "~$") || name == "Thumbs.db"; }

// Depth first, parents before children, in the order the folder lists its
// entries; links are never followed.
void walk_originals(const fs::path& root, const fs::path& folder, const std::string& prefix, bool collab,
                    std::vector<WalkedEntry>& out, std::vector<SkippedItem>& skipped) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    // A folder that cannot be opened costs just its own subtree: one skip is noted and the caller
    // goes on with the next sibling.
    if (ec) {
        skipped.push_back({"原件目录中的某一项", "无法读取：" + error_text(ec)});
        return;
    }
    for (; it != end; it.increment(ec)) {
        if (ec) {
            skipped.push_back({"原件目录中的某一项", "无法读取：" + error_text(ec)});
            break;
        }
        const fs::path entry = it->path();
        const std::string name = path_text(entry.filename());
        // The prefix is empty only in the outermost call, so it doubles as the sign that this
        // entry lies directly under the root.
        if (left_out_silently(name, prefix.empty(), collab)) continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        std::error_code sec;
        // symlink_status describes the link itself. With plain status a link to a folder would
        // look like a folder, and the walk could leave the root or run in a circle.
        const fs::file_status status = fs::symlink_status(entry, sec);
        if (sec) {
            skipped.push_back({"原件目录中的某一项", "无法读取：" + error_text(sec)});
            continue;
        }
        if (fs::is_symlink(status)) {
            out.push_back({entry, rel, WalkedEntry::Kind::Symlink, 0});
        } else if (fs::is_directory(status)) {
            walk_originals(root, entry, rel, collab, out, skipped);
        } else if (fs::is_regular_file(status)) {
            if (skipped_file_name(name)) continue;
            std::error_code zec;
            const auto size = fs::file_size(entry, zec);
            if (zec) {
                skipped.push_back({"原件目录中的某一项", "无法读取：" + error_text(zec)});
                continue;
            }
            out.push_back({entry, rel, WalkedEntry::Kind::File, size});
        } else {
            // Pipes, sockets and devices are recorded, not dropped, so that copy_originals can
            // report them without opening them; opening a pipe could block.
            out.push_back({entry, rel, WalkedEntry::Kind::Other, 0});
        }
    }
}

struct OriginalsWalk {
    std::vector<WalkedEntry> entries;
    std::vector<SkippedItem> skipped;
};

// Measuring and copying both start here, so the size check and the copy choose files by the same
// rules.
OriginalsWalk walk_originals_root(const fs::path& root) {
    OriginalsWalk walk;
    walk_originals(root, root, "", materials::firm_collab_in_use(), walk.entries, walk.skipped);
    return walk;
}

// ------------------------------------------------------------------ writing

struct CopyWriter {
    // Paths given to the writer are relative to this folder. An absolute one would replace it when
    // the two are joined.
    fs::path dir;
    std::vector<ManifestEntry> manifest;
    // Lower-cased paths already handed out by unique_rel_path. Originals and manifest.json do not
    // pass through it; they keep clear of the texts because no text is written under "原件/" or with
    // the manifest's name.
    std::set<std::string> used;

    // Creates the file new (never over an existing one) and writes all of it.
    std::expected<void, std::string> write_text_file(const std::string& rel, std::string_view bytes) {
        const fs::path target = dir / fs::path(rel);
        std::error_code ec;
        fs::create_directories(target.parent_path(), ec);
        if (ec) return std::unexpected("创建目录失败：" + error_text(ec));
        // O_EXCL also refuses a symbolic link at the target name, so the bytes cannot land
        // somewhere else through it. O_CLOEXEC keeps the descriptor out of programs started
        // meanwhile.
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected("写入 " + rel + " 失败：" + errno_text(errno));
        size_t done = 0;
        while (done < bytes.size()) {
            // A write may take fewer bytes than offered, so the loop goes on from what is done,
            // and an interrupted call is simply repeated. Empty text skips the loop and leaves an
            // empty file.
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // Saved first, because close may overwrite errno and the message would then name
                // the wrong cause.
                const int err = errno;
                ::close(fd);
                return std::unexpected("写入 " + rel + " 失败：" + errno_text(err));
            }
            done += static_cast<size_t>(n);
        }
        // Some file systems report a failed write only on close, so its result decides whether the
        // file counts as written.
        if (::close(fd) != 0) return std::unexpected("写入 " + rel + " 失败：" + errno_text(errno));
        return {};
    }

    std::expected<void, std::string> add_text_file(const std::string& rel, std::string_view bytes,
                                                   std::string_view source) {
        // The manifest entry follows a complete write, so a file that failed is not listed. The
        // digest is taken from the bytes in memory; originals are read back from disk instead.
        if (auto written = write_text_file(rel, bytes); !written) return written;
        manifest.push_back({rel, core::sha256_hex(bytes), std::string(source), bytes.size()});
        return {};
    }
};

// Reads the copy back in 64 KiB blocks: its digest and length.
std::expected<std::pair<std::string, std::uint64_t>, std::string> digest_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_text(errno));
    core::Sha256Hasher hasher;
    std::vector<char> block(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(fd, block.data(), block.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(errno_text(err));
        }
        // Zero means the end of the file. A file of 150000 bytes read in full blocks gives 65536,
        // 65536 and 18928, then 0. An empty file comes straight here and yields the digest of no
        // bytes with length 0.
        if (n == 0) break;
        hasher.update(block.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    const std::uint64_t bytes = hasher.bytes_hashed();
    return std::pair{hasher.finish_hex(), bytes};
}

// Copies the originals into "原件/"; every problem of a single file is a skip.
std::uint64_t copy_originals(const fs::path& root, CopyWriter& writer, std::vector<SkippedItem>& skipped) {
    // The list is complete before the first file is copied, and the walk's own skips come ahead of
    // those from copying.
    OriginalsWalk walk = walk_originals_root(root);
    for (auto& s : walk.skipped) skipped.push_back(std::move(s));
    std::uint64_t copied = 0;
    for (const WalkedEntry& e : walk.entries) {
        const std::string item = "原件 " + e.rel;
        if (e.kind == WalkedEntry::Kind::Symlink) {
            skipped.push_back({item, "符号链接，未复制"});
            continue;
        }
        if (e.kind == WalkedEntry::Kind::Other) {
            skipped.push_back({item, "不是普通文件，未复制"});
            continue;
        }
        const std::string rel = "原件/" + e.rel;
        const fs::path dest = writer.dir / fs::path(rel);
        std::error_code ec;
        // The walk returns no entries for folders, so they are made here from the path of each
        // file. An original folder with nothing to copy therefore does not appear in the copy.
        fs::create_directories(dest.parent_path(), ec);
        if (ec) {
            skipped.push_back({item, "无法创建目录：" + error_text(ec)});
            continue;
        }
        fs::copy_file(e.absolute, dest, fs::copy_options::none, ec);
        if (ec) {
            std::error_code ignored;
            // A copy that broke off may leave part of a file, and this takes it away. The separate
            // error code keeps the copy's own error for the message below.
            fs::remove(dest, ignored);
            skipped.push_back({item, "复制失败：" + error_text(ec)});
            continue;
        }
        // The digest is taken from the copy, so the manifest describes what the reader will find
        // there. If it cannot be computed, the file gets a skip and is neither listed nor counted.
        auto digest = digest_file(dest);
        if (!digest) {
            skipped.push_back({item, "已复制但校验失败：" + digest.error()});
            continue;
        }
        // The size is the number of bytes hashed, not the one seen during the walk, so size and
        // digest belong to the same reading.
        writer.manifest.push_back({rel, digest->first, "原件", digest->second});
        ++copied;
    }
    return copied;
}

// "识别稿/<the material's relative path, each part made safe>.md".
std::string material_text_rel_path(std::string_view relative_path) {
    std::vector<std::string> parts;
    size_t start = 0;
    // The start may equal the length, for an empty path or after a trailing separator; that round
    // gives an empty part, which is dropped. The round after the last part ends the loop, since
    // start is then one past the length.
    while (start <= relative_path.size()) {
        size_t end = relative_path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = relative_path.size();
        const std::string_view part = relative_path.substr(start, end - start);
        // Dropping "." and ".." keeps the result below "识别稿". Both kinds of slash separate, so
        // `a\..\b/c.pdf` has the parts a, b and c.pdf.
        if (!part.empty() && part != "." && part != "..") parts.push_back(export_names::safe_export_file_name(part));
        start = end + 1;
    }
    if (parts.empty()) return "识别稿/未命名材料.md";
    // The ending is added, not exchanged, so `a.pdf` and `a.docx` become `a.pdf.md` and
    // `a.docx.md` and stay apart.
    parts.back() += ".md";
    std::string out = "识别稿";
    for (const auto& p : parts) out += "/" + p;
    return out;
}

std::string brief_markdown(const Json& brief, const std::string& title, const std::string& case_code) {
    std::string md = "# " + title + "\n\n案件短码：" + case_code + "\n\n## 基本信息\n\n";
    // The order of this table is the order of the bullets. A field the brief lacks prints nothing,
    // so the list holds known values only.
    static const std::pair<const char*, const char*> kFields[] = {
        {"分类", "classification"},  {"案由", "cause"},           {"审判案号", "trial_case_number"},
        {"执行案号", "enforcement_case_number"}, {"受理机关", "authority"}, {"案件状态", "case_status"},
        {"案件类型", "case_type"},   {"程序阶段", "procedure_stage"}, {"我方", "our_side"},
        {"委托人", "client"},        {"对方", "opponent"},        {"标的额", "claim_amount"},
        {"立案时间", "filed_at"}};
    for (const auto& [label, key] : kFields) {
        if (auto value = core::json_trimmed_text_member(brief, key))
            md += std::string("- ") + label + "：" + collapse_white_space(*value) + "\n";
    }
    if (auto it = brief.find("case_numbers"); it != brief.end() && it->is_array() && !it->empty()) {
        md += "\n## 程序与案号\n\n";
        for (const Json& item : *it) {
            md += "- " + core::json_trimmed_text_member(item, "label").value_or("程序") + "：" +
                  core::json_trimmed_text_member(item, "case_no").value_or("（未登记案号）");
            if (auto status = core::json_trimmed_text_member(item, "status")) md += "（" + *status + "）";
            md += "\n";
        }
    }
    if (auto it = brief.find("next_hearing"); it != brief.end() && it->is_object()) {
        // A missing key gives null here, which fails the string test, so state becomes empty and
        // no hearing section is written.
        const std::string state = it->value("state", Json()).is_string() ? (*it)["state"].get<std::string>() : "";
        if (state == "ai_upcoming" || state == "confirmed_upcoming") {
            std::string time = "时间待核";
            // The exact time wins over the plain date, and with neither the hearing is still
            // listed as unverified. The text is printed as stored, with no conversion to local
            // time.
            const Json due = it->contains("schedule") ? (*it)["schedule"].value("dueAtUtc", Json()) : Json();
            const Json local = it->contains("schedule") ? (*it)["schedule"].value("localDate", Json()) : Json();
            if (due.is_string()) time = due.get<std::string>();
            else if (local.is_string()) time = local.get<std::string>();
            md += "\n## 下次开庭\n\n- " + time;
            if (state == "ai_upcoming") md += "（AI 识别，未经律师核对）";
            if (auto days = it->find("days_until"); days != it->end() && days->is_number_integer())
                md += "（距今 " + std::to_string(days->get<std::int64_t>()) + " 天）";
            md += "\n";
        }
    }
    if (auto it = brief.find("key_deadlines"); it != brief.end() && it->is_array() && !it->empty()) {
        md += "\n## 关键期限\n\n";
        for (const Json& item : *it) {
            md += "- " + core::json_trimmed_text_member(item, "title").value_or("期限") + "：" +
                  core::json_trimmed_text_member(item, "due_at").value_or("时间待核");
            if (auto status = core::json_trimmed_text_member(item, "status")) md += "（" + *status + "）";
            md += "\n";
        }
    }
    // This value is not interpreted: whatever shape it has goes into a fenced JSON block.
    if (auto it = brief.find("preservation_renewals"); it != brief.end() && !it->is_null())
        md += "\n## 保全续封\n\n```json\n" + core::to_json_text_pretty(*it) + "\n```\n";
    if (auto it = brief.find("overview"); it != brief.end()) {
        const bool available = it->is_object() && it->value("available", Json()).is_boolean() &&
                               (*it)["available"].get<bool>();
        md += available ? "\n## 案件总览\n\n全文见同目录的 `案件总览.md`。\n"
                        : "\n## 案件总览\n\n本案还没有产出过案件总览报告。\n";
    }
    return md;
}

// The whole text of one material or document, read slice by slice.
struct ReadWhole {
    // Having a value means success, even when the string is empty; such a text still gets its
    // file. Without a value the caller records a skip with the reason below.
    std::optional<std::string> text;
    std::string reason;  // when there is no text
};

// ------------------------------------------------------------------ gathering

std::expected<std::string, std::string> case_title(const McpReadContext& context, std::string_view case_id) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected("读取关联案件失败：" + conn.error().text());
    // The data space is part of the condition, so an id belonging to another space finds no row.
    auto stmt = (*conn)->prepare("SELECT title, archived_at FROM case_files WHERE id = ?1 AND data_space_id = ?2");
    if (!stmt) return std::unexpected("读取关联案件失败：" + stmt.error().text());
    if (auto b = stmt->bind(1, std::string(case_id)); !b) return std::unexpected("读取关联案件失败：" + b.error().text());
    if (auto b = stmt->bind(2, context.data_space_id); !b)
        return std::unexpected("读取关联案件失败：" + b.error().text());
    auto row = stmt->step();
    if (!row) return std::unexpected("读取关联案件失败：" + row.error().text());
    // No row, a NULL title and a blank one share one fallback. That a case exists is settled
    // earlier by require_active_case_id, so a missing row is not an error here.
    std::optional<std::string> title = *row ? stmt->column_optional_text(0) : std::nullopt;
    if (!title || core::is_blank(*title)) return std::string("未命名案件");
    return std::string(core::trim_unicode_whitespace(*title));
}

std::expected<std::vector<fs::path>, std::string> registered_material_roots(const McpReadContext& context) {
    auto conn = context.database->acquire();
    if (!conn) return std::unexpected("读取原件文件夹登记失败：" + conn.error().text());
    // Leaves out only the roots of archived cases. Roots with another kind of owner stay in, as do
    // those whose case row is not found. There is no filter on the data space, so an export is
    // kept away from the folders of other spaces too.
    auto stmt = (*conn)->prepare(
        "SELECT r.canonical_path, r.file_identity FROM material_roots r WHERE NOT (r.owner_kind = 'case' AND EXISTS "
        "(SELECT 1 FROM case_files c WHERE c.id = r.owner_id AND c.data_space_id = r.data_space_id "
        "AND c.archived_at IS NOT NULL))");
    if (!stmt) return std::unexpected("读取原件文件夹登记失败：" + stmt.error().text());
    std::vector<fs::path> roots;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected("读取原件文件夹登记失败：" + row.error().text());
        if (!*row) break;
        roots.emplace_back(stmt->column_text(0));
    }
    return roots;
}

// The data folder of the other variant counts as well, so a stable build does not put a copy
// inside the development data or the reverse. If that folder cannot be resolved it is left out,
// and if both are the same it is listed once.
std::vector<fs::path> app_data_roots(const McpReadContext& context) {
    std::vector<fs::path> roots{context.paths.app_root};
    const base::AppVariant other =
        context.paths.variant == base::AppVariant::Stable ? base::AppVariant::Dev : base::AppVariant::Stable;
    if (auto root = base::resolve_app_data_root(other); root && *root != context.paths.app_root) roots.push_back(*root);
    return roots;
}

struct OriginalsSize {
    std::uint64_t count = 0, bytes = 0;
};

// Adds up regular files only, since links and special files are not copied. The walk's skips are
// dropped here because copy_originals walks again and reports its own.
OriginalsSize measure_originals(const fs::path& root) {
    OriginalsSize size;
    for (const WalkedEntry& e : walk_originals_root(root).entries) {
        if (e.kind != WalkedEntry::Kind::File) continue;
        ++size.count;
        size.bytes += e.size;
    }
    return size;
}

// An error counts as no folder, so a path that is missing and one that cannot be examined are
// treated alike.
bool is_existing_folder(const std::string& path) {
    std::error_code ec;
    return fs::is_directory(fs::path(path), ec);
}

// The tool output may be long, so just its first 160 characters go into the skip reason.
std::string skipped_reason_for_output(std::string_view prefix, const std::string& output) {
    return std::string(prefix) + first_chars(output, 160);
}

// The recognised text of one material: read_case_doc over and over, 30000
// characters at a time, while more follows.
ReadWhole read_material_text(const case_reads::CaseDataAccess& access, const std::string& case_id,
                             const std::string& doc_id) {
    std::string text;
    std::uint64_t offset = 0;
    for (;;) {
        Json args{{"doc_id", doc_id}, {"offset", offset}, {"length", kSliceChars}};
        auto ran = case_reads::run_read_only_case_tool(access, "read_case_doc", case_id, args);
        // A failure in any round returns without the slices gathered so far, so a material is
        // exported to its end or listed as skipped, not cut off halfway.
        if (!ran) return {std::nullopt, ran.error()};
        // Here the call itself succeeded, and its output is the message explaining the refusal, so
        // it becomes the reason as it stands.
        if (ran->doc_id_invalid) return {std::nullopt, ran->output};
        auto parsed = core::parse_json(ran->output);
        if (!parsed || !parsed->is_object()) return {std::nullopt, skipped_reason_for_output("读取失败：", ran->output)};
        auto content = parsed->find("content");
        if (content == parsed->end() || !content->is_string())
            return {std::nullopt, skipped_reason_for_output("没有可读的正文：", ran->output)};
        const std::string& slice = content->get_ref<const std::string&>();
        text += slice;
        const std::uint64_t got = core::count_scalars(slice);
        offset += got;
        const auto more = parsed->find("has_more");
        // A text of 70000 characters, served in full slices, is read at offsets 0, 30000 and
        // 60000; the last slice brings 10000 and has_more turns false. An empty slice also ends
        // the loop, because the offset would stand still and the same request would repeat for
        // ever.
        if (got == 0 || more == parsed->end() || !more->is_boolean() || !more->get<bool>()) break;
    }
    return {std::move(text), {}};
}

ReadWhole read_workspace_text(const case_reads::CaseDataAccess& access, const std::string& case_id,
                              const std::string& document_id) {
    std::string text;
    std::uint64_t offset = 0;
    for (;;) {
        Json args{{"document_id", document_id}, {"offset", offset}, {"length", kSliceChars}};
        auto doc = case_reads::read_case_workspace_doc(access, case_id, args);
        if (!doc) return {std::nullopt, doc.error()};
        auto content = doc->find("content");
        // Unlike a material, a document without content is not a skip: the loop ends and what has
        // been read, possibly nothing, is returned as its text.
        if (content == doc->end() || !content->is_string()) break;
        const std::string& slice = content->get_ref<const std::string&>();
        text += slice;
        const std::uint64_t got = core::count_scalars(slice);
        offset += got;
        const auto more = doc->find("has_more");
        if (got == 0 || more == doc->end() || !more->is_boolean() || !more->get<bool>()) break;
    }
    return {std::move(text), {}};
}

// Holds the texts in full before the first one is written. The lists keep the order in which they
// were reported, which decides which of two equal names gets the number suffix.
struct Collected {
    Json brief;
    std::string title;
    std::optional<std::string> material_root_path;
    std::optional<case_reads::CaseOverviewReportHead> overview;
    std::vector<std::pair<std::string, std::string>> materials;   // relative path, text
    std::vector<std::pair<std::string, std::string>> documents;   // title, text
    std::vector<SkippedItem> skipped;
};

// Two kinds of trouble are kept apart. Without the brief, the report head or one of the two
// listings the export fails; a single text that cannot be read is noted in skipped and the rest
// goes on.
std::expected<Collected, std::string> collect_content(const McpReadContext& context, const McpReadServices& services,
                                                      const std::string& case_id) {
    Collected c;
    auto brief = case_brief_object(context, services, case_id);
    if (!brief) return std::unexpected(brief.error());
    c.brief = std::move(*brief);
    c.title = core::json_trimmed_text_member(c.brief, "title").value_or("未命名案件");
    if (c.brief.is_object() && c.brief.contains("material_root_path") && c.brief["material_root_path"].is_string())
        c.material_root_path = c.brief["material_root_path"].get<std::string>();

    const case_reads::ReadContext ctx{context.database, context.data_space_id};
    // run_export_case_copy has asked this already. Asking again ends the export if the case
    // stopped qualifying while the folder was being prepared.
    if (auto active = case_reads::require_active_case_id(ctx, case_id); !active) return std::unexpected(active.error());

    if (!services.report_head) return std::unexpected(std::string(case_reads::kReportHeadUnavailable));
    auto head = services.report_head->load_case_overview_report_head(ctx, case_id);
    if (!head) return std::unexpected(head.error());
    // An empty optional means that no report exists yet, which is a normal state; a failed lookup
    // has already returned above.
    c.overview = std::move(*head);

    const case_reads::CaseDataAccess access = case_data_access(context, services);
    auto listed = case_reads::run_read_only_case_tool(access, "list_case_docs", case_id, Json::object());
    if (!listed) return std::unexpected(listed.error());
    auto list = core::parse_json(listed->output);
    if (!list) return std::unexpected("材料清单格式异常：" + list.error().text());
    if (!list->is_array()) return std::unexpected(std::string("材料清单格式异常：不是数组"));
    for (const Json& entry : *list) {
        // A missing id becomes an empty string and still goes to the reader, whose outcome decides
        // between a text and a skip. The path falls back to a fixed name in the same way.
        const std::string doc_id = entry.value("doc_id", Json()).is_string() ? entry["doc_id"].get<std::string>() : "";
        const std::string relative_path =
            entry.value("relative_path", Json()).is_string() ? entry["relative_path"].get<std::string>() : "未命名材料";
        ReadWhole whole = read_material_text(access, case_id, doc_id);
        if (whole.text) c.materials.emplace_back(relative_path, std::move(*whole.text));
        else c.skipped.push_back({"识别稿 " + relative_path, std::move(whole.reason)});
    }

    auto docs = workspace_docs_object(context, services, case_id);
    if (!docs) return std::unexpected(docs.error());
    // An answer without a documents array means no documents, whereas the material list above must
    // be an array.
    if (auto it = docs->find("documents"); it != docs->end() && it->is_array()) {
        for (const Json& d : *it) {
            const std::string document_id =
                d.value("document_id", Json()).is_string() ? d["document_id"].get<std::string>() : "";
            const std::string title = core::json_trimmed_text_member(d, "title").value_or("未命名文稿");
            ReadWhole whole = read_workspace_text(access, case_id, document_id);
            if (whole.text) c.documents.emplace_back(title, std::move(*whole.text));
            else c.skipped.push_back({"工作区文稿 " + title, std::move(whole.reason)});
        }
    }
    return c;
}

// other_files covers the brief, the overview, the README and the manifest: 4 with an overview
// report, 3 without.
struct Counts {
    std::uint64_t material_texts = 0, workspace_docs = 0, originals = 0, other_files = 0;
};

// Must be called after the texts and originals are done, because it prints the counts and the skip
// list as they stand. No skip is added after it, so the README and the manifest show the same
// list.
std::string readme_text(const Collected& c, const std::string& case_code, const std::string& export_time,
                        bool include_originals, const Counts& counts, const std::vector<SkippedItem>& skipped) {
    std::string md = "# " + c.title + " 的副本\n\n";
    md += "**本目录是副本：改这里不影响卷宗台，也没有动过任何原件。**\n\n";
    md += "- 案件：" + c.title + "（短码 " + case_code + "）\n";
    md += "- 导出时间：" + export_time + "\n";
    md += c.material_root_path ? "- 原件文件夹：" + *c.material_root_path + "\n" : "- 原件文件夹：本案没有登记\n";
    md += "\n## 目录说明\n\n- `案件简报.md`：案件基本信息、案号、期限。\n";
    md += c.overview ? "- `案件总览.md`：案件总览报告全文。\n"
                     : "- 案件总览：本案还没有产出过总览报告，所以没有 `案件总览.md`。\n";
    md += fmt::format("- `识别稿/`：{} 份材料的识别文字（Markdown），路径对应原件文件夹里的相对路径。\n",
                      counts.material_texts);
    md += fmt::format("- `工作区文稿/`：{} 份工作区文稿的最新版。\n", counts.workspace_docs);
    md += include_originals
              ? fmt::format("- `原件/`：从原件文件夹复制来的 {} 个文件（只复制，源文件没有被改动）。\n", counts.originals)
              : std::string("- 原件：本次没有复制（导出时未勾选“带原件”）。\n");
    md += "- `manifest.json`：每个文件的相对路径、sha256、来源。\n";
    if (!skipped.empty()) {
        md += "\n## 跳过的项\n\n";
        for (const auto& s : skipped) md += "- " + s.item + "：" + s.reason + "\n";
    }
    return md;
}

Json skipped_json(const std::vector<SkippedItem>& skipped) {
    Json out = Json::array();
    for (const auto& s : skipped) out.push_back(Json{{"item", s.item}, {"reason", s.reason}});
    return out;
}

struct Written {
    Counts counts;
    std::uint64_t total_bytes = 0;
    std::vector<SkippedItem> skipped;
};

// The order matters: texts, then originals, then the README that reports on them, then the
// manifest that lists the files before it. Failing to write a text or one of the two closing files
// ends the export, while a failed original is a skip.
std::expected<Written, std::string> write_case_copy_files(CopyWriter& writer, Collected& c, const std::string& case_id,
                                                          const std::string& case_code, bool include_originals,
                                                          core::SystemTime now) {
    Written w;
    // The list is moved out of the collected content and grows from here on, so later code must
    // read the skips from Written and not from Collected.
    w.skipped = std::move(c.skipped);
    // Texts get their final path here. Two documents titled 合同 become `工作区文稿/合同.md` and
    // `工作区文稿/合同-2.md`.
    auto add = [&](const std::string& rel, std::string_view bytes, std::string_view source) {
        return writer.add_text_file(unique_rel_path(writer.used, rel), bytes, source);
    };
    if (auto r = add("案件简报.md", brief_markdown(c.brief, c.title, case_code), "案件简报"); !r)
        return std::unexpected(r.error());
    if (!c.overview) {
        w.skipped.push_back({"案件总览.md", "本案还没有产出过案件总览报告，已省略"});
    } else {
        std::string text = "<!-- 总览新鲜度：" + c.overview->freshness_state;
        if (c.overview->stale_reason) {
            std::string reason = *c.overview->stale_reason;
            // A "-->" in the reason would close the HTML comment early. The search starts over
            // after each cut because cutting can form a new one: `---->>` loses its middle and
            // leaves `-->`, which goes in the next round.
            for (size_t at = reason.find("-->"); at != std::string::npos; at = reason.find("-->")) reason.erase(at, 3);
            text += "；过期原因：" + reason;
        }
        text += " -->\n\n" + case_domain::case_overview_report_for_reading(c.overview->body);
        if (auto r = add("案件总览.md", text, "案件总览"); !r) return std::unexpected(r.error());
    }
    for (const auto& [relative_path, text] : c.materials) {
        if (auto r = add(material_text_rel_path(relative_path), text, "识别稿"); !r) return std::unexpected(r.error());
        ++w.counts.material_texts;
    }
    for (const auto& [title, text] : c.documents) {
        if (auto r = add("工作区文稿/" + export_names::safe_export_file_name(title) + ".md", text, "工作区文稿"); !r)
            return std::unexpected(r.error());
        ++w.counts.workspace_docs;
    }
    if (include_originals) {
        // A folder that is not registered or no longer there is a skip, since the texts are useful
        // without it. The test is repeated here because the folder may have gone since it was
        // measured.
        if (!c.material_root_path) w.skipped.push_back({"原件", "本案没有登记原件文件夹"});
        else if (!is_existing_folder(*c.material_root_path))
            w.skipped.push_back({"原件", "原件文件夹不存在或已被移走：" + *c.material_root_path});
        else w.counts.originals = copy_originals(fs::path(*c.material_root_path), writer, w.skipped);
    }
    // The same moment as in the folder name and the manifest, so the three agree; here it is shown
    // to the minute.
    const core::CivilDateTime local = core::to_local(now);
    const std::string export_time =
        fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", local.year, local.month, local.day, local.hour, local.minute);
    {
        // The README counts are known before it is written; it is "other" too.
        Counts readme_counts = w.counts;
        if (auto r = add("README.md", readme_text(c, case_code, export_time, include_originals, readme_counts, w.skipped),
                         "说明");
            !r)
            return std::unexpected(r.error());
    }
    // Runs after the README was added, so that file is in the totals as well. The three strings
    // must match the sources passed to add above.
    for (const auto& e : writer.manifest) {
        w.total_bytes += e.size;
        if (e.source == "案件简报" || e.source == "案件总览" || e.source == "说明") ++w.counts.other_files;
    }
    ++w.counts.other_files;  // manifest.json

    Json files = Json::array();
    // The manifest lists the other files but not itself, as it cannot contain its own digest. Its
    // size is still added to the total below.
    for (const auto& e : writer.manifest)
        files.push_back(Json{{"rel_path", e.rel_path}, {"sha256", e.sha256}, {"size", e.size}, {"source", e.source}});
    Json manifest{{"case_code", case_code},
                  {"case_id", case_id},
                  {"exported_at", core::format_rfc3339_local(now)},
                  {"files", std::move(files)},
                  {"includes_originals", include_originals},
                  {"skipped", skipped_json(w.skipped)},
                  {"source_untouched", true},
                  {"title", c.title},
                  {"version", 1}};
    const std::string manifest_text = pretty_sorted_json(manifest);
    // Written last: a copy without it was never finished.
    if (auto r = writer.write_text_file("manifest.json", manifest_text); !r) return std::unexpected(r.error());
    w.total_bytes += manifest_text.size();
    return w;
}

}  // namespace

// The units are steps of 1024 despite their short labels: 1572864 bytes give "1.5 MB", and from
// 1073741824 on the text is "1.0 GB". One byte less rounds to "1024.0 MB".
std::string format_size_mb_gb(std::uint64_t bytes) {
    constexpr double kMiB = 1024.0 * 1024.0, kGiB = kMiB * 1024.0;
    if (static_cast<double>(bytes) < kGiB) return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMiB);
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / kGiB);
}

std::string export_folder_name(std::string_view title, std::string_view case_code,
                               const core::CivilDateTime& local_time) {
    // A title that cleans away to nothing is named 案件 below, not with the
    // file-name fallback.
    std::string name =
        export_names::clean_file_name_text(title).empty() ? std::string() : export_names::safe_export_file_name(title);
    // The limit is in bytes, which leaves room for the code, the time and a number suffix. Forty
    // Chinese characters of 3 bytes make 120 bytes; the loop drops seven of them and stops at 99.
    while (name.size() > 100) {
        // Drop the last character.
        size_t cut = name.size() - 1;
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
        name.erase(cut);
    }
    // Done after shortening, because the cut can leave a dot or a space at the end. If nothing
    // remains, the fallback below applies.
    export_names::drop_trailing_dots_and_spaces(name);
    if (name.empty()) name = "案件";
    // Zero padding gives the stamp a fixed width, so copies of a case with an unchanged title sort
    // by time. Two exports in the same minute get the same name; prepare_export_dir then adds a
    // number.
    return fmt::format("{}-{}-{:04}{:02}{:02}-{:02}{:02}", name, case_code, local_time.year, local_time.month,
                       local_time.day, local_time.hour, local_time.minute);
}

// canonical works only on existing paths, and an export folder does not exist yet. So names are
// taken off the end until an ancestor resolves and are then put back. With /link pointing to
// /data, `/link/new/a` drops a and new and becomes `/data/new/a`. Comparing unresolved paths would
// let a link hide an overlap.
fs::path normalize_path_for_compare(const fs::path& path) {
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (!ec) return canonical;
    std::vector<fs::path> dropped;
    fs::path ancestor = path;
    while (ancestor.has_relative_path()) {
        dropped.push_back(ancestor.filename());
        ancestor = ancestor.parent_path();
        fs::path resolved = fs::canonical(ancestor, ec);
        if (!ec) {
            // The names were collected from the end of the path, so they are put back in reverse.
            for (auto it = dropped.rbegin(); it != dropped.rend(); ++it) resolved /= *it;
            return resolved;
        }
    }
    return path;
}

// Returns the refusal text, or nothing when the place is allowed. Both sides are resolved before
// comparing. A data root refuses a target that lies within it; an originals folder refuses any
// overlap, so the copy can neither land in it nor enclose it.
std::optional<std::string> check_export_target(const fs::path& candidate, const std::vector<fs::path>& data_roots,
                                               const std::vector<fs::path>& material_roots) {
    const fs::path normalized = normalize_path_for_compare(candidate);
    for (const auto& root : data_roots) {
        if (case_domain::path_is_within(normalized, normalize_path_for_compare(root)))
            return std::string("目标位置在卷宗台自己的数据目录里，不能把副本放在这里。请换一个普通文件夹。");
    }
    for (const auto& root : material_roots) {
        if (case_domain::paths_overlap(normalized, normalize_path_for_compare(root)))
            return std::string(
                "目标位置与某个案件的原件文件夹重叠，不能把副本放进用户的原件里。请换一个别处的文件夹。");
    }
    return std::nullopt;
}

std::expected<fs::path, std::string> default_export_base() {
    auto folder = base::documents_subfolder("导出副本");
    if (!folder) return std::unexpected(folder.error());
    const fs::path base = *folder;
    std::error_code ec;
    // Must come before canonical, which fails on a folder that does not exist. An existing folder
    // is no error here.
    fs::create_directories(base, ec);
    if (ec) return std::unexpected("无法创建默认导出目录：" + error_text(ec));
    fs::path canonical = fs::canonical(base, ec);
    if (ec) return std::unexpected("无法解析导出基座：" + error_text(ec));
    return canonical;
}

std::expected<fs::path, std::string> prepare_export_dir(const std::optional<std::string>& target_dir,
                                                        std::string_view folder_name,
                                                        const std::vector<fs::path>& data_roots,
                                                        const std::vector<fs::path>& material_roots) {
    fs::path base;
    if (target_dir) {
        const fs::path given(*target_dir);
        // A relative path would depend on the working directory of the process, which the caller
        // does not see.
        if (!given.is_absolute()) return std::unexpected(std::string("target_dir 必须是绝对路径"));
        // Checked on the path as given, because canonical below resolves such parts and they could
        // no longer be seen.
        for (const auto& part : given)
            if (part == "..") return std::unexpected(std::string("target_dir 不能包含 .."));
        std::error_code ec;
        // A folder named by the caller must exist already, so a mistyped path is refused and not
        // created. The default base alone is made on demand.
        if (!fs::is_directory(given, ec)) return std::unexpected("target_dir 不是已存在的目录：" + *target_dir);
        base = fs::canonical(given, ec);
        if (ec) return std::unexpected("无法解析 target_dir：" + error_text(ec));
    } else {
        auto made = default_export_base();
        if (!made) return std::unexpected(made.error());
        base = std::move(*made);
    }
    const std::string name(folder_name);
    // Asked before mkdir, so a refusal leaves no copy folder behind.
    if (auto refusal = check_export_target(base / name, data_roots, material_roots)) return std::unexpected(*refusal);
    for (int n = 1; n <= 999; ++n) {
        const fs::path candidate = base / (n == 1 ? name : name + "-" + std::to_string(n));
        // mkdir either makes the folder or reports that the name is taken, in one step, so two
        // exports at once cannot get the same one. It also means the returned folder is new, which
        // lets the caller delete it after a failure. The names tried are name, name-2 and so on to
        // name-999.
        if (::mkdir(candidate.c_str(), 0755) == 0) return candidate;
        // Other errors, such as a missing permission, would come back for each number, so the
        // search stops at once.
        if (errno != EEXIST) return std::unexpected("无法创建副本目录：" + errno_text(errno));
    }
    return std::unexpected(std::string("同名副本目录太多，请换一个 target_dir"));
}

// Returns a path not yet in the set and reserves it there. The number goes before the last ending:
// `a/b.pdf.md` becomes `a/b.pdf-2.md`. A leading dot does not start an ending, so `.env` becomes
// `.env-2`.
std::string unique_rel_path(std::set<std::string>& used, const std::string& rel_path) {
    if (used.insert(lower_ascii(rel_path)).second) return rel_path;
    const size_t slash = rel_path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : rel_path.substr(0, slash + 1);
    const std::string last = slash == std::string::npos ? rel_path : rel_path.substr(slash + 1);
    const size_t dot = last.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? last : last.substr(0, dot);
    const std::string ext = dot == std::string::npos || dot == 0 ? "" : last.substr(dot);
    if (stem.empty()) stem = "文件";
    // Has no upper limit, but ends because the set is finite and each number gives a new name.
    for (int n = 2;; ++n) {
        const std::string candidate = dir + stem + "-" + std::to_string(n) + ext;
        if (used.insert(lower_ascii(candidate)).second) return candidate;
    }
}

std::expected<Json, std::string> run_export_case_copy(const McpReadContext& context, const McpReadServices& services,
                                                      const Json& arguments) {
    auto case_id_arg = required_text_argument(arguments, "case_id");
    if (!case_id_arg) return std::unexpected(case_id_arg.error());
    const std::string case_id = *case_id_arg;
    const auto include_it = arguments.find("include_originals");
    // Only a JSON true turns this on. A missing value, a number or the string "true" means no
    // originals.
    const bool include_originals = include_it != arguments.end() && include_it->is_boolean() && include_it->get<bool>();
    std::optional<std::string> target_dir;
    if (auto it = arguments.find("target_dir"); it != arguments.end() && !it->is_null()) {
        if (!it->is_string()) return std::unexpected(std::string("target_dir 必须是字符串"));
        std::string_view trimmed = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
        // A blank target_dir counts as not given and leads to the default folder, while a value of
        // another type is refused above.
        if (!trimmed.empty()) target_dir = std::string(trimmed);
    }

    // Everything that can refuse is asked before a folder exists.
    const case_reads::ReadContext ctx{context.database, context.data_space_id};
    if (auto active = case_reads::require_active_case_id(ctx, case_id); !active) return std::unexpected(active.error());
    auto title = case_title(context, case_id);
    if (!title) return std::unexpected(title.error());
    const std::string case_code = case_memory::case_short_code(case_id);

    if (include_originals) {
        auto root = case_reads::require_case_material_root(ctx, case_id);
        if (!root) return std::unexpected(root.error());
        // No registered root, or one that is not a folder now, needs no measuring; the write phase
        // records it as a skip.
        if (*root && is_existing_folder(**root)) {
            // The walk runs on the shared pool, but this thread waits for it, so the size is known
            // before anything is created. The path is captured by value, which gives the task its
            // own copy.
            auto measured = core::WorkerPool::shared().submit([path = fs::path(**root)] { return measure_originals(path); });
            auto size = measured.wait();
            if (!size) return std::unexpected("统计原件大小失败：" + size.error().message);
            // A total exactly at the limit is still accepted.
            if (size->bytes > kOriginalsCopyLimit)
                return std::unexpected(fmt::format(
                    "原件文件夹共 {} 个文件、约 {}，超过带原件导出的上限 {}，已拒绝，没有建任何目录。建议不带原件导出（去掉 "
                    "include_originals，原件在 get_case_brief 给出的原件文件夹里），或需要整份复制时自行在系统里复制到空间足够的位置。",
                    size->count, format_size_mb_gb(size->bytes), format_size_mb_gb(kOriginalsCopyLimit)));
        }
    }
    auto material_roots = registered_material_roots(context);
    // Without the list of originals folders the target cannot be checked, so a failed lookup
    // refuses the export and does not go on with an empty list.
    if (!material_roots) return std::unexpected(material_roots.error());
    const std::vector<fs::path> data_roots = app_data_roots(context);
    const core::Clock& clock = services.clock ? *services.clock : core::system_clock_instance();
    // Read once and passed on, so the folder name, the README and the manifest carry the same time
    // even if the export takes minutes.
    const core::SystemTime now = clock.now();
    const std::string folder_name = export_folder_name(*title, case_code, core::to_local(now));
    auto dir = prepare_export_dir(target_dir, folder_name, data_roots, *material_roots);
    if (!dir) return std::unexpected(dir.error());

    // From here on a failure takes the half-made copy away again.
    auto remove_copy = [&] {
        // A failed removal is ignored so that the caller gets the error that stopped the export.
        // Deleting the whole tree is right because this run made the folder itself.
        std::error_code ignored;
        fs::remove_all(*dir, ignored);
    };
    auto collected = collect_content(context, services, case_id);
    if (!collected) {
        remove_copy();
        return std::unexpected(collected.error());
    }
    // The set of used paths starts empty, which matches a folder that was just created.
    CopyWriter writer{*dir, {}, {}};
    auto written = write_case_copy_files(writer, *collected, case_id, case_code, include_originals, now);
    if (!written) {
        remove_copy();
        return std::unexpected(written.error());
    }
    const Counts& n = written->counts;
    // Counts and skips come from Written, which has the final figures including skipped originals.
    // They are the same numbers the summary sentence repeats for people.
    Json result{{"case_code", case_code},
                {"counts",
                 Json{{"material_texts", n.material_texts},
                      {"originals", n.originals},
                      {"other_files", n.other_files},
                      {"workspace_docs", n.workspace_docs}}},
                {"export_dir", path_text(*dir)},
                {"includes_originals", include_originals},
                {"note", "这是副本：改这里不影响卷宗台，也没有动过原件。副本目录里的 manifest.json 记录了每个文件的 sha256。"},
                {"skipped", skipped_json(written->skipped)},
                {"total_bytes", written->total_bytes},
                {"summary", fmt::format("已导出副本：识别稿 {} 份、工作区文稿 {} 份、原件 {} 份（另有说明与清单 {} 个），共 {} "
                                        "字节；跳过 {} 项。",
                                        n.material_texts, n.workspace_docs, n.originals, n.other_files,
                                        written->total_bytes, written->skipped.size())}};
    return result;
}

}  // namespace qm::mcp_server
