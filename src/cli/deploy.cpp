// The deploy: hash the folder, take what the artifact holds from the
// folder's record of its last deploy there (else ask the artifact), send what
// differs with a manifest of the whole set, remember the artifact and the
// deployed hashes in the folder, print the public URL last.
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <random>
#include <set>

#include <boost/json.hpp>

#include "cli/alias_name.h"
#include "cli/commands.h"
#include "cli/folder.h"
#include "cli/folder_link.h"
#include "cli/hashing.h"
#include "cli/manifest_diff.h"
#include "cli/multipart_body.h"
#include "cli/progress.h"
#include "cli/session.h"
#include "cli/tar_body.h"
#include "cli/terminal.h"
#include "platform/text/hex.h"

namespace cli {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::string seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, s < 1 ? "%.2f s" : "%.1f s", s);
  return buf;
}

std::string randomBoundary() {
  std::random_device rd;
  std::string b = "quorvel-";
  for (int i = 0; i < 32; ++i) b += hex::digit(rd() % 16);
  return b;
}

std::string plural(std::size_t n, const char* word) { return std::to_string(n) + " " + word + (n == 1 ? "" : "s"); }

// Hashing on worker threads while this thread asks the service for the
// artifact's manifest, then redraws the count until it is done. With nothing
// to ask and little to read (done before the first redraw would come), the
// hashing runs on this thread: a redeploy of a few changed files then waits
// for no other thread to be scheduled.
struct PendingHashes {
  HashCounters Counters;
  Clock::time_point Start;
  // Declared last: its destructor waits for the threads that use the counters.
  std::future<std::expected<std::vector<std::string>, std::string>> Result;

  void start(const std::vector<LocalFile>& files, std::vector<std::string> known, bool inBackground) {
    Start = Clock::now();
    if (!inBackground) {
      std::promise<std::expected<std::vector<std::string>, std::string>> done;
      done.set_value(hashFiles(files, 0, &Counters, std::move(known)));
      Result = done.get_future();
      return;
    }
    Result = std::async(std::launch::async, [this, &files, known = std::move(known)]() mutable {
      return hashFiles(files, 0, &Counters, std::move(known));
    });
  }

  std::expected<std::vector<std::string>, std::string> finish(const std::vector<LocalFile>& files,
                                                              std::uint64_t totalBytes, Progress& progress) {
    while (Result.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      progress.redraw("hashing " + std::to_string(Counters.Files.load()) + "/" + std::to_string(files.size()) +
                      " files  " + formatBytes(Counters.Bytes.load()) + "/" + formatBytes(totalBytes));
    }
    auto result = Result.get();
    if (result)
      progress.line("hashed " + plural(files.size(), "file") + " (" + formatBytes(totalBytes) + ") in " +
                    seconds(secondsSince(Start)));
    return result;
  }
};

// At most this much is hashed without a thread of its own.
constexpr std::uint64_t kHashHereBytes = 4 << 20;

std::string artifactPath(const std::string& id) { return "/api/artifacts/" + urlEncode(id); }

struct Sent {
  Answer answer;
  double elapsed = 0;
};

// The files of a multipart form besides the manifest: the service reads at
// most 1000 parts.
constexpr std::size_t kMaxFormFiles = 999;

