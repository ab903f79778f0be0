// QR codes in a case's materials: which materials mention one, the codes
// found in their verified originals (kind, hint, web host; never the
// content), and an enlarged picture of one code.
#include <ZXing/ReadBarcode.h>
#include <ZXing/TextUtfEncoding.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <list>
#include <mutex>
#include <unordered_map>

#include <unistd.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/core/regex.h"
#include "foundation/core/utf8.h"
#include "foundation/db/pool.h"
#include "case/material_access/material_access.h"
#include "case/material_access/qr_codes.h"
#include "documents/pdf/pdf.h"

namespace qm::material_access {
namespace {

// Part of the key built in scan_key(), so results made under another number are never matched.
constexpr int kScanVersion = 3;
constexpr uint32_t kRenderDpi = 300;
constexpr size_t kResultCacheEntries = 256;
// Kept small because the entries are whole bitmaps: an A4 page at 300 dpi is about 2480 x 3508
// pixels, at 4 bytes each roughly 35 MB.
constexpr size_t kPageCacheEntries = 4;
// Later pages are left out without an error, so an empty result for a longer PDF covers its first
// 20 pages.
constexpr uint32_t kMaxPdfPages = 20;

// Hosts the classification compares with.
constexpr std::string_view kAlipayDomain = "alipay.com";
constexpr std::string_view kAlipayInvestigationHost = "xzcx.alipay.com";
// Compared for equality with the first host of a code; a subdomain of one of these does not match.
constexpr std::string_view kPaymentHosts[] = {"qr.alipay.com", "qr.95516.com", "payapp.weixin.qq.com",
                                              "pay.weixin.qq.com", "wx.tenpay.com"};

// A least-recently-used map guarded by its own lock, never held while a
// file is opened, rendered or decoded.
template <typename V>
class LruCache {
public:
    // order_ runs from the least recently used key at the front to the newest at the back, and
    // each map entry holds the iterator of its key in that list. Both must hold the same keys at
    // any time the lock is free.
    explicit LruCache(size_t capacity) : capacity_(capacity) {}
    // Returns a copy, so the caller can use the value after the lock is released and after the
    // entry is evicted.
    std::optional<V> get(const std::string& key) {
        std::lock_guard lock(mu_);
        auto it = map_.find(key);
        if (it == map_.end()) return std::nullopt;
        // splice moves the node to the back without invalidating the iterator stored in the map.
        order_.splice(order_.end(), order_, it->second.second);
        return it->second.first;
    }
    void put(const std::string& key, V value) {
        std::lock_guard lock(mu_);
        // An existing key is removed from both containers first. A second list node for it would
        // later evict the fresh entry too early.
        if (auto it = map_.find(key); it != map_.end()) {
            order_.erase(it->second.second);
            map_.erase(it);
        }
        order_.push_back(key);
        map_.emplace(key, std::make_pair(std::move(value), std::prev(order_.end())));
        while (map_.size() > capacity_) {
            // The map entry goes first, while front() still holds the key that names it.
            map_.erase(order_.front());
            order_.pop_front();
        }
    }

private:
    size_t capacity_;
    std::mutex mu_;
    std::list<std::string> order_;
    std::unordered_map<std::string, std::pair<V, std::list<std::string>::iterator>> map_;
};

LruCache<std::vector<QrScanHit>>& result_cache() {
    // Allocated once and never deleted, so the cache isn't destroyed at exit while another thread
    // may still be scanning.
    static auto* c = new LruCache<std::vector<QrScanHit>>(kResultCacheEntries);
    return *c;
}
// Holds shared pointers: a hit copies a pointer and not the bitmap, and a page evicted during a
// zoom lives on until that zoom has finished.
LruCache<std::shared_ptr<const RgbaImage>>& page_cache() {
    static auto* c = new LruCache<std::shared_ptr<const RgbaImage>>(kPageCacheEntries);
    return *c;
}

bool vips_ready() {
    // libvips is started by the first caller, once per process. The outcome is remembered, so a
    // failed start is not tried again.
    static const bool ok = VIPS_INIT("quillmark") == 0;
    return ok;
}

// Touches A to Z alone, which leaves the bytes of multi-byte UTF-8 characters as they are.
std::string lower_ascii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// A detail with a slash or backslash may contain a file path, so it is dropped and the prefix
// stands alone; other details follow it after a colon.
std::string strip_path_error(std::string prefix, std::string error) {
    if (error.find('/') != std::string::npos || error.find('\\') != std::string::npos) return prefix;
    return prefix + ":" + error;
}

// Brings a picture to the one layout the rest of the code expects: sRGB, four bands, 8 bits each,
// rows without padding. The caller keeps its reference to in; each intermediate image is released
// as soon as the next step has been built on it.
std::expected<RgbaImage, std::string> rgba_from_vips(VipsImage* in) {
    VipsImage* srgb = nullptr;
    if (vips_colourspace(in, &srgb, VIPS_INTERPRETATION_sRGB, nullptr) != 0) {
        std::string e = vips_error_buffer();
        vips_error_clear();
        return std::unexpected(strip_path_error("图片解码失败", e));
    }
    VipsImage* alpha = nullptr;
    // An image that already has alpha is merely copied, so both branches give a new reference and
    // the release below is the same for each. Otherwise a fully opaque band is added.
    int rc = vips_image_hasalpha(srgb) ? vips_copy(srgb, &alpha, nullptr)
                                        : vips_bandjoin_const1(srgb, &alpha, 255.0, nullptr);
    g_object_unref(srgb);
    VipsImage* u8 = nullptr;
    if (rc == 0) rc = vips_cast_uchar(alpha, &u8, nullptr);
    if (alpha) g_object_unref(alpha);
    if (rc != 0) {
        std::string e = vips_error_buffer();
        vips_error_clear();
        return std::unexpected(strip_path_error("图片解码失败", e));
    }
    size_t size = 0;
    // libvips computes lazily, so this is where the pixels are really produced, and a damaged
    // picture may fail as late as here. The buffer belongs to the caller and is freed once copied.
    void* mem = vips_image_write_to_memory(u8, &size);
    RgbaImage out;
    out.width = vips_image_get_width(u8);
    out.height = vips_image_get_height(u8);
    g_object_unref(u8);
    if (!mem) return std::unexpected(std::string("图片解码失败"));
    out.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    return out;
}

std::expected<RgbaImage, std::string> load_image(std::string_view bytes) {
    if (!vips_ready()) return std::unexpected(std::string("图片解码失败"));
    // libvips reads from bytes without copying them, so they must outlive img. The returned
    // RgbaImage has its own pixels.
    VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
    if (!img) {
        std::string e = vips_error_buffer();
        vips_error_clear();
        return std::unexpected(strip_path_error("图片解码失败", e));
    }
    // The limit is on the RGBA size and is checked before the pixels are unpacked. 4096 x 4096 x 4
    // is exactly 67,108,864 and passes; one more column fails. The 64-bit factors keep the product
    // from overflowing.
    if (uint64_t(vips_image_get_width(img)) * uint64_t(vips_image_get_height(img)) * 4 > 67'108'864) {
        g_object_unref(img);
        return std::unexpected(std::string("图片解码失败:图片太大"));
    }
    auto out = rgba_from_vips(img);
    g_object_unref(img);
    return out;
}

RgbaImage rgba_from_page(const pdf::RgbPage& page) {
    RgbaImage out;
    out.width = page.width;
    out.height = page.height;
    out.pixels.resize(size_t(page.width) * size_t(page.height) * 4);
    for (int y = 0; y < page.height; ++y) {
        // stride is the row length in bytes and may be larger than width * 4, so each row start is
        // computed from it.
        const auto* row = reinterpret_cast<const uint32_t*>(page.pixels.data() + size_t(y) * size_t(page.stride));
        for (int x = 0; x < page.width; ++x) {
            const uint32_t v = row[x];
            uint8_t* p = out.pixels.data() + (size_t(y) * size_t(page.width) + size_t(x)) * 4;
            // The renderer's pixel is one 32-bit word with red in bits 16 to 23, green in 8 to 15
            // and blue in 0 to 7. 0x00FF8000 becomes FF, 80, 00 and full alpha.
            p[0] = uint8_t(v >> 16), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v), p[3] = 255;
        }
    }
    return out;
}

// page_number counts from 1, the PDF reader's index from 0. The document is opened afresh for each
// call.
std::expected<RgbaImage, std::string> render_page(const std::filesystem::path& file, uint32_t page_number,
                                                 double dpi = kRenderDpi) {
    auto doc = pdf::PdfRenderDocument::open(file);
    if (!doc) return std::unexpected(doc.error());
    auto size = doc->page_size(int(page_number) - 1);
    if (!size) return std::unexpected(size.error());
    // Page sizes are in points, 72 to the inch: 595 points at 300 dpi give 2479 pixels. A tiny
    // page still gets at least one pixel a side.
    const int w = std::max(1, int(std::lround(size->width * dpi / 72.0)));
    const int h = std::max(1, int(std::lround(size->height * dpi / 72.0)));
    auto page = doc->render_rgb(int(page_number) - 1, w, h);
    if (!page) return std::unexpected(page.error());
    return rgba_from_page(*page);
}

// The content stays in this struct; classify() uses it to find hosts and copies just the corners
// into the hit. Corners are pixels of the image that was decoded.
struct Decoded {
    std::string content;
    std::array<std::pair<int32_t, int32_t>, 4> corners;
};

std::vector<Decoded> decode_image(const RgbaImage& img) {
    std::vector<Decoded> out;
    if (img.width == 0 || img.height == 0) return out;
    std::vector<uint8_t> grey(size_t(img.width) * size_t(img.height));
    for (size_t i = 0; i < grey.size(); ++i) {
        const uint8_t* p = img.pixels.data() + i * 4;
        // The weights add up to 100, so white gives 255 and the result always fits a byte. Alpha
        // is ignored.
        grey[i] = uint8_t((30 * p[0] + 59 * p[1] + 11 * p[2]) / 100);
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setTryHarder(true);
    // The view points into grey without owning it, so grey has to live until the reading is done.
    const ZXing::ImageView view(grey.data(), img.width, img.height, ZXing::ImageFormat::Lum);
    for (const auto& r : ZXing::ReadBarcodes(view, hints)) {
        if (!r.isValid()) continue;
        const std::string text = ZXing::TextUtfEncoding::ToUtf8(r.text());
        // A code whose text isn't valid UTF-8 is skipped like an unreadable one, since the host
        // search works on text.
        if (!core::is_valid_utf8(text)) continue;
        Decoded d;
        d.content = text;
        const auto& pos = r.position();
        for (int i = 0; i < 4; ++i) d.corners[size_t(i)] = {pos[i].x, pos[i].y};
        out.push_back(std::move(d));
    }
    return out;
}

// Half the size on both sides, for codes too coarse at full size.
std::optional<RgbaImage> reduced(const RgbaImage& img, int rw, int rh) {
    if (!vips_ready()) return std::nullopt;
    // Uses the caller's pixels in place; img must stay alive until the result has been written out
    // below.
    VipsImage* in = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), img.width, img.height, 4,
                                               VIPS_FORMAT_UCHAR);
    if (!in) return std::nullopt;
    VipsImage* out = nullptr;
    // Each side has its own scale, so the result follows the requested rw and rh even where
    // rounding shifts the proportions a little.
    const double scale = double(rw) / img.width;
    const int rc = vips_resize(in, &out, scale, "vscale", double(rh) / img.height, "kernel", VIPS_KERNEL_LINEAR, nullptr);
    g_object_unref(in);
    if (rc != 0) {
        vips_error_clear();
        return std::nullopt;
    }
    size_t size = 0;
    void* mem = vips_image_write_to_memory(out, &size);
    RgbaImage r;
    // The size is read back from the result, so it agrees with the number of bytes copied.
    r.width = vips_image_get_width(out);
    r.height = vips_image_get_height(out);
    g_object_unref(out);
    if (!mem) return std::nullopt;
    r.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
    g_free(mem);
    return r;
}

