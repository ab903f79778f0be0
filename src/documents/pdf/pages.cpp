/*
 * Cuts page ranges out of PDFs and slims chunk files through qpdf, handing the library's
 * exceptions back as error values. A source opened for cutting is parsed once and can then be
 * exported range by range, each export building a fresh PDF in memory. Trimming first works out,
 * page by page, which fonts and XObjects the content names, and changes nothing until the pages
 * have been gone through. It then gives pages their own reduced resources, removes inherited
 * dictionaries not marked as still needed, and writes a temporary file, which replaces the chunk
 * only if its page count holds and it is smaller.
 */
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <fmt/format.h>

#include <set>
#include <system_error>

#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {

struct PageRangeSource::State {
    // The page handles refer into this document, so it must live as long as they do.
    std::unique_ptr<QPDF> q;
    std::vector<QPDFObjectHandle> pages;
};

PageRangeSource::PageRangeSource(std::unique_ptr<State> s) : s_(std::move(s)) {}
// Defaulted here, where State is complete, because unique_ptr has to be able to delete it. A
// moved-from source holds a null s_, so its pages can no longer be counted or exported.
PageRangeSource::PageRangeSource(PageRangeSource&&) noexcept = default;
PageRangeSource& PageRangeSource::operator=(PageRangeSource&&) noexcept = default;
PageRangeSource::~PageRangeSource() = default;

std::expected<PageRangeSource, ExportError> PageRangeSource::open(const std::filesystem::path& path) {
    auto s = std::make_unique<State>();
    s->q = make_quiet_qpdf();
    try {
        s->q->processFile(path.c_str());
        s->pages = s->q->getAllPages();
    } catch (const std::exception& e) {
        return std::unexpected(ExportError{ExportStep::open, e.what()});
    }
    return PageRangeSource(std::move(s));
}

std::uint32_t PageRangeSource::page_count() const { return static_cast<std::uint32_t>(s_->pages.size()); }

// Creating, copying and saving each have a try block of their own, so the error names the step
// that failed.
std::expected<std::string, ExportError> PageRangeSource::export_pages(std::uint32_t first, std::uint32_t last) const {
    // Refusing 0 matters for the index below, where p - 1 would wrap round.
    if (first < 1 || last < first || last > s_->pages.size())
        return std::unexpected(ExportError{ExportStep::copy, fmt::format("页码范围 {}-{} 超出文档的 {} 页", first,
                                                                         last, s_->pages.size())});
    auto out = make_quiet_qpdf();
    try {
        out->emptyPDF();
    } catch (const std::exception& e) {
        return std::unexpected(ExportError{ExportStep::create, e.what()});
    }
    try {
        QPDFPageDocumentHelper pages(*out);
        // Adding a page of another document makes qpdf copy it with what it refers to; false
        // appends, which keeps the order. Stream data may still be fetched from the source during
        // writing, so s_ has to stay alive until then.
        for (std::uint32_t p = first; p <= last; ++p) pages.addPage(QPDFPageObjectHelper(s_->pages[p - 1]), false);
    } catch (const std::exception& e) {
        return std::unexpected(ExportError{ExportStep::copy, e.what()});
    }
    try {
        QPDFWriter writer(*out);
        writer.setOutputMemory();
        writer.write();
        std::shared_ptr<Buffer> buffer = writer.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::exception& e) {
        return std::unexpected(ExportError{ExportStep::save, e.what()});
    }
}

