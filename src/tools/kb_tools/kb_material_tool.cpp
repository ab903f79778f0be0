// Adding material to the local knowledge base's raw layer: pasted material,
// captured articles as reference-opinion notes, and tidying the loose files
// of the root into raw/notes. Everything written here is level L1, pending
// review; nothing is overwritten and nothing is promoted to the wiki.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tools/kb_tools/kb_edit_tools.h"
#include "tools/kb_tools/kb_web_capture.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "law/local_kb/tidy_scan.h"
#include "law/local_kb/article_page.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/web_fetch.h"

namespace qm::kb_tools {

namespace fs = std::filesystem;
using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// 2 * 1024 * 1024 bytes. The limit counts UTF-8 bytes, not characters, so at three bytes for a
// common Chinese character it is reached after about 699,000 of them.
constexpr size_t kPasteMaxBytes = 2'097'152;

// Creates the file at `relative` below the root through the knowledge
// base's path gate: never outside the root or through a link, never over an
// existing file, and never half written under its name.
core::IoResult<void> create_kb_file(const fs::path& kb_root, std::string_view relative, std::string_view text) {
    // The gate runs first, and a rejected path is reported as an InvalidInput IoError, so callers
    // handle path and write failures through one error type.
    auto path = local_kb::resolve_kb_relative_path(kb_root, relative);
    if (!path) return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidInput, path.error().text()));
    return local_kb::write_new_kb_file(*path, text);
}

// The notes folder, made where missing; a link or file in its place is refused.
core::IoResult<fs::path> notes_folder(const fs::path& kb_root) {
    auto folder = local_kb::resolve_kb_path_canonical(kb_root, "raw/notes");
    if (!folder) return std::unexpected(core::IoError::custom(core::IoErrorKind::InvalidInput, folder.error().text()));
    return std::move(*folder);
}