// Undoes one layer of percent encoding. A percent sign without two hex digits after it stays as it
// is, and decoded bytes that form no valid UTF-8 are replaced at the end.
std::string percent_decode_pass(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return core::to_valid_utf8_lossy(out);
}

bool host_accepted(std::string_view h) {
    if (h.empty() || h.size() > 253 || h.find("://") != std::string_view::npos || h.find("..") != std::string_view::npos)
        return false;
    if (h.front() == '.' || h.back() == '.' || h.find('.') == std::string_view::npos) return false;
    for (char c : h)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-')) return false;
    size_t start = 0;
    // Walks the labels between dots. The last label sets start to one past the size, which ends
    // the loop.
    while (start <= h.size()) {
        size_t dot = h.find('.', start);
        if (dot == std::string_view::npos) dot = h.size();
        const auto label = h.substr(start, dot - start);
        if (label.empty() || label.front() == '-' || label.back() == '-') return false;
        start = dot + 1;
    }
    return true;
}

// Returns the accepted hosts in the order they appear, duplicates included. classify() relies on
// that order: it takes the first as the target and looks at the last for the innermost address.
std::vector<std::string> hosts_in(std::string_view text) {
    std::vector<std::string> hosts;
    size_t from = 0;
    for (;;) {
        const size_t a = text.find("http://", from), b = text.find("https://", from);
        if (a == std::string_view::npos && b == std::string_view::npos) break;
        // Takes whichever scheme comes first in the remaining text.
        const bool use_a = b == std::string_view::npos || (a != std::string_view::npos && a <= b);
        const size_t at = use_a ? a : b;
        const size_t begin = at + (use_a ? 7 : 8);
        size_t end = text.find_first_of("/?# \n\r\t", begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view host = text.substr(begin, end - begin);
        if (auto sign = host.rfind('@'); sign != std::string_view::npos) host = host.substr(sign + 1);
        // Cuts a port when digits follow the colon, so "b.example:443" becomes "b.example". A
        // colon with nothing numeric after it stays and makes host_accepted() refuse the host.
        if (auto colon = host.rfind(':'); colon != std::string_view::npos && colon > 0 && colon + 1 < host.size() &&
                                          std::all_of(host.begin() + long(colon) + 1, host.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; })) {
            host = host.substr(0, colon);
        }
        if (host_accepted(host)) hosts.emplace_back(host);
        from = begin;
    }
    return hosts;
}

