/*
 * Runs the identity and logo commands through a command table and compares their JSON answers with
 * the settings and the logo file read back from disk. The fixture registers the commands once per
 * test and sends each request through one helper, while small builders make the arguments.
 * Settings and logo live at paths shared by the whole test process, so both files are removed
 * before each test; without that, a logo saved by one test would show up in the next.
 */
#include "documents/export/export_identity_commands.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "foundation/core/encoding.h"
#include "foundation/core/fs.h"
#include "foundation/settings/export_identity_logo.h"
#include "foundation/settings/export_identity_logo_test_support.h"
#include "foundation/settings/settings_store.h"

namespace qm::exports {

using core::Json;

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;

namespace {

namespace fs = std::filesystem;
using settings::testing::make_png;

// The table is built on a queue that all tests share, while table and state are new for each test.
class ExportIdentityCommands : public ::testing::Test {
protected:
    // queue() is static, so the initializer list may call it before any member exists.
    ExportIdentityCommands() : table_(&queue()) { register_export_identity_commands(table_); }
    void SetUp() override {
        // Each test starts without settings and without a logo.
        if (auto p = settings::settings_file_path()) fs::remove(*p);
        // Removing a file that is not there is no error, so the first test needs no special case.
        if (auto p = settings::export_identity_logo_path()) fs::remove(*p);
    }
    // Built on first use and kept until the process ends, so it outlives each fixture's table that
    // points to it.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(std::string name, Json args = Json::object()) {
        return call_command(table_, state_, CommandRequest{std::move(name), CommandPayload::json(std::move(args)), {}});
    }
    // Bytes travel as a JSON array of numbers. The cast matters where char is signed: the byte
    // 0x89 must go in as 137, not as -119.
    static Json bytes_arg(const std::string& bytes) {
        Json array = Json::array();
        for (const char c : bytes) array.push_back(static_cast<std::uint8_t>(c));
        return Json{{"bytes", array}};
    }
    // A complete identity in which only the firm name and the logo name vary. The blanks in " 123
    // " and "  " are there for the trimming to remove.
    static Json identity(std::string firm, Json logo_file) {
        auto field = [](std::string mode, std::string value) { return Json{{"mode", mode}, {"value", value}}; };
        return Json{{"firm_name", field("fill", std::move(firm))}, {"address", field("blank", "  ")},
                    {"postcode", field("hidden", "")},             {"phone", field("fill", " 123 ")},
                    {"lawyer_name", field("fill", "王律师")},       {"bar_no", field("hidden", "")},
                    {"doc_no_prefix", field("fill", "")},          {"date_mode", "arabic"},
                    {"logo_file", std::move(logo_file)}};
    }

    CommandTable table_;
    ManagedState state_;
};

TEST_F(ExportIdentityCommands, ADefaultIdentityWithoutLogoIsLoadedOnAFreshStart) {
    const CommandAnswer a = call("load_export_identity");
    ASSERT_TRUE(a.ok()) << a.body();
    EXPECT_TRUE((*a.json())["logo_png_base64"].is_null());
    EXPECT_EQ((*a.json())["identity"]["firm_name"]["value"], "");
    EXPECT_TRUE((*a.json())["identity"]["logo_file"].is_null());
}

TEST_F(ExportIdentityCommands, SavedValuesAreTrimmedAndAForeignLogoNameIsDropped) {
    const CommandAnswer saved = call("save_export_identity", {{"identity", identity("  某某律师事务所 ", "evil.png")}});
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ((*saved.json())["firm_name"]["value"], "某某律师事务所");
    EXPECT_EQ((*saved.json())["phone"]["value"], "123");
    EXPECT_TRUE((*saved.json())["logo_file"].is_null());
    // Read from the settings store, so the test proves what was written and not only what was
    // answered.
    const auto stored = settings::load_settings()->export_identity;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->firm_name.value, "某某律师事务所");
    EXPECT_EQ(stored->date_mode, settings::ExportDateMode::arabic);
    EXPECT_FALSE(stored->logo_file.has_value());

    // "logo.png" without the file is no logo either.
    const CommandAnswer no_file = call("save_export_identity", {{"identity", identity("所", "logo.png")}});
    EXPECT_TRUE((*no_file.json())["logo_file"].is_null());

    // "roman" is not a known date mode, so the argument is refused while it is being read. Only
    // the start of the message is compared.
    const CommandAnswer bad = call("save_export_identity", {{"identity", Json{{"date_mode", "roman"}}}});
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error()->text().starts_with("invalid args `identity` for command `save_export_identity`"))
        << bad.error()->text();
}

TEST_F(ExportIdentityCommands, LogoSaveLoadAndClear) {
    const std::string png = make_png(300, 120);
    const CommandAnswer saved = call("save_export_identity_logo", bytes_arg(png));
    ASSERT_TRUE(saved.ok()) << saved.body();
    EXPECT_EQ(saved.json()->get<std::string>(), "logo.png");
    // The logo is kept byte for byte, not encoded again.
    EXPECT_EQ(core::read_file(*settings::export_identity_logo_path()).value(), png);

    const CommandAnswer loaded = call("load_export_identity");
    EXPECT_EQ((*loaded.json())["identity"]["logo_file"], "logo.png");
    EXPECT_EQ((*loaded.json())["logo_png_base64"], core::base64_encode(png));

    // Deleted by hand: the stale name reads as no logo.
    fs::remove(*settings::export_identity_logo_path());
    const CommandAnswer stale = call("load_export_identity");
    EXPECT_TRUE((*stale.json())["identity"]["logo_file"].is_null());
    EXPECT_TRUE((*stale.json())["logo_png_base64"].is_null());

    ASSERT_TRUE(call("save_export_identity_logo", bytes_arg(png)).ok());
    // The second round finds neither file nor name and must still succeed.
    for (int i = 0; i < 2; ++i) {
        const CommandAnswer cleared = call("clear_export_identity_logo");
        ASSERT_TRUE(cleared.ok()) << cleared.body();
    }
    EXPECT_FALSE(fs::exists(*settings::export_identity_logo_path()));
    // Clearing empties only the logo name; the identity itself stays in the settings.
    EXPECT_FALSE(settings::load_settings()->export_identity->logo_file.has_value());
}

TEST_F(ExportIdentityCommands, ARefusedLogoWritesNothing) {
    // The width of 1201 is one pixel over the limit of 1200. The refusal comes before either the
    // file or the settings are touched.
    const CommandAnswer refused = call("save_export_identity_logo", bytes_arg(make_png(1201, 10)));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error()->text(), "标志图边长不能超过 1200 像素（当前 1201×10）");
    EXPECT_FALSE(fs::exists(*settings::export_identity_logo_path()));
    EXPECT_FALSE(settings::load_settings()->export_identity.has_value());
}

}  // namespace
}  // namespace qm::exports
