#include "recognizer.h"

#include <leptonica/allheaders.h>
#include <malloc.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <vips/vips.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include "page_text.h"
#include "documents/pdf/pdf.h"
#include "foundation/core/trim.h"

namespace qm::ocr_box {

struct RecognitionJob {
    std::filesystem::path path;
    FileKind kind = FileKind::Pdf;
    int pages = 0;
    int next_page = 0;  // the next page a worker takes
    int finished = 0;
    bool started = false;
    bool withdrawn = false;
    std::vector<PageOutcome> outcomes;
};

namespace {

// What ends a recognised line before the next is joined or matched: its
// newline and the spaces beside it.
bool is_line_end_space(char32_t c) { return c == '\n' || c == ' '; }

struct Gray {
    int width = 0;
    int height = 0;
    int dpi = 300;
    std::vector<std::uint8_t> pixels;
};

// Clockwise rotation by a multiple of 90 degrees.
Gray rotate_clockwise(const Gray& in, int degrees) {
    degrees = ((degrees % 360) + 360) % 360;
    if (degrees == 0) return in;
    Gray out;
    out.dpi = in.dpi;
    const int w = in.width, h = in.height;
    if (degrees == 180) {
        out.width = w;
        out.height = h;
        out.pixels.assign(in.pixels.rbegin(), in.pixels.rend());
        return out;
    }
    out.width = h;
    out.height = w;
    out.pixels.resize(in.pixels.size());
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = in.pixels.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            // 90: (x, y) -> (h-1-y, x); 270: (x, y) -> (y, w-1-x)
            const std::size_t dst = degrees == 90 ? static_cast<std::size_t>(x) * h + (h - 1 - y)
                                                  : static_cast<std::size_t>(w - 1 - x) * h + y;
            out.pixels[dst] = row[x];
        }
    }
    return out;
}

struct VipsRef {
    VipsImage* img = nullptr;
    VipsRef() = default;
    explicit VipsRef(VipsImage* i) : img(i) {}
    VipsRef(const VipsRef&) = delete;
    VipsRef& operator=(const VipsRef&) = delete;
    ~VipsRef() {
        if (img) g_object_unref(img);
    }
    void reset(VipsImage* i) {
        if (img) g_object_unref(img);
        img = i;
    }
};

std::string vips_failure() {
    vips_error_clear();
    return "图片解码失败";
}