bool under_alipay(std::string_view h) {
    // The character before the suffix must be a dot: "qr.alipay.com" counts, "myalipay.com" does
    // not.
    return h == kAlipayDomain || (h.size() > kAlipayDomain.size() && h.ends_with(kAlipayDomain) &&
                                  h[h.size() - kAlipayDomain.size() - 1] == '.');
}

// The kind comes from the hosts in the code and the words on its page, and the first matching rule
// wins: investigation, payment, verification, other.
QrScanHit classify(const Decoded& d, uint32_t page, bool from_image, std::string_view page_text) {
    std::string text = d.content;
    // An address nested in another is often encoded more than once: "%2541" becomes "%41" and then
    // "A". The loop stops early when a pass changes nothing and after three passes in any case.
    for (int pass = 0; pass < 3; ++pass) {
        std::string next = percent_decode_pass(text);
        if (next == text) break;
        text = std::move(next);
    }
    // Done after decoding, because decoding can bring out new capitals; the host checks and the
    // domain constants are lower case.
    text = lower_ascii(std::move(text));
    const auto hosts = hosts_in(text);
    QrScanHit hit;
    if (!hosts.empty()) hit.target_domain = hosts.front();
    const bool has = [&](std::string_view w) { return page_text.find(w) != std::string_view::npos; }("支付宝");
    const bool investigation_words =
        has && (page_text.find("协查") != std::string_view::npos || page_text.find("调查令") != std::string_view::npos);
    // all_of is true for an empty list, so that case is excluded first. One host outside the
    // domain rules this kind out. Because this test precedes the payment rule, a "qr.alipay.com"
    // code on a page with the investigation words is not taken for a payment code.
    if (!hosts.empty() && std::all_of(hosts.begin(), hosts.end(), under_alipay) &&
        (hosts.back() == kAlipayInvestigationHost || investigation_words)) {
        hit.kind = QrCodeKind::alipay_investigation;
    } else if (QM_REGEX("缴费|交费|缴纳|诉讼费|受理费|保全费", "qr payment words").is_match(page_text) ||
               (hit.target_domain &&
                std::find(std::begin(kPaymentHosts), std::end(kPaymentHosts), *hit.target_domain) != std::end(kPaymentHosts))) {
        hit.kind = QrCodeKind::payment;
    } else if (QM_REGEX("验真|真伪|校验|核验|扫码查验", "qr verification words").is_match(page_text)) {
        hit.kind = QrCodeKind::verification;
    } else {
        hit.kind = QrCodeKind::other;
    }
    hit.page_number = page;
    hit.from_image = from_image;
    hit.corners = d.corners;
    return hit;
}

