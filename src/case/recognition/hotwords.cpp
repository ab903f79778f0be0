// The hot words sent with a transcription: the case's party names, the
// user's own words from the settings and the word files of the library
// folder, merged in that order under the engine's caps.
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/hotword_library.h"
#include "case/recognition/recognition.h"

namespace qm::recognition {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHotwordLimitWords = 100;
// Counted in Unicode scalars over the joined text, so the ", " between words uses up the limit
// too.
constexpr std::size_t kHotwordLimitChars = 1800;

// Counts every byte that is not a UTF-8 continuation byte: "合同" has six bytes and counts as 2. The
// text must be valid UTF-8 for the count to be right.
std::size_t scalar_count(std::string_view text) {
    std::size_t n = 0;
    for (unsigned char c : text)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// For comparing and sorting file names; letters outside ASCII keep their case.
std::string ascii_lower(std::string text) {
    for (auto& c : text)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return text;
}

void log_read_failed() { base::append_diagnostic_log_line("[asr-hotwords] hotword_library_read_failed"); }

// A path that was not found falls back silently, while a file that cannot be read is logged first.
// A readable file without any words gives an empty list and not the fallback, so emptying a file
// takes its words out.
std::vector<std::string> read_or_default(const std::optional<fs::path>& path, std::string_view fallback) {
    if (!path) return parse_hotword_text(fallback);
    auto words = read_hotword_file(*path);
    if (words) return std::move(*words);
    log_read_failed();
    return parse_hotword_text(fallback);
}

// Puts the legal words before the AI words, the order load_hotword_library uses as well.
std::vector<std::string> default_library() {
    auto words = parse_hotword_text(settings::legal_hotwords_seed());
    auto ai = parse_hotword_text(settings::ai_hotwords_seed());
    words.insert(words.end(), ai.begin(), ai.end());
    return words;
}

}  // namespace

// Trims the word and drops it when fewer than two scalars remain, so single characters and blanks
// never become hot words.
std::optional<std::string> normalize_hotword(std::string_view text) {
    std::string_view word = core::trim_unicode_whitespace(text);
    if (scalar_count(word) < 2) return std::nullopt;
    return std::string(word);
}

// The line is trimmed before the test for '#', so an indented comment line is skipped as well.
std::optional<std::string> normalize_hotword_line(std::string_view line) {
    std::string_view trimmed = core::trim_unicode_whitespace(line);
    if (trimmed.empty() || trimmed.front() == '#') return std::nullopt;
    return normalize_hotword(trimmed);
}

std::vector<std::string> parse_hotword_text(std::string_view text) {
    // The byte order mark would otherwise stick to the first line, which would hide a '#' there or
    // spoil the first word.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::vector<std::string> words;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (auto w = normalize_hotword_line(line)) words.push_back(std::move(*w));
        // The last line has no newline. Leaving here matters, since npos + 1 wraps to 0 and the
        // loop would read the same line forever.
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return words;
}

// All or nothing: the words of a file are returned when the whole file is valid UTF-8, and one bad
// byte refuses all of it.
std::expected<std::vector<std::string>, std::string> read_hotword_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string("无法打开热词文件"));
    std::ostringstream buffer;
    // An empty file makes this insertion fail on buffer, not on in, so it passes as an empty text
    // with no words.
    buffer << in.rdbuf();
    if (in.bad()) return std::unexpected(std::string("读取热词文件失败"));
    const std::string text = buffer.str();
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("热词文件不是 UTF-8 文本"));
    return parse_hotword_text(text);
}

// Reads the legal file, the AI file and then every other .txt file by name. A folder that cannot
// be listed gives the built-in words, so the caller gets a library in any case.
std::vector<std::string> load_hotword_library(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) {
        log_read_failed();
        return default_library();
    }
    std::optional<fs::path> legal, ai;
    std::vector<std::pair<std::string, fs::path>> others;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) {
            log_read_failed();
            return default_library();
        }
        const fs::directory_entry& entry = *it;
        // A separate error code, so that a failed look at one entry is not taken for a failure of
        // the listing kept in ec.
        std::error_code kind;
        // Symbolic links are skipped even when they lead to a text file, and folders are not
        // searched.
        if (entry.is_symlink(kind) || entry.is_directory(kind)) continue;
        const std::string name = entry.path().filename().string();
        const std::string lower = ascii_lower(name);
        if (!lower.ends_with(".txt")) continue;
        // The name is compared in lower case, so the two special files are recognised however
        // their letters are written.
        if (lower == settings::kLegalHotwordsFile) legal = entry.path();
        else if (lower == settings::kAiHotwordsFile) ai = entry.path();
        else others.emplace_back(lower, entry.path());
    }
    // A failed increment turns the iterator into the end iterator, so the loop finishes as if all
    // were read. Without this test a half-listed folder would pass for the whole one.
    if (ec) {
        log_read_failed();
        return default_library();
    }
    // Directory order is not fixed, and merge_hotwords cuts from the end, so sorting keeps the
    // same words from run to run. Names equal in lower case stay in the order found.
    std::stable_sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::string> words = read_or_default(legal, settings::legal_hotwords_seed());
    auto ai_words = read_or_default(ai, settings::ai_hotwords_seed());
    words.insert(words.end(), ai_words.begin(), ai_words.end());
    for (const auto& [lower, path] : others) {
        auto more = read_hotword_file(path);
        // An unreadable extra file costs its own words only; there is no built-in text to replace
        // it.
        if (!more) {
            log_read_failed();
            continue;
        }
        words.insert(words.end(), more->begin(), more->end());
    }
    return words;
}

