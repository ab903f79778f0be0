// What a material's name says: its format class, why it is not a usable
// material, whether it is another tool's report, and the procedural stage and
// document kind that Chinese keywords in its path and name point to. Pure
// functions of the text; nothing here touches the disk.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qm::materials {

enum class MaterialFormatClass {
    PlainText = 0,
    DelimitedTable = 1,
    WordDocument = 2,
    OtherWordProcessor = 3,
    ExcelWorkbook = 4,
    LegacyExcelWorkbook = 5,
    Presentation = 6,
    PdfDocument = 7,
    ImageFile = 8,
    AudioFile = 9,
    OtherFormat = 10,
};

MaterialFormatClass classify_text_file_extension(std::string_view file_name);

// "system_metadata_file", "temporary_or_lock_file",
// "audio_transcription_pending", "unsupported_material_format" or none.
std::optional<std::string> material_skip_reason(std::string_view name_or_path);

bool is_external_ai_artifact_name(std::string_view file_name);

// `path_text`: every component of the path joined with "/".
std::optional<std::string> classify_procedural_stage(std::string_view path_text);
std::optional<std::string> classify_document_kind(std::string_view file_name);

// System metadata entries (".DS_Store", "Thumbs.db", "desktop.ini",
// ".localized", "__MACOSX" without ASCII case, or "._*", "~$*").
bool is_system_metadata_name(std::string_view name);
// Some non-empty segment split at "/" and "\" is a system metadata name.
bool has_system_metadata_segment(std::string_view path_text);

}  // namespace qm::materials
