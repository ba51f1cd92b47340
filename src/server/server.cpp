#include "server/server.h"

#include <fmt/format.h>

#include <chrono>
#include <latch>

#include "exporter/registry.h"
#include "logger/logger.h"
#include "prom/handler.h"
#include "utils/signal.h"

namespace server {

Server::Server(std::string name, std::string version)
    : Name(std::move(name)),
      Version(std::move(version)),
      CommonConfig(exporter::DefaultConfig()),
      promReg_(std::make_shared<prom::Registry>()) {}

Server::~Server() = default;

std::unique_ptr<Server> NewServer(std::string name, std::string version) {
  return std::make_unique<Server>(std::move(name), std::move(version));
}

void Server::PrintVersion() { logger::Infof("{} version: {}\n", Name, Version); }

utils::Status Server::SetUp() {
  // 1. Command line and the checks after it; 2. configuration file: the built-in values
  // stand until the command line and configuration file are read.
  // 3. Logging.
  if (utils::Status st = setupLog(); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  // 4. Routes and the HTTP server.
  if (utils::Status st = setupHttpServer(); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  // 5. Exporter settings: none to read while there is no configuration file.
  return utils::Ok();
}

utils::Status Server::setupLog() { return utils::Ok(); }

utils::Status ValidateMetricsPath(std::string_view path) {
  if (path.empty() || path[0] != '/' || path == "/" || path == kHealthzPath ||
      path == kFaviconPath) {
    return utils::Error(fmt::format(
        "invalid metrics path {:?}: it must begin with \"/\" and differ from \"/\", \"{}\" and "
        "\"{}\"",
        path, kHealthzPath, kFaviconPath));
  }
  return utils::Ok();
}

utils::Status Server::setupHttpServer() {
  // 1. The collector registry, as one collector of the metrics registry.
  if (utils::Status st = exporter::RegisterPrometheus(*promReg_); !st.ok()) {
    logger::Errorf("Failed to register the collector registry: {}", st.error());
    return st;
  }
  // 2, 3. The metrics route and the health check.
  if (utils::Status st = ValidateMetricsPath(CommonConfig.MetricsPath); !st.ok()) {
    logger::Errorf("Failed to add the metrics route: {}", st.error());
    return st;
  }
  mux_ = std::make_shared<http::ServeMux>();
  (void)mux_->Handle(CommonConfig.MetricsPath, std::make_shared<prom::MetricsHandler>(promReg_));
  (void)mux_->Handle(std::string(kHealthzPath),
                     std::make_shared<http::HandlerFunc>(
                         [name = Name](http::ResponseWriter& w, const http::Request& r) {
                           healthzHandler(name, w, r);
                         }));
  // 5. The listen address and the banner, written before anything listens.
  const std::string addr = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  logger::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", addr));
  // 6. The HTTP server, with this Server as its handler (the chain, then the route table).
  // The Server outlives the HTTP server it owns, so the handler is shared without ownership.
  server_ = std::make_unique<http::Server>(
      addr, std::shared_ptr<http::Handler>(this, [](http::Handler*) {}));
  // 11.
  logger::Infof("Server is running on {}", addr);
  return utils::Ok();
}

utils::Status Server::Run() {
  std::latch subscribed(1);
  signal_watcher_ = std::jthread([this, &subscribed](const std::stop_token& stop) {
    utils::HandleSignals([this] { Exit(); }, stop, [&subscribed] { subscribed.count_down(); });
  });
  // Listen only once signals are ours: a SIGTERM from then on stops the service gracefully.
  subscribed.wait();
  logger::Infof("{} sucessfully setup. SetUp running.", Name);
  logger::Infof("Runing  {}", Name);
  utils::Status st = server_->ListenAndServe();
  if (!st.ok() && st.error().Is(http::kServerClosed)) return utils::Ok();
  if (!st.ok()) logger::Errorf("ListenAndServe Error: {}\n", st.error());
  return st;
}

void Server::Exit() {
  std::call_once(callback_, [this] { ExitSignal.Close(); });
}

bool Server::Stop() {
  logger::Infof("Stopping Server");
  logger::LogOutput("Shutting down server...");
  if (!server_) {
    logger::Infof("Server gracefully stopped");
    return true;
  }
  const utils::Status st =
      server_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
  if (st.ok()) {
    logger::Infof("Server gracefully stopped");
    return true;
  }
  if (st.error().Is(http::kDeadlineExceeded)) {
    logger::Warnf("Server shutdown timed out");
    return false;
  }
  logger::Errorf("Server Shutdown Error: {}", st.error());
  return true;
}

void Server::Use(HandlerFunc handler) { handlers_.push_back(std::move(handler)); }

void Server::ServeHTTP(http::ResponseWriter& w, const http::Request& r) {
  if (!handlers_.empty()) {
    Request req{r, w, std::nullopt, handlers_};
    for (const HandlerFunc& h : handlers_) {
      h(req);
      if (req.Error) return;  // refused and answered
    }
  }
  mux_->ServeHTTP(w, r);
}

std::optional<utils::Error> Server::error() const {
  std::lock_guard lock(error_mu_);
  return error_;
}

void Server::set_error(utils::Error e) {
  std::lock_guard lock(error_mu_);
  error_ = std::move(e);
}

}  // namespace server