// Sends `which` of the files: as a manifest form when `manifest` is given,
// else (the whole set) as a tar archive.
std::expected<Sent, Failure> send(Api& api, const std::string& target, const std::vector<LocalFile>& files,
                                  const std::optional<std::string>& manifest, const std::vector<std::size_t>& which,
                                  Progress& progress) {
  std::unique_ptr<StreamedBody> stream;
  std::uint64_t bytes = 0;
  if (manifest) {
    auto form = std::make_unique<MultipartBody>(randomBoundary());
    form->addText("manifest", "manifest.json", *manifest, "application/json");
    for (std::size_t i : which) form->addFile(files[i].Path, files[i].Source, files[i].Size);
    form->close();
    stream = std::move(form);
  } else {
    auto tar = std::make_unique<TarBody>();
    for (std::size_t i : which) tar->addFile(files[i].Path, files[i].Source, files[i].Size);
    tar->close();
    stream = std::move(tar);
  }
  StreamedBody& body = *stream;
  for (std::size_t i : which) bytes += files[i].Size;
  if (!progress.terminal()) progress.line("sending " + plural(which.size(), "file") + " (" + formatBytes(bytes) + ")");
  const auto start = Clock::now();
  TransferState state;
  state.FilesTotal = which.size();
  state.Total = body.size();
  auto onProgress = [&](std::uint64_t sent, std::uint64_t total) {
    if (!progress.terminal()) return;
    state.Done = sent;
    state.Total = total;
    state.FilesDone = body.filesDone();
    state.Elapsed = secondsSince(start);
    progress.redraw(transferLine(state, terminalWidth()));
  };
  auto answer = api.postBody(target, body, onProgress);
  if (progress.terminal() && state.Total > 0) {
    state.Done = state.Total;
    state.FilesDone = which.size();
    state.Elapsed = secondsSince(start);
    progress.redraw(transferLine(state, terminalWidth()), true);
    progress.keep();
  }
  if (!answer) return std::unexpected(Failure{kExitRefused, answer.error().Message});
  return Sent{std::move(*answer), secondsSince(start)};
}

// The paths of a 409 "missing files" answer.
std::set<std::string> missingPaths(const Answer& a) {
  std::set<std::string> out;
  boost::system::error_code ec;
  const json::value v = json::parse(a.Body, ec);
  const json::value* list = !ec && v.is_object() ? v.as_object().if_contains("missing") : nullptr;
  if (list && list->is_array())
    for (const auto& p : list->as_array())
      if (p.is_string()) out.emplace(p.as_string());
  return out;
}

// The caller's one artifact named `name`: nullopt when there is none,
// a usage failure when there are several.
std::expected<std::optional<std::string>, Failure> artifactNamed(Api& api, const std::string& name) {
  auto list = callJSON(api, "GET", "/api/artifacts");
  if (!list) return std::unexpected(list.error());
  const json::value* items = list->as_object().if_contains("artifacts");
  // The service keeps a name without the spaces around it.
  std::string_view wanted = name;
  while (!wanted.empty() && std::isspace(static_cast<unsigned char>(wanted.front()))) wanted.remove_prefix(1);
  while (!wanted.empty() && std::isspace(static_cast<unsigned char>(wanted.back()))) wanted.remove_suffix(1);
  std::vector<std::string> ids;
  for (const auto& a : items && items->is_array() ? items->as_array() : json::array{})
    if (stringOf(a, "name") == wanted) ids.push_back(stringOf(a, "id"));
  if (ids.size() > 1)
    return std::unexpected(Failure{kExitUsage, "several artifacts are named " + name + ": choose one with --artifact ID"});
  if (ids.empty()) return std::nullopt;
  return ids.front();
}

// The deploy routes' query beyond the artifact's name: "" or "alias=..&...".
std::string aliasQuery(const std::optional<std::string>& alias, const DeployOptions& o) {
  if (!alias) return {};
  std::string q = "alias=" + urlEncode(*alias);
  if (o.Preview) q += "&preview=1";
  if (o.AliasExpiresInDays) q += "&alias_expires_in_days=" + std::to_string(*o.AliasExpiresInDays);
  return q;
}

// A string member of a member, or null.
json::value urlOf(const json::value* parent, std::string_view key) {
  const auto* o = parent ? parent->if_object() : nullptr;
  const auto* m = o ? o->if_contains(key) : nullptr;
  return m && m->is_string() ? *m : json::value(nullptr);
}

}  // namespace

