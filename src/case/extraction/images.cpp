/*
 * Converts pictures with libvips: the pictures of a Word document into a PDF for recognition, TIFF
 * files into PNG previews, and raw pixels to and from compressed formats. Input bytes pass through
 * open_header, which accepts a fixed list of decoders, and the size it reports is checked before
 * rgba_pixels decodes anything. For Word files, prepare_picture_only_docx calls
 * build_docx_image_pdf, which collects the pictures, flattens each onto white as JPEG and lays
 * them out one to a page. ensure_vips has to succeed before the first libvips call; the helpers
 * without a check of their own rely on their callers for that.
 */
#include <fmt/format.h>
#include <vips/vips.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "case/extraction/area_average.h"
#include "case/extraction/extraction.h"
#include "case/materials/regular_file.h"
#include "case/extraction/office_package.h"
#include "case/extraction/zip_package.h"

namespace qm::extraction {
namespace fs = std::filesystem;

namespace {

// Starts libvips once per process. Threads arriving together wait for the first to finish, and a
// failed start is remembered, so later calls return false without trying again.
bool ensure_vips() {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        ready = VIPS_INIT("quillmark") == 0;
        // Pictures come from outside: no operation that runs untrusted
        // loaders (ImageMagick, PDF, SVG scripts) is offered to them.
        if (ready) vips_block_untrusted_set(TRUE);
    });
    return ready;
}

