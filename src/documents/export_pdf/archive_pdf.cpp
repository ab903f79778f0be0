/*
 * Builds the Typst source of a form, compiles it and writes the bytes, each function calling the
 * one before it. An error from the fonts or the compiler returns before the output path is
 * touched. The engine belongs to the caller and is only borrowed.
 */
#include "documents/export_pdf/archive_pdf.h"

#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/typst_text.h"

namespace qm::export_pdf {

ArchiveSource archive_pdf_source(const std::vector<std::string>& families, std::string_view title,
                                 std::string_view body, const std::optional<std::string>& logo_png) {
    ArchiveSource out;
    // The title has to match exactly; even a leading space makes it another form.
    if (logo_png && title == kArchiveCoverTitle) {
        // The image name here must equal the one in the file list, which is how the compiler finds
        // the bytes.
        out.source =
            "#set page(header: align(right)[#image(\"archive-logo.png\", width: 26mm, height: 10mm, fit: "
            "\"contain\")], header-ascent: 5mm)\n";
        out.files.emplace_back("archive-logo.png", *logo_png);
    }
    // The title is quoted as a string literal, but the body goes in as Typst markup, so its caller
    // must have escaped any plain text in it.
    out.source += "#set document(title: " + typst_string_literal(title) +
                  ")\n#set page(paper: \"a4\", margin: (top: 24mm, bottom: 20mm, left: 25mm, right: 20mm))\n"
                  "#set text(font: " + typst_font_tuple(families) +
                  ", size: 10.5pt, fill: black, lang: \"zh\", region: \"CN\")\n"
                  "#set par(justify: true, leading: 0.85em, spacing: 0.5em)\n" +
                  std::string(body) + "\n";
    return out;
}

std::expected<std::string, std::string> compile_archive_pdf(TypstEngine& engine, std::string_view title,
                                                            std::string_view body,
                                                            const std::optional<std::string>& logo_png) {
    const auto& library = engine.font_library();
    // Checked first because the source needs the family names.
    if (!library) return std::unexpected(library.error());
    ArchiveSource made = archive_pdf_source(plain_font_families(*library), title, body, logo_png);
    CompileExtras extras;
    // Moves only the file list; the source is still read by the call below.
    extras.files = std::move(made.files);
    return engine.compile(made.source, extras);
}

std::expected<void, std::string> write_archive_pdf(TypstEngine& engine, const std::filesystem::path& output,
                                                   std::string_view title, std::string_view body,
                                                   const std::optional<std::string>& logo_png) {
    auto pdf = compile_archive_pdf(engine, title, body, logo_png);
    if (!pdf) return std::unexpected(pdf.error());
    if (auto written = core::atomic_replace_file(output, *pdf, core::user_file_mode()); !written) {
        const std::string file_name = output.filename().string();
        // The name goes into a text message, so an empty or non-UTF-8 name gives way to the form's
        // title.
        const std::string name = !file_name.empty() && core::is_valid_utf8(file_name) ? file_name : std::string(title);
        return std::unexpected("写入 " + name + " 失败：" + written.error().text());
    }
    return {};
}

}  // namespace qm::export_pdf
