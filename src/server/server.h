#pragma once

// The process's one central object: identity, configuration, the metrics registry, the
// handler chain, the exit signal and the HTTP server. Built once by the entry point; lives
// until the process ends.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/settings.h"
#include "exporter/config.h"
#include "http/http.h"
#include "http/mux.h"
#include "http/server.h"
#include "prom/registry.h"
#include "server/request.h"
#include "utils/event.h"
#include "utils/result.h"

namespace server {

// The paths the metrics route may not take, besides "/".
inline constexpr std::string_view kHealthzPath = "/healthz";
inline constexpr std::string_view kFaviconPath = "/favicon.ico";

class Server final : public http::Handler {
 public:
  Server(std::string name, std::string version);
  ~Server() override;
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Logs "<name> version: <version>".
  void PrintVersion();
  // The set-up sequence: command line, configuration file, logging, routes and HTTP server,
  // exporter settings. A failing step ends it with that step's error.
  utils::Status SetUp();
  // Starts the signal watcher and serves HTTP until the server is closed. Returns none after
  // a stop, the listening error otherwise.
  utils::Status Run();
  // Asks the process to end: closes the exit signal, once, whoever asks first.
  void Exit();
  // Blocks until the exit signal is closed.
  void WaitExit() { ExitSignal.Wait(); }
  // Shuts the HTTP server down with a deadline of one second. Returns false when requests
  // were still running at the deadline (they are abandoned).
  bool Stop();
  // Appends a link to the handler chain.
  void Use(HandlerFunc handler);
  // The chain, then the route table.
  void ServeHTTP(http::ResponseWriter& w, const http::Request& r) override;

  // The error that ended serving, if any. Written by the serving thread before it calls Exit.
  std::optional<utils::Error> error() const;
  void set_error(utils::Error e);

  // The HTTP server, once set-up has built it.
  http::Server* http_server() { return server_.get(); }

  const std::string Name;
  const std::string Version;
  exporter::Config CommonConfig;
  config::Settings ExporterConfig;
  utils::Event ExitSignal;

  // Overlays the configuration file on CommonConfig; every problem is logged and the values
  // already there stand. Always returns none.
  utils::Status loadConfig();
  utils::Status setupLog();
  utils::Status setupHttpServer();
  // The exporter settings from the configuration file, then the scrape URI from the command
  // line. Problems are logged; they never fail the set-up.
  void setupExporterSettings();

 private:
  std::shared_ptr<prom::Registry> promReg_;
  std::vector<HandlerFunc> handlers_;
  mutable std::mutex error_mu_;
  std::optional<utils::Error> error_;
  std::once_flag callback_;
  std::shared_ptr<http::ServeMux> mux_;
  std::unique_ptr<http::Server> server_;
  std::jthread signal_watcher_;
};

std::unique_ptr<Server> NewServer(std::string name, std::string version);

// The health check: {"status":"ok","message":"<name> is running normally."} and a line end.
void healthzHandler(const std::string& name, http::ResponseWriter& w, const http::Request& r);

// The error for a metrics path that cannot be served, or none.
utils::Status ValidateMetricsPath(std::string_view path);

}  // namespace server
