// relation-layout-tables <folder>: writes graph_index.json,
// degree_sequence.json and shape_kind.json into the folder.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "documents/legal_relation/table_builder.h"

// Exits with 2 on a wrong argument count, with 1 at the first table that fails, leaving the
// earlier ones in place, and with 0 once all are written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: relation-layout-tables <folder>\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    for (const auto& [name, text] : qm::legal_relation::build_relation_layout_tables()) {
        std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
        out << text;
        // Flushing here brings a failed open or write to light while it can still be reported.
        if (!out.flush()) {
            std::fprintf(stderr, "cannot write %s\n", (folder / name).c_str());
            return 1;
        }
    }
    return 0;
}
