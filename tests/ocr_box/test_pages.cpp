#include "test_pages.h"

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <random>
#include <stdexcept>

namespace qm::ocr_box::testing {
namespace {

void ensure_vips() {
    static std::once_flag once;
    std::call_once(once, [] {
        if (VIPS_INIT("qm-ocr-box-test")) throw std::runtime_error("vips init");
    });
}

VipsImage* to_vips(const Scan& scan) {
    ensure_vips();
    VipsImage* img = vips_image_new_from_memory_copy(scan.gray.data(), scan.gray.size(), scan.width, scan.height, 1,
                                                     VIPS_FORMAT_UCHAR);
    if (!img) throw std::runtime_error("vips image");
    return img;
}

std::string take_buffer(void* buf, std::size_t len) {
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    return out;
}

}  // namespace

Scan draw_page(std::string_view text, const ScanLook& look) {
    const int w = static_cast<int>(std::lround(8.27 * look.dpi));
    const int h = static_cast<int>(std::lround(11.69 * look.dpi));
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_paint(cr);
    cairo_translate(cr, w / 2.0, h / 2.0);
    cairo_rotate(cr, look.skew_degrees * M_PI / 180.0);
    cairo_translate(cr, -w / 2.0, -h / 2.0);
    const double margin = look.dpi * 0.9;
    cairo_move_to(cr, margin, margin);
    cairo_set_source_rgb(cr, 0.05, 0.05, 0.05);

    PangoLayout* layout = pango_cairo_create_layout(cr);
    pango_cairo_context_set_resolution(pango_layout_get_context(layout), look.dpi);
    pango_layout_context_changed(layout);
    PangoFontDescription* font = pango_font_description_from_string("Noto Sans CJK SC");
    pango_font_description_set_size(font, static_cast<int>(look.font_points * PANGO_SCALE));
    pango_layout_set_font_description(layout, font);
    pango_layout_set_width(layout, static_cast<int>((w - 2 * margin) * PANGO_SCALE));
    pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_spacing(layout, static_cast<int>(look.font_points * look.dpi / 72.0 * 0.6 * PANGO_SCALE));
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    pango_cairo_show_layout(cr, layout);
    pango_font_description_free(font);
    g_object_unref(layout);
    cairo_destroy(cr);
    cairo_surface_flush(surface);

    Scan scan;
    scan.width = w;
    scan.height = h;
    scan.gray.resize(static_cast<std::size_t>(w) * h);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < h; ++y) {
        const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        for (int x = 0; x < w; ++x) {
            const std::uint32_t p = row[x];
            scan.gray[static_cast<std::size_t>(y) * w + x] =
                static_cast<std::uint8_t>((((p >> 16) & 0xff) * 30 + ((p >> 8) & 0xff) * 59 + (p & 0xff) * 11) / 100);
        }
    }
    cairo_surface_destroy(surface);

    if (look.blur_sigma > 0) {
        VipsImage* img = to_vips(scan);
        VipsImage* out = nullptr;
        if (vips_gaussblur(img, &out, look.blur_sigma, nullptr)) throw std::runtime_error("blur");
        VipsImage* cast = nullptr;
        vips_cast_uchar(out, &cast, nullptr);
        std::size_t size = 0;
        void* mem = vips_image_write_to_memory(cast, &size);
        std::memcpy(scan.gray.data(), mem, std::min(size, scan.gray.size()));
        g_free(mem);
        g_object_unref(cast);
        g_object_unref(out);
        g_object_unref(img);
    }
    if (look.noise > 0) {
        std::mt19937 rng(12345);
        std::normal_distribution<double> n(0, look.noise);
        for (auto& px : scan.gray) px = static_cast<std::uint8_t>(std::clamp(px + n(rng), 0.0, 255.0));
    }
    return turn(scan, look.turn_clockwise);
}

Scan turn(const Scan& in, int degrees) {
    degrees = ((degrees % 360) + 360) % 360;
    if (degrees == 0) return in;
    Scan out;
    if (degrees == 180) {
        out = in;
        std::reverse(out.gray.begin(), out.gray.end());
        return out;
    }
    out.width = in.height;
    out.height = in.width;
    out.gray.resize(in.gray.size());
    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            const std::size_t dst = degrees == 90 ? static_cast<std::size_t>(x) * in.height + (in.height - 1 - y)
                                                  : static_cast<std::size_t>(in.width - 1 - x) * in.height + y;
            out.gray[dst] = in.gray[static_cast<std::size_t>(y) * in.width + x];
        }
    return out;
}

