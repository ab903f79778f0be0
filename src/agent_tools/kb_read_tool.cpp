// `read_kb_file`: one knowledge-base entry read by the relative path a
// search returned. The path may not climb out of the base, by "..", by an
// absolute form or by a link; whole files are read up to 5 MiB and never
// when they look binary. An entry marked as a superseded or inactive law
// text is headed by a warning, so no caller hands it to the model as
// current law. No answer names an absolute path.
#include <algorithm>
#include <fstream>

#include "agent_tools/agent_tools.h"
#include "core/utf8.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

constexpr uint64_t kWholeFileCap = 5'242'880;
constexpr std::string_view kWarning = "> [!WARNING]";

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

bool is_warning_line(std::string_view line) { return trim(line).starts_with(kWarning); }

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// Skips blanks, tabs and ideographic spaces.
std::string_view skip_blanks(std::string_view s) {
    while (true) {
        if (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
            s.remove_prefix(1);
        } else if (s.starts_with("\u3000")) {
            s.remove_prefix(3);
        } else {
            return s;
        }
    }
}

std::string collapse_whitespace(std::string_view s) {
    std::string out;
    bool gap = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const auto step = core::decode_utf8_at(s, pos);
        const size_t n = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            gap = !out.empty();
        } else {
            if (gap) out += ' ';
            gap = false;
            out.append(s.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto lines = lines_of(text);
    size_t i = 0;
    while (i < lines.size() && (trim(lines[i]).empty() || is_warning_line(lines[i]))) ++i;
    if (i == lines.size() || trim(lines[i]) != "---") return std::nullopt;
    std::vector<std::string> header;
    for (++i; i < lines.size(); ++i) {
        if (trim(lines[i]) == "---") return header;
        header.emplace_back(lines[i]);
    }
    return std::nullopt;
}

std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key) {
    for (const std::string& line : header) {
        if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.starts_with("\u3000")) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || trim(std::string_view(line).substr(0, colon)) != key) continue;
        std::string_view value = trim(std::string_view(line).substr(colon + 1));
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            value.remove_prefix(1);
            const size_t end = value.find(quote);
            return std::string(trim(value.substr(0, end)));
        }
        for (size_t k = 0; k < value.size(); ++k) {
            if (value[k] == '#' && (k == 0 || value[k - 1] == ' ' || value[k - 1] == '\t')) {
                value = value.substr(0, k);
                break;
            }
        }
        return std::string(trim(value));
    }
    return std::nullopt;
}

bool validity_text_is_inactive(std::string_view text) {
    const std::string_view t = trim(text);
    for (std::string_view mark : {"失效", "废止", "尚未生效", "未生效", "已被修改"}) {
        if (t.find(mark) != std::string_view::npos) return true;
    }
    return false;
}

std::optional<KbEntryValidity> kb_entry_validity(std::string_view text) {
    const auto header = split_front_matter_lines(text);
    std::optional<std::string> note;
    if (header) {
        if (auto v = read_header_value(*header, "superseded_note")) {
            std::string collapsed = collapse_whitespace(*v);
            if (!collapsed.empty() && collapsed != "null" && collapsed != "~") {
                note = std::string(core::prefix_scalars(collapsed, 300));
            }
        }
    }
    for (std::string_view raw : lines_of(text)) {
        if (is_warning_line(raw)) continue;
        const std::string_view line = trim(raw);
        for (std::string_view marker : {"时效性", "sxx", "validity"}) {
            const size_t at = line.find(marker);
            if (at == std::string_view::npos) continue;
            std::string_view after = skip_blanks(line.substr(at + marker.size()));
            size_t colon = 0;
            if (after.starts_with(":")) colon = 1;
            else if (after.starts_with("：")) colon = 3;
            if (colon == 0) continue;
            after.remove_prefix(colon);
            const std::string_view value = trim(after.substr(0, after.find('|')));
            if (validity_text_is_inactive(value)) return KbEntryValidity{KbEntryValidity::Kind::inactive_law, note};
            break;
        }
    }
    if (header) {
        for (std::string_view key : {"sxx", "validity_status", "validity", "时效性"}) {
            auto v = read_header_value(*header, key);
            if (v && v->starts_with("已修改")) return KbEntryValidity{KbEntryValidity::Kind::historical_version, note};
        }
        if (auto v = read_header_value(*header, "historical_research_only")) {
            std::string lower = *v;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            if (lower == "true") return KbEntryValidity{KbEntryValidity::Kind::historical_version, note};
        }
    }
    return std::nullopt;
}

