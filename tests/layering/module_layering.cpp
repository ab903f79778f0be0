// Checks the module tree against the declared CMake dependencies: a file
// may include the headers of its own module and of the modules its module
// reaches through its declared dependencies (the test files also through
// the test dependencies), and the layers point one way. The modules stand in
// areas, src/<area>/<module>: an area's code uses only its own area and the
// areas below it (the order of the deps file's `areas` line, lowest first),
// and every area says what it holds in its README.md. Each module lives in
// the folder it was declared from and each folder of code is a module's, so
// that no file escapes the check.
//
//   module_layering <deps file> <src folder>
//
// The deps file starts with `areas|<area>;<area>;...` and then has one line
// per module: name|dep;dep|test-dep;test-dep|one-header (when other modules
// may include only <folder>/<name>.h)|folder (relative to src).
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
    std::string folder;  // relative to src, "<area>/<module>"
    std::string area() const { return folder.substr(0, folder.find('/')); }
};

std::vector<std::string> split_list(const std::string& list) {
    std::vector<std::string> out;
    std::stringstream in(list);
    std::string item;
    while (std::getline(in, item, ';'))
        if (!item.empty()) out.push_back(item);
    return out;
}

// The module whose folder holds `path` (relative to src): the longest folder
// that is a prefix of it, so that a module may keep sub-modules inside.
const std::string* owner_of(const std::map<std::string, std::string>& by_folder, const std::string& path) {
    const std::string* best = nullptr;
    size_t best_len = 0;
    for (const auto& [folder, name] : by_folder) {
        if (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 &&
            path[folder.size()] == '/' && folder.size() > best_len) {
            best = &name;
            best_len = folder.size();
        }
    }
    return best;
}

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

