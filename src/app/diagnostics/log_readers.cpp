/*
 * Turns the crash log and the diagnostic log into owned strings, and judges single log lines by
 * their leading tags. The two readers that take only a count resolve the log folder and hand over
 * to their path-taking twins, which do the work. Text is split into views that borrow from a local
 * string, so results are copied out before that string goes. For single lines,
 * select_notable_log_line asks normalize_device_sync_log_line first, which strips the stamp and
 * rebuilds the line from word lists instead of passing it through. No state is kept between calls.
 */
#include "app/diagnostics/log_readers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <array>
#include <deque>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/platform/files.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeviceSyncTag = "[device-sync]";
// Stands in for a device-sync line that does not fit the word lists; it carries nothing of that
// line, not even its stamp.
constexpr std::string_view kDeviceSyncUnavailable = "[device-sync] diagnostic=unavailable";

// Lines end at LF; a CR before the LF goes with it; a final line break does
// not make an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into the caller's text, which must outlive them. "a\r\n\nb" gives "a", ""
    // and "b"; empty text gives no lines.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            out.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        start = nl + 1;
    }
    return out;
}

// The whole file as text. Invalid UTF-8 (a line cut by a crash, say) reads
// as U+FFFD rather than costing the reader the whole file.
std::optional<std::string> read_text_file(const fs::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) return std::nullopt;
    if (core::is_valid_utf8(*bytes)) return std::move(*bytes);
    return core::to_valid_utf8_lossy(*bytes);
}

// Each mark must stand at its position and digits everywhere else. A mark past the end of `s` goes
// unnoticed, so the caller must settle the length first, as is_log_stamp does.
bool all_digits_except(std::string_view s, std::initializer_list<std::pair<std::size_t, char>> marks) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        bool is_mark = false;
        for (const auto& [pos, ch] : marks) {
            if (pos == i) {
                if (s[i] != ch) return false;
                is_mark = true;
                break;
            }
        }
        if (!is_mark && (s[i] < '0' || s[i] > '9')) return false;
    }
    return true;
}

// Checks neither range nor digits: all_digits_except must have passed on the same text before.
unsigned number_at(std::string_view s, std::size_t pos, std::size_t len) {
    unsigned v = 0;
    for (std::size_t i = pos; i < pos + len; ++i) v = v * 10 + static_cast<unsigned>(s[i] - '0');
    return v;
}

// HH:MM:SS starting at `pos`; a second of 60 is a leap second.
bool valid_time_at(std::string_view s, std::size_t pos) {
    return number_at(s, pos, 2) <= 23 && number_at(s, pos + 3, 2) <= 59 && number_at(s, pos + 6, 2) <= 60;
}

bool valid_date(unsigned year, unsigned month, unsigned day) {
    static constexpr std::array<unsigned, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // Must come before the lookup below, which indexes kDays by month - 1.
    if (month < 1 || month > 12 || day < 1) return false;
    // 2024 and 2000 are leap years, 2023 and 1900 are not.
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    const unsigned days = (month == 2 && leap) ? 29 : kDays[month - 1];
    return day <= days;
}

// Takes the text between the brackets. Its length picks the one layout to test: 8 for "10:20:30",
// 12 for "10:20:30.123", 23 for "2024-02-29 23:59:59.999". The && order matters, since number_at
// may only run once the digits are checked.
bool is_log_stamp(std::string_view c) {
    switch (c.size()) {
        case 8:
            return all_digits_except(c, {{2, ':'}, {5, ':'}}) && valid_time_at(c, 0);
        case 12:
            return all_digits_except(c, {{2, ':'}, {5, ':'}, {8, '.'}}) && valid_time_at(c, 0);
        case 23:
            return all_digits_except(c, {{4, '-'}, {7, '-'}, {10, ' '}, {13, ':'}, {16, ':'}, {19, '.'}}) &&
                   valid_date(number_at(c, 0, 4), number_at(c, 5, 2), number_at(c, 8, 2)) && valid_time_at(c, 11);
        default:
            return false;
    }
}

