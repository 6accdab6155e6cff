// Listens on one notification channel over a connection of its own, run by
// a thread of its own: the connection waits without end, and notifications
// arrive however busy the event loops are. A lost connection is made again
// with a short backoff and LISTEN issued anew.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace pg {

// An idle connection that the network dropped shows nothing: the listener
// sends it an empty statement every `pingEvery`, and gives it up when no
// answer comes within `pingTimeout`.
struct ListenerTiming {
  std::chrono::milliseconds pingEvery{10'000};
  std::chrono::milliseconds pingTimeout{10'000};
};

class Listener {
 public:
  // Called on the listener's thread; each must return quickly.
  struct Handlers {
    // A notification on the channel, with its payload.
    std::function<void(std::string_view payload)> notified;
    // LISTEN is in effect: at start and after every lost connection.
    std::function<void()> listening;
    // The connection failed or could not be made: once after start and
    // once after each `listening`, however many attempts fail in between.
    std::function<void(std::string_view error)> lost;
  };

  // `url`: a libpq URL or connection string (the pool's own settings are
  // left out, as the pool does); `applicationName` replaces
  // the one it names, so that the connection can be told apart in
  // pg_stat_activity.
  Listener(std::string url, std::string channel, std::string applicationName, Handlers handlers,
           ListenerTiming timing = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Ends the connection and joins the thread; no handler runs afterwards.
  void stop();

 private:
  void run();

  std::string url_, channel_, applicationName_;
  Handlers handlers_;
  ListenerTiming timing_;
  int wake_ = -1;  // eventfd that stop() signals
  std::thread thread_;
};

// The value of `keyword` in a libpq URL or connection string, the pool's
// own settings aside ("" when it names none or does not parse).
std::string connectionSetting(const std::string& url, std::string_view keyword);

}  // namespace pg
