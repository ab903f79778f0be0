/*
 * Binds four async commands to the law source and the local case store. The two law commands read
 * their arguments, then do their work inside with_source, which owns the open and close of the
 * source. The two case commands check the number, resolve the knowledge base layout and work from
 * its root without a law source. Bad arguments leave early through QM_TRY, before anything is
 * opened.
 */
#include "tools/law_db_tools/commands.h"

#include "foundation/base/diagnostic_log.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "tools/law_db_tools/law_quick.h"
#include "tools/law_db_tools/local_cases.h"
#include "law/law_source/source.h"
#include "law/local_kb/layout.h"

namespace qm::law_db_tools {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;

namespace {

// Opens the chosen source, runs `work` and closes the source before the
// answer; a failure after the open is logged under `log_prefix`.
template <class F>
CommandAnswer with_source(std::string_view log_prefix, F&& work) {
    // An open failure goes back to the caller without a log line; log_prefix is used just for
    // failures of `work`.
    auto source = law_source::open_configured_law_source();
    if (!source) return CommandError(source.error());
    std::expected<Json, LawDbError> answer = work(*source);
    law_source::close_law_source(std::move(*source));
    if (!answer) {
        const std::string text = answer.error().message();
        base::append_diagnostic_log_line(std::string(log_prefix) + text);
        return CommandError(text);
    }
    return std::move(*answer);
}

// The length test runs first, so is_case_number sees at most 200 scalars.
bool valid_case_no(std::string_view text) {
    return core::count_scalars(text) <= 200 && citation_receipts::is_case_number(text);
}

}  // namespace

void register_law_db_tools_commands(commands::CommandTable& table) {
    table.add_async("search_v5_law_quick", [](CommandCall& call) -> CommandAnswer {
        const auto query = QM_TRY(call.arg<std::string>("query"));
        const auto filters_json = QM_TRY(call.opt_arg<Json>("filters"));
        // A null pointer stands for "no filters given".
        auto filters = read_quick_filters(filters_json ? &*filters_json : nullptr);
        if (!filters) return CommandError(filters.error());
        return with_source("[law-quick] 直查失败：",
                           [&](law_source::LawSource& source) { return quick_law_lookup(source, query, *filters); });
    });

    table.add_async("get_v5_law_article_view", [](CommandCall& call) -> CommandAnswer {
        const auto identity_json = QM_TRY(call.arg<Json>("identity"));
        const auto step = QM_TRY(call.opt_arg<std::string>("step"));
        // Absent name parts become empty strings, while effective_date stays optional so that "no
        // date" remains distinct.
        law_db::LawArticleIdentityInput identity;
        identity.law_name = core::json_text_member(identity_json, "law_name").value_or("");
        identity.article_number = core::json_text_member(identity_json, "article_number").value_or("");
        identity.article_suffix = core::json_text_member(identity_json, "article_suffix").value_or("");
        identity.effective_date = core::json_text_member(identity_json, "effective_date");
        return with_source("[law-quick] 取条文视图失败：", [&](law_source::LawSource& source) {
            return law_article_view(source, identity, step);
        });
    });

    table.add_async("find_local_cases_v5", [](CommandCall& call) -> CommandAnswer {
        const auto numbers = QM_TRY(call.arg<std::vector<std::string>>("caseNos"));
        std::vector<std::pair<std::string, std::string>> asked;
        // The cap of 64 counts input positions, not accepted numbers: an invalid entry among the
        // first 64 still uses up its place.
        for (std::size_t i = 0; i < numbers.size() && i < 64; ++i)
            if (valid_case_no(numbers[i])) asked.emplace_back(numbers[i], citation_receipts::normalize_case_number(numbers[i]));
        if (asked.empty()) return Json::array();
        auto layout = local_kb::resolve_configured_kb_layout();
        // For a list lookup an unconfigured knowledge base means no matches, so the caller gets an
        // empty array; read_local_case_v5 reports the same state as an error.
        if (!layout) {
            base::append_diagnostic_log_line("[local-case-lookup] find kb=unconfigured");
            return Json::array();
        }
        return Json(find_local_cases(layout->root, asked));
    });

    table.add_async("read_local_case_v5", [](CommandCall& call) -> CommandAnswer {
        const auto number = QM_TRY(call.arg<std::string>("caseNo"));
        if (!valid_case_no(number)) {
            base::append_diagnostic_log_line("[local-case-lookup] read invalid_case_no");
            return CommandError("案号无法识别");
        }
        auto layout = local_kb::resolve_configured_kb_layout();
        if (!layout) {
            base::append_diagnostic_log_line("[local-case-lookup] read kb=unconfigured");
            return CommandError("本机知识库未配置");
        }
        // The normalized number comes first here and the number as typed second, the reverse of
        // the pairs built for find_local_cases.
        return read_local_case(layout->root, citation_receipts::normalize_case_number(number), number);
    });
}

}  // namespace qm::law_db_tools
