/*
 * Turns the engine's output into typed events and turns run results back into short texts and
 * codes. A line becomes at most one event: a message lacking a field that identifies it is
 * dropped, while weaker fields fall back to defaults. Reported file paths go through a separate
 * check that also reads the file system; the other functions work on their arguments alone. The
 * summary reads the collected events, and the exit helpers and the budget calculation stand on
 * their own. No state is kept between calls, so order matters only inside each function.
 */
#include "enforcement/enforcement_lookup/engine_protocol.h"

#include <system_error>

#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::enforcement_lookup {

namespace {

// Negative, fractional, textual and missing values all become 0, so a malformed counter never
// rejects its message.
std::uint64_t unsigned_or_zero(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    if (it == obj.end()) return 0;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // Reached only for integers stored as signed; the sign test keeps -1 from turning into a huge
    // unsigned count.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return 0;
}

// Only a JSON true counts: 1 and "true" read as false.
bool bool_or_false(const Json& obj, const char* key) {
    const auto it = obj.find(key);
    return it != obj.end() && it->is_boolean() && it->get<bool>();
}

// Scalars get a type wrapper, so the number 1 prints as Number(1) and the text "1" as a quoted
// String(...). Arrays and objects are printed as plain JSON text.
std::string value_debug(const Json& v) {
    if (v.is_null()) return "Null";
    if (v.is_boolean()) return std::string("Bool(") + (v.get<bool>() ? "true" : "false") + ")";
    if (v.is_number()) return "Number(" + core::to_json_text(v) + ")";
    if (v.is_string()) return "String(" + core::debug_quoted(v.get_ref<const std::string&>()) + ")";
    return core::to_json_text(v);
}

}  // namespace

std::optional<EngineEvent> decode_engine_message(std::string_view line) {
    auto parsed = core::parse_json(core::trim_unicode_whitespace(line));
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& m = *parsed;
    const auto type = m.find("type");
    if (type == m.end() || !type->is_string()) return std::nullopt;
    const std::string& t = type->get_ref<const std::string&>();
    if (t == "progress") {
        auto ref = core::json_trimmed_text_member(m, "ref"), page = core::json_trimmed_text_member(m, "page");
        // A blank ref or page counts as missing. Without both, the event could not be matched to a
        // person and category, so the whole message is dropped.
        if (!ref || !page) return std::nullopt;
        EngineProgress p{*ref, *page, core::json_trimmed_text_member(m, "stage").value_or("query"), std::nullopt};
        const auto d = m.find("humanDeadlineMs");
        // A fractional or textual deadline is ignored and the progress event is still delivered.
        if (d != m.end() && d->is_number_integer()) {
            if (d->is_number_unsigned()) {
                const auto u = d->get<std::uint64_t>();
                // A value above INT64_MAX would change its sign in the cast, so the deadline stays
                // unset.
                if (u <= static_cast<std::uint64_t>(INT64_MAX)) p.human_deadline_ms = static_cast<std::int64_t>(u);
            } else {
                p.human_deadline_ms = d->get<std::int64_t>();
            }
        }
        return p;
    }
    if (t == "page") {
        auto ref = core::json_trimmed_text_member(m, "ref"), page = core::json_trimmed_text_member(m, "page");
        if (!ref || !page) return std::nullopt;
        // A page message without a status is recorded as "site-error", so silence is not taken for
        // success.
        EnginePageResult r{*ref,
                           *page,
                           core::json_trimmed_text_member(m, "status").value_or("site-error"),
                           unsigned_or_zero(m, "total"),
                           bool_or_false(m, "truncated"),
                           {}};
        const auto rows = m.find("rows");
        // Entries that are not objects are skipped. The total comes from the message and is not
        // counted here, so it can differ from the number of rows.
        if (rows != m.end() && rows->is_array())
            for (const Json& row : *rows)
                if (row.is_object())
                    r.rows.push_back(LookupRow{core::json_trimmed_text_member(row, "caseNo"),
                                               core::json_trimmed_text_member(row, "filedAt"),
                                               core::json_trimmed_text_member(row, "court")});
        return r;
    }
    if (t == "file") {
        auto ref = core::json_trimmed_text_member(m, "ref"), page = core::json_trimmed_text_member(m, "page"),
             path = core::json_trimmed_text_member(m, "path");
        if (!ref || !page || !path) return std::nullopt;
        return EngineFileReport{*ref, *page, core::json_trimmed_text_member(m, "caseNo"), *path};
    }
    if (t == "stats") {
        EngineStats s;
        s.need_human = unsigned_or_zero(m, "need_human");
        s.word_switches = unsigned_or_zero(m, "word_switches");
        s.auto_passed = unsigned_or_zero(m, "auto_passed");
        s.relaunched_headful = bool_or_false(m, "relaunched_headful");
        const auto types = m.find("captcha_types");
        if (types != m.end() && types->is_object()) {
            // The sorted map gives the summary a stable key order. The field stays unset when the
            // member is absent or not an object.
            std::map<std::string, Json> map;
            for (const auto& [k, v] : types->items()) map[k] = v;
            s.captcha_types = std::move(map);
        }
        return s;
    }
    if (t == "done") return EngineDone{};
    // An unknown type is treated like a line that is no message, so the caller sees no difference.
    return std::nullopt;
}

