/*
 * Writes a tree of bookmarks into a PDF and reads one back. Writing loads the file, checks the
 * page numbers, builds linked outline items by recursion, hangs them on the catalog and saves
 * through a temporary file. Reading follows the same links and turns page objects back into page
 * numbers through a map. In both directions pages count from 1, and a target that is not among the
 * pages reads back as 0.
 */
#include <qpdf/QPDFWriter.hh>

#include <map>
#include <set>
#include <system_error>

#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {
namespace {

// Two decimals are stored, so 0.333 reads back as 0.33.
QPDFObjectHandle color_of(const OutlineEntry& e) {
    QPDFObjectHandle c = QPDFObjectHandle::newArray();
    c.appendItem(QPDFObjectHandle::newReal(e.red, 2));
    c.appendItem(QPDFObjectHandle::newReal(e.green, 2));
    c.appendItem(QPDFObjectHandle::newReal(e.blue, 2));
    return c;
}

// Builds the items of `entries` under `parent` and links them as its
// children; answers how many items were made below it.
int link_children(QPDF& q, QPDFObjectHandle parent, const std::vector<OutlineEntry>& entries,
                  const std::vector<QPDFObjectHandle>& pages) {
    // Siblings are collected first and linked afterwards, because /Next needs an item that is made
    // later.
    std::vector<QPDFObjectHandle> items;
    int total = 0;
    for (const auto& e : entries) {
        // Indirect, because its parent, siblings and children all refer to it by reference.
        QPDFObjectHandle item = q.makeIndirectObject(QPDFObjectHandle::newDictionary());
        item.replaceKey("/Title", QPDFObjectHandle::newUnicodeString(e.title));
        item.replaceKey("/Parent", parent);
        QPDFObjectHandle dest = QPDFObjectHandle::newArray();
        // Not checked here: pages_in_range must have accepted the tree before.
        dest.appendItem(pages[e.page - 1]);
        dest.appendItem(QPDFObjectHandle::newName("/Fit"));
        item.replaceKey("/Dest", dest);
        item.replaceKey("/C", color_of(e));
        // The bit with value 2 marks bold, and read_items tests the same bit.
        if (e.bold) item.replaceKey("/F", QPDFObjectHandle::newInteger(2));
        const int below = link_children(q, item, e.children, pages);
        // A positive count shows the item expanded, so it covers the items at all levels below.
        // With two children, one of which has a child, it is 3, and this item adds 4 to its
        // parent's total.
        if (below > 0) item.replaceKey("/Count", QPDFObjectHandle::newInteger(below));
        total += 1 + below;
        items.push_back(item);
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) items[i].replaceKey("/Prev", items[i - 1]);
        if (i + 1 < items.size()) items[i].replaceKey("/Next", items[i + 1]);
    }
    // An empty list leaves the parent without child links, which is how a leaf ends up.
    if (!items.empty()) {
        parent.replaceKey("/First", items.front());
        parent.replaceKey("/Last", items.back());
    }
    return total;
}

// Checks the whole tree, an entry before its children, and stops at the first page out of range.
// `bad` is set only when the answer is false.
bool pages_in_range(const std::vector<OutlineEntry>& entries, std::size_t pages, std::uint32_t& bad) {
    for (const auto& e : entries) {
        if (e.page < 1 || e.page > pages) {
            bad = e.page;
            return false;
        }
        if (!pages_in_range(e.children, pages, bad)) return false;
    }
    return true;
}

// Walks siblings in a loop and recurses for children, so a long flat list does not deepen the
// stack. Levels 0 to 31 are read and deeper ones dropped.
void read_items(QPDFObjectHandle first, const std::map<QPDFObjGen, std::uint32_t>& page_numbers,
                std::set<QPDFObjGen>& seen, std::vector<OutlineEntry>& out, int depth) {
    QPDFObjectHandle item = first;
    while (item.isDictionary() && depth < 32) {
        // The set is shared by the whole tree. An item met before ends its list, so links that
        // lead back to a sibling or an ancestor cannot loop.
        if (item.isIndirect() && !seen.insert(item.getObjGen()).second) break;
        OutlineEntry e;
        QPDFObjectHandle title = item.getKey("/Title");
        if (title.isString()) e.title = title.getUTF8Value();
        QPDFObjectHandle dest = item.getKey("/Dest");
        if (dest.isArray() && dest.getArrayNItems() > 0) {
            QPDFObjectHandle target = dest.getArrayItem(0);
            // Pages are matched by object identity, which a direct object does not have. Without
            // an indirect target the entry keeps its default page.
            if (target.isIndirect()) {
                auto it = page_numbers.find(target.getObjGen());
                e.page = it == page_numbers.end() ? 0 : it->second;
            }
        }
        QPDFObjectHandle flags = item.getKey("/F");
        e.bold = flags.isInteger() && (flags.getIntValue() & 2) != 0;
        QPDFObjectHandle c = item.getKey("/C");
        // Taken only as three numbers; otherwise the entry keeps its default colour.
        if (c.isArray() && c.getArrayNItems() == 3 && c.getArrayItem(0).isNumber() && c.getArrayItem(1).isNumber() &&
            c.getArrayItem(2).isNumber()) {
            e.red = c.getArrayItem(0).getNumericValue();
            e.green = c.getArrayItem(1).getNumericValue();
            e.blue = c.getArrayItem(2).getNumericValue();
        }
        // The children go into `e` before it is moved into the list.
        read_items(item.getKey("/First"), page_numbers, seen, e.children, depth + 1);
        out.push_back(std::move(e));
        item = item.getKey("/Next");
    }
}

}  // namespace