Outcome deploy(const Context& ctx, const DeployOptions& o) {
  const fs::path dir(o.Dir);
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return std::unexpected(Failure{kExitUsage, o.Dir + " is not a folder"});
  std::optional<std::string> alias;
  if (o.Alias) {
    auto folded = aliasName(*o.Alias);
    if (!folded) return std::unexpected(Failure{kExitUsage, folded.error()});
    alias = std::move(*folded);
  }
  auto conn = connect(ctx);
  if (!conn) return std::unexpected(conn.error());
  Api& api = *conn->api;
  Progress progress(stderr, stderrIsTerminal());

  // The folder's record is read while the folder is walked.
  auto reading = std::async(std::launch::async, [&dir] { return readFolderLink(dir); });
  const std::optional<FolderIdentity> here = folderIdentity(dir);
  auto listed = listFolder(dir);
  if (!listed) return std::unexpected(Failure{kExitRefused, listed.error()});
  for (const auto& s : listed->Skipped) progress.line("left out " + s.Path + ": " + s.Reason);
  std::vector<LocalFile>& files = listed->Files;
  if (files.empty()) return std::unexpected(Failure{kExitUsage, o.Dir + " holds no files to deploy"});
  std::uint64_t totalBytes = 0;
  for (const auto& f : files) totalBytes += f.Size;

  // The artifact: as told, else the one this folder was last deployed to on
  // this service; a remembered one that is gone is made anew. Only a deploy
  // to an existing artifact needs the files' hashes: a new one gets them all.
  std::optional<std::string> artifact = o.Artifact;
  bool remembered = false;
  std::optional<FolderLink> link = reading.get();
  if (link) {
    const std::string record = (dir / kFolderLinkFile).string();
    switch (judgeFolderLink(*link, here, conn->target.URL, files)) {
      case LinkTrust::Trusted: break;
      case LinkTrust::OtherService:
        progress.line("warning: " + record + " was written for another service (" + link->URL +
                      "): deploying as without it");
        link.reset();
        break;
      case LinkTrust::OtherFolder:
        progress.line("warning: " + record +
                      " was written for another folder (this one is a copy, or the record came with its files): "
                      "deploying as without it; --artifact ID deploys to an artifact of your choice");
        link.reset();
        break;
      case LinkTrust::Unproven:
        progress.line("warning: " + record +
                      " does not show that it was written for this folder (an earlier version of the command "
                      "wrote it, or it came with the files): deploying as without it; if this folder's artifact is " +
                      link->Artifact + ", deploy with --artifact " + link->Artifact + " once");
        link.reset();
        break;
    }
  }
  if (!artifact && link && link->URL == conn->target.URL) {
    artifact = link->Artifact;
    remembered = true;
  }
  // Without either, a name stands for the caller's artifact of that name: a
  // CI job's fresh checkout has no record, and deploys to the same one.
  bool named = false;
  if (!artifact && o.Name) {
    auto found = artifactNamed(api, *o.Name);
    if (!found) return std::unexpected(found.error());
    artifact = std::move(*found);
    named = artifact.has_value();
  }
  // The artifact holds what the folder's last deploy to it sent, unless
  // someone changed it since: then the service names what it lacks (409) and
  // that is sent in a second try. Should that not do, or the artifact not be
  // found, the artifact is asked after all, as when there is no record.
  bool trustLink = artifact && link && link->URL == conn->target.URL && link->Artifact == *artifact &&
                   !link->Files.empty();
  PendingHashes hashing;
  if (artifact) {
    // The hashes of the last deploy stand for files whose stamps did not change.
    std::vector<std::string> known(files.size());
    if (link) {
      for (std::size_t i = 0; i < files.size(); ++i)
        if (const RecordedFile* r = link->find(files[i].Path); r && r->Stamp == files[i].Stamp) known[i] = r->Sha256;
    }
    std::uint64_t unknownBytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i)
      if (known[i].empty()) unknownBytes += files[i].Size;
    hashing.start(files, std::move(known), !trustLink || unknownBytes > kHashHereBytes);
  }
  RemoteManifest remote;
  // What the artifact holds, from the service; a remembered artifact that is
  // gone is made anew.
  auto askArtifact = [&]() -> std::expected<void, Failure> {
    remote.clear();
    auto answer = api.call("GET", artifactPath(*artifact) + "/manifest");
    if (!answer) return std::unexpected(Failure{kExitRefused, answer.error().Message});
    if (answer->Status == 404 && remembered) {
      // As without the record: a name may still stand for an artifact.
      const std::string gone = *artifact;
      remembered = false;
      artifact.reset();
      if (o.Name) {
        auto found = artifactNamed(api, *o.Name);
        if (!found) return std::unexpected(found.error());
        artifact = std::move(*found);
        named = artifact.has_value();
      }
      if (!artifact) {
        progress.line("artifact " + gone + " is gone: deploying a new one");
        return {};
      }
      progress.line("artifact " + gone + " is gone: deploying to " + *artifact + ", named " + *o.Name);
      answer = api.call("GET", artifactPath(*artifact) + "/manifest");
      if (!answer) return std::unexpected(Failure{kExitRefused, answer.error().Message});
    }
    if (!answer->ok()) return std::unexpected(Failure{kExitRefused, refusalText(*answer)});
    auto parsed = parseRemoteManifest(answer->Body);
    if (!parsed) return std::unexpected(Failure{kExitRefused, parsed.error()});
    remote = std::move(*parsed);
    return {};
  };
  if (trustLink) {
    // The record is sorted by path, as the manifest is kept; its entries are
    // not needed after this.
    remote.reserve(link->Files.size());
    for (RecordedFile& f : link->Files) {
      // The size leads the stamp.
      std::int64_t size = 0;
      std::from_chars(f.Stamp.data(), f.Stamp.data() + f.Stamp.size(), size);
      remote.push_back(RemoteFile{std::move(f.Path), std::move(f.Sha256), size});
    }
  } else if (artifact) {
    if (auto asked = askArtifact(); !asked) return std::unexpected(asked.error());
  }

  if (artifact && o.Name && !named) {
    const std::string body = json::serialize(json::object{{"name", *o.Name}});
    auto renamed = api.call("PATCH", artifactPath(*artifact), body);
    if (!renamed) return std::unexpected(Failure{kExitRefused, renamed.error().Message});
    if (trustLink && renamed->Status == 404) {
      trustLink = false;
      if (auto asked = askArtifact(); !asked) return std::unexpected(asked.error());
      if (artifact) renamed = api.call("PATCH", artifactPath(*artifact), body);
      if (!renamed) return std::unexpected(Failure{kExitRefused, renamed.error().Message});
    }
    if (artifact && !renamed->ok()) return std::unexpected(Failure{kExitRefused, refusalText(*renamed)});
  }

  std::vector<std::string> hashes;
  if (artifact) {
    auto hashed = hashing.finish(files, totalBytes, progress);
    if (!hashed) return std::unexpected(Failure{kExitRefused, hashed.error()});
    hashes = std::move(*hashed);
  }
  std::string name = o.Name.value_or(fs::absolute(dir, ec).lexically_normal().filename().string());
  if (name.empty()) name = fs::absolute(dir, ec).lexically_normal().parent_path().filename().string();
  const std::string query = aliasQuery(alias, o);
  const std::string newTarget = "/api/deploy?name=" + urlEncode(name) + (query.empty() ? "" : "&" + query);

  // Sends what differs from `remote` to the artifact, or everything to a new
  // one. Files the service no longer has (removed since `remote` was read)
  // are sent in a second try. Changes that one form cannot carry, and a new
  // artifact, go as the whole set.
  auto sendAgainst = [&]() -> std::expected<Sent, Failure> {
    DeployPlan plan;
    std::optional<std::string> manifest;
    if (artifact) {
      plan = planDeploy(files, hashes, remote);
      if (plan.Send.size() <= kMaxFormFiles) manifest = manifestJSON(files, hashes);
    }
    if (!manifest) {
      plan.Send.resize(files.size());
      for (std::size_t i = 0; i < files.size(); ++i) plan.Send[i] = i;
    }
    const std::string target = artifact ? artifactPath(*artifact) + "/deploy" + (query.empty() ? "" : "?" + query)
                                        : newTarget;
    auto sent = send(api, target, files, manifest, plan.Send, progress);
    if (!sent || sent->answer.Status != 409) return sent;
    const auto missing = missingPaths(sent->answer);
    std::set<std::size_t> which(plan.Send.begin(), plan.Send.end());
    for (std::size_t i = 0; i < files.size(); ++i)
      if (missing.contains(files[i].Path)) which.insert(i);
    if (manifest && !missing.empty() && which.size() > plan.Send.size() && which.size() <= kMaxFormFiles) {
      progress.line("the service lacks " + plural(missing.size(), "file") + ": sending them too");
      sent = send(api, target, files, manifest, std::vector<std::size_t>(which.begin(), which.end()), progress);
    }
    return sent;
  };
  auto sent = sendAgainst();
  if (!sent) return std::unexpected(sent.error());
  if (trustLink && (sent->answer.Status == 404 || sent->answer.Status == 409)) {
    if (auto asked = askArtifact(); !asked) return std::unexpected(asked.error());
    sent = sendAgainst();
    if (!sent) return std::unexpected(sent.error());
  }
  const Answer& answer = sent->answer;
  if (!answer.ok()) return std::unexpected(Failure{kExitRefused, refusalText(answer)});
  boost::system::error_code jec;
  json::value result = json::parse(answer.Body, jec);
  if (jec || !result.is_object()) return std::unexpected(Failure{kExitRefused, "the deploy's answer is not JSON"});
  const json::value* a = result.as_object().if_contains("artifact");
  const json::value* d = result.as_object().if_contains("deploy");
  const std::string id = a ? stringOf(*a, "id") : "";
  const std::string url = a ? stringOf(*a, "url") : "";
  const json::value versionURL = urlOf(d, "version_url");
  const json::value* aliasAnswer = d && d->is_object() ? d->as_object().if_contains("alias") : nullptr;
  const json::value aliasURL = urlOf(aliasAnswer, "url");

  if (!id.empty()) {
    // The files are not needed after this: their strings move into the record.
    FolderLink next{conn->target.URL, id, {}, here};
    next.Files.reserve(hashes.size());
    // A preview leaves the current version as it was: the record keeps no
    // files, so the next deploy asks the artifact what it holds.
    for (std::size_t i = 0; i < hashes.size() && !o.Preview; ++i)
      next.Files.push_back(RecordedFile{std::move(files[i].Path), std::move(files[i].Stamp), std::move(hashes[i])});
    // Without the record the next deploy makes another artifact: the user is
    // told how to name this one instead.
    if (auto saved = writeFolderLink(dir, next); !saved)
      progress.line("warning: " + saved.error() + "; the next deploy of this folder makes a new artifact unless it is " +
                    "given this one: --artifact " + id);
  }
  if (!id.empty() && (o.Site || o.Spa)) {
    json::object settings{{"site", true}};
    if (o.Spa) settings["spa"] = true;
    auto set = callJSON(api, "PUT", artifactPath(id) + "/settings", json::serialize(settings));
    if (!set) return std::unexpected(set.error());
  }
  if (ctx.Json) {
    json::object out = result.as_object();
    out["url"] = url;
    out["version_url"] = versionURL;
    out["alias_url"] = aliasURL;
    json::array skipped;
    for (const auto& s : listed->Skipped) skipped.push_back(json::object{{"path", s.Path}, {"reason", s.Reason}});
    out["skipped"] = std::move(skipped);
    printJSON(out);
    return {};
  }
  // The lines of _redirects and _headers the service passed over.
  if (const auto* w = d && d->is_object() ? d->as_object().if_contains("warnings") : nullptr; w && w->is_array())
    for (const auto& line : w->as_array())
      if (line.is_string()) progress.line("warning: " + std::string(line.as_string()));
  const auto* unchanged = d && d->is_object() ? d->as_object().if_contains("unchanged") : nullptr;
  if (unchanged && unchanged->is_bool() && unchanged->as_bool()) {
    progress.line("version " + std::to_string(intOf(*d, "version")) + " of " + id + ": unchanged, no new version made");
  } else if (d) {
    progress.line("version " + std::to_string(intOf(*d, "version")) + " of " + id + ": " +
                  plural(static_cast<std::size_t>(intOf(*d, "files")), "file") + ", " +
                  std::to_string(intOf(*d, "uploaded")) + " uploaded, " + std::to_string(intOf(*d, "reused")) +
                  " reused, " + std::to_string(intOf(*d, "removed")) + " removed, sent in " + seconds(sent->elapsed));
  }
  // The alias's URL shows the new version; a preview's artifact URL does not.
  if (aliasURL.is_string()) {
    progress.line("alias " + stringOf(*aliasAnswer, "name") + " points at version " +
                  std::to_string(intOf(*aliasAnswer, "version")) +
                  (versionURL.is_string() ? " (" + std::string(versionURL.as_string()) + ")" : "") +
                  "; the artifact: " + url);
    std::printf("%s\n", printable(std::string(aliasURL.as_string())).c_str());
  } else {
    std::printf("%s\n", printable(url).c_str());
  }
  std::fflush(stdout);
  return {};
}

}  // namespace cli
