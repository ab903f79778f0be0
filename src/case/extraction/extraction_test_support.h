// Office files written by the tests: ZIP packages from named parts, the
// smallest .docx around a body, and a few fixed pictures.
#pragma once

#include <zip.h>

#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace qm::extraction::testing {

using Parts = std::vector<std::pair<std::string, std::string>>;

// Builds the archive in memory through libzip: the parts are added to a growing buffer, the
// archive is closed into it, and the buffer is read back as a string.
inline std::string zip_bytes(const Parts& parts) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* sink = zip_source_buffer_create(nullptr, 0, 0, &error);
    // zip_close drops the archive's reference to the buffer. The extra one taken here keeps the
    // buffer readable afterwards and is given back by zip_source_free below.
    zip_source_keep(sink);
    zip_t* archive = zip_open_from_source(sink, ZIP_TRUNCATE, &error);
    for (const auto& [name, content] : parts) {
        // The source points into `content` without copying it, and the bytes are read at
        // zip_close, so `parts` must stay unchanged until then.
        zip_source_t* s = zip_source_buffer(archive, content.data(), content.size(), 0);
        // Overwriting means that a later part with the same name replaces the earlier one.
        zip_file_add(archive, name.c_str(), s, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
    }
    zip_close(archive);
    zip_source_open(sink);
    // The size is learned by seeking to the end; the position has to go back to the start before
    // reading.
    zip_source_seek(sink, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(sink);
    zip_source_seek(sink, 0, SEEK_SET);
    std::string out(static_cast<std::size_t>(size), '\0');
    zip_source_read(sink, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(sink);
    zip_source_free(sink);
    zip_error_fini(&error);
    return out;
}

// Declares the prefixes the test bodies use; without them w:, r:, a:, mc: or v: would be an XML
// error.
inline constexpr const char* kW = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\" "
                                  "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\" "
                                  "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
                                  "xmlns:mc=\"http://schemas.openxmlformats.org/markup-compatibility/2006\" "
                                  "xmlns:v=\"urn:schemas-microsoft-com:vml\"";

// The body goes in unescaped, so a test can also supply broken XML.
inline std::string document_xml(const std::string& body) {
    return std::string("<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?><w:document ") + kW +
           "><w:body>" + body + "</w:body></w:document>";
}

// Special characters must already be escaped by the caller.
inline std::string paragraph(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

// rel_id has to match the id of a Rel given to docx(), or the picture leads nowhere.
inline std::string picture(const std::string& rel_id) {
    return "<w:p><w:r><w:drawing><a:graphic><a:graphicData><a:blip r:embed=\"" + rel_id +
           "\"/></a:graphicData></a:graphic></w:drawing></w:r></w:p>";
}

// `type` is just the last segment of the relationship URI, such as "image". `target` counts from
// word/, and an empty `mode` leaves the attribute out.
struct Rel {
    std::string id, type, target, mode;
};

inline std::string rels_xml(const std::vector<Rel>& rels) {
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
                      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
    for (const auto& r : rels) {
        out += "<Relationship Id=\"" + r.id + "\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/"
               "relationships/" + r.type + "\" Target=\"" + r.target + "\"";
        if (!r.mode.empty()) out += " TargetMode=\"" + r.mode + "\"";
        out += "/>";
    }
    return out + "</Relationships>";
}

// Parts named by `rels` are not created here; the caller supplies them in `more` under their full
// names, such as word/media/a.png.
inline std::string docx(const std::string& body, const std::vector<Rel>& rels = {}, const Parts& more = {}) {
    Parts parts = {{"[Content_Types].xml", "<?xml version=\"1.0\"?><Types "
                                           "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>"},
                   {"word/document.xml", document_xml(body)}};
    if (!rels.empty()) parts.emplace_back("word/_rels/document.xml.rels", rels_xml(rels));
    parts.insert(parts.end(), more.begin(), more.end());
    return zip_bytes(parts);
}

}  // namespace qm::extraction::testing
