// law-db-builder <folder of statute texts> <law_data.db>
#include <cstdio>

#include "law_db_builder.h"

// Exits with 2 on a wrong argument count, 1 when reading or writing fails and 0 on success.
// Writing starts only after the whole folder has parsed, so one bad text means that no database is
// produced.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "用法：law-db-builder <法规文本目录> <输出的 law_data.db>\n");
        return 2;
    }
    auto read = qm::law_builder::read_statute_folder(argv[1]);
    if (!read) {
        std::fprintf(stderr, "读取法规文本失败：%s\n", read.error().c_str());
        return 1;
    }
    if (auto written = qm::law_builder::write_law_db(argv[2], read->first, read->second); !written) {
        std::fprintf(stderr, "写法条库失败：%s\n", written.error().c_str());
        return 1;
    }
    size_t articles = 0;
    for (const auto& v : read->second) articles += v.articles.size();
    std::printf("已写入 %zu 个法规版本、%zu 条条文：%s\n", read->second.size(), articles, argv[2]);
    return 0;
}