// One page of a picture file as grey pixels, upright by its EXIF tag. The
// header is read and the size checked before any pixel is decoded, and
// `before_decoding` is told the size before that too.
std::expected<Gray, std::string> decode_picture(const std::filesystem::path& path, FileKind kind, int page,
                                                std::uint64_t max_pixels,
                                                const std::function<void(std::uint64_t)>& before_decoding) {
    VipsRef img(kind == FileKind::Tiff ? vips_image_new_from_file(path.c_str(), "page", page, nullptr)
                                       : vips_image_new_from_file(path.c_str(), nullptr));
    if (!img.img) return std::unexpected(vips_failure());
    const std::uint64_t px = static_cast<std::uint64_t>(vips_image_get_width(img.img)) *
                             static_cast<std::uint64_t>(vips_image_get_height(img.img));
    if (px > max_pixels) return std::unexpected(std::string("图片像素超过上限"));
    before_decoding(px);
    double xres = vips_image_get_xres(img.img) * 25.4;  // pixels per mm -> dpi
    VipsImage* out = nullptr;
    if (vips_autorot(img.img, &out, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_image_hasalpha(img.img)) {
        VipsArrayDouble* white = vips_array_double_newv(1, 255.0);
        const int failed = vips_flatten(img.img, &out, "background", white, nullptr);
        vips_area_unref(VIPS_AREA(white));
        if (failed) return std::unexpected(vips_failure());
        img.reset(out);
    }
    if (vips_colourspace(img.img, &out, VIPS_INTERPRETATION_sRGB, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_colourspace(img.img, &out, VIPS_INTERPRETATION_B_W, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_cast_uchar(img.img, &out, nullptr)) return std::unexpected(vips_failure());
    img.reset(out);
    if (vips_image_get_bands(img.img) != 1) {
        if (vips_extract_band(img.img, &out, 0, nullptr)) return std::unexpected(vips_failure());
        img.reset(out);
    }
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img.img, &size);
    if (!mem) return std::unexpected(vips_failure());
    Gray g;
    g.width = vips_image_get_width(img.img);
    g.height = vips_image_get_height(img.img);
    g.dpi = xres >= 70 && xres <= 2400 ? static_cast<int>(xres + 0.5) : 300;
    g.pixels.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    if (g.pixels.size() != static_cast<std::size_t>(g.width) * g.height) return std::unexpected(vips_failure());
    return g;
}

// The page scaled by `factor` (Lanczos), its resolution with it.
std::optional<Gray> scaled(const Gray& in, double factor) {
    VipsRef img(vips_image_new_from_memory(in.pixels.data(), in.pixels.size(), in.width, in.height, 1,
                                           VIPS_FORMAT_UCHAR));
    if (!img.img) return std::nullopt;
    VipsImage* out = nullptr;
    if (vips_resize(img.img, &out, factor, "kernel", VIPS_KERNEL_LANCZOS3, nullptr)) {
        vips_error_clear();
        return std::nullopt;
    }
    img.reset(out);
    if (vips_cast_uchar(img.img, &out, nullptr)) {
        vips_error_clear();
        return std::nullopt;
    }
    img.reset(out);
    std::size_t size = 0;
    void* mem = vips_image_write_to_memory(img.img, &size);
    if (!mem) {
        vips_error_clear();
        return std::nullopt;
    }
    Gray g;
    g.width = vips_image_get_width(img.img);
    g.height = vips_image_get_height(img.img);
    g.dpi = static_cast<int>(in.dpi * factor + 0.5);
    g.pixels.assign(static_cast<std::uint8_t*>(mem), static_cast<std::uint8_t*>(mem) + size);
    g_free(mem);
    if (g.pixels.size() != static_cast<std::size_t>(g.width) * g.height) return std::nullopt;
    return g;
}

// Whether the page is light text on a dark ground (a phone in dark mode, a
// negative): most of it is dark.
bool ground_is_dark(const Gray& page) {
    std::array<std::uint64_t, 256> histogram{};
    for (const std::uint8_t p : page.pixels) ++histogram[p];
    std::uint64_t seen = 0;
    int median = 0;
    for (; median < 255; ++median) {
        seen += histogram[static_cast<std::size_t>(median)];
        if (seen * 2 >= page.pixels.size()) break;
    }
    return median < 100;
}

void invert(Gray& page) {
    for (auto& p : page.pixels) p = static_cast<std::uint8_t>(255 - p);
}

// The height of the page's text lines, from Tesseract's layout: the median
// over the lines weighted by their width. Boxes that are not lines of text
// (specks, a square picture beside a line) are left out; nothing when the
// page has no line.
std::optional<double> typical_line_height(tesseract::TessBaseAPI& api) {
    std::unique_ptr<tesseract::PageIterator> it(api.AnalyseLayout());
    if (!it) return std::nullopt;
    std::vector<std::pair<int, int>> lines;  // height, width
    long long total = 0;
    do {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (!it->BoundingBox(tesseract::RIL_TEXTLINE, &x0, &y0, &x1, &y1)) continue;
        const int h = y1 - y0, w = x1 - x0;
        if (h < 6 || w < 2 * h) continue;
        lines.emplace_back(h, w);
        total += w;
    } while (it->Next(tesseract::RIL_TEXTLINE));
    if (lines.empty()) return std::nullopt;
    std::sort(lines.begin(), lines.end());
    long long seen = 0;
    for (const auto& [h, w] : lines) {
        seen += w;
        if (seen * 2 >= total) return h;
    }
    return lines.back().first;
}

// An enlarged page stays within this many pixels (an A4 page at 600 dpi):
// every worker may hold one, with Tesseract's copies of it.
constexpr double kMaxEnlargedPixels = 36'000'000;

// How much a page is scaled so that its lines come out near the height
// Tesseract reads best: lines under 0.7 of it are enlarged (up to four
// times, within the pixel limits), lines over 1.6 times it are reduced;
// anything between is left alone, since scaling costs detail.
double line_scale(std::optional<double> line, const Gray& page, const RecognizerOptions& o) {
    if (!line || *line <= 0) return 1;
    const double best = o.best_line_height;
    double factor = 1;
    if (*line < best * 0.7) factor = std::min(4.0, best / *line);
    else if (*line > best * 1.6) factor = best / *line;
    if (factor > 1) {
        const double px = static_cast<double>(page.width) * page.height;
        const double limit = std::min(kMaxEnlargedPixels, static_cast<double>(o.max_render_pixels));
        const double room = std::sqrt(limit / std::max(1.0, px));
        factor = std::min(factor, room);
        if (factor < 1.05) return 1;
    }
    return factor;
}

// Whether a solid blob holds light text: at least three holes in it the
// size of a glyph or of a glyph's part.
bool holds_light_text(Pix* part, double line_height) {
    Pix* holes = pixHolesByFilling(part, 4);  // the holes, as foreground
    if (!holes) return false;
    Boxa* boxes = pixConnCompBB(holes, 8);
    pixDestroy(&holes);
    int glyphs = 0;
    const int n = boxes ? boxaGetCount(boxes) : 0;
    for (int i = 0; i < n && glyphs < 3; ++i) {
        l_int32 x = 0, y = 0, w = 0, h = 0;
        boxaGetBoxGeometry(boxes, i, &x, &y, &w, &h);
        if (h >= 0.3 * line_height && h <= 1.5 * line_height) ++glyphs;
    }
    boxaDestroy(&boxes);
    return glyphs >= 3;
}

// What Tesseract's line reader should not see. Solid blobs taller than a
// line are looked at first: one that holds light text (a dark bubble, a
// header bar) has its pixels inverted, so its text reads dark on light like
// the rest; then the ground around the text is made white (the reader looks
// at grey pixels, where a coloured bubble or a light square beside a line
// disturbs it), and the solid square-ish blobs left (a chat's avatars,
// icons, a photo's dark parts) are painted out. Long bars stay: they may
// carry light text of their own. Answers whether blobs were inverted, after
// which the page is thresholded and cleared again.
bool clear_ground(tesseract::TessBaseAPI& api, Gray& page, double line_height, bool invert_panels) {
    Pix* binary = api.GetThresholdedImage();
    if (!binary) return false;
    const int w = pixGetWidth(binary), h = pixGetHeight(binary);
    if (w != page.width || h != page.height) {
        pixDestroy(&binary);
        return false;
    }
    const int min_side = std::max(12, static_cast<int>(1.2 * line_height));
    Pix* erase = pixCreate(w, h, 1);
    Pixa* parts = nullptr;
    Boxa* boxes = pixConnComp(binary, &parts, 8);
    const int n = boxes ? boxaGetCount(boxes) : 0;
    bool any = false, inverted = false;
    for (int i = 0; i < n; ++i) {
        l_int32 bx = 0, by = 0, bw = 0, bh = 0;
        boxaGetBoxGeometry(boxes, i, &bx, &by, &bw, &bh);
        if (bw < min_side || bh < min_side) continue;
        Pix* part = pixaGetPix(parts, i, L_CLONE);
        l_int32 black = 0;
        pixCountPixels(part, &black, nullptr);
        if (static_cast<double>(black) >= 0.6 * bw * static_cast<double>(bh)) {
            if (invert_panels && holds_light_text(part, line_height)) {
                // Inverted, and stretched so that its ground (most of it) is white.
                std::array<std::uint32_t, 256> histogram{};
                for (int y = by; y < by + bh; ++y) {
                    std::uint8_t* row = page.pixels.data() + static_cast<std::size_t>(y) * w;
                    for (int x = bx; x < bx + bw; ++x) {
                        row[x] = static_cast<std::uint8_t>(255 - row[x]);
                        ++histogram[row[x]];
                    }
                }
                const std::uint64_t half = static_cast<std::uint64_t>(bw) * bh / 2;
                std::uint64_t seen = 0;
                int ground = 0;
                while (ground < 255 && (seen += histogram[static_cast<std::size_t>(ground)]) < half) ++ground;
                ground = std::max(ground, 1);
                for (int y = by; y < by + bh; ++y) {
                    std::uint8_t* row = page.pixels.data() + static_cast<std::size_t>(y) * w;
                    for (int x = bx; x < bx + bw; ++x) row[x] = static_cast<std::uint8_t>(std::min(255, row[x] * 255 / ground));
                }
                inverted = true;
            } else if (bw <= 4 * bh && bh <= 4 * bw) {
                pixRasterop(erase, bx, by, bw, bh, PIX_SRC | PIX_DST, part, 0, 0);
                any = true;
            }
        }
        pixDestroy(&part);
    }
    boxaDestroy(&boxes);
    pixaDestroy(&parts);
    if (inverted) {
        pixDestroy(&erase);
        pixDestroy(&binary);
        return true;
    }
    if (any) {
        // Their soft edges go with them.
        Pix* grown = pixDilateBrick(nullptr, erase, 5, 5);
        pixDestroy(&erase);
        erase = grown;
    }
    const l_uint32* ink = pixGetData(binary);
    const l_uint32* out = pixGetData(erase);
    const int ink_wpl = pixGetWpl(binary), out_wpl = pixGetWpl(erase);
    for (int y = 0; y < h; ++y) {
        const l_uint32* ink_row = ink + static_cast<std::ptrdiff_t>(y) * ink_wpl;
        const l_uint32* out_row = out + static_cast<std::ptrdiff_t>(y) * out_wpl;
        std::uint8_t* row = page.pixels.data() + static_cast<std::size_t>(y) * w;
        for (int x = 0; x < w; ++x)
            if (!GET_DATA_BIT(ink_row, x) || GET_DATA_BIT(out_row, x)) row[x] = 255;
    }
    pixDestroy(&erase);
    pixDestroy(&binary);
    return false;
}

// One worker's Tesseract: the reader of its languages and the orientation finder.
struct Engine {
    tesseract::TessBaseAPI api;
    tesseract::TessBaseAPI osd;
};

std::unique_ptr<Engine> load_engine(const RecognizerOptions& o) {
    auto e = std::make_unique<Engine>();
    const char* datapath = o.tessdata.empty() ? nullptr : o.tessdata.c_str();
    if (e->api.Init(datapath, o.languages.c_str(), tesseract::OEM_LSTM_ONLY) != 0 ||
        e->osd.Init(datapath, "osd", tesseract::OEM_TESSERACT_ONLY) != 0)
        return nullptr;
    e->api.SetPageSegMode(static_cast<tesseract::PageSegMode>(o.page_segmentation_mode));
    e->api.SetVariable("debug_file", "/dev/null");
    e->osd.SetPageSegMode(tesseract::PSM_OSD_ONLY);
    e->osd.SetVariable("debug_file", "/dev/null");
    return e;
}

std::string load_failure(const RecognizerOptions& o) {
    return "Tesseract 语言数据加载失败（" + o.languages + " / osd）";
}

// A recognised line: its text as Tesseract gives it, its confidence, its
// box and its symbols (one character each) with theirs. A symbol's box is
// where the reader gave it, which may be a little off the ink.
struct Box {
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};
struct ReadLine {
    std::string text;
    float confidence = 0;
    Box box;
    std::vector<std::string> symbols;
    std::vector<Box> boxes;
    std::vector<float> symbol_confidences;
    // Why the line is to be checked whatever its confidence (empty: it is not).
    std::string reason = {};
    // Whether the line read again on its own gave the same characters.
    SecondReading second_reading = SecondReading::none;
};

// The characters of a reading as the page's text answers them (its marks
// made full-width as the clean-up makes them), without the spaces and line
// ends between them: what two readings of a line are compared on.
std::string as_read(std::string_view text) {
    std::string out;
    for (const char c : clean_page_text(text))
        if (c != ' ' && c != '\n' && c != '\t') out += c;
    return out;
}

std::vector<ReadLine> read_lines(tesseract::TessBaseAPI& api) {
    std::vector<ReadLine> out;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (!it) return out;
    do {
        if (it->Empty(tesseract::RIL_TEXTLINE)) continue;
        char* text = it->GetUTF8Text(tesseract::RIL_TEXTLINE);
        if (!text) continue;
        ReadLine line;
        line.text = text;
        delete[] text;
        line.confidence = it->Confidence(tesseract::RIL_TEXTLINE);
        it->BoundingBox(tesseract::RIL_TEXTLINE, &line.box.x0, &line.box.y0, &line.box.x1, &line.box.y1);
        // The symbols of this line: a second iterator from here to the line's end.
        tesseract::ResultIterator sym(*it);
        do {
            if (sym.Empty(tesseract::RIL_SYMBOL)) continue;
            char* c = sym.GetUTF8Text(tesseract::RIL_SYMBOL);
            if (!c) continue;
            line.symbols.emplace_back(c);
            delete[] c;
            Box b;
            sym.BoundingBox(tesseract::RIL_SYMBOL, &b.x0, &b.y0, &b.x1, &b.y1);
            line.boxes.push_back(b);
            line.symbol_confidences.push_back(sym.Confidence(tesseract::RIL_SYMBOL));
        } while (!sym.IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_SYMBOL) && sym.Next(tesseract::RIL_SYMBOL));
        out.push_back(std::move(line));
    } while (it->Next(tesseract::RIL_TEXTLINE));
    return out;
}

// The line read again on its own, from the page's pixels around it scaled
// by `factor`, as one line of text; its boxes are given in the page's
// pixels. Nothing when the reader finds no text there.
std::optional<ReadLine> reread_line(tesseract::TessBaseAPI& api, const Gray& page, const ReadLine& line, double factor) {
    const int h = line.box.y1 - line.box.y0;
    if (h <= 0 || line.box.x1 <= line.box.x0) return std::nullopt;
    const int pad = std::max(4, h / 3);
    const int x0 = std::max(0, line.box.x0 - pad), y0 = std::max(0, line.box.y0 - pad);
    const int x1 = std::min(page.width, line.box.x1 + pad), y1 = std::min(page.height, line.box.y1 + pad);
    if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
    Gray crop;
    crop.width = x1 - x0;
    crop.height = y1 - y0;
    crop.dpi = page.dpi;
    crop.pixels.resize(static_cast<std::size_t>(crop.width) * crop.height);
    for (int y = y0; y < y1; ++y)
        std::memcpy(crop.pixels.data() + static_cast<std::size_t>(y - y0) * crop.width,
                    page.pixels.data() + static_cast<std::size_t>(y) * page.width + x0, static_cast<std::size_t>(crop.width));
    std::optional<Gray> big = scaled(crop, factor);
    if (!big) return std::nullopt;
    const tesseract::PageSegMode mode = api.GetPageSegMode();
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetImage(big->pixels.data(), big->width, big->height, 1, big->width);
    api.SetSourceResolution(big->dpi);
    std::optional<ReadLine> out;
    if (char* text = api.GetUTF8Text()) {
        delete[] text;
        std::vector<ReadLine> lines = read_lines(api);
        // A line the reader splits in two (a wide gap, a mark above the
        // others) is joined again.
        if (!lines.empty()) {
            out = std::move(lines.front());
            for (std::size_t i = 1; i < lines.size(); ++i) {
                out->text.resize(core::trim_end(out->text, is_line_end_space).size());
                out->text += " " + lines[i].text;
                out->confidence = std::min(out->confidence, lines[i].confidence);
                out->symbols.insert(out->symbols.end(), lines[i].symbols.begin(), lines[i].symbols.end());
                out->boxes.insert(out->boxes.end(), lines[i].boxes.begin(), lines[i].boxes.end());
                out->symbol_confidences.insert(out->symbol_confidences.end(), lines[i].symbol_confidences.begin(),
                                               lines[i].symbol_confidences.end());
            }
        }
    }
    api.SetPageSegMode(mode);
    if (!out) return std::nullopt;
    const double sx = static_cast<double>(crop.width) / big->width, sy = static_cast<double>(crop.height) / big->height;
    auto back = [&](Box& b) {
        b.x0 = x0 + static_cast<int>(b.x0 * sx);
        b.x1 = x0 + static_cast<int>(b.x1 * sx + 0.5);
        b.y0 = y0 + static_cast<int>(b.y0 * sy);
        b.y1 = y0 + static_cast<int>(b.y1 * sy + 0.5);
    };
    back(out->box);
    for (auto& b : out->boxes) back(b);
    return out;
}

std::vector<bool> ink_columns(const Gray& page, Box box);

// Where a part of the line is cut between its symbols `left` and
// `left + 1`: in the blank column between their centres nearest the gap
// between their boxes (the reader's boxes may leave out the edge of a
// character's ink). `ink` holds the line's columns, from its left.
int cut_between(const std::vector<bool>& ink, const ReadLine& line, std::size_t left) {
    auto centre = [&](std::size_t k) { return (line.boxes[k].x0 + line.boxes[k].x1) / 2; };
    const int from = centre(left), to = centre(left + 1);
    const int near = (line.boxes[left].x1 + line.boxes[left + 1].x0) / 2;
    int best = (from + to) / 2;
    for (int x = from; x < to; ++x) {
        const int at = x - line.box.x0;
        if (at >= 0 && at < static_cast<int>(ink.size()) && !ink[static_cast<std::size_t>(at)] &&
            std::abs(x - near) < std::abs(best - near))
            best = x;
    }
    return best;
}

// Where the ink on the line's rows that runs on from column `from` to the
// right ends: a character the reader left out at a line's end is still on
// the page. Ink apart from the rest by more than half the line's height is
// not counted.
int ink_end(const Gray& page, const Box& line, int from) {
    const int h = line.y1 - line.y0;
    const Box right{from, line.y0, std::min(page.width, from + 4 * h), line.y1};
    const std::vector<bool> ink = ink_columns(page, right);
    int end = from, blank = 0;
    for (std::size_t i = 0; i < ink.size(); ++i) {
        if (ink[i]) {
            end = from + static_cast<int>(i) + 1;
            blank = 0;
        } else if (++blank > h / 2) {
            break;
        }
    }
    return end;
}

// The page's columns [x0, x1) of rows [y0, y1), on a white margin of `pad`.
Gray margined(const Gray& page, int x0, int y0, int x1, int y1, int pad) {
    Gray crop;
    crop.width = x1 - x0 + 2 * pad;
    crop.height = y1 - y0 + 2 * pad;
    crop.dpi = page.dpi;
    crop.pixels.assign(static_cast<std::size_t>(crop.width) * crop.height, 255);
    for (int y = y0; y < y1; ++y)
        std::memcpy(crop.pixels.data() + static_cast<std::size_t>(y - y0 + pad) * crop.width + pad,
                    page.pixels.data() + static_cast<std::size_t>(y) * page.width + x0, static_cast<std::size_t>(x1 - x0));
    return crop;
}

// An amount in words read again on its own: the part of the page between
// the characters around it, on a white margin, as one line that may hold
// only capital numerals and units (`characters`), scaled by `factor`.
struct WordsReading {
    std::string text;
    float confidence = 0;
};
std::optional<WordsReading> reread_amount_words(tesseract::TessBaseAPI& api, const Gray& page, const ReadLine& line,
                                                const AmountSpan& span, std::string characters, double factor) {
    if (span.first > 0) characters += "人民币大写：:（(）)";
    if (span.last >= line.boxes.size()) return std::nullopt;
    const int h = line.box.y1 - line.box.y0;
    if (h <= 0) return std::nullopt;
    const int pad = std::max(4, h / 3);
    // Cut in the blank columns between it and the characters around it, or
    // a little past the line's ends; at the line's end past the ink that
    // runs on from it, which may be its last unit left out by the reader.
    const std::vector<bool> ink = ink_columns(page, line.box);
    // The character before is read with it (the reader reads the first
    // character of a line poorly when nothing stands before it) and left out
    // of the answer.
    int x0 = span.first > 1 ? cut_between(ink, line, span.first - 2) : line.boxes[span.first > 0 ? span.first - 1 : 0].x0 - pad;
    int x1 = span.last + 1 < line.boxes.size() ? cut_between(ink, line, span.last) + 1
                                               : ink_end(page, line.box, line.boxes[span.last].x1) + pad;
    x0 = std::max(0, x0);
    x1 = std::min(page.width, x1);
    const int y0 = std::max(0, line.box.y0 - pad / 2), y1 = std::min(page.height, line.box.y1 + pad / 2);
    if (x1 - x0 < 8 || y1 - y0 < 8) return std::nullopt;
    Gray crop = margined(page, x0, y0, x1, y1, pad);
    std::optional<Gray> big = factor == 1 ? std::optional<Gray>(std::move(crop)) : scaled(crop, factor);
    if (!big) return std::nullopt;
    const tesseract::PageSegMode mode = api.GetPageSegMode();
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetVariable("tessedit_char_whitelist", characters.c_str());
    api.SetImage(big->pixels.data(), big->width, big->height, 1, big->width);
    api.SetSourceResolution(big->dpi);
    std::optional<WordsReading> out;
    if (char* text = api.GetUTF8Text()) {
        WordsReading r;
        r.text = text;
        delete[] text;
        std::erase_if(r.text, [](char c) { return c == ' ' || c == '\n'; });
        if (span.first > 0) {
            // What stands before the amount: its anchor or a bracket or colon.
            std::size_t cut = 0;
            for (const std::string_view lead : {"人民币", "大写", "币", "写", "：", ":", "（", "(", "）", ")", "民币", "人民"})
                if (r.text.starts_with(lead)) cut = std::max(cut, lead.size());
            r.text.erase(0, cut);
        }
        r.confidence = static_cast<float>(api.MeanTextConf());
        if (!r.text.empty()) out = std::move(r);
    }
    api.SetVariable("tessedit_char_whitelist", "");
    api.SetPageSegMode(mode);
    return out;
}

// Which columns of the box have ink (two dark pixels or more), from its left.
std::vector<bool> ink_columns(const Gray& page, Box box) {
    std::vector<bool> out(static_cast<std::size_t>(std::max(0, box.x1 - box.x0)), false);
    const int y0 = std::max(0, box.y0), y1 = std::min(page.height, box.y1);
    for (int x = std::max(0, box.x0); x < std::min(page.width, box.x1); ++x) {
        int dark = 0;
        for (int y = y0; y < y1; ++y) dark += page.pixels[static_cast<std::size_t>(y) * page.width + x] < 128;
        out[static_cast<std::size_t>(x - box.x0)] = dark >= 2;
    }
    return out;
}

// How many marks stand side by side in the box: runs of columns with ink,
// apart by a blank column; specks are not counted.
int marks_in(const Gray& page, Box box) {
    int marks = 0, run = 0;
    for (const bool ink : ink_columns(page, box)) {
        if (ink) {
            ++run;
        } else {
            if (run >= 3) ++marks;
            run = 0;
        }
    }
    return marks + (run >= 3 ? 1 : 0);
}

// Whether the reader left out a mark before an amount in digits that stands
// in brackets or after a colon at the line's end: from the bracket (or
// colon) to the closing bracket (or the line's end) each character read is
// one mark on the page, and one more is the yuan sign it cannot read.
// Marks that touch come out fewer, never more, so a sign is not made up.
bool sign_left_out(const Gray& page, const ReadLine& line, const AmountSpan& span) {
    if (span.first == 0) return false;
    const std::string& before = line.symbols[span.first - 1];
    const bool bracketed = before == "（" || before == "(";
    const bool closes = span.last + 1 < line.symbols.size() &&
                        (line.symbols[span.last + 1] == "）" || line.symbols[span.last + 1] == ")");
    const bool at_end = span.last + 1 == line.symbols.size();
    if (!(bracketed ? closes : (before == "：" || before == ":") && at_end)) return false;
    Box region = line.box;
    region.x0 = line.boxes[span.first - 1].x0;
    if (closes) region.x1 = line.boxes[span.last + 1].x1;
    const int read = static_cast<int>(span.last - span.first + 1) + 1 + (closes ? 1 : 0);
    return marks_in(page, region) == read + 1;
}

// A part of a line cut out on its margin (`crop`, whose top left stands at
// `left`, `top` on the page) read again as one line that may hold only
// `characters`, scaled by `factor`: its symbols, their boxes in the page's
// pixels and their confidences. Nothing when it cannot be scaled.
std::optional<ReadLine> read_restricted(tesseract::TessBaseAPI& api, const Gray& crop, int left, int top, double factor,
                                        const char* characters) {
    std::optional<Gray> big = factor == 1 ? std::optional<Gray>(crop) : scaled(crop, factor);
    if (!big) return std::nullopt;
    const tesseract::PageSegMode mode = api.GetPageSegMode();
    api.SetPageSegMode(tesseract::PSM_SINGLE_LINE);
    api.SetVariable("tessedit_char_whitelist", characters);
    api.SetImage(big->pixels.data(), big->width, big->height, 1, big->width);
    api.SetSourceResolution(big->dpi);
    ReadLine again;
    if (char* text = api.GetUTF8Text()) {
        delete[] text;
        for (ReadLine& l : read_lines(api)) {
            again.symbols.insert(again.symbols.end(), l.symbols.begin(), l.symbols.end());
            again.boxes.insert(again.boxes.end(), l.boxes.begin(), l.boxes.end());
            again.symbol_confidences.insert(again.symbol_confidences.end(), l.symbol_confidences.begin(),
                                            l.symbol_confidences.end());
        }
    }
    api.SetVariable("tessedit_char_whitelist", "");
    api.SetPageSegMode(mode);
    const double sx = static_cast<double>(crop.width) / big->width, sy = static_cast<double>(crop.height) / big->height;
    for (Box& b : again.boxes) {
        b.x0 = left + static_cast<int>(b.x0 * sx);
        b.x1 = left + static_cast<int>(b.x1 * sx + 0.5);
        b.y0 = top + static_cast<int>(b.y0 * sy);
        b.y1 = top + static_cast<int>(b.y1 * sy + 0.5);
    }
    return again;
}

// What a second reading of an amount in digits may give: the digits and
// their separators, the yuan sign as the model reads it (it has no ¥), and
// the bracket or colon before the amount.
constexpr const char* kAmountDigitCharacters = "Y0123456789,.:(：（";

bool money_digit_symbol(const std::string& s) {
    return s.size() == 1 && ((s[0] >= '0' && s[0] <= '9') || s[0] == ',' || s[0] == '.');
}

bool is_han_symbol(const std::string& s) {
    if (s.size() != 3) return false;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const char32_t c = (char32_t(b(0) & 0x0F) << 12) | (char32_t(b(1) & 0x3F) << 6) | char32_t(b(2) & 0x3F);
    return (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF);
}

bool before_amount(const std::string& s) { return s == "：" || s == ":" || s == "（" || s == "("; }

// The digits and separators `symbols` hold from `first` on, up to the
// first other symbol.
std::string digit_run(const std::vector<std::string>& symbols, std::size_t first, std::size_t& end) {
    std::string run;
    for (end = first; end < symbols.size() && money_digit_symbol(symbols[end]); ++end) run += symbols[end];
    return run;
}

bool ends_in_two_decimals(std::string_view run) {
    const std::size_t n = run.size();
    return n >= 4 && run[n - 3] == '.' && std::isdigit(static_cast<unsigned char>(run[n - 2])) &&
           std::isdigit(static_cast<unsigned char>(run[n - 1]));
}

// The amounts in digits on `line` that its reading did not give as one are
// read again, restricted to digits and the sign (`kAmountDigitCharacters`):
// after a bracket or a colon, one or two marks that are no digits (the sign
// read as "G#", or the sign and the first digit read as one character,
// "疗,072,852.56" for "¥2,072,852.56") and then digits with two decimals.
// The second reading counts only where it keeps every digit the first one
// read and gives the marks as the sign, or as at most two digits and
// separators (with or without the sign) that make it an amount. Where it
// finds no digit under the marks, they are the sign only where the ink
// shows its one mark there, and a Chinese character read there never
// gives way to the sign alone ("（约800000.00）" stays); the line then
// takes the digits at once. Where it finds digits under the marks (a
// Chinese character among them only where its ink spans the sign and a
// digit), the line stays as read: those digits come in once the page's
// amount in words confirms them.
struct DigitsReadAgain {
    std::string digits;  // the amount as read again, without its sign
    bool sign = false;   // a sign stands before it (read, or shown by the ink)
    std::string was;     // the line's text it stands for when it found digits; empty when the line took it
};
std::vector<DigitsReadAgain> reread_amount_digits(tesseract::TessBaseAPI& api, const Gray& page, ReadLine& line) {
    std::vector<DigitsReadAgain> taken;
    std::vector<std::string>& symbols = line.symbols;
    if (line.boxes.size() != symbols.size() || line.symbol_confidences.size() != symbols.size()) return taken;
    const int h = line.box.y1 - line.box.y0;
    if (h <= 0) return taken;
    const int pad = std::max(4, h / 3);
    for (std::size_t j = 0; j + 1 < symbols.size(); ++j) {
        if (!before_amount(symbols[j])) continue;
        std::size_t m = j + 1;
        while (m < symbols.size() && m - j <= 3 && !money_digit_symbol(symbols[m]) && !before_amount(symbols[m])) ++m;
        const std::size_t marks = m - j - 1;
        if (marks > 2) continue;
        std::size_t end = 0;
        const std::string run = digit_run(symbols, m, end);
        if (!ends_in_two_decimals(run) || (marks == 0 && std::isdigit(static_cast<unsigned char>(run[0])))) continue;
        const std::size_t last = end - 1;
        const auto spans = find_amount_spans(symbols);
        if (std::any_of(spans.begin(), spans.end(), [&](const AmountSpan& a) {
                return a.kind == AmountSpan::Kind::digits && a.first > j && a.last == last;
            }))
            continue;
        const std::vector<bool> ink = ink_columns(page, line.box);
        // A Chinese character read there gives way only to the sign and a
        // digit read as one: its ink spans about two digit advances.
        bool han = false;
        for (std::size_t k = j + 1; k < m; ++k) han = han || is_han_symbol(symbols[k]);
        if (han) {
            const int left = line.box.x0;
            const ColumnSpan marks_span{line.boxes[j].x1 - left, line.boxes[m - 1].x1 - left, false};
            std::vector<ColumnSpan> digit_spans;
            for (std::size_t k = m; k <= last; ++k)
                if (std::isdigit(static_cast<unsigned char>(symbols[k][0])))
                    digit_spans.push_back({line.boxes[k].x0 - left, line.boxes[k].x1 - left,
                                           k > m && std::isdigit(static_cast<unsigned char>(symbols[k - 1][0]))});
            if (!holds_sign_and_digit(ink, marks_span, digit_spans)) continue;
        }
        // The bracket or colon is read with it, as in the line.
        const int x0 = std::max(0, j > 0 ? cut_between(ink, line, j - 1) : line.boxes[j].x0 - pad);
        const int x1 = std::min(page.width, last + 1 < symbols.size() ? cut_between(ink, line, last) + 1 : line.boxes[last].x1 + pad);
        const int y0 = std::max(0, line.box.y0 - pad / 2), y1 = std::min(page.height, line.box.y1 + pad / 2);
        if (x1 - x0 < 8 || y1 - y0 < 8) continue;
        const Gray crop = margined(page, x0, y0, x1, y1, pad);
        for (const double factor : {1.0, 1.5}) {
            std::optional<ReadLine> read = read_restricted(api, crop, x0 - pad, y0 - pad, factor, kAmountDigitCharacters);
            if (!read) continue;
            ReadLine& again = *read;
            // Past the bracket or colon: the sign, then nothing but digits.
            std::size_t from = 0;
            while (from < again.symbols.size() && before_amount(again.symbols[from])) ++from;
            const bool sign = from < again.symbols.size() && again.symbols[from] == "Y";
            std::size_t digits_end = 0;
            const std::string digits = digit_run(again.symbols, from + (sign ? 1 : 0), digits_end);
            if (digits_end != again.symbols.size() || !digits.ends_with(run) || digits.size() > run.size() + 2 ||
                !amount_in_fen(digits) || (han && digits.size() == run.size()))
                continue;
            // The line's text from the first mark to the last digit becomes
            // what was read again.
            std::size_t at = 0, text_begin = std::string::npos, text_end = std::string::npos;
            for (std::size_t k = 0; k <= last; ++k) {
                const std::size_t found = line.text.find(symbols[k], at);
                if (found == std::string::npos) break;
                if (k == j + 1) text_begin = found;
                at = found + symbols[k].size();
                if (k == last) text_end = at;
            }
            if (text_begin == std::string::npos || text_end == std::string::npos) break;
            // The line with the marks and digits as read again, the sign
            // left out: the ink tells whether the one mark of a sign stands
            // before the digits.
            const std::size_t digits_from = from + (sign ? 1 : 0);
            ReadLine changed = line;
            changed.text.replace(text_begin, text_end - text_begin, digits);
            const auto cut = [&](auto& v, const auto& with) {
                v.erase(v.begin() + static_cast<std::ptrdiff_t>(j + 1), v.begin() + static_cast<std::ptrdiff_t>(last + 1));
                v.insert(v.begin() + static_cast<std::ptrdiff_t>(j + 1), with.begin() + static_cast<std::ptrdiff_t>(digits_from),
                         with.end());
            };
            cut(changed.symbols, again.symbols);
            cut(changed.boxes, again.boxes);
            cut(changed.symbol_confidences, again.symbol_confidences);
            const std::size_t new_last = j + again.symbols.size() - digits_from;
            const auto now = find_amount_spans(changed.symbols);
            const auto span = std::find_if(now.begin(), now.end(), [&](const AmountSpan& a) {
                return a.kind == AmountSpan::Kind::digits && a.first == j + 1 && a.last == new_last;
            });
            const bool sign_in_ink = span != now.end() && sign_left_out(page, changed, *span);
            if (digits.size() > run.size()) {
                taken.push_back({digits, sign || sign_in_ink, line.text.substr(text_begin, text_end - text_begin)});
                j = last;
                break;
            }
            // Marks that hold no digit are the sign only where the ink shows
            // its one mark; the line then takes the digits, and the sign
            // comes back before them as for a sign the reader left out.
            if (!sign_in_ink) continue;
            line = std::move(changed);
            j = new_last;
            taken.push_back({digits, true, {}});
            break;
        }
    }
    return taken;
}

// A mark the reader may give for a digit or a numeral of a date: one
// punctuation mark or Latin letter.
bool reads_as_mark(const std::string& s) {
    if (s.size() == 1) return std::ispunct(static_cast<unsigned char>(s[0])) || std::isalpha(static_cast<unsigned char>(s[0]));
    static const std::vector<std::string_view> wide = {"：", "？", "！", "；", "，", "。", "、", "〈", "〉", "（", "）", "】", "【"};
    return std::ranges::find(wide, s) != wide.end();
}

// A date written in digits ("2021年3月1日") whose reading took a digit for
// a mark ("2021年3月：日", "2021年？月19日") is read again restricted to
// digits and 年月日. Only a date of four, one or two and one or two places,
// at most two of them marks and none a Chinese character (so "一九七八年
// 五月十二日" stays as written), is looked at. Each part that holds a mark is
// read again with the unit before it and the one after it (the reader
// loses the first digit of a part read with nothing before it): "年？月"
// as "年2月". That reading is taken only where it gives a digit in every
// place of the part, keeps every digit the first one read, and the date
// names a month and a day that exist. Answers whether the line changed;
// its text and symbols then hold the date as read again.
constexpr const char* kDateCharacters = "0123456789年月日";

bool reread_dates(tesseract::TessBaseAPI& api, const Gray& page, ReadLine& line) {
    std::vector<std::string>& symbols = line.symbols;
    if (line.boxes.size() != symbols.size() || line.symbol_confidences.size() != symbols.size()) return false;
    const int h = line.box.y1 - line.box.y0;
    if (h <= 0) return false;
    const int pad = std::max(4, h / 3);
    auto digit = [](const std::string& s) { return s.size() == 1 && s[0] >= '0' && s[0] <= '9'; };
    const auto mark = reads_as_mark;
    bool changed = false;
    for (std::size_t d = 0; d < symbols.size(); ++d) {
        if (symbols[d] != "日") continue;
        // 月 one or two places before 日, 年 one or two before 月, four places before 年.
        std::size_t m = d;
        while (m > 0 && d - m <= 3 && symbols[m - 1] != "月") --m;
        if (m == 0 || d - m < 1 || d - m > 2) continue;
        const std::size_t month_at = m - 1;
        std::size_t y = month_at;
        while (y > 0 && month_at - y <= 3 && symbols[y - 1] != "年") --y;
        if (y == 0 || month_at - y < 1 || month_at - y > 2) continue;
        const std::size_t year_at = y - 1;
        if (year_at < 4) continue;
        const std::size_t first = year_at - 4;
        int marks = 0;
        bool other = false;
        for (std::size_t k = first; k < d; ++k) {
            if (k == year_at || k == month_at || digit(symbols[k])) continue;
            if (mark(symbols[k])) ++marks;
            else other = true;
        }
        if (other || marks == 0 || marks > 2) continue;
        // The parts: their places [from, to), and what is read with them.
        struct DateField {
            std::size_t from, to, read_from, read_to;
        };
        const DateField parts[] = {{first, year_at, first, year_at}, {year_at + 1, month_at, year_at, month_at}, {month_at + 1, d, month_at, d}};
        std::vector<std::string> now(symbols.begin() + static_cast<std::ptrdiff_t>(first), symbols.begin() + static_cast<std::ptrdiff_t>(d + 1));
        std::vector<float> sure(line.symbol_confidences.begin() + static_cast<std::ptrdiff_t>(first),
                                line.symbol_confidences.begin() + static_cast<std::ptrdiff_t>(d + 1));
        bool all_read = true;
        const std::vector<bool> ink = ink_columns(page, line.box);
        for (const DateField& part : parts) {
            bool holds_mark = false;
            for (std::size_t k = part.from; k < part.to; ++k) holds_mark = holds_mark || !digit(symbols[k]);
            if (!holds_mark) continue;
            const std::size_t a = part.read_from, b = part.read_to;
            const int x0 = std::max(0, a > 0 ? cut_between(ink, line, a - 1) : line.boxes[a].x0 - pad);
            const int x1 = std::min(page.width, b + 1 < symbols.size() ? cut_between(ink, line, b) + 1 : line.boxes[b].x1 + pad);
            const int y0 = std::max(0, line.box.y0 - pad / 2), y1 = std::min(page.height, line.box.y1 + pad / 2);
            bool taken = false;
            if (x1 - x0 >= 8 && y1 - y0 >= 8) {
                const Gray crop = margined(page, x0, y0, x1, y1, pad);
                for (const double factor : {1.0, 1.5, 2.0}) {
                    const std::optional<ReadLine> again = read_restricted(api, crop, x0 - pad, y0 - pad, factor, kDateCharacters);
                    if (!again) continue;
                    // The part's places, a digit in each, then the unit after
                    // it; before them the unit before or nothing (the reader may
                    // lose the first character of a cut), after it nothing but
                    // the edge of the next digit.
                    const std::vector<std::string>& r = again->symbols;
                    const std::size_t places = part.to - part.from;
                    const auto unit = std::find(r.begin(), r.end(), symbols[part.to]);
                    if (unit == r.end()) continue;
                    const std::size_t u = static_cast<std::size_t>(unit - r.begin());
                    if (u < places || u - places > (part.read_from < part.from ? 1 : 0)) continue;
                    if (u - places == 1 && r[0] != symbols[part.read_from]) continue;
                    if (!std::all_of(unit + 1, r.end(), digit)) continue;
                    const std::size_t o = u - places;  // where the part's first place stands in the reading
                    bool same = true;
                    for (std::size_t k = part.from; k < part.to && same; ++k)
                        same = digit(r[o + k - part.from]) && (!digit(symbols[k]) || r[o + k - part.from] == symbols[k]);
                    if (!same) continue;
                    for (std::size_t k = part.from; k < part.to; ++k) {
                        if (now[k - first] != r[o + k - part.from]) sure[k - first] = again->symbol_confidences[o + k - part.from];
                        now[k - first] = r[o + k - part.from];
                    }
                    taken = true;
                    break;
                }
            }
            all_read = all_read && taken;
        }
        if (!all_read) continue;
        auto number = [&](std::size_t from, std::size_t to) {
            int n = 0;
            for (std::size_t k = from; k < to; ++k) n = n * 10 + (now[k - first][0] - '0');
            return n;
        };
        const int month = number(year_at + 1, month_at), day = number(month_at + 1, d);
        if (month < 1 || month > 12 || day < 1 || day > 31) continue;
        // The line's text from the date's first place to its 日 becomes the date read again.
        std::size_t at = 0, begin = std::string::npos, end = std::string::npos;
        for (std::size_t k = 0; k <= d; ++k) {
            const std::size_t found = line.text.find(symbols[k], at);
            if (found == std::string::npos) break;
            if (k == first) begin = found;
            at = found + symbols[k].size();
            if (k == d) end = at;
        }
        if (begin == std::string::npos || end == std::string::npos) continue;
        std::string date;
        for (const auto& c : now) date += c;
        line.text.replace(begin, end - begin, date);
        std::copy(now.begin(), now.end(), symbols.begin() + static_cast<std::ptrdiff_t>(first));
        std::copy(sure.begin(), sure.end(), line.symbol_confidences.begin() + static_cast<std::ptrdiff_t>(first));
        changed = true;
    }
    return changed;
}

// A date written in Chinese numerals, as court papers date everything
// ("二〇二四年三月十五日", "二零二四年三月"), whose reading took a numeral for
// a look-alike or a mark ("二雾二四年", "二@〇二四年") is read again
// restricted to the numerals 〇 零 一 … 十 and 年月日. The date is the four
// places before 年 (five where one of them is a mark), and the month before
// 月 and the day before 日 where they follow, each place a numeral, a mark
// or a character the numerals may be taken for. It is read again only where
// a place is no numeral, and the second reading is taken only where it is a
// date that exists, has no more places than the first reading, and keeps
// every numeral and unit of the first reading in its order: where it yields
// no such date the first reading stands. Answers whether the line changed.
constexpr const char* kNumeralDateCharacters = "〇零一二三四五六七八九十年月日";

bool reread_numeral_dates(tesseract::TessBaseAPI& api, const Gray& page, ReadLine& line) {
    std::vector<std::string>& symbols = line.symbols;
    if (line.boxes.size() != symbols.size() || line.symbol_confidences.size() != symbols.size()) return false;
    const int h = line.box.y1 - line.box.y0;
    if (h <= 0) return false;
    const int pad = std::max(4, h / 3);
    // A place of a date as read: a numeral, or what one may be read as.
    auto place = [](const std::string& s) { return numeral_value(s) >= 0 || reads_as_mark(s) || is_han_symbol(s); };
    bool changed = false;
    for (std::size_t y = 4; y < symbols.size(); ++y) {
        if (symbols[y] != "年") continue;
        std::size_t first = y - 4;
        auto year_numeral = [](const std::string& s) { return numeral_value(s) >= 0 && numeral_value(s) <= 9; };
        const auto year_numerals = [&] {
            return std::count_if(symbols.begin() + static_cast<std::ptrdiff_t>(first), symbols.begin() + static_cast<std::ptrdiff_t>(y),
                                 year_numeral);
        };
        if (year_numerals() < 2 || !std::all_of(symbols.begin() + static_cast<std::ptrdiff_t>(first),
                                                symbols.begin() + static_cast<std::ptrdiff_t>(y), place))
            continue;
        // Marks read among the year's numerals may stand for more places
        // ("二@〇二四", "二O@O二四"): the year runs back over numerals and
        // marks until it holds four numerals, at most three places more.
        while (year_numerals() < 4 && first > 0 && y - first < 7 &&
               (year_numeral(symbols[first - 1]) || reads_as_mark(symbols[first - 1])))
            --first;
        std::vector<std::string> units = {"年"};
        std::size_t last = y;
        // The month, then the day, where they follow.
        // The month, then the day, where they follow: at most two places and
        // three (十二月, 三十一日), and a mark among them.
        for (const auto& [unit, most] : {std::pair<const char*, std::size_t>{"月", 3}, {"日", 4}}) {
            std::size_t k = last + 1;
            while (k < symbols.size() && k - last - 1 < most && symbols[k] != unit && place(symbols[k])) ++k;
            if (k >= symbols.size() || symbols[k] != unit || k == last + 1) break;
            units.push_back(unit);
            last = k;
        }
        bool doubtful = first + 4 != y;
        for (std::size_t k = first; k <= last; ++k)
            doubtful = doubtful || (numeral_value(symbols[k]) < 0 && std::ranges::find(units, symbols[k]) == units.end());
        if (!doubtful) {
            y = last;
            continue;
        }
        const std::vector<std::string> first_reading(symbols.begin() + static_cast<std::ptrdiff_t>(first),
                                                     symbols.begin() + static_cast<std::ptrdiff_t>(last + 1));
        const std::vector<bool> ink = ink_columns(page, line.box);
        const int x0 = std::max(0, first > 0 ? cut_between(ink, line, first - 1) : line.boxes[first].x0 - pad);
        const int x1 = std::min(page.width, last + 1 < symbols.size() ? cut_between(ink, line, last) + 1 : line.boxes[last].x1 + pad);
        const int y0 = std::max(0, line.box.y0 - pad / 2), y1 = std::min(page.height, line.box.y1 + pad / 2);
        if (x1 - x0 < 8 || y1 - y0 < 8) continue;
        const Gray crop = margined(page, x0, y0, x1, y1, pad);
        std::optional<ReadLine> taken;
        for (const double factor : {1.0, 1.5, 2.0}) {
            std::optional<ReadLine> again = read_restricted(api, crop, x0 - pad, y0 - pad, factor, kNumeralDateCharacters);
            if (!again || !numeral_date_reading_fits(first_reading, again->symbols)) continue;
            taken = std::move(again);
            break;
        }
        if (!taken) {
            y = last;
            continue;
        }
        std::size_t at = 0, begin = std::string::npos, end = std::string::npos;
        for (std::size_t k = 0; k <= last; ++k) {
            const std::size_t found = line.text.find(symbols[k], at);
            if (found == std::string::npos) break;
            if (k == first) begin = found;
            at = found + symbols[k].size();
            if (k == last) end = at;
        }
        if (begin == std::string::npos || end == std::string::npos) {
            y = last;
            continue;
        }
        std::string date;
        for (const auto& c : taken->symbols) date += c;
        line.text.replace(begin, end - begin, date);
        const auto put = [&](auto& v, const auto& with) {
            v.erase(v.begin() + static_cast<std::ptrdiff_t>(first), v.begin() + static_cast<std::ptrdiff_t>(last + 1));
            v.insert(v.begin() + static_cast<std::ptrdiff_t>(first), with.begin(), with.end());
        };
        put(symbols, taken->symbols);
        put(line.boxes, taken->boxes);
        put(line.symbol_confidences, taken->symbol_confidences);
        y = first + taken->symbols.size() - 1;
        changed = true;
    }
    return changed;
}

// The words of financial papers put right on the line, its text with its
// symbols, the lines before and after read with it (`settle_financial_words`);
// answers whether a character changed.
bool settle_words(ReadLine& line, const std::vector<std::string>& before, const std::vector<std::string>& after) {
    std::vector<std::size_t> offsets;
    std::size_t cursor = 0;
    for (const auto& sym : line.symbols) {
        const std::size_t at = line.text.find(sym, cursor);
        if (at == std::string::npos) return false;
        offsets.push_back(at);
        cursor = at + sym.size();
    }
    const std::vector<std::string> was = line.symbols;
    const std::vector<std::size_t> places = settle_financial_words(line.symbols, before, after);
    for (auto it = places.rbegin(); it != places.rend(); ++it) line.text.replace(offsets[*it], was[*it].size(), line.symbols[*it]);
    return !places.empty();
}

std::size_t characters_in(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// Whether the brackets among `symbols` pair up, one pair at a time. On the
// money papers the reader drops a bracket or reads one as two ("〈（¥")
// while every character it does give stands at a high confidence; only the
// line's own confidence shows it.
bool brackets_pair_up(const std::vector<std::string>& symbols) {
    static const std::vector<std::string_view> openers = {"(", "（", "〈", "《"}, closers = {")", "）", "〉", "》"};
    int depth = 0;
    for (const auto& s : symbols) {
        if (std::ranges::find(openers, s) != openers.end()) {
            if (++depth > 1) return false;
        } else if (std::ranges::find(closers, s) != closers.end()) {
            if (--depth < 0) return false;
        }
    }
    return depth == 0;
}

// A second reading of an amount in words this sure of itself is taken as
// read right when it agrees with the digits (the box's marking threshold).
constexpr float kSureWords = 90;

// Puts the amounts on `line` right: in an amount in words the look-alikes
// Tesseract gives for capital numerals it cannot read, and in an amount in
// digits the yuan sign, read as another mark or left out.
// An amount in words is also read a second time, restricted to numerals
// (`numerals_pass`); that reading is taken where it agrees with the page's
// amounts in digits, or, with none to agree with, where the reader is surer
// of it and reads as many characters. The line keeps its confidence, so
// what was put right is still checked when the line read poorly, unless
// its every amount in words came back from the second reading as the
// digits say (sure of itself, or read the same way at first) and every
// other character of the line was read with confidence. A line whose
// numerals were taken from the digits or guessed from a look-alike, or
// whose two readings disagree with each other and with the digits, is
// marked for checking whatever its confidence.
// Answers whether the line changed.
using NumeralsPass = std::function<std::optional<WordsReading>(const ReadLine&, const AmountSpan&)>;
bool settle_amounts(const Gray& page, ReadLine& line, const std::vector<std::string>& amounts, float min_confidence,
                    bool& continued, const NumeralsPass& numerals_pass = {}) {
    const std::vector<std::string>& symbols = line.symbols;
    const auto spans = find_amount_spans(symbols, continued);
    continued = !spans.empty() && spans.back().kind == AmountSpan::Kind::words && spans.back().last + 1 == symbols.size() &&
                (spans.back().portion == AmountSpan::Portion::head || spans.back().portion == AmountSpan::Portion::middle);
    if (spans.empty()) return false;
    // Where each symbol stands in the line's text.
    std::vector<std::size_t> offsets;
    std::size_t cursor = 0;
    for (const auto& s : symbols) {
        const std::size_t at = line.text.find(s, cursor);
        if (at == std::string::npos) return false;
        offsets.push_back(at);
        cursor = at + s.size();
    }
    std::string text = line.text;
    bool changed = false, inferred = false;
    // Whether every amount in words passed its second reading.
    bool words_passed = true;
    std::vector<bool> in_words(symbols.size(), false);
    // From the last amount back, so earlier offsets stay right.
    for (auto span = spans.rbegin(); span != spans.rend(); ++span) {
        const std::size_t begin = offsets[span->first];
        const std::size_t end = offsets[span->last] + symbols[span->last].size();
        std::optional<std::string> settled;
        if (span->kind == AmountSpan::Kind::words) {
            for (std::size_t k = span->first; k <= span->last; ++k) in_words[k] = true;
            SettledAmount words = settle_amount_words(std::string_view(text).substr(begin, end - begin), amounts, span->portion);
            bool passed = false;
            const std::optional<WordsReading> again = numerals_pass ? numerals_pass(line, *span) : std::nullopt;
            if (again) {
                const SettledAmount second = settle_amount_words(again->text, amounts, span->portion);
                const bool first_agrees = words.agrees && words.inferred == 0;
                if (second.agrees && second.inferred == 0) {
                    // Read right on a second look: sure of itself, or read
                    // the same way twice and both times as the digits say.
                    passed = again->confidence >= kSureWords || first_agrees;
                    words = second;
                } else if (!first_agrees) {
                    // Neither reading is confirmed by the digits. Where both
                    // read as many characters, the surer one stands, and
                    // two that disagree are checked; a second reading that
                    // lost or gained a character tells nothing.
                    if (characters_in(second.text) == characters_in(words.text)) {
                        const bool differ = second.text != words.text;
                        if (again->confidence > line.confidence) words = second;
                        if (differ) ++words.inferred;
                    }
                } else if (characters_in(second.text) != characters_in(words.text)) {
                    // The digits confirm the first reading, and a second one
                    // that lost or gained a character tells nothing against it.
                    passed = true;
                }
            }
            words_passed = words_passed && passed;
            settled = words.text;
            inferred = inferred || words.inferred > 0;
        } else {
            // The marks read for the sign (one or two) become the sign.
            if (const char c = symbols[span->first][0]; !(c >= '0' && c <= '9') || sign_left_out(page, line, *span)) {
                std::string digits = text.substr(begin, end - begin);
                digits.erase(0, digits.find_first_of("0123456789"));
                settled = "¥" + digits;
            }
        }
        if (!settled || *settled == text.substr(begin, end - begin)) continue;
        text.replace(begin, end - begin, *settled);
        changed = true;
    }
    bool any_words = false;
    for (const bool w : in_words) any_words = any_words || w;
    if (any_words && words_passed && !inferred && line.symbol_confidences.size() == symbols.size() &&
        brackets_pair_up(symbols)) {
        // The amounts in words were read right on their own; the line is as
        // sure as the least sure of its other characters, and marked by the
        // box's threshold as any line is. The reader's line confidence is
        // pulled down by the numerals it took for look-alikes at first, so
        // a money line read right would stay marked by it.
        float rest = 100;
        for (std::size_t k = 0; k < symbols.size(); ++k)
            if (!in_words[k]) rest = std::min(rest, line.symbol_confidences[k]);
        if (rest > line.confidence) {
            line.confidence = rest;
            changed = true;
        }
    }
    if (inferred) {
        line.confidence = std::min(line.confidence, std::max(0.0f, min_confidence - 1));
        line.reason = "金额有字未能认出，按形近字或小写金额补全";
        changed = true;
    }
    if (!changed) return false;
    line.text = std::move(text);
    return true;
}

// Recognises one page: turned upright, its ground made light, scaled to the
// line height Tesseract reads best and cleared of what is not text.
void recognise(Engine& e, Gray page, int page_number, const RecognizerOptions& o, PageOutcome& outcome) {
    // A large page is looked at on a half-size copy first: its orientation
    // and the height of its lines come out the same at a quarter of the cost.
    std::optional<Gray> half;
    if (static_cast<std::uint64_t>(page.width) * page.height > 4'000'000) half = scaled(page, 0.5);
    Gray& probe = half ? *half : page;

    e.osd.SetImage(probe.pixels.data(), probe.width, probe.height, 1, probe.width);
    e.osd.SetSourceResolution(probe.dpi);
    int orient_deg = 0;
    float orient_conf = 0, script_conf = 0;
    const char* script = nullptr;
    // Tesseract names the rotation the page has; turning it back by
    // the rest of a full turn makes it upright.
    if (e.osd.DetectOrientationScript(&orient_deg, &orient_conf, &script, &script_conf) &&
        orient_conf >= o.min_orientation_confidence && orient_deg % 360 != 0) {
        outcome.rotated = (360 - orient_deg) % 360;
        page = rotate_clockwise(page, outcome.rotated);
        if (half) half = rotate_clockwise(*half, outcome.rotated);
    }
    e.osd.Clear();
    // Tesseract reads dark text on a light ground.
    if (ground_is_dark(probe)) {
        invert(page);
        if (half) invert(*half);
    }

    Gray& measured = half ? *half : page;
    e.api.SetImage(measured.pixels.data(), measured.width, measured.height, 1, measured.width);
    e.api.SetSourceResolution(measured.dpi);
    std::optional<double> line = typical_line_height(e.api);
    if (line && half) *line = *line * page.width / half->width;
    half.reset();
    const double factor = line_scale(line, page, o);
    if (factor != 1) {
        if (auto resized = scaled(page, factor)) page = std::move(*resized);
    }
    auto set_page = [&] {
        e.api.SetImage(page.pixels.data(), page.width, page.height, 1, page.width);
        e.api.SetSourceResolution(page.dpi);
    };
    set_page();
    const double line_height = line ? *line * factor : o.best_line_height;
    if (clear_ground(e.api, page, line_height, true)) {
        set_page();
        clear_ground(e.api, page, line_height, false);
    }
    set_page();
    char* text = e.api.GetUTF8Text();
    if (text) {
        outcome.ok = true;
        std::string raw(text);
        delete[] text;
        // Each line's own confidence: a page read well as a whole can still
        // hold the one line (an amount) that was misread.
        std::vector<ReadLine> read = read_lines(e.api);
        // A line read poorly is read again on its own at other scales, and
        // the reading the reader is surest of is kept. Its first confidence
        // stays with it; whether the readings agree decides whether it is
        // shown for checking: the reader is often unsure of a line it reads
        // right, and a misread rarely comes out the same at every scale.
        // A reading that loses digits of an amount the first reading has is
        // not taken, however sure of itself.
        auto amount_digits = [](const ReadLine& line) {
            std::vector<std::string> out;
            for (const auto& span : find_amount_spans(line.symbols)) {
                if (span.kind != AmountSpan::Kind::digits) continue;
                std::string digits;
                for (std::size_t k = span.first; k <= span.last; ++k)
                    if (const char c = line.symbols[k][0]; line.symbols[k].size() == 1 && ((c >= '0' && c <= '9') || c == ',' || c == '.'))
                        digits += line.symbols[k];
                out.push_back(std::move(digits));
            }
            return out;
        };
        const std::vector<ReadLine> first_read = read;
        for (auto& line : read) {
            if (line.confidence >= o.reread_below) continue;
            const float first = line.confidence;
            float best = first;
            const std::vector<std::string> kept = amount_digits(line);
            // Every reading's characters, the first one's first.
            std::vector<std::string> readings{as_read(line.text)};
            std::size_t kept_reading = 0;
            const Box where = line.box;
            for (const double factor : o.reread_scales) {
                auto again = reread_line(e.api, page, line, factor);
                if (!again) continue;
                readings.push_back(as_read(again->text));
                if (again->confidence <= best) continue;
                if (std::any_of(kept.begin(), kept.end(), [&](const std::string& d) { return again->text.find(d) == std::string::npos; }))
                    continue;
                best = again->confidence;
                line = std::move(*again);
                kept_reading = readings.size() - 1;
            }
            // One more reading at the page's own scale, read as one line,
            // counts only towards confirming the one kept.
            for (const double factor : o.confirm_scales)
                if (auto again = reread_line(e.api, page, ReadLine{.box = where}, factor)) readings.push_back(as_read(again->text));
            line.confidence = first;
            // The reading kept is confirmed when another one gives the same.
            if (readings.size() > 1) {
                const auto same = std::count(readings.begin(), readings.end(), readings[kept_reading]);
                line.second_reading = same >= 2 ? SecondReading::agrees : SecondReading::disagrees;
            }
        }
        // Amounts in digits the reading did not give as amounts are read
        // again restricted to digits; what that reading adds is checked
        // against the page's amount in words once every line is settled.
        std::vector<std::vector<DigitsReadAgain>> digits_read_again;
        for (auto& line : read) digits_read_again.push_back(reread_amount_digits(e.api, page, line));
        // Dates whose digits were read as marks are read again restricted to
        // digits, and the words of financial papers read as look-alikes are
        // put right. A second reading is taken only where it gives a date
        // that exists and keeps what the first one read, and a word only
        // where its look-alike makes no word, so a line put right so is not
        // checked for that alone.
        for (std::size_t k = 0; k < read.size(); ++k) {
            reread_dates(e.api, page, read[k]);
            reread_numeral_dates(e.api, page, read[k]);
            settle_words(read[k], k > 0 ? read[k - 1].symbols : std::vector<std::string>{},
                         k + 1 < read.size() ? read[k + 1].symbols : std::vector<std::string>{});
        }
        std::vector<LineConfidence> lines;
        lines.reserve(read.size());
        auto least = [](const ReadLine& l) {
            float m = 100;
            for (const float c : l.symbol_confidences) m = std::min(m, c);
            return m;
        };
        for (auto& line : read) lines.push_back({line.text, line.confidence, line.reason, least(line), line.second_reading});
        // Amounts are put right where the reading is known to fail on them.
        // The amounts the page writes in digits, in words: what a misread
        // numeral in an amount in words is most likely to be.
        std::vector<std::string> amounts;
        for (const auto& line : read) {
            const std::vector<std::string>& symbols = line.symbols;
            for (const auto& span : find_amount_spans(symbols)) {
                if (span.kind != AmountSpan::Kind::digits) continue;
                std::string digits;
                for (std::size_t k = span.first; k <= span.last; ++k)
                    if (symbols[k].size() == 1 && ((symbols[k][0] >= '0' && symbols[k][0] <= '9') || symbols[k][0] == ',' ||
                                                   symbols[k][0] == '.'))
                        digits += symbols[k];
                if (const auto fen = amount_in_fen(digits)) amounts.push_back(amount_in_words(*fen));
            }
        }
        for (const auto& line : digits_read_again)
            for (const auto& d : line)
                if (const auto fen = amount_in_fen(d.digits); fen && !d.was.empty()) amounts.push_back(amount_in_words(*fen));
        // Amounts in words read again, restricted to numerals: at the page's
        // scale, then larger when that reading is not confirmed.
        const std::string numerals = amount_words_characters();
        const NumeralsPass numerals_pass = [&](const ReadLine& line, const AmountSpan& span) -> std::optional<WordsReading> {
            std::optional<WordsReading> best;
            for (const double factor : {1.0, 1.5}) {
                auto again = reread_amount_words(e.api, page, line, span, numerals, factor);
                if (!again) continue;
                if (settle_amount_words(again->text, amounts, span.portion).agrees) return again;
                if (!best || again->confidence > best->confidence) best = std::move(again);
            }
            return best;
        };
        // An amount in digits that lost its first digits under what was
        // read for the sign: they come back from the page's amount in words,
        // or from the reading restricted to digits where the amount in words
        // confirms it.
        struct UnderSign {
            std::size_t line;
            std::size_t at;  // where the line stands in the page's text
            std::string was;     // the sign and the amount as read
            std::string digits;  // the digits read after the sign
            std::optional<DigitsReadAgain> read_again = std::nullopt;
        };
        std::vector<UnderSign> under_sign;
        std::size_t cursor = 0;
        bool continued = false;  // an amount in words runs on from the line before
        for (std::size_t k = 0; k < read.size(); ++k) {
            std::string_view was = first_read[k].text;
            was = core::trim_end(was, is_line_end_space);
            const std::size_t at = was.empty() ? std::string::npos : raw.find(was, cursor);
            if (at == std::string::npos) {
                // Not found in the page's text: the line stands as first read.
                const SecondReading second = read[k].second_reading;
                read[k] = first_read[k];
                read[k].second_reading = second;
                lines[k] = {read[k].text, read[k].confidence, read[k].reason, least(read[k]), read[k].second_reading};
                continued = false;
                continue;
            }
            cursor = at + was.size();
            // An amount in digits after a colon or a bracket whose sign and
            // first digit were read as one other character has lost that
            // digit; the page's amount in words
            // says which, once every line is settled.
            for (std::size_t j = 1; j + 1 < read[k].symbols.size(); ++j) {
                std::vector<std::string> symbols = read[k].symbols;
                const std::string merged = symbols[j];
                const std::string& before = symbols[j - 1];
                if (merged.size() < 2 || merged == "¥" || !(symbols[j + 1][0] >= '0' && symbols[j + 1][0] <= '9')) continue;
                if (before != "：" && before != ":" && before != "（" && before != "(") continue;
                symbols[j] = "¥";
                const auto spans = find_amount_spans(symbols);
                const auto span = std::find_if(spans.begin(), spans.end(), [&](const AmountSpan& a) {
                    return a.kind == AmountSpan::Kind::digits && a.first == j;
                });
                if (span == spans.end()) continue;
                // The sign and a digit stand about two digit advances
                // before the next digit, measured on the ink of the line.
                const ReadLine& l = read[k];
                const int left = l.box.x0;
                const std::vector<bool> ink = ink_columns(page, l.box);
                auto column_span = [&](std::size_t i) {
                    const char c = symbols[i - 1][0];
                    return ColumnSpan{l.boxes[i].x0 - left, l.boxes[i].x1 - left, symbols[i - 1].size() == 1 && c >= '0' && c <= '9'};
                };
                // From the character before: the reader's box may leave out
                // part of the sign's ink.
                ColumnSpan sign = column_span(j);
                sign.x0 = l.boxes[j - 1].x1 - left;
                std::vector<ColumnSpan> digit_spans;
                for (std::size_t i = j + 1; i <= span->last; ++i)
                    if (symbols[i].size() == 1 && symbols[i][0] >= '0' && symbols[i][0] <= '9') digit_spans.push_back(column_span(i));
                if (!holds_sign_and_digit(ink, sign, digit_spans)) continue;
                std::string digits;
                for (std::size_t i = j + 1; i <= span->last; ++i) digits += symbols[i];
                under_sign.push_back({k, at, merged + digits, std::move(digits)});
            }
            for (const auto& d : digits_read_again[k])
                if (!d.was.empty()) under_sign.push_back({k, at, d.was, {}, d});
            const bool settled = settle_amounts(page, read[k], amounts, o.min_line_confidence, continued, numerals_pass);
            if (!settled && read[k].text == first_read[k].text) continue;
            std::string now = read[k].text;
            now.resize(core::trim_end(now, is_line_end_space).size());
            raw.replace(at, was.size(), now);
            cursor = at + now.size();
            lines[k] = {read[k].text, read[k].confidence, read[k].reason, least(read[k]), read[k].second_reading};
        }
        // From the last line back, so the places of earlier lines stay right.
        for (auto it = under_sign.rbegin(); it != under_sign.rend(); ++it) {
            std::optional<std::string> restored;
            if (!it->read_again) restored = digit_under_sign(it->digits, raw);
            else if (written_in_words(it->read_again->digits, raw)) restored = it->read_again->digits;
            if (!restored) continue;
            const std::string& was = it->was;
            const std::string now = (!it->read_again || it->read_again->sign ? "¥" : "") + *restored;
            const std::size_t at = raw.find(was, it->at);
            const std::size_t in_line = lines[it->line].text.find(was);
            if (at == std::string::npos || in_line == std::string::npos || at > it->at + lines[it->line].text.size()) continue;
            raw.replace(at, was.size(), now);
            auto& line = lines[it->line];
            line.text.replace(in_line, was.size(), now);
            line.confidence = std::min(line.confidence, std::max(0.0f, o.min_line_confidence - 1));
            line.reason = "金额数字被符号遮住，按大写金额补全";
        }
        // An amount in digits read again that the page does not also write
        // in words is not confirmed: its line is checked.
        for (std::size_t k = 0; k < digits_read_again.size(); ++k)
            for (const auto& d : digits_read_again[k])
                if (d.was.empty() && !written_in_words(d.digits, raw)) {
                    lines[k].confidence = std::min(lines[k].confidence, std::max(0.0f, o.min_line_confidence - 1));
                    lines[k].reason = "金额数字经再次识别，未得大写金额印证";
                }
        outcome.text = clean_page_text(raw);
        outcome.doubtful = find_doubtful_lines(raw, outcome.text, lines, o.min_line_confidence, o.min_character_confidence);
        settle_page_numbers(outcome.text, page_number, outcome.doubtful);
        outcome.lines = std::move(lines);
    } else {
        outcome.error = "识别失败";
    }
    e.api.Clear();
}

}  // namespace


Recognizer::Recognizer(RecognizerOptions options) : options_(std::move(options)) {}

std::expected<std::unique_ptr<Recognizer>, std::string> Recognizer::start(RecognizerOptions options) {
    options.workers = std::max(1, options.workers);
    options.warm_engines = std::clamp(options.warm_engines, 0, options.workers);
    std::unique_ptr<Recognizer> r(new Recognizer(std::move(options)));
    for (int i = 0; i < r->options_.workers; ++i) r->threads_.emplace_back([p = r.get(), i] { p->worker_main(i); });
    // The warm workers load their languages now (one at least, which shows
    // that the languages load at all); the others when a page needs one.
    const int loading = std::max(1, r->options_.warm_engines);
    std::unique_lock lock(r->mu_);
    r->state_cv_.wait(lock, [&] { return r->ready_workers_ == loading || !r->init_error_.empty(); });
    if (!r->init_error_.empty()) {
        std::string error = r->init_error_;
        lock.unlock();
        r->stop();
        return std::unexpected(error);
    }
    return r;
}

Recognizer::~Recognizer() { stop(); }

bool Recognizer::stopped() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

void Recognizer::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    work_cv_.notify_all();
    state_cv_.notify_all();
    pool_cv_.notify_all();
    std::lock_guard stop_lock(stop_mu_);
    for (auto& t : threads_)
        if (t.joinable()) t.join();
    threads_.clear();
}

