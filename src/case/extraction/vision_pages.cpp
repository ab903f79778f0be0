// The first page of a material as the vision steps show it to a model: which
// kind of picture the material is, and its first page (a picture file, a
// PDF's first page, a picture-only Word document's first picture) brought
// into the formats and sizes a vision model reads.
#include <algorithm>
#include <cmath>
#include <mutex>

#include <unistd.h>

#include "foundation/core/hash.h"

#include "foundation/core/utf8.h"
#include "case/extraction/extraction.h"
#include "case/extraction/zip_package.h"
#include "case/materials/regular_file.h"
#include "documents/pdf/pdf.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoPicture = "这种材料没有可看的画面，看图补正只支持图片、PDF 与纯图片 Word 文档。";
constexpr std::uint64_t kMaxWordPictureBytes = 64ull * 1024 * 1024;
// The first page shown to a vision model is drawn at this resolution; a page
// so large that it would pass this many pixels is drawn smaller, keeping its
// proportions (the model's picture is cut down to its own limits anyway).
constexpr double kPageDpi = 110;
constexpr double kMaxPagePixels = 16'000'000;

std::string lower_extension(const fs::path& path) {
    const std::string ext = path.extension().string();
    if (ext.size() < 2 || !core::is_valid_utf8(ext)) return {};
    std::string out = ext.substr(1);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The rendered page `index` (0-based) as PNG bytes, for the vision model.
std::expected<std::string, std::string> pdf_page_png(const fs::path& path, int index) {
    auto doc = pdf::PdfRenderDocument::open(path);
    if (!doc) return std::unexpected(doc.error());
    auto size = doc->page_size(index);
    if (!size) return std::unexpected(size.error());
    double w = size->width * kPageDpi / 72, h = size->height * kPageDpi / 72;
    if (w * h > kMaxPagePixels) {
        const double f = std::sqrt(kMaxPagePixels / (w * h));
        w *= f, h *= f;
    }
    const int width = std::max(1, int(std::lround(w))), height = std::max(1, int(std::lround(h)));
    auto page = doc->render_rgb(index, width, height);
    if (!page) return std::unexpected(page.error());
    return pdf::encode_page_png(*page);
}

// The picture `index` (0-based) of a Word document, in body order.
std::expected<std::string, std::string> word_picture(const fs::path& path, std::size_t index) {
    auto doc = extract_docx_text(path);
    if (!doc) return std::unexpected(std::move(doc).error());
    if (doc->image_parts.empty()) return std::unexpected(std::string("纯图片 DOCX 正文里没有可识别的嵌入图片"));
    if (index >= doc->image_parts.size())
        return std::unexpected(std::string("这份 Word 文档没有该页码对应的图片"));
    auto zip = ZipPackage::open(path);
    if (!zip) return std::unexpected("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): " + zip.error());
    const std::string& part = doc->image_parts[index];
    auto bytes = zip->read(part, kMaxWordPictureBytes);
    if (!bytes) {
        if (bytes.error().kind == ZipPackage::ReadFailure::too_large)
            return std::unexpected(part + " 解压后超过单张图片 64 MB 上限");
        return std::unexpected("读 " + part + " 失败: " + bytes.error().text);
    }
    return std::move(*bytes);
}

enum class VisionKindByName { none, image, pdf, docx };

// The kind a file's extension names; a Word document's content is not read.
VisionKindByName classify_vision_kind(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == "pdf") return VisionKindByName::pdf;
    if (ext == "docx") return VisionKindByName::docx;
    for (std::string_view picture : {"png", "jpg", "jpeg", "tiff", "tif", "bmp", "webp", "gif", "jp2", "heic", "heif"})
        if (ext == picture) return VisionKindByName::image;
    return VisionKindByName::none;
}

class MaterialVisionPages final : public materials::VisionPageService {
public:
    std::expected<materials::VisionSource, std::string> classify_vision_source(const fs::path& path) override {
        return extraction::classify_vision_source(path);
    }
    std::expected<materials::VisionPicture, std::string> build_vision_page_payload(
        const fs::path& path, const materials::VisionSource& source) override {
        return extraction::build_vision_page_payload(path, source);
    }
};

}  // namespace

std::optional<std::size_t> picture_only_docx_pictures(const DocxTextExtraction& doc) {
    std::size_t visible = 0;
    for (std::size_t pos = 0; pos < doc.body_text.size();) {
        const auto step = core::decode_utf8_at(doc.body_text, pos);
        if (!core::is_unicode_whitespace(step.scalar)) ++visible;
        pos += std::max<std::size_t>(step.length, 1);
    }
    if (doc.incomplete_body || visible > 29 || doc.image_parts.empty()) return std::nullopt;
    return doc.image_parts.size();
}

