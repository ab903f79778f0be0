/*
 * Turns Markdown, or the text pulled out of a source file, into PDF or HTML bytes, writes them to
 * disk and answers with a sentence describing the result. export_document drives three stages in
 * order: read_request checks the arguments and loads the body, render picks a layout and produces
 * the bytes, and publishing puts them under a free name. Failures in the helpers travel up as
 * std::expected text, and export_document turns them into one prefixed tool error. Because folder
 * creation and writing come last, a refused request or failed render reaches neither.
 */
#include "casework/office_tools/export_document.h"

#include <fmt/format.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "documents/export/export.h"
#include "documents/export_design/html_writer.h"
#include "documents/export_design/identity.h"
#include "documents/export_design/slide_deck.h"
#include "documents/export_design/typst_writer.h"
#include "documents/export_pdf/markdown_pdf.h"
#include "documents/export_pdf/typst_compile.h"
#include "documents/export_templates/learned_docx.h"
#include "case/extraction/extraction.h"
#include "models/host_tools/tool_arm.h"
#include "casework/office_tools/docx_write.h"
#include "casework/office_tools/output_files.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolOutcome;

namespace {

// Counted in Unicode scalars, not bytes: 200000 Chinese characters pass although they take about
// 600000 bytes in UTF-8. It binds pasted Markdown and file text alike.
constexpr std::size_t kMaxBodyChars = 200000;
constexpr std::size_t kMaxTitleChars = 200;
// 20971520 bytes. A file of exactly this size is accepted, since the check refuses only what is
// larger.
constexpr std::uintmax_t kMaxSourceBytes = 20ull * 1024 * 1024;

// Both deck kinds produce an .html file, so code that chooses an extension tests only for pdf and
// treats the rest as html.
enum class Format { pdf, html, deck, deck_ai };

// What render works from once the arguments have passed. An unset template_reference means the
// built-in layout, and source_label is set only when the body came from source_path, which is what
// later adds the text-only note to the answer.
struct ExportDocumentRequest {
    fs::path target;
    std::string title, body;
    std::optional<std::string> template_reference;
    std::optional<std::string> source_label;  // "文本" or "Word 文字"
    Format format = Format::pdf;
};

// Checks run from cheap to costly: path form, file type, size, then content by extension. label is
// written only just before a successful return, so a caller must not read it after an error.
std::expected<std::string, std::string> read_source(const fs::path& path, std::string& label) {
    if (!path.is_absolute()) return std::unexpected(std::string("source_path 必须是绝对路径"));
    std::error_code ec;
    // symlink_status does not follow links, so a symbolic link is reported as a link and fails the
    // regular-file test below, even when it points at a good document.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return std::unexpected(std::string("source_path 文件不存在或不可读"));
    if (!fs::is_regular_file(status)) return std::unexpected(std::string("source_path 必须是普通文件"));
    // Measured before anything is read, so an oversized file is turned away without being loaded
    // into memory.
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(std::string("source_path 文件不存在或不可读"));
    if (size > kMaxSourceBytes)
        return std::unexpected(fmt::format("source_path 文件过大（{:.1f} MB），超过 {} MB 上限",
                                           static_cast<double>(size) / (1024.0 * 1024.0), kMaxSourceBytes / (1024 * 1024)));
    // Lowercased so that .DOCX or .Md is recognised too.
    const std::string ext = core::ascii_lower(path.extension().string());
    if (ext == ".md" || ext == ".markdown" || ext == ".txt") {
        std::ifstream in(path, std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // A stream that failed to open has its fail bit set and is neither good nor at end of
        // file, so this is where an unreadable file is caught; the iterators above would simply
        // yield an empty string.
        if (!in.good() && !in.eof()) return std::unexpected(std::string("source_path 文件不存在或不可读"));
        if (!core::is_valid_utf8(text)) return std::unexpected(std::string("source_path 不是 UTF-8 文本"));
        label = "文本";
        return text;
    }
    if (ext == ".docx") {
        if (!core::is_valid_utf8(path.string())) return std::unexpected(std::string("source_path 路径无效"));
        auto read = extraction::extract_docx_text(path);
        if (!read) return std::unexpected(read.error());
        // Partial text is refused rather than exported, because the user could not tell from the
        // finished document that something had dropped out.
        if (read->incomplete_body)
            return std::unexpected(std::string(
                "这份 Word 的结构无法完整读出（含文本框 / 特殊结构），转出来会缺内容；请让用户在 Word 里「另存为 PDF」"));
        if (core::is_blank(read->body_text))
            return std::unexpected(std::string("这份 Word 读不出文字（可能是纯图片文档）；请让用户在 Word 里「另存为 PDF」"));
        label = "Word 文字";
        return std::move(read->body_text);
    }
    return std::unexpected(std::string("source_path 只支持 .docx / .md / .markdown / .txt"));
}

// The order matters: the format decides which extension the target may have, and the resolved
// target supplies the fallback title. Only the source file is read here; the body limit applies
// after loading, whichever way the body came.
std::expected<ExportDocumentRequest, std::string> read_request(const core::Json& args, const fs::path& cwd) {
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return std::unexpected(path.error());
    ExportDocumentRequest r;
    if (auto format = independent_pi::trimmed_str_arg(args, "format")) {
        if (*format == "pdf") r.format = Format::pdf;
        else if (*format == "html") r.format = Format::html;
        else if (*format == "deck") r.format = Format::deck;
        else if (*format == "deck_ai") r.format = Format::deck_ai;
        else return std::unexpected(fmt::format("没有格式「{}」；可选 pdf / html / deck / deck_ai（要 Word 请用 docx_write）", *format));
    } else {
        // Without a format the extension decides, and it can only choose pdf or html; the deck
        // kinds must be asked for by name. An .htm path counts as html here but is still refused
        // by the target check below, which is given html alone.
        const std::string ext = core::ascii_lower(fs::path(*path).extension().string());
        if (ext == ".pdf") r.format = Format::pdf;
        else if (ext == ".html" || ext == ".htm") r.format = Format::html;
        else return std::unexpected(std::string("不填 format 时，path 的扩展名必须是 .pdf 或 .html"));
    }
    auto target = resolve_session_write_target(*path, cwd, {r.format == Format::pdf ? "pdf" : "html"});
    if (!target) return std::unexpected(target.error());
    r.target = std::move(*target);

    // An explicit JSON null counts as not given, so a caller may send both keys with one of them
    // null.
    const bool has_markdown = args.contains("markdown") && !args["markdown"].is_null();
    const bool has_source = args.contains("source_path") && !args["source_path"].is_null();
    if (has_markdown && has_source) return std::unexpected(std::string("markdown 与 source_path 只能给一个"));
    if (has_source) {
        auto source = independent_pi::read_required_text(args, "source_path");
        if (!source) return std::unexpected(source.error());
        std::string label;
        auto body = read_source(independent_pi::resolve_tool_path(*source, cwd), label);
        if (!body) return std::unexpected(body.error());
        r.body = std::move(*body);
        r.source_label = std::move(label);
    } else {
        // With no markdown this binds a null Json, so a missing value, a non-string and blank text
        // all fall into the same refusal.
        const auto& md = has_markdown ? args["markdown"] : core::Json();
        if (!md.is_string() || core::is_blank(md.get_ref<const std::string&>()))
            return std::unexpected(std::string("需要 markdown（直接给正文）或 source_path（已有 Word / Markdown / 文本）之一"));
        r.body = md.get<std::string>();
    }
    if (core::count_scalars(r.body) > kMaxBodyChars)
        return std::unexpected(fmt::format("正文过长，上限 {} 字；请拆成几份文档", kMaxBodyChars));
    if (auto title = independent_pi::trimmed_str_arg(args, "title")) {
        r.title = std::move(*title);
    } else {
        // Uses the name that was asked for, before publishing may number it: 意见.html gives the
        // title 意见. A stem that is empty or not valid UTF-8 gives way to a fixed title.
        const std::string stem = r.target.stem().string();
        r.title = !stem.empty() && core::is_valid_utf8(stem) ? stem : std::string("文档");
    }
    if (core::count_scalars(r.title) > kMaxTitleChars)
        return std::unexpected(fmt::format("title 不能超过 {} 字", kMaxTitleChars));
    // Both spellings of the default leave the reference unset. That lets a deck accept them, since
    // render refuses a deck only when a reference is present.
    if (auto t = independent_pi::trimmed_str_arg(args, "template"); t && *t != "default" && *t != "默认")
        r.template_reference = std::move(*t);
    return r;
}

// layout and addition are joined without a separator in the answer, so a non-empty addition has to
// bring its own punctuation.
struct Rendered {
    std::string bytes, layout, addition;
};

// Branches are tried in a fixed order: decks, then the built-in layout, then a named template.
// Each returns on its own, so the code past the deck block deals only with plain pdf or html.
std::expected<Rendered, std::string> render(const ExportDocumentRequest& r,
                                            const independent_pi::IndependentToolContext& context,
                                            const ExportDocumentServices& services) {
    export_pdf::TypstEngine& engine = services.engine ? *services.engine : export_pdf::shared_typst_engine();
    const bool pdf = r.format == Format::pdf;
    if (r.format == Format::deck || r.format == Format::deck_ai) {
        if (r.template_reference) return std::unexpected(std::string("讲演不套 template，去掉 template 参数"));
        if (r.format == Format::deck_ai) {
            // The callback and the application handle are checked before the database, and all
            // three before the call, so a missing one gives a clear refusal and the renderer is
            // never started.
            if (!services.deck_ai || !context.application)
                return std::unexpected(std::string("当前环境没有应用句柄，无法做 AI 提炼"));
            if (!context.database) return std::unexpected(std::string("卷宗台数据库不可用，无法做 AI 提炼"));
            auto page = services.deck_ai(r.body, r.title, context);
            if (!page) return std::unexpected(page.error());
            std::string addition = deck_ai_addition(*page);
            return Rendered{std::move(page->html), "讲演（AI 提炼）", std::move(addition)};
        }
        auto html = exports::render_lecture_html(r.body, export_design::new_export_context(r.title));
        if (!html) return std::unexpected(html.error());
        return Rendered{std::move(*html), "讲演（机械切页）：一页一个二级标题，原文不改", ""};
    }
    if (!r.template_reference) {
        if (pdf) {
            auto bytes = exports::plain_document_pdf(engine, r.title, r.body);
            if (!bytes) return std::unexpected(bytes.error());
            return Rendered{std::move(*bytes), "软件内置默认排版", ""};
        }
        return Rendered{exports::plain_document_html(r.title, r.body), "软件内置默认排版", ""};
    }
    // The file kind goes along with the reference, so whether a template fits pdf or html can be
    // judged while it is being resolved.
    auto choice = resolve_template_reference(*r.template_reference, pdf ? "pdf" : "html", context.database.get(),
                                             context.data_space_id);
    if (!choice) return std::unexpected(choice.error());
    if (choice->kind == DocxLayoutChoice::Kind::learned_template) {
        // Borrowed from choice, which lives until render returns, so the callback below can
        // capture it by reference.
        const auto& profile = choice->learned->profile;
        auto made = exports::render_learned_export(
            engine, r.body, r.title, pdf ? "pdf" : "html",
            [&](std::string_view title, std::string_view md,
                const std::vector<exports::DocxImage>& figures) -> std::expected<std::string, std::string> {
                auto docx = export_templates::render_docx_with_profile(title, md, profile, nullptr, nullptr, nullptr,
                                                                       figures);
                if (!docx) return std::unexpected(docx.error().text());
                return std::move(*docx);
            });
        if (!made) return std::unexpected(made.error());
        return Rendered{std::move(made->bytes), fmt::format("自定义模板「{}」", choice->learned->name), ""};
    }
    // Only built-in designs remain: "默认" and "default" never reach here.
    auto spec = exports::resolve_design_template(choice->design_id);
    if (!spec) return std::unexpected(spec.error());
    // The title heading is settled before the figures are drawn, and both writers then take the
    // drawn Markdown instead of r.body. body refers into drawn, so drawn must stay alive through
    // the writing.
    const exports::FiguredMarkdown drawn =
        exports::draw_document_figures(exports::ensure_title_heading(r.title, r.body, true));
    const auto identity = exports::with_document_figures(export_design::new_export_context(r.title), drawn);
    const std::string& body = drawn.markdown;
    std::string bytes;
    if (pdf) {
        auto made = export_design::prepare_typst_design(engine, *spec, body, identity);
        if (!made) return std::unexpected(made.error());
        bytes = std::move(*made);
    } else {
        bytes = export_design::render_export_style_html(*spec, body, identity);
    }
    return Rendered{std::move(bytes), fmt::format("导出模板「{}」", spec->name), ""};
}

}  // namespace

// Each result opens with ； because it directly follows the layout words, and carries no final 。
// since export_document adds that. A reason made only of spaces counts as no reason.
std::string deck_ai_addition(const DeckAiPage& page) {
    if (!page.fallback_reason) return "；页面正文逐字取自原文";
    if (core::is_blank(*page.fallback_reason)) return "；已按机械切页导出";
    return "；" + *page.fallback_reason;
}

// Arguments, rendering, folder, file, in that order. The true in the failure outcome marks it as
// an error; success returns false.
IndependentToolOutcome export_document(const core::Json& args, const independent_pi::IndependentToolContext& context,
                                       const ExportDocumentServices& services) {
    const auto fail = [](std::string_view text) {
        return IndependentToolOutcome{independent_pi::tool_failure_text("export_document", text), true};
    };
    auto request = read_request(args, context.cwd);
    if (!request) return fail(request.error());
    auto rendered = render(*request, context, services);
    if (!rendered) return fail(rendered.error());
    std::error_code ec;
    fs::create_directories(request->target.parent_path(), ec);
    if (ec) return fail("无法创建目标目录：" + os_error_text(ec.value()));
    // The file may land under another name when the wanted one is taken, for instance 页（2）.html
    // for 页.html. The answer must therefore quote the returned path and not request->target.
    auto written = publish_under_free_name(request->target, rendered->bytes, services.before_link);
    if (!written) return fail(written.error());
    // Logs sizes and a flag only, so neither the title nor the document text enters the diagnostic
    // log.
    base::append_diagnostic_log_line(fmt::format("[export_document] md_chars={} bytes={} from_source={}",
                                                 core::count_scalars(request->body), rendered->bytes.size(),
                                                 request->source_label.has_value()));
    std::string note;
    // Pasted Markdown has no original to differ from, so the warning about lost pictures and page
    // layout is added only for a converted file.
    if (request->source_label)
        note = fmt::format(
            "\n注意：这是按{}重新排版生成的，只带文字；原稿里的图片、页眉页脚版式、精确分页都不保留。如果用户要的是与原稿一模一样的 PDF"
            "（含图片 / 盖章页），请让用户在 Word 里「另存为 PDF」，不要用别的转换工具。",
            *request->source_label);
    return {fmt::format("已生成「{}」（相对会话目录），排版：{}{}。{}", display_relative_path(*written, context.cwd),
                        rendered->layout, rendered->addition, note),
            false};
}

}  // namespace qm::office_tools
