// Checks the module tree against the declared CMake dependencies: a file
// may include the headers of its own module and of the modules its module
// reaches through its declared dependencies (the test files also through
// the test dependencies), and the layers point one way. Each module lives in
// the folder of its name and each folder of code is a module, so that no
// file escapes the check.
//
//   module_layering <deps file> <src folder>
//
// The deps file has one line per module: name|dep;dep|test-dep;test-dep|
// one-header (when other modules may include only <name>/<name>.h).
// Prints each violation and exits 1 when there is any.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Module {
    std::set<std::string> deps;
    std::set<std::string> test_deps;
    bool one_header = false;
};

std::set<std::string> split_targets(const std::string& list) {
    std::set<std::string> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ';')) {
        // Only our own modules count; system libraries are not layered.
        if (item.rfind("qm_", 0) == 0) out.insert(item.substr(3));
    }
    return out;
}

std::set<std::string> reach(const std::map<std::string, Module>& modules, const std::set<std::string>& roots) {
    std::set<std::string> seen;
    std::function<void(const std::string&)> visit = [&](const std::string& m) {
        if (!seen.insert(m).second) return;
        const auto it = modules.find(m);
        if (it == modules.end()) return;
        for (const auto& d : it->second.deps) visit(d);
    };
    for (const auto& r : roots) visit(r);
    return seen;
}

// The layers below the subsystem modules, and what each may reach.
const std::map<std::string, std::set<std::string>> kLowerLayers = {
    {"core", {}},
    {"platform", {"core"}},
    {"base", {"platform", "core"}},
    {"commands", {"base", "platform", "core"}},
    {"db", {"commands", "base", "platform", "core"}},
    {"desktop", {"platform", "core"}},
};
// Above every subsystem module; `app` composes the desktop shell, so it may
// reach `window`, never the other way round.
const std::set<std::string> kUpper = {"shell", "window", "app"};
const std::map<std::string, std::set<std::string>> kUpperMayNotReach = {
    {"shell", {"window", "app"}},
    {"window", {"app"}},
    {"app", {}},
};

// The agent's tools: the framework (catalogue, definitions, dispatcher,
// shaping) sits below every tool module, and the assembled tool sets of runs
// sit above them all.
const std::set<std::string> kToolModules = {"web_research",   "law_tools",    "kb_tools",
                                            "workspace_tools", "case_doc_tools", "output_gates",
                                            "cross_review",    "element_documents", "execution_tools"};
std::set<std::string> tool_layer_may_not_reach(const std::string& name) {
    if (name == "agent_tools") {
        std::set<std::string> above = kToolModules;
        above.insert("tool_sets");
        return above;
    }
    if (kToolModules.contains(name)) return {"tool_sets"};
    return {};
}

