// What the collection answers is what the report upload reads back.
#include <gtest/gtest.h>

#include "foundation/base/paths.h"
#include "foundation/db/business_db_test_support.h"
#include "app/diagnostics/commands.h"
#include "app/diagnostics/json_codecs.h"
#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

// The collector already writes its answer through these codecs when it decodes, so a second pass
// must change nothing. Had it fallen back to the raw bundle, the decode here would fail and print
// the path.
TEST(DiagnosticCollectionRoundTrip, TheAnsweredBundleDecodes) {
    testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    auto& database = db::testing::shared_business_database();
    db::testing::exec_unguarded(database, "data_spaces",
                                "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-1', 'personal', 'a')");
    DiagnosticCollectionOptions options;
    options.database = &database;
    // The null round makes the database steps throw, so their default sections have to decode as
    // well.
    for (const auto* db : {&database, static_cast<db::V5Database*>(nullptr)}) {
        options.database = db;
        // No short code is given, so one is derived from the trimmed id: "abc" gives "QM-BA7816".
        const core::Json info = collect_diagnostic_info(&paths, core::Json::array(), core::Json{{"case_id", " abc "}}, options);
        auto decoded = decode_diagnostic_info(info);
        ASSERT_TRUE(decoded) << decoded.error().text() << " at " << decoded.error().path;
        EXPECT_EQ(encode_diagnostic_info(*decoded), info) << "written back unchanged";
    }
}

}  // namespace
}  // namespace qm::diagnostics
