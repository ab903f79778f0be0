// Writes the seed files of the document fuzzers: the kinds of files the
// PDF, Word and workbook tests make.
//   document_seeds <pdf folder> <docx folder> <xlsx folder>
#include <xlsxwriter.h>

#include <filesystem>
#include <fstream>

#include "case/extraction/extraction_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace fs = std::filesystem;
using namespace qm::extraction::testing;
using qm::pdf::testing::hand_written_pdf;
using qm::pdf::testing::stream_object;

// Three folders are filled one after the other: two PDF makers, one Word package and one workbook.
// The PDF and Word test helpers build their bytes in memory or write their own file, while the
// workbook goes through libxlsxwriter. put opens in binary mode so that line ends and zero bytes
// reach the file unaltered, and it replaces a file of the same name.
static void put(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const fs::path pdfs = argv[1], docxs = argv[2], xlsxs = argv[3];
    for (const auto& d : {pdfs, docxs, xlsxs}) fs::create_directories(d);

    const std::string image = stream_object("/Type /XObject /Subtype /Image /Width 1 /Height 1 /ColorSpace /DeviceGray "
                                            "/BitsPerComponent 8",
                                            "x");
    const std::string form = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Resources << /XObject << "
                                           "/Im1 5 0 R >> >>",
                                           "/Im1 Do");
    // An object's number is its place in this list: the catalog is 1, the page 3, the image 5 and
    // the form 6. Reordering the list breaks the "5 0 R" style references. The page shows one
    // image directly, again through the form, and a third picture inline.
    put(pdfs / "hand.pdf",
        hand_written_pdf({"<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
                          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 100 100] /CropBox [0 0 0 0] /Contents 4 0 R "
                          "/Resources << /XObject << /Im1 5 0 R /Fm1 6 0 R >> >> >>",
                          stream_object("", "q 100 0 0 50 0 0 cm /Im1 Do Q q 1 0 0 1 0 50 cm /Fm1 Do Q BI /W 1 /H 1 "
                                            "/CS /G /BPC 8 ID x EI"),
                          image, form}));
    qm::pdf::testing::write_test_pdf(pdfs / "scan.pdf", {{595, 842, "", false, 1.0}, {595, 842, "text page"}});
    qm::pdf::testing::write_test_pdf(pdfs / "text.pdf", {{595, 842, "本院认为，被告应当支付货款。"}});

    // The targets are relative to word/, so media/image1.png must match the part
    // word/media/image1.png. The picture holds just the eight-byte PNG signature.
    put(docxs / "body.docx",
        docx(paragraph("民事起诉状") + "<w:p><w:r><w:t>A</w:t><w:br/><w:t>B</w:t></w:r></w:p>" + picture("rId1") +
                 "<w:p><mc:AlternateContent><mc:Choice><w:r><w:t>新</w:t></w:r></mc:Choice><mc:Fallback><w:r><w:t>旧"
                 "</w:t></w:r></mc:Fallback></mc:AlternateContent></w:p>",
             {{"rId1", "image", "media/image1.png", ""}, {"rIdH", "header", "header1.xml", ""}},
             {{"word/media/image1.png", "\x89PNG\r\n\x1a\n"}, {"word/header1.xml", document_xml(paragraph("页眉"))}}));

    const fs::path book = xlsxs / "book.xlsx";
    lxw_workbook* wb = workbook_new(book.c_str());
    lxw_worksheet* a = workbook_add_worksheet(wb, "借款");
    worksheet_write_string(a, 0, 0, "姓名", nullptr);
    worksheet_write_number(a, 1, 1, 100, nullptr);
    worksheet_merge_range(a, 2, 0, 2, 1, "合计", nullptr);
    worksheet_write_boolean(a, 3, 0, 1, nullptr);
    workbook_add_worksheet(wb, "空白");
    // libxlsxwriter writes the file and frees the workbook here, so no sheet may be touched
    // afterwards.
    workbook_close(wb);
    return 0;
}