// The front matter's "key: value" lines (quotes around a value removed);
// empty when the text does not open with "---".
std::vector<std::pair<std::string, std::string>> front_matter(std::string_view text) {
    // Pairs keep file order and duplicates are not merged. Values are copied out, so the result
    // stays usable after the text it was parsed from is gone.
    std::vector<std::pair<std::string, std::string>> out;
    size_t pos = 0;
    auto next_line = [&](std::string& line) {
        if (pos >= text.size()) return false;
        const size_t end = text.find('\n', pos);
        line = std::string(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        // Files with CRLF line ends leave a '\r' before each '\n'. It is cut here so that values
        // and the "---" test are the same for both line styles.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        // A last line without '\n' moves pos to the end of the text, so that line is still
        // returned once and the following call reports false.
        pos = end == std::string_view::npos ? text.size() : end + 1;
        return true;
    };
    std::string line;
    if (!next_line(line) || core::trim_copy(line) != "---") return out;
    while (next_line(line)) {
        if (core::trim_copy(line) == "---") return out;
        const size_t colon = line.find(':');
        if (colon == std::string::npos || line.starts_with(" ")) continue;
        std::string value = core::trim_copy(std::string_view(line).substr(colon + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        out.emplace_back(core::trim_copy(std::string_view(line).substr(0, colon)), std::move(value));
    }
    return {};  // an unclosed block is no front matter
}

// The first match wins when a key occurs twice. The stamping in apply_kb_normalize_plan() puts its
// own lines ahead of a file's older ones, so the stamped value is the one found here.
std::optional<std::string> front_matter_value(const std::vector<std::pair<std::string, std::string>>& fm,
                                              std::string_view key) {
    for (const auto& [k, v] : fm) {
        if (k == key) return v;
    }
    return std::nullopt;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Shared by the preview and the confirmed run, so both lists have the same shape. After a run,
// action reads "moved_and_stamped" in place of the planned one.
Json move_json(const KbNormalizeMove& move) {
    return Json{{"action", move.action}, {"from", move.from}, {"reason", move.reason}, {"to", move.to}};
}

// Any exception from serializing becomes "{}". In a confirmed run the files have already been
// moved by then, so the call still ends with an ordinary output.
std::string compact_or_empty(const Json& value) {
    try {
        return core::to_json_text(value);
    } catch (...) {
        return "{}";
    }
}

// One tool with three routes, chosen in call(): tidying the root, capturing a URL, or saving
// pasted text. The functions that write files take no lock themselves, so each route holds
// kb_write_lock() around them; a new route that writes has to do the same.
class SaveLocalKbMaterialTool final : public host_tools::HostTool {
public:
    explicit SaveLocalKbMaterialTool(KbToolEnv env) : env_(std::move(env)) {}
    std::string name() const override { return "save_local_kb_material"; }
    std::string description() const override {
        return "以 create-only 方式把材料存入本地知识库 raw 层（L1、待复核）：粘贴正文（material_type + title + "
               "content_md）、抓取公开网页（url），或 action=plan_normalize 预览 / 确认整理根目录散落文稿。";
    }
    Json input_schema() const override {
        auto text = [](std::string_view d) { return Json{{"description", std::string(d)}, {"type", "string"}}; };
        Json schema = Json::object();
        // No field is marked as required, because each route needs different ones. paste()
        // enforces material_type, title and content_md itself.
        schema["properties"] = Json{
            {"action", text("plan_normalize：整理根目录")},
            {"confirm", Json{{"description", "用户确认后传 true 执行整理"}, {"type", "boolean"}}},
            {"content_md", text("粘贴的 Markdown 正文（≤2MB）")},
            {"material_type", Json{{"description", "材料类型"},
                                   {"enum", Json::array({"regulation", "case", "article", "note"})},
                                   {"type", "string"}}},
            {"source", text("材料来源")},
            {"title", text("标题")},
            {"url", text("要抓取的公开网页地址")}};
        schema["type"] = "object";
        return schema;
    }
    // The answer covers the tool as a whole, so it is also true for a plan_normalize call that
    // only asks for the preview.
    bool mutates() const override { return true; }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        if (!env_.maintenance_enabled) {
            return std::unexpected(HostToolError::internal(
                "内置 AI 知识库写回未开启；请由用户在「设置 → 数据 → AI 知识库维护」打开「允许 AI 维护知识库」"));
        }
        // capture(), maintenance() and paste() all dereference env_.kb_root without testing it
        // again, so this check has to stay ahead of the dispatch.
        if (!env_.kb_root) return std::unexpected(HostToolError::internal("本地知识库未启用，无法新增 L1 raw 材料"));
        const core::Clock& clock = env_.clock ? *env_.clock : core::system_clock_instance();
        const auto action = arguments.find("action");
        // Only this exact action selects the tidying route. Any other action value is ignored, and
        // the call goes on to url or the pasted text.
        if (action != arguments.end() && action->is_string() && action->get<std::string>() == "plan_normalize") {
            return maintenance(arguments, clock);
        }
        // A url takes precedence: when it is given together with title and content_md, the page is
        // fetched and the pasted fields are not read.
        if (auto url = host_tools::optional_text_arg(arguments, "url")) return capture(*url, context, clock);
        return paste(arguments, clock);
    }

private:
    ToolResult<ToolOutput> capture(std::string_view raw_url, const host_tools::ToolCallContext& context,
                                   const core::Clock& clock) const {
        const std::string url(core::trim_unicode_whitespace(raw_url));
        // check_fetch_url() returns the reason for a refusal, or nothing when the address may be
        // fetched. It is asked before any request goes out.
        if (auto refused = local_kb::check_fetch_url(url)) {
            return std::unexpected(HostToolError::invalid_arguments(*refused));
        }
        // The download and the parsing run before kb_write_lock() is taken, so a slow site does
        // not hold up other writers to the knowledge base.
        auto page = local_kb::fetch_article_html(url, env_.network, context.cancel);
        if (!page) {
            return std::unexpected(HostToolError::internal(
                "抓取失败：" + page.error() +
                "。请改用粘贴全文入库：调用本工具时传 material_type=article、title、content_md（可附 source=原链接），"
                "不要对同一 URL 死循环重试。"));
        }
        const local_kb::WebArticleCapture capture = local_kb::parse_article_page(url, *page);
        // A fetched page need not be an article. Every status but ok ends the call here with
        // advice to stop retrying, so a verification page or a stub never reaches the notes
        // folder.
        switch (capture.status) {
            case local_kb::CaptureStatus::verification_page:
                return std::unexpected(HostToolError::internal(
                    "抓取结果=验证页/环境异常（微信常见）。请停止重试 URL：请用户粘贴全文后，用 material_type=article + title + "
                    "content_md + source=该链接 入库。"));
            case local_kb::CaptureStatus::deleted:
                return std::unexpected(HostToolError::internal(
                    "抓取结果=文章已删除或不可见。请停止重试 URL；若用户仍有备份，请粘贴全文用 material_type=article 入库。"));
            case local_kb::CaptureStatus::too_short:
                return std::unexpected(HostToolError::internal(
                    "抓取结果=正文过短或页面异常。请停止对同一链接死循环；请用户粘贴全文，或换可公开访问的链接后再试。"));
            case local_kb::CaptureStatus::ok:
                break;
        }
        CapturedArticle article;
        article.title = capture.title;
        article.account_name = capture.account_name;
        article.publish_time = capture.publish_time;
        article.canonical_id = capture.canonical_id;
        article.body = capture.text;
        article.content_sha256 = capture.content_sha256;
        article.kind = capture.source_kind == local_kb::CaptureSourceKind::wechat_mp ? ArticleKind::WeChat : ArticleKind::WebPage;
        std::optional<KbNoteFiled> filed;
        {
            // The lock spans both the search for an earlier copy and the creation of the new note.
            // Otherwise two captures of one article under this lock could both find no copy and
            // both file it.
            std::lock_guard lock(kb_write_lock());
            auto result = file_web_article_note(*env_.kb_root, url, article, "", clock);
            if (!result) return std::unexpected(HostToolError::knowledge_base(result.error()));
            filed = std::move(*result);
        }
        // An empty optional is how file_web_article_note() says the article was not marked as
        // fetched. It is not an error there, but the user asked for a note, so it becomes one
        // here.
        if (!filed) return std::unexpected(HostToolError::knowledge_base("参考观点未能入库"));
        ToolOutput out;
        out.content = "✅ 已入库参考观点：" + filed->relative_path + "\n标题：" + article.title +
                      "\n字数：" + std::to_string(filed->body_chars) + "\n去重：" + (filed->reused ? "true" : "false") +
                      "\n状态：wiki_status=pending_review。不得当作现行法规或生效裁判。";
        return out;
    }

    ToolResult<ToolOutput> maintenance(const Json& arguments, const core::Clock& clock) const {
        // A missing confirm counts as false, so a call that leaves it out gets the preview.
        const bool confirm = host_tools::optional_flag_arg(arguments, "confirm").value_or(false);
        Json answer = Json::object();
        if (confirm) {
            std::lock_guard lock(kb_write_lock());
            // The plan is made afresh here rather than carried over from the preview, so files
            // added or removed since then are reflected in what is moved.
            auto result = apply_kb_normalize_plan(*env_.kb_root, clock);
            if (!result) return std::unexpected(HostToolError::knowledge_base(result.error()));
            Json moved = Json::array();
            for (const auto& m : result->moved) moved.push_back(move_json(m));
            answer["_note"] = "已按预览执行移动并盖章为参考观点 L1。人工 wiki 未动。失败项需人工处理。";
            answer["action"] = "plan_normalize";
            answer["confirmed"] = true;
            answer["failed"] = result->failed;
            answer["moved"] = std::move(moved);
            answer["skipped"] = result->skipped;
        } else {
            auto plan = plan_kb_normalize(*env_.kb_root, clock);
            if (!plan) return std::unexpected(HostToolError::knowledge_base(plan.error()));
            Json items = Json::array();
            for (const auto& m : plan->items) items.push_back(move_json(m));
            Json review = Json::array();
            for (const auto& f : plan->law_review) {
                review.push_back(Json{{"issue", f.issue},
                                      {"relative_path", f.relative_path},
                                      {"suggested_action", f.suggested_action},
                                      {"title", f.title}});
            }
            answer["_note"] =
                "这是预览，尚未写盘。用户明确确认后，再用同一工具传 action=plan_normalize 且 confirm=true 执行。"
                "勿在未确认时写盘。法规 law_review 仅报告，本步不自动外核替换。";
            answer["action"] = "plan_normalize";
            answer["confirmed"] = false;
            answer["items"] = std::move(items);
            answer["law_review"] = std::move(review);
            answer["opinion_notes"] = plan->opinion_notes;
            answer["skipped"] = plan->skipped;
            answer["standards_note"] = plan->standards_note;
        }
        return ToolOutput{compact_or_empty(answer), {}, 0, false};
    }

    ToolResult<ToolOutput> paste(const Json& arguments, const core::Clock& clock) const {
        const std::string type = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "material_type")));
        if (type != "regulation" && type != "case" && type != "article" && type != "note") {
            return std::unexpected(HostToolError::invalid_arguments("material_type 不在允许清单"));
        }
        const std::string title = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "title")));
        const std::string content = core::trim_copy(QM_TRY(host_tools::require_text_arg(arguments, "content_md")));
        // The size is measured after trimming, so surrounding blank space does not count towards
        // the limit.
        if (content.size() > kPasteMaxBytes) {
            return std::unexpected(HostToolError::invalid_arguments("content_md 超过 2MB 上限"));
        }
        if (content.find('\0') != std::string::npos) {
            return std::unexpected(HostToolError::invalid_arguments("content_md 疑似二进制内容"));
        }
        // Worked out from the same trimmed content and by the same rule as in
        // save_kb_raw_material(), so the message agrees with the validity_scope written to the
        // file. A change to one condition must be made to both.
        const bool historical = type == "regulation" && is_superseded_kb_note(content);
        const auto source = host_tools::optional_text_arg(arguments, "source");
        std::unique_lock lock(kb_write_lock());
        auto saved = save_kb_raw_material(*env_.kb_root, "raw/notes", type, title, content, source,
                                          core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Auto));
        lock.unlock();
        if (!saved) return std::unexpected(HostToolError::from_io(saved.error()));
        // A repeat is a normal answer, not an error: the caller gets the path of the existing file
        // and nothing is written.
        if (!saved->written) {
            return ToolOutput{"相同正文已存在：" + saved->relative_path + "。未覆盖、未重复写入。", {}, 0, false};
        }
        return ToolOutput{"✅ 已新增 L1 raw 材料：" + saved->relative_path + "\n状态：wiki_status=pending_review" +
                              (historical ? "；validity_scope=historical_research_only，仅供历史适用法研究" : "") +
                              "。未经人工复核不会自动提升为 Wiki 导航页。",
                          {}, 0, false};
    }

    // Held by value for the life of the tool. call() is const and keeps nothing between calls, so
    // a preview leaves no state behind for the confirming call.
    KbToolEnv env_;
};

}  // namespace