std::expected<materials::VisionSource, std::string> classify_vision_source(const fs::path& path) {
    const std::string ext = lower_extension(path);
    if (ext == "pdf") return materials::VisionSource{materials::VisionSourceKind::Pdf, 0};
    for (std::string_view picture : {"png", "jpg", "jpeg", "tiff", "tif", "bmp", "webp", "gif", "jp2", "heic", "heif"})
        if (ext == picture) return materials::VisionSource{materials::VisionSourceKind::Image, 0};
    if (ext == "docx") {
        if (!core::is_valid_utf8(path.native())) return std::unexpected(std::string("材料路径含非 UTF-8 字符"));
        auto doc = extract_docx_text(path);
        if (!doc) return std::unexpected(std::move(doc).error());
        if (auto pictures = picture_only_docx_pictures(*doc))
            return materials::VisionSource{materials::VisionSourceKind::PictureOnlyDocx, std::uint32_t(*pictures)};
        return std::unexpected("这份 Word 文档是文字型的。" + std::string(kNoPicture));
    }
    return std::unexpected(std::string(kNoPicture));
}

std::expected<materials::VisionPicture, std::string> build_vision_page_payload(const fs::path& path,
                                                                              const materials::VisionSource& source) {
    std::expected<std::string, std::string> page = std::unexpected(std::string());
    switch (source.kind) {
        case materials::VisionSourceKind::Pdf: page = pdf_page_png(path, 0); break;
        case materials::VisionSourceKind::PictureOnlyDocx: page = word_picture(path, 0); break;
        case materials::VisionSourceKind::Image: {
            // The name may stand for a pipe by the time it is read: the read never waits.
            auto bytes = materials::read_regular_file_prefix(path);
            if (!bytes) return std::unexpected(std::string("当前材料原件不可读"));
            page = std::move(*bytes);
            break;
        }
    }
    if (!page) return std::unexpected(page.error());
    auto governed = normalize_image_for_vision(std::move(*page));
    if (!governed) return std::unexpected(governed.error());
    return materials::VisionPicture{std::move(governed->bytes), std::string(vision_image_media_type(governed->format))};
}

std::expected<std::string, std::string> read_visual_page_source(int fd, const fs::path& name,
                                                                std::string_view expected_sha256,
                                                                std::int64_t page_number) {
    constexpr std::string_view kUnreadable = "当前材料原件不可读";
    if (page_number < 1) return std::unexpected(std::string("视觉页码无效"));
    auto source = classify_vision_kind(name);
    // The whole file is hashed from the descriptor; a picture's bytes are the
    // ones hashed, and a PDF or Word document is then read through the same
    // descriptor, so the page shown comes from the file that was checked.
    core::Sha256Hasher hasher;
    std::string picture;
    std::string chunk(64 * 1024, '\0');
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(fd, chunk.data(), chunk.size(), at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(kUnreadable));
        }
        if (n == 0) break;
        hasher.update(chunk.data(), std::size_t(n));
        if (source == VisionKindByName::image) {
            if (picture.size() + std::size_t(n) > kMaxWordPictureBytes) return std::unexpected(std::string(kUnreadable));
            picture.append(chunk.data(), std::size_t(n));
        }
        at += n;
    }
    if (hasher.finish_hex() != expected_sha256)
        return std::unexpected(std::string("当前材料原件内容身份已变化，请刷新后重试"));
    const fs::path same_file = fs::path("/proc/self/fd") / std::to_string(fd);
    switch (source) {
        case VisionKindByName::image:
            if (page_number != 1) return std::unexpected(std::string("单页图片没有该页码"));
            return picture;
        case VisionKindByName::pdf: return pdf::render_pdf_page_image(same_file, page_number, 110);
        case VisionKindByName::docx: {
            // Only a picture-only document has pages to look at; the pictures
            // of a text document are no pages of it.
            auto doc = extract_docx_text(same_file);
            if (!doc) return std::unexpected(std::move(doc).error());
            if (!picture_only_docx_pictures(*doc))
                return std::unexpected("这份 Word 文档是文字型的。" + std::string(kNoPicture));
            return word_picture(same_file, std::size_t(page_number - 1));
        }
        case VisionKindByName::none: break;
    }
    return std::unexpected(std::string(kNoPicture));
}

std::expected<std::string, std::string> read_visual_page_source(const fs::path& path, std::string_view expected_sha256,
                                                                std::int64_t page_number) {
    if (page_number < 1) return std::unexpected(std::string("视觉页码无效"));
    auto fd = materials::open_regular_file(path, false);
    if (!fd) return std::unexpected(std::string("当前材料原件不可读"));
    return read_visual_page_source(fd->get(), path, expected_sha256, page_number);
}

std::string_view vision_image_media_type(std::string_view format) {
    if (format == "JPEG") return "image/jpeg";
    if (format == "WebP") return "image/webp";
    return "image/png";
}

materials::VisionPageService& material_vision_pages() {
    static MaterialVisionPages* pages = new MaterialVisionPages;
    return *pages;
}

}  // namespace qm::extraction