// One cycle among the declared dependencies, as "a -> b -> a", or empty.
std::string find_cycle(const std::map<std::string, Module>& modules) {
    std::map<std::string, int> state;  // 1 on the path, 2 done
    std::vector<std::string> path;
    std::string found;
    std::function<bool(const std::string&)> visit = [&](const std::string& m) {
        state[m] = 1;
        path.push_back(m);
        if (const auto it = modules.find(m); it != modules.end()) {
            for (const auto& d : it->second.deps) {
                if (state[d] == 1) {
                    auto from = std::find(path.begin(), path.end(), d);
                    for (; from != path.end(); ++from) found += *from + " -> ";
                    found += d;
                    return true;
                }
                if (state[d] == 0 && visit(d)) return true;
            }
        }
        path.pop_back();
        state[m] = 2;
        return false;
    };
    for (const auto& [name, m] : modules) {
        if (state[name] == 0 && visit(name)) break;
    }
    return found;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: module_layering <deps file> <src folder>\n");
        return 2;
    }
    std::map<std::string, Module> modules;
    std::ifstream deps_file(argv[1]);
    if (!deps_file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::string line;
    while (std::getline(deps_file, line)) {
        if (line.empty()) continue;
        const auto a = line.find('|');
        const auto b = line.find('|', a + 1);
        if (a == std::string::npos || b == std::string::npos) continue;
        const auto c = line.find('|', b + 1);
        const std::string tests = c == std::string::npos ? line.substr(b + 1) : line.substr(b + 1, c - b - 1);
        const bool one_header = c != std::string::npos && line.substr(c + 1) == "one-header";
        modules[line.substr(0, a)] =
            Module{split_targets(line.substr(a + 1, b - a - 1)), split_targets(tests), one_header};
    }
    // Targets that are not modules (the SQLite amalgamation, the variant
    // files of the tests) are outside the layering.
    for (auto& [name, m] : modules) {
        std::erase_if(m.deps, [&](const std::string& d) { return !modules.contains(d); });
        std::erase_if(m.test_deps, [&](const std::string& d) { return !modules.contains(d); });
    }
    const fs::path src = argv[2];
    std::vector<std::string> problems;
    // The declared dependencies form a DAG (the linker would accept a cycle).
    if (const std::string cycle = find_cycle(modules); !cycle.empty())
        problems.push_back("dependency cycle: " + cycle);

    // The folders.
    for (const auto& [name, m] : modules) {
        std::error_code ec;
        if (!fs::is_directory(src / name, ec)) problems.push_back("module " + name + " has no folder src/" + name);
    }
    for (const auto& folder : fs::directory_iterator(src)) {
        if (!folder.is_directory() || modules.contains(folder.path().filename().string())) continue;
        for (const auto& entry : fs::recursive_directory_iterator(folder.path())) {
            const auto ext = entry.path().extension();
            if (entry.is_regular_file() && (ext == ".h" || ext == ".cpp")) {
                problems.push_back("src/" + folder.path().filename().string() + " holds code of no module");
                break;
            }
        }
    }

    for (const auto& [name, m] : modules) {
        const std::set<std::string> reached = reach(modules, m.deps);
        std::set<std::string> test_roots = m.deps;
        test_roots.insert(m.test_deps.begin(), m.test_deps.end());
        const std::set<std::string> test_reached = reach(modules, test_roots);

        // The layers.
        if (const auto low = kLowerLayers.find(name); low != kLowerLayers.end()) {
            for (const auto& r : test_reached) {
                if (r != name && !low->second.contains(r))
                    problems.push_back(name + " depends on " + r + ", above its layer");
            }
        } else if (const auto up = kUpperMayNotReach.find(name); up != kUpperMayNotReach.end()) {
            for (const auto& r : test_reached) {
                if (up->second.contains(r)) problems.push_back(name + " depends on " + r);
            }
        } else {
            for (const auto& r : test_reached) {
                if (kUpper.contains(r) || r == "desktop")
                    problems.push_back("subsystem module " + name + " depends on " + r);
            }
        }

        for (const auto& r : reached) {
            if (tool_layer_may_not_reach(name).contains(r))
                problems.push_back("tool layer: " + name + " depends on " + r);
        }

        // The includes.
        const fs::path dir = src / name;
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) continue;
        static const std::regex include_re(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+)/([^"]+)")re");
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const auto ext = entry.path().extension();
            if (ext != ".h" && ext != ".cpp") continue;
            const std::string file = entry.path().filename().string();
            const bool is_test = file.ends_with("_test.cpp") || file.ends_with("_test_support.h");
            std::ifstream in(entry.path());
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                std::smatch match;
                if (!std::regex_search(line, match, include_re)) continue;
                const std::string target = match[1];
                if (target == name || !modules.contains(target)) continue;  // own, or generated
                const auto& allowed = is_test ? test_reached : reached;
                const std::string where = fs::relative(entry.path(), src).string() + ":" + std::to_string(number);
                if (!allowed.contains(target)) {
                    problems.push_back(where + " includes " + target + "/, which " + name + " does not depend on");
                } else if (modules.at(target).one_header && match[2] != target + ".h" &&
                           !(is_test && std::string(match[2]).ends_with("_test_support.h"))) {
                    // A module's test support is shared with the tests of the
                    // modules that build on it; its code stays behind one header.
                    problems.push_back(where + " includes " + target + "/" + std::string(match[2]) + ", not " +
                                       target + "/" + target + ".h");
                }
            }
        }
    }
    std::sort(problems.begin(), problems.end());
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    std::printf("%zu modules checked, %zu problems\n", modules.size(), problems.size());
    return problems.empty() ? 0 : 1;
}
