/*
 * Runs the sticky-note commands through a command table, as a caller would, against a test
 * business database and a temporary notes folder. The fixture registers no application handle, so
 * tests first see the refusals given without a desktop and then add a recording handle to see the
 * events. A separate test checks that the hub-based handle delivers its events through the
 * process-wide hub.
 */
#include "case/sticky_notes/commands.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/commands/command_catalogue.h"
#include "foundation/commands/event_hub.h"
#include "case/sticky_notes/sticky_note_commands.h"

namespace qm::sticky_notes {

using commands::CatalogueCheck;
using commands::check_against_catalogue;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandMode;
using commands::CommandEntry;
using commands::CommandTable;
using commands::call_command;
using commands::event_hub;
using core::Json;

namespace {

namespace sn = qm::sticky_notes;

// Stands in for the desktop and records event names in order; payloads are dropped.
class NoteWindows final : public sn::StickyNoteApp {
public:
    std::vector<std::string> events;
    // Both windows count as open, so update events are not suppressed, opening re-targets the note
    // window instead of creating one, and an insert finds its destination.
    bool window_exists(std::string_view label) override { return label == "sticky-note" || label == "main"; }
    void bring_forward(std::string_view) override {}
    void set_title(std::string_view, std::string_view) override {}
    std::optional<std::string> window_url(std::string_view) override { return std::nullopt; }
    std::expected<void, std::string> create_window(const sn::StickyNoteWindowOptions&) override { return {}; }
    std::expected<void, std::string> emit(std::string_view event, const Json&) override {
        events.emplace_back(event);
        return {};
    }
};

// Leaves out the application handle, the one-shot runner and the case context, so a test that
// needs one must register it itself.
class StickyNoteWiring : public ::testing::Test {
protected:
    StickyNoteWiring() : table_(&queue()) {
        register_sticky_notes_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(db::testing::shared_business_database()));
        base::V5Paths paths;
        // The constructor does not create this subfolder; dir_ is declared before the other
        // members and is ready by the time the body runs.
        paths.notes_dir = dir_.path() / "notes";
        state_.manage(std::make_shared<base::V5Paths>(paths));
    }
    // One queue serves the whole process, so it outlives the table of each test that points to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Returns the error text of a call expected to fail. If the call succeeds, the expectation
    // records it and the empty string returned makes the caller's comparison fail too, without
    // dereferencing a null error.
    std::string refusal(std::string name, Json args) {
        // The name is copied here, not moved, because the failure message below still prints it.
        const CommandAnswer a = call(name, std::move(args));
        EXPECT_FALSE(a.ok()) << name << " answered " << a.body();
        return a.error() ? a.error()->text() : "";
    }

