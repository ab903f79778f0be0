/*
 * Turns one local file into a tool answer: a page of its text, the paragraphs matching a query, a
 * note or a refusal. read_document_arm wraps read, which checks the arguments, the file and PDF
 * encryption before extract_for_reading loads any text. The text is then cleaned once, and counts,
 * offsets and searches all refer to that cleaned form. page_of builds the page both for the tool
 * and for read_document_page. No position is kept between calls; the caller continues with the
 * offset named in the hint.
 */
#include "casework/office_tools/read_document.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "models/host_tools/tool_arm.h"
#include "case/ocr/route_decision.h"
#include "casework/office_tools/document_reading.h"

namespace qm::office_tools {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kEncryptedPdfRefusal =
    "这是加密 PDF，本机已判定有打开密码，未上传任何内容。请向对方索要密码或未加密版本；不要尝试猜密码。";

std::string header(std::string_view ext, std::size_t n) {
    return fmt::format("【本机读取 · 格式：{} · 共 {} 字】", ext, n);
}

bool is_spreadsheet(std::string_view ext) { return ext == "xlsx" || ext == "xls" || ext == "csv"; }

// Consulted when the extraction calls a file unsupported: these kinds are then read as raw UTF-8.
// The comparison is exact, so ext must already be in lower case.
bool is_plain_structured_text(std::string_view ext) {
    for (std::string_view e : {"json", "xml", "log", "yaml", "yml", "ini", "toml"})
        if (ext == e) return true;
    return false;
}

// The extension in ASCII lower case, or "未知".
std::string file_kind(const fs::path& path) {
    // The extension includes its dot, so a length of 1 is a name ending in a bare dot. A.PDF gives
    // pdf, while a name such as .profile has no extension at all.
    const std::string ext = path.extension().string();
    if (ext.size() <= 1 || !core::is_valid_utf8(ext)) return "未知";
    return core::ascii_lower(std::string_view(ext).substr(1));
}

// When scan is set, text is empty and the caller answers with the note for scans.
struct Read {
    std::string text;
    bool scan = false;
};

struct Page {
    std::string text;
    bool cut = false;  // more of the document follows the page
};

// offset and max_chars count Unicode characters, not bytes. With 5 characters, offset 2 and
// max_chars 2, k is 2 and e is 4: the page is marked as cut, one character remains, and the next
// call starts at 4, with no gap or overlap.
Page page_of(std::string_view text, std::string_view ext, std::size_t offset, std::size_t max_chars) {
    const std::size_t n = core::count_scalars(text);
    const std::string h = header(ext, n);
    // The second condition lets an empty text at offset 0 pass on to the whole-text answer. Past
    // this line offset is never greater than n, so n - offset cannot wrap around.
    if (offset >= n && offset > 0)
        return {fmt::format("{}\n\n（offset {} 已超过全文长度 {} 字，没有更多内容；要从头读请去掉 offset。）", h, offset, n)};
    if (offset == 0 && n <= max_chars) return {fmt::format("{}\n\n{}", h, text)};
    const std::string_view rest = text.substr(core::byte_offset_of_scalar(text, offset));
    const std::string_view piece = core::prefix_scalars(rest, max_chars);
    const std::size_t k = std::min(max_chars, n - offset);
    const std::size_t e = offset + k;
    // Reached only with an offset above 0, because a whole text that fits was returned above.
    if (e >= n) return {fmt::format("{}\n\n{}\n\n（已从第 {} 字起读到末尾，共 {} 字）", h, piece, offset, n)};
    const std::string read = offset > 0 ? fmt::format("已读第 {}–{} 字", offset, e) : fmt::format("已截取前 {} 字", k);
    return {fmt::format(
                "{}\n\n{}\n\n（{}，共 {} 字，还有 {} 字，继续读用 offset: {}；也可用 max_chars 调大，上限 {}；要找某一节请用 query）",
                h, piece, read, n, n - e, e, kReadDocumentMaxChars),
            true};
}

// The file's own text by its kind; a scan or a picture is not read.
std::expected<Read, std::string> extract_for_reading(const fs::path& path, std::string_view name,
                                                     std::string_view ext) {
    auto routed = extraction::classify_and_extract_material_text(path, name);
    if (!routed) return std::unexpected(std::move(routed).error());
    using K = extraction::TextRouting::Kind;
    switch (routed->kind) {
        case K::Text: return Read{std::move(routed->text), false};
        case K::NeedsOcr: return Read{{}, true};
        case K::Audio:
            return std::unexpected(std::string("这是音频文件，read_document 读不了文字；转写需要用户在软件里主动触发。"));
        // Unsupported leaves the switch for the raw-text attempt below; the other kinds listed
        // return from inside it.
        case K::Unsupported: break;
    }
    if (!is_plain_structured_text(ext))
        return std::unexpected(fmt::format(
            "不支持读取 .{} 格式；可读：pdf（有文字层）、docx、xlsx、xls、csv、txt、md。"
            "图片或扫描件请用 ocr_extract。",
            ext));
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected("读文件失败: " + bytes.error().message);
    // Later steps count and cut by character, so bytes that are not valid UTF-8 are refused here.
    if (!core::is_valid_utf8(*bytes)) return std::unexpected(std::string("读文件失败: 内容不是有效的 UTF-8 文本"));
    return Read{std::move(*bytes), false};
}

independent_pi::IndependentToolOutcome read(const core::Json& args, const fs::path& cwd) {
    const auto failed = [](std::string_view reason) {
        return independent_pi::IndependentToolOutcome{independent_pi::tool_failure_text("read_document", reason), true};
    };
    if (!args.is_object()) return failed("path 必填");
    auto given = independent_pi::read_required_text(args, "path");
    if (!given) return failed(given.error());
    // A relative path is read from the session's working folder; a session
    // without one takes absolute paths only.
    const fs::path path = independent_pi::resolve_tool_path(*given, cwd);
    if (!path.is_absolute()) return failed("path 必须是绝对路径");
    std::size_t max_chars = kReadDocumentDefaultChars;
    // Clamped while still 64 bits wide, then narrowed: 0 becomes 1, so a page always advances, and
    // 500000 becomes 200000.
    if (auto m = independent_pi::non_negative_int_arg(args, "max_chars"))
        max_chars = static_cast<std::size_t>(std::clamp<std::uint64_t>(*m, 1, kReadDocumentMaxChars));
    const std::size_t offset = static_cast<std::size_t>(independent_pi::non_negative_int_arg(args, "offset").value_or(0));
    const std::size_t context =
        static_cast<std::size_t>(std::min<std::uint64_t>(independent_pi::non_negative_int_arg(args, "context").value_or(2), 10));

    std::error_code ec;
    // Does not follow a link in the last component, so a link to a readable file is seen as a link
    // and refused below as not regular.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return failed("文件不存在或不可读");
    if (fs::is_directory(status)) return failed("这是一个文件夹，不是文件；请给具体文件的路径");
    if (!fs::is_regular_file(status)) return failed("只能读取普通文件");
    const auto size = fs::file_size(path, ec);
    if (ec) return failed("文件不存在或不可读");
    // Checked before any content is loaded. Exactly 50 MiB still passes.
    if (size > kReadDocumentMaxBytes) return failed(read_document_size_refusal(size));
    const std::string name = path.filename().string();
    if (name.empty() || !core::is_valid_utf8(name)) return failed("文件名解析失败");
    const std::string ext = file_kind(path);
    // Must come before the extraction, so that a PDF needing a password gets this specific answer
    // and not whatever the extraction reports.
    if (ext == "pdf" && ocr::password_protected_pdf_notice(path)) return failed(kEncryptedPdfRefusal);

    auto extracted = extract_for_reading(path, name, ext);
    if (!extracted) return failed(extracted.error());
    if (extracted->scan) return {scan_file_note(ext), false};
    // Cleaned before counting. Offsets given in a hint therefore stay valid for the next call,
    // which extracts and cleans the file again, as long as the file does not change.
    const std::string text = strip_word_field_noise(extracted->text);
    const std::size_t n = core::count_scalars(text);
    // Logs the kind and the length, not the file name or its text.
    base::append_diagnostic_log_line(fmt::format("[read_document] ext={} chars={}", ext, n));
    independent_pi::IndependentToolOutcome out;
    // Text of nothing but white space is reported as 0 characters, and a query is not tried on it.
    if (core::is_blank(text)) {
        out.text = fmt::format("{}\n\n{}", header(ext, 0), independent_pi::kNothingReadNote);
        out.document_text = true;
        return out;
    }
    if (auto query = independent_pi::trimmed_str_arg(args, "query")) {
        const auto terms = split_query_terms(*query);
        // A query made only of separators, such as a lone |, yields no terms and falls through to
        // the normal page.
        if (!terms.empty())
            return {find_in_document_text(text, *query, terms, context, max_chars, is_spreadsheet(ext)), false};
    }
    // Only a page of the document's own text is marked: an offset past its
    // end reads none of it.
    Page page = page_of(text, ext, offset, max_chars);
    out.document_text = offset < n;
    out.document_cut = page.cut;
    out.text = std::move(page.text);
    return out;
}

}  // namespace

