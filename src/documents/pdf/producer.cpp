/*
 * Rewrites a PDF held in memory so that its Info dictionary names the given producer; exceptions
 * thrown on the way come back as an error string.
 */
#include <qpdf/QPDFWriter.hh>

#include "documents/pdf/pdf.h"
#include "documents/pdf/qpdf_support.h"

namespace qm::pdf {

std::expected<std::string, std::string> set_pdf_producer(std::string_view pdf, std::string_view producer) {
    try {
        auto q = make_quiet_qpdf();
        // qpdf reads objects from this buffer as it needs them, so the copy must outlive the write
        // below.
        const std::string bytes(pdf);
        q->processMemoryFile("typeset.pdf", bytes.data(), bytes.size());
        QPDFObjectHandle trailer = q->getTrailer();
        QPDFObjectHandle info = trailer.getKey("/Info");
        // A missing /Info reads as null and takes this branch too, as does an entry of a wrong
        // type.
        if (!info.isDictionary()) {
            info = q->makeIndirectObject(QPDFObjectHandle::newDictionary());
            trailer.replaceKey("/Info", info);
        }
        info.replaceKey("/Producer", QPDFObjectHandle::newUnicodeString(std::string(producer)));
        QPDFWriter writer(*q);
        writer.setOutputMemory();
        writer.setStaticID(false);
        writer.write();
        auto buffer = writer.getBufferSharedPointer();
        return std::string(reinterpret_cast<const char*>(buffer->getBuffer()), buffer->getSize());
    } catch (const std::exception& e) {
        return std::unexpected(std::string("PDF 无法写入制作信息: ") + e.what());
    }
}

}  // namespace qm::pdf
