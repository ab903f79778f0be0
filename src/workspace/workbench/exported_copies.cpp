/*
 * Derives a Word copy's file name, folder, display path and export design from a document's title,
 * workspace id, body and catalog entry. The title becomes a stem by replacing, trimming and
 * cutting, and the stem plus the extension is joined to the results folder. Nothing here touches
 * the disk.
 */
#include "workspace/workbench/exported_copies.h"

#include "foundation/base/shell_helpers.h"
#include "foundation/core/utf8.h"

namespace qm::workbench {
namespace {

// Counted in decoded characters, not bytes: 80 three-byte characters take 240 bytes and fit the
// name limit, 80 four-byte ones take 320 and do not.
constexpr std::size_t kStemCharacters = 80;
// Must stay the name of the folder that workbench_results_folder uses on disk, or the path shown
// would differ from the real one.
constexpr std::string_view kResultsFolder = "写文书成果";
constexpr std::string_view kCopyExtension = ".docx";
// A file name is at most 255 bytes on the filesystems we write to.
constexpr std::size_t kNameMaxBytes = 255;

bool replaced_in_copy_name(char32_t c) {
    // The second range is DEL and the C1 controls. The test is on the decoded character, so U+0085
    // is caught although UTF-8 stores it in two bytes.
    if (c < 32 || (c >= 127 && c <= 159)) return true;
    switch (c) {
        case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
            return true;
        default:
            return false;
    }
}

// Works on bytes, which cannot split a character because "." never occurs inside a multi-byte
// UTF-8 sequence. The result points into the argument.
std::string_view trim_full_stops(std::string_view s) {
    while (!s.empty() && s.front() == '.') s.remove_prefix(1);
    while (!s.empty() && s.back() == '.') s.remove_suffix(1);
    return s;
}

}  // namespace

std::string exported_copy_stem(std::string_view title) {
    std::string replaced;
    std::size_t taken = 0;
    for (const core::Utf8Step step : core::Utf8Scalars(title)) {
        // The count includes characters that are later replaced or trimmed, so ten leading blanks
        // leave room for only 70 others.
        if (taken++ == kStemCharacters) break;
        if (replaced_in_copy_name(step.scalar)) replaced.push_back('_');
        else core::append_utf8(replaced, step.scalar);
    }
    // From here on stem is a view into replaced, which must not change until the return copies it.
    std::string_view stem = core::trim_unicode_whitespace(replaced);
    stem = core::trim_unicode_whitespace(trim_full_stops(stem));
    if (stem.empty()) return "未命名文稿";
    // Eighty four-byte characters would make a name no filesystem accepts,
    // and the copy could never be written.
    if (stem.size() + kCopyExtension.size() > kNameMaxBytes) {
        // 255 less the 5 bytes of ".docx" leaves 250, which holds 62 whole four-byte characters
        // (248 bytes).
        stem = core::cut_at_char_boundary(stem, kNameMaxBytes - kCopyExtension.size());
        // The cut can leave a blank or a full stop at the new end, so the trimming runs again.
        stem = core::trim_unicode_whitespace(trim_full_stops(core::trim_unicode_whitespace(stem)));
    }
    return std::string(stem);
}

ExportedCopyTarget workbench_export_file_name(const base::V5Paths& paths, std::string_view workspace_id,
                                              std::string_view title) {
    ExportedCopyTarget out;
    out.folder = base::workbench_results_folder(paths, workspace_id);
    out.file_name = exported_copy_stem(title) + std::string(kCopyExtension);
    out.path = out.folder / out.file_name;
    return out;
}

std::string exported_copy_display_path(std::string_view workspace_id, std::string_view file_name) {
    std::string out(kResultsFolder);
    out += '/';
    out += base::workbench_results_folder_name(workspace_id);
    out += '/';
    out += file_name;
    return out;
}

ExportDesignChoice choose_export_design(const std::optional<ExportDesignEntry>& entry, std::string_view title,
                                        std::string_view body) {
    const ExportDesignChoice general{"design:t1", "通用版式"};
    if (!entry) return general;
    const std::string& type_name = entry->label;
    bool named = title.find(type_name) != std::string_view::npos;
    if (!named) {
        // Only the first level-one heading speaks for the document.
        std::size_t start = 0;
        // The "<=" lets an empty body pass once as one empty line; after the last line start is
        // size + 1 and the loop ends.
        while (start <= body.size()) {
            std::size_t end = body.find('\n', start);
            if (end == std::string_view::npos) end = body.size();
            const std::string_view line = body.substr(start, end - start);
            const std::string_view rest = core::trim_start_unicode_whitespace(line);
            // The blank after "#" is required, so "## x" and "#x" are passed over and the search
            // goes on.
            if (rest.size() > 1 && rest.starts_with("# ")) {
                named = line.find(type_name) != std::string_view::npos;
                break;
            }
            start = end + 1;
        }
    }
    if (!named) return general;
    const std::string label = type_name + "版式";
    // The style wins over the template: an entry with "complaint" and "T1" gives
    // "legal:complaint".
    if (entry->document_type) return {"legal:" + *entry->document_type, label};
    if (entry->export_template) {
        return {"design:" + core::ascii_lower(core::trim_unicode_whitespace(*entry->export_template)), label};
    }
    // The type is named but has neither style nor template of its own.
    return general;
}

}  // namespace qm::workbench