// A page that has an entry gets its own text, even an empty one. A page without an entry is judged
// by the text of all pages joined, so words from elsewhere in the material can then decide the
// kind.
std::string page_text_for(const std::vector<std::pair<uint64_t, std::string>>& pages, uint32_t page) {
    for (const auto& [n, t] : pages)
        if (n == page) return t;
    std::vector<std::string> all;
    for (const auto& [n, t] : pages) all.push_back(t);
    std::string joined;
    for (size_t i = 0; i < all.size(); ++i) joined += (i ? "\n" : "") + all[i];
    return joined;
}

// The page texts are part of the key because classify() depends on them: the same original with a
// newly recognised text must be classified again.
std::string scan_key(const QrScanInput& in) {
    std::string joined;
    for (size_t i = 0; i < in.pages.size(); ++i) joined += (i ? "\n" : "") + in.pages[i].second;
    core::Sha256Hasher h;
    h.update(joined);
    // The length is given because the literal contains zero bytes, at which a plain C string would
    // end: 1 + 5 + 1 = 7.
    h.update(std::string_view("\0pages\0", 7));
    auto le64 = [&](uint64_t v) {
        char b[8];
        for (int i = 0; i < 8; ++i) b[i] = char((v >> (8 * i)) & 0xFF);
        h.update(b, 8);
    };
    // Numbers and lengths keep page borders distinct. One page "a\nb" and two pages "a" and "b"
    // join to the same text above, but differ here.
    for (const auto& [n, t] : in.pages) {
        le64(n);
        le64(t.size());
        h.update(t);
        h.update(std::string_view("\0", 1));
    }
    return lower_ascii(in.source_sha256) + "\n" + h.finish_hex() + "\n" + std::to_string(kScanVersion);
}

