// The text a fill starts from: a named case source, a file (recognised when
// scanned), or the lawyer's free text.
#include <algorithm>
#include <future>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/recognition/recognition.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which the
// bytes of a Chinese file name have where char is signed.
std::string lower_ascii(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Takes what follows the last dot, without the dot and in lower case: "起诉状.DOCX" gives "docx". A
// name without a dot gives an empty string, and so does one that ends in a dot, so the format
// check refuses both. Unlike std::filesystem's extension(), ".pdf" gives "pdf" here.
std::string extension_of(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return {};
    return lower_ascii(std::string(file_name.substr(dot + 1)));
}

// The pictures of a picture-only Word file as one PDF (none when the file
// is not one), prepared on a blocking thread and awaited.
std::expected<std::unique_ptr<extraction::PreparedDocxInput>, std::string> prepare_pictures_off_the_pool(
    const std::filesystem::path& path) {
    const std::string died = "纯图片 DOCX OCR 预处理任务异常终止";
    try {
        // The path is copied into the task, which runs on a thread of its own. get() blocks until
        // it ends and rethrows what it threw, so the catch below covers both a thread that could
        // not start and an exception within the preparation.
        auto task = std::async(std::launch::async, [path] { return extraction::prepare_picture_only_docx(path); });
        auto prepared = task.get();
        if (!prepared) return std::unexpected(std::move(prepared.error()));
        // A null pointer is a success that means "nothing prepared", not an error: the caller then
        // sends the file itself to recognition.
        if (!*prepared) return nullptr;
        return std::move(**prepared);
    } catch (...) {
        return std::unexpected(died);
    }
}

}  // namespace

// Adds one line for each candidate below the reason, so that whoever reads the refusal can pick an
// id from it. Without candidates the text comes back unchanged, with no empty heading.
std::string append_source_candidates(std::string text, const std::vector<ElementSourceCandidate>& candidates) {
    if (candidates.empty()) return text;
    text += "\n可用候选：";
    for (const auto& c : candidates) text += fmt::format("\n- {} id={} 名称={}", c.kind, c.id, c.name);
    return text;
}

std::expected<std::string, std::string> read_source_file_text(const std::filesystem::path& path,
                                                              const settings::Settings& settings,
                                                              const ScanRecogniser& recognise) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) return std::unexpected("无法读取源文书: " + ec.message());
    // Only a regular file is measured. A folder keeps size 0, passes the limit and is refused
    // further down, so a folder named "a.pdf" gets the not-a-file message, while one named "材料"
    // already fails on its extension.
    std::uintmax_t size = 0;
    if (std::filesystem::is_regular_file(status)) {
        size = std::filesystem::file_size(path, ec);
        if (ec) return std::unexpected("无法读取源文书: " + ec.message());
    }
    // Checked before the content is read, so an oversized file costs no extraction. A file of
    // exactly the limit still passes.
    if (size > kSourceFileLimit) return std::unexpected(std::string("文书超过 20MB 上限"));
    const std::string name = path.filename().string();
    const std::string ext = extension_of(name);
    static const std::vector<std::string> kAccepted = {"docx", "doc", "pdf", "txt", "md"};
    if (std::find(kAccepted.begin(), kAccepted.end(), ext) == kAccepted.end())
        return std::unexpected(std::string("仅支持 .docx、.doc 和 .pdf 格式"));
    if (!std::filesystem::is_regular_file(status)) return std::unexpected("材料不存在或不是文件: " + path.string());
    // The extractor takes the kind from the name; lower-case it so that a
    // DOCX written in capitals reads like any other.
    auto routed = extraction::classify_and_extract_material_text(path, lower_ascii(name));
    if (!routed) return std::unexpected(routed.error());
    std::string text;
    if (routed->kind == extraction::TextRouting::Kind::NeedsOcr) {
        // Tested before any pictures are prepared, so that no work is done for a recogniser that
        // was not configured.
        if (!recognise) return std::unexpected(std::string("OCR 跳过:未配置识别服务"));
        // A Word file of pictures only goes to OCR as a PDF of its pictures,
        // made on a thread of its own; its own typed text follows what was
        // recognised.
        std::unique_ptr<extraction::PreparedDocxInput> pictures;
        if (ext == "docx") {
            auto prepared = prepare_pictures_off_the_pool(path);
            if (!prepared) return std::unexpected(prepared.error());
            pictures = std::move(*prepared);
        }
        // pictures lives until the end of this block because both its PDF path here and its own
        // text below are read from it. When it is null, as for a PDF or a .doc, the recogniser
        // gets the original path.
        auto scanned = recognise(pictures ? pictures->pdf_path : path, settings);
        if (!scanned) return std::unexpected(scanned.error());
        text = pictures ? recognition::append_word_native_text(*scanned, pictures->own_text.value_or(""))
                        : std::move(*scanned);
    } else if (routed->kind == extraction::TextRouting::Kind::Text) {
        text = std::move(routed->text);
    } else {
        return std::unexpected(std::string("仅支持 .docx、.doc 和 .pdf 格式"));
    }
    // Applies to extracted and recognised text alike and counts characters, not bytes: 29 Chinese
    // characters take 87 bytes in UTF-8 and are still refused. Space at either end does not count,
    // but the text is returned untrimmed.
    if (core::count_scalars(core::trim_unicode_whitespace(text)) < 30)
        return std::unexpected(std::string("文书可识别文字太少，无法进行要素化"));
    return text;
}

