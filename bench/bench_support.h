// Small pieces every benchmark program uses: the median of its samples,
// milliseconds since a start, timing two sides in alternating order, the
// number of rounds asked for, a temporary folder of its own, and ending
// with a message.
#pragma once

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

namespace qm::bench {

// The middle sample, or the mean of the two middle ones.
inline double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Milliseconds on the steady clock since `start`.
inline double ms_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The samples of two sides timed round by round, in the same order.
struct AlternatingSamples {
    std::vector<double> ours, bare;
};

// Times the program's side against its baseline `rounds` times; each side
// returns its own milliseconds. Ours goes first in even rounds and the
// baseline in odd ones, so neither always runs on the other's warm caches.
// With `warm_up`, one untimed call of each (ours first) comes before.
template <class Ours, class Bare>
AlternatingSamples alternate(int rounds, Ours&& ours, Bare&& bare, bool warm_up = true) {
    if (warm_up) {
        ours();
        bare();
    }
    AlternatingSamples out;
    for (int r = 0; r < rounds; ++r) {
        if (r % 2 == 0) {
            out.ours.push_back(ours());
            out.bare.push_back(bare());
        } else {
            out.bare.push_back(bare());
            out.ours.push_back(ours());
        }
    }
    return out;
}

// Ends the program with "<program>: <what>".
[[noreturn]] inline void die(const std::string& what) {
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, what.c_str());
    std::exit(1);
}

// The number of rounds: the first argument, else `fallback`; fewer than one
// ends the program.
inline int rounds_argument(int argc, char** argv, int fallback) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : fallback;
    if (rounds < 1) die("rounds must be at least 1");
    return rounds;
}

// A new folder under the temporary folder, named for the program and `tag`.
inline std::filesystem::path make_temp_dir(const char* tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() /
                        (std::string(program_invocation_short_name) + "-" + tag + "-XXXXXX"))
                           .string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("cannot make a temporary folder");
    return tmpl;
}

}  // namespace qm::bench