std::string read_all(int fd) {
    std::string out;
    std::vector<char> buf(65'536);
    for (off_t off = 0;;) {
        // pread takes its own offset, so the descriptor's position isn't moved for others who use
        // it.
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf.data(), size_t(n));
        off += n;
    }
    return out;
}

// The original is read through its verified descriptor; the library that
// wants a path gets the descriptor's own name.
std::filesystem::path fd_path(const QrScanInput& in) {
    // The name works while in.fd stays open. It leads to the file that was opened, even if another
    // file has since taken its path.
    if (in.fd && in.fd->valid()) return "/proc/self/fd/" + std::to_string(in.fd->get());
    return in.file_path;
}

std::expected<RgbaImage, std::string> load_input_image(const QrScanInput& in) {
    // A valid descriptor takes precedence over the path, as in fd_path().
    if (in.fd && in.fd->valid()) return load_image(read_all(in.fd->get()));
    auto bytes = core::read_file(in.file_path);
    if (!bytes) return std::unexpected(strip_path_error("读取材料原件失败", bytes.error().text()));
    return load_image(*bytes);
}

std::string scrub(std::string text, const std::filesystem::path& path) {
    // A message may carry the path as it is or with its invalid bytes replaced, so both spellings
    // are removed.
    for (const std::string& form : {path.string(), core::to_valid_utf8_lossy(path.string())}) {
        // An empty form would match at each position, and a single "/" would spoil unrelated text.
        if (form.size() <= 1) continue;
        // The replacement is 6 bytes long in UTF-8, so the search goes on right behind it.
        for (size_t at = text.find(form); at != std::string::npos; at = text.find(form, at + 6))
            text.replace(at, form.size(), "原件");
    }
    return text;
}

}  // namespace