std::string read_document_size_refusal(std::uint64_t bytes) {
    // The value is rounded to one decimal, so a file one byte over the limit reads as 50.0 MB.
    return fmt::format("文件过大（{:.1f} MB），超过 {} MB 上限", static_cast<double>(bytes) / (1024.0 * 1024.0),
                       kReadDocumentMaxBytes / (1024 * 1024));
}

std::string read_document_page(std::string_view text, std::string_view ext, std::size_t offset,
                               std::size_t max_chars) {
    return page_of(text, ext, offset, max_chars).text;
}

independent_pi::IndependentToolOutcome read_document_arm(const core::Json& args,
                                                         const independent_pi::IndependentToolContext& context) {
    // Whatever is thrown while reading becomes a failure text with the error flag, so no exception
    // reaches the caller from here.
    try {
        return read(args, context.cwd);
    } catch (...) {
        return {independent_pi::tool_failure_text("read_document", "读取线程异常退出"), true};
    }
}

agent_protocol::PiToolDefinition read_document_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = "read_document";
    // The default and the limits are written out by hand in this text; keep them in step with the
    // constants in the header and the bounds in read.
    d.description =
        "在本机读取一个文件的文字（pdf 有文字层、docx、xlsx、xls、csv、txt、md 等），不上传。path 是绝对路径；"
        "长文用 offset / max_chars 分页（max_chars 默认 50000，上限 200000）；要找某一节用 query（多个词用 | 分隔），"
        "context 是命中段前后带几段（默认 2，最多 10）。扫描件和图片请用 ocr_extract。";
    d.parameters.value = core::Json{
        {"type", "object"},
        {"additionalProperties", false},
        {"required", {"path"}},
        {"properties",
         {{"path", {{"type", "string"}, {"description", "文件的绝对路径"}}},
          {"max_chars", {{"type", "integer"}, {"minimum", 0}}},
          {"offset", {{"type", "integer"}, {"minimum", 0}}},
          {"query", {{"type", "string"}}},
          {"context", {{"type", "integer"}, {"minimum", 0}, {"maximum", 10}}}}}};
    return d;
}

}  // namespace qm::office_tools
