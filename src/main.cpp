#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "exporter.h"
#include "utils/flags.h"

#ifndef TESSELLOR_VERSION
#define TESSELLOR_VERSION ""
#endif

int main(int argc, char** argv) {
  utils::SetProcessArgs(argc, argv);
  // A peer that goes away mid-response must not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Every scrape client holds a descriptor: allow as many as the hard limit does.
  rlimit nofile{};
  if (::getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &nofile);
  }
  const utils::Status st = tessellor::Run("tessellor", TESSELLOR_VERSION);
  if (!st.ok()) {
    const std::string line = st.error().message() + "\n";
    [[maybe_unused]] const ssize_t n = ::write(2, line.data(), line.size());
    return 1;
  }
  return 0;
}