std::string_view qr_kind_name(QrCodeKind k) {
    switch (k) {
        case QrCodeKind::alipay_investigation: return "alipay_investigation";
        case QrCodeKind::payment: return "payment";
        case QrCodeKind::verification: return "verification";
        case QrCodeKind::other: return "other";
    }
    return "other";
}

std::string_view qr_kind_hint(QrCodeKind k) {
    switch (k) {
        case QrCodeKind::alipay_investigation: return "支付宝协查取数码 · 请持令律师本人用支付宝扫一扫";
        case QrCodeKind::payment: return "缴费码 · 请先核对金额与收款方，本软件不会代为缴费";
        case QrCodeKind::verification: return "文书验证码";
        case QrCodeKind::other: return "二维码";
    }
    return "二维码";
}

// Classifies a content without a picture. The hit says page 1 and its corners are all zero, so it
// has no position that could be zoomed.
QrScanHit classify_qr_content(std::string_view content, std::string_view page_text) {
    Decoded d;
    d.content = std::string(content);
    return classify(d, 1, false, page_text);
}

// Looks at recognised text alone and opens no original. The scanning phrase allows a short gap
// before its last character, so 扫描该码 counts as well.
bool text_mentions_qr_code(std::string_view text) {
    return QM_REGEX("二维码|扫一扫|扫码|扫描.{0,6}码|小程序码", "qr prefilter").is_match(text);
}

