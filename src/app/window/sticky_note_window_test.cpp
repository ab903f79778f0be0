/*
 * Checks which note addresses are accepted and how the window calls answer when no desktop loop is
 * running.
 */
#include "app/window/sticky_note_window.h"

#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"

namespace qm::window {
namespace {

namespace sn = sticky_notes;

TEST(StickyNotePageUri, KeepsOurSchemeAndPlacesRelativeAddressesOnIt) {
    const struct {
        const char* url;
        std::optional<std::string> expected;
    } cases[] = {
        {"quillmark://localhost/?window=sticky-note&caseId=c1", "quillmark://localhost/?window=sticky-note&caseId=c1"},
        {"index.html?window=sticky-note", "quillmark://localhost/index.html?window=sticky-note"},
        {"https://example.com/?window=sticky-note", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"quillmark://elsewhere/", std::nullopt},
        {"/index.html", std::nullopt},
        {"", std::nullopt},
    };
    // Whole optionals are compared, so a nullopt row demands a refusal and the others the exact
    // address. The url is printed to name the failing row.
    for (const auto& c : cases) EXPECT_EQ(sticky_note_page_uri(c.url), c.expected) << c.url;
}

// Without a running desktop the commands see no windows and a refused
// creation, never a crash or a claimed success.
TEST(DesktopStickyNoteApp, WithoutDesktopThereAreNoWindows) {
    commands::ManagedState state;
    manage_sticky_note_app(state);
    // The lookup uses the interface type, which is the one the handle was registered under.
    auto* app = state.get<sn::StickyNoteApp>();
    ASSERT_NE(app, nullptr);
    EXPECT_FALSE(app->window_exists(sn::kMainWindowLabel));
    EXPECT_FALSE(app->window_exists(sn::kStickyNoteWindowLabel));
    EXPECT_FALSE(app->window_url(sn::kMainWindowLabel));
    app->bring_forward(sn::kStickyNoteWindowLabel);
    app->set_title(sn::kStickyNoteWindowLabel, "通用便签");

    sn::StickyNoteWindowOptions options;
    options.label = std::string(sn::kStickyNoteWindowLabel);
    options.url = "index.html?window=sticky-note";
    options.title = "通用便签";
    auto created = app->create_window(options);
    // Label and address are both valid here, so the refusal is the error create_window sets before
    // it turns to the GTK thread.
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), sn::kStickyNoteDesktopMissing);

    // Both refusals below come from checks made ahead of the GTK thread: first a foreign address,
    // then, with the address valid again, an unknown label.
    options.url = "https://example.com/";
    EXPECT_FALSE(app->create_window(options));
    options.url = "index.html?window=sticky-note";
    options.label = "other";
    EXPECT_FALSE(app->create_window(options));
}

}  // namespace
}  // namespace qm::window