// Decodes character by character, so a multi-byte blank separates too; bytes that do not decode
// belong to a token. `start` is npos between tokens, so a run of blanks gives no empty token.
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = std::string_view::npos;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const core::Utf8Step step = core::decode_utf8_at(text, pos);
        const bool ws = step.valid && core::is_unicode_whitespace(step.scalar);
        if (ws) {
            if (start != std::string_view::npos) out.push_back(text.substr(start, pos - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = pos;
        }
        pos += step.length;
    }
    if (start != std::string_view::npos) out.push_back(text.substr(start));
    return out;
}

// The value of `key` among the key=value tokens; nullopt unless exactly one
// token carries the key.
std::optional<std::string_view> unique_value(const std::vector<std::string_view>& tokens, std::string_view key) {
    std::optional<std::string_view> found;
    int seen = 0;
    for (std::string_view t : tokens) {
        const std::size_t eq = t.find('=');
        // Only the first '=' divides, so "a=b=c" has the value "b=c". "category=" does carry the
        // key, with an empty value.
        if (eq == std::string_view::npos || t.substr(0, eq) != key) continue;
        ++seen;
        found = t.substr(eq + 1);
    }
    if (seen != 1) return std::nullopt;
    return found;
}

template <std::size_t N>
bool one_of(std::string_view value, const std::array<std::string_view, N>& words) {
    return std::find(words.begin(), words.end(), value) != words.end();
}

// Keep the stated size equal to the number of words: spare entries would be empty views, and
// one_of would then accept an empty value such as "category=". The same holds for the lists below.
constexpr std::array<std::string_view, 22> kDeviceSyncCategories = {
    "removed",     "keyChanged",    "repairNeeded",
    "busy",        "data",          "vault",         "listen",         "stopped",
    "network",     "payload",       "unknown",       "protocol",       "notPaired",
    "discovery",   "pairingUsed",   "rateLimited",   "pairingAuth",    "ticketInvalid",
    "pairingClosed", "targetMismatch", "identityMismatch", "alreadyConfigured",
};

constexpr std::array<std::string_view, 10> kDeviceSyncActions = {
    "join", "sync", "create", "status", "unknown", "broadcast", "join_manual", "open_pairing", "join_inbound",
    "remove",
};

constexpr std::array<std::string_view, 14> kDeviceSyncStages = {
    "status",          "listen",           "persist",          "unknown",        "operation",
    "discovery",       "active_group",     "runtime_start",    "credential_save", "remote_exchange",
    "local_validation", "credential_lease", "pairing_complete", "credential_cleanup",
};

constexpr std::array<std::string_view, 3> kStartupStatuses = {"duplicate_restore_rejected", "join_failed",
                                                              "degraded"};

// The allowed form of a device-sync body (after its tag), or nullopt.
std::optional<std::string> device_sync_allowed_form(std::string_view rest) {
    const auto tokens = split_whitespace(rest);
    const auto category = unique_value(tokens, "category");
    if (!category) return std::nullopt;

    // A single action token selects the operation form. With none, or a repeated one, the line is
    // tried as an event further down.
    if (const auto action = unique_value(tokens, "action")) {
        const auto stage = unique_value(tokens, "stage");
        const auto outcome = unique_value(tokens, "outcome");
        if (!one_of(*action, kDeviceSyncActions) || !stage || !one_of(*stage, kDeviceSyncStages) || !outcome) {
            return std::nullopt;
        }
        // Outcome has no word list because only these two literals pass. "none" is not a known
        // category, so it gets through only with the announced broadcast.
        const bool failed = *outcome == "failed" && is_known_device_sync_category(*category);
        const bool announced = *outcome == "announced" && *action == "broadcast" && *stage == "runtime_start" &&
                               *category == "none";
        if (!failed && !announced) return std::nullopt;
        // Built anew in a fixed order from checked values, so other tokens drop out: "peer=PC-1
        // category=network outcome=failed stage=listen action=join" loses its peer and starts with
        // the action.
        std::string out = "[device-sync] action=";
        out.append(*action).append(" stage=").append(*stage).append(" outcome=").append(*outcome);
        out.append(" category=").append(*category);
        return out;
    }

    if (tokens.empty() || !is_known_device_sync_category(*category)) return std::nullopt;
    // The event is a bare word and must come first; in "status=degraded startup" the front token
    // is the status, so the line is refused.
    const std::string_view event = tokens.front();
    const auto status = unique_value(tokens, "status");
    if (!status) return std::nullopt;
    const bool ok = (event == "startup" && one_of(*status, kStartupStatuses)) ||
                    (event == "periodic" && *status == "retry");
    if (!ok) return std::nullopt;
    std::string out = "[device-sync] ";
    out.append(event).append(" status=").append(*status).append(" category=").append(*category);
    return out;
}

}  // namespace

