/*
 * Decides whether a text may be sent out, and returns it trimmed and cut to length or not at all.
 * The checks run on two views of the same text: the trimmed original, and a lower-case copy with
 * whitespace and zero-width characters taken out, so that spacing and letter case do not hide a
 * match. Control characters are looked for first, then fixed words, path and UUID shapes, and last
 * the caller's own words. The clipping variant runs the same screening before it cuts.
 */
#include "channels/feishu_bot/screening.h"

#include <algorithm>

#include "foundation/core/utf8.h"

namespace qm::feishu_bot {

namespace {

constexpr std::string_view kFixedWords[] = {
    "/users/", "/private/", "/var/", "/tmp/", "/home/", "/etc/", "/volumes/", "/applications/", "/documents/",
    "/downloads/", "file://", "authorization:", "bearer ", "api_key", "api key", "apikey", "app_secret", "client_key",
    "private_key", "passwd", "password", "secret", "token=", "token:", "sk-", "provider", "credential", "tool_trace",
    "backtrace", "stack trace", "raw trace", "session_id", "run_id", "workspace_id", "case_id", "data_space_id",
    "conversation_id", "document_id", "principal_id", "binding_id", "mapping_id", "task_id", "<citations>",
    "</citations>"};

bool removed_from_compact(char32_t c) {
    return core::is_unicode_whitespace(c) || c == 0x200B || c == 0x200C || c == 0x200D || c == 0x2060 || c == 0xFEFF;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& ch : out) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
}

std::string compact_of(std::string_view s) {
    std::string out;
    for (std::size_t pos = 0; pos < s.size();) {
        const auto step = core::decode_utf8_at(s, pos);
        if (!removed_from_compact(step.scalar)) out.append(s.substr(pos, step.length));
        pos += step.length;
    }
    return out;
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool hex_or_dash(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-'; }

// The letter before the colon must stand alone: "D:/x" matches, while in "abc:\x" the "c" follows
// a "b" and is no drive. A double backslash anywhere is enough.
bool has_windows_path(std::string_view s) {
    if (s.find("\\\\") != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        if (ascii_alpha(s[i]) && (i == 0 || !ascii_alnum(s[i - 1])) && s[i + 1] == ':' && (s[i + 2] == '\\' || s[i + 2] == '/'))
            return true;
    }
    return false;
}

// Takes each unbroken run of hex digits and dashes as a whole, so a UUID with 16 more hex digits
// in front is a run of 52 and does not match.
bool has_uuid(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (!hex_or_dash(s[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < s.size() && hex_or_dash(s[j])) ++j;
        if (j - i == 36) {
            bool shaped = true;
            for (std::size_t k = 0; k < 36 && shaped; ++k) {
                const bool dash_place = k == 8 || k == 13 || k == 18 || k == 23;
                // Works both ways: a dash is required at the four places and refused at the
                // others.
                shaped = dash_place == (s[i + k] == '-');
            }
            if (shaped) return true;
        }
        i = j;
    }
    return false;
}

}  // namespace

std::optional<std::string> screen_remote_outbound_text(std::string_view text, const std::vector<std::string>& caller_words) {
    const auto trimmed = core::trim_unicode_whitespace(text);
    if (trimmed.empty()) return std::nullopt;
    for (std::size_t pos = 0; pos < trimmed.size();) {
        const auto step = core::decode_utf8_at(trimmed, pos);
        const char32_t c = step.scalar;
        // Tab and line feed pass; a carriage return does not.
        if ((c <= 0x1F && c != 0x09 && c != 0x0A) || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
        pos += step.length;
    }
    const std::string lower = ascii_lower(trimmed);
    const std::string compact = compact_of(lower);
    for (auto w : kFixedWords) {
        // The word is compacted as well: "bearer " becomes "bearer" there, so that view needs no
        // space after it.
        if (lower.find(w) != std::string::npos || compact.find(compact_of(w)) != std::string::npos) return std::nullopt;
    }
    if (has_windows_path(trimmed) || has_windows_path(compact) || has_uuid(trimmed) || has_uuid(compact)) return std::nullopt;
    for (const auto& w : caller_words) {
        // An empty word is found in any string and would refuse every text.
        if (w.empty()) continue;
        if (trimmed.find(w) != std::string_view::npos) return std::nullopt;
        const auto cw = compact_of(ascii_lower(w));
        // A word of whitespace alone compacts to nothing, hence the second empty check.
        if (!cw.empty() && compact.find(cw) != std::string::npos) return std::nullopt;
    }
    // The cut comes after the checks, so a match beyond character 4000 still refuses the text.
    const auto kept = core::prefix_scalars(trimmed, 4000);
    if (core::is_blank(kept)) return std::nullopt;
    return std::string(kept);
}

std::optional<std::string> screen_and_clip_remote_text(std::string_view text, std::size_t limit_chars) {
    // No caller words are passed here, and a limit above 4000 has no further effect.
    auto screened = screen_remote_outbound_text(text);
    if (!screened) return std::nullopt;
    return std::string(core::prefix_scalars(*screened, limit_chars));
}

}  // namespace qm::feishu_bot
