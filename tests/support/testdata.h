#pragma once

// The fixtures of tests/testdata: found in the directory CTest names in TESSELLOR_TESTDATA, or
// in the source tree when that variable is unset or empty (a test binary run by hand).

#include <string>
#include <string_view>

namespace test {

// The path of a file or directory below tests/testdata, e.g. TestData("btrfs/sys").
std::string TestData(std::string_view relative);

// The contents of a fixture file; fails the current test when the file cannot be opened.
std::string ReadTestData(std::string_view relative);

}  // namespace test
