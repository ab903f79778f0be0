/*
 * Finds document files that a command may have written: it walks the working directory, then tries
 * the absolute paths named in the command text, and returns the newest first. Both routes put a
 * file through is_output_candidate, so one test of extension, file type and write time decides.
 * Times are 100-nanosecond units since 1970, so `started` has to be on the scale of
 * system_time_units_now. The walk must fill the list before the command is read, because command
 * paths are checked against it for duplicates.
 */
#include "agent/agent_runtime/output_scan.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <regex>
#include <string_view>

#include "foundation/core/utf8.h"

namespace qm::agent_runtime {

namespace {

constexpr std::array<std::string_view, 21> kOutputExtensions = {
    "docx", "doc", "xlsx", "xls", "csv", "pdf", "pptx", "ppt", "md", "txt", "html",
    "htm",  "png", "jpg",  "jpeg", "svg", "rtf", "odt", "ods", "odp", "zip"};
constexpr std::array<std::string_view, 5> kSkippedFolders = {"node_modules", "__pycache__", "target", "venv",
                                                             "site-packages"};
constexpr std::size_t kMaxEntries = 5000;
// The working directory is depth 1, so a/b/c/x.pdf is still found under it, while the folder
// a/b/c/d is counted but not entered.
constexpr int kMaxDepth = 4;
constexpr std::size_t kMaxResults = 20;
constexpr std::int64_t kSlack = 20'000'000;  // 2 s

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool hidden_name(const std::string& name) { return name.starts_with(".") || name.starts_with("~$"); }

struct Candidate {
    std::int64_t time;
    std::filesystem::path path;
};

void walk(const std::filesystem::path& dir, int depth, std::size_t& taken, std::int64_t threshold,
          std::vector<Candidate>& out) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    for (; !ec && it != end && taken < kMaxEntries; it.increment(ec)) {
        const auto& path = it->path();
        const std::string name = path.filename().string();
        if (!core::is_valid_utf8(name) || hidden_name(name)) continue;
        std::error_code e;
        // The link itself is examined, not its target, so a linked folder is never entered and
        // cannot lead the walk round in a circle.
        const auto status = it->symlink_status(e);
        const bool link = !e && std::filesystem::is_symlink(status);
        const bool folder = !e && std::filesystem::is_directory(status);
        if (folder && std::find(kSkippedFolders.begin(), kSkippedFolders.end(), name) != kSkippedFolders.end())
            continue;
        // The count is shared by the whole recursion and covers folders and files of any type, so
        // it limits the work done, not the number of results. Hidden names and skipped folders are
        // not counted.
        ++taken;
        if (folder) {
            if (depth < kMaxDepth) walk(path, depth + 1, taken, threshold, out);
            continue;
        }
        if (link || e) continue;
        if (auto t = is_output_candidate(path, threshold)) out.push_back({*t, path});
    }
}

const std::regex& quoted_path_pattern() {
    static const std::regex pattern(R"re("([^"\r\n]{2,1024})"|'([^'\r\n]{2,1024})')re");
    return pattern;
}

std::vector<std::string> split_words(const std::string& text) {
    std::vector<std::string> out;
    std::string word;
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // The first byte gives the length of the character, so a three-byte space such as U+3000
        // is tested as a whole; the minimum with the remaining bytes keeps a cut-off last
        // character inside the text.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : 4;
        const std::string_view ch(text.data() + i, std::min(len, text.size() - i));
        const bool space = core::trim_unicode_whitespace(ch).empty();
        if (space) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(ch);
        }
        i += ch.size();
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

}  // namespace

std::int64_t system_time_units_now() {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ns / 100;
}

std::optional<std::int64_t> is_output_candidate(const std::filesystem::path& path, std::int64_t threshold) {
    auto ext = path.extension().string();
    if (ext.size() < 2) return std::nullopt;
    ext = lower_ascii(ext.substr(1));
    if (std::find(kOutputExtensions.begin(), kOutputExtensions.end(), ext) == kOutputExtensions.end())
        return std::nullopt;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return std::nullopt;
    const std::int64_t t = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 10'000'000 + st.st_mtim.tv_nsec / 100;
    if (t < threshold) return std::nullopt;
    return t;
}

std::vector<std::string> output_scan(const std::filesystem::path& cwd, std::int64_t started,
                                     const std::optional<std::string>& command) {
    // Files written up to two seconds before the start still count. A start of 50,000,000 gives
    // 30,000,000; one below 20,000,000 is used as it is, which keeps the subtraction from going
    // negative.
    const std::int64_t threshold = started >= kSlack ? started - kSlack : started;
    std::vector<Candidate> kept;
    std::size_t taken = 0;
    walk(cwd, 1, taken, threshold, kept);
    if (command) {
        std::vector<std::string> texts;
        const auto& pattern = quoted_path_pattern();
        // Quoted strings are taken whole so that a path with spaces survives; the word split below
        // would break it into pieces.
        for (std::sregex_iterator it(command->begin(), command->end(), pattern), end; it != end; ++it)
            texts.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
        for (auto& w : split_words(*command)) texts.push_back(std::move(w));
        std::vector<std::string> seen;
        for (auto text : texts) {
            // Stepping past the single backslash keeps it from pairing with the next one: four in
            // a row become two, not one.
            for (std::size_t pos = 0; (pos = text.find("\\\\", pos)) != std::string::npos; ++pos) text.replace(pos, 2, "\\");
            // Nothing is expanded here, so a text with a variable or a command substitution is not
            // a usable path.
            if (text.find('$') != std::string::npos || text.find('`') != std::string::npos) continue;
            const std::filesystem::path path(text);
            if (!path.is_absolute()) continue;
            if (std::find(seen.begin(), seen.end(), text) != seen.end()) continue;
            seen.push_back(text);
            if (std::any_of(kept.begin(), kept.end(), [&](const Candidate& c) { return c.path == path; })) continue;
            if (hidden_name(path.filename().string())) continue;
            if (auto t = is_output_candidate(path, threshold)) kept.push_back({*t, path});
        }
    }
    // Stable, so files with equal times keep the order they were found in, the walk's before the
    // command's.
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate& a, const Candidate& b) { return a.time > b.time; });
    std::vector<std::string> out;
    for (const auto& c : kept) {
        const std::string text = c.path.string();
        if (std::find(out.begin(), out.end(), text) != out.end()) continue;
        out.push_back(text);
        if (out.size() == kMaxResults) break;
    }
    return out;
}

}  // namespace qm::agent_runtime
