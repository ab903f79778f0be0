// A lawyer's Word template of 300 blocks (299 paragraphs and a table)
// filled through the agent's fill_word_template: half the paragraphs
// copied as one range, the other half rewritten, and the table rebuilt
// with 200 rows; against a bare program that opens the same template with
// libzip, parses its document.xml with expat and zips every part again into
// a file, in alternating rounds of one run.
//
// Beside it, a fair baseline that also does the work the tool may not leave
// out: the document it zips is the filled one (150 paragraphs rewritten and
// 200 rows more than the template's), that document is parsed once more as
// the check before writing, and the file is written as a hidden sibling,
// flushed to disk and linked to its name, so that a crash never leaves a
// half-written document under the final name.
//
//   qm_office_template_fill_ratio [rounds]   (5 by default)
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <expat.h>
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include "bench_support.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/office_tools/template_tools.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;
using Parts = std::vector<std::pair<std::string, std::string>>;

// The template's blocks are numbered from 0, so the paragraphs take 0 to 298 and the table, which
// follows them, is block 299. The fill request in main relies on this when it uses this count as
// the table's index.
constexpr int kParagraphs = 299;
constexpr int kRows = 200;

std::string paragraph(int i) {
    return "<w:p><w:pPr><w:spacing w:line=\"360\"/><w:ind w:firstLine=\"480\"/></w:pPr><w:r><w:rPr><w:rFonts w:eastAsia=\"仿宋\"/>"
           "<w:sz w:val=\"28\"/></w:rPr><w:t>第" + std::to_string(i) +
           "条　原告与被告于二〇二四年三月一日签订《买卖合同》，约定被告向原告采购设备一批，原告已按约交付全部货物。</w:t></w:r></w:p>";
}

// The text goes into the XML as it stands, with no escaping, so a caller must not pass a bare & or
// <.
std::string cell(const std::string& text) {
    return "<w:tc><w:tcPr><w:tcW w:w=\"3000\" w:type=\"dxa\"/></w:tcPr><w:p><w:r><w:t>" + text + "</w:t></w:r></w:p></w:tc>";
}

// The template is built in memory as name and content pairs, in the order in which zip_to_file
// adds them to the archive. The content types and the relationships are there because a reader
// finds the main document through them.
Parts template_parts() {
    std::string body;
    for (int i = 0; i < kParagraphs; ++i) body += paragraph(i);
    // The table has a heading row (row 0) and one sample row (row 1). The fill request names both
    // by these numbers, so a row added in front would shift them.
    body += "<w:tbl><w:tblPr><w:tblW w:w=\"9000\" w:type=\"dxa\"/></w:tblPr><w:tblGrid><w:gridCol/><w:gridCol/><w:gridCol/></w:tblGrid>"
            "<w:tr>" + cell("序号") + cell("证据名称") + cell("证明目的") + "</w:tr>"
            "<w:tr>" + cell("1") + cell("（证据）") + cell("（目的）") + "</w:tr></w:tbl>"
            "<w:sectPr><w:pgSz w:w=\"11906\" w:h=\"16838\"/></w:sectPr>";
    const std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
                            "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
                            body + "</w:body></w:document>";
    // The name word/document.xml must agree in the content types, the relationship target and the
    // part itself, and with the comparisons in main. If only the comparisons stopped matching, the
    // bare round would parse nothing and still give a time.
    return {{"[Content_Types].xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
             "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
             "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
             "<Override PartName=\"/word/document.xml\" ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
            {"_rels/.rels",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
             "<Relationship Id=\"rId1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
            {"word/document.xml", doc}};
}

// Opens an archive over bytes in memory. The source does not copy them, so `bytes` must outlive
// the returned archive. Once opened, the archive owns the source.
zip_t* open_buffer(const std::string& bytes, int flags, zip_source_t** keep = nullptr) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), 0, &error);
    if (!source) bench::die("libzip source");
    // The extra reference keeps the source alive after the archive is closed, and the caller then
    // has to release it.
    if (keep) {
        zip_source_keep(source);
        *keep = source;
    }
    zip_t* archive = zip_open_from_source(source, flags, &error);
    if (!archive) bench::die(std::string("libzip open: ") + zip_error_strerror(&error));
    return archive;
}

