// qm_schema_snapshot <snapshot file>
// Runs the migration chain and the start-up repairs on a new database in a
// temporary folder and writes the snapshot of the result. When the file
// already held exactly that it is left alone and the exit code is 0; when it
// differed (or was missing) it is rewritten and the exit code is 1, so that
// the build that embeds it stops and the next build embeds the new one.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <system_error>

#include <unistd.h>

#include "foundation/db/database.h"
#include "foundation/db/schema_snapshot.h"

namespace fs = std::filesystem;

namespace {

int fail(const std::string& what) {
    std::fprintf(stderr, "qm_schema_snapshot: %s\n", what.c_str());
    return 2;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct TempDir {
    fs::path path;
    ~TempDir() {
        std::error_code ec;
        if (!path.empty()) fs::remove_all(path, ec);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: qm_schema_snapshot <snapshot file>");
    const fs::path target = argv[1];
    std::string tmpl = (fs::temp_directory_path() / "qm-schema-snapshot-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return fail("cannot make a temporary folder");
    TempDir dir{tmpl};

    std::string snapshot;
    {
        auto db = qm::db::open_business_pool(qm::db::business_connect_options(dir.path / "chain.db"));
        if (!db) return fail(db.error().text());
        if (auto ran = qm::db::run_schema_chain(db->pool()); !ran) return fail(ran.error().text());
        auto conn = db->acquire();
        if (!conn) return fail(conn.error().text());
        auto made = qm::db::make_schema_snapshot(**conn);
        if (!made) return fail(made.error().text());
        snapshot = std::move(*made);
    }
    if (fs::exists(target) && read_all(target) == snapshot) return 0;

    const fs::path temp = target.string() + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out << snapshot;
        out.close();
        if (!out) return fail("cannot write " + temp.string());
    }
    std::error_code ec;
    fs::rename(temp, target, ec);
    if (ec) return fail("cannot replace " + target.string() + ": " + ec.message());
    std::fprintf(stderr,
                 "qm_schema_snapshot: %s did not match the migration chain and has been regenerated; "
                 "build again and commit it\n",
                 target.string().c_str());
    return 1;
}
