// What the Feishu command-line tool's stand-in shares with the files that
// answer an area of its commands (fake_lark_area_<name>.cpp, built into the
// same program). An area registers a handler at start:
//   const bool registered = fake_lark::add_extension([](const auto& args) {
//       if (!fake_lark::shaped(args, {...})) return fake_lark::kNotMine;
//       ...
//       return fake_lark::answer({{"ok", true}, {"data", ...}});
//   });
// Handlers run before the built-in commands, in no set order, so each
// answers only its own argument vectors. Scripted faults (faults.json) come
// before every handler.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace fake_lark {

// The state folder (FAKE_LARK_CLI_STATE).
extern fs::path g_state;

// What a handler answers for a vector that is not its own.
inline constexpr int kNotMine = -1;
using Extension = std::function<int(const std::vector<std::string>& args)>;
// `first`: before every other handler (for what must see each run, such as
// the kill points).
bool add_extension(Extension handler, bool first = false);
// Answers `args` through the areas and the built-in commands, as a run does
// once no scripted fault took it.
int handle(const std::vector<std::string>& args);

std::string read_text(const fs::path& p);
// Null when the file is missing, discarded when it does not parse.
Json read_json(const fs::path& p);
// Runs `fn` under an exclusive lock of the state folder.
void with_state_lock(const std::function<void()>& fn);

bool starts_with(const std::vector<std::string>& args, const Json& prefix);
std::string arg_after(const std::vector<std::string>& args, const std::string& flag);
bool has_arg(const std::vector<std::string>& args, const std::string& flag);
// The exact vector: fixed words, and "*" for any one value.
bool shaped(const std::vector<std::string>& args, std::initializer_list<const char*> shape);
// A query ending "--as user --format json", the named flags each followed by
// one value, optional ones left out or kept in order.
bool json_query(const std::vector<std::string>& args, std::initializer_list<const char*> head,
                std::initializer_list<const char*> flags, std::initializer_list<const char*> optional = {});
std::string cell_text_of(const Json& cell);
// Prints `value` and answers 0.
int answer(const Json& value);
// Prints the tool's error envelope and answers `code`.
int fail(int code, const std::string& type, const std::string& subtype, const std::string& message);
std::string text_of(const Json& obj, const char* key, const std::string& fallback = {});
Json with_field_ids(const Json& fields, const std::string& table);
std::string next_name(const std::string& prefix);

}  // namespace fake_lark