// Reads only the front matter, so a mention of repeal in the body has no effect. A non-empty
// superseded_note is enough by itself; for the validity keys the value must contain one of the
// marks. For example "validity: 已修订" gives true, while "validity_scope: current_or_unspecified"
// gives false.
bool is_superseded_kb_note(std::string_view text) {
    const auto fm = front_matter(text);
    for (const auto& [key, value] : fm) {
        if (key == "superseded_note" && !value.empty()) return true;
        if (key == "validity" || key == "validity_scope" || key == "时效性" || key == "validity_status") {
            for (std::string_view mark : {"historical_research_only", "已修改", "已修订", "已修正", "已失效", "失效",
                                          "已废止", "废止", "amended", "historical"}) {
                if (contains(value, mark)) return true;
            }
        }
    }
    return false;
}

// The caller holds the write lock. The file name is built from title and digest, which makes a
// repeated save land on the same path; the same text under another title gets a file of its own.
core::IoResult<KbRawMaterialSaved> save_kb_raw_material(const fs::path& kb_root, std::string_view folder,
                                                        std::string_view material_type, std::string_view title,
                                                        std::string_view content,
                                                        const std::optional<std::string>& source,
                                                        std::string_view created_at,
                                                        const std::optional<std::string>& digest_text) {
    // digest_text lets a caller choose what identifies the material. It affects only the file
    // name: the content_sha256 line below is always taken from content, so the two hashes can
    // differ.
    const std::string digest = core::sha256_hex(digest_text ? std::string_view(*digest_text) : content);
    const std::string relative =
        std::string(folder) + "/" + kb_file_stem_from_title(title) + "_" + digest.substr(0, 12) + ".md";
    const fs::path path = kb_root / relative;
    std::error_code ec;
    // symlink_status() looks at the name itself, so even a link with no target counts as taken.
    // Testing here turns a repeat into written = false, where create_kb_file() would report an
    // error.
    if (fs::exists(fs::symlink_status(path, ec))) return KbRawMaterialSaved{relative, false};
    const bool historical = material_type == "regulation" && is_superseded_kb_note(content);
    // The new block comes first, and front matter pasted with the content ends up below the
    // heading. A later read of the file therefore sees only this block, which is why a superseded
    // regulation must have its state carried over into validity_scope.
    std::string text = "---\nkb_level: L1\nwiki_status: pending_review\nmaterial_type: " + json_quote(material_type) +
                       "\nvalidity_scope: " + (historical ? "historical_research_only" : "current_or_unspecified") +
                       "\ntitle: " + json_quote(title) + "\nsource: " + json_quote(source ? *source : "用户提供或本轮外部检索") +
                       "\ncreated_at: " + json_quote(created_at) + "\ncontent_sha256: " +
                       json_quote(core::sha256_hex(content)) + "\n---\n\n# " + core::trim_copy(title) + "\n\n" +
                       core::trim_copy(content) + "\n";
    QM_TRY(create_kb_file(kb_root, relative, text));
    return KbRawMaterialSaved{relative, true};
}

