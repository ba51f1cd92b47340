#pragma once

#include <functional>
#include <stop_token>
#include <string_view>

namespace utils {

// Subscribes to SIGINT and SIGTERM with a queue of one signal (so that from then on neither
// ends the process by itself), calls on_subscribed, waits for the first signal, logs
// "service received signal: <description>" at info level and calls callback once. Returns
// without calling callback when stop is requested first. Run it on a thread of its own.
void HandleSignals(const std::function<void()>& callback, const std::stop_token& stop = {},
                   const std::function<void()>& on_subscribed = {});

// "interrupt" for SIGINT, "terminated" for SIGTERM.
std::string_view SignalDescription(int signo);

}  // namespace utils
