/*
 * Turns text into file names by two routes that share no state. The first cleans the text, puts an
 * underscore before a device name and then caps the length in bytes; the composed form runs that
 * route on its first two parts and cuts again to make room for the tail. The second takes a chosen
 * path, cleans its last component with its own rules, counts characters instead of bytes and puts
 * the result back in the same folder.
 */
#include "documents/export_names/export_names.h"

#include <cctype>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"

namespace qm::export_names {

namespace {

bool forbidden(char32_t c) {
    switch (c) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*': return true;
        // Control characters: those below the space, and 0x7f to 0x9f.
        default: return c < 0x20 || (c >= 0x7f && c <= 0x9f);
    }
}

bool reserved(std::string head) {
    // "aux .txt" arrives here as "aux ", which matches only once the space is gone.
    drop_trailing_dots_and_spaces(head);
    for (char& c : head)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (head == "CON" || head == "PRN" || head == "AUX" || head == "NUL") return true;
    // Exactly four bytes ending in 1 to 9: "COM7" matches, while "COM0" and "COM10" do not.
    return head.size() == 4 && (head.starts_with("COM") || head.starts_with("LPT")) && head[3] >= '1' && head[3] <= '9';
}

}  // namespace

std::string_view without_trailing_dots_and_spaces(std::string_view name) {
    return core::trim_chars_end(name, {".", " "});
}

// Trimming takes bytes from the end only, so the view is a prefix and its size is all that is
// needed.
void drop_trailing_dots_and_spaces(std::string& name) { name.resize(without_trailing_dots_and_spaces(name).size()); }

std::string clean_file_name_text(std::string_view text) {
    std::string out;
    for (auto step : core::Utf8Scalars(text)) {
        if (forbidden(step.scalar)) out += '_';
        else core::append_utf8(out, step.scalar);
    }
    // White space goes first, at both ends, then trailing dots and spaces: " . . " becomes ". ."
    // and then nothing, which the caller must handle.
    std::string trimmed(core::trim_unicode_whitespace(out));
    drop_trailing_dots_and_spaces(trimmed);
    return trimmed;
}

std::string truncate_utf8_bytes(std::string_view text, std::size_t budget) {
    std::size_t end = 0;
    for (auto step : core::Utf8Scalars(text)) {
        // Tested before adding, so a character that would cross the budget is left out whole: with
        // 3-byte characters and a budget of 196, 65 fit and end is 195.
        if (end + step.length > budget) break;
        end += step.length;
    }
    return std::string(text.substr(0, end));
}

std::string limit_file_name_length(std::string name) {
    if (name.size() <= kMaxFileNameBytes) return name;
    const auto dot = name.rfind('.');
    // No dot, a dot at the very start or one at the very end means there is no extension to keep,
    // so the name is cut as a whole.
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size() ||
        !core::is_valid_utf8(std::string_view(name).substr(dot + 1)))
        return truncate_utf8_bytes(name, kMaxFileNameBytes);
    const std::string tail = name.substr(dot);
    // An extension that fills the cap leaves no room for a stem; this also keeps the unsigned
    // subtraction below from wrapping.
    if (tail.size() >= kMaxFileNameBytes) return truncate_utf8_bytes(name, kMaxFileNameBytes);
    std::string stem = truncate_utf8_bytes(std::string_view(name).substr(0, dot), kMaxFileNameBytes - tail.size());
    // The cut can expose a dot or space just before the extension.
    drop_trailing_dots_and_spaces(stem);
    if (stem.empty()) stem = "材料";
    return stem + tail;
}

std::string safe_export_file_name(std::string_view text) {
    std::string name = clean_file_name_text(text);
    if (name.empty()) return "材料";
    // Only the part before the first dot decides, so "NUL.pdf" is caught. The underscore goes on
    // before the length cap so that its byte is counted.
    if (reserved(name.substr(0, name.find('.')))) name = "_" + name;
    return limit_file_name_length(std::move(name));
}

std::string compose_export_file_name(std::string_view first, std::string_view second, std::string_view tail) {
    std::string name = safe_export_file_name(std::string(first) + "-" + std::string(second));
    const std::string suffix = "-" + std::string(core::trim_unicode_whitespace(tail));
    // The tail is kept whole. A tail of 210 bytes makes a suffix of 211, so the budget is 0 and
    // the fixed word takes the place of the name.
    const std::size_t budget = suffix.size() > kMaxFileNameBytes ? 0 : kMaxFileNameBytes - suffix.size();
    if (name.size() > budget) {
        name = truncate_utf8_bytes(name, budget);
        drop_trailing_dots_and_spaces(name);
        if (name.empty()) name = "归档";
    }
    return name + suffix;
}

bool is_image_extension(std::string_view e) {
    for (std::string_view x : {"png", "jpg", "jpeg", "tif", "tiff", "webp", "bmp", "gif", "heic", "heif"})
        if (e == x) return true;
    return false;
}

}  // namespace qm::export_names

namespace qm::export_names {

namespace {

bool is_reserved_device_name(std::string_view name) {
    const std::string lower = core::ascii_lower(name);
    if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul") return true;
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '1' &&
           lower[3] <= '9';
}

}  // namespace

std::filesystem::path export_file_path(std::string_view save_path, std::string_view default_name,
                                       std::string_view extension) {
    const std::filesystem::path chosen{std::string(save_path)};
    std::string name = chosen.filename().string();
    // A path ending in a separator has no last component. The default then goes through the same
    // cleaning as a chosen name.
    if (name.empty() || !core::is_valid_utf8(name)) name = std::string(default_name);

    std::string cleaned;
    // Going byte by byte cannot split a character, since these are all ASCII and UTF-8 uses no
    // ASCII byte inside a longer sequence.
    for (char c : name) cleaned += std::string_view("\"*/:<>?\\|").find(c) == std::string_view::npos ? c : '_';
    std::string joined;
    std::string piece;
    // Writes the space before every piece but the first, so a run of white space becomes one space
    // and leading white space leaves none.
    auto flush = [&] {
        if (piece.empty()) return;
        if (!joined.empty()) joined += ' ';
        joined += piece;
        piece.clear();
    };
    for (size_t pos = 0; pos < cleaned.size();) {
        const core::Utf8Step step = core::decode_utf8_at(cleaned, pos);
        // A step of length 0 would never advance pos.
        if (step.length == 0) break;
        if (core::is_unicode_whitespace(step.scalar)) flush();
        else piece.append(cleaned, pos, step.length);
        pos += step.length;
    }
    // The last piece has no white space after it to trigger the flush.
    flush();
    std::string result(core::trim_unicode_whitespace(joined));
    const std::string upper = [&] {
        std::string u(extension);
        for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return u;
    }();
    // Only the wholly lower or wholly upper form is cut: "a.XLSX" gives "a", while "a.Xlsx" keeps
    // its ending and gets the extension added after it.
    if (result.ends_with(core::ascii_lower(extension)) || result.ends_with(upper)) {
        result.resize(result.size() - extension.size());
    }
    // Trimmed again because the cut at 80 characters may fall right after a space.
    result = std::string(core::trim_unicode_whitespace(core::prefix_scalars(result, 80)));
    // The default is returned as given, with no extension added, so it has to carry its own.
    const std::string file =
        result.empty() || is_reserved_device_name(result) ? std::string(default_name) : result + std::string(extension);
    const std::filesystem::path parent = chosen.parent_path();
    return parent.empty() ? std::filesystem::path(file) : parent / file;
}

}  // namespace qm::export_names