std::expected<std::uint32_t, std::string> object_page_count(const std::filesystem::path& path) {
    try {
        auto q = make_quiet_qpdf();
        q->processFile(path.c_str());
        return static_cast<std::uint32_t>(q->getAllPages().size());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

std::expected<std::uint32_t, std::string> written_pdf_page_count(const std::filesystem::path& path) {
    auto count = object_page_count(path);
    if (!count) return std::unexpected("读取生成件页数失败：" + count.error());
    return *count;
}

namespace {

struct Resources {
    QPDFObjectHandle dict;
    bool inherited = false;
    // The node the dictionary was found on: the page itself or, if inherited, an ancestor in the
    // page tree.
    QPDFObjGen from;
};

std::optional<QPDFObjectHandle> resolve_resource_dictionary(QPDFObjectHandle object) {
    // qpdf resolves a reference on access; what is left is the object's kind.
    if (object.isDictionary()) return object;
    return std::nullopt;
}

// Climbs from the page through /Parent and takes the first /Resources it meets, so the nearest one
// wins. An entry that is not a dictionary ends the search without a result; it does not fall
// through to the next ancestor.
std::optional<Resources> page_resources(QPDFObjectHandle page) {
    std::set<QPDFObjGen> seen;
    QPDFObjectHandle node = page;
    bool first = true;
    while (true) {
        if (!node.isDictionary()) return std::nullopt;
        // A damaged file can have a /Parent loop; meeting a node twice ends the walk.
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return std::nullopt;
        if (node.hasKey("/Resources")) {
            auto dict = resolve_resource_dictionary(node.getKey("/Resources"));
            if (!dict) return std::nullopt;
            return Resources{*dict, !first, node.getObjGen()};
        }
        QPDFObjectHandle parent = node.getKey("/Parent");
        if (!parent.isIndirect()) return std::nullopt;
        node = parent;
        first = false;
    }
}

bool is_white(unsigned char c) { return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool ends_name(unsigned char c) {
    return is_white(c) || c == '%' || c == '(' || c == ')' || c == '/' || c == '<' || c == '>' || c == '[' ||
           c == ']' || c == '{' || c == '}';
}
int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every "/" starts a name up to white space or a delimiter; "#xx" is a byte.
std::set<std::string> names_used(std::string_view content) {
    // This is no real tokeniser: a slash inside a string or a comment counts as well, so "(/F1)"
    // reports /F1. Such extras merely keep a resource that could have gone.
    std::set<std::string> out;
    for (std::size_t i = 0; i < content.size(); ++i) {
        if (content[i] != '/') continue;
        std::string name = "/";
        std::size_t j = i + 1;
        while (j < content.size() && !ends_name(static_cast<unsigned char>(content[j]))) {
            const auto c = static_cast<unsigned char>(content[j]);
            // Decoding makes "/F#31" match the key /F1. A # without two hex digits after it is
            // kept as it stands.
            if (c == '#' && j + 2 < content.size() + 0 && hex_value(content[j + 1]) >= 0 &&
                hex_value(content[j + 2]) >= 0) {
                name.push_back(static_cast<char>(hex_value(content[j + 1]) * 16 + hex_value(content[j + 2])));
                j += 3;
            } else {
                name.push_back(static_cast<char>(c));
                ++j;
            }
        }
        out.insert(std::move(name));
        // Steps back one so that the loop's increment lands on the character that ended the name:
        // in "/A/B" that is the second slash, which starts the next name.
        i = j - 1;
    }
    return out;
}

// No value means the content is not fully known, and the caller then leaves the page's resources
// alone. An empty array gives an empty text instead, which counts as using no font or XObject.
std::optional<std::string> gathered_content(QPDFObjectHandle page) {
    auto decoded = [](QPDFObjectHandle stream) -> std::optional<std::string> {
        try {
            const bool filtered = stream.getDict().hasKey("/Filter");
            std::shared_ptr<Buffer> data =
                filtered ? stream.getStreamData(qpdf_dl_generalized) : stream.getRawStreamData();
            return std::string(reinterpret_cast<const char*>(data->getBuffer()), data->getSize());
        } catch (const std::exception&) {
            return std::nullopt;
        }
    };
    QPDFObjectHandle contents = page.getKey("/Contents");
    std::string out;
    if (contents.isStream()) return decoded(contents);
    if (!contents.isArray()) return std::nullopt;
    const int n = contents.getArrayNItems();
    for (int i = 0; i < n; ++i) {
        QPDFObjectHandle item = contents.getArrayItem(i);
        if (!item.isStream()) return std::nullopt;
        auto piece = decoded(item);
        if (!piece) return std::nullopt;
        // Keeps names from running together across streams: "/F1" followed by "2 0 Td" would
        // otherwise read as /F12.
        if (i > 0) out += '\n';
        out += *piece;
    }
    return out;
}

// The page's resources with "XObject" and "Font" cut to the names used;
// none when a used form without resources of its own would lose what it
// takes from the page.
std::optional<QPDFObjectHandle> trimmed_resources(QPDFObjectHandle resources, const std::set<std::string>& used) {
    // A shallow copy, since the original dictionary may be shared with other pages that use
    // different names.
    QPDFObjectHandle out = QPDFObjectHandle::newDictionary();
    for (const auto& key : resources.getKeys()) out.replaceKey(key, resources.getKey(key));
    for (const char* kind : {"/XObject", "/Font"}) {
        if (!resources.hasKey(kind)) continue;
        auto sub = resolve_resource_dictionary(resources.getKey(kind));
        if (!sub) continue;
        QPDFObjectHandle kept = QPDFObjectHandle::newDictionary();
        for (const auto& name : sub->getKeys()) {
            if (!used.contains(name)) continue;
            QPDFObjectHandle value = sub->getKey(name);
            if (std::string_view(kind) == "/XObject" && value.isStream()) {
                QPDFObjectHandle dict = value.getDict();
                // Such a form looks its names up in the page's resources, but only the page's own
                // content was scanned. Cutting could take away a font the form uses, so trimming
                // is given up for the whole page.
                if (dict.getKey("/Subtype").isNameAndEquals("/Form") && !dict.hasKey("/Resources"))
                    return std::nullopt;
            }
            kept.replaceKey(name, value);
        }
        out.replaceKey(kind, kept);
    }
    return out;
}

// Deletes the temporary file on leaving the function, after an error and also when the result is
// not smaller. The error_code overload keeps a failed removal from throwing out of the destructor.
struct RemoveOnFailure {
    std::filesystem::path path;
    bool armed = true;
    ~RemoveOnFailure() {
        if (!armed) return;
        std::error_code ec;
        std::filesystem::remove(path, ec);
    }
};

}  // namespace

std::expected<std::pair<std::uint64_t, std::uint64_t>, std::string> trim_chunk_pdf(const std::filesystem::path& chunk) {
    std::error_code ec;
    const std::uint64_t before = std::filesystem::file_size(chunk, ec);
    if (ec) return std::unexpected("读取块文件信息失败:" + ec.message());
    auto q = make_quiet_qpdf();
    std::vector<QPDFObjectHandle> pages;
    try {
        q->processFile(chunk.c_str());
        pages = q->getAllPages();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("qpdf 打开块失败:") + e.what());
    }
    if (pages.empty()) return std::unexpected(std::string("块里没有页"));

    struct Rewrite {
        QPDFObjectHandle page;
        QPDFObjectHandle resources;
        std::optional<QPDFObjGen> ancestor;
    };
    std::vector<Rewrite> rewrites;
    // Ancestors whose /Resources an untrimmed page still inherits; these nodes must keep them.
    std::set<QPDFObjGen> still_needed;
    for (QPDFObjectHandle page : pages) {
        std::optional<Resources> found;
        try {
            found = page_resources(page);
        } catch (const std::exception&) {
        }
        if (!found) continue;
        std::optional<QPDFObjectHandle> fresh;
        try {
            if (auto content = gathered_content(page)) fresh = trimmed_resources(found->dict, names_used(*content));
        } catch (const std::exception&) {
        }
        if (!fresh) {
            if (found->inherited) still_needed.insert(found->from);
            continue;
        }
        rewrites.push_back({page, *fresh, found->inherited ? std::optional(found->from) : std::nullopt});
    }
    try {
        // Pages come before ancestors: once a page has its own /Resources it no longer depends on
        // the inherited one, which can then go.
        for (auto& r : rewrites) {
            if (!r.page.isDictionary()) return std::unexpected(std::string("改写页资源失败:页对象不是字典"));
            r.page.replaceKey("/Resources", r.resources);
        }
        std::set<QPDFObjGen> stripped;
        for (const auto& r : rewrites) {
            // Skips pages that had their own resources, nodes still needed and nodes already done.
            // With three pages under one node, two trimmed and one not, the node keeps its
            // dictionary.
            if (!r.ancestor || still_needed.contains(*r.ancestor) || !stripped.insert(*r.ancestor).second) continue;
            QPDFObjectHandle node = q->getObject(*r.ancestor);
            if (node.isDictionary()) node.removeKey("/Resources");
        }
    } catch (const std::exception& e) {
        return std::unexpected(std::string("改写页资源失败:") + e.what());
    }

    // The writer keeps only what the trailer still reaches, so objects that
    // lost their last reference are dropped here.
    std::filesystem::path saved = chunk;
    // Turns "part.pdf" into "part.trim.tmp" in the same folder, so the later rename does not have
    // to cross file systems. Writing straight over the chunk would not do: qpdf still reads
    // objects from it while the writer runs.
    saved.replace_extension("trim.tmp");
    RemoveOnFailure cleanup{saved};
    try {
        QPDFWriter writer(*q, saved.c_str());
        writer.write();
    } catch (const std::exception& e) {
        return std::unexpected(std::string("保存瘦身块失败:") + e.what());
    }
    auto reader_count = object_page_count(saved);
    if (!reader_count) return std::unexpected("瘦身块无法重新打开:" + reader_count.error());
    if (*reader_count != pages.size())
        return std::unexpected(fmt::format("瘦身后页数变了:{} → {}，保留原块", pages.size(), *reader_count));
    // A second count with the other PDF library, so that a file the two read differently does not
    // replace the chunk.
    auto renderer_count = pdf_page_count(saved);
    if (!renderer_count) return std::unexpected(std::move(renderer_count).error());
    if (static_cast<std::uint32_t>(*renderer_count) != *reader_count)
        return std::unexpected(
            fmt::format("瘦身后 pdfium 数页不符:{} → {}，保留原块", *reader_count, *renderer_count));
    const std::uint64_t after = std::filesystem::file_size(saved, ec);
    // An equal size is no gain: with 1000 bytes before and after, the answer is (1000, 1000), the
    // chunk stays and cleanup deletes the temporary file. The same happens when the new size
    // cannot be read.
    if (!ec && after < before) {
        std::filesystem::rename(saved, chunk, ec);
        if (ec) return std::unexpected("替换瘦身块失败:" + ec.message());
        cleanup.armed = false;
        return std::pair{before, after};
    }
    return std::pair{before, before};
}

}  // namespace qm::pdf
