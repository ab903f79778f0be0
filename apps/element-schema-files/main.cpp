// element-schema-files <folder>: writes one <template id>.json per form.
#include <filesystem>
#include <fstream>
#include <iostream>

#include "casework/pleadings/pleadings.h"

// Builds the schemas in code and dumps each one's file text into the folder, replacing whatever
// was there. Exit code 2 means a wrong argument count; 1 means a stream reported failure, and
// later schemas are then skipped.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: element-schema-files <folder>\n";
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    std::filesystem::create_directories(folder);
    for (const auto& schema : qm::pleadings::build_element_schemas()) {
        std::ofstream out(folder / (schema.template_id + ".json"), std::ios::binary | std::ios::trunc);
        out << qm::pleadings::element_schema_file_text(schema);
        if (!out) {
            std::cerr << "cannot write " << schema.template_id << "\n";
            return 1;
        }
    }
    return 0;
}
