/*
 * Exposes the local law database as named asynchronous commands that answer in JSON. Three of them
 * deal with the stored path: one proposes a file, one reports the status of the stored path, and
 * one stores a new path and reports on it. The others read the law texts: they decode their
 * arguments first, then go through one shared helper that opens the configured file, runs a single
 * query and closes it, so no handle is kept between calls. Argument, open and query failures all
 * come back as command errors.
 */
#include "law_db/commands.h"

#include "base/diagnostic_log.h"
#include "base/shell_helpers.h"
#include "core/error.h"
#include "law_db/location.h"
#include "law_db/reader.h"

namespace qm::law_db {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// A non-object, a missing key, a null and a value of another type all give nullopt, so callers
// cannot tell a wrong type from an absent member.
std::optional<std::string> text_member(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Opens the configured file, runs `read` and closes the file before the
// answer; a failure after the open is logged with `log_line`.
template <class F>
CommandAnswer with_law_db(std::string_view log_line, F&& read) {
    auto db = open_configured_law_db();
    // A failed open returns before the logging below, so `log_line` stands only for queries that
    // failed on an opened file.
    if (!db) return CommandError(db.error());
    std::expected<Json, std::string> answer = read(**db);
    // Closing comes before the result is checked, so the success and failure paths both release
    // the file.
    close_law_db(std::move(*db));
    if (!answer) {
        base::append_diagnostic_log_line(std::string(log_line));
        return CommandError(answer.error());
    }
    return std::move(*answer);
}

}  // namespace

void register_law_db_commands(commands::CommandTable& table) {
    table.add_async("detect_v5_law_db", [](CommandCall&) -> CommandAnswer { return detect_law_db(); });

    table.add_async("load_v5_law_db_status", [](CommandCall&) -> CommandAnswer {
        auto path = load_law_db_path_setting();
        if (!path) return CommandError(path.error());
        return law_db_status_json(law_db_status(*path));
    });

    table.add_async("save_v5_law_db_path", [](CommandCall& call) -> CommandAnswer {
        const auto raw = QM_TRY(call.opt_arg<std::string>("path"));
        // The view points into `raw`, which must stay alive until the cleaned path has been made.
        auto cleaned = base::normalize_path_argument(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
        if (!cleaned) return CommandError(cleaned.error().message);
        // Only normalization can refuse a path. One that normalizes but cannot serve is still
        // stored, and the status in the answer says why it is unusable.
        if (auto saved = save_law_db_path_setting(*cleaned); !saved) return CommandError(saved.error());
        return law_db_status_json(law_db_status(*cleaned));
    });

    table.add_async("get_v5_law_outline", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        const auto focus_json = QM_TRY(call.opt_arg<Json>("focus"));
        std::optional<LawOutlineFocus> focus;
        if (focus_json) {
            auto number = text_member(*focus_json, "articleNumber");
            if (!number) {
                // A focus object without a text `articleNumber` is an argument error, while a
                // missing `articleSuffix` just means an empty suffix.
                return CommandError(commands::invalid_args_text("focus", call.command(), "missing field `articleNumber`"));
            }
            focus = LawOutlineFocus{*number, text_member(*focus_json, "articleSuffix").value_or("")};
        }
        // Capturing by reference is fine because the helper runs the lambda before it returns,
        // while the decoded arguments are still in scope.
        return with_law_db("[law-reader] 取全法目录失败",
                           [&](LawDb& db) { return law_outline(db, law_name, effective_date, focus); });
    });

    table.add_async("read_v5_law_articles", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        const auto start = QM_TRY(call.arg<std::uint64_t>("start"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        return with_law_db("[law-reader] 取条文失败",
                           [&](LawDb& db) { return law_article_page(db, law_name, effective_date, start, limit); });
    });

    table.add_async("search_v5_law_within", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        const auto query = QM_TRY(call.arg<std::string>("query"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        return with_law_db("[law-reader] 搜本法失败",
                           [&](LawDb& db) { return law_within_search(db, law_name, effective_date, query, limit); });
    });

    table.add_async("list_v5_law_mentions", [](CommandCall& call) -> CommandAnswer {
        const auto identity_json = QM_TRY(call.arg<Json>("identity"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        LawArticleIdentityInput identity;
        // Unlike the outline's focus, missing text members are not refused here: they reach the
        // query as empty strings. Only the date keeps the difference between absent and given.
        identity.law_name = text_member(identity_json, "law_name").value_or("");
        identity.article_number = text_member(identity_json, "article_number").value_or("");
        identity.article_suffix = text_member(identity_json, "article_suffix").value_or("");
        identity.effective_date = text_member(identity_json, "effective_date");
        return with_law_db("[law-reader] 取提到本条的失败", [&](LawDb& db) { return law_mentions(db, identity, limit); });
    });
}

}  // namespace qm::law_db
