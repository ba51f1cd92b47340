/*
 * Each definition method records a flag with its default as text and an untyped pointer to the
 * caller's variable, and writes the default there at once. Parse resets every variable to its
 * default, then walks the arguments once. It finds each flag by long or short name and converts
 * values through Set. The first problem ends the parse with a message, and help is reported only
 * if all arguments were accepted. ParseOrExit turns the outcome into text on standard error and an
 * immediate exit. The shared parser and the process arguments live in function-local objects that
 * are never freed.
 */
#include "utils/flags.h"

#include <unistd.h>

#include <cstdlib>

#include "utils/duration.h"
#include "utils/quote.h"

namespace utils {

void FlagSet::String(std::string name, char short_name, std::string* target, std::string def,
                     std::string help) {
  // The default is written now, so the variable holds a value even if Parse never runs.
  flags_.push_back(
      {std::move(name), short_name, Kind::kString, target, std::move(def), std::move(help)});
  SetDefault(flags_.back());
}

void FlagSet::Bool(std::string name, char short_name, bool* target, bool def, std::string help) {
  flags_.push_back(
      {std::move(name), short_name, Kind::kBool, target, def ? "true" : "false", std::move(help)});
  SetDefault(flags_.back());
}

void FlagSet::Duration(std::string name, char short_name, std::chrono::nanoseconds* target,
                       std::string def, std::string help) {
  flags_.push_back(
      {std::move(name), short_name, Kind::kDuration, target, std::move(def), std::move(help)});
  SetDefault(flags_.back());
}

void FlagSet::Int(std::string name, char short_name, int64_t* target, std::string def,
                  std::string help) {
  flags_.push_back(
      {std::move(name), short_name, Kind::kInt, target, std::move(def), std::move(help)});
  SetDefault(flags_.back());
}

// Linear search in definition order; with duplicate names the first definition wins.
const FlagSet::Flag* FlagSet::FindLong(std::string_view name) const {
  for (const Flag& f : flags_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

const FlagSet::Flag* FlagSet::FindShort(char c) const {
  for (const Flag& f : flags_) {
    // Zero marks a flag with no one-letter form.
    if (f.short_name != 0 && f.short_name == c) return &f;
  }
  return nullptr;
}

namespace {

// Base 10 only; empty text, trailing characters and a leading space or tab are refused, though
// strtoll would skip the blanks.
Result<int64_t> ParseInt(std::string_view s) {
  const std::string text(s);
  if (text.empty()) return Error("parsing \"\": invalid syntax");
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text.c_str(), &end, 10);
  if (end != text.c_str() + text.size() || text[0] == ' ' || text[0] == '\t') {
    return Error("parsing \"" + text + "\": invalid syntax");
  }
  // On overflow strtoll clamps and sets ERANGE, which is reported instead of the clamped value.
  if (errno == ERANGE) return Error("parsing \"" + text + "\": value out of range");
  return static_cast<int64_t>(v);
}

}  // namespace

Status FlagSet::Set(const Flag& f, std::string_view value) {
  switch (f.kind) {
    case Kind::kString: static_cast<std::string*>(f.target)->assign(value); return Ok();
    // Any text but exactly "true" turns the switch off; only defaults reach here, since Parse sets
    // switches directly.
    case Kind::kBool: *static_cast<bool*>(f.target) = value == "true"; return Ok();
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d.ok()) return d.error();
      *static_cast<std::chrono::nanoseconds*>(f.target) = *d;
      return Ok();
    }
    case Kind::kInt: {
      auto i = ParseInt(value);
      if (!i.ok()) return i.error();
      *static_cast<int64_t*>(f.target) = *i;
      return Ok();
    }
  }
  return Ok();
}

void FlagSet::SetDefault(const Flag& f) {
  // Defaults are ours and always parse.
  (void)Set(f, f.def);
}