std::expected<KbNormalizePlan, std::string> plan_kb_normalize(const fs::path& kb_root, const core::Clock& clock) {
    auto scanned = local_kb::scan_kb_tidy_plan(kb_root, clock);
    if (!scanned) return std::unexpected(scanned.error().text());
    return std::move(*scanned);
}

// The caller holds the write lock. A file that is missing or whose target is taken is listed in
// failed and the run goes on; a read, encoding, write or remove error ends it. Files moved before
// that stay moved, and a new run plans from what is left.
std::expected<KbNormalizeResult, std::string> apply_kb_normalize_plan(const fs::path& kb_root,
                                                                      const core::Clock& clock) {
    auto plan = plan_kb_normalize(kb_root, clock);
    if (!plan) return std::unexpected(plan.error());
    auto io_text = [](const core::IoError& e) { return "IO 错误:" + e.text(); };
    // Called for its effect: the folder must exist before the first file is created in it. The
    // returned path is not needed, since the targets come from the plan.
    if (auto made = notes_folder(kb_root); !made) return std::unexpected(io_text(made.error()));
    const std::string stamp = core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Auto);
    KbNormalizeResult result;
    result.skipped = plan->skipped;
    for (const auto& move : plan->items) {
        const fs::path from = kb_root / move.from;
        const fs::path to = kb_root / move.to;
        std::error_code ec;
        // A link is never followed out of the root: it counts as missing.
        if (!fs::is_regular_file(fs::symlink_status(from, ec))) {
            result.failed.push_back(move.from + ": missing");
            continue;
        }
        // create_kb_file() would refuse a taken name as well, but its error ends the run. Testing
        // first lets the remaining files still be moved.
        if (fs::exists(fs::symlink_status(to, ec))) {
            result.failed.push_back(move.from + ": target exists");
            continue;
        }
        auto read = core::read_file(from);
        if (!read) return std::unexpected(io_text(read.error()));
        if (!core::is_valid_utf8(*read)) return std::unexpected("IO 错误:" + move.from + " 不是有效的 UTF-8 文本");
        const std::string& text = *read;
        std::string stamped;
        const size_t start = text.find_first_not_of(" \t\r\n");
        // A file that already carries both marks is moved unchanged, so its front matter is not
        // stamped a second time.
        if (contains(text, "source_label: 参考观点") && contains(text, "kb_level: L1")) {
            stamped = text;
        } else if (start != std::string::npos && std::string_view(text).substr(start).starts_with("---")) {
            // The stamp is merged into the existing block: the old opening "---" is dropped and
            // the new lines go in front. "---\ntitle: A\n---" becomes one block with the four
            // stamped lines, an empty line and then title. front_matter() skips the empty line,
            // having no colon.
            stamped = "---\nsource_label: 参考观点\nkb_level: L1\nwiki_status: pending_review\ningest_source: "
                      "normalize_root\n" +
                      text.substr(start + 3);
        } else {
            // Plain text gets a whole new block. The hash covers the text as it was before the
            // header was added, and file_web_article_note() compares this same key when it looks
            // for an earlier copy.
            stamped = "---\ntype: Raw Legal Material\nmaterial_kind: article\nsource_label: 参考观点\nkb_level: L1\n"
                      "wiki_status: pending_review\ningest_source: normalize_root\nurl: \"\"\ncanonical_id: \"\"\n"
                      "account_name: \"\"\npublish_time: \"\"\ncontent_sha256: " +
                      core::sha256_hex(text) + "\nfetched_at: " + stamp + "\n---\n\n" + text;
        }
        if (auto written = create_kb_file(kb_root, move.to, stamped); !written) return std::unexpected(io_text(written.error()));
        // The source is removed only after the stamped copy has been created. An interruption
        // between the two steps leaves the text in both places rather than in neither.
        fs::remove(from, ec);
        if (ec) return std::unexpected(io_text(core::IoError::from_errno(ec.value())));
        result.moved.push_back({.from = move.from, .to = move.to, .reason = move.reason, .action = "moved_and_stamped"});
    }
    return result;
}