// The parts zipped with Deflate and written to `target`.
void zip_to_file(const Parts& parts, const fs::path& target) {
    int error = 0;
    zip_t* archive = zip_open(target.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!archive) bench::die("libzip create");
    for (const auto& [name, data] : parts) {
        // The source only points at the part's data; libzip reads it when the archive is closed.
        // `parts` must therefore stay unchanged until zip_close returns. After a successful add
        // the archive owns the source.
        zip_source_t* part = zip_source_buffer(archive, data.data(), data.size(), 0);
        const zip_int64_t index = part ? zip_file_add(archive, name.c_str(), part, ZIP_FL_ENC_UTF_8) : -1;
        // The last 0 selects the default compression level.
        if (index < 0 || zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0)
            bench::die("libzip add");
    }
    // Compression and writing happen here, not in the loop above, so this call carries most of the
    // cost and is where a full disk would show.
    if (zip_close(archive) != 0) bench::die("libzip close");
}

Parts unzip(const std::string& bytes) {
    zip_t* archive = open_buffer(bytes, ZIP_RDONLY);
    Parts parts;
    for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
        zip_stat_t st;
        if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0) bench::die("libzip stat");
        zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
        // st.size is the uncompressed size, so one read must fill the string exactly; a shorter
        // count means a damaged or truncated part.
        std::string data(st.size, '\0');
        if (!file || zip_fread(file, data.data(), st.size) != static_cast<zip_int64_t>(st.size)) bench::die("libzip read");
        zip_fclose(file);
        // st.name points into memory owned by the archive, so the name is copied into the pair
        // before the archive is discarded below.
        parts.emplace_back(st.name, std::move(data));
    }
    zip_discard(archive);
    return parts;
}

// Counts start tags, self-closing elements included, through the user data pointer. The final 1
// tells expat that this is the whole input, so a document cut off in the middle is an error. The
// length is passed as an int, which limits the size of the document.
std::size_t parse_with_expat(const std::string& xml) {
    XML_Parser parser = XML_ParserCreate("UTF-8");
    std::size_t elements = 0;
    XML_SetUserData(parser, &elements);
    XML_SetStartElementHandler(parser, [](void* data, const XML_Char*, const XML_Char**) { ++*static_cast<std::size_t*>(data); });
    if (XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), 1) == XML_STATUS_ERROR) bench::die("expat");
    XML_ParserFree(parser);
    return elements;
}

