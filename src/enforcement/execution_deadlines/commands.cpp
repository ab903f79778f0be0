/*
 * Adds the async command complete_execution_deadline_v5 to the command table. Its handler decodes
 * the input argument into typed fields, fetches the database and passes both on with the current
 * time. Malformed input is answered before the database is requested, and success answers null.
 */
#include "enforcement/execution_deadlines/commands.h"

#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "enforcement/execution_deadlines/execution_deadlines.h"

namespace qm::execution_deadlines {

namespace {

// A clock placed in the managed state takes precedence over the system clock, so the time can be
// controlled from outside.
const core::Clock& clock_of(commands::CommandCall& call) {
    if (const core::Clock* c = call.managed_state().get<core::Clock>()) return *c;
    return core::system_clock_instance();
}

// The deadline's identity as the feed listed it: an object, or the six
// values as an array in the same order.
std::expected<CompleteExecutionDeadlineInput, std::string> decode_deadline_input(const core::Json& raw) {
    constexpr std::string_view kName = "complete_execution_deadline_v5";
    auto bad = [&](std::string reason) { return std::unexpected(commands::invalid_args_text("input", kName, reason)); };
    static constexpr const char* kKeys[] = {"caseFileId", "feedId", "sourceKind", "sourceRef", "dueOn",
                                            "sourceDocumentVersion"};
    core::Json v = raw;
    // The array form is rewritten as an object, so both forms go through the same field checks
    // below.
    if (raw.is_array()) {
        if (raw.size() != 6) return bad("invalid length " + std::to_string(raw.size()) + ", expected struct input with 6 elements");
        v = core::Json::object();
        for (size_t i = 0; i < 6; ++i) v[kKeys[i]] = raw[i];
    }
    if (!v.is_object()) return bad("invalid type: " + core::describe_json_value(v) + ", expected struct input");
    CompleteExecutionDeadlineInput in;
    // Must stay in the order of the first five kKeys, since the loop pairs the two by index.
    std::string* texts[] = {&in.case_file_id, &in.feed_id, &in.source_kind, &in.source_ref, &in.due_on};
    for (size_t i = 0; i < 5; ++i) {
        const auto it = v.find(kKeys[i]);
        if (it == v.end()) return bad("missing field `" + std::string(kKeys[i]) + "`");
        if (!it->is_string()) return bad("invalid type: " + core::describe_json_value(*it) + ", expected a string");
        *texts[i] = it->get<std::string>();
    }
    // The version is optional: absent and null both leave the field at its default. An array must
    // still hold six elements, with null in last place.
    if (const auto it = v.find("sourceDocumentVersion"); it != v.end() && !it->is_null()) {
        if (!it->is_number_integer()) return bad("invalid type: " + core::describe_json_value(*it) + ", expected i64");
        in.source_document_version = it->get<int64_t>();
    }
    return in;
}

}  // namespace

void register_execution_deadlines_commands(commands::CommandTable& table) {
    table.add_async("complete_execution_deadline_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const core::Json raw = QM_TRY(call.arg<core::Json>("input"));
        auto input = decode_deadline_input(raw);
        if (!input) return commands::CommandAnswer::failure(input.error());
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto done = complete_execution_deadline(*database, *input, clock_of(call).now());
        if (!done) return commands::CommandAnswer::failure(done.error());
        return commands::CommandAnswer::null();
    });
}

}  // namespace qm::execution_deadlines