std::shared_ptr<RecognitionJob> Recognizer::submit(std::filesystem::path path, FileKind kind, int pages) {
    auto job = std::make_shared<RecognitionJob>();
    job->path = std::move(path);
    job->kind = kind;
    job->pages = pages;
    job->outcomes.resize(static_cast<std::size_t>(std::max(0, pages)));
    {
        std::lock_guard lock(mu_);
        if (pages > 0) queue_.push_back(job);
    }
    work_cv_.notify_all();
    return job;
}

bool Recognizer::wait_started(const std::shared_ptr<RecognitionJob>& job,
                              std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (job->pages == 0) return true;
    state_cv_.wait_until(lock, deadline, [&] { return job->started || stopping_; });
    if (job->started) return true;
    job->withdrawn = true;
    std::erase(queue_, job);
    return false;
}

std::vector<PageOutcome> Recognizer::wait_done(const std::shared_ptr<RecognitionJob>& job) {
    std::unique_lock lock(mu_);
    state_cv_.wait(lock, [&] { return job->finished == job->pages || (stopping_ && job->next_page < job->pages); });
    return job->outcomes;
}

int Recognizer::engines_loaded() const {
    std::lock_guard lock(mu_);
    return engines_loaded_;
}

bool Recognizer::wait_workers_waiting(int n, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return state_cv_.wait_until(lock, deadline, [&] { return workers_waiting_ == n; });
}

