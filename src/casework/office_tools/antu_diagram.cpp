/*
 * This code turns a JSON description of a case diagram into an HTML page that draws it, and stores
 * the JSON beside the page for later edits. The viewer template is read and compared with a digest
 * fixed at build time, the description is checked and reduced, and then it replaces a placeholder
 * in the template. Input checks come before the output folder is touched. Both files are first
 * written under hidden names and then linked to a shared free name, so existing files are not
 * overwritten.
 */
#include "casework/office_tools/antu_diagram.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "models/host_tools/output_folder.h"
#include "casework/office_tools/output_files.h"

#ifndef QM_ANTU_VIEWER_SHA256
#error "the build pins the viewer page's digest"
#endif

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

// A comment followed by null is a complete script expression, so the template stays valid before
// it is filled. The whole text is replaced, including the null.
constexpr std::string_view kPlaceholder = "/*ANTU_SPEC*/null";
constexpr std::string_view kNote =
    "页面打开时会自检图数据：有问题时页面会列出每一条问题而不是画图。请用户打开看；如看到问题列表，把列表发回来，改 JSON 后重新生成。"
    "你自己没有看到成图，不要说「已检查过效果」。";
constexpr std::string_view kKinds[] = {"fact", "procedure", "relationship", "justification"};

// Both kinds of slash count as separators, so "C:\a\b.pdf" and "/a/b.pdf" each give "b.pdf". A
// text that ends in a separator gives an empty string.
std::string last_component(std::string_view s) {
    const std::size_t cut = s.find_last_of("/\\");
    return std::string(cut == std::string_view::npos ? s : s.substr(cut + 1));
}

// "<", U+2028 and U+2029 written as escapes, so the JSON cannot end the
// script element or a line of it.
std::string script_safe(std::string_view json) {
    std::string out;
    out.reserve(json.size());
    for (std::size_t i = 0; i < json.size(); ++i) {
        // In JSON a "<" can occur only inside a string, where the escape reads back as the same
        // character, so the data is unchanged.
        if (json[i] == '<') out += "\\u003c";
        else if (json.compare(i, 3, "\xE2\x80\xA8") == 0) out += "\\u2028", i += 2;
        else if (json.compare(i, 3, "\xE2\x80\xA9") == 0) out += "\\u2029", i += 2;
        else out += json[i];
    }
    return out;
}

// The argument "file_name" wins over the title in the description, and a fixed name serves when
// neither is given. Folders are cut off, so "a/b.html" becomes "b".
std::string base_name(const core::Json& args, const core::Json& spec) {
    std::string wanted;
    if (auto name = independent_pi::trimmed_str_arg(args, "file_name")) wanted = *name;
    else if (spec.contains("title") && spec["title"].is_string())
        wanted = std::string(core::trim_unicode_whitespace(spec["title"].get_ref<const std::string&>()));
    else wanted = "案情图";
    std::string name = last_component(wanted);
    const std::string lower = core::ascii_lower(name);
    // Both suffixes are five bytes long, so one cut fits either. The caller adds its own suffixes,
    // and without this cut a name would end in ".html.html".
    if (lower.ends_with(".html") || lower.ends_with(".json")) name.resize(name.size() - 5);
    // Cutting can leave nothing, as with ".html" or a name that ends in a slash, hence the second
    // fallback.
    if (core::is_blank(name)) name = "案情图";
    return independent_pi::sanitize_file_stem(name);
}

// write may take fewer bytes than asked, so the loop goes on with the rest, and a call interrupted
// by a signal is repeated. fsync makes success mean that the data was handed to the disk. On
// failure errno still holds the reason for the caller, who also keeps the descriptor to close.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0;
}

// Linux keeps a link to the running program under /proc, so the result does not depend on the
// working directory.
std::optional<fs::path> program_dir() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

std::string_view pinned_antu_viewer_sha256() { return QM_ANTU_VIEWER_SHA256; }