// Gives back one GObject reference. Wrapping results at once in Image lets the functions below
// return early without leaking them.
struct Unref {
    void operator()(VipsImage* i) const { g_object_unref(i); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// libvips appends its messages to a buffer. Taking the text and clearing the buffer keeps this
// failure out of the next one's message.
std::string vips_text() {
    std::string t = vips_error_buffer();
    vips_error_clear();
    t.resize(core::trim_chars_end(t, {"\n", " "}).size());
    return t;
}

// "VipsForeignLoadPngBuffer" -> "Png": the names the user reads.
std::string format_name(std::string_view loader) {
    std::string name(loader);
    // 15 is the length of "VipsForeignLoad". "VipsForeignLoadSpngBuffer" becomes "SpngBuffer",
    // then "Spng", and the table turns that into "Png". A name without an entry, such as "Jpeg",
    // stays as it is.
    if (name.starts_with("VipsForeignLoad")) name = name.substr(15);
    if (auto p = name.find("Buffer"); p != std::string::npos) name = name.substr(0, p);
    static const std::map<std::string, std::string> names = {{"Nsgif", "Gif"}, {"Webp", "WebP"}, {"Spng", "Png"},
                                                             {"Jp2k", "Jpeg2000"}};
    auto it = names.find(name);
    return it == names.end() ? name : it->second;
}

// The image may still read from the bytes it was opened from, so those bytes must outlive it.
struct Loaded {
    Image image;
    std::string format;
};

// Why a header did not open: a format none of our decoders reads, or the
// decoder's own text.
struct HeaderFailure {
    // Callers word the two cases differently: an unrecognised format gets advice, while a failing
    // decoder is reported as such.
    bool unrecognised = false;
    std::string text;
};

// Opens the picture's header only; pixels are decoded on first use.
std::expected<Loaded, HeaderFailure> open_header(const std::string& bytes, std::string& loader_out) {
    // The decoder is chosen from the content, so a wrong file extension does not matter here.
    const char* loader = vips_foreign_find_load_buffer(bytes.data(), bytes.size());
    // Only the raster formats of our own decoders count; what only a
    // general-purpose loader would read (vector pictures among them) is not
    // recognised.
    static const std::set<std::string_view> kOwn = {"VipsForeignLoadPngBuffer",  "VipsForeignLoadJpegBuffer",
                                                    "VipsForeignLoadGifBuffer",  "VipsForeignLoadWebpBuffer",
                                                    "VipsForeignLoadTiffBuffer", "VipsForeignLoadJp2kBuffer",
                                                    "VipsForeignLoadNsgifBuffer", "VipsForeignLoadSpngBuffer",
                                                    "VipsForeignLoadPngBufferSource"};
    // A decoder outside the list is treated as if none had been found, so both cases end in the
    // same answer below.
    if (loader && !kOwn.contains(loader)) loader = nullptr;
    if (!loader) {
        vips_error_clear();
        return std::unexpected(HeaderFailure{true, "unrecognised"});
    }
    loader_out = loader;
    // Sequential access lets the decoder deliver rows from top to bottom without first unpacking
    // the whole picture. Width and height are known at once from the header.
    VipsImage* raw = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "access", VIPS_ACCESS_SEQUENTIAL,
                                                nullptr);
    if (!raw) return std::unexpected(HeaderFailure{false, vips_text()});
    return Loaded{Image(raw), format_name(loader)};
}

// The picture as 8-bit RGBA pixels in memory.
std::expected<std::vector<std::uint8_t>, std::string> rgba_pixels(VipsImage* in) {
    // Greyscale, CMYK or 16-bit input is first brought to sRGB and then to 8 bits, so that the
    // band count below has one meaning: three bands lack alpha, four have it.
    VipsImage* srgb = nullptr;
    if (vips_colourspace(in, &srgb, VIPS_INTERPRETATION_sRGB, nullptr)) return std::unexpected(vips_text());
    Image a(srgb);
    VipsImage* cast = nullptr;
    if (vips_cast_uchar(a.get(), &cast, nullptr)) return std::unexpected(vips_text());
    Image b(cast);
    Image c;
    if (vips_image_get_bands(b.get()) == 3) {
        VipsImage* alpha = nullptr;
        if (vips_addalpha(b.get(), &alpha, nullptr)) return std::unexpected(vips_text());
        c.reset(alpha);
    } else {
        c = std::move(b);
    }
    // Callers step through the result four bytes at a time, so another band count has to fail
    // here.
    if (vips_image_get_bands(c.get()) != 4) return std::unexpected(std::string("通道数异常"));
    size_t size = 0;
    // This is where the pixels are really computed, so damage behind a good header shows up here.
    // The block belongs to the caller and has to be released with g_free, after copying.
    void* mem = vips_image_write_to_memory(c.get(), &size);
    if (!mem) return std::unexpected(vips_text());
    std::vector<std::uint8_t> out(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    return out;
}

// Limits one picture after unpacking, so a small package entry cannot grow without bound in
// memory.
constexpr std::uint64_t kMaxPictureBytes = 64ull * 1024 * 1024;
// Counts decoded pixels at four bytes each. 16,384 × 8,192 pixels come to exactly this value and
// still pass, as the checks refuse only what is larger.
constexpr std::uint64_t kMaxDecodeBytes = 512ull * 1024 * 1024;

struct PageImage {
    std::string jpeg;
    std::uint32_t width = 0, height = 0;
};

// JPEG has no transparency, so the pixels are blended onto white here, which is how they would
// look on paper. The caller must have started libvips.
std::expected<PageImage, std::string> jpeg_on_white(const std::string& bytes) {
    std::string loader;
    auto header = open_header(bytes, loader);
    if (!header) {
        if (header.error().unrecognised)
            return std::unexpected(
                std::string("不支持的图片格式（常见于 EMF/WMF 矢量图，请在 Word 里另存为 PDF 后重新导入）"));
        return std::unexpected(fmt::format("图片解码失败：{}", header.error().text));
    }
    // 64-bit values keep w * h * 4 from overflowing, as it could in int.
    const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(header->image.get()));
    const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(header->image.get()));
    if (w == 0 || h == 0) return std::unexpected(std::string("图片尺寸为 0"));
    // The size from the header is checked before any pixel is decoded.
    if (w * h * 4 > kMaxDecodeBytes)
        return std::unexpected(fmt::format("{} 图片解码失败：{} × {} 像素超过解码上限", header->format, w, h));
    auto pixels = rgba_pixels(header->image.get());
    if (!pixels) return std::unexpected(fmt::format("{} 图片解码失败：{}", header->format, pixels.error()));
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w * h * 3));
    for (std::size_t i = 0, j = 0; i + 3 < pixels->size(); i += 4, j += 3) {
        const unsigned a = (*pixels)[i + 3];
        // Blends by alpha, with 127 added so that the division rounds to the nearest value. Colour
        // 51 at alpha 128 gives (6528 + 32385 + 127) / 255 = 153. Alpha 0 gives 255, plain white,
        // and alpha 255 leaves the colour unchanged.
        for (int k = 0; k < 3; ++k) rgb[j + k] = static_cast<std::uint8_t>(((*pixels)[i + k] * a + (255 - a) * 255 + 127) / 255);
    }
    // Clearing alone would keep the memory. The RGBA copy is given up before the next copy and the
    // encoder need theirs, since a picture near the limit takes hundreds of megabytes.
    pixels->clear();
    pixels->shrink_to_fit();
    VipsImage* flat = vips_image_new_from_memory_copy(rgb.data(), rgb.size(), static_cast<int>(w), static_cast<int>(h),
                                                      3, VIPS_FORMAT_UCHAR);
    if (!flat) return std::unexpected("重编 JPEG 失败：" + vips_text());
    Image f(flat);
    void* buf = nullptr;
    size_t len = 0;
    if (vips_jpegsave_buffer(f.get(), &buf, &len, "Q", 90, nullptr)) return std::unexpected("重编 JPEG 失败：" + vips_text());
    std::string jpeg(static_cast<const char*>(buf), len);
    g_free(buf);
    return PageImage{std::move(jpeg), static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

// Fixed notation, because PDF numbers have no exponent form.
std::string two_decimals(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

// Returns the pictures in the order the text extraction lists them. One unreadable picture fails
// the whole call, so a caller never works with an incomplete set unknowingly.
std::expected<std::vector<DocxImage>, std::string> extract_docx_images(const fs::path& path) {
    if (!core::is_valid_utf8(path.native()))
        return std::unexpected("路径含非 UTF-8 字符: " + core::to_valid_utf8_lossy(path.native()));
    auto doc = extract_docx_text(path);
    if (!doc) return std::unexpected(std::move(doc).error());
    auto zip = ZipPackage::open(path);
    if (!zip) return std::unexpected("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): " + zip.error());
    std::vector<DocxImage> out;
    for (const auto& part : doc->image_parts) {
        // The limit applies to the unpacked size, and a picture above it is reported with the size
        // that was found.
        auto bytes = zip->read(part, kMaxPictureBytes);
        if (!bytes) {
            const auto& e = bytes.error();
            if (e.kind == ZipPackage::ReadFailure::too_large)
                return std::unexpected(
                    fmt::format("{} 解压后 {} MB,超过单张图片 64 MB 上限", part, mib_one_decimal(e.size)));
            if (e.kind == ZipPackage::ReadFailure::open_failed || e.kind == ZipPackage::ReadFailure::missing)
                return std::unexpected(fmt::format("打开 {} 失败: {}", part, e.text));
            return std::unexpected(fmt::format("读 {} 失败: {}", part, e.text));
        }
        out.push_back({part, std::move(*bytes)});
    }
    return out;
}

// Writes a complete PDF by hand. Object 1 is the catalog, 2 the page tree, and picture k (from 0)
// takes 3k+3 for its page, 3k+4 for the drawing commands and 3k+5 for the image. Widths must not
// be zero, as the page height is divided by them.
std::string write_image_pdf(const std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>>& pages) {
    const std::size_t n = pages.size();
    // The four bytes above 127 in the second line are the usual mark that tells transfer programs
    // the file is binary.
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    std::vector<std::size_t> offsets;
    // Call it directly before writing an object. The cross-reference table finds objects by
    // position in this list, so they must also be written in the order of their numbers.
    auto begin = [&] { offsets.push_back(out.size()); };
    begin();
    out += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    std::string kids;
    // Two pictures give "3 0 R 6 0 R".
    for (std::size_t k = 0; k < n; ++k) kids += (k ? " " : "") + std::to_string(3 * k + 3) + " 0 R";
    begin();
    out += fmt::format("2 0 obj\n<< /Type /Pages /Kids [{}] /Count {} >>\nendobj\n", kids, n);
    for (std::size_t k = 0; k < n; ++k) {
        const auto& [jpeg, size] = pages[k];
        const double width = size.first, height = size.second;
        // Pages are 595 points wide, the width of A4, and the height follows the picture's
        // proportions: 1190 × 1684 pixels give a page 842 points high.
        const double h0 = height * 595.0 / width;
        double W = 595, H = h0;
        // 14,400 points is the customary upper bound for a PDF page side, so very tall pictures
        // are narrowed instead. 100 × 5000 pixels would be 29,750 high and become 288 × 14,400.
        if (h0 > 14'400) {
            H = 14'400;
            W = std::max(1.0, 14'400 / h0 * 595);
        } else {
            // A very flat picture would round to almost nothing: 2000 × 1 pixels give 0.30 points,
            // raised to 1.
            H = std::max(1.0, h0);
        }
        const std::size_t p = 3 * k + 3, c = p + 1, x = p + 2;
        begin();
        out += fmt::format("{} 0 obj\n<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Resources << /XObject << /Im0 "
                           "{} 0 R >> >> /Contents {} 0 R >>\nendobj\n",
                           p, two_decimals(W), two_decimals(H), x, c);
        // PDF draws an image into a square of side 1, and this matrix stretches the square over
        // the whole page.
        const std::string stream = fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q", two_decimals(W), two_decimals(H));
        begin();
        out += fmt::format("{} 0 obj\n<< /Length {} >>\nstream\n{}\nendstream\nendobj\n", c, stream.size(), stream);
        begin();
        // The JPEG is embedded as it is. DeviceRGB is right because jpeg_on_white encodes three
        // channels; a grey or CMYK JPEG would not match this entry.
        out += fmt::format("{} 0 obj\n<< /Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace /DeviceRGB "
                           "/BitsPerComponent 8 /Filter /DCTDecode /Length {} >>\nstream\n",
                           x, size.first, size.second, jpeg.size());
        out += jpeg;
        out += "\nendstream\nendobj\n";
    }
    // Taken before the table is written, because startxref has to point at the word "xref".
    const std::size_t xref = out.size();
    // Objects 1 to 3n+2 plus the reserved entry 0 make 3n+3 entries, six for one picture.
    out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", 3 * n + 3);
    // Entries must be exactly 20 bytes long, which the ten-digit padding and the space before the
    // line end provide.
    for (const std::size_t o : offsets) out += fmt::format("{:010} 00000 n \n", o);
    out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", 3 * n + 3, xref);
    return out;
}

// Fails as a whole when one picture cannot be converted, naming its position and part, so no page
// is silently missing from what is recognised.
std::expected<std::string, std::string> build_docx_image_pdf(const fs::path& path) {
    if (!ensure_vips()) return std::unexpected(std::string("图片处理库初始化失败"));
    auto images = extract_docx_images(path);
    if (!images) return std::unexpected(std::move(images).error());
    if (images->empty()) return std::unexpected(std::string("纯图片 DOCX 正文里没有可识别的嵌入图片"));
    std::vector<std::pair<std::string, std::pair<std::uint32_t, std::uint32_t>>> pages;
    const std::size_t n = images->size();
    for (std::size_t i = 0; i < n; ++i) {
        // The original bytes are dropped after each conversion, so the full set is not held in
        // both forms at once.
        auto page = jpeg_on_white((*images)[i].bytes);
        if (!page)
            return std::unexpected(fmt::format("纯图片 DOCX 第 {}/{} 张图片（{}）无法转成 OCR 输入：{}", i + 1, n,
                                               (*images)[i].part_path, page.error()));
        (*images)[i].bytes = {};
        pages.push_back({std::move(page->jpeg), {page->width, page->height}});
    }
    return write_image_pdf(pages);
}

// Removes the folder together with the PDF, so the object must live for as long as anyone reads
// pdf_path. The error_code form keeps a failed removal from throwing out of a destructor.
PreparedDocxInput::~PreparedDocxInput() {
    if (folder.empty()) return;
    std::error_code ec;
    fs::remove_all(folder, ec);
}

// Has three outcomes. A prepared object means its PDF should be recognised, an empty optional
// means the document should be used as it is, and an error means that it needed a PDF which could
// not be made.
std::expected<std::optional<std::unique_ptr<PreparedDocxInput>>, std::string> prepare_picture_only_docx(
    const fs::path& path) {
    if (!core::is_valid_utf8(path.native()))
        return std::unexpected("路径含非 UTF-8 字符: " + core::to_valid_utf8_lossy(path.native()));
    auto doc = extract_docx_text(path);
    // A document that cannot be parsed here is not an error: the reason is logged and the file
    // goes on unchanged.
    if (!doc) {
        base::append_diagnostic_log_line(fmt::format("[ocr-input] DOCX 本地解析失败,原样交给 OCR 通道: file={} error={}",
                                                     path.filename().string(), doc.error()));
        return std::optional<std::unique_ptr<PreparedDocxInput>>();
    }
    if (!picture_only_docx_pictures(*doc)) return std::optional<std::unique_ptr<PreparedDocxInput>>();
    auto pdf_bytes = build_docx_image_pdf(path);
    if (!pdf_bytes) return std::unexpected(std::move(pdf_bytes).error());
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (ec) return std::unexpected("创建纯图片 DOCX OCR 临时目录失败:" + ec.message());
    // mkdtemp replaces the six X in place with a unique ending and creates the folder for the
    // current user alone, so it needs a writable string.
    std::string tmpl = (base / "quillmark-docx-ocr-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr)
        return std::unexpected("创建纯图片 DOCX OCR 临时目录失败:" + std::error_code(errno, std::generic_category()).message());
    auto prepared = std::make_unique<PreparedDocxInput>();
    // Set before anything is written, so that the error returns below remove the folder through
    // the destructor.
    prepared->folder = tmpl;
    prepared->pdf_path = prepared->folder / "source.pdf";
    {
        FILE* f = std::fopen(prepared->pdf_path.c_str(), "wb");
        const bool ok = f && std::fwrite(pdf_bytes->data(), 1, pdf_bytes->size(), f) == pdf_bytes->size();
        // Saved at once, because fclose may overwrite errno. The result of fclose is checked as
        // well: buffered bytes may reach the disk only then, and a full disk would otherwise go
        // unnoticed.
        const int err = errno;
        if (f && std::fclose(f) != 0 && ok)
            return std::unexpected("写入纯图片 DOCX OCR 临时 PDF 失败:" + std::error_code(errno, std::generic_category()).message());
        if (!ok) return std::unexpected("写入纯图片 DOCX OCR 临时 PDF 失败:" + std::error_code(err, std::generic_category()).message());
    }
    // The file on disk is called source.pdf; this name is for display, for example "证据.pdf" for
    // "证据.docx".
    const std::string stem = path.stem().string();
    prepared->display_name = stem.empty() || !core::is_valid_utf8(stem) ? "source.pdf" : stem + ".pdf";
    // A document sent on for its pictures may still carry words of its own, such as a header. They
    // are not in the PDF, so they are handed over separately, and left unset when blank.
    const std::string_view own = core::trim_unicode_whitespace(doc->full_text);
    if (!own.empty()) prepared->own_text = std::string(own);
    return std::optional<std::unique_ptr<PreparedDocxInput>>(std::move(prepared));
}

// ---------------------------------------------------------------------------
// Image preview

namespace {

// 20 MiB, applied both to the file that comes in and to the PNG that goes out.
constexpr std::uint64_t kMaxPreviewBytes = 20'971'520;
constexpr std::uint64_t kMaxPreviewSide = 32'768;
// 256 MiB of pixels, for example 8,192 × 8,192. The side limit alone would let through 32,768 ×
// 32,768, which takes 4 GiB.
constexpr std::uint64_t kMaxPreviewRgba = 268'435'456;
constexpr int kPreviewFit = 3000;

}  // namespace

// Bytes 4 to 7 hold "ftyp" and bytes 8 to 11 the main brand. Compatible brands further on are not
// looked at. The length check keeps both reads inside the data.
bool is_heic_container(std::string_view bytes) {
    if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
    const std::string_view brand = bytes.substr(8, 4);
    for (const std::string_view b : {"heic", "heix", "heim", "heis", "hevc", "hevx", "mif1", "msf1"})
        if (brand == b) return true;
    return false;
}

std::string heic_unsupported_error(std::string_view bytes) {
    return is_heic_container(bytes) ? "这台设备读不了 HEIC 照片（iPhone 默认格式）。请先导出成 JPG 或 PNG 再试。"
                                    : "这个文件的扩展名是 HEIC，但内容不是 HEIC 照片。请先导出成 JPG 或 PNG 再试。";
}

// Answers without decoding pixels, and gives nullopt for anything that stops it: a missing, empty
// or oversized file, no libvips, or an unknown format.
std::optional<std::uint32_t> picture_short_side(const fs::path& path) {
    constexpr std::uint64_t kMaxHeaderRead = 64ull << 20;
    std::error_code ec;
    // A first check by name that spares reading huge files. The file may change before it is read,
    // so the read below carries the same limit again.
    const auto size = fs::file_size(path, ec);
    if (ec || size == 0 || size > kMaxHeaderRead) return std::nullopt;
    // The name may stand for a pipe by the time it is read: the read never waits.
    auto bytes = materials::read_regular_file_prefix(path, kMaxHeaderRead);
    if (!bytes || !ensure_vips()) return std::nullopt;
    std::string loader;
    auto header = open_header(*bytes, loader);
    if (!header) return std::nullopt;
    const int w = vips_image_get_width(header->image.get());
    const int h = vips_image_get_height(header->image.get());
    if (w <= 0 || h <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(std::min(w, h));
}

std::expected<void, std::string> check_preview_input_size(std::string_view bytes) {
    if (bytes.empty() || bytes.size() > kMaxPreviewBytes)
        return std::unexpected(std::string("图片为空或超过 20 MiB 预览上限，请用系统程序打开。"));
    return {};
}

// Converts TIFF and turns other names away. The cheap checks come first: size, extension,
// signature, then the header's dimensions, and the pixels are decoded last.
std::expected<ImagePreview, std::string> convert_image_for_preview(const std::string& bytes, std::string_view file_name) {
    if (auto ok = check_preview_input_size(bytes); !ok) return std::unexpected(ok.error());
    std::string name(core::trim_unicode_whitespace(file_name));
    const auto dot = name.rfind('.');
    // A name without a dot is taken as the extension itself, so a bare "tiff" is accepted.
    std::string kind = dot == std::string::npos ? name : name.substr(dot + 1);
    for (auto& c : kind) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (kind == "heic" || kind == "heif") return std::unexpected(heic_unsupported_error(bytes));
    if (kind != "tif" && kind != "tiff") return std::unexpected(std::string("这种图片格式暂不支持本机转换，请用系统程序打开。"));
    // The length 4 is given because both signatures contain a zero byte, where a C string would
    // end.
    const bool tiff_signature = bytes.size() >= 4 && (bytes.compare(0, 4, "II*\0", 4) == 0 || bytes.compare(0, 4, "MM\0*", 4) == 0);
    if (!tiff_signature) return std::unexpected(std::string("这份 TIFF 图片内容无法识别，请用系统程序打开。"));
    if (!ensure_vips()) return std::unexpected(std::string("图片格式无法识别，请用系统程序打开。"));
    std::string loader;
    auto header = open_header(bytes, loader);
    if (!header) {
        if (header.error().unrecognised) return std::unexpected(std::string("图片格式无法识别，请用系统程序打开。"));
        return std::unexpected(std::string("图片尺寸无法读取，或超过本机预览安全上限，请用系统程序打开。"));
    }
    const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(header->image.get()));
    const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(header->image.get()));
    if (w == 0 || h == 0 || w > kMaxPreviewSide || h > kMaxPreviewSide || w * h * 4 > kMaxPreviewRgba)
        return std::unexpected(std::string("图片尺寸超过本机预览安全上限，请缩小图片或用系统程序打开。"));
    const std::string decode_failed = "图片无法解码，或超过本机预览安全上限，请用系统程序打开。";
    // Turned upright by its EXIF orientation, then fitted into 3000 x 3000.
    VipsImage* rotated = nullptr;
    if (vips_autorot(header->image.get(), &rotated, nullptr)) {
        vips_error_clear();
        return std::unexpected(decode_failed);
    }
    Image upright(rotated);
    auto rgba = rgba_pixels(upright.get());
    if (!rgba) return std::unexpected(decode_failed);
    // Read again after turning, since a quarter turn swaps width and height.
    int fw = vips_image_get_width(upright.get()), fh = vips_image_get_height(upright.get());
    // Larger pictures are reduced; smaller ones keep their size and are not blown up.
    if (std::max(fw, fh) > kPreviewFit) {
        const auto [tw, th] = fit_into_square(fw, fh, kPreviewFit);
        *rgba = area_average_resize(*rgba, fw, fh, 4, tw, th);
        fw = tw;
        fh = th;
    }
    VipsImage* out = vips_image_new_from_memory_copy(rgba->data(), rgba->size(), fw, fh, 4, VIPS_FORMAT_UCHAR);
    if (!out) return std::unexpected(std::string("图片预览转换失败，或结果超过 20 MiB；请用系统程序打开。"));
    Image o(out);
    void* buf = nullptr;
    size_t len = 0;
    // Level 1 trades a somewhat larger file for quick encoding, which suits a preview.
    if (vips_pngsave_buffer(o.get(), &buf, &len, "compression", 1, "strip", TRUE, nullptr)) {
        vips_error_clear();
        return std::unexpected(std::string("图片预览转换失败，或结果超过 20 MiB；请用系统程序打开。"));
    }
    std::string png(static_cast<const char*>(buf), len);
    g_free(buf);
    // Possible even for a small input: 3000 × 3000 pixels are 36,000,000 bytes before compression,
    // and noisy pictures shrink little.
    if (png.size() > kMaxPreviewBytes)
        return std::unexpected(std::string("图片预览转换失败，或结果超过 20 MiB；请用系统程序打开。"));
    return ImagePreview{std::vector<std::uint8_t>(png.begin(), png.end()), "image/png"};
}

// Gives back upright pixels, four bytes each. max_bytes can tighten the general limit but cannot
// raise it above 512 MiB.
std::expected<DecodedPicture, std::string> decode_picture_rgba(const std::string& bytes, std::uint64_t max_bytes) {
    if (!ensure_vips()) return std::unexpected(std::string("图片解码器不可用"));
    std::string loader;
    auto header = open_header(bytes, loader);
    if (!header) {
        if (header.error().unrecognised) return std::unexpected(std::string("图片格式无法识别"));
        return std::unexpected(std::move(header.error().text));
    }
    const std::uint64_t w = static_cast<std::uint64_t>(vips_image_get_width(header->image.get()));
    const std::uint64_t h = static_cast<std::uint64_t>(vips_image_get_height(header->image.get()));
    // The size from the header is checked before any pixel is decoded.
    if (w * h * 4 > std::min(max_bytes, kMaxDecodeBytes))
        return std::unexpected(fmt::format("{} × {} 像素超过解码上限", w, h));
    VipsImage* rotated = nullptr;
    if (vips_autorot(header->image.get(), &rotated, nullptr)) return std::unexpected(vips_text());
    Image upright(rotated);
    auto rgba = rgba_pixels(upright.get());
    if (!rgba) return std::unexpected(rgba.error());
    // The size comes from the turned picture, so it matches the order of the pixels.
    return DecodedPicture{vips_image_get_width(upright.get()), vips_image_get_height(upright.get()), std::move(*rgba)};
}

// The buffer must hold exactly width × height × 4 bytes, 24 for 2 × 3 pixels. A shorter one would
// make libvips read past its end.
std::expected<std::string, std::string> encode_rgba_png(const std::vector<std::uint8_t>& rgba, int width, int height) {
    if (width <= 0 || height <= 0 || rgba.size() != std::size_t(width) * std::size_t(height) * 4)
        return std::unexpected(std::string("图像尺寸无效"));
    if (!ensure_vips()) return std::unexpected(std::string("图片编码器不可用"));
    VipsImage* in = vips_image_new_from_memory_copy(rgba.data(), rgba.size(), width, height, 4, VIPS_FORMAT_UCHAR);
    if (!in) return std::unexpected(vips_text());
    Image image(in);
    void* buf = nullptr;
    size_t len = 0;
    if (vips_pngsave_buffer(image.get(), &buf, &len, "strip", TRUE, nullptr)) return std::unexpected(vips_text());
    std::string png(static_cast<const char*>(buf), len);
    g_free(buf);
    return png;
}

// Makes a small JPEG from RGBA rows that lie `stride` bytes apart. The stride may exceed the row's
// own bytes, and the caller's memory must stay valid until the function returns.
std::expected<pdf::CompactImage, std::string> compact_volume_jpeg(const std::uint8_t* rgba, int width, int rows,
                                                                  std::size_t stride) {
    if (width <= 0 || rows <= 0) return std::unexpected(std::string("图像尺寸无效"));
    if (!ensure_vips()) return std::unexpected(std::string("图片编码器不可用"));
    const std::size_t row = static_cast<std::size_t>(width) * 4;
    const std::size_t size = row * static_cast<std::size_t>(rows);
    // Rows already packed are handed over as they are; others are packed.
    std::vector<std::uint8_t> packed;
    const std::uint8_t* pixels = rgba;
    // With width 10 and a stride of 64, 40 bytes of each row are copied and 24 bytes of padding
    // are skipped.
    if (stride != row) {
        packed.resize(size);
        for (int y = 0; y < rows; ++y) std::memcpy(packed.data() + row * y, rgba + stride * y, row);
        pixels = packed.data();
    }
    // Looks at every fourth byte, the alpha, and stops at the first one that is not 255.
    bool opaque = true;
    for (std::size_t i = 3; i < size && opaque; i += 4) opaque = pixels[i] == 255;
    // The pixels are read only while the JPEG is written below.
    VipsImage* in = vips_image_new_from_memory(pixels, size, width, rows, 4, VIPS_FORMAT_UCHAR);
    if (!in) return std::unexpected(vips_text());
    Image image(in);
    // Raw memory says nothing about its colours, so they are named here for the steps that follow.
    image->Type = VIPS_INTERPRETATION_sRGB;
    if (opaque) {
        // Over white an opaque picture keeps its colours: its alpha goes
        // before anything is reduced.
        VipsImage* rgb = nullptr;
        if (vips_extract_band(image.get(), &rgb, 0, "n", 3, nullptr)) return std::unexpected(vips_text());
        image.reset(rgb);
    }
    // The size every small page takes, pictures and drawn pages alike.
    const pdf::PixelSize small = pdf::compact_picture_size(width, rows);
    if (small.width != width || small.height != rows) {
        VipsImage* smaller = nullptr;
        // Separate factors for width and height hit the rounded target size exactly, where one
        // common factor could miss it by a pixel.
        if (vips_resize(image.get(), &smaller, static_cast<double>(small.width) / width, "vscale",
                        static_cast<double>(small.height) / rows, "kernel", VIPS_KERNEL_LANCZOS3, nullptr))
            return std::unexpected(vips_text());
        image.reset(smaller);
    }
    if (!opaque) {
        // A single value serves for all three colour bands, which makes the background white.
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        VipsImage* flat = nullptr;
        const int failed = vips_flatten(image.get(), &flat, "background", white, nullptr);
        // Released before the result is looked at, so the failure path does not leak it.
        vips_area_unref(VIPS_AREA(white));
        if (failed) return std::unexpected(vips_text());
        image.reset(flat);
    }
    Image over(image.release());
    void* buf = nullptr;
    size_t len = 0;
    // libvips works on demand: reducing and flattening happen during this call, so their errors
    // can surface here too.
    if (vips_jpegsave_buffer(over.get(), &buf, &len, "Q", 88, nullptr)) return std::unexpected(vips_text());
    pdf::CompactImage out{std::string(static_cast<const char*>(buf), len), vips_image_get_width(over.get()),
                          vips_image_get_height(over.get())};
    g_free(buf);
    return out;
}

}  // namespace qm::extraction
