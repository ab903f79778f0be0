/*
 * Measures how much of a PDF page is covered by images and whether it shows text, and counts
 * scanned pages over a sample of a document. Loading keeps the qpdf object and its page handles
 * together; measuring a page finds its box, joins its decoded content streams and replays them in
 * a PageWalk. The walk tracks the transform and text mode, adds the area of the images it meets
 * and descends into forms on the same totals. Limits on stream size, operations, forms and nesting
 * bound the work. qpdf errors come back as error values or empty results.
 */
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "documents/pdf/content_lexer.h"
#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {

// Looks in the dictionary itself first and then climbs /Parent, so the nearest value wins. The set
// ends a loop among indirect objects, and `limit` ends the climb in the remaining cases. A missing
// parent is no dictionary and stops it as well.
std::optional<QPDFObjectHandle> inherited_key(QPDFObjectHandle dict, const std::string& key, int limit) {
    std::set<QPDFObjGen> seen;
    for (int i = 0; i < limit && dict.isDictionary(); ++i) {
        if (dict.isIndirect() && !seen.insert(dict.getObjGen()).second) break;
        if (dict.hasKey(key)) return dict.getKey(key);
        dict = dict.getKey("/Parent");
    }
    return std::nullopt;
}

namespace {

// Gives the output only when the zlib stream reaches its proper end; a damaged, truncated or
// oversized one gives nothing, not a partial result.
std::optional<std::string> inflate_limited(const unsigned char* data, std::size_t size) {
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return std::nullopt;
    std::string out;
    std::array<unsigned char, 65536> chunk{};
    z.next_in = const_cast<unsigned char*>(data);
    // The narrowing relies on the caller having checked the size against kMaxStreamBytes.
    z.avail_in = static_cast<uInt>(size);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
        z.next_out = chunk.data();
        z.avail_out = chunk.size();
        rc = inflate(&z, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - z.avail_out);
        // Checked after each chunk, so a small input that expands hugely is stopped at most one 64
        // KiB chunk past the limit.
        if (out.size() > kMaxStreamBytes) {
            rc = Z_DATA_ERROR;
            break;
        }
        // Space left in the chunk means inflate had nothing more to give. With a full chunk,
        // output may still be pending, so the loop runs again even without input.
        if (rc == Z_OK && z.avail_in == 0 && z.avail_out != 0) break;  // input ended early
    }
    // The loop leaves by break and not by return, so that the inflate state is released here.
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    return out;
}

}  // namespace

