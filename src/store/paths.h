// Where files live under the data folder, and the two rules that every
// client-supplied path passes before it reaches the file system.
//
//   DATA_DIR/tmp/<instance>/        one staging folder per running instance (its
//                                   id in `instances`): staged uploads "up-<n>",
//                                   files held aside while a placement runs "kept-<n>",
//                                   and the trees of deploys "tree-<n>", "held-<n>"
//   DATA_DIR/artifacts/<id>/<path>  the files of one artifact (its current version)
//   DATA_DIR/versions/<id>/<n>/     a kept or preview version n of the artifact; files
//                                   it shares with others are hard links of theirs
//
// The path functions are pure string computations; only ensureDir touches
// the file system.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/context.h"

namespace store {

// A stored path is at most this many bytes long.
inline constexpr std::size_t kMaxStoredPath = 512;

// The stored path for a client-supplied path, or "" when it is refused.
// Backslashes become "/", the path is cleaned as if rooted (so ".." can never
// climb above the artifact), and the leading "/" is dropped. Refused: an empty
// result, more than kMaxStoredPath bytes after cleaning, or a NUL byte.
// Nothing else changes: no decoding, no case folding, no trimming.
std::string sanitizePath(std::string_view p);

// The longest element of a stored path: the longest file name the file
// system takes.
inline constexpr std::size_t kMaxPathElement = 255;

// sanitizePath for a path a client sends to be stored or removed, which also
// refuses what no stored file can ever have: the error is the 400 answer,
// "invalid path: " and why (a NUL byte, bytes that are not UTF-8, or an
// element longer than kMaxPathElement bytes after cleaning). What
// sanitizePath refuses otherwise still gives "", for the caller to decide.
std::expected<std::string, std::string> checkedPath(std::string_view p);

// checkedPath for the name of an archive's entry, which also refuses control
// characters (U+0000 to U+001F and U+007F): "invalid path: contains a control
// character". An upload's path keeps them, as its client sent them.
std::expected<std::string, std::string> checkedEntryPath(std::string_view p);

// True when `target` is `base` or lies inside it, judged lexically on the
// strings alone (no file-system access, no links followed). An absolute path
// is never inside a relative one, and the reverse.
bool within(std::string_view base, std::string_view target);

// Lexical cleaning: runs of "/" become one, "." elements vanish, ".." removes
// the element before it (at the root it is dropped; a relative path keeps
// its leading ".."s), a trailing "/" goes. The empty path cleans to ".".
std::string cleanPath(std::string_view p);

// `a` and `b` joined by "/" and cleaned; an empty part is skipped.
std::string joinPath(std::string_view a, std::string_view b);

// The folder of every instance's staging folder: DATA_DIR/tmp.
std::string stagingDir(std::string_view dataDir);
// The staging folder of one instance: DATA_DIR/tmp/<instanceID>.
std::string instanceStagingDir(std::string_view dataDir, std::int64_t instanceID);
// `path`, which lies in the data folder, relative to it ("tmp/3/up-1"):
// the form that placement records keep, the same from every mount.
std::string relativeToData(std::string_view dataDir, std::string_view path);
// The folder that holds every artifact folder: DATA_DIR/artifacts.
std::string artifactsRoot(std::string_view dataDir);
// The artifact folder: DATA_DIR/artifacts/<id>. `id` must be the canonical
// (lower-case, hyphenated) text that the database returns, never an id as a
// request sent it.
std::string artifactDir(std::string_view dataDir, std::string_view id);
// The folder of version `version` of the artifact: DATA_DIR/versions/<id>/<n>,
// and the folder of all its versions, DATA_DIR/versions/<id>.
std::string versionDir(std::string_view dataDir, std::string_view id, std::int64_t version);
std::string versionsDir(std::string_view dataDir, std::string_view id);
// The file of stored path `storedPath` inside artifact folder `dir`.
std::string storedFile(std::string_view dir, std::string_view storedPath);

// The same folders for the service's context: its data folder, its instance.
std::string artifactDir(const foundation::Context& ctx, std::string_view id);
std::string instanceStagingDir(const foundation::Context& ctx);

// Creates `dir` and every missing parent with permissions 0755 (folders are
// made on demand, never at start). An existing folder is success. The error
// names the folder that could not be made and why; it is for the log only.
std::expected<void, std::string> ensureDir(const std::string& dir, int* errOut = nullptr);

}  // namespace store