// Three outcomes: an error text, an empty optional for an article not marked as fetched, or the
// filed note. With reused = true the path is that of the earlier note, while the character count
// still comes from the body passed in. The caller holds the write lock.
std::expected<std::optional<KbNoteFiled>, std::string> file_web_article_note(const fs::path& kb_root,
                                                                             std::string_view url,
                                                                             const CapturedArticle& article,
                                                                             std::string_view author,
                                                                             const core::Clock& clock) {
    if (!article.fetched_ok) return std::optional<KbNoteFiled>{};
    auto made = notes_folder(kb_root);
    if (!made) return std::unexpected("IO 错误:" + made.error().text());
    const fs::path notes = *made;
    const size_t chars = core::count_scalars(article.body);
    // An earlier copy of the same article is reused.
    std::error_code ec;
    // Looks only at regular .md files directly in the folder; links and subfolders are passed
    // over.
    for (fs::directory_iterator it(notes, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".md" || !fs::is_regular_file(fs::symlink_status(it->path(), ec))) continue;
        // Front matter stands at the top, so 8192 bytes are read instead of the whole note. A
        // block that does not close within them counts as none, and an unreadable file gives an
        // empty text; neither can match.
        const auto fm = front_matter(core::read_file_prefix(it->path(), 8192).value_or(""));
        // An article without a hash must not match: a note whose content_sha256 is empty would
        // otherwise pass for its copy.
        if (!article.content_sha256.empty() &&
            front_matter_value(fm, "content_sha256") == std::optional<std::string>(article.content_sha256)) {
            return std::optional<KbNoteFiled>{
                KbNoteFiled{it->path(), "raw/notes/" + it->path().filename().string(), chars, true}};
        }
    }
    const std::string prefix = article.kind == ArticleKind::ResearchNote ? "[研究笔记] " : "[参考文章] ";
    std::string name = prefix + kb_file_stem_from_title(article.title);
    // By now no note with the same hash was found, so a taken name means another text under the
    // same title. Twelve digits of the body's hash tell them apart: "[参考文章] X.md" is followed by
    // "[参考文章] X_" plus the digits and ".md". If that name is taken too, create_kb_file() refuses
    // it and the error is returned.
    if (fs::exists(fs::symlink_status(notes / (name + ".md"), ec))) {
        name += "_" + core::sha256_hex(article.body).substr(0, 12);
    }
    name += ".md";
    local_kb::WebArticleCapture note;
    note.title = article.title;
    note.account_name = article.account_name;
    note.publish_time = article.publish_time;
    note.canonical_id = article.canonical_id;
    note.text = article.body;
    note.content_sha256 = article.content_sha256;
    // There is no default case, so a new ArticleKind needs its own line here; without one,
    // source_kind would keep its initial value.
    switch (article.kind) {
        case ArticleKind::WeChat: note.source_kind = local_kb::CaptureSourceKind::wechat_mp; break;
        case ArticleKind::WebPage: note.source_kind = local_kb::CaptureSourceKind::web_fetch; break;
        case ArticleKind::Pasted: note.source_kind = local_kb::CaptureSourceKind::pasted; break;
        case ArticleKind::ResearchNote: note.source_kind = local_kb::CaptureSourceKind::research_note; break;
    }
    const std::string text = local_kb::render_web_article_note(
        url, note, author, core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Seconds));
    if (auto written = create_kb_file(kb_root, "raw/notes/" + name, text); !written) {
        return std::unexpected("IO 错误:" + written.error().text());
    }
    return std::optional<KbNoteFiled>{KbNoteFiled{notes / name, "raw/notes/" + name, chars, false}};
}

// The class is local to this source file, so this function is how other code obtains the tool,
// seen only as a HostTool. The tool keeps its own copy of env.
std::unique_ptr<host_tools::HostTool> save_local_kb_material_tool(const KbToolEnv& env) {
    return std::make_unique<SaveLocalKbMaterialTool>(env);
}

}  // namespace qm::kb_tools