    qm::testing::TempDir dir_;
    CommandTable table_;
    ManagedState state_;
};

TEST_F(StickyNoteWiring, RegistersTheCatalogueModes) {
    for (const char* name : {"load_sticky_note", "save_sticky_note", "append_sticky_note", "swap_sticky_note_undo",
                             "open_sticky_note_window", "dispatch_sticky_note_insert", "organize_sticky_note"}) {
        const CommandEntry* entry = table_.find(name);
        // Must be fatal, since the next line dereferences the entry.
        ASSERT_NE(entry, nullptr) << name;
        EXPECT_EQ(entry->mode, CommandMode::Async) << name;
    }
    const CatalogueCheck check = check_against_catalogue(table_);
    EXPECT_TRUE(check.not_in_catalogue.empty());
    EXPECT_TRUE(check.wrong_mode.empty());
}

TEST_F(StickyNoteWiring, GeneralNoteThroughTheTable) {
    // A null caseId counts as absent, so this names the general note.
    const CommandAnswer loaded = call("load_sticky_note", Json{{"caseId", nullptr}});
    ASSERT_TRUE(loaded.ok()) << loaded.body();
    EXPECT_EQ((*loaded.json())["title"], "通用便签");
    const std::string hash = (*loaded.json())["contentHash"];

    const CommandAnswer saved = call("save_sticky_note", Json{{"content", "甲"}, {"baseHash", hash}});
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ((*saved.json())["contentHash"], core::sha256_hex("甲"));
    // Reuses the hash from before 甲 was written. The stored note now hashes to sha256 of 甲, so
    // this save is stale and is refused.
    EXPECT_EQ(refusal("save_sticky_note", Json{{"content", "乙"}, {"baseHash", hash}}), "sticky_note_conflict");
    EXPECT_EQ(refusal("load_sticky_note", Json{{"caseId", "a"}, {"workspaceId", "b"}}), "sticky_note_scope_conflict");
}

// The order matters: the refusals run while no handle is registered and the note is still empty,
// and the append comes after them.
TEST_F(StickyNoteWiring, ArgumentsStateAndTheDesktopHandle) {
    EXPECT_EQ(refusal("save_sticky_note", Json{{"content", "x"}}),
              "invalid args `baseHash` for command `save_sticky_note`: command save_sticky_note missing required key "
              "baseHash");
    // Only the prefix is compared, because the rest is the decoder's own message.
    EXPECT_TRUE(refusal("open_sticky_note_window", Json{{"bounds", Json{{"width", "wide"}}}})
                    .starts_with("invalid args `bounds` for command `open_sticky_note_window`: "));
    EXPECT_EQ(refusal("open_sticky_note_window", Json::object()), sn::kStickyNoteDesktopMissing);
    EXPECT_EQ(refusal("dispatch_sticky_note_insert", Json{{"text", "甲"}}), "sticky_note_main_window_missing");
    // With no runner registered the answer is still about the empty note, so that check comes
    // before the runner is needed.
    EXPECT_EQ(refusal("organize_sticky_note", Json::object()), "sticky_note_empty");

    auto windows = std::make_shared<NoteWindows>();
    // Registered under the interface type, because the handlers look it up as StickyNoteApp and
    // not as NoteWindows.
    state_.manage<sn::StickyNoteApp>(windows);
    ASSERT_TRUE(call("append_sticky_note", Json{{"text", "甲"}, {"sourceLabel", "微信"}}).ok());
    ASSERT_TRUE(call("open_sticky_note_window", Json::object()).ok());
    ASSERT_TRUE(call("dispatch_sticky_note_insert", Json{{"text", "甲"}}).ok());
    // One event per command, in the order of the calls above.
    EXPECT_EQ(windows->events,
              (std::vector<std::string>{"sticky-note-updated", "sticky-note-context", "sticky-note-insert"}));
}

TEST(HubStickyNoteApp, EventsReachEveryPage) {
    class Windows final : public HubStickyNoteApp {
    public:
        // Must be true, or emit_sticky_note_updated returns before it sends anything.
        bool window_exists(std::string_view) override { return true; }
        void bring_forward(std::string_view) override {}
        void set_title(std::string_view, std::string_view) override {}
        std::optional<std::string> window_url(std::string_view) override { return std::nullopt; }
        std::expected<void, std::string> create_window(const sn::StickyNoteWindowOptions&) override { return {}; }
    } windows;
    std::vector<std::string> seen;
    // The hub is shared by the process, so other events are filtered out by name. The callback
    // holds seen by reference and has to be unsubscribed before seen goes away.
    const auto id = event_hub().subscribe([&](const std::string& name, const Json& payload) {
        if (name == "sticky-note-updated") seen.push_back(payload.dump());
    });
    sn::emit_sticky_note_updated(windows, sn::StickyNoteScope::for_case("c1"), "h");
    event_hub().unsubscribe(id);
    // Comparing the dumped text also pins the key order and the explicit null for the id that does
    // not apply.
    EXPECT_EQ(seen, (std::vector<std::string>{R"({"caseId":"c1","workspaceId":null,"contentHash":"h"})"}));
}

}  // namespace
}  // namespace qm::sticky_notes