bool Recognizer::wait_engines_loaded(int n, std::chrono::steady_clock::time_point deadline) const {
    std::unique_lock lock(mu_);
    return state_cv_.wait_until(lock, deadline, [&] { return engines_loaded_ == n; });
}

std::size_t Recognizer::jobs_waiting() const {
    std::lock_guard lock(mu_);
    return static_cast<std::size_t>(std::count_if(queue_.begin(), queue_.end(), [](auto& j) { return !j->started; }));
}

std::uint64_t Recognizer::large_page_pool_peak() const {
    std::lock_guard lock(mu_);
    return pool_peak_;
}

std::uint64_t Recognizer::take_pool(std::uint64_t pixels) {
    const std::uint64_t pool = options_.large_page_pool_bytes;
    const std::uint64_t need = page_need_bytes(pixels);
    if (pool == 0 || need <= kWorkerPageBytes) return 0;
    // A page can never need more than the whole pool: it is sized for the
    // largest page taken.
    const std::uint64_t part = std::min(need - kWorkerPageBytes, pool);
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = pool_next_ticket_++;
    // In turn, so that a large page is not passed over by later smaller
    // ones for as long as they keep coming; on stop nobody waits.
    pool_cv_.wait(lock, [&] { return stopping_ || (pool_serving_ == ticket && pool_held_ + part <= pool); });
    if (pool_serving_ == ticket) ++pool_serving_;
    pool_held_ += part;
    pool_peak_ = std::max(pool_peak_, pool_held_);
    pool_cv_.notify_all();
    return part;
}