// The run assembly knows the task desks only through the providers they
// register, and the practice areas only through the tools they contribute
// to its lists: its code neither depends on nor includes a module of a
// practice area. Its tests may drive what the desks assemble. The run
// assembly is the run contract and every module of its area that the run
// contract builds on (the tool sets of runs). The area stands below the
// practice areas, so that its order says the same; a module of the area that
// the run contract does not build on is held to that order alone.
const std::set<std::string> kPracticeAreas = {"enforcement", "casework", "projects"};
const std::set<std::string> kRunAssembly = {"run_contract", "tool_sets"};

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
    std::vector<std::string> areas;
    std::ifstream deps_file(argv[1]);
    if (!deps_file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 2;
    }
    std::string line;
    while (std::getline(deps_file, line)) {
        if (line.empty()) continue;
        std::vector<std::string> fields;
        std::stringstream in(line);
        std::string field;
        while (std::getline(in, field, '|')) fields.push_back(field);
        fields.resize(std::max<size_t>(fields.size(), 5));
        if (fields[0] == "areas") {
            areas = split_list(fields[1]);
            continue;
        }
        modules[fields[0]] =
            Module{split_targets(fields[1]), split_targets(fields[2]), fields[3] == "one-header", fields[4]};
    }
    // Targets that are not modules (the SQLite amalgamation, the variant
    // files of the tests) are outside the layering.
    for (auto& [name, m] : modules) {
        std::erase_if(m.deps, [&](const std::string& d) { return !modules.contains(d); });
        std::erase_if(m.test_deps, [&](const std::string& d) { return !modules.contains(d); });
    }
    const fs::path src = argv[2];
    std::vector<std::string> problems;
    std::map<std::string, int> area_rank;
    for (size_t i = 0; i < areas.size(); ++i) area_rank[areas[i]] = static_cast<int>(i);
    if (areas.empty()) problems.push_back("the deps file names no areas");
    // The declared dependencies form a DAG (the linker would accept a cycle).
    if (const std::string cycle = find_cycle(modules); !cycle.empty())
        problems.push_back("dependency cycle: " + cycle);

    // The folders: every module in a folder of a known area, every folder
    // of src an area with its README, every file of code in a module.
    std::map<std::string, std::string> by_folder;
    for (const auto& [name, m] : modules) {
        std::error_code ec;
        if (m.folder.empty() || !fs::is_directory(src / m.folder, ec))
            problems.push_back("module " + name + " has no folder src/" + m.folder);
        else if (!area_rank.contains(m.area()) || m.folder.find('/') == std::string::npos)
            problems.push_back("module " + name + " stands in src/" + m.folder + ", outside the areas");
        by_folder[m.folder] = name;
    }
    for (const auto& top : fs::directory_iterator(src)) {
        const std::string area = top.path().filename().string();
        if (!top.is_directory()) continue;
        if (!area_rank.contains(area)) {
            problems.push_back("src/" + area + " is no area");
            continue;
        }
        std::error_code ec;
        if (!fs::is_regular_file(top.path() / "README.md", ec)) problems.push_back("area " + area + " has no README.md");
        for (const auto& entry : fs::recursive_directory_iterator(top.path())) {
            const auto ext = entry.path().extension();
            if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
            if (!owner_of(by_folder, fs::relative(entry.path(), src).string()))
                problems.push_back(fs::relative(entry.path(), src).string() + " is code of no module");
        }
    }

    for (const auto& [name, m] : modules) {
        const std::set<std::string> reached = reach(modules, m.deps);
        std::set<std::string> test_roots = m.deps;
        test_roots.insert(m.test_deps.begin(), m.test_deps.end());
        const std::set<std::string> test_reached = reach(modules, test_roots);

        // The areas: a module's own code reaches nothing of a higher area.
        // Its tests may (an integration test drives what stands above).
        const auto rank = area_rank.find(m.area());
        if (rank != area_rank.end()) {
            for (const auto& d : m.deps) {
                const auto other = area_rank.find(modules.at(d).area());
                if (other != area_rank.end() && other->second > rank->second)
                    problems.push_back("area " + m.area() + ": " + name + " depends on " + d + " of area " +
                                       modules.at(d).area() + ", above it");
            }
        }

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

        // The run assembly and the practice areas.
        const bool run_assembly = kRunAssembly.contains(name);
        if (run_assembly) {
            for (const auto& d : m.deps) {
                const auto target = modules.find(d);
                if (target != modules.end() && kPracticeAreas.contains(target->second.area()))
                    problems.push_back(name + " depends on " + d + " of practice area " + target->second.area() +
                                       "; the run assembly takes the practice areas' tools as contributions");
                // What it builds on in its own area is run assembly too, held
                // to the same rule.
                else if (target != modules.end() && target->second.area() == m.area() && !kRunAssembly.contains(d))
                    problems.push_back(name + " depends on " + d + " of its own area, which is not in the run assembly");
            }
        }

        for (const auto& r : reached) {
            if (tool_layer_may_not_reach(name).contains(r))
                problems.push_back("tool layer: " + name + " depends on " + r);
        }

        // The includes, named from src: "<area>/<module>/<file>".
        const fs::path dir = src / m.folder;
        std::error_code ec;
        if (m.folder.empty() || !fs::is_directory(dir, ec)) continue;
        static const std::regex include_re(R"re(^\s*#\s*include\s*"([A-Za-z0-9_]+/[^"]+)")re");
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            const auto ext = entry.path().extension();
            if (ext != ".h" && ext != ".cpp") continue;
            const std::string rel = fs::relative(entry.path(), src).string();
            if (const std::string* owner = owner_of(by_folder, rel); !owner || *owner != name) continue;
            const std::string file = entry.path().filename().string();
            const bool is_test = file.ends_with("_test.cpp") || file.ends_with("_test_support.h");
            std::ifstream in(entry.path());
            int number = 0;
            while (std::getline(in, line)) {
                ++number;
                std::smatch match;
                if (!std::regex_search(line, match, include_re)) continue;
                const std::string path = match[1];
                const std::string where = rel + ":" + std::to_string(number);
                const std::string top = path.substr(0, path.find('/'));
                const std::string* target_name = owner_of(by_folder, path);
                if (!target_name) {
                    // A module named without its area is an include the
                    // build can no longer find; anything else is generated.
                    if (modules.contains(top))
                        problems.push_back(where + " includes " + path + ", not " + modules.at(top).folder + "/...");
                    continue;
                }
                const std::string& target = *target_name;
                if (target == name) continue;
                const Module& t = modules.at(target);
                const std::string file_part = path.substr(t.folder.size() + 1);
                const auto& allowed = is_test ? test_reached : reached;
                if (!is_test && run_assembly && kPracticeAreas.contains(t.area())) {
                    problems.push_back(where + " includes " + path + " of practice area " + t.area() +
                                       ", which the run assembly may not reach");
                } else if (!is_test && rank != area_rank.end() && area_rank.contains(t.area()) &&
                    area_rank.at(t.area()) > rank->second) {
                    problems.push_back(where + " includes " + path + " of area " + t.area() + ", above area " +
                                       m.area());
                } else if (!allowed.contains(target)) {
                    problems.push_back(where + " includes " + t.folder + "/, which " + name + " does not depend on");
                } else if (t.one_header && file_part != target + ".h" &&
                           !(is_test && file_part.ends_with("_test_support.h"))) {
                    // A module's test support is shared with the tests of the
                    // modules that build on it; its code stays behind one header.
                    problems.push_back(where + " includes " + path + ", not " + t.folder + "/" + target + ".h");
                }
            }
        }
    }
    std::sort(problems.begin(), problems.end());
    for (const auto& p : problems) std::printf("%s\n", p.c_str());
    std::printf("%zu modules in %zu areas checked, %zu problems\n", modules.size(), areas.size(), problems.size());
    return problems.empty() ? 0 : 1;
}
