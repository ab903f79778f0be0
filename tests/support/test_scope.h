// What the test runner tells the fixtures about the running test.
#pragma once

#include <cstdint>

namespace qm::testing {

// A number that changes each time a test starts, repeats included. A
// resource made for one test (a database, a data home) compares it with the
// number it was made under to know when it belongs to a test that has ended.
std::uint64_t test_serial();

}  // namespace qm::testing