namespace {

// A zoom failure reaches the page as text only, from the access checks, the
// collected failures of a scan or the image readers, often with the code
// inside a longer sentence; the sentence shown is chosen by the words it holds.
constexpr std::string_view kChangedWords[] = {kStaleCode, "source_changed_after_scan", "材料在扫描后发生变化"};
constexpr std::string_view kAbsentWords[] = {kSourceUnavailableCode, kRootUnavailableCode};
constexpr std::string_view kAnyAccessWord = "case_material_access_";

template <size_t N>
bool holds_any(std::string_view text, const std::string_view (&words)[N]) {
    return std::any_of(std::begin(words), std::end(words),
                       [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

}  // namespace

std::string qr_zoom_error_message(std::string_view error) {
    // The order matters: a code that also carries the general prefix must meet its own sentence
    // before the prefix test further down. A text with none of these words is returned unchanged.
    if (holds_any(error, kChangedWords))
        return "材料文件在上次扫描后有变化：原样重试读不到新文件；请点案件页顶部的「重新分析」（还没有案件总览时叫「生成案件总览」），它会先补扫文件夹、重新登记材料再分析。";
    if (holds_any(error, kAbsentWords)) return "这台设备上没有这份材料的原件，请重新扫描后再试。";
    if (error.find(kAnyAccessWord) != std::string_view::npos) return "这份材料现在打不开，请重新扫描后再试。";
    return std::string(error);
}

// Returns the hits of the whole material or an error, never a partial list: one page that fails to
// render ends the scan. Errors are not cached, so the next call tries again, while an empty list
// of hits is cached like any other.
std::expected<std::vector<QrScanHit>, std::string> scan_material_qr_codes(const QrScanInput& in) {
    const std::string key = scan_key(in);
    if (auto cached = result_cache().get(key)) return *cached;
    std::vector<QrScanHit> hits;
    if (in.from_image) {
        auto img = QM_TRY(load_input_image(in));
        // A picture counts as page 1, and its corners are already in full-size pixels.
        for (const auto& d : decode_image(img)) hits.push_back(classify(d, 1, true, page_text_for(in.pages, 1)));
    } else {
        const auto path = fd_path(in);
        auto count = pdf::pdf_page_count(path);
        if (!count) return std::unexpected(scrub(count.error(), path));
        if (*count < 1) return std::unexpected(std::string("这份 PDF 没有可渲染的页面"));
        for (uint32_t page = 1; page <= std::min<uint32_t>(uint32_t(*count), kMaxPdfPages); ++page) {
            auto img = render_page(path, page);
            if (!img) return std::unexpected(scrub(img.error(), path));
            auto found = decode_image(*img);
            // Codes missed at full size are tried once more at two thirds of the size, but only on
            // pages where nothing was found. A page 2480 pixels wide is reduced to 4960 / 3 =
            // 1653.
            if (found.empty()) {
                const uint64_t w2 = std::min<uint64_t>(uint64_t(img->width) * 2, 4'294'967'295ull);
                const uint64_t h2 = std::min<uint64_t>(uint64_t(img->height) * 2, 4'294'967'295ull);
                // Below 3 the division would give a side of zero.
                if (w2 >= 3 && h2 >= 3) {
                    const int rw = int(w2 / 3), rh = int(h2 / 3);
                    if (rw != img->width || rh != img->height) {
                        if (auto small = reduced(*img, rw, rh)) {
                            for (auto d : decode_image(*small)) {
                                for (auto& [x, y] : d.corners) {
                                    // Corners go back to full-size pixels, because
                                    // zoom_material_qr_code() crops from the full render. With
                                    // widths 1653 and 2480, x = 1000 becomes 1500. The 64-bit
                                    // product can't overflow.
                                    const int64_t mx = small->width ? int64_t(x) * img->width / small->width : 0;
                                    const int64_t my = small->height ? int64_t(y) * img->height / small->height : 0;
                                    x = mx > INT32_MAX ? INT32_MAX : int32_t(mx);
                                    y = my > INT32_MAX ? INT32_MAX : int32_t(my);
                                }
                                found.push_back(std::move(d));
                            }
                        }
                    }
                }
            }
            for (const auto& d : found) hits.push_back(classify(d, page, false, page_text_for(in.pages, page)));
        }
    }
    // Numbered from 1 through the whole material in page order, after all pages are done and
    // before caching, so a cached result has the same numbers.
    for (size_t i = 0; i < hits.size(); ++i) hits[i].code_index = uint32_t(std::min<size_t>(i + 1, INT32_MAX));
    result_cache().put(key, hits);
    return hits;
}

// The hit must come from a scan of the same original, since its corners are pixels of the render
// at kRenderDpi. The result is a PNG of 720 x 720 with the code centred on white.
std::expected<std::string, std::string> zoom_material_qr_code(const QrScanInput& in, const QrScanHit& hit) {
    // Pictures have no dpi and use 0, which keeps them apart from rendered PDF pages.
    const std::string page_key = lower_ascii(in.source_sha256) + ":" + std::to_string(hit.page_number) + ":" +
                                 std::to_string(in.from_image ? 0 : kRenderDpi);
    std::shared_ptr<const RgbaImage> img;
    if (auto cached = page_cache().get(page_key)) {
        img = *cached;
    } else {
        auto loaded = in.from_image ? load_input_image(in) : render_page(fd_path(in), hit.page_number);
        if (!loaded) return std::unexpected(scrub(loaded.error(), fd_path(in)));
        img = std::make_shared<const RgbaImage>(std::move(*loaded));
        page_cache().put(page_key, img);
    }
    // Starting from the opposite extremes lets the first corner set all four bounds; a tilted code
    // gets the upright box around it.
    int64_t minx = INT64_MAX, maxx = INT64_MIN, miny = INT64_MAX, maxy = INT64_MIN;
    for (const auto& [x, y] : hit.corners) {
        minx = std::min<int64_t>(minx, x), maxx = std::max<int64_t>(maxx, x);
        miny = std::min<int64_t>(miny, y), maxy = std::max<int64_t>(maxy, y);
    }
    // Adds 12 percent of the box on each side, as a reader needs a quiet border. The box includes
    // its last pixel, x1 is exclusive: corners from 100 to 299 give width 200, margin 24, x0 = 76,
    // x1 = 324. The page edge cuts the margin short.
    const int64_t mx = std::llround(double(maxx - minx + 1) * 0.12), my = std::llround(double(maxy - miny + 1) * 0.12);
    const int64_t x0 = std::max<int64_t>(minx - mx, 0), x1 = std::min<int64_t>(maxx + mx + 1, img->width);
    const int64_t y0 = std::max<int64_t>(miny - my, 0), y1 = std::min<int64_t>(maxy + my + 1, img->height);
    // Corners that lie outside the page leave an empty box, which is refused before any pixel is
    // read.
    if (img->width == 0 || img->height == 0 || x1 <= x0 || y1 <= y0 || x1 - x0 > INT32_MAX || y1 - y0 > INT32_MAX)
        return std::unexpected(std::string("二维码位置超出页面"));
    const int64_t cw = x1 - x0, ch = y1 - y0;
    if (x0 + cw > img->width || y0 + ch > img->height) return std::unexpected(std::string("二维码裁剪范围超出页面"));
    const int64_t longer = std::max(cw, ch);
    int64_t ow = cw, oh = ch;
    if (longer != 720) {
        // The longer side becomes exactly 720, enlarged or reduced, and the other follows: a crop
        // of 248 x 200 becomes 720 x 581. The lower bound keeps a very thin crop visible.
        ow = std::clamp<int64_t>(std::llround(double(cw) * 720.0 / double(longer)), 1, 720);
        oh = std::clamp<int64_t>(std::llround(double(ch) * 720.0 / double(longer)), 1, 720);
    }
    // Filling with 255 makes the canvas white and opaque, so what the crop doesn't cover needs no
    // further painting.
    std::vector<uint8_t> canvas(720 * 720 * 4, 255);
    const int64_t ox = (720 - ow) / 2, oy = (720 - oh) / 2;
    for (int64_t y = 0; y < oh; ++y) {
        // Takes the nearest source pixel without blending, which keeps the edges of the code's
        // squares sharp. For 200 rows drawn as 581, row 580 reads source row 199, the last one.
        const int64_t sy = y0 + std::min<int64_t>(ch - 1, y * ch / oh);
        for (int64_t x = 0; x < ow; ++x) {
            const int64_t sx = x0 + std::min<int64_t>(cw - 1, x * cw / ow);
            const uint8_t* s = img->pixels.data() + (size_t(sy) * size_t(img->width) + size_t(sx)) * 4;
            uint8_t* d = canvas.data() + (size_t(oy + y) * 720 + size_t(ox + x)) * 4;
            std::copy(s, s + 4, d);
        }
    }
    RgbaImage page{720, 720, std::move(canvas)};
    auto png = encode_png(page);
    if (!png) return std::unexpected("二维码图片编码失败:" + png.error());
    return png;
}

// The same decoding and size limit as for the scan, for callers that have the bytes.
std::expected<RgbaImage, std::string> load_picture_rgba(std::string_view bytes) { return load_image(bytes); }

std::expected<RgbaImage, std::string> render_pdf_page_rgba(const std::filesystem::path& file, uint32_t page,
                                                           double dpi) {
    // Renders afresh at the caller's dpi and leaves page_cache() alone, whose PDF pages are all at
    // kRenderDpi.
    return render_page(file, page, dpi);
}

std::expected<std::string, std::string> encode_png(const RgbaImage& image) {
    if (!vips_ready()) return std::unexpected(std::string("图片库不可用"));
    // The pixels are used in place and must hold width * height * 4 bytes.
    VipsImage* out = vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width, image.height, 4,
                                                VIPS_FORMAT_UCHAR);
    void* buf = nullptr;
    size_t len = 0;
    // A picture that could not be set up counts as a failed save, so both failures take their text
    // from the libvips error buffer below, which is then cleared.
    const int rc = out ? vips_pngsave_buffer(out, &buf, &len, nullptr) : -1;
    if (out) g_object_unref(out);
    if (rc != 0) {
        std::string e = vips_error_buffer();
        vips_error_clear();
        return std::unexpected(e);
    }
    std::string png(static_cast<char*>(buf), len);
    g_free(buf);
    return png;
}

// An empty result means that the image already fits or that the resize failed; either way the
// caller still has the original. Images are never enlarged.
std::optional<RgbaImage> shrink_to_fit(const RgbaImage& image, int longest) {
    const int side = std::max(image.width, image.height);
    if (side <= longest) return std::nullopt;
    const double k = double(longest) / side;
    // Sides are cut down to whole pixels but not below 1: for a longest side of 1000, 4000 x 3000
    // becomes 1000 x 750 and 4000 x 2 becomes 1000 x 1.
    return reduced(image, std::max(1, int(image.width * k)), std::max(1, int(image.height * k)));
}

}  // namespace qm::material_access