std::vector<std::string> read_recent_crash_blocks(std::size_t count) {
    auto dir = base::diagnostic_log_dir();
    if (!dir) return {};
    return read_recent_crash_blocks_from(*dir / std::string(base::kCrashLogFileName), count);
}

std::vector<std::string> read_recent_crash_blocks_from(const fs::path& crash_log, std::size_t count) {
    if (count == 0) return {};
    const auto text = read_text_file(crash_log);
    if (!text) return {};

    // Views into `text`, which therefore has to live until the blocks are joined.
    std::vector<std::vector<std::string_view>> blocks;
    for (std::string_view line : split_lines(*text)) {
        // The first line opens a block whatever it says. That gives text before the first header a
        // block of its own and keeps back() valid.
        if (blocks.empty() || (line.size() > 4 && line.starts_with("==== "))) blocks.emplace_back();
        blocks.back().push_back(line);
    }
    // The comparison keeps the unsigned subtraction from wrapping: 3 blocks with a count of 2
    // start at 1, with a count of 10 at 0.
    const std::size_t first = blocks.size() > count ? blocks.size() - count : 0;

    std::vector<std::string> out;
    out.reserve(blocks.size() - first);
    for (std::size_t i = first; i < blocks.size(); ++i) {
        std::string joined;
        for (std::size_t j = 0; j < blocks[i].size(); ++j) {
            if (j > 0) joined += '\n';
            joined.append(blocks[i][j]);
        }
        out.push_back(base::redact_secrets(core::prefix_scalars(joined, kCrashBlockMaxChars)));
    }
    return out;
}

std::vector<std::string> read_current_log_tail(std::size_t count) {
    auto dir = base::diagnostic_log_dir();
    if (!dir) return {};
    return read_current_log_tail_in(*dir, count);
}

std::vector<std::string> read_current_log_tail_in(const fs::path& log_dir, std::size_t count) {
    if (count == 0) return {};
    const fs::path path = log_dir / std::string(base::kDiagnosticLogFileName);
    // O_NONBLOCK keeps open from waiting for a writer should the path be a FIFO; the fstat check
    // then turns away what is not a regular file.
    platform::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) return {};
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};

    // Read backwards in growing stretches until enough whole lines are in hand,
    // so a log that rotation could not shrink is not read whole.
    std::string tail;
    off_t pos = st.st_size;
    std::size_t stretch = 64 * 1024;
    std::vector<std::string> kept;
    for (;;) {
        // Held at 0 for the last stretch. A 1 MiB file is read as 64, 128, 256 and 512 KiB and
        // then the remaining 64 KiB, unless enough lines turn up sooner.
        const off_t start = pos > static_cast<off_t>(stretch) ? pos - static_cast<off_t>(stretch) : 0;
        std::string chunk(static_cast<std::size_t>(pos - start), '\0');
        std::size_t got = 0;
        while (got < chunk.size()) {
            // A short read goes on from `got`. Zero means the file now ends before the size taken
            // above, as after a truncation, and the result is then empty.
            const ssize_t n = ::pread(fd.get(), chunk.data() + got, chunk.size() - got, start + static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            got += static_cast<std::size_t>(n);
        }
        // Stretches come newest first, so each goes in front, and a line cut at the boundary
        // becomes whole again.
        tail.insert(0, chunk);
        pos = start;
        stretch *= 2;

        std::string_view whole = tail;
        if (pos > 0) {
            // The first line may have begun before what was read.
            const std::size_t nl = whole.find('\n');
            // Starting after an LF also means that decoding never begins inside a character. A
            // line that happened to start right at the boundary is dropped too, but the next
            // stretch brings it back. Without an LF no line is known to be whole yet.
            whole = nl == std::string_view::npos ? std::string_view{} : whole.substr(nl + 1);
        }
        kept.clear();
        const auto lines = split_lines(whole);
        for (auto it = lines.rbegin(); it != lines.rend() && kept.size() < count; ++it) {
            std::string line = core::to_valid_utf8_lossy(*it);
            // Blank lines do not use up the count.
            if (core::trim_unicode_whitespace(line).empty()) continue;
            kept.push_back(std::move(line));
        }
        // At pos 0 the whole file is in hand, so fewer lines than asked for is the answer. An
        // empty file ends here in the first round.
        if (kept.size() >= count || pos == 0) break;
    }
    std::reverse(kept.begin(), kept.end());
    return kept;
}