// Replaces the file with a copy that carries the outline. The step in the error tells whether
// loading, the page check, the catalog or saving failed, and the original is replaced only by the
// final rename.
std::expected<void, OutlineError> write_pdf_outline(const std::filesystem::path& path,
                                                    const std::vector<OutlineEntry>& entries) {
    auto q = make_quiet_qpdf();
    std::vector<QPDFObjectHandle> pages;
    try {
        q->processFile(path.c_str());
        pages = q->getAllPages();
    } catch (const std::exception& e) {
        return std::unexpected(OutlineError{OutlineStep::load, e.what()});
    }
    std::uint32_t bad = 0;
    // Done before the document is changed, since link_children indexes the pages by these numbers
    // unchecked.
    if (!pages_in_range(entries, pages.size(), bad))
        return std::unexpected(OutlineError{OutlineStep::page_out_of_range, std::to_string(bad)});
    try {
        QPDFObjectHandle root = q->getTrailer().getKey("/Root");
        if (!root.isIndirect() && !root.isDictionary())
            return std::unexpected(OutlineError{OutlineStep::catalog_missing, "trailer 没有 Root"});
        // Without entries the catalog is left alone, so an outline already there stays, though the
        // file is still written anew.
        if (!entries.empty()) {
            if (!root.isDictionary())
                return std::unexpected(OutlineError{OutlineStep::catalog_invalid, "Root 不是字典"});
            QPDFObjectHandle outlines = q->makeIndirectObject(QPDFObjectHandle::newDictionary());
            outlines.replaceKey("/Type", QPDFObjectHandle::newName("/Outlines"));
            const int count = link_children(*q, outlines, entries, pages);
            // Counts the items of all levels, as they are written expanded.
            outlines.replaceKey("/Count", QPDFObjectHandle::newInteger(count));
            root.replaceKey("/Outlines", outlines);
            // Asks viewers to open with the outline panel shown; pdf_opens_with_outline looks for
            // this value.
            root.replaceKey("/PageMode", QPDFObjectHandle::newName("/UseOutlines"));
        }
    } catch (const std::exception& e) {
        return std::unexpected(OutlineError{OutlineStep::catalog_invalid, e.what()});
    }
    // Written beside the file and renamed over it: a failed write leaves the
    // file as it was.
    std::filesystem::path temp = path;
    // Added to the full path, so the file is in the same directory and the rename stays within one
    // file system.
    temp += ".outline.tmp";
    try {
        // The writer still reads objects from the original while saving, so the output cannot go
        // straight to that path.
        QPDFWriter writer(*q, temp.c_str());
        writer.write();
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(OutlineError{OutlineStep::save, e.what()});
    }
    // Closes the source file first, as some platforms refuse to replace a file that is open.
    q.reset();
    std::error_code ec;
    std::filesystem::rename(temp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(temp, ignored);
        return std::unexpected(OutlineError{OutlineStep::save, ec.message()});
    }
    return {};
}

// A file without an outline gives an empty list; an error means the file could not be read.
std::expected<std::vector<OutlineEntry>, std::string> read_pdf_outline(const std::filesystem::path& path) {
    try {
        auto q = make_quiet_qpdf();
        q->processFile(path.c_str());
        std::map<QPDFObjGen, std::uint32_t> numbers;
        const auto& pages = q->getAllPages();
        // Maps the identity of a page object to its number, since destinations name the object and
        // not the number.
        for (std::size_t i = 0; i < pages.size(); ++i) numbers[pages[i].getObjGen()] = static_cast<std::uint32_t>(i + 1);
        std::vector<OutlineEntry> out;
        std::set<QPDFObjGen> seen;
        QPDFObjectHandle outlines = q->getRoot().getKey("/Outlines");
        if (outlines.isDictionary()) read_items(outlines.getKey("/First"), numbers, seen, out, 0);
        return out;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// False when /PageMode is absent or has another value, whether or not the file holds an outline.
std::expected<bool, std::string> pdf_opens_with_outline(const std::filesystem::path& path) {
    try {
        auto q = make_quiet_qpdf();
        q->processFile(path.c_str());
        return q->getRoot().getKey("/PageMode").isNameAndEquals("/UseOutlines");
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

}  // namespace qm::pdf