// Earlier lists have priority: both caps drop words from the end, so library words go first and
// party names last. Returns nullopt when nothing is left.
std::optional<std::string> merge_hotwords(const std::vector<std::string>& party_names,
                                          const std::vector<std::string>& user_words,
                                          const std::vector<std::string>& library_words) {
    std::vector<std::string> kept;
    std::set<std::string> seen;
    for (const auto* list : {&party_names, &user_words, &library_words})
        for (const auto& raw : *list) {
            // This leaves the inner loop; the lists that follow stop at their first word for the
            // same reason.
            if (kept.size() == kHotwordLimitWords) break;
            auto word = normalize_hotword(raw);
            // Duplicates are told by exact text after trimming, letter case included, and the
            // first one keeps its place.
            if (!word || !seen.insert(*word).second) continue;
            kept.push_back(std::move(*word));
        }
    auto joined = [&] {
        std::string out;
        for (std::size_t i = 0; i < kept.size(); ++i) out += (i ? ", " : "") + kept[i];
        return out;
    };
    std::string text = joined();
    // Drops whole words from the end until the text fits. With 100 words of 20 characters the text
    // has 2198; each word dropped saves 22, so 19 go and 81 stay, giving 1780.
    while (!kept.empty() && scalar_count(text) > kHotwordLimitChars) {
        kept.pop_back();
        text = joined();
    }
    if (kept.empty()) return std::nullopt;
    return text;
}

// Splits the settings text at line ends and at both kinds of comma. Spaces stay inside a word:
// "合同，证据 保全" gives "合同" and "证据 保全". A leading '#' has no special meaning here.
std::vector<std::string> split_user_hotwords(std::string_view text) {
    std::vector<std::string> words;
    std::string piece;
    auto flush = [&] {
        if (auto w = normalize_hotword(piece)) words.push_back(std::move(*w));
        piece.clear();
    };
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] == '\n' || text[i] == '\r' || text[i] == ',') {
            flush();
            ++i;
        } else if (text.substr(i).starts_with("\xEF\xBC\x8C")) {  // full-width comma
            flush();
            i += 3;
        } else {
            piece += text[i++];
        }
    }
    // The last piece has no separator after it and would be lost without this call.
    flush();
    return words;
}

std::optional<std::string> transcription_hotwords(db::Pool& pool, const analysis_jobs::AnalysisJob& job,
                                                  const std::expected<settings::Settings, std::string>& settings,
                                                  const fs::path& library_folder) {
    // A job that belongs to anything but a case file, or has a blank owner, gets no party names
    // but still the user's and library words.
    std::optional<std::string> case_file_id;
    if (job.owner_kind == "case_file" && !core::is_blank(job.owner_id))
        case_file_id = std::string(core::trim_unicode_whitespace(job.owner_id));
    return case_transcription_hotwords(pool, job.data_space_id, case_file_id, settings, library_folder);
}

// Collects the three lists and merges them. A failure in any of them is logged or passed over and
// costs its own words only, so a transcription never fails for lack of hot words.
std::optional<std::string> case_transcription_hotwords(db::Pool& pool, std::string_view data_space_id,
                                                       const std::optional<std::string>& case_file_id,
                                                       const std::expected<settings::Settings, std::string>& settings,
                                                       const fs::path& library_folder) {
    std::vector<std::string> party;
    if (case_file_id) {
        // Errors of every step end in one place below, and the connection is given back before the
        // word files are read.
        auto names = [&]() -> std::expected<std::vector<std::string>, std::string> {
            auto conn = pool.acquire();
            if (!conn) return std::unexpected(conn.error().text());
            // The order decides which names survive the caps. Within one identity_key, rows not
            // archived come first, then rows that are no alias, then the newest; archived rows and
            // aliases are still included.
            auto st = conn->get().prepare(
                "SELECT contact.name FROM case_contact_rows contact LEFT JOIN case_contact_row_aliases alias ON "
                "alias.data_space_id = contact.data_space_id AND alias.case_file_id = contact.case_file_id AND "
                "alias.alias_row_id = contact.id WHERE contact.data_space_id = ? AND contact.case_file_id = ? "
                "ORDER BY contact.identity_key, contact.archived_at IS NOT NULL, alias.alias_row_id IS NOT NULL, "
                "contact.created_at DESC, contact.id");
            if (!st) return std::unexpected(st.error().text());
            st->bind(1, std::string(data_space_id)).value();
            st->bind(2, *case_file_id).value();
            std::vector<std::string> out;
            while (true) {
                auto row = st->step();
                if (!row) return std::unexpected(row.error().text());
                if (!*row) break;
                out.push_back(st->column_text(0));
            }
            return out;
        }();
        if (names) party = std::move(*names);
        else base::append_diagnostic_log_line("[asr-hotwords] party_names_load_failed");
    }
    std::vector<std::string> user;
    // Stays true when the settings could not be read, so the library is used then as well.
    bool builtin = true;
    if (settings) {
        if (settings->transcription_hotwords) user = split_user_hotwords(*settings->transcription_hotwords);
        builtin = settings->transcription_builtin_hotwords;
    }
    std::vector<std::string> library;
    if (builtin && !library_folder.empty()) {
        base::V5Paths paths;
        paths.hotwords_dir = library_folder;
        // A failed seeding is logged but does not stop the load, which falls back to the built-in
        // words for what it cannot find.
        if (!settings::ensure_hotword_library(paths))
            base::append_diagnostic_log_line("[asr-hotwords] hotword_library_seed_failed");
        library = load_hotword_library(library_folder);
    } else if (builtin) {
        library = default_library();
    }
    return merge_hotwords(party, user, library);
}

}  // namespace qm::recognition
