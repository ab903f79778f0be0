// A stand-in for the runtime's native mode that plays a script, for the
// protocol faults the real runtime never makes. The script (the file named
// by QM_SCRIPTED_NATIVE) has one step per line:
//   read            read one line of standard input and append it to the
//                   file named by QM_SCRIPTED_NATIVE_LOG; a native_start's
//                   request id, run id and session id fill ${REQ} ${RUN} ${SES}
//   ready           write the `ready` of the native_start read before
//   line TEXT       write TEXT and a line feed
//   fill N C        write N bytes C and a line feed
//   hex HEX         write these bytes as they are
//   stderr N        write N bytes to standard error, cycling a-z
//   writeback B64   write a credential_writeback bound like the native_start
//                   read before, carrying B64 as the refreshed credential;
//                   ${HANDLE} and ${NEXTREV} then name the credential handle
//                   and the revision after one save
//   hang            ignore the end of standard input and wait to be killed
//   exit N          end with exit code N
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

namespace {

std::string req, run, ses, handle, next_revision;
nlohmann::json provenance = nlohmann::json::object();
nlohmann::json binding = nlohmann::json::object();

std::string fill_in(std::string text) {
    const std::pair<const char*, std::string*> vars[] = {{"${REQ}", &req},
                                                                 {"${RUN}", &run},
                                                                 {"${SES}", &ses},
                                                                 {"${HANDLE}", &handle},
                                                                 {"${NEXTREV}", &next_revision}};
    for (const auto& [name, value] : vars) {
        for (std::size_t at = 0; (at = text.find(name, at)) != std::string::npos; at += value->size())
            text.replace(at, std::string(name).size(), *value);
    }
    return text;
}

void out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    const char* script = std::getenv("QM_SCRIPTED_NATIVE");
    const char* log = std::getenv("QM_SCRIPTED_NATIVE_LOG");
    if (script == nullptr) return 64;
    std::ifstream steps(script);
    for (std::string step; std::getline(steps, step);) {
        std::istringstream words(step);
        std::string verb;
        words >> verb;
        std::string rest;
        std::getline(words, rest);
        if (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        if (verb == "read") {
            std::string line;
            if (!std::getline(std::cin, line)) continue;
            if (log != nullptr) std::ofstream(log, std::ios::app) << line << "\n";
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (j.is_object() && j.value("type", "") == "native_start") {
                req = j.value("request_id", "");
                run = j.value("run_id", "");
                ses = j.value("session_id", "");
                provenance = j.value("runtime_provenance", nlohmann::json::object());
                binding = j.value("credential_binding", nlohmann::json::object());
                handle = binding.value("credential_handle", "");
                next_revision = std::to_string(binding.value("revision", std::int64_t(0)) + 1);
            }
        } else if (verb == "ready") {
            nlohmann::json r = {{"type", "ready"},          {"protocol_version", 4},  {"request_id", req},
                                {"run_id", run},            {"run_epoch", 1},         {"session_id", ses},
                                {"session_revision", 1},    {"capability_snapshot_id", "independent-pi-native"},
                                {"sidecar_version", "1"},   {"pi_sdk_version", "1"},  {"runtime_provenance", provenance}};
            out(r.dump() + "\n");
        } else if (verb == "line") {
            out(fill_in(rest) + "\n");
        } else if (verb == "writeback") {
            nlohmann::json f = binding;
            f["type"] = "credential_writeback";
            f["credential_frame_version"] = 1;
            f["credential_b64"] = rest;
            out(f.dump() + "\n");
        } else if (verb == "fill") {
            std::istringstream a(rest);
            std::size_t n = 0;
            char c = 'a';
            a >> n >> c;
            out(std::string(n, c) + "\n");
        } else if (verb == "hex") {
            std::string bytes;
            for (std::size_t i = 0; i + 1 < rest.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(rest.substr(i, 2), nullptr, 16)));
            out(bytes);
        } else if (verb == "stderr") {
            const std::size_t n = std::stoul(rest);
            std::string bytes;
            for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>('a' + i % 26));
            std::fwrite(bytes.data(), 1, bytes.size(), stderr);
            std::fflush(stderr);
        } else if (verb == "hang") {
            std::signal(SIGTERM, SIG_IGN);
            for (;;) ::pause();
        } else if (verb == "exit") {
            return std::stoi(rest);
        }
    }
    return 0;
}
