#pragma once

// Files for tests: whole-file reading and writing, and a temporary directory removed with
// everything in it.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace test {

// The whole contents of a file ("" when it cannot be opened).
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the contents of a file, creating it; its directory must exist.
inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// A fresh directory under /tmp, removed with everything in it when the object goes. path() is
// "" when the directory could not be made. Making directories, links and copies below it
// throws std::filesystem::filesystem_error on failure.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tessellor-test-XXXXXX";
    if (::mkdtemp(tmpl) != nullptr) path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

  // Writes a file below the directory (creating its parents) and returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    WriteFile(p, text);
    return p;
  }

  // Makes a directory below the directory (with its parents) and returns its path.
  std::string Mkdir(const std::string& name) const {
    const std::string p = *this / name;
    std::filesystem::create_directories(p);
    return p;
  }

  // Makes the symbolic link name, pointing at target as given, and returns its path.
  std::string Symlink(const std::string& target, const std::string& name) const {
    const std::string p = *this / name;
    std::filesystem::create_symlink(target, p);
    return p;
  }

  // Copies what the directory source holds, recursively, into the directory.
  void CopyFrom(const std::string& source) const {
    std::filesystem::copy(source, path_, std::filesystem::copy_options::recursive);
  }

  static std::string Read(const std::string& path) { return ReadFile(path); }

 private:
  std::string path_;
};

}  // namespace test