void Recognizer::release_pool(std::uint64_t bytes) {
    if (bytes == 0) return;
    {
        std::lock_guard lock(mu_);
        pool_held_ -= bytes;
    }
    pool_cv_.notify_all();
}

void Recognizer::worker_main(int index) {
    std::unique_ptr<Engine> engine;
    const bool warm = index < options_.warm_engines;
    if (index < std::max(1, options_.warm_engines)) {
        engine = load_engine(options_);
        {
            std::lock_guard lock(mu_);
            if (engine) {
                ++ready_workers_;
                ++engines_loaded_;
            } else if (init_error_.empty()) {
                init_error_ = load_failure(options_);
            }
        }
        state_cv_.notify_all();
        if (!engine) return;
    }

    // The worker's own handles on the PDF it last worked on: poppler's for
    // text and drawing, the object reader's for what the page draws.
    std::shared_ptr<RecognitionJob> pdf_job;
    std::optional<qm::pdf::PdfRenderDocument> pdf;
    std::optional<qm::pdf::CoverageDocument> coverage;
    auto close_pdf = [&] {
        std::lock_guard library(qm::pdf::pdf_library_lock());
        pdf.reset();
        coverage.reset();
        pdf_job.reset();
    };

    // Set when pages were done since the worker last gave memory back.
    bool worked = engine != nullptr;
    auto last_work = std::chrono::steady_clock::now();
    for (;;) {
        std::shared_ptr<RecognitionJob> job;
        int page = 0;
        {
            std::unique_lock lock(mu_);
            auto has_work = [&] { return stopping_ || !queue_.empty(); };
            while (!has_work()) {
                if (!worked) {
                    ++workers_waiting_;
                    state_cv_.notify_all();
                    work_cv_.wait(lock, has_work);
                    --workers_waiting_;
                    break;
                }
                ++workers_waiting_;
                state_cv_.notify_all();
                const bool woken = work_cv_.wait_until(lock, last_work + options_.idle_release, has_work);
                --workers_waiting_;
                if (woken) break;
                // Idle long enough: the Tesseract goes (unless this worker
                // keeps one warm), and freed memory goes back to the system.
                worked = false;
                const bool release = engine && !warm;
                lock.unlock();
                if (release) engine.reset();
                ::malloc_trim(0);
                lock.lock();
                if (release) {
                    --engines_loaded_;
                    state_cv_.notify_all();
                }
            }
            if (stopping_) {
                lock.unlock();
                close_pdf();
                return;
            }
            job = queue_.front();
            page = job->next_page++;
            if (!job->started) {
                job->started = true;
                state_cv_.notify_all();
            }
            if (job->next_page >= job->pages) queue_.pop_front();
        }

        PageOutcome outcome;
        std::expected<Gray, std::string> gray = std::unexpected(std::string());
        std::uint64_t pool_part = 0;
        if (job->kind == FileKind::Pdf) {
            if (pdf_job != job) {
                close_pdf();
                pdf_job = job;
                if (auto measured = qm::pdf::CoverageDocument::load_file(job->path)) coverage.emplace(std::move(*measured));
            }
            const qm::pdf::PageCoverage drawn =
                coverage ? coverage->measure_page(static_cast<std::uint32_t>(page + 1)) : qm::pdf::PageCoverage{};
            // Poppler sets up process-wide state on first use without a lock
            // of its own (the colour profile of the first page drawn, among
            // others), so opening, reading and drawing go through the PDF
            // library lock; only the recognition of drawn pages runs side by side.
            std::optional<std::uint64_t> drawn_pixels;
            {
                std::lock_guard library(qm::pdf::pdf_library_lock());
                if (!pdf) {
                    auto opened = qm::pdf::PdfRenderDocument::open(job->path);
                    if (opened) pdf.emplace(std::move(*opened));
                    else gray = std::unexpected(opened.error());
                }
                if (pdf) {
                    std::string own = pdf->page_text(page);
                    if (qm::pdf::page_text_stands_for_page(drawn, own)) {
                        outcome.ok = true;
                        outcome.text_layer = true;
                        outcome.text = std::move(own);
                    } else {
                        auto at = pdf->pixels_at(page, options_.pdf_dpi);
                        drawn_pixels = std::min(at ? *at : 0, options_.max_render_pixels);
                    }
                }
            }
            if (drawn_pixels) {
                // A large page waits for its part of the pool outside the
                // library lock, so that other workers go on drawing.
                pool_part = take_pool(*drawn_pixels);
                std::lock_guard library(qm::pdf::pdf_library_lock());
                if (auto rendered = pdf->render_gray(page, options_.pdf_dpi, options_.max_render_pixels)) {
                    Gray g;
                    g.width = rendered->width;
                    g.height = rendered->height;
                    g.dpi = static_cast<int>(rendered->dpi + 0.5);
                    g.pixels = std::move(rendered->pixels);
                    gray = std::move(g);
                } else {
                    gray = std::unexpected(rendered.error());
                }
            }
        } else {
            gray = decode_picture(job->path, job->kind, page, options_.max_picture_pixels,
                                  [&](std::uint64_t pixels) { pool_part = take_pool(pixels); });
        }

        if (outcome.ok) {
        } else if (!gray) {
            outcome.error = gray.error();
        } else {
            // Only a page that needs recognising loads the Tesseract: a PDF
            // drawn as text is answered without one.
            if (!engine) {
                engine = load_engine(options_);
                if (engine) {
                    {
                        std::lock_guard lock(mu_);
                        ++engines_loaded_;
                    }
                    state_cv_.notify_all();
                }
            }
            if (engine) recognise(*engine, std::move(*gray), page + 1, options_, outcome);
            else outcome.error = load_failure(options_);
        }
        gray = std::unexpected(std::string());
        release_pool(pool_part);
        last_work = std::chrono::steady_clock::now();
        worked = true;
        {
            std::lock_guard lock(mu_);
            job->outcomes[static_cast<std::size_t>(page)] = std::move(outcome);
            ++job->finished;
        }
        state_cv_.notify_all();
        {
            // Keep the handles only while pages of this file may still come;
            // they are closed under the library lock like they were opened.
            std::unique_lock lock(mu_);
            if (pdf_job && pdf_job->next_page >= pdf_job->pages) {
                lock.unlock();
                close_pdf();
            }
        }
    }
}

}  // namespace qm::ocr_box