// The checks on the text come before the first file system access, and the first failure decides
// the code. A bad extension on an absent file is therefore reported as the extension.
std::expected<std::filesystem::path, std::string> resolve_engine_file(const std::filesystem::path& work_folder,
                                                                      std::string_view relative) {
    namespace fs = std::filesystem;
    const std::string_view rel = core::trim_unicode_whitespace(relative);
    if (rel.empty()) return std::unexpected(std::string("engine_path_empty"));
    const fs::path p{std::string(rel)};
    // The test on the first character also covers platforms where a leading slash alone does not
    // make a path absolute.
    if (p.is_absolute() || rel.front() == '/') return std::unexpected(std::string("engine_path_absolute"));
    if (rel.find('\\') != std::string_view::npos) return std::unexpected(std::string("engine_path_backslash"));
    for (const fs::path& part : p) {
        const std::string s = part.string();
        // Parts are compared before any normalising, so "p1/../p1/a.pdf" is refused although it
        // stays inside the folder. A trailing slash yields an empty last part and is refused too.
        if (s.empty() || s == "." || s == ".." || s == "/" || part.has_root_name())
            return std::unexpected(std::string("engine_path_traversal"));
    }
    // Lowered for the comparison only; the returned path keeps the spelling that was reported.
    const std::string ext = core::ascii_lower(p.extension().string());
    if (ext != ".pdf" && ext != ".png") return std::unexpected(std::string("engine_path_extension_rejected"));
    const fs::path joined = work_folder / p;
    std::error_code ec;
    // Does not follow a link at the end of the path, so a link to a regular PDF fails the regular
    // file test below.
    const fs::file_status st = fs::symlink_status(joined, ec);
    if (ec || !fs::exists(st)) return std::unexpected(std::string("engine_file_missing"));
    if (!fs::is_regular_file(st)) return std::unexpected(std::string("engine_path_not_a_regular_file"));
    const auto size = fs::file_size(joined, ec);
    if (ec) return std::unexpected(std::string("engine_file_missing"));
    // The limit is inclusive: 20971520 bytes pass, one more is refused.
    if (size > 20u * 1024 * 1024) return std::unexpected(std::string("engine_file_too_large"));
    return joined;
}

// Later statistics replace earlier ones and nothing is summed. The pointer refers into the
// caller's vector, which does not change here.
std::string engine_stats_summary(const std::vector<EngineEvent>& events) {
    const EngineStats* last = nullptr;
    for (const EngineEvent& e : events)
        if (const auto* s = std::get_if<EngineStats>(&e)) last = s;
    if (!last) return "none";
    std::string types = "{";
    // An absent map and an empty one both print as "{}".
    if (last->captcha_types) {
        bool first = true;
        for (const auto& [k, v] : *last->captcha_types) {
            if (!first) types += ", ";
            first = false;
            types += core::debug_quoted(k) + ": " + value_debug(v);
        }
    }
    types += "}";
    return "need_human=" + std::to_string(last->need_human) +
           " relaunched_headful=" + (last->relaunched_headful ? "true" : "false") +
           " word_switches=" + std::to_string(last->word_switches) + " captcha_types=" + types +
           " auto_passed=" + std::to_string(last->auto_passed);
}

std::string engine_exit_debug(const EngineExit& exit) {
    switch (exit.kind) {
        case EngineExit::Kind::Code: return "Code(" + std::to_string(exit.code) + ")";
        case EngineExit::Kind::TimedOut: return "TimedOut";
        case EngineExit::Kind::Cancelled: return "Cancelled";
        case EngineExit::Kind::SpawnFailed: return "SpawnFailed(" + core::debug_quoted(exit.text) + ")";
    }
    return "Code(0)";
}

std::string_view engine_outcome_status_code(const EngineExit& exit) {
    switch (exit.kind) {
        // Exit code 0 means the engine ended normally, so a page it left out was simply not run;
        // code 3 stands for a missing browser.
        case EngineExit::Kind::Code: return exit.code == 0 ? "not-run" : exit.code == 3 ? "browser_missing" : "site-error";
        case EngineExit::Kind::TimedOut: return "page-timeout";
        case EngineExit::Kind::Cancelled: return "cancelled";
        case EngineExit::Kind::SpawnFailed: return "site-error";
    }
    return "site-error";
}

// Three people in three categories make 9 pages: 9 * 180 + 60 = 1680 is capped to 840, each page
// gets 780 / 9 = 86 seconds, and the human wait is 56.
LookupBudget compute_lookup_budget(std::uint64_t runnable_count, std::uint64_t category_count) {
    std::uint64_t pages = 0, budget = 840;
    // On overflow the stored product has wrapped, so the else branch replaces it with the maximum.
    // An overflow in the scaling below keeps the cap of 840.
    if (!__builtin_mul_overflow(runnable_count, category_count, &pages)) {
        std::uint64_t scaled = 0, total = 0;
        if (!__builtin_mul_overflow(pages, std::uint64_t{180}, &scaled) &&
            !__builtin_add_overflow(scaled, std::uint64_t{60}, &total))
            budget = std::min<std::uint64_t>(total, 840);
    } else {
        pages = UINT64_MAX;
    }
    // The budget is at least 60 here, so the subtraction cannot wrap. The maximum with 1 avoids
    // dividing by zero when there are no pages.
    const std::uint64_t per_page = (budget - 60) / std::max<std::uint64_t>(pages, 1);
    std::uint64_t page_budget = per_page;
    if (page_budget < 21) page_budget = 20;
    if (page_budget > 180) page_budget = 180;
    // The comparison comes first because the values are unsigned: 20 - 30 would wrap. Results
    // below 6 become 5.
    std::uint64_t human = page_budget >= 30 ? page_budget - 30 : 0;
    if (human < 6) human = 5;
    return {budget, page_budget, human};
}

}  // namespace qm::enforcement_lookup