// Handles a stream without a filter or with a single Flate filter. A chain of filters, another
// filter or an exception from qpdf gives nothing, and callers then treat the content as
// unreadable.
std::optional<std::string> decode_plain_or_flate(QPDFObjectHandle stream) {
    try {
        if (!stream.isStream()) return std::nullopt;
        QPDFObjectHandle dict = stream.getDict();
        QPDFObjectHandle length = dict.getKey("/Length");
        // Refuses on the declared length before the data is read. The declared value may be absent
        // or wrong, so the real size is checked again below.
        if (length.isInteger() && length.getIntValue() > static_cast<long long>(kMaxStreamBytes)) return std::nullopt;
        QPDFObjectHandle filter = dict.getKey("/Filter");
        bool flate = false;
        if (filter.isNull()) {
        } else if (filter.isName()) {
            if (!filter.isNameAndEquals("/Fl") && !filter.isNameAndEquals("/FlateDecode")) return std::nullopt;
            flate = true;
        } else if (filter.isArray()) {
            const int n = filter.getArrayNItems();
            if (n > 1) return std::nullopt;
            // An empty array leaves `flate` false and counts as no filter, like an absent key.
            if (n == 1) {
                QPDFObjectHandle f = filter.getArrayItem(0);
                if (!f.isNameAndEquals("/Fl") && !f.isNameAndEquals("/FlateDecode")) return std::nullopt;
                flate = true;
            }
        } else {
            return std::nullopt;
        }
        if (flate) {
            QPDFObjectHandle parms = dict.getKey("/DecodeParms");
            if (parms.isDictionary()) {
                QPDFObjectHandle predictor = parms.getKey("/Predictor");
                // A predictor above 1 means the rows were transformed before compression.
                // Inflating alone would give wrong bytes, and undoing it is not done here.
                if (predictor.isInteger() && predictor.getIntValue() > 1) return std::nullopt;
            }
        }
        std::shared_ptr<Buffer> raw = stream.getRawStreamData();
        if (!raw || raw->getSize() > kMaxStreamBytes) return std::nullopt;
        if (!flate) return std::string(reinterpret_cast<const char*>(raw->getBuffer()), raw->getSize());
        return inflate_limited(raw->getBuffer(), raw->getSize());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

namespace {

// As valid_box returns it, x0 < x1 and y0 < y1, so PageWalk can divide by the area.
struct Box {
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// The corners may come in either order: [612 792 0 0] becomes 0, 0, 612, 792. A box that does not
// hold gives nothing, so that the caller can try the next one.
std::optional<Box> valid_box(std::optional<QPDFObjectHandle> found) {
    if (!found || !found->isArray() || found->getArrayNItems() != 4) return std::nullopt;
    std::array<double, 4> v{};
    for (int i = 0; i < 4; ++i) {
        QPDFObjectHandle item = found->getArrayItem(i);
        if (!item.isNumber()) return std::nullopt;
        v[i] = item.getNumericValue();
        if (!std::isfinite(v[i])) return std::nullopt;
    }
    Box b{std::min(v[0], v[2]), std::min(v[1], v[3]), std::max(v[0], v[2]), std::max(v[1], v[3])};
    // Written as "not above zero" so that NaN, which an infinite width times a zero height gives,
    // is refused as well.
    if (!((b.x1 - b.x0) * (b.y1 - b.y0) > 0)) return std::nullopt;
    return b;
}

using Matrix = std::array<double, 6>;
constexpr Matrix kIdentity{1, 0, 0, 1, 0, 0};

// m x current in the drawing model's row-vector convention.
Matrix times(const Matrix& m, const Matrix& c) {
    // A point goes through m first and c second. Scaling by 2 and then moving by 10 gives {2, 0,
    // 0, 2, 10, 0}; with the arguments swapped the move would be doubled to 20.
    return {m[0] * c[0] + m[1] * c[2],        m[0] * c[1] + m[1] * c[3],        m[2] * c[0] + m[3] * c[2],
            m[2] * c[1] + m[3] * c[3],        m[4] * c[0] + m[5] * c[2] + c[4], m[4] * c[1] + m[5] * c[3] + c[5]};
}

// The count must be exactly six: with operands missing or to spare it is unclear which numbers
// form the matrix, and the caller leaves its transform alone.
std::optional<Matrix> six_numbers(const std::vector<ContentOperand>& operands) {
    if (operands.size() != 6) return std::nullopt;
    Matrix m{};
    for (int i = 0; i < 6; ++i) {
        if (operands[i].kind != ContentOperand::Kind::number || !std::isfinite(operands[i].number)) return std::nullopt;
        m[i] = operands[i].number;
    }
    return m;
}

// Nothing for an absent or malformed /Matrix; walk_form then uses the identity.
std::optional<Matrix> matrix_entry(QPDFObjectHandle form_dict) {
    QPDFObjectHandle m = form_dict.getKey("/Matrix");
    if (!m.isArray() || m.getArrayNItems() != 6) return std::nullopt;
    Matrix out{};
    for (int i = 0; i < 6; ++i) {
        QPDFObjectHandle item = m.getArrayItem(i);
        if (!item.isNumber()) return std::nullopt;
        out[i] = item.getNumericValue();
        if (!std::isfinite(out[i])) return std::nullopt;
    }
    return out;
}

// Counts the states of the page and of the forms open inside it together, since they share one
// stack.
constexpr std::size_t kMaxSavedStates = 64;

// One object serves one page. Nested walks share the transform, the totals and the budget, so
// fraction() and visible_text() are final only when the outermost walk has returned.
class PageWalk {
public:
    PageWalk(Box box, CoverageBudget budget, bool full) : box_(box), budget_(budget), full_(full) {
        area_ = (box.x1 - box.x0) * (box.y1 - box.y0);
    }

    // Overlaps are not removed: two images that each fill the page give 2.0.
    double fraction() const { return covered_ / area_; }
    bool visible_text() const { return visible_text_; }

    void walk(std::string_view content, std::optional<QPDFObjectHandle> resources, int depth) {
        // Keeping no more operations than the budget has left bounds the list by what the loop
        // below could run. Content that does not parse adds nothing.
        auto ops = parse_content(content, budget_.operations);
        if (!ops) return;
        for (const auto& op : *ops) {
            // Unless full_ is set, half the page is enough and the walk ends. The fraction is then
            // a lower bound, and text that comes later goes unnoticed. The outer walks meet the
            // same test and end too.
            if ((!full_ && fraction() >= 0.5) || budget_.operations == 0) return;
            --budget_.operations;
            if (op.op == "q") {
                // Ends this content but keeps what was measured. After a form, walk_form trims the
                // stack and the outer content goes on.
                if (saved_.size() >= kMaxSavedStates) return;
                saved_.push_back({ctm_, render_mode_});
            } else if (op.op == "Q") {
                if (!saved_.empty()) {
                    ctm_ = saved_.back().ctm;
                    render_mode_ = saved_.back().render_mode;
                    saved_.pop_back();
                }
            } else if (op.op == "Tr") {
                if (op.operands.size() == 1 && op.operands[0].kind == ContentOperand::Kind::number)
                    render_mode_ = static_cast<int>(op.operands[0].number);
            } else if (op.op == "Tj" || op.op == "TJ" || op.op == "'" || op.op == "\"") {
                // 3 paints nothing; 7 only clips.
                if (render_mode_ != 3 && render_mode_ != 7) visible_text_ = true;
            } else if (op.op == "cm") {
                // The new matrix goes on the left, because coordinates pass through it before the
                // older transform. A malformed one changes nothing.
                if (auto m = six_numbers(op.operands)) ctm_ = times(*m, ctm_);
            } else if (op.op == "BI") {
                // Like other images, an inline picture is painted into the unit square, so the
                // current transform alone gives its place and size.
                add_unit_square();
            } else if (op.op == "Do") {
                place(op.operands, resources, depth);
            }
        }
    }

private:
    // Looks the name up in the resources of the content being walked. A name that is missing
    // there, or resources that are missing, make the operation a no-op.
    void place(const std::vector<ContentOperand>& operands, std::optional<QPDFObjectHandle> resources, int depth) {
        if (operands.empty() || operands[0].kind != ContentOperand::Kind::name || !resources) return;
        QPDFObjectHandle xobjects = resources->getKey("/XObject");
        if (!xobjects.isDictionary()) return;
        QPDFObjectHandle entry = xobjects.getKey(operands[0].name);
        // qpdf does not count a stream as a dictionary, so this is an entry without stream data.
        // It still counts as an image if it says so, since its area depends on the transform
        // alone.
        if (entry.isDictionary()) {
            if (entry.getKey("/Subtype").isNameAndEquals("/Image")) add_unit_square();
            return;
        }
        if (!entry.isStream()) return;
        QPDFObjectHandle dict = entry.getDict();
        QPDFObjectHandle subtype = dict.getKey("/Subtype");
        if (subtype.isNameAndEquals("/Image")) {
            add_unit_square();
        } else if (subtype.isNameAndEquals("/Form")) {
            walk_form(entry, dict, resources, depth);
        }
    }

    // Walks the content of a form with the transform and text mode set aside, adding to the same
    // totals and spending the same budget.
    void walk_form(QPDFObjectHandle form, QPDFObjectHandle dict, const std::optional<QPDFObjectHandle>& resources,
                   int depth) {
        // The page is walked at depth 0, so a form on it and a form within that one are read, and
        // a third level is not. The budget is spent before decoding, so an unreadable form uses it
        // up too.
        if (depth > 1 || budget_.forms == 0) return;
        --budget_.forms;
        const bool by_reference = form.isIndirect();
        const QPDFObjGen id = by_reference ? form.getObjGen() : QPDFObjGen();
        // Stops a form that draws itself, directly or through another. The list holds just the
        // forms open now, so one placed twice in a row is measured twice.
        if (by_reference && std::find(open_forms_.begin(), open_forms_.end(), id) != open_forms_.end()) return;
        auto content = decode_plain_or_flate(form);
        if (!content) return;
        const Matrix outer = ctm_;
        const int outer_mode = render_mode_;
        const std::size_t saved = saved_.size();
        // The form's own matrix applies first, then the transform in force where the form is
        // placed.
        ctm_ = times(matrix_entry(dict).value_or(kIdentity), ctm_);
        // A form without a resource dictionary uses that of the content that placed it.
        std::optional<QPDFObjectHandle> own = resources;
        if (QPDFObjectHandle r = dict.getKey("/Resources"); r.isDictionary()) own = r;
        if (by_reference) open_forms_.push_back(id);
        walk(*content, own, depth + 1);
        if (by_reference) open_forms_.pop_back();
        // A form draws inside a saved state of its own.
        ctm_ = outer;
        render_mode_ = outer_mode;
        // Drops the states the form saved and did not restore: with 2 on entry and 5 now, 2
        // remain. The minimum keeps resize from adding states.
        saved_.resize(std::min(saved, saved_.size()));
    }

    // Adds the bounding box of the transformed square, cut to the page box. With {612, 0, 0, 396,
    // 0, 0} on a 612 by 792 page it adds 612 * 396, a fraction of 0.5. A slanted image counts by
    // its upright bounding box, which is larger than the image.
    void add_unit_square() {
        const std::array<std::array<double, 2>, 4> corners{{{0, 0}, {1, 0}, {0, 1}, {1, 1}}};
        double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
        for (const auto& [u, v] : corners) {
            const double x = u * ctm_[0] + v * ctm_[2] + ctm_[4];
            const double y = u * ctm_[1] + v * ctm_[3] + ctm_[5];
            if (!std::isfinite(x) || !std::isfinite(y)) return;
            x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
        const double w = std::min(x1, box_.x1) - std::max(x0, box_.x0);
        const double h = std::min(y1, box_.y1) - std::max(y0, box_.y0);
        // Both sides are tested, since two negative ones would multiply to a positive area for an
        // image off the page.
        if (w > 0 && h > 0) covered_ += w * h;
    }

    Box box_;
    double area_ = 1;
    double covered_ = 0;
    // A copy that is counted down across the page and its forms.
    CoverageBudget budget_;
    bool full_ = false;
    struct SavedState {
        Matrix ctm;
        int render_mode;
    };
    Matrix ctm_ = kIdentity;
    int render_mode_ = 0;  // the text render mode of the graphics state
    bool visible_text_ = false;
    std::vector<SavedState> saved_;
    // The forms being walked right now, outermost first.
    std::vector<QPDFObjGen> open_forms_;
};

// Decodes and joins the page's streams in order. One stream that cannot be decoded refuses the
// page, while array items that are not streams are passed over.
std::optional<std::string> page_content(QPDFObjectHandle page) {
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::string joined;
    auto add = [&](QPDFObjectHandle stream) {
        auto piece = decode_plain_or_flate(stream);
        if (!piece) return false;
        joined += *piece;
        // Keeps the last token of one stream from running into the first of the next.
        joined += '\n';
        // False at the limit too, so the text handed on is always shorter than kMaxStreamBytes.
        return joined.size() < kMaxStreamBytes;
    };
    if (contents.isStream()) {
        if (!add(contents)) return std::nullopt;
    } else if (contents.isArray()) {
        const int n = contents.getArrayNItems();
        for (int i = 0; i < n; ++i) {
            QPDFObjectHandle item = contents.getArrayItem(i);
            if (!item.isStream()) continue;
            if (!add(item)) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    return joined;
}

}  // namespace

// Members are destroyed in reverse order: the page handles, then the QPDF, then the bytes it reads
// from. The struct lives on the heap, so moving a CoverageDocument leaves the bytes where qpdf
// points.
struct CoverageDocument::State {
    std::string bytes;  // the loaded copy, when loaded from memory
    std::unique_ptr<QPDF> q;
    std::vector<QPDFObjectHandle> pages;
};

CoverageDocument::CoverageDocument(std::unique_ptr<State> s) : s_(std::move(s)) {}
CoverageDocument::CoverageDocument(CoverageDocument&&) noexcept = default;
CoverageDocument& CoverageDocument::operator=(CoverageDocument&&) noexcept = default;
// Defaulted here because deleting State through unique_ptr needs the complete type.
CoverageDocument::~CoverageDocument() = default;

// qpdf reads objects on demand, so the file has to stay in place and unchanged as long as the
// document is measured.
std::expected<CoverageDocument, std::string> CoverageDocument::load_file(const std::filesystem::path& path) {
    auto s = std::make_unique<State>();
    s->q = make_quiet_qpdf();
    try {
        s->q->processFile(path.c_str());
        s->pages = s->q->getAllPages();
    } catch (const std::exception&) {
        return std::unexpected(std::string("load_failed"));
    }
    if (s->pages.empty()) return std::unexpected(std::string("no_pages"));
    return CoverageDocument(std::move(s));
}

std::expected<CoverageDocument, std::string> CoverageDocument::load_bytes(std::string bytes) {
    auto s = std::make_unique<State>();
    // Moved into the state before qpdf sees it: processMemoryFile does not copy the buffer and
    // keeps reading from it later.
    s->bytes = std::move(bytes);
    s->q = make_quiet_qpdf();
    try {
        s->q->processMemoryFile("material.pdf", s->bytes.data(), s->bytes.size());
        s->pages = s->q->getAllPages();
    } catch (const std::exception&) {
        return std::unexpected(std::string("load_failed"));
    }
    if (s->pages.empty()) return std::unexpected(std::string("no_pages"));
    return CoverageDocument(std::move(s));
}

std::uint32_t CoverageDocument::page_count() const { return static_cast<std::uint32_t>(s_->pages.size()); }

// Pages count from 1. The budget is passed by value, so one call does not use up that of the next.
// A number out of range, no usable box, unreadable content or an exception gives a default result.
PageCoverage CoverageDocument::measure_page(std::uint32_t number, CoverageBudget budget, bool full) const {
    if (number == 0 || number > s_->pages.size()) return {};
    try {
        QPDFObjectHandle page = s_->pages[number - 1];
        if (!page.isDictionary()) return {};
        // The crop box is the part that is shown, so it comes first; the media box stands in when
        // it is absent or invalid.
        std::optional<Box> box = valid_box(inherited_key(page, "/CropBox"));
        if (!box) box = valid_box(inherited_key(page, "/MediaBox"));
        if (!box) return {};
        auto content = page_content(page);
        if (!content) return {};
        std::optional<QPDFObjectHandle> resources = inherited_key(page, "/Resources");
        // Without resources Do finds nothing, but text and inline pictures are still seen.
        if (resources && !resources->isDictionary()) resources.reset();
        PageWalk walk(*box, budget, full);
        walk.walk(*content, resources, 0);
        return PageCoverage{true, walk.fraction(), walk.visible_text()};
    } catch (const std::exception&) {
        return {};
    }
}

// Up to 8 pages are all taken, and 0 gives an empty list. Beyond that, 8 are spread evenly with
// the first and last among them: 100 pages give 1, 15, 29, 43, 57, 71, 85, 100.
std::vector<std::uint32_t> scan_sample_pages(std::uint32_t pages) {
    std::vector<std::uint32_t> out;
    if (pages <= 8) {
        for (std::uint32_t p = 1; p <= pages; ++p) out.push_back(p);
        return out;
    }
    // The 64-bit counter keeps j * (pages - 1) from overflowing for very large page counts.
    for (std::uint64_t j = 0; j < 8; ++j) {
        const auto p = static_cast<std::uint32_t>(j * (pages - 1) / 7 + 1);
        if (out.empty() || out.back() != p) out.push_back(p);
    }
    return out;
}

namespace {

ScanEvidence evidence_of(const CoverageDocument& doc) {
    ScanEvidence out;
    for (const std::uint32_t p : scan_sample_pages(doc.page_count())) {
        // Raised before measuring, so a page that cannot be measured still counts as sampled.
        ++out.sampled;
        if (doc.measure_page(p).scanned()) ++out.scanned;
    }
    return out;
}

}  // namespace

std::expected<ScanEvidence, std::string> pdf_scan_evidence(std::string bytes) {
    auto doc = CoverageDocument::load_bytes(std::move(bytes));
    if (!doc) return std::unexpected(std::move(doc).error());
    return evidence_of(*doc);
}

std::expected<ScanEvidence, std::string> pdf_scan_evidence_of_file(const std::filesystem::path& path) {
    auto doc = CoverageDocument::load_file(path);
    if (!doc) return std::unexpected(std::move(doc).error());
    return evidence_of(*doc);
}

// The result lies between 1 and `max`, with a `max` of 0 taken as 1: (0, 10) gives 1, (15, 10)
// gives 10 and (5, 0) gives 1.
std::uint32_t clamp_page_count(std::uint32_t requested, std::uint32_t max) {
    if (max < 1) max = 1;
    if (requested == 0) return 1;
    return requested > max ? max : requested;
}

}  // namespace qm::pdf
