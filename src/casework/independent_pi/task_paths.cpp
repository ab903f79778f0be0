/*
 * Decides whether a document tool's path arguments may be used in a task session, and rewrites
 * those that may. gate_task_session_arguments finds the tool in a table, sends its input field
 * through gate_input, then its output field through gate_output, and returns a changed copy of the
 * arguments or the first refusal. Both fields pass check_plain_local_path before they are joined
 * to a folder. Inputs must exist and are judged by where their links lead; outputs may be missing
 * and are refused when a link lies on the way.
 */
#include "casework/independent_pi/task_paths.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>

#include "foundation/base/paths.h"
#include "foundation/core/utf8.h"
#include "documents/export_names/export_names.h"
#include "models/host_tools/session_output.h"
#include "casework/independent_pi/skills.h"

namespace qm::independent_pi {

namespace {

// 14 bytes in UTF-8: four characters of three bytes each, plus "/" and "-". The size test below
// counts bytes, not characters.
constexpr std::string_view kOutputPrefix = "产出/破产-";

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// substr stops at the end of a shorter text, which then compares unequal.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

namespace fs = std::filesystem;

// What a gated tool reads and writes: its input field, its output field and
// the extension of a default output name.
struct GatedTool {
    // An empty input or output means the tool has no path of that kind, and that half of the gate
    // is skipped.
    std::string_view name, input, output;
};
// The same field name changes sides: "path" is what docx_revise reads but what export_document
// writes.
constexpr GatedTool kGatedTools[] = {
    {"docx_read", "path", ""},          {"read_document", "path", ""}, {"docx_revise", "path", "output_path"},
    {"export_document", "source_path", "path"}, {"docx_write", "", "path"},  {"xlsx_write", "", "path"},
};

// Only the exact string "pdf" selects pdf for an export; a missing, non-string or other format
// gives html.
std::string default_extension(std::string_view tool, const core::Json& args) {
    if (tool == "export_document") {
        const auto format = args.find("format");
        return format != args.end() && format->is_string() && format->get_ref<const std::string&>() == "pdf" ? "pdf"
                                                                                                              : "html";
    }
    return tool == "xlsx_write" ? "xlsx" : "docx";
}

// Compares whole components, so /a/bc is not inside /a/b, and a folder is not inside itself. The
// disk is not consulted: both paths must already be in the same absolute, normalised form.
bool strictly_inside(const fs::path& path, const fs::path& folder) {
    auto p = path.begin();
    for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
        if (p == path.end() || *p != *f) return false;
    return p != path.end();
}

// Follows every link and needs the whole path to exist; the error code turns a failure into
// nothing instead of an exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    auto out = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return out;
}

// The input field: an existing file under one of the roots, made canonical.
std::expected<std::string, std::string> gate_input(const core::Json& value, std::string_view field,
                                                   const fs::path& cwd, const std::vector<fs::path>& roots) {
    if (!value.is_string()) return std::unexpected(fmt::format("{} 必填", field));
    auto plain = check_plain_local_path(value.get_ref<const std::string&>());
    if (!plain) return std::unexpected(plain.error());
    const fs::path given(*plain);
    // Links are resolved before the roots are compared, so a link inside a root that leads outside
    // is judged by its destination. Relative paths start at the task's folder, not the process's
    // current one.
    auto resolved = canonical_of(given.is_absolute() ? given : cwd / given);
    if (!resolved) return std::unexpected(std::string("专项输入文件不存在或不可读。"));
    // A root that cannot be resolved is skipped, not reported. The equality admits the root
    // itself, which strictly_inside leaves out.
    for (const auto& root : roots)
        if (auto real = canonical_of(root); real && (*resolved == *real || strictly_inside(*resolved, *real)))
            return resolved->string();
    return std::unexpected(std::string("专项任务只能读取已绑定案件与已披露的经验包文件。"));
}

// The output field: a new file strictly inside the task's output folder.
std::expected<std::string, std::string> gate_output(const core::Json& args, std::string_view tool,
                                                    std::string_view field, const fs::path& cwd,
                                                    std::string_view output_folder) {
    // A missing field, null or "" takes the default name; a number, array or other type is refused
    // rather than replaced.
    std::string text;
    const auto it = args.find(field);
    if (it != args.end() && it->is_string() && !it->get_ref<const std::string&>().empty())
        text = it->get_ref<const std::string&>();
    else if (it == args.end() || it->is_null() || it->is_string())
        text = default_task_output_name(args, tool, default_extension(tool, args));
    else
        return std::unexpected(fmt::format("{} 必须是字符串。", field));
    // The folder becomes the boundary for the tests below, so its form is settled before it is
    // joined to the root.
    if (!task_output_folder_is_valid(output_folder))
        return std::unexpected(std::string("无法核对本任务产出目录，请重新打开任务。"));
    const auto root = canonical_of(cwd);
    if (!root) return std::unexpected(std::string("工作目录无法解析。"));
    const fs::path folder = *root / fs::path(std::string(output_folder));
    auto plain = check_plain_local_path(text);
    if (!plain) return std::unexpected(plain.error());
    const fs::path given(*plain);
    fs::path target;
    // A bare "x.docx" goes into the output folder, but "分卷/x.docx" has two components and starts
    // at the working folder, so it is refused below. An absolute path must spell the working
    // folder in its canonical form.
    if (given.is_absolute()) target = given;
    else if (std::distance(given.begin(), given.end()) == 1) target = folder / given;
    else target = *root / given;
    // Drops "." steps and doubled separators so that components line up; ".." was refused already.
    target = target.lexically_normal();
    if (!strictly_inside(target, folder))
        return std::unexpected(fmt::format("本任务成果只能新建到 {}/，原件与旧成果保持只读。", output_folder));
    // Every step from the working folder down is a plain folder or not
    // there yet; a link could carry the file anywhere.
    if (!strictly_inside(target, *root)) return std::unexpected(std::string("成果必须放在本任务产出目录。"));
    fs::path partial = *root;
    // Skips as many components as the root has: for /srv/案件 that is three, counting "/", so the
    // walk starts at "产出". Colons or links above that point do not matter.
    for (auto part = std::next(target.begin(), std::distance(root->begin(), root->end())); part != target.end();
         ++part) {
        if (part->string().find(':') != std::string::npos)
            return std::unexpected(std::string("专项成果路径不能使用设备或备用数据流路径。"));
        partial /= *part;
        struct stat st {};
        // lstat looks at the link itself; stat would follow it, and the test for a link could
        // never succeed.
        if (::lstat(partial.c_str(), &st) != 0) {
            // Goes on instead of stopping, because the parts below a missing folder still need the
            // colon test.
            if (errno == ENOENT) continue;
            return std::unexpected(std::string("专项成果路径无法核验。"));
        }
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("专项成果路径不能经过符号链接。"));
    }
    std::string extension = target.extension().string();
    // The extension includes its dot, so "x" yields nothing and "x." yields just "."; both are
    // refused.
    if (extension.size() <= 1) return std::unexpected(std::string("成果路径缺少扩展名。"));
    if (!core::is_valid_utf8(target.string())) return std::unexpected(std::string("成果路径无效。"));
    // The one extension passed is the target's own, lower-cased and without the dot: "X.DOCX"
    // passes "docx".
    auto placed = resolve_session_output_path(target.string(), *root, {core::ascii_lower(extension.substr(1))});
    if (!placed) return std::unexpected(placed.error());
    return placed->string();
}

}  // namespace

