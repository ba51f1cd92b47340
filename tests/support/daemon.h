#pragma once

// The program started as a process with a configuration file of its own: a free loopback
// port and a log file in a temporary directory.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace test {

class Daemon {
 public:
  // extra_config is appended to the configuration; args follow --config on the command line.
  explicit Daemon(const std::string& extra_config = "", std::vector<std::string> args = {},
                  uint16_t port = 0)
      : port_(port ? port : FreePort()) {
    config_ = dir_.Write("tessellor.yaml", "address: 127.0.0.1\nport: " + std::to_string(port_) +
                                               "\nlog:\n  level: info\n  log_path: " +
                                               (dir_ / "log/tessellor.log") + "\n" + extra_config);
    std::vector<std::string> argv = {ProgramPath(), "--config", config_};
    argv.insert(argv.end(), args.begin(), args.end());
    process_ = std::make_unique<Process>(argv);
  }

  bool Healthy() const {
    auto r = Get(port_, "/healthz");
    return r && r->status == 200;
  }
  bool WaitHealthy() const {
    return WaitUntil(std::chrono::seconds(5), [this] { return Healthy(); });
  }
  Process& process() { return *process_; }
  uint16_t port() const { return port_; }
  std::string url(const std::string& path = "/") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::string Log() const { return TempDir::Read(dir_ / "log/tessellor.log"); }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  uint16_t port_;
  std::string config_;
  std::unique_ptr<Process> process_;
};

}  // namespace test
