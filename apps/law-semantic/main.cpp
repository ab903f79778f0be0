// law-semantic: our local semantic law search service (word statistics:
// TF-IDF and LSA, not a neural model).
//
//   law-semantic --version
//   law-semantic serve --law-db FILE --model small --port N --home DIR [--kb-root DIR]
//   law-semantic build --law-db FILE --home DIR [--kb-root DIR]
//
// Exit codes: 0 stopped, 1 failure, 2 usage, 3 the folder is served by another process.
#include <signal.h>

#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "law_index.h"
#include "semantic_service.h"

namespace {

using namespace qm::law_semantic_service;

int usage(const std::string& why) {
    std::cerr << why << "\n用法：law-semantic --version\n"
                 "      law-semantic serve --law-db 法条库文件 --model small --port 端口 --home 服务目录 [--kb-root 知识库目录]\n"
                 "      law-semantic build --law-db 法条库文件 --home 服务目录 [--kb-root 知识库目录]\n";
    return kExitUsage;
}

// "--name value" pairs; a name given twice or without a value is refused.
std::optional<std::map<std::string, std::string>> read_flags(int argc, char** argv, int from, std::string& why) {
    std::map<std::string, std::string> out;
    for (int i = from; i < argc; ++i) {
        const std::string name = argv[i];
        if (!name.starts_with("--") || i + 1 >= argc) {
            why = "参数不对：" + name;
            return std::nullopt;
        }
        if (!out.emplace(name, argv[++i]).second) {
            why = "参数重复：" + name;
            return std::nullopt;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "law-semantic " << kServiceVersion << std::endl;
        return kExitOk;
    }
    if (argc < 2) return usage("缺少命令");
    const std::string command = argv[1];
    std::string why;
    auto flags = read_flags(argc, argv, 2, why);
    if (!flags) return usage(why);
    auto take = [&](const std::string& name) -> std::optional<std::string> {
        auto it = flags->find(name);
        if (it == flags->end()) return std::nullopt;
        std::string v = it->second;
        flags->erase(it);
        return v;
    };
    const auto law_db = take("--law-db");
    const auto home = take("--home");
    const auto kb_root = take("--kb-root");
    if (!law_db || !home) return usage("缺少 --law-db 或 --home");
    std::optional<std::filesystem::path> kb;
    if (kb_root) kb = *kb_root;

    if (command == "build") {
        if (!flags->empty()) return usage("不认识的参数：" + flags->begin()->first);
        auto built = build_index_command(*law_db, *home, kb);
        if (!built) {
            std::cerr << built.error() << std::endl;
            return kExitFailure;
        }
        std::cout << *built << std::endl;
        return kExitOk;
    }
    if (command != "serve") return usage("不认识的命令：" + command);
    const auto model = take("--model");
    const auto port_text = take("--port");
    if (!flags->empty()) return usage("不认识的参数：" + flags->begin()->first);
    // One method size only; the launcher always asks for "small".
    if (model && *model != "small") return usage("不认识的 --model：" + *model);
    if (!port_text || port_text->empty() || port_text->size() > 5 ||
        port_text->find_first_not_of("0123456789") != std::string::npos) {
        return usage("--port 要写 1 到 65535 的端口");
    }
    const unsigned long port = std::stoul(*port_text);
    if (port < 1 || port > 65535) return usage("--port 要写 1 到 65535 的端口");

    // Signals are taken by one thread with sigwait, so stopping never runs
    // inside a signal handler.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    ServeOptions options;
    options.law_db = *law_db;
    options.home = *home;
    options.port = static_cast<std::uint16_t>(port);
    options.kb_root = kb;
    auto service = SemanticService::open(std::move(options));
    if (!service) {
        std::cerr << service.error().message << std::endl;
        return service.error().exit_code;
    }
    SemanticService* s = service->get();
    std::thread([s, stop_signals] {
        int sig = 0;
        sigwait(&stop_signals, &sig);
        s->stop();
    }).detach();
    const int code = s->run();
    std::cout.flush();
    // The signal thread may still wait; leave without tearing anything down.
    std::_Exit(code);
}