std::string encode_png(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_pngsave_buffer(img, &buf, &len, nullptr)) throw std::runtime_error("png");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string encode_jpeg(const Scan& scan, int quality, int exif_orientation) {
    VipsImage* img = to_vips(scan);
    if (exif_orientation != 1) vips_image_set_int(img, VIPS_META_ORIENTATION, exif_orientation);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_jpegsave_buffer(img, &buf, &len, "Q", quality, nullptr)) throw std::runtime_error("jpeg");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string encode_tiff(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_tiffsave_buffer(img, &buf, &len, "compression", VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, nullptr))
        throw std::runtime_error("tiff");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string encode_webp(const Scan& scan) {
    VipsImage* img = to_vips(scan);
    void* buf = nullptr;
    std::size_t len = 0;
    if (vips_webpsave_buffer(img, &buf, &len, "Q", 90, nullptr)) throw std::runtime_error("webp");
    g_object_unref(img);
    return take_buffer(buf, len);
}

std::string scanned_pdf(const std::vector<Scan>& pages, int dpi) {
    std::string out;
    auto writer = [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
    };
    cairo_surface_t* pdf = cairo_pdf_surface_create_for_stream(writer, &out, 595, 842);
    cairo_t* cr = cairo_create(pdf);
    for (const Scan& page : pages) {
        cairo_pdf_surface_set_size(pdf, page.width * 72.0 / dpi, page.height * 72.0 / dpi);
        cairo_surface_t* img = cairo_image_surface_create(CAIRO_FORMAT_RGB24, page.width, page.height);
        cairo_surface_flush(img);
        unsigned char* data = cairo_image_surface_get_data(img);
        const int stride = cairo_image_surface_get_stride(img);
        for (int y = 0; y < page.height; ++y) {
            auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
            for (int x = 0; x < page.width; ++x) {
                const std::uint32_t g = page.gray[static_cast<std::size_t>(y) * page.width + x];
                row[x] = (g << 16) | (g << 8) | g;
            }
        }
        cairo_surface_mark_dirty(img);
        // As a scanner stores it: the page picture as JPEG inside the PDF.
        auto* jpeg = new std::string(encode_jpeg(page, 80));
        cairo_surface_set_mime_data(img, CAIRO_MIME_TYPE_JPEG, reinterpret_cast<const unsigned char*>(jpeg->data()),
                                    jpeg->size(), [](void* p) { delete static_cast<std::string*>(p); }, jpeg);
        cairo_save(cr);
        cairo_scale(cr, 72.0 / dpi, 72.0 / dpi);
        cairo_set_source_surface(cr, img, 0, 0);
        cairo_paint(cr);
        cairo_restore(cr);
        cairo_show_page(cr);
        cairo_surface_destroy(img);
    }
    cairo_destroy(cr);
    cairo_surface_finish(pdf);
    cairo_surface_destroy(pdf);
    return out;
}

double character_accuracy(std::string_view reference, std::string_view recognised) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    auto prepare = [&](std::string_view s) {
        icu::UnicodeString u = nfkc->normalize(icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size())), status);
        std::vector<UChar32> cps;
        for (int32_t i = 0; i < u.length();) {
            const UChar32 c = u.char32At(i);
            if (!u_isUWhiteSpace(c)) cps.push_back(c);
            i += U16_LENGTH(c);
        }
        return cps;
    };
    const auto a = prepare(reference), b = prepare(recognised);
    if (a.empty()) return b.empty() ? 1.0 : 0.0;
    std::vector<std::size_t> prev(b.size() + 1), cur(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) prev[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        cur[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return 1.0 - static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

const std::vector<std::string>& reference_passages() {
    static const std::vector<std::string> passages = {
        "民事起诉状\n原告：北京市朝阳区某某商贸有限公司，住所地北京市朝阳区建国路八十八号。"
        "法定代表人：王建国，该公司总经理。\n被告：李明华，男，一九七八年五月十二日出生，汉族，住上海市浦东新区世纪大道一百号。\n"
        "诉讼请求：一、判令被告向原告支付货款人民币三十六万五千元及逾期付款利息；二、本案诉讼费用由被告承担。",
        "事实与理由：二〇二一年三月，原告与被告签订《买卖合同》一份，约定原告向被告供应办公设备一批，"
        "被告应于收货后三十日内付清全部货款。原告已按约定交付全部货物，被告签收无异议。"
        "此后原告多次催告，被告均以资金紧张为由拒绝付款。为维护原告的合法权益，特向贵院提起诉讼，请求依法判决。",
        "证据目录\n证据一：买卖合同原件一份，证明双方之间存在买卖合同关系及付款期限的约定。\n"
        "证据二：送货单及签收记录共十二页，证明原告已经履行交货义务。\n"
        "证据三：催款函及邮寄凭证，证明原告曾多次向被告催要货款，诉讼时效因此中断。",
        "本院认为，当事人应当按照约定全面履行自己的义务。被告未按合同约定期限支付货款，已构成违约，"
        "应承担继续履行及赔偿损失等违约责任。原告主张的逾期付款利息，按照全国银行间同业拆借中心公布的"
        "贷款市场报价利率计算，于法有据，本院予以支持。依照《中华人民共和国民法典》第五百七十七条之规定，判决如下。",
    };
    return passages;
}

}  // namespace qm::ocr_box::testing