FlagSet::Result FlagSet::Parse(std::span<const std::string> args) {
  // Resetting makes a second Parse start from the defaults, not from the previous run's values.
  for (const Flag& f : flags_) SetDefault(f);
  const auto fail = [](std::string message) { return Result{Outcome::kError, std::move(message)}; };
  // The message names the long form even when the short one was used, with the value quoted and
  // the converter's reason appended.
  const auto invalid = [&](const Flag& f, std::string_view value, const Status& st) {
    std::string msg = "invalid value ";
    utils::AppendQuoted(msg, value);
    msg.append(" for flag '--").append(f.name).append("': ").append(st.message());
    return fail(std::move(msg));
  };
  bool help = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
      // "--" is accepted only as the last argument; anything after it fails, since positional
      // arguments are refused.
      if (arg.size() == 2) {
        if (i + 1 < args.size()) return fail("unexpected " + args[i + 1]);
        continue;
      }
      std::string_view body = std::string_view(arg).substr(2);
      const size_t eq = body.find('=');
      const std::string_view name = body.substr(0, eq);
      // "--help=x" also asks for help, because only the part before "=" is compared.
      if (name == "help") {
        help = true;
        continue;
      }
      const Flag* f = FindLong(name);
      bool negated = false;
      // "--no-x" means switch x only when no flag is literally named "no-x" and x is a switch.
      if (f == nullptr && name.starts_with("no-")) {
        const Flag* base = FindLong(name.substr(3));
        if (base != nullptr && base->kind == Kind::kBool) {
          f = base;
          negated = true;
        }
      }
      if (f == nullptr) return fail("unknown long flag '--" + std::string(name) + "'");
      // A switch takes neither "=value" nor a following argument; "--x" sets it and "--no-x"
      // clears it.
      if (f->kind == Kind::kBool) {
        if (eq != std::string_view::npos) {
          return fail("flag '--" + std::string(name) + "' takes no value");
        }
        *static_cast<bool*>(f->target) = !negated;
        continue;
      }
      std::string_view value;
      if (eq != std::string_view::npos) {
        value = body.substr(eq + 1);
      } else if (i + 1 < args.size()) {
        // The next argument is taken even if it starts with "-", so "--name -v" sets name to "-v".
        value = args[++i];
      } else {
        return fail("expected argument for flag '--" + f->name + "'");
      }
      if (Status st = Set(*f, value); !st.ok()) return invalid(*f, value, st);
      continue;
    }
    if (arg.size() >= 2 && arg[0] == '-') {
      const char c = arg[1];
      // The one-letter help form counts only as a bare two-character argument; longer, it is
      // looked up as an ordinary short flag.
      if (help_short_ != 0 && c == help_short_ && arg.size() == 2) {
        help = true;
        continue;
      }
      const Flag* f = FindShort(c);
      if (f == nullptr) return fail(std::string("unknown short flag '-") + c + "'");
      if (f->kind == Kind::kBool) {
        // Short switches cannot be grouped: "-ab" fails rather than setting two switches.
        if (arg.size() > 2) return fail(std::string("flag '-") + c + "' takes no value");
        *static_cast<bool*>(f->target) = true;
        continue;
      }
      std::string_view value;
      if (arg.size() > 2) {
        // The value may be attached: "-p8080" gives "8080".
        value = std::string_view(arg).substr(2);
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        return fail(std::string("expected argument for flag '-") + c + "'");
      }
      if (Status st = Set(*f, value); !st.ok()) return invalid(*f, value, st);
      continue;
    }
    // Arguments not starting with "-", and a lone "-", are positional and refused.
    return fail("unexpected " + arg);
  }
  // Help is returned only after every argument was accepted, so an error elsewhere takes
  // precedence over --help.
  if (help) return Result{Outcome::kHelp, {}};
  return Result{};
}

std::string FlagSet::Usage(std::string_view program) const {
  struct Row {
    std::string left, help;
  };
  std::vector<Row> rows;
  rows.push_back({help_short_ != 0 ? std::string("-") + help_short_ + ", --help" : "    --help",
                  "Show this help and exit."});
  for (const Flag& f : flags_) {
    // Four spaces take the place of "-x, " so long names line up.
    std::string left = f.short_name != 0 ? std::string("-") + f.short_name + ", " : "    ";
    if (f.kind == Kind::kBool) {
      left.append("--[no-]").append(f.name);
    } else {
      left.append("--").append(f.name).append("=");
      if (f.kind == Kind::kString) {
        utils::AppendQuoted(left, f.def);
      } else {
        left.append(f.def);
      }
    }
    std::string help = f.help;
    if (f.kind == Kind::kBool) help.append(f.def == "true" ? " (on by default)" : "");
    rows.push_back({std::move(left), std::move(help)});
  }
  // Help text starts at column 30: a 20-character left part gets 2 + 20 + 8 characters before it,
  // and parts of 28 or more move the help to the next line.
  constexpr size_t kColumn = 30;
  std::string out = "usage: " + std::string(program) + " [<flags>]\n\nFlags:\n";
  for (const Row& r : rows) {
    out.append("  ").append(r.left);
    if (r.left.size() + 2 < kColumn) {
      out.append(kColumn - r.left.size() - 2, ' ');
    } else {
      out.append("\n").append(kColumn, ' ');
    }
    out.append(r.help).push_back('\n');
  }
  return out;
}

void FlagSet::ParseOrExit(std::string_view argv0, std::span<const std::string> args) {
  const size_t slash = argv0.rfind('/');
  // Messages use only the name after the last "/".
  const std::string program(slash == std::string_view::npos ? argv0 : argv0.substr(slash + 1));
  const Result r = Parse(args);
  const auto write = [](const std::string& text) {
    std::string_view rest = text;
    while (!rest.empty()) {
      // Writes to descriptor 2 in a loop for partial writes, and gives up quietly on a failed or
      // empty write.
      const ssize_t n = ::write(2, rest.data(), rest.size());
      if (n <= 0) return;
      rest.remove_prefix(static_cast<size_t>(n));
    }
  };
  switch (r.outcome) {
    case Outcome::kOk: return;
    // _Exit ends the process without running atexit handlers or static destructors.
    case Outcome::kHelp: write(Usage(program)); std::_Exit(0);
    case Outcome::kError:
      write(program + ": error: " + r.message + ", try --help\n");
      std::_Exit(1);
  }
}

// Created on first use and never freed, so definitions made during static initialization find it
// ready and it stays valid through shutdown.
FlagSet& CommandLine() {
  static FlagSet* flags = new FlagSet;
  return *flags;
}

namespace {
struct ProcessArgs {
  std::string program;
  std::vector<std::string> args;
};
ProcessArgs& Args() {
  static ProcessArgs* a = new ProcessArgs;
  return *a;
}
}  // namespace

void SetProcessArgs(int argc, const char* const* argv) {
  ProcessArgs& a = Args();
  // With no arguments at all, the program path falls back to a fixed name and the list is empty.
  a.program = argc > 0 ? argv[0] : "tessellor";
  a.args.assign(argv + (argc > 0 ? 1 : 0), argv + argc);
}

const std::string& ProgramPath() { return Args().program; }
std::span<const std::string> ProgramArgs() { return Args().args; }

}  // namespace utils
