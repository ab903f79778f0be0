/*
 * Reads a .docx into its main XML text, numbered paragraphs and top-level tables.
 * read_contract_docx checks the file size, has read_document_xml inflate word/document.xml under a
 * cap, and parses the paragraphs. A caller who wants tables then passes the same XML and the same
 * paragraph list to extract_tables, which ties cells to paragraphs by byte offset. The two must
 * stay together: offsets and indices mean nothing against another text or list. The remaining
 * functions work on paragraphs already read or on a plain name.
 */
#include "casework/contract_review/document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/core/utf8_reason.h"

namespace qm::contract_review {
namespace {

// One opening or closing table tag reduced to byte offsets: `lt` is the '<' and `past` the byte
// after the '>'. A table or cell runs from the `lt` of its opening event to the `past` of its
// closing one.
struct TagEvent {
    enum Kind { Tbl, Tr, Tc } kind;
    bool open;
    size_t lt;
    size_t past;
};

std::string os_text(int err) { return core::IoError::from_errno(err).text(); }

}  // namespace

std::string ContractParagraph::text() const {
    std::string out;
    for (const auto& r : runs) out += r;
    return out;
}

std::vector<ContractParagraph> parse_paragraphs(std::string_view xml) {
    std::vector<ContractParagraph> out;
    size_t index = 0;
    for (const auto& span : docx_package::list_paragraph_ranges(xml)) {
        ContractParagraph p;
        for (auto& run : docx_package::parse_paragraph_runs(xml.substr(span.start, span.end - span.start)))
            p.runs.push_back(std::move(run.text));
        // Each range takes the next number, so an index equals the paragraph's position in the
        // list. table_cell_text relies on this when it uses a stored index as a subscript.
        p.index = index++;
        p.start = span.start;
        p.end = span.end;
        out.push_back(std::move(p));
    }
    return out;
}

// Works in two passes: the first turns the text into a flat list of table, row and cell tags, the
// second walks that list with a depth counter. Rows and cells are recorded at depth 1 alone, so a
// nested table marks its outer table but adds no rows to it.
std::vector<ContractTable> extract_tables(std::string_view xml, const std::vector<ContractParagraph>& paragraphs) {
    std::vector<TagEvent> events;
    size_t pos = 0;
    while (pos < xml.size()) {
        auto lt = xml.find('<', pos);
        if (lt == std::string_view::npos) break;
        // A comment is jumped over whole, or tags inside it would count as tables. An unclosed
        // comment or tag ends the scan, and the events found so far are still used.
        if (xml.substr(lt).starts_with("<!--")) {
            auto close = xml.find("-->", lt + 4);
            if (close == std::string_view::npos) break;
            pos = close + 3;
            continue;
        }
        auto gt = xml.find('>', lt + 1);
        if (gt == std::string_view::npos) break;
        std::string_view tag = core::trim_unicode_whitespace(xml.substr(lt + 1, gt - lt - 1));
        bool self_closing = tag.ends_with('/');
        while (tag.ends_with('/')) tag.remove_suffix(1);
        tag = core::trim_unicode_whitespace(tag);
        bool closing = tag.starts_with('/');
        while (tag.starts_with('/')) tag.remove_prefix(1);
        size_t n = 0;
        while (n < tag.size() && !core::is_unicode_whitespace(static_cast<unsigned char>(tag[n]))) ++n;
        std::string_view name = tag.substr(0, n);
        pos = gt + 1;
        TagEvent::Kind kind;
        // The whole name is compared, so <w:tblPr> and <w:tcPr> are not taken for tables and
        // cells.
        if (name == "w:tbl") kind = TagEvent::Tbl;
        else if (name == "w:tr") kind = TagEvent::Tr;
        else if (name == "w:tc") kind = TagEvent::Tc;
        else continue;
        // An empty element becomes an opening and a closing event, which keeps the depth balanced.
        // For <w:tc/> at offset 100 these are an opening at 100 and a closing whose `past` is 107,
        // so the cell spans 100 to 107.
        if (self_closing) {
            events.push_back({kind, true, lt, gt + 1});
            events.push_back({kind, false, gt + 1, gt + 1});
        } else {
            events.push_back({kind, !closing, lt, gt + 1});
        }
    }

    std::vector<ContractTable> tables;
    std::optional<ContractTable> current;
    int depth = 0;
    std::optional<std::vector<TableCell>> row;
    constexpr size_t kNoCell = std::string_view::npos;
    size_t cell_start = kNoCell;
    size_t counter = 0;
    for (const auto& e : events) {
        switch (e.kind) {
            case TagEvent::Tbl:
                if (e.open) {
                    if (!current) {
                        current = ContractTable{};
                        current->index = counter++;
                        current->start = e.lt;
                        depth = 1;
                        row.reset();
                        cell_start = kNoCell;
                    } else {
                        ++depth;
                        current->merged_or_nested = true;
                    }
                } else if (current) {
                    if (depth == 1) {
                        // A row whose end tag is missing is still kept when its table ends. Rows
                        // without cells are dropped, here as at an ordinary row end.
                        if (row && !row->empty()) current->rows.push_back(std::move(*row));
                        row.reset();
                        current->end = e.past;
                        tables.push_back(std::move(*current));
                        current.reset();
                        depth = 0;
                    } else {
                        --depth;
                    }
                }
                break;
            case TagEvent::Tr:
                if (!current || depth != 1) break;
                if (e.open) {
                    row = std::vector<TableCell>{};
                } else {
                    if (row && !row->empty()) current->rows.push_back(std::move(*row));
                    row.reset();
                }
                break;
            case TagEvent::Tc:
                // Ignoring the cells of a nested table keeps cell_start on the outer cell, which
                // is still open around it.
                if (!current || depth != 1) break;
                if (e.open) {
                    cell_start = e.lt;
                } else if (cell_start != kNoCell) {
                    TableCell cell;
                    cell.start = cell_start;
                    cell.end = std::min(e.past, xml.size());
                    cell_start = kNoCell;
                    std::string_view cell_xml = xml.substr(cell.start, cell.end - cell.start);
                    // The mere presence of either element sets the flag; its value is not read, so
                    // a span of 1 marks the table too.
                    if (cell_xml.find("<w:gridSpan") != std::string_view::npos ||
                        cell_xml.find("<w:vMerge") != std::string_view::npos)
                        current->merged_or_nested = true;
                    // A paragraph belongs to the cell if it lies wholly inside the cell's span.
                    // Paragraphs of a table nested in the cell therefore count as the outer cell's
                    // own.
                    for (const auto& p : paragraphs)
                        if (p.start >= cell.start && p.end <= cell.end) cell.paragraph_indices.push_back(p.index);
                    if (row) row->push_back(std::move(cell));
                }
                break;
        }
    }
    return tables;
}

std::string table_cell_text(const TableCell& cell, const std::vector<ContractParagraph>& paragraphs) {
    std::string out;
    for (size_t index : cell.paragraph_indices) {
        // An index beyond the list is passed over, so a mismatched list gives less text instead of
        // a read out of range.
        if (index >= paragraphs.size()) continue;
        std::string text = paragraphs[index].text();
        std::string_view trimmed = core::trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        if (!out.empty()) out += ' ';
        out += trimmed;
    }
    return out;
}

std::optional<std::string> contract_title(const std::vector<ContractParagraph>& paragraphs) {
    int seen = 0;
    for (const auto& p : paragraphs) {
        std::string text = p.text();
        std::string_view trimmed = core::trim_unicode_whitespace(text);
        if (trimmed.empty()) continue;
        if (trimmed.find("合同") != std::string_view::npos || trimmed.find("协议") != std::string_view::npos)
            return std::string(trimmed);
        // Counts non-blank paragraphs after testing them, so the third is still a candidate and
        // blank ones use up nothing.
        if (++seen == 3) break;
    }
    return std::nullopt;
}

std::string contract_name_stem(std::string_view name) {
    // No entry is the tail of another, so the order of the list does not matter. One suffix is
    // taken at most: "买卖合同协议" becomes "买卖合同".
    for (std::string_view suffix : {"合同书", "合同", "协议书", "协议", "契约"}) {
        if (name.ends_with(suffix)) return std::string(name.substr(0, name.size() - suffix.size()));
    }
    return std::string(name);
}

std::expected<std::string, std::string> read_document_xml(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(fmt::format("打开 .docx 失败: {}", os_text(errno)));
    FILE* file_stream = ::fdopen(fd, "rb");
    if (!file_stream) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("打开 .docx 失败: {}", os_text(err)));
    }
    zip_error_t error;
    zip_error_init(&error);
    // Once created, the source owns the stream and closes it when freed. That is why fclose is
    // called in the failure branch below, while the next failure frees the source instead.
    zip_source_t* source = zip_source_filep_create(file_stream, 0, -1, &error);
    if (!source) {
        ::fclose(file_stream);
        // The message belongs to the error object, so it is copied before zip_error_fini releases
        // it.
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): {}", text));
    }
    zip_t* raw = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!raw) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&error);
        zip_error_fini(&error);
        return std::unexpected(fmt::format("读 .docx zip 失败(可能不是 OOXML 格式,是旧 .doc 二进制?): {}", text));
    }
    zip_error_fini(&error);
    // The archive now owns the source. zip_discard closes it without writing anything, and `file`,
    // declared later, is destroyed first, while its archive is still open.
    std::unique_ptr<zip_t, decltype(&zip_discard)> archive(raw, &zip_discard);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat(archive.get(), "word/document.xml", 0, &st) != 0)
        return std::unexpected(
            fmt::format(".docx 内找不到 word/document.xml: {}", zip_error_strerror(zip_get_error(archive.get()))));
    // The declared size is only a hint; the read below is capped as well.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxDocumentXmlBytes)
        return std::unexpected("Word 文件解压后过大，已拒绝");
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(zip_fopen_index(archive.get(), st.index, 0), &zip_fclose);
    if (!file)
        return std::unexpected(
            fmt::format("读 word/document.xml 失败: {}", zip_error_strerror(zip_get_error(archive.get()))));
    std::string text;
    if (st.valid & ZIP_STAT_SIZE) text.reserve(static_cast<size_t>(st.size));
    char buffer[65536];
    for (;;) {
        zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0)
            return std::unexpected(
                fmt::format("读 word/document.xml 失败: {}", zip_error_strerror(zip_file_get_error(file.get()))));
        if (n == 0) break;
        // Tested before the append, so `text` stays within the cap even if the archive declares no
        // size or a wrong one.
        if (text.size() + static_cast<size_t>(n) > kMaxDocumentXmlBytes)
            return std::unexpected("Word 文件解压后过大，已拒绝");
        text.append(buffer, static_cast<size_t>(n));
    }
    if (!core::is_valid_utf8(text))
        return std::unexpected("读 word/document.xml 失败: " + core::utf8_error_reason(text));
    return text;
}

std::expected<ContractDocument, std::string> read_contract_docx(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::unexpected(fmt::format("文件不存在: {}", path.string()));
        return std::unexpected(fmt::format("读元信息失败: {}", os_text(err)));
    }
    if (static_cast<std::uint64_t>(st.st_size) > kMaxContractFileBytes)
        return std::unexpected(fmt::format(".docx 过大({:.1f} MB),超过 {} MB 上限",
                                           static_cast<double>(st.st_size) / 1048576.0, 50));
    ContractDocument doc;
    auto xml = read_document_xml(path);
    if (!xml) return std::unexpected(xml.error());
    // The text moves into the document before parsing, so the paragraph offsets refer to the very
    // string that the result carries.
    doc.document_xml = std::move(*xml);
    doc.paragraphs = parse_paragraphs(doc.document_xml);
    // No paragraph at all is refused; a document of blank paragraphs passes.
    if (doc.paragraphs.empty()) return std::unexpected("合同正文为空(未解析到任何段落)");
    return doc;
}

}  // namespace qm::contract_review
