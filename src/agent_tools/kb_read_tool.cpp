// `read_kb_file`: one knowledge-base entry read by the relative path a
// search returned. The path may not climb out of the base, by "..", by an
// absolute form or by a link; whole files are read up to 5 MiB and never
// when they look binary. An entry marked as a superseded or inactive law
// text is headed by a warning, so no caller hands it to the model as
// current law. No answer names an absolute path.
#include <algorithm>
#include <fstream>

#include "agent_tools/kb_read_tool.h"
#include "core/utf8.h"
#include "yuandian/yuandian.h"

namespace qm::agent_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

constexpr uint64_t kWholeFileCap = 5'242'880;
// Used in both directions: it opens the warnings put above an excerpt, and is_warning_line looks
// for it. If it changes, lines already written with the old marker are no longer skipped when an
// entry is parsed.
constexpr std::string_view kWarning = "> [!WARNING]";

std::string_view trim(std::string_view s) { return core::trim_unicode_whitespace(s); }

bool is_warning_line(std::string_view line) { return trim(line).starts_with(kWarning); }

// The views point into `text`, which must outlive them. The loop runs while start <= size, so the
// piece after a final line break counts too: "a\r\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line.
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

// A run of white space is only remembered, and written as one space when another character
// follows. Leading and trailing runs therefore vanish: "  a \n b " becomes "a b".
std::string collapse_whitespace(std::string_view s) {
    std::string out;
    bool gap = false;
    size_t pos = 0;
    while (pos < s.size()) {
        const auto step = core::decode_utf8_at(s, pos);
        // A decode that reports length 0 still moves on by one byte, or the loop would never end.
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

// The lines are copied, so the result may outlive `text`. An opening marker directly followed by
// the closing one gives an empty list, which differs from having no header at all.
std::optional<std::vector<std::string>> split_front_matter_lines(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    const auto lines = lines_of(text);
    // Blank lines and warning lines may stand above the opening marker, so an entry that begins
    // with a warning still has its header found. Any other text there means no header.
    size_t i = 0;
    while (i < lines.size() && (trim(lines[i]).empty() || is_warning_line(lines[i]))) ++i;
    if (i == lines.size() || trim(lines[i]) != "---") return std::nullopt;
    std::vector<std::string> header;
    for (++i; i < lines.size(); ++i) {
        if (trim(lines[i]) == "---") return header;
        header.emplace_back(lines[i]);
    }
    // An opening marker without a closing one counts as no header, so a body that merely begins
    // with a rule line is not read as header fields.
    return std::nullopt;
}

// The first line whose text before the colon equals `key` exactly decides. A key without a value
// gives an empty string, not none, so callers have to allow for both.
std::optional<std::string> read_header_value(const std::vector<std::string>& header, std::string_view key) {
    for (const std::string& line : header) {
        // Indented lines belong to a nested value, so a nested key cannot answer for a top-level
        // one of the same name.
        if (line.empty() || line.front() == ' ' || line.front() == '\t' || line.starts_with("\u3000")) continue;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || trim(std::string_view(line).substr(0, colon)) != key) continue;
        std::string_view value = trim(std::string_view(line).substr(colon + 1));
        if (!value.empty() && (value.front() == '"' || value.front() == '\'')) {
            const char quote = value.front();
            value.remove_prefix(1);
            // A '#' inside quotes is part of the value: "a # b" in quotes followed by # c gives a
            // # b. When the closing quote is lacking, find returns npos and the whole rest is
            // kept.
            const size_t end = value.find(quote);
            return std::string(trim(value.substr(0, end)));
        }
        for (size_t k = 0; k < value.size(); ++k) {
            // Outside quotes a '#' opens a comment only at the start or after a blank, so "a#b #
            // c" gives "a#b", and a value that is nothing but a comment becomes empty.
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

// The inactive marks are looked for first, in header and body lines alike, and the header's signs
// of an older version afterwards, so an entry with both is reported as inactive_law. The note goes
// along with either kind, but a note alone gives no result.
std::optional<KbEntryValidity> kb_entry_validity(std::string_view text) {
    const auto header = split_front_matter_lines(text);
    std::optional<std::string> note;
    if (header) {
        if (auto v = read_header_value(*header, "superseded_note")) {
            std::string collapsed = collapse_whitespace(*v);
            // "null" and "~" are YAML's ways to write an empty value, so they must not show up as
            // the place of a current version.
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
            // For "时效性 ：已失效 | 发布：2001" the blank is skipped, the full-width colon (three bytes)
            // matched and the value cut at the bar, which leaves "已失效".
            std::string_view after = skip_blanks(line.substr(at + marker.size()));
            size_t colon = 0;
            if (after.starts_with(":")) colon = 1;
            else if (after.starts_with("：")) colon = 3;
            // Without a colon right after it the marker is just a word in a sentence or part of a
            // longer key, as "validity" is in "validity_status: x", and the next marker is tried.
            if (colon == 0) continue;
            after.remove_prefix(colon);
            const std::string_view value = trim(after.substr(0, after.find('|')));
            if (validity_text_is_inactive(value)) return KbEntryValidity{KbEntryValidity::Kind::inactive_law, note};
            // The first marker with a colon settles this line; an active value here does not end
            // the scan of later lines.
            break;
        }
    }
    if (header) {
        // "已修改" is not among the inactive marks, which hold "已被修改" instead, so it is tested here.
        // The keys are asked in turn, and one with another value does not stop the search.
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

// The path is checked twice: as text before it is joined to the root, and again after links are
// resolved. The validity is read from the whole file before the window is cut, so a request for a
// middle part still gets the warning.
std::expected<std::string, std::string> read_kb_entry_excerpt(const std::filesystem::path& root,
                                                              std::string_view relative_path,
                                                              std::optional<uint64_t> offset,
                                                              std::optional<uint64_t> length) {
    namespace fs = std::filesystem;
    const std::string rel(relative_path);
    std::error_code ec;
    // The root is resolved too, so that one reached through a link still matches the resolved file
    // path later on.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(std::string("KB 路径不存在"));
    std::string forward = rel;
    // With one kind of separator the segment test below also catches a backslash after "..".
    std::replace(forward.begin(), forward.end(), '\\', '/');
    const bool drive_root = forward.size() >= 3 && std::isalpha(static_cast<unsigned char>(forward[0])) &&
                            forward[1] == ':' && forward[2] == '/';
    bool parent = false;
    for (size_t start = 0; start <= forward.size();) {
        const size_t slash = forward.find('/', start);
        const std::string_view seg = std::string_view(forward).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Whole segments are compared, so "a..b/c.md" passes while "a/../b.md" is refused, even
        // though it would end up inside the base.
        if (seg == "..") parent = true;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    const std::string escape = "路径越界(疑似攻击):" + rel;
    if (forward.starts_with("/") || drive_root || parent) return std::unexpected(escape);
    // Joining with an absolute right-hand path would discard the root, so the refusal above has to
    // come first.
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
    // Comparing path elements rather than characters keeps "/kb-old/x" out of "/kb", which a plain
    // string prefix would let through. A file path that ends before the root does is refused as
    // well.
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
    // If the file shrank since its size was taken, the read comes up short and is refused;
    // otherwise the tail of the buffer would be NUL bytes passed off as text.
    if (static_cast<uint64_t>(in.gcount()) != size) return std::unexpected(std::string("IO 错误:读取文件失败"));
    if (bytes.substr(0, std::min<size_t>(size, 512)).find('\0') != std::string::npos) {
        return std::unexpected("文件疑似二进制(含 NUL):" + rel);
    }
    // The counting and cutting in characters below presupposes well-formed UTF-8.
    if (!core::is_valid_utf8(bytes)) return std::unexpected(std::string("IO 错误:文件不是有效的 UTF-8 文本"));
    const auto validity = kb_entry_validity(bytes);
    const uint64_t total = core::count_scalars(bytes);
    // An offset past the end gives an empty excerpt instead of an error: with 500 characters and
    // offset 900, start is 500.
    const uint64_t start = std::min<uint64_t>(offset.value_or(0), total);
    const std::string_view head = core::prefix_scalars(bytes, start);
    // The size of `head` turns the character offset into a byte offset: for "法规abc" and offset 2,
    // head is 6 bytes and the excerpt starts at "abc".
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
    // The note had its line breaks collapsed to spaces in kb_entry_validity, so it cannot spill
    // out of this one warning line.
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
        // Arguments are tested before the root, so a bad path is reported as such even when no
        // base is bound. The limit of 2048 counts characters, not bytes.
        if (!path || !path->is_string() || core::is_blank(path->get<std::string>()) ||
            core::count_scalars(path->get<std::string>()) > 2048) {
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 relative_path"));
        }
        if (!root_) return std::unexpected(HostToolError::internal("本地知识库未启用"));
        // A missing, negative or non-integer number becomes none, so the defaults apply (offset 0,
        // length 10,000) and the call does not fail.
        auto whole = [&](std::string_view key) -> std::optional<uint64_t> {
            auto it = arguments.find(key);
            if (it == arguments.end() || !it->is_number_integer() || it->get<int64_t>() < 0) return std::nullopt;
            return it->get<uint64_t>();
        };
        std::optional<uint64_t> length = whole("length");
        // A larger length is lowered, not refused: 50,000 becomes 30,000.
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

namespace qm::agent_tools {

namespace {

// The guide the agent reads before it searches or maintains the base; its
// path line never shows the real folder.
constexpr std::string_view kLocalKbGuide = R"(# QuillMark 本地法律知识库：检索与维护说明

当前知识库路径：`{{KB_ROOT}}`

> 本知识库不是任意 Markdown 一律同等检索的文件夹。QuillMark 按材料层级和目录职责选择不同检索方式。

## 检索顺序

1. 精确目录查找：已知法规名、条号、案号、企业名称或统一社会信用代码时，先按文件名和结构化字段精确定位。
2. Wiki 导航层：先看 `wiki/topics/` 专题页和 `wiki/sources/` 来源卡，再顺着 `source_path` 回到 raw 原文。来源卡里只有层级为「条文」「司法文件」且法条已核的句子可作依据，引用前回法条库取原文对照。检索回执带 `reference_only` 的不得当依据，带 `source_changed` 的是原文已变，先看原文。
3. Raw 关键词层：在全文里做中文 BM25、标题、法规名和条号检索。
4. 外部数据源：本地各层都查过仍不够时才外查；付费外查不设固定上限，但每次外查前都必须真实跑过本地层。
5. 回写：外查得到的完整详情回写到 L1 raw，不得冒充已审核的 wiki 页面。
6. 参考观点：公众号和网页文章可以检索，但不得当作现行有效法规或生效裁判；一份案件分析最多在附录里引用三篇。

## 目录与检索方式

| 目录 | 内容 | 用法 |
|---|---|---|
| `raw/notes/` | 法规、案例、文章全文和清洗后的 OCR 文本 | 关键词检索；法规按条切分，其他材料按均衡段落切分 |
| `raw/yuandian-cache/` | 元典检索与详情缓存 | 同样参数先命中缓存 |
| `wiki/sources/` | 经整理的单份材料来源卡 | 必须通过 `source_path` 链回真实 raw |
| `wiki/topics/`、`wiki/index.md` | 问题、场景和专题导航 | 人和 AI 的首选入口 |
| `raw/companies/` | 企业档案（含查询时间和结构化字段） | 按企业名称或信用代码查 |
| `raw/cases-experience/` | 办案经验卡 | 结案沉淀后检索 |
| `00_ARCHIVE/`、`_inbox/` | 历史、迁移回滚和工作文件 | 不参与检索 |
| `00_ARCHIVE/已删除/` | 律师移入「最近删除」的条目（按删除批次保留相对路径），以及 AI 删除、覆盖时留下的旧版本 | 不参与检索；只能在应用里恢复，从不自动清理 |
| `00_ARCHIVE/改前/<原父目录>/` | 律师修改研究笔记或卡片前的自动备份，按原所在目录存放，每个文件保留最近 5 份 | 不参与检索；由应用生成和清理 |

## 新材料应该放哪里

- 法规、案例等全文放 `raw/notes/`，写明标题、来源、日期、版本或时效性和全文。
- 公众号和网页文章存为 `raw/notes/[参考文章] 标题_id.md`，`material_kind` 为 `wechat_mp_opinion` 或 `web_article`，并写 `source_label: 参考观点`；只作 L1。
- 元典自动回写进 `raw/yuandian-cache/`；法规全文提升到 `raw/notes/` 时写 `kb_level: L1` 和 `wiki_status: pending_review`。
- 企业材料放 `raw/companies/`，写明查询对象、时间、来源和关键字段。
- 办案经验只通过结案沉淀写入 `raw/cases-experience/`。
- Wiki 来源卡只在审核后建立，专题页只为成簇的材料建立。
- 日志、笔记草稿、备份、报错页、结果列表和空壳一律不作为材料。

## 给 AI 的维护边界

- 先确认知识库路径和材料层级；结论必须回到真实 raw。
- 新材料保持 L1，不自称 L2 或 L3，不批量生成空卡；提升只通过 `promote_kb_wiki`，且必须有真实 raw 来源。
- 自 2026-08-11 起，内置 AI 可以在知识库根目录内写入、覆盖、移动、删除和提升（`write_kb_file`、`move_kb_file`、`delete_kb_file`、`promote_kb_wiki`）。覆盖前先读回原文；删除和被覆盖的内容移入 `00_ARCHIVE/已删除/`；批量去重、迁移或删除前一律先取得用户确认；人工整理的页面除非用户要求，不要改动；`00_ARCHIVE/` 里的东西不能再删、移或覆盖。
- `wiki_status` 只有三个值：`pending_review`、`carded`、`skipped`（律师标为不整理，既不算待整理，也不会被自动整理）。
- `issue_topics` 是单行 JSON 字符串数组，最多 8 个、每个不超过 20 字；可在应用里编辑，只改这一行。
- 旧知识库的一键整理先用 `plan_normalize` 预览，确认后才写入。
- 目录之外一律不可触碰：绝对路径、`..`、软链接逃逸会被直接拒绝。
- 有价值但缺失的材料：外查取回、回写 raw，并标记待 wiki 审核。

## 一键整理标准（Agent）

1. 只动知识库根目录内；批量移动须经确认；不自动提升为 wiki。
2. 根目录散落的 `.md` 文件移到 `raw/notes/[参考文章]…`，写 `source_label: 参考观点`，层级 L1。
3. 公众号、网页和案例参考材料只需保持可追溯，永远不是现行法源。
4. 法规按公布和修订日期区分版本；已失效、已废止和尚未生效的文本标 `historical_research_only`。
5. 增量外查：没有时效性元数据、或 `law_checked_at` 超过 30 天的法规进入核查队列；只有元典或[国家法律法规数据库](https://flk.npc.gov.cn)显示有更新时才替换。
6. 地方性法规需要全文加清楚的时效性标注，才能供卷宗台分析引用。

## 外部 AI 怎么读取

- 知识库设置页有「生成或更新 AI 入口」按钮：生成 `.quillmark/AI-KB-GUIDE.md` 和 `.quillmark/kb-manifest.json`，并在根目录的 `AGENTS.md` 和 `CLAUDE.md` 里安装一段可重复更新的指引。
- 能访问本机文件的 AI 工具（如 Codex、Claude Code、WorkBuddy）把知识库根目录作为工作区打开，或使用设置页复制的路径说明。
- 知识库不是公开链接，也不会上传；没有文件系统权限的网页聊天读不到它。
- 内置 AI 通过 `get_local_kb_guide` 读取同一份说明；它的写入能力受设置开关「AI 知识库维护」控制（自 2026-08-11 起默认开启），并且只限于知识库根目录。
)";

// Holds a flag instead of the folder, so its answer has no real path to show.
class LocalKbGuideTool final : public host_tools::HostTool {
public:
    explicit LocalKbGuideTool(bool bound) : bound_(bound) {}
    std::string name() const override { return "get_local_kb_guide"; }
    std::string description() const override { return "读取本地知识库目录职责、检索顺序和治理边界；只读且不暴露本机绝对路径。"; }
    core::Json input_schema() const override { return core::Json{{"additionalProperties", false}, {"type", "object"}}; }
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json&, const host_tools::ToolCallContext&) const override {
        host_tools::ToolOutput out;
        out.content = render_local_kb_guide(bound_ ? std::optional<std::string>("已绑定；实际路径由 Host 管理，不向模型公开")
                                                   : std::nullopt);
        return out;
    }

private:
    bool bound_;
};

}  // namespace

std::string render_local_kb_guide(const std::optional<std::string>& path_line) {
    // Whatever is passed goes into the guide unchanged, so keeping the real folder out is up to
    // the caller; LocalKbGuideTool passes a fixed sentence.
    const std::string with = path_line.value_or("未绑定；请先在设置中选择知识库目录");
    std::string out(kLocalKbGuide);
    constexpr std::string_view kPlaceholder = "{{KB_ROOT}}";
    // The search goes on behind the inserted text, so a `path_line` that itself contains the
    // placeholder cannot make the loop run forever.
    for (size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + with.size())) {
        out.replace(at, kPlaceholder.size(), with);
    }
    return out;
}

std::unique_ptr<host_tools::HostTool> local_kb_guide_tool(bool kb_bound) {
    return std::make_unique<LocalKbGuideTool>(kb_bound);
}

std::optional<KbLocation> kb_location(const std::optional<std::filesystem::path>& kb_root) {
    if (!kb_root) return std::nullopt;
    return KbLocation{*kb_root, yuandian::legal_data_cache_layout(*kb_root).cache_dir};
}

// `location` decides both the reader's root and the guide's flag, so the two tools agree on
// whether a base is bound.
host_tools::ToolSet local_kb_tools(const std::optional<KbLocation>& location) {
    host_tools::ToolSet tools;
    tools.push_back(read_kb_file_tool(location ? std::optional<std::filesystem::path>(location->root) : std::nullopt));
    tools.push_back(local_kb_guide_tool(location.has_value()));
    return tools;
}

}  // namespace qm::agent_tools
