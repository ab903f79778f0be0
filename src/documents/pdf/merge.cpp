// Binding several PDFs into one: their pages imported as they are, and
// printed page numbers stamped on a run of the pages.
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fmt/format.h>

#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {
namespace {

// Helvetica's advance width of a digit, in thousandths of the font size.
constexpr double kHelveticaDigitWidth = 556;
// In points, as are the two margins below.
constexpr double kNumberSize = 9;
// From the right edge of the page to the end of the number.
constexpr double kNumberRight = 28;
// From the top edge of the page down to the baseline of the number.
constexpr double kNumberTop = 19;

// Writes the number right-aligned near the top right corner of the media box, changing the page in
// place.
void stamp_number(QPDF& q, QPDFPageObjectHelper& page, const QPDFObjectHandle& font, std::uint32_t number) {
    const std::string text = std::to_string(number);
    const QPDFObjectHandle::Rectangle box = page.getMediaBox().getArrayAsRectangle();
    const double width = box.urx - box.llx, height = box.ury - box.lly;
    // The digits share one width, so their count is enough. "12" takes 0.556 * 9 * 2 = 10.008
    // points and starts at x = 556.992 on a page 595 wide.
    const double text_width = kHelveticaDigitWidth / 1000.0 * kNumberSize * static_cast<double>(text.size());
    const double x = box.llx + width - text_width - kNumberRight;
    const double y = box.lly + height - kNumberTop;
    QPDFObjectHandle resources = page.getObjectHandle().getKey("/Resources");
    if (!resources.isDictionary()) {
        // Attached while still empty; the handle refers to the same object, so the font added
        // below reaches the page.
        resources = QPDFObjectHandle::newDictionary();
        page.getObjectHandle().replaceKey("/Resources", resources);
    }
    QPDFObjectHandle fonts = resources.getKey("/Font");
    if (!fonts.isDictionary()) {
        fonts = QPDFObjectHandle::newDictionary();
        resources.replaceKey("/Font", fonts);
    }
    // Pages that share a font dictionary merely set this entry to the same font again.
    fonts.replaceKey("/QMPageNo", font);
    // The page's own drawing is wrapped in q … Q so its state cannot move the number.
    page.addPageContents(QPDFObjectHandle::newStream(&q, "q\n"), true);
    // The leading Q closes the group opened by the stream put in front, so the two must be added
    // as a pair. The text is digits and needs no escaping inside the parentheses.
    page.addPageContents(
        QPDFObjectHandle::newStream(&q, fmt::format("Q\nq BT /QMPageNo {} Tf {:.4f} {:.4f} Td ({}) Tj ET Q\n",
                                                    kNumberSize, x, y, text)),
        false);
}

}  // namespace

// Numbers the merged pages from index `first_numbered`, counted from 0, up to but not including
// `end_numbered`, and returns the total page count. An error carries the index of the input at
// fault, or none when it concerns the output.
std::expected<std::uint32_t, MergeError> merge_pdf_files(const std::vector<MergeInput>& inputs,
                                                         const std::filesystem::path& output,
                                                         std::uint32_t first_numbered, std::uint32_t end_numbered) {
    // Declared first and so released last, after the save and after the qpdf objects below are
    // destroyed.
    std::lock_guard held(pdf_library_lock());
    auto out = make_quiet_qpdf();
    std::vector<std::unique_ptr<QPDF>> sources;
    try {
        out->emptyPDF();
    } catch (const std::exception& e) {
        return std::unexpected(MergeError{std::nullopt, e.what()});
    }
    QPDFPageDocumentHelper pages(*out);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const MergeInput& in = inputs[i];
        try {
            auto q = make_quiet_qpdf();
            q->processFile(in.path.c_str());
            const std::vector<QPDFObjectHandle> all = q->getAllPages();
            std::uint32_t first = 1, last = static_cast<std::uint32_t>(all.size());
            // A `first` of 0 takes the whole file. A file without pages then has the range 1 to 0,
            // which the check below refuses.
            if (in.first != 0) {
                first = in.first;
                last = in.last;
            }
            if (first < 1 || last < first || last > all.size()) {
                return std::unexpected(MergeError{
                    i, fmt::format("页段超出物理页数：{}-{}（共 {} 页）。", first, last, all.size())});
            }
            for (std::uint32_t p = first; p <= last; ++p) pages.addPage(QPDFPageObjectHelper(all[p - 1]), false);
            sources.push_back(std::move(q));  // the imported pages read from it until the save
        } catch (const std::exception& e) {
            return std::unexpected(MergeError{i, e.what()});
        }
    }
    std::vector<QPDFPageObjectHelper> merged = pages.getAllPages();
    try {
        // One indirect object shared by the stamped pages, so the font is stored once.
        QPDFObjectHandle font = out->makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
        // A run that reaches beyond the last page is cut there. With 2 and 5, the third to fifth
        // pages show 1, 2 and 3; a start at or past the end stamps nothing.
        const std::uint32_t end = std::min<std::uint32_t>(end_numbered, static_cast<std::uint32_t>(merged.size()));
        for (std::uint32_t i = first_numbered; i < end; ++i) stamp_number(*out, merged[i], font, i - first_numbered + 1);
        QPDFWriter writer(*out, output.c_str());
        writer.write();
    } catch (const std::exception& e) {
        // Nothing half written stays behind.
        std::error_code ec;
        std::filesystem::remove(output, ec);
        return std::unexpected(MergeError{std::nullopt, e.what()});
    }
    return static_cast<std::uint32_t>(merged.size());
}

}  // namespace qm::pdf
