/*
 * Registers the async commands that choose, check and report on the law source, and those that
 * read laws through it. The reading commands parse their arguments first and then share one helper
 * that opens the configured source, runs the query, closes the source and turns a failure into a
 * command error. The status commands need a credential broker instead, taken from the managed
 * state or opened on the spot. The bridge gives the token commands the same status and a way to
 * drop cached NAS state.
 */
#include "law/law_source/commands.h"

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/json_member.h"
#include "foundation/credentials/credential_broker.h"
#include "law/law_db/reader.h"
#include "law/law_source/config.h"
#include "law/law_source/nas_check.h"
#include "law/law_source/outcomes.h"
#include "law/law_source/source.h"

namespace qm::law_source {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using core::Json;
namespace cr = qm::credentials;

namespace {

// Prefers the broker in the call's managed state and returns a copy of it; only without one is a
// new broker opened. The cause of a failed open is not passed on: the log gets a fixed line and
// the caller a fixed message.
std::expected<cr::CredentialBroker, std::string> broker_for(const CommandCall& call) {
    if (auto* managed = call.managed_state().get<cr::CredentialBroker>()) return *managed;
    auto opened = cr::open_credential_broker();
    if (!opened) {
        base::append_diagnostic_log_line("[law-source] nas token metadata unavailable");
        return std::unexpected(std::string("本机凭据库暂时打不开"));
    }
    return std::move(*opened);
}

// Opens the chosen source, runs `read` over it and closes the source
// before the answer; a failure after the open is logged with `log_line`.
template <class F>
CommandAnswer with_law_source(std::string_view log_line, F&& read) {
    auto source = open_configured_law_source();
    if (!source) return CommandError(source.error());
    std::expected<Json, std::string> answer;
    {
        LawSourceReader reader(*source);
        answer = read(reader);
    }
    // Closing comes before the answer is examined, so a failed read closes the source as well.
    close_law_source(std::move(*source));
    if (!answer) {
        base::append_diagnostic_log_line(std::string(log_line));
        return CommandError(answer.error());
    }
    return std::move(*answer);
}

}  // namespace

// Both tables have to go: a leftover failure record could keep refusing requests during the
// cool-down, and a cached handshake could keep answering opens with the earlier client.
void LawSourceStatusBridge::reset_law_source_caches() {
    clear_all_nas_failures();
    clear_nas_handshake_cache();
}

cr::ServiceResult LawSourceStatusBridge::load_law_source_status(const cr::CredentialBroker& broker) {
    return law_source_status(broker);
}

void register_law_source_commands(commands::CommandTable& table) {
    table.add_async("save_v5_law_source", [](CommandCall& call) -> CommandAnswer {
        const auto source = QM_TRY(call.arg<std::string>("source"));
        const auto nas_url = QM_TRY(call.opt_arg<std::string>("nasUrl"));
        // The choice is saved before the broker and the status are asked for, so an error from
        // either of those reaches the caller with the new choice already stored.
        if (auto saved = save_law_source(source, nas_url); !saved) return CommandError(saved.error());
        auto broker = broker_for(call);
        if (!broker) return CommandError(broker.error());
        auto status = law_source_status(*broker);
        if (!status) return CommandError(status.error());
        return std::move(*status);
    });

    table.add_async("check_v5_law_nas", [](CommandCall& call) -> CommandAnswer {
        const auto nas_url = QM_TRY(call.opt_arg<std::string>("nasUrl"));
        // The address is optional and passed on as it came; this command itself saves nothing.
        auto report = check_law_nas(nas_url);
        if (!report) return CommandError(report.error());
        return std::move(*report);
    });

    table.add_async("load_v5_law_source_status", [](CommandCall& call) -> CommandAnswer {
        auto broker = broker_for(call);
        if (!broker) return CommandError(broker.error());
        auto status = law_source_status(*broker);
        if (!status) return CommandError(status.error());
        return std::move(*status);
    });

    table.add_async("get_v5_law_outline", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        const auto focus_json = QM_TRY(call.opt_arg<Json>("focus"));
        std::optional<law_db::LawOutlineFocus> focus;
        // No focus at all is fine, but a focus without articleNumber is refused as an invalid
        // argument before the source is opened. A missing articleSuffix becomes an empty string.
        if (focus_json) {
            auto number = core::json_text_member(*focus_json, "articleNumber");
            if (!number) {
                return CommandError(commands::invalid_args_text("focus", call.command(), "missing field `articleNumber`"));
            }
            focus = law_db::LawOutlineFocus{*number, core::json_text_member(*focus_json, "articleSuffix").value_or("")};
        }
        return with_law_source("[law-reader] 取全法目录失败", [&](LawSourceReader& reader) {
            return law_db::law_outline(reader, law_name, effective_date, focus);
        });
    });

    table.add_async("read_v5_law_articles", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        // `start` is required and unsigned, while `limit` may be absent; the page query receives
        // it as an optional and has to settle the size.
        const auto start = QM_TRY(call.arg<std::uint64_t>("start"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        return with_law_source("[law-reader] 取条文失败", [&](LawSourceReader& reader) {
            return law_db::law_article_page(reader, law_name, effective_date, start, limit);
        });
    });

    table.add_async("search_v5_law_within", [](CommandCall& call) -> CommandAnswer {
        const auto law_name = QM_TRY(call.arg<std::string>("lawName"));
        const auto effective_date = QM_TRY(call.opt_arg<std::string>("effectiveDate"));
        const auto query = QM_TRY(call.arg<std::string>("query"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        // The lambda captures by reference, which holds because with_law_source runs it before
        // returning.
        return with_law_source("[law-reader] 搜本法失败", [&](LawSourceReader& reader) {
            return law_db::law_within_search(reader, law_name, effective_date, query, limit);
        });
    });

    table.add_async("list_v5_law_mentions", [](CommandCall& call) -> CommandAnswer {
        const auto identity_json = QM_TRY(call.arg<Json>("identity"));
        const auto limit = QM_TRY(call.opt_arg<std::uint64_t>("limit"));
        law_db::LawArticleIdentityInput identity;
        // These members use snake_case, unlike the camelCase command arguments. A missing name,
        // number or suffix becomes an empty string and is left to the query to judge, while a
        // missing date stays absent, which differs from an empty one.
        identity.law_name = core::json_text_member(identity_json, "law_name").value_or("");
        identity.article_number = core::json_text_member(identity_json, "article_number").value_or("");
        identity.article_suffix = core::json_text_member(identity_json, "article_suffix").value_or("");
        identity.effective_date = core::json_text_member(identity_json, "effective_date");
        return with_law_source("[law-reader] 取提到本条的失败",
                               [&](LawSourceReader& reader) { return law_db::law_mentions(reader, identity, limit); });
    });
}

}  // namespace qm::law_source