std::expected<std::string, std::string> read_kb_entry_excerpt(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              std::optional<uint64_t> offset,
                                                              std::optional<uint64_t> length) {
    namespace fs = std::filesystem;
    const std::string rel(relative_path);
    std::error_code ec;
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(std::string("KB 路径不存在"));
    std::string forward = rel;
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const bool drive_root = forward.size() >= 3 && std::isalpha(static_cast<unsigned char>(forward[0])) &&
                            forward[1] == ':' && forward[2] == '/';
    bool parent = false;
    for (size_t start = 0; start <= forward.size();) {
        const size_t slash = forward.find('/', start);
        const std::string_view seg = std::string_view(forward).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (seg == "..") parent = true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string escape = "路径越界(疑似攻击):" + rel;
    if (forward.starts_with("/") || drive_root || parent) return std::unexpected(escape);
    const fs::path joined = canonical_root / fs::path(forward);
    (void)fs::status(joined, ec);
    if (ec || !fs::exists(joined)) {
        return std::unexpected("KB 文件不存在:" + rel +
                               "——请原样使用检索结果返回的 relative_path,不要按标题自行拼路径(长文件名落盘时可能被截断)");
    }
    const fs::path file = fs::canonical(joined, ec);
    if (ec) return std::unexpected(escape);
    auto r = canonical_root.begin();
    auto f = file.begin();
    for (; r != canonical_root.end(); ++r, ++f) {
        if (f == file.end() || *r != *f) return std::unexpected(escape);
    }
    const uint64_t size = fs::file_size(file, ec);
    if (ec) return std::unexpected("IO 错误:" + ec.message());
    if (size > kWholeFileCap) {
        return std::unexpected("文件过大(上限 5MB):" + rel + " = " + std::to_string(size) + " bytes");
    }
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::unexpected(std::string("IO 错误:无法打开文件"));
    std::string bytes(size, '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    if (static_cast<uint64_t>(in.gcount()) != size) return std::unexpected(std::string("IO 错误:读取文件失败"));
    if (bytes.substr(0, std::min<size_t>(size, 512)).find('\0') != std::string::npos) {
        return std::unexpected("文件疑似二进制(含 NUL):" + rel);
    }
    if (!core::is_valid_utf8(bytes)) return std::unexpected(std::string("IO 错误:文件不是有效的 UTF-8 文本"));
    const auto validity = kb_entry_validity(bytes);
    const uint64_t total = core::count_scalars(bytes);
    const uint64_t start = std::min<uint64_t>(offset.value_or(0), total);
    const std::string_view head = core::prefix_scalars(bytes, start);
    const std::string excerpt(core::prefix_scalars(std::string_view(bytes).substr(head.size()), length.value_or(10000)));
    if (!validity) return excerpt;
    std::string out(kWarning);
    if (validity->kind == KbEntryValidity::Kind::historical_version) {
        out += " historical_research_only：非现行（历史版本）。该文件是已修改的旧版本或历史研究文本，仅供行为时法 / "
               "历史适用法研究；不得作为现行有效依据，引用前必须核实施行区间和后续修订。";
    } else {
        out += " historical_research_only：该文件标注为失效、废止或尚未生效，仅供历史适用法研究；不得作为现行有效依据，"
               "引用前必须核实施行区间和后续修订。";
    }
    if (validity->superseded_note) out += "\n" + std::string(kWarning) + " 现行版本去向：" + *validity->superseded_note;
    return out + "\n\n" + excerpt;
}

namespace {

class ReadKbFileTool final : public host_tools::HostTool {
public:
    explicit ReadKbFileTool(std::optional<std::filesystem::path> root) : root_(std::move(root)) {}
    std::string name() const override { return "read_kb_file"; }
    std::string description() const override {
        return "按 search_local_kb 返回的知识库相对路径只读正文；Host 会 canonicalize 并拒绝越界路径。";
    }
    Json input_schema() const override {
        return Json{{"additionalProperties", false},
                    {"properties",
                     {{"length", {{"maximum", 30000}, {"minimum", 1}, {"type", "integer"}}},
                      {"offset", {{"minimum", 0}, {"type", "integer"}}},
                      {"relative_path", {{"minLength", 1}, {"type", "string"}}}}},
                    {"required", Json::array({"relative_path"})},
                    {"type", "object"}};
    }
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        const Json* path = arguments.is_object() && arguments.contains("relative_path") ? &arguments["relative_path"] : nullptr;
        if (!path || !path->is_string() || core::is_blank(path->get<std::string>()) ||
            core::count_scalars(path->get<std::string>()) > 2048) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 relative_path"));
        }
        if (!root_) return std::unexpected(HostToolError::internal("本地知识库未启用"));
        auto whole = [&](std::string_view key) -> std::optional<uint64_t> {
            auto it = arguments.find(key);
            if (it == arguments.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
            return it->get<uint64_t>();
        };
        std::optional<uint64_t> length = whole("length");
        if (length) length = std::min<uint64_t>(*length, 30000);
        auto text = read_kb_entry_excerpt(*root_, path->get<std::string>(), whole("offset"), length);
        if (!text) return std::unexpected(HostToolError::knowledge_base(text.error()));
        ToolOutput out;
        out.content = std::move(*text);
        return out;
    }

private:
    std::optional<std::filesystem::path> root_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> read_kb_file_tool(std::optional<std::filesystem::path> kb_root) {
    return std::make_unique<ReadKbFileTool>(std::move(kb_root));
}

}  // namespace qm::agent_tools
