/*
 * Resolves fixture paths under the directory named by TESSELLOR_TESTDATA, or else under
 * tests/testdata of the compiled-in source directory. ReadTestData records a non-fatal failure
 * when the file cannot be opened and still returns ReadFile's result, which is then empty.
 */
#include "support/testdata.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/temp_dir.h"

namespace test {

std::string TestData(std::string_view relative) {
  const char* env = std::getenv("TESSELLOR_TESTDATA");
  const std::filesystem::path base =
      env != nullptr && *env != '\0'
          ? std::filesystem::path(env)
          : std::filesystem::path(TESSELLOR_SOURCE_DIR) / "tests" / "testdata";
  return (base / relative).string();
}

std::string ReadTestData(std::string_view relative) {
  const std::string path = TestData(relative);
  EXPECT_TRUE(std::ifstream(path, std::ios::binary).good()) << path;
  return ReadFile(path);
}

}  // namespace test
