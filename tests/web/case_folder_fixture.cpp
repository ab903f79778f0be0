// Two fixtures for the page tests on a real case folder:
//
//   case_folder_fixture lock-pdf <in.pdf> <out.pdf> <password>
//       writes <in.pdf> protected by an opening password (AES-256), the way
//       banks and courts send their statements;
//   case_folder_fixture push-back-analysis <data root> <case id> <seconds>
//       moves the next try of the case's failed first-analysis hand-off that
//       many seconds ahead, where a long run of tries without an AI service
//       leaves it; prints how many hand-offs it moved.
#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "case/analysis_jobs/workflow_outbox.h"
#include "foundation/base/paths.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace fs = std::filesystem;
using namespace qm;

namespace {

[[noreturn]] void die(const std::string& message) {
    std::fprintf(stderr, "case_folder_fixture: %s\n", message.c_str());
    std::exit(1);
}

int lock_pdf(const char* in, const char* out, const std::string& password) {
    try {
        QPDF q;
        q.setSuppressWarnings(true);
        q.processFile(in);
        QPDFWriter w(q, out);
        w.setR6EncryptionParameters(password.c_str(), (password + "-owner").c_str(), true, true, true, true, true,
                                    true, qpdf_r3p_full, true);
        w.write();
    } catch (const std::exception& e) {
        die(std::string("cannot lock the PDF: ") + e.what());
    }
    return 0;
}

int push_back_analysis(const fs::path& root, const std::string& case_id, long seconds) {
    const auto paths = base::build_v5_paths(root, base::AppVariant::Stable);
    auto database = db::open_business_pool(db::business_connect_options(paths.database_path));
    if (!database) die("cannot open the database: " + database.error().text());
    auto conn = database->acquire();
    if (!conn) die(conn.error().text());
    const std::string next =
        analysis_jobs::outbox_timestamp(std::chrono::system_clock::now() + std::chrono::seconds(seconds));
    auto moved = conn->get().execute(
        "UPDATE case_workflow_outbox SET next_attempt_at = ?1, revision = revision + 1 WHERE case_file_id = ?2 AND "
        "event_kind = 'initial_analysis_requested' AND state = 'failed'",
        next, case_id);
    if (!moved) die(moved.error().text());
    std::printf("%lld\n", static_cast<long long>(*moved));
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "lock-pdf" && argc == 5) return lock_pdf(argv[2], argv[3], argv[4]);
    if (what == "push-back-analysis" && argc == 5) return push_back_analysis(argv[2], argv[3], std::atol(argv[4]));
    std::fprintf(stderr,
                 "usage: case_folder_fixture lock-pdf <in.pdf> <out.pdf> <password>\n"
                 "       case_folder_fixture push-back-analysis <data root> <case id> <seconds>\n");
    return 2;
}
