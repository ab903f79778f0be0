// Learning an export template from a 15 MB Word sample, as
// `learn_export_template` runs it, against the least any learner must do:
// open the same package with libzip, decompress the parts learning reads
// (document, styles, numbering, relationships, header and footer) and pass
// each once through expat without handlers, in one run. The sample is made
// before any clock starts: a body of numbered paragraphs, tables and quotes
// with direct formatting, stored uncompressed so the file itself is about
// 15 MB. Both sides run once before the rounds, which then alternate which
// side goes first. The ratio is time(learning) / time(bare reading),
// medians of the rounds. Goal: at most 3.
// Usage: qm_export_template_learning_ratio [rounds]   (default 5)
#include <expat.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "documents/export_templates/learning.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using bench::die;
using bench::median;
using bench::ms_since;
using Clock = std::chrono::steady_clock;

std::string paragraph(int n) {
    const bool heading = n % 12 == 0;
    std::string ppr = heading ? R"(<w:pStyle w:val="Heading1"/><w:keepNext/>)"
                              : R"(<w:spacing w:line="560" w:lineRule="exact"/><w:ind w:firstLine="560"/><w:jc w:val="both"/>)";
    std::string rpr = heading ? R"(<w:rFonts w:eastAsia="黑体"/><w:b/><w:sz w:val="32"/>)"
                              : R"(<w:rFonts w:ascii="Times New Roman" w:eastAsia="仿宋"/><w:sz w:val="28"/>)";
    std::string text = heading ? "第" + std::to_string(n / 12) + "部分 事实与理由"
                               : "第" + std::to_string(n) + "条 原告与被告于二〇二四年五月签订买卖合同一份，约定货到付款，被告至今未付。";
    return "<w:p><w:pPr>" + ppr + "</w:pPr><w:r><w:rPr>" + rpr + "</w:rPr><w:t>" + text + "</w:t></w:r></w:p>";
}

std::string table() {
    std::string rows;
    for (int r = 0; r < 4; ++r) {
        rows += "<w:tr>";
        for (int c = 0; c < 3; ++c)
            rows += R"(<w:tc><w:tcPr><w:shd w:fill="D9D9D9"/></w:tcPr><w:p><w:r><w:t>单元格</w:t></w:r></w:p></w:tc>)";
        rows += "</w:tr>";
    }
    return R"(<w:tbl><w:tblPr><w:tblW w:w="5000" w:type="pct"/><w:tblBorders><w:top w:val="single" w:sz="12"/>)"
           R"(<w:bottom w:val="single" w:sz="12"/><w:insideH w:val="single" w:sz="4"/></w:tblBorders></w:tblPr>)" +
           rows + "</w:tbl>";
}

const char* const kNs = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main" )"
                        R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")";

std::vector<std::pair<std::string, std::string>> sample_parts(std::size_t document_bytes) {
    std::string body;
    for (int n = 1; body.size() < document_bytes; ++n) {
        body += paragraph(n);
        if (n % 40 == 0) body += table();
        if (n % 55 == 0)
            body += R"(<w:p><w:pPr><w:pBdr><w:left w:val="single" w:sz="12" w:color="B8860B"/></w:pBdr><w:ind w:left="480"/></w:pPr><w:r><w:t>引用的条文。</w:t></w:r></w:p>)";
    }
    const std::string document = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?><w:document ") + kNs + "><w:body>" +
                                 body + R"(<w:sectPr><w:footerReference w:type="default" r:id="rId9"/><w:pgSz w:w="11906" w:h="16838"/>)"
                                 R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";
    const std::string styles = std::string("<w:styles ") + kNs +
                               R"(><w:style w:type="paragraph" w:styleId="Normal"><w:name w:val="Normal"/><w:rPr><w:sz w:val="28"/></w:rPr></w:style>)"
                               R"(<w:style w:type="paragraph" w:styleId="Heading1"><w:name w:val="heading 1"/><w:basedOn w:val="Normal"/><w:pPr><w:outlineLvl w:val="0"/></w:pPr><w:rPr><w:b/><w:sz w:val="32"/></w:rPr></w:style></w:styles>)";
    const std::string rels = R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId9" Type="footer" Target="footer1.xml"/></Relationships>)";
    const std::string footer = std::string("<w:ftr ") + kNs +
                               R"(><w:p><w:r><w:t xml:space="preserve">第 </w:t></w:r><w:r><w:fldChar w:fldCharType="begin"/></w:r><w:r><w:instrText> PAGE </w:instrText></w:r><w:r><w:fldChar w:fldCharType="end"/></w:r><w:r><w:t xml:space="preserve"> 页</w:t></w:r></w:p></w:ftr>)";
    return {{"word/document.xml", document}, {"word/styles.xml", styles}, {"word/_rels/document.xml.rels", rels},
            {"word/footer1.xml", footer}};
}

void write_sample(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& parts) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!z) die("zip_open");
    for (const auto& [name, text] : parts) {
        zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
        const zip_int64_t at = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (at < 0) die("zip_file_add");
        zip_set_file_compression(z, zip_uint64_t(at), ZIP_CM_STORE, 0);
    }
    if (zip_close(z) != 0) die("zip_close");
}

// The parts opened, decompressed and parsed once each, without handlers.
void bare_read(const fs::path& path) {
    int err = 0;
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!z) die("bare zip_open");
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
        zip_stat_t st;
        zip_stat_index(z, zip_uint64_t(i), 0, &st);
        zip_file_t* f = zip_fopen_index(z, zip_uint64_t(i), 0);
        std::string bytes(st.size, '\0');
        if (zip_fread(f, bytes.data(), st.size) != zip_int64_t(st.size)) die("bare zip_fread");
        zip_fclose(f);
        XML_Parser p = XML_ParserCreate("UTF-8");
        if (XML_Parse(p, bytes.data(), int(bytes.size()), XML_TRUE) == XML_STATUS_ERROR) die("bare expat");
        XML_ParserFree(p);
    }
    zip_discard(z);
}

void learn(const fs::path& path) {
    auto r = export_templates::learn_template_from_docx(path, export_templates::kSampleByteLimit);
    if (!r) die("learning: " + r.error());
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) {
    using namespace qm;
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const fs::path dir = bench::make_temp_dir("export-template-learning");
    const fs::path sample = dir / "样本.docx";
    write_sample(sample, sample_parts(15'000'000));
    std::printf("sample %.1f MB\n", double(fs::file_size(sample)) / 1048576.0);
    learn(sample);
    bare_read(sample);
    std::vector<double> learning, bare;
    for (int round = 0; round < rounds; ++round) {
        auto time_learning = [&] {
            const auto t = Clock::now();
            learn(sample);
            learning.push_back(ms_since(t));
        };
        auto time_bare = [&] {
            const auto t = Clock::now();
            bare_read(sample);
            bare.push_back(ms_since(t));
        };
        if (round % 2 == 0) {
            time_learning();
            time_bare();
        } else {
            time_bare();
            time_learning();
        }
    }
    const double ratio = median(learning) / median(bare);
    std::printf("learning %.1f ms, bare reading %.1f ms, ratio %.2f (goal at most 3)\n", median(learning), median(bare),
                ratio);
    fs::remove_all(dir);
    return 0;
}
