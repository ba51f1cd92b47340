#pragma once

// The command-line option parser. Options are defined, before the entry point runs, by the
// packages that use them, each bound to a variable of that package; the parse then fills the
// variables. Long options take their value after "=" or as the next argument; one-letter
// options take the next argument (or the rest of the same argument); a switch takes no
// value and is turned off by its name with "no-" before it. Positional arguments are refused.
// "--help" (and its one-letter form, when one is given) asks for the usage text.
//
// Not thread-safe: define and parse during start-up only.

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

namespace utils {

class FlagSet {
 public:
  void String(std::string name, char short_name, std::string* target, std::string def,
              std::string help);
  void Bool(std::string name, char short_name, bool* target, bool def, std::string help);
  // A duration in the syntax of ParseDuration; the default is given as text ("1s").
  void Duration(std::string name, char short_name, std::chrono::nanoseconds* target,
                std::string def, std::string help);
  // A signed decimal integer; the default is given as text ("100").
  void Int(std::string name, char short_name, int64_t* target, std::string def, std::string help);
  // Gives the help option a one-letter form.
  void HelpShort(char c) { help_short_ = c; }

  enum class Outcome { kOk, kHelp, kError };
  struct Result {
    Outcome outcome = Outcome::kOk;
    std::string message;  // the error, for kError
  };
  // Sets every bound variable to its default, then applies the arguments (without the
  // program name).
  Result Parse(std::span<const std::string> args);

  // The usage text, with the options in the order of their definition.
  std::string Usage(std::string_view program) const;

  // Parse, and for help write the usage to standard error and exit with status 0; for an
  // error write "<program base name>: error: <message>, try --help" and exit with status 1.
  void ParseOrExit(std::string_view argv0, std::span<const std::string> args);

 private:
  enum class Kind { kString, kBool, kDuration, kInt };
  struct Flag {
    std::string name;
    char short_name;
    Kind kind;
    void* target;
    std::string def;  // as text
    std::string help;
  };
  const Flag* FindLong(std::string_view name) const;
  const Flag* FindShort(char c) const;
  static utils::Status Set(const Flag& f, std::string_view value);
  static void SetDefault(const Flag& f);

  std::vector<Flag> flags_;
  char help_short_ = 0;
};

// The one process-wide parser.
FlagSet& CommandLine();

// The process's arguments, kept by the entry point for the set-up's parse.
void SetProcessArgs(int argc, const char* const* argv);
const std::string& ProgramPath();
std::span<const std::string> ProgramArgs();

}  // namespace utils