// The first source that is set decides, in the order tested below, and its failure is returned
// without trying the next. With no source at all the answer is an empty SourceText, not an error,
// so the caller has to deal with empty text.
std::expected<SourceText, std::string> read_element_fill_source(const ElementFillServices& services,
                                                                const ElementFillInput& input,
                                                                const settings::Settings& settings) {
    auto named = [&](NamedSourceKind kind, const std::string& id, const char* needs_case) -> std::expected<SourceText, std::string> {
        if (!input.case_id) return std::unexpected(std::string(needs_case));
        if (!services.case_sources) return std::unexpected(std::string("本案材料服务不可用"));
        auto resolved = services.case_sources->resolve_named(*input.case_id, kind, id, std::nullopt);
        // The error type is a plain string, so the candidates have to be folded into the message
        // or they would be lost.
        if (!resolved) return std::unexpected(append_source_candidates(resolved.error().reason, resolved.error().candidates));
        return SourceText{std::move(resolved->text), std::move(resolved->name), resolved->truncated};
    };
    if (input.source_doc_id)
        return named(NamedSourceKind::CaseMaterial, *input.source_doc_id,
                     "指定 source_doc_id 时必须同时提供 case_id（只用于鉴权和解析本案材料）");
    if (input.source_document_id)
        return named(NamedSourceKind::WorkspaceDocument, *input.source_document_id,
                     "指定 source_document_id 时必须同时提供 case_id（只用于鉴权和解析本案工作台）");
    if (input.source_path) {
        auto text = read_source_file_text(*input.source_path, settings, services.recognise_scan);
        if (!text) return std::unexpected(text.error());
        return SourceText{std::move(*text), std::nullopt, false};
    }
    if (input.free_text) return SourceText{*input.free_text, std::nullopt, false};
    return SourceText{};
}

// Only the named case sources give a title, so its presence picks the first wording. Without one
// the input is consulted, and a path wins over free text, as it does when the source is read.
std::string reading_progress_detail(const SourceText& read, const ElementFillInput& input) {
    if (read.title) {
        if (read.truncated) return fmt::format("正在读取《{}》的识别稿（底稿已截断，仅前 {} 字）", *read.title, kFillTextLimit);
        return fmt::format("正在读取《{}》的识别稿", *read.title);
    }
    if (input.source_path) {
        const std::string name = std::filesystem::path(*input.source_path).filename().string();
        // A path that ends in a slash has an empty file name, and a name on disk may be bytes that
        // are not UTF-8. Both get a neutral wording, which keeps the message valid text.
        return fmt::format("正在读取 {}（扫描件会先做 OCR）", name.empty() || !core::is_valid_utf8(name) ? "原文书" : name);
    }
    return "正在整理案情文本";
}

}  // namespace qm::pleadings_fill
