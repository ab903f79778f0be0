/*
 * Renders the guide and the folder manifest for AI tools and installs them, with a marked entry
 * block, below the root of a knowledge base. install_local_kb_ai_entry gets the root from the
 * settings and passes it to write_kb_ai_entry_files, which creates the folders, replaces the guide
 * and the manifest, and then merges the block into AGENTS.md and CLAUDE.md. The functions that
 * produce text touch no files, and file contents are written through replace_whole. The first
 * failing step ends the run with its error text, and whatever was written before it stays.
 */
#include "law/local_kb/guide.h"

#include <sys/stat.h>

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/cache.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Written with "\n" here; every line ends with "\r\n" in the rendered guide.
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

// Fills the path's place in the guide when render_kb_guide gets no root, so that the placeholder
// itself does not show.
constexpr std::string_view kUnbound = "未绑定；请先在设置中选择知识库目录";

// Replacing a file would otherwise lose its permissions, so an existing file's mode is read first
// and passed on. When stat fails, the file gets the default user mode.
std::expected<void, std::string> replace_whole(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    // The mask drops the file type and keeps the permission bits: 0100644 becomes 0644.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : core::user_file_mode();
    if (auto w = core::atomic_replace_file(path, bytes, mode); !w) return std::unexpected(w.error().text());
    return {};
}

// A folder that already exists is no error here. create_directories then returns false with a
// clear error code, which is why only the code is checked and not the result.
std::expected<void, std::string> make_folder(const fs::path& path) {
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec) return std::unexpected(core::IoError::from_errno(ec.value()).text());
    return {};
}

}  // namespace

// Line ends are converted before the root is filled in, so the path goes into the text unchanged.
std::string render_kb_guide(const std::optional<std::string>& root) {
    const std::string with = root.value_or(std::string(kUnbound));
    std::string out;
    // Twice the size covers the worst case of the conversion, a text made only of line breaks.
    out.reserve(kLocalKbGuide.size() * 2);
    for (char c : kLocalKbGuide) {
        if (c == '\n') out += "\r\n";
        else out.push_back(c);
    }
    constexpr std::string_view kPlaceholder = "{{KB_ROOT}}";
    // The search resumes behind the inserted path: a match at 10 with the root "/kb" continues at
    // 13. A root that itself contains the placeholder is therefore inserted once and cannot make
    // the loop endless.
    for (size_t at = out.find(kPlaceholder); at != std::string::npos; at = out.find(kPlaceholder, at + with.size()))
        out.replace(at, kPlaceholder.size(), with);
    return out;
}

// Ends directly at the end marker, without a line break. upsert_ai_kb_entry_block relies on this:
// when it replaces a block, the break after the old marker is still in the file, and a built-in
// one would add a line on every run.
std::string ai_kb_entry_block() {
    return std::string(kAiEntryStart) +
           "\n## QuillMark 法律知识库入口\n\n"
           "在检索、入库、创建目录或治理本知识库前，必须先完整读取 `.quillmark/AI-KB-GUIDE.md` 和 `.quillmark/kb-manifest.json`。\n"
           "两者是当前目录职责、检索顺序、写入位置和高风险操作边界的唯一真相源；如本文其他历史说明与它们冲突，以 `.quillmark/` 下的文件为准。\n" +
           std::string(kAiEntryEnd);
}

// The text is the same for every base: paths are relative and "root" is ".", so no machine path
// gets in. Folder roles are also described in the guide above, and a change to one has to be
// carried over to the other.
std::string kb_manifest_text() {
    auto folder = [](const char* role, bool searchable, const char* mode) {
        return Json{{"role", role}, {"searchable", searchable}, {"write_mode", mode}};
    };
    Json dirs = Json::object();
    dirs["00_ARCHIVE"] = folder("历史备份和回滚材料", false, "archive_only");
    // Described so that tools keep out of it, but not among the folders write_kb_ai_entry_files
    // creates.
    dirs["_inbox"] = folder("不再使用的旧过程目录", false, "forbidden");
    dirs["raw/cases-experience"] = folder("已提炼的办案经验卡片", true, "create_only");
    dirs["raw/companies"] = folder("带查询时间的企业档案", true, "create_only");
    dirs["raw/notes"] = folder("完整法规、案例、文章和其他原始正文", true, "create_only");
    dirs["raw/yuandian-cache"] = folder("元典搜索与详情缓存", true, "quillmark_managed");
    dirs["wiki/sources"] = folder("带真实 raw 回链的单篇导航卡", true, "reviewed_create_only");
    dirs["wiki/topics"] = folder("问题和场景导向的专题导航", true, "reviewed_create_only");
    Json m = Json::object();
    m["directories"] = std::move(dirs);
    m["guide"] = ".quillmark/AI-KB-GUIDE.md";
    m["read_order"] = Json::array({".quillmark/AI-KB-GUIDE.md", ".wiki-schema.md", "purpose.md", "wiki/index.md", "wiki/overview.md"});
    m["requires_explicit_confirmation"] = Json::array({"overwrite", "delete", "move", "batch_rename", "promote_to_wiki"});
    m["root"] = ".";
    m["safe_operations"] =
        Json::array({"inspect", "search", "read", "create_missing_standard_directory", "create_new_l1_raw"});
    m["schema_version"] = 1;
    return core::to_json_text_pretty(m);
}

