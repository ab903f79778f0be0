// The Chinese font families a PDF export typesets with: the preferred
// families the machine has, else the Chinese families among the machine's
// own; no Chinese family at all refuses the export, so that no PDF with
// missing glyphs is written. A design whose own Chinese families are not on
// the machine gets its stand-ins from here.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "documents/export_pdf/font_library.h"

namespace qm::export_pdf {

bool is_chinese_font_family(std::string_view family);
std::expected<std::vector<std::string>, std::string> choose_chinese_pdf_fonts(
    const std::vector<std::string>& preferred, const std::vector<std::string>& available,
    const std::vector<std::string>& fallback);
// The machine's font families from fontconfig, in its order, each once.
std::vector<std::string> machine_font_families();
// The machine's installed font files from fontconfig, in its order, each once.
std::vector<std::string> machine_font_files();

}  // namespace qm::export_pdf
