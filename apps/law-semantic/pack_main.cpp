// law-semantic-pack: writes the manifest of a service folder and the
// package ZIP of it (the build signs the ZIP with minisign afterwards).
//   law-semantic-pack FOLDER ZIP
#include <iostream>

#include "package.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "用法：law-semantic-pack 服务目录 安装包.zip\n";
        return 2;
    }
    if (auto r = qm::law_semantic_service::write_package(argv[1], argv[2]); !r) {
        std::cerr << r.error() << std::endl;
        return 1;
    }
    return 0;
}