IndependentToolOutcome render_antu_diagram(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                           const AntuDiagramOptions& options) {
    // Failures share this shape: a text naming the tool, and the flag set to true to mark an
    // error.
    const auto fail = [](std::string_view text) {
        return IndependentToolOutcome{independent_pi::tool_failure_text("render_antu_diagram", text), true};
    };
    if (!context.application) return fail("案情图工具需要在应用运行时调用");
    // A directory in the options takes precedence over the one that holds the program.
    const auto resources = options.resource_dir ? options.resource_dir : program_dir();
    if (!resources) return fail("找不到应用资源目录");
    const fs::path viewer = *resources / "antu" / "viewer.html";
    std::error_code ec;
    if (!fs::is_regular_file(viewer, ec)) return fail("安装包里缺少案情图模板（antu/viewer.html）");
    // Binary mode keeps the bytes exactly as stored, which the digest comparison below depends on.
    std::ifstream in(viewer, std::ios::binary);
    std::string page((std::istreambuf_iterator<char>(in)), {});
    if (in.bad() || !in.is_open()) return fail("读取案情图模板失败：" + os_error_text(errno));
    // The digest is taken before the placeholder is filled, so any change to the template file,
    // even of one byte, stops the tool here.
    if (core::sha256_hex(page) != pinned_antu_viewer_sha256())
        return fail("案情图模板与钉死的版本不一致（文件被改动或损坏），已拒绝生成。");
    if (!core::is_valid_utf8(page)) return fail("案情图模板不是有效的 UTF-8");

    if (!args.is_object() || !args.contains("spec") || args["spec"].is_null())
        return fail("spec 必填（Antu 图数据的 JSON 对象）");
    core::Json spec = args["spec"];
    // The description may arrive as an object or as a string holding JSON text. The string is
    // parsed once, and the result still has to be an object.
    if (spec.is_string()) {
        try {
            spec = core::Json::parse(spec.get<std::string>());
        } catch (const std::exception& e) {
            return fail(std::string("spec 是字符串但不是合法 JSON：") + e.what());
        }
    }
    if (!spec.is_object()) return fail("spec 必须是 JSON 对象");
    const bool known = spec.contains("type") && spec["type"].is_string() &&
                       std::ranges::find(kKinds, spec["type"].get<std::string>()) != std::end(kKinds);
    if (!known) {
        // The message quotes the given type as Some("x"), or says None if the type is missing or
        // is not a string.
        const std::string current = spec.contains("type") && spec["type"].is_string()
                                        ? "Some(" + core::Json(spec["type"]).dump() + ")"
                                        : std::string("None");
        return fail("spec.type 必须是 fact / procedure / relationship / justification 之一，当前是 " + current);
    }
    // A source names its document by file name only, never by its folders.
    if (spec.contains("sources") && spec["sources"].is_array())
        for (auto& source : spec["sources"])
            if (source.is_object() && source.contains("loc") && source["loc"].is_object() &&
                source["loc"].contains("file") && source["loc"]["file"].is_string())
                source["loc"]["file"] = last_component(source["loc"]["file"].get<std::string>());
    std::string compact;
    try {
        // dump throws on text that is not valid UTF-8, which would otherwise leave this function
        // as an exception.
        compact = spec.dump();
    } catch (const std::exception& e) {
        return fail(std::string("图数据无法序列化：") + e.what());
    }
    // The limit applies to the compact form in bytes, before "<" and the line separators grow into
    // escapes.
    if (compact.size() > kMaxDiagramJsonBytes)
        return fail(fmt::format("图数据过大（{} 字节，上限 {}）。请按争点或阶段拆成几张图。", compact.size(), kMaxDiagramJsonBytes));
    const std::size_t at = page.find(kPlaceholder);
    // With no placeholder there is nowhere to put the data; with two, one would stay null. The
    // second search starts one byte after the first hit.
    if (at == std::string::npos || page.find(kPlaceholder, at + 1) != std::string::npos)
        return fail("案情图模板里的占位符 /*ANTU_SPEC*/null 不是恰好出现一次，不是有效的模板。");
    page.replace(at, kPlaceholder.size(), script_safe(compact));
    // The stored JSON is indented for editing and goes without the script escapes, as it is not
    // placed inside a page.
    const std::string pretty = spec.dump(2);

    auto folder = host_tools::ensure_output_subfolder(context.cwd, "案情图");
    if (!folder) return fail(folder.error());
    const std::string base = base_name(args, spec);
    // Each file is written to a hidden sibling, then linked to its free
    // name; a pair shares one stem, and a crash leaves no half-written file
    // under either name.
    remove_stale_hidden_siblings(*folder);
    const fs::path hidden_html = *folder / hidden_sibling_name(), hidden_json = *folder / hidden_sibling_name();
    const auto drop_hidden = [&] {
        ::unlink(hidden_html.c_str());
        ::unlink(hidden_json.c_str());
    };
    for (const auto& [path, bytes] : {std::pair{hidden_html, std::string_view(page)}, std::pair{hidden_json, std::string_view(pretty)}}) {
        // O_EXCL makes the call fail if the name is already taken, so no other file is opened and
        // overwritten by accident.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            // errno is copied before the cleanup, because the unlink calls may change it.
            const int err = errno;
            drop_hidden();
            return fail("无法写入案情图：" + os_error_text(err));
        }
        const bool ok = write_all(fd, bytes);
        // close may change errno too, so the reason for a failed write is saved first.
        const int err = errno;
        ::close(fd);
        if (!ok) {
            drop_hidden();
            return fail("写入案情图失败：" + os_error_text(err));
        }
    }
    // The first try uses the plain name and later ones add a counter: "图", then "图（2）", then
    // "图（3）", until both names are free or the candidates run out.
    for (int k = 1; k <= kOutputNameCandidates; ++k) {
        const std::string stem = k == 1 ? base : fmt::format("{}（{}）", base, k);
        const fs::path html = *folder / (stem + ".html"), json = *folder / (stem + ".json");
        // link refuses an existing name with EEXIST, so the test for a free name and the taking of
        // it are one step. Checking first would leave a gap in which another run could take the
        // name.
        if (::link(hidden_html.c_str(), html.c_str()) != 0) {
            if (errno == EEXIST) continue;
            const int err = errno;
            drop_hidden();
            return fail("无法写入案情图：" + os_error_text(err));
        }
        if (::link(hidden_json.c_str(), json.c_str()) != 0) {
            // The page already has its name when the JSON's name turns out to be taken. The page's
            // name is given back, and the next counter is tried for both, so a pair does not end
            // up with different stems.
            const int err = errno;
            ::unlink(html.c_str());
            if (err == EEXIST) continue;
            drop_hidden();
            return fail("无法写入案情图：" + os_error_text(err));
        }
        // Removing the hidden names leaves the files in place, since the final names are hard
        // links to the same data.
        drop_hidden();
        const auto shown = [](const fs::path& p) {
            const std::string name = p.filename().string();
            // A file name that is not valid UTF-8 would make the dump of the answer throw, so a
            // fixed label is shown in its place. The path is relative to the working folder and
            // does not reveal where that lies.
            return "产出/案情图/" + (core::is_valid_utf8(name) ? name : std::string("案情图"));
        };
        core::Json answer = {{"file", shown(html)},
                             {"note", kNote},
                             {"spec_file", shown(json)},
                             {"title", spec.contains("title") ? spec["title"] : core::Json()},
                             {"type", spec["type"]}};
        return {answer.dump(), false};
    }
    drop_hidden();
    return fail("无法分配不冲突的文件名");
}

}  // namespace qm::office_tools
