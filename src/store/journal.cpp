#include "store/journal.h"

#include <charconv>

namespace store {

namespace {

// Text lines, each complete line one record, fields separated by tabs and
// escaped (backslash, tab, line feed):
//   quorvel placement journal
//   xid     <Xid>
//   folder  <Folder> <1 when NewFolder, else 0>
//   staged  <one of Staged>                            one line each
//   file    <Dest> <Kept> <KeptInode> <PlacedInode>    one line per step
//   swap    <Next> <OldInode> <Aside> <1 when Preview>  a tree swap (in the head)
//   prune   <one of Pruned>                            one line each (in the head)
//   tree    <NextInode>                                once the new tree exists
// A reader that knows no swap lines skips them, as every unknown line.
// Journals outlive the process that wrote them: a change here must still read
// what the previous version wrote.
constexpr std::string_view kMagic = "quorvel placement journal";

void appendField(std::string& out, std::string_view f) {
  out += '\t';
  for (char c : f) {
    if (c == '\\') out += "\\\\";
    else if (c == '\t') out += "\\t";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
}

std::vector<std::string> splitLine(std::string_view line) {
  std::vector<std::string> fields(1);
  for (std::size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '\t') {
      fields.emplace_back();
    } else if (c == '\\' && i + 1 < line.size()) {
      char e = line[++i];
      fields.back() += e == 't' ? '\t' : e == 'n' ? '\n' : e;
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::optional<std::uint64_t> number(std::string_view s) {
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::string encodePlacementHead(const PlacementRecord& r) {
  std::string out(kMagic);
  out += "\nxid";
  appendField(out, r.Xid);
  out += "\nfolder";
  appendField(out, r.Folder);
  appendField(out, r.NewFolder ? "1" : "0");
  out += '\n';
  for (const auto& t : r.Staged) {
    out += "staged";
    appendField(out, t);
    out += '\n';
  }
  if (r.Kind == PlacementKind::Swap) {
    out += "swap";
    appendField(out, r.Swap.Next);
    appendField(out, std::to_string(r.Swap.OldInode));
    appendField(out, r.Swap.Aside);
    appendField(out, r.Swap.Preview ? "1" : "0");
    out += '\n';
    for (const auto& p : r.Swap.Pruned) {
      out += "prune";
      appendField(out, p);
      out += '\n';
    }
  }
  return out;
}

std::string encodeSwapTree(std::uint64_t nextInode) {
  std::string out = "tree";
  appendField(out, std::to_string(nextInode));
  out += '\n';
  return out;
}

std::string encodePlacementStep(const PlacementStep& s) {
  std::string out = "file";
  appendField(out, s.Dest);
  appendField(out, s.Kept);
  appendField(out, std::to_string(s.KeptInode));
  appendField(out, std::to_string(s.PlacedInode));
  out += '\n';
  return out;
}

std::string encodePlacementRecord(const PlacementRecord& r) {
  std::string out = encodePlacementHead(r);
  if (r.Kind == PlacementKind::Swap && r.Swap.NextInode != 0) out += encodeSwapTree(r.Swap.NextInode);
  for (const auto& s : r.Steps) out += encodePlacementStep(s);
  return out;
}

std::optional<PlacementRecord> decodePlacementRecord(std::string_view text) {
  PlacementRecord r;
  bool magic = false;
  // Only lines that end in a line feed: the last one may have been cut off.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    std::string_view line = text.substr(at, nl - at);
    if (!magic) {
      if (line != kMagic) return std::nullopt;
      magic = true;
      continue;
    }
    auto f = splitLine(line);
    if (f[0] == "xid" && f.size() == 2) {
      r.Xid = f[1];
    } else if (f[0] == "folder" && f.size() == 3) {
      r.Folder = f[1];
      r.NewFolder = f[2] == "1";
    } else if (f[0] == "staged" && f.size() == 2) {
      r.Staged.push_back(f[1]);
    } else if (f[0] == "file" && f.size() == 5) {
      auto kept = number(f[3]), placed = number(f[4]);
      if (kept && placed) r.Steps.push_back(PlacementStep{f[1], f[2], *kept, *placed});
    } else if (f[0] == "swap" && f.size() == 5) {
      auto old = number(f[2]);
      if (!old) continue;
      r.Kind = PlacementKind::Swap;
      r.Swap.Next = f[1];
      r.Swap.OldInode = *old;
      r.Swap.Aside = f[3];
      r.Swap.Preview = f[4] == "1";
    } else if (f[0] == "prune" && f.size() == 2) {
      r.Swap.Pruned.push_back(f[1]);
    } else if (f[0] == "tree" && f.size() == 2) {
      if (auto inode = number(f[1])) r.Swap.NextInode = *inode;
    }
  }
  if (r.Xid.empty()) return std::nullopt;
  return r;
}

}  // namespace store
