/*
 * Puts the assistant-memory operations behind named commands. A handler decodes its arguments,
 * fetches the database from the call's state under the key "database", calls the matching memory
 * or candidate function and turns the result into a CommandAnswer. The JsonRecord specialisations
 * map the input structs to JSON keys and stand ahead of the handlers that decode them. The
 * handlers capture nothing, so what they work on comes from the call itself.
 */
#include "models/assistant_memory/commands.h"

#include "models/assistant_memory/candidates.h"
#include "models/assistant_memory/memory_store.h"
#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

// The strings are the keys a caller must send, so case_id travels as caseId. An explicit
// specialisation has to be declared before the first use that would instantiate it, so this must
// stay above the handler that calls call.arg on the type.
template <>
struct qm::core::JsonRecord<qm::assistant_memory::CreateAssistantMemoryInput> {
    using T = qm::assistant_memory::CreateAssistantMemoryInput;
    static constexpr std::string_view name = "CreateAssistantMemoryInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::content>("content"),
        json_field<&T::category>("category"),
        json_field<&T::scope>("scope"),
        json_field<&T::case_id>("caseId"),
    };
};
// Unlike the create input, this one names an existing memory by id and has no scope or caseId key.
template <>
struct qm::core::JsonRecord<qm::assistant_memory::UpdateAssistantMemoryInput> {
    using T = qm::assistant_memory::UpdateAssistantMemoryInput;
    static constexpr std::string_view name = "UpdateAssistantMemoryInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::content>("content"),
        json_field<&T::category>("category"),
        json_field<&T::status>("status"),
        json_field<&T::make_global>("makeGlobal"),
    };
};
// The three applies-to keys fill three separate members, so a caller must pick the right one; they
// are not alternative spellings of one value.
template <>
struct qm::core::JsonRecord<qm::assistant_memory::ResolveAssistantMemoryCandidateInput> {
    using T = qm::assistant_memory::ResolveAssistantMemoryCandidateInput;
    static constexpr std::string_view name = "ResolveAssistantMemoryCandidateInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::id>("id"),
        json_field<&T::action>("action"),
        json_field<&T::content>("content"),
        json_field<&T::category>("category"),
        json_field<&T::applies_to>("appliesTo"),
        json_field<&T::old_applies_to>("oldAppliesTo"),
        json_field<&T::new_applies_to>("newAppliesTo"),
    };
};

namespace qm::assistant_memory {

using commands::CommandAnswer;
using commands::CommandCall;
using core::Json;

namespace {

// Taken by value so that the error or the Json can be moved out. The failure test must come first,
// since a result without a value may not be dereferenced.
CommandAnswer json_answer(MemoryResult<Json> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(std::move(*result));
}
// As json_answer, but the memory goes through memory_json, so create, update and restore answer
// with the same shape.
CommandAnswer memory_answer(MemoryResult<AssistantMemory> result) {
    if (!result) return CommandAnswer::failure(std::move(result.error()));
    return CommandAnswer(memory_json(*result));
}

}  // namespace

void register_assistant_memory_commands(commands::CommandTable& table) {
    table.add_async("list_assistant_memories", [](CommandCall& call) -> CommandAnswer {
        // Both filters are optional arguments and are handed on as they came; the listing function
        // decides what a missing one means.
        const auto scope = QM_TRY(call.opt_arg<std::string>("scope"));
        const auto case_id = QM_TRY(call.opt_arg<std::string>("caseId"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return json_answer(list_assistant_memories(*database, scope, case_id));
    });
    table.add_async("create_assistant_memory_entry", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<CreateAssistantMemoryInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return memory_answer(create_assistant_memory_entry(*database, input));
    });
    table.add_async("update_assistant_memory", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<UpdateAssistantMemoryInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return memory_answer(update_assistant_memory(*database, input));
    });
    table.add_async("delete_assistant_memory", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("id"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto done = delete_assistant_memory(*database, id);
        // Success carries no value to send, so neither answer helper fits: the error is moved out
        // by hand and success answers null.
        if (!done) return CommandAnswer::failure(std::move(done.error()));
        return CommandAnswer::null();
    });
    table.add_async("restore_assistant_memory", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("id"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Restore answers with the memory itself, unlike delete, so the caller needs no second
        // request to show it.
        return memory_answer(restore_assistant_memory(*database, id));
    });
    table.add_async("list_assistant_memory_candidates", [](CommandCall& call) -> CommandAnswer {
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return json_answer(list_assistant_memory_candidates(*database));
    });
    table.add_async("resolve_assistant_memory_candidate", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<ResolveAssistantMemoryCandidateInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return json_answer(resolve_assistant_memory_candidate(*database, input));
    });
    table.add_async("claim_assistant_memory_candidate_reminder", [](CommandCall& call) -> CommandAnswer {
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The clock is read inside the handler, at each call, and not at registration, so a
        // process that runs past midnight passes the new local date.
        auto claim = claim_assistant_memory_candidate_reminder(*database,
                                                               local_reminder_date(std::chrono::system_clock::now()));
        if (!claim) return CommandAnswer::failure(std::move(claim.error()));
        // The claim is a plain struct, so its JSON is built here; show and pendingCount are the
        // keys the caller reads.
        Json j = Json::object();
        j["show"] = claim->show;
        j["pendingCount"] = claim->pending_count;
        return CommandAnswer(std::move(j));
    });
}

}  // namespace qm::assistant_memory
