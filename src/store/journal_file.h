// Where placement records are kept: one file "journal-<n>" per record in the
// staging folder, locked (flock) by the process that writes it for as long
// as it is open, so that recovery never touches the journal of a live
// process.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/message.h"

namespace store {

class JournalFile {
 public:
  // A new, empty journal in `stagingDir` (which must exist), locked.
  static std::expected<JournalFile, std::string> create(const std::string& stagingDir);
  // An existing journal, locked for its recovery; nothing when it is gone or
  // its process still holds it.
  static std::optional<JournalFile> takeOver(const std::string& path);

  JournalFile(JournalFile&&) noexcept = default;
  JournalFile& operator=(JournalFile&&) noexcept = default;
  // Closing releases the lock and leaves the file: only remove() deletes it.
  ~JournalFile() = default;

  std::expected<void, std::string> append(std::string_view text);
  std::string readAll();
  // Deletes the journal (its record is settled) and closes it.
  void remove();

 private:
  JournalFile(http::UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  http::UniqueFd fd_;
  std::string path_;
};

// The journals in `stagingDir`, held or not.
std::vector<std::string> journalFiles(const std::string& stagingDir);

}  // namespace store
