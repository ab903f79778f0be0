// Turning a 300-page old-format Word file into .docx as
// `convert_doc_to_docx` does it (its own LibreOffice profile and output
// folder per call, under the time limit) against
// `soffice --headless --convert-to docx` alone with one kept profile, in one
// run. The .doc is made once by LibreOffice from a generated flat document
// before any clock starts; the rounds alternate which side goes first after
// one warm-up of each. The ratio is time(ours) / time(soffice), medians of
// the rounds. Goal: at most 1.1.
// Usage: qm_doc_convert_ratio [rounds [pages]]   (default 5, 300)
#include <cstdio>
#include <fstream>

#include "bench_support.h"
#include "casework/contract_review/conversion.h"
#include "foundation/core/process.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using Clock = std::chrono::steady_clock;

void run_soffice(const fs::path& profile, const fs::path& out_dir, const fs::path& source, const std::string& format) {
    core::ProcessSpec spec;
    spec.program = "soffice";
    spec.args = {"-env:UserInstallation=file://" + profile.string(), "--headless", "--convert-to", format, "--outdir",
                 out_dir.string(), source.string()};
    spec.timeout = std::chrono::minutes(10);
    auto ran = core::run_process(spec);
    if (!ran || !ran->success()) bench::die("soffice failed: " + (ran ? ran->stderr_data : ran.error().text()));
}

fs::path make_doc(const fs::path& dir, int pages) {
    const fs::path fodt = dir / "合同300页.fodt";
    std::ofstream out(fodt, std::ios::binary);
    out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
           "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
           "xmlns:style=\"urn:oasis:names:tc:opendocument:xmlns:style:1.0\" "
           "xmlns:fo=\"urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0\" "
           "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\" "
           "office:mimetype=\"application/vnd.oasis.opendocument.text\"><office:automatic-styles>"
           "<style:style style:name=\"PB\" style:family=\"paragraph\"><style:paragraph-properties "
           "fo:break-before=\"page\"/></style:style></office:automatic-styles><office:body><office:text>";
    for (int p = 0; p < pages; ++p) {
        out << "<text:p text:style-name=\"PB\">第" << p + 1 << "条 付款与交付</text:p>";
        for (int i = 0; i < 12; ++i)
            out << "<text:p>买方应于收到卖方开具的合法有效发票之日起三十日内，向卖方支付本期货款人民币" << (p * 12 + i) * 100
                << ".00元（大写另见附件），逾期付款的，每逾期一日按未付金额的万分之五支付违约金。</text:p>";
    }
    out << "</office:text></office:body></office:document>";
    out.close();
    run_soffice(dir / "make-profile", dir, fodt, "doc:MS Word 97");
    return dir / "合同300页.doc";
}

int run(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const int pages = argc > 2 ? std::atoi(argv[2]) : 300;
    const fs::path dir = bench::make_temp_dir("doc-convert");
    const fs::path doc = make_doc(dir, pages);
    contract_review::ConversionOptions options;
    options.temp_root = dir / "ours";
    const fs::path bare_out = dir / "bare";
    fs::create_directories(bare_out);
    auto samples = bench::alternate(
        rounds,
        [&] {
            const auto start = Clock::now();
            auto converted = contract_review::convert_doc_to_docx(doc, options);
            if (!converted) bench::die(converted.error());
            return bench::ms_since(start);
        },
        [&] {
            const auto start = Clock::now();
            run_soffice(dir / "bare-profile", bare_out, doc, "docx");
            return bench::ms_since(start);
        });
    const double ours = bench::median(samples.ours), bare = bench::median(samples.bare);
    std::printf("convert_doc_to_docx %d pages: ours %.0f ms, soffice alone %.0f ms, ratio %.3f (goal <= 1.1)\n", pages,
                ours, bare, ours / bare);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}

}  // namespace
}  // namespace qm

int main(int argc, char** argv) { return qm::run(argc, argv); }