bool task_output_folder_is_valid(std::string_view folder) {
    if (folder.size() != kOutputPrefix.size() + 8 || !starts_with(folder, kOutputPrefix)) return false;
    for (char c : folder.substr(kOutputPrefix.size()))
        if (!is_lower_hex(c)) return false;
    return true;
}

std::optional<std::string> filter_task_output_folder(const std::optional<std::string>& folder) {
    if (folder && task_output_folder_is_valid(*folder)) return folder;
    return std::nullopt;
}

std::expected<std::string, std::string> check_plain_local_path(std::string_view text) {
    const auto refused = [] { return std::unexpected(std::string(kNotPlainLocalPath)); };
    if (text.empty() || text.find('\0') != std::string_view::npos) return refused();
    if (text.front() == '~' || text.front() == '@' || starts_with(text, "file:")) return refused();
    // Scans by code point, since spaces such as U+3000 take several bytes. A step of length zero
    // would never advance, hence the break.
    for (std::size_t pos = 0; pos < text.size();) {
        const auto step = core::decode_utf8_at(text, pos);
        if (step.length == 0) break;
        if (step.scalar != U' ' && core::is_unicode_whitespace(step.scalar)) return refused();
        pos += step.length;
    }
    // Compares components, not substrings: "a..b.docx" passes and "a/../b.docx" does not.
    for (const auto& part : std::filesystem::path(text))
        if (part == "..") return std::unexpected(std::string(kPathHasParentStep));
    return std::string(text);
}

// A title replaces either default stem. The extension is joined on before cleaning, so the
// complete name is made safe: title "a/b" for docx_write gives "a_b.docx".
std::string default_task_output_name(const core::Json& args, std::string_view tool, std::string_view extension) {
    std::string stem = tool == "docx_revise" ? "修订稿" : "任务成果";
    if (args.is_object())
        if (const auto title = args.find("title");
            title != args.end() && title->is_string() && !title->get_ref<const std::string&>().empty())
            stem = title->get_ref<const std::string&>();
    return export_names::safe_export_file_name(stem + "." + std::string(extension));
}

std::expected<core::Json, std::string> gate_task_session_arguments(std::string_view tool, const core::Json& args,
                                                                    const fs::path& cwd,
                                                                    std::string_view output_folder,
                                                                    const std::vector<fs::path>& input_roots) {
    const GatedTool* gated = nullptr;
    for (const auto& g : kGatedTools)
        if (g.name == tool) gated = &g;
    if (!gated) return args;
    // Arguments that are not an object count as empty: a required input is then refused as
    // missing, while a writing tool gets its default name.
    core::Json out = args.is_object() ? args : core::Json::object();
    if (!gated->input.empty()) {
        const auto it = out.find(gated->input);
        // Only an export may lack a source; without a non-empty string there, the field stays as
        // it was.
        const bool optional = tool == "export_document";
        const bool present = it != out.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
        if (present || !optional) {
            auto input = gate_input(it == out.end() ? core::Json() : *it, gated->input, cwd, input_roots);
            if (!input) return std::unexpected(input.error());
            out[std::string(gated->input)] = std::move(*input);
        }
    }
    if (!gated->output.empty()) {
        auto output = gate_output(out, tool, gated->output, cwd, output_folder);
        if (!output) return std::unexpected(output.error());
        out[std::string(gated->output)] = std::move(*output);
    }
    return out;
}

std::filesystem::path enforcement_temp_folder(const std::optional<std::filesystem::path>& folder) {
    if (folder) return *folder;
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) temp = "/tmp";
    return temp / "quillmark-enforcement-independent";
}

// The working folder is not in this list and the gate does not add it, so a caller must include it
// among the roots for case files to be readable.
std::vector<std::filesystem::path> task_input_roots(const base::V5Paths* paths) {
    if (!paths) return {};
    return {skills_root(*paths) / "bankruptcy"};
}

}  // namespace qm::independent_pi
