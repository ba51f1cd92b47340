#include "exporter.h"

#include <thread>

#include "logger/logger.h"
#include "server/server.h"

namespace tessellor {

utils::Status Run(std::string name, std::string version) {
  logger::InitDefaultLog();
  if (version.empty()) version = "1.0.0";
  std::unique_ptr<server::Server> s = server::NewServer(std::move(name), std::move(version));
  s->PrintVersion();
  if (utils::Status st = s->SetUp(); !st.ok()) {
    logger::Errorf("SetUp error: {}", st.error());
    return st;
  }
  std::thread serving([&s] {
    if (utils::Status st = s->Run(); !st.ok()) {
      logger::Errorf("Run error: {}", st.error());
      s->set_error(st.error());
    }
    s->Exit();
  });
  s->WaitExit();
  const bool stopped = s->Stop();
  logger::Infof("Exit exporter server completed");
  // Serving returns as soon as the stop begins, so this join is short.
  serving.join();
  std::optional<utils::Error> err = s->error();
  if (!stopped) {
    // Requests outlived the deadline: their handlers still use the Server, which must
    // therefore outlive them; they end with the process.
    (void)s.release();
  }
  if (err) return *err;
  return utils::Ok();
}

}  // namespace tessellor