// The stream is not checked: a file that cannot be opened gives an empty string.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = bench::rounds_argument(argc, argv, 5);
    const fs::path dir = bench::make_temp_dir("run");
    const fs::path work = dir / "work";
    fs::create_directories(work);
    const fs::path tmpl = work / "模板.docx";
    zip_to_file(template_parts(), tmpl);
    const std::string template_bytes = read_file(tmpl);

    core::Json body = core::Json::array();
    // Integer division puts the split at 149: blocks 0 to 148 are copied as one range, and the
    // loop below rewrites 149 to 298, which is 150 paragraphs.
    body.push_back({{"from", {0, kParagraphs / 2 - 1}}});
    for (int i = kParagraphs / 2; i < kParagraphs; ++i)
        body.push_back({{"from", i}, {"text", "第" + std::to_string(i) + "条　经审理查明的事实，已由双方当事人质证确认。"}});
    core::Json rows = core::Json::array();
    rows.push_back({{"from_row", 0}});
    // Each new row is modelled on the template's sample row with its three cells replaced. With
    // the heading row kept above, the table ends with 201 rows.
    for (int r = 1; r <= kRows; ++r)
        rows.push_back({{"from_row", 1}, {"cells", {std::to_string(r), "《买卖合同》及签收单", "证明合同成立及货物已交付"}}});
    body.push_back({{"from", kParagraphs}, {"rows", rows}});
    const core::Json args = {{"template", tmpl.string()}, {"path", (work / "成品.docx").string()}, {"body", body}};
    independent_pi::IndependentToolContext context;
    context.cwd = work;

    // The tool gets the template's path, so opening and reading it is inside the measured time.
    // The output is removed after the clock stops, so each round starts without a file of that
    // name.
    auto ours = [&] {
        const auto start = std::chrono::steady_clock::now();
        const auto done = office_tools::run_fill_word_template(args, context);
        const double ms = bench::ms_since(start);
        if (done.is_error) bench::die(done.text);
        fs::remove(work / "成品.docx");
        return ms;
    };
    // Collects the element counts so that the parsing has a result the program uses; the summary
    // line below reads it.
    std::size_t sink = 0;
    auto bare = [&] {
        const auto start = std::chrono::steady_clock::now();
        const Parts parts = unzip(template_bytes);
        for (const auto& [name, data] : parts)
            if (name == "word/document.xml") sink += parse_with_expat(data);
        zip_to_file(parts, work / "bare.docx");
        const double ms = bench::ms_since(start);
        fs::remove(work / "bare.docx");
        return ms;
    };
    // The filled document, as the tool writes it, for the fair baseline.
    std::string filled;
    {
        const auto done = office_tools::run_fill_word_template(args, context);
        if (done.is_error) bench::die(done.text);
        for (auto& [name, data] : unzip(read_file(work / "成品.docx")))
            if (name == "word/document.xml") filled = std::move(data);
        fs::remove(work / "成品.docx");
        if (filled.empty()) bench::die("the filled document has no word/document.xml");
        // A second argument keeps the filled document.xml there, to compare builds.
        if (argc > 2) std::ofstream(argv[2], std::ios::binary) << filled;
    }
    auto fair = [&] {
        const auto start = std::chrono::steady_clock::now();
        Parts parts = unzip(template_bytes);
        for (auto& [name, data] : parts)
            if (name == "word/document.xml") {
                sink += parse_with_expat(data);
                // Copied, not moved, because `filled` is needed again in the next round.
                data = filled;
                sink += parse_with_expat(data);
            }
        const fs::path hidden = work / ".fair.part", final_name = work / "fair.docx";
        zip_to_file(parts, hidden);
        // fsync works on the file, not on the descriptor that wrote it, so a fresh read-only one
        // is enough.
        const int fd = ::open(hidden.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || ::fsync(fd) != 0) bench::die("fsync");
        ::close(fd);
        // The flush comes first, so the final name never refers to data not yet on disk. link
        // fails if that name exists, which is why each round removes it at the end. Both names lie
        // in one folder, as a hard link cannot cross file systems.
        if (::link(hidden.c_str(), final_name.c_str()) != 0) bench::die("link");
        ::unlink(hidden.c_str());
        const double ms = bench::ms_since(start);
        fs::remove(final_name);
        return ms;
    };
    const auto samples = bench::alternate(rounds, ours, bare);
    // The tool is timed again here, so that each baseline is compared with tool runs from its own
    // alternation. The fair baseline's times arrive in the field called `bare`.
    const auto fair_samples = bench::alternate(rounds, ours, fair);
    std::printf("fill_word_template, %d paragraphs (%d rewritten) and a table rebuilt with %d rows; template %zu bytes\n",
                kParagraphs, kParagraphs - kParagraphs / 2, kRows, template_bytes.size());
    std::printf("round  fill_word_template_ms  libzip_expat_rezip_ms  ratio\n");
    for (int r = 0; r < rounds; ++r)
        std::printf("%5d  %21.1f  %21.1f  %5.2f\n", r + 1, samples.ours[r], samples.bare[r], samples.ours[r] / samples.bare[r]);
    // The figure held against the goal is the ratio of the two medians, not the median of the
    // ratios printed per round, so the two can differ slightly.
    const double ours_ms = bench::median(samples.ours), bare_ms = bench::median(samples.bare);
    std::printf("median %.1f ms vs %.1f ms: %.2fx (goal <= 1.5x)%s\n", ours_ms, bare_ms, ours_ms / bare_ms, sink ? "" : " ");
    const double fair_ours_ms = bench::median(fair_samples.ours), fair_ms = bench::median(fair_samples.bare);
    std::printf("fair: the filled document zipped, parsed again as the check before writing, flushed and linked: "
                "median %.1f ms vs %.1f ms: %.2fx (goal <= 1.5x)\n",
                fair_ours_ms, fair_ms, fair_ours_ms / fair_ms);
    fs::remove_all(dir);
    return 0;
}