// Distinguishes three cases: a complete block is replaced where it stands, other text gets the
// block in front, and a missing or blank file becomes the block alone.
std::expected<void, std::string> upsert_ai_kb_entry_block(const fs::path& file) {
    std::string text;
    struct stat st {};
    if (::stat(file.c_str(), &st) == 0) {
        auto read = core::read_file(file);
        if (!read) return std::unexpected(read.error().text());
        // A file in a legacy code page is never replaced by the bare block.
        if (!core::is_valid_utf8(*read)) return std::unexpected(std::string("stream did not contain valid UTF-8"));
        text = std::move(*read);
    } else if (errno != ENOENT) {
        // Only a missing file may go on as empty text. With any other failure, such as EACCES, the
        // file may hold text that could not be read, and going on would replace it with the bare
        // block.
        return std::unexpected(core::IoError::last_os_error().text());
    }
    const std::string block = ai_kb_entry_block();
    const size_t start = text.find(kAiEntryStart);
    const size_t end = text.find(kAiEntryEnd);
    std::string next;
    // Both markers are searched from the start of the text, so the order check is needed before
    // cutting. With a lone or reversed marker the new block goes in front; on the next run its own
    // markers are found first, so that run replaces just this block and blocks do not pile up.
    if (start != std::string::npos && end != std::string::npos && end >= start) {
        next = text.substr(0, start) + block + text.substr(end + kAiEntryEnd.size());
    } else if (!core::is_blank(text)) {
        next = block + "\n\n" + text;
    } else {
        next = block + "\n";
    }
    // A second run over an up-to-date file ends here without writing. The guide and the manifest
    // have no such check and are rewritten each time.
    if (next == text) return {};
    return replace_whole(file, next);
}

Json KbAiEntryResult::to_json() const {
    return Json{{"guide_path", guide_path},
                {"manifest_path", manifest_path},
                {"agents_path", agents_path},
                {"claude_path", claude_path},
                {"instruction", instruction}};
}

std::expected<KbAiEntryResult, std::string> write_kb_ai_entry_files(const fs::path& root) {
    const fs::path hidden = root / ".quillmark";
    if (auto r = make_folder(hidden); !r) return std::unexpected(r.error());
    // Creates the folders the guide sends material to, so that its directions hold even in a base
    // that lacks some of them.
    for (const char* sub : {"raw/notes", "raw/yuandian-cache", "raw/companies", "raw/cases-experience", "wiki/sources",
                            "wiki/topics", "00_ARCHIVE"}) {
        if (auto r = make_folder(root / sub); !r) return std::unexpected(r.error());
    }
    const fs::path guide = hidden / "AI-KB-GUIDE.md";
    const fs::path manifest = hidden / "kb-manifest.json";
    // The guide is UTF-8 text, so bytes of the root that do not fit are replaced in it. The paths
    // in the result are never altered this way; they are checked further down.
    if (auto r = replace_whole(guide, render_kb_guide(core::to_valid_utf8_lossy(root.string()))); !r)
        return std::unexpected(r.error());
    if (auto r = replace_whole(manifest, kb_manifest_text()); !r) return std::unexpected(r.error());
    // Comes after the guide and the manifest because the block tells its reader to open both
    // first. If AGENTS.md fails, CLAUDE.md is not tried.
    for (const char* name : {"AGENTS.md", "CLAUDE.md"}) {
        if (auto r = upsert_ai_kb_entry_block(root / name); !r) return std::unexpected(r.error());
    }
    KbAiEntryResult out;
    // Pairs each result field with the path it reports. The paths go out as JSON strings, so one
    // that is not valid UTF-8 is answered with an error instead of a changed path.
    for (auto [field, path] : {std::pair{&out.guide_path, guide}, std::pair{&out.manifest_path, manifest},
                               std::pair{&out.agents_path, root / "AGENTS.md"}, std::pair{&out.claude_path, root / "CLAUDE.md"}}) {
        if (!core::is_valid_utf8(path.string())) return std::unexpected(std::string("path is not valid UTF-8"));
        *field = path.string();
    }
    // Needs guide_path, so it must follow the loop that fills it.
    out.instruction = "请将知识库目录作为工作区打开，并先完整读取 `" + out.guide_path +
                      "` 与同目录的 `kb-manifest.json`，再按其中规则检索、入库或维护。";
    return out;
}

std::expected<KbAiEntryResult, std::string> install_local_kb_ai_entry() {
    auto legacy = settings::load_settings();
    // Settings that cannot be loaded count as default ones. Without a layout the function returns
    // the request to choose a folder, and write_kb_ai_entry_files is not reached.
    const auto layout = ensure_yuandian_cache_paths(legacy ? *legacy : settings::Settings{});
    if (!layout) return std::unexpected(std::string("本地知识库未启用，请先在设置中选择知识库目录"));
    return write_kb_ai_entry_files(layout->root);
}

}  // namespace qm::local_kb
