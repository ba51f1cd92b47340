#include "server/server.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <latch>
#include <limits>

#include "config/options.h"
#include "exporter/options.h"
#include "exporter/registry.h"
#include "exporter/yaml_decode.h"
#include "logger/filerotator.h"
#include "logger/logger.h"
#include "prom/handler.h"
#include "server/head.h"
#include "server/landpage.h"
#include "server/options.h"
#include "server/ratelimit_middleware.h"
#include "utils/bytesize.h"
#include "utils/flags.h"
#include "utils/read_file.h"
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
  // 1. The command line (help or a bad option ends the process here) and its checks.
  utils::CommandLine().ParseOrExit(utils::ProgramPath(), utils::ProgramArgs());
  config::CheckFlags();
  // 2. The configuration file over the built-in configuration.
  (void)loadConfig();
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
  // 5. The exporter settings.
  setupExporterSettings();
  return utils::Ok();
}

void Server::setupExporterSettings() {
  if (utils::Status st = exporter::Unpack(ExporterConfig); !st.ok()) {
    logger::Error("Failed to unpack config: ", st.error());
    logger::Infof("Use default config");
  }
  logger::Infof("Using command-line parameters to override configuration parameters");
  ExporterConfig.ScrapeUri = config::GetOptions().scrape_uri;
}

utils::Status Server::loadConfig() {
  const std::string& path = exporter::ConfigPath();
  auto text = utils::ReadWholeFile(path);
  if (!text.ok()) {
    logger::Errorf("Failed to read config file: {}", text.error());
    logger::Infof("Use default config");
    return utils::Ok();
  }
  if (utils::Status st = exporter::DecodeConfig(*text, CommonConfig); !st.ok()) {
    logger::Errorf("Failed to parse config file: {}", st.error());
    logger::Infof("Use default config");
    return utils::Ok();
  }
  logger::Infof("Loaded config file from: {}", path);
  logger::Infof("CommonConfig file loaded");
  return utils::Ok();
}

utils::Status Server::setupLog() {
  const logger::Config& c = CommonConfig.Logging;
  auto size = utils::ParseBytes(c.MaxSize);
  if (!size.ok()) {
    logger::Errorf("Parsing log size failed: {}", size.error());
    return size.error();
  }
  // Sizes from 2^63 bytes on cannot be compared as signed counts; they mean "never".
  const auto max_size = static_cast<int64_t>(
      std::min<uint64_t>(*size, static_cast<uint64_t>(std::numeric_limits<int64_t>::max())));
  logger::Init(logger::NewFileRotator(c.LogPath, max_size, c.MaxAge), c.Level);
  return utils::Ok();
}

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
  // 4. The rate limiter, when it is switched on.
  if (const RateLimitOptions& rl = GetRateLimitOptions(); rl.use) {
    if (HandlerFunc limit = Ratelimit(rl.interval, rl.size)) Use(std::move(limit));
  }
  // 5. The listen address and the banner, written before anything listens.
  const std::string addr = fmt::format("{}:{}", CommonConfig.Address, CommonConfig.Port);
  logger::WriteStdout(fmt::format("Listening and serving {} on [{}://{}]\n", Name, "http", addr));
  // 6. The HTTP server, with this Server as its handler (the chain, then the route table).
  // The Server outlives the HTTP server it owns, so the handler is shared without ownership.
  server_ = std::make_unique<http::Server>(
      addr, std::shared_ptr<http::Handler>(this, [](http::Handler*) {}));
  // 7, 8. The landing page on "/", which also answers every unrouted path with 404.
  auto landing = NewLandingPage(
      "", Name,
      {{CommonConfig.MetricsPath, "Metrics"}, {std::string(kHealthzPath), "Health Check"}},
      Version);
  if (!landing.ok()) {
    logger::Errorf("Failed to create landing page: {}", landing.error());
    return landing.error();
  }
  (void)mux_->Handle("/", std::move(*landing));
  // 9. The favicon.
  (void)mux_->Handle(std::string(kFaviconPath), NewFavicon());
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
