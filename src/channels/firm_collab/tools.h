// The six agent tools of in-firm collaboration. The reading tools answer
// the model with texts that mark colleagues' words as untrusted; the
// sending tools only queue items for the lawyer's confirmation.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "channels/firm_collab/binding.h"
#include "channels/firm_collab/files.h"
#include "channels/firm_collab/messages.h"

namespace qm::firm_collab {

inline constexpr const char* kFirmCollabToolNames[] = {"firm_collab_inbox", "firm_collab_status",
                                                       "firm_collab_history", "firm_collab_pull",
                                                       "firm_collab_send", "firm_collab_push_revision"};

extern const std::string_view kUntrustedMessagePreface;
extern const std::string_view kCollabFileRules;
extern const std::string_view kPendingQueuedNotice;

struct FirmToolContext {
    std::string session_id;
    std::optional<std::string> case_id;
    std::string data_space_id;
    std::filesystem::path work_folder;
};

// The stored case of an agent session, as the session store keeps it.
struct FirmToolSession {
    std::optional<std::string> case_id;
    bool archived = false;
};
// How the tools find a session (the host that runs the sessions sets it;
// without it no session counts as known).
void set_firm_collab_session_lookup(std::function<std::optional<FirmToolSession>(std::string_view)> lookup);

// The text for the model, or the coded error.
Result<std::string> run_firm_collab_tool(std::string_view tool, const Json& arguments, const FirmToolContext& context);

// Texts of the reading tools.
std::string format_collab_time(std::string_view text);
std::string truncate_to_chars(std::string_view text, std::size_t max);
std::string quote_note_lines(std::string_view text);
std::string render_inbox_for_agent(const Json& reply, std::int64_t project_id);
std::string render_history_for_agent(const Json& reply);

// Parts of the checks, for their own tests.
bool is_temporary_file_name(std::string_view name);
Result<std::vector<FirmUser>> resolve_recipients(const std::vector<FirmMember>& members, std::string_view owner,
                                                 const Json& to);

}  // namespace qm::firm_collab