std::vector<std::string> read_diagnostic_log_lines_in(const fs::path& log_dir) {
    std::string joined;
    const std::string current(base::kDiagnosticLogFileName);
    for (const std::string& name : {current + ".1", current}) {
        auto text = read_text_file(log_dir / name);
        if (!text) continue;
        joined += *text;
        // Without this break the last line of the older file would merge with the first of the
        // newer one.
        if (!joined.ends_with('\n')) joined += '\n';
    }
    std::vector<std::string> out;
    for (std::string_view line : split_lines(joined)) out.emplace_back(line);
    return out;
}

// The result is always a suffix of `line`; normalize_device_sync_log_line relies on that to work
// out the stamp's length. Only the first "] " is tried, so "[startup] step=x" offers "startup", 7
// characters long, and stays whole.
std::string_view strip_log_line_timestamp(std::string_view line) {
    if (!line.starts_with('[')) return line;
    const std::size_t close = line.find("] ", 1);
    if (close == std::string_view::npos) return line;
    if (!is_log_stamp(line.substr(1, close - 1))) return line;
    return line.substr(close + 2);
}

bool is_known_device_sync_category(std::string_view category) { return one_of(category, kDeviceSyncCategories); }

std::optional<std::string> normalize_device_sync_log_line(std::string_view line) {
    const std::string_view trimmed = core::trim_unicode_whitespace(line);
    const std::string_view body = strip_log_line_timestamp(trimmed);
    const std::string_view prefix = trimmed.substr(0, trimmed.size() - body.size());
    if (!body.starts_with(kDeviceSyncTag)) {
        // The tag further in, as in a forwarded line or behind a stamp that is not valid, still
        // makes this a device-sync line, so its text is replaced.
        if (trimmed.find(kDeviceSyncTag) != std::string_view::npos) return std::string(kDeviceSyncUnavailable);
        return std::nullopt;
    }
    auto allowed = device_sync_allowed_form(body.substr(kDeviceSyncTag.size()));
    if (!allowed) return std::string(kDeviceSyncUnavailable);
    return std::string(prefix) + *allowed;
}

std::optional<std::string> select_notable_log_line(std::string_view line) {
    // Must come first: the checks below return the line as written, and a device-sync line that
    // also contains "upload_failed" would pass them unfiltered.
    if (auto device_sync = normalize_device_sync_log_line(line)) return device_sync;
    if (core::trim_unicode_whitespace(line).empty()) return std::nullopt;
    // Used for matching only; what is returned keeps its stamp. The line is not trimmed here, so a
    // blank in front keeps a tag from matching.
    const std::string_view body = strip_log_line_timestamp(line);
    for (std::string_view tag : {"[fatal]", "[run-failure]", "[pi-tool-failure]", "[startup]"}) {
        if (body.starts_with(tag)) return std::string(line);
    }
    if (line.find("upload_failed") != std::string_view::npos) return std::string(line);
    return std::nullopt;
}

bool log_line_mentions_failure(std::string_view line) {
    for (std::string_view word : {"失败", "failed", "error", "reason_code"}) {
        if (line.find(word) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace qm::diagnostics
