#include "app/health.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "foundation/http_util.h"
#include "platform/crypto/random_token.h"

namespace app {

namespace {

// Whether a file can be created in the data folder: creates the folder if
// need be (as the first upload would), then creates and removes an empty
// file of a name no other instance uses. Nothing is written into it, so a
// full disk still counts as ready here: reads go on working there.
bool dataDirWritable(const std::string& dataDir) {
  if (::mkdir(dataDir.c_str(), 0755) != 0 && errno != EEXIST) return false;
  const std::string probe = dataDir + "/.ready-" + crypto::randomToken();
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return ::unlink(probe.c_str()) == 0 || errno == ENOENT;
}

// Whether the data folder has less than `minFree` bytes free (for an
// unprivileged writer); a folder whose space cannot be read is not judged.
bool dataDirFull(const std::string& dataDir, std::int64_t minFree) {
  if (minFree <= 0) return false;
  struct statvfs fs {};
  if (::statvfs(dataDir.c_str(), &fs) != 0) return false;
  const unsigned long long free = static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize;
  return free < static_cast<unsigned long long>(minFree);
}

// Whether the database answers; 503 "database unreachable" when not.
http::asio::awaitable<bool> databaseAnswers(const foundation::Context& ctx, http::Response& res) {
  auto ping = co_await ctx.Pool->ping();
  if (!ping) foundation::writePlainError(res, 503, "database unreachable");
  co_return ping.has_value();
}

void answerOK(http::Response& res) {
  res.status = 200;
  res.headers.set("Content-Type", "text/plain; charset=utf-8");
  res.body = "ok";
}

}  // namespace

http::asio::awaitable<void> readyz(const foundation::Context& ctx, http::Request&, http::Response& res) {
  if (ctx.Draining.load(std::memory_order_relaxed)) {
    foundation::writePlainError(res, 503, "draining");
    co_return;
  }
  const bool answers = co_await databaseAnswers(ctx, res);
  if (!answers) co_return;
  if (!dataDirWritable(ctx.Config.DataDir)) {
    foundation::writePlainError(res, 503, "data folder not writable");
    co_return;
  }
  // With FAULT_STATUS=http a front server is told to stop sending this
  // instance writes once its disk is (nearly) full; by default such an
  // instance stays ready, since reads still work there.
  if (ctx.Config.Faults == foundation::FaultStatus::Http && dataDirFull(ctx.Config.DataDir, ctx.Config.MinFreeBytes)) {
    foundation::writePlainError(res, 503, "data folder full");
    co_return;
  }
  answerOK(res);
}

http::asio::awaitable<void> healthz(const foundation::Context& ctx, http::Request&, http::Response& res) {
  const bool answers = co_await databaseAnswers(ctx, res);
  if (!answers) co_return;
  answerOK(res);
}

}  // namespace app
