#include "store/journal.h"

namespace store {

namespace {

// Text lines, fields separated by tabs and escaped (backslash, tab, line feed):
//   quorvel placement
//   kind    <Kind>
//   folder  <Folder> <1 when NewFolder, else 0>
//   move    <Staged> <Dest> <Kept>                   one line per step
//   swap    <Next> <Held> <Aside> <Preview 1/0> <Old 1/0> <AsideLinked 1/0>   a tree swap
//   prune   <one of Pruned>                          one line each
//   staged  <one of Staged>                          one line each
// Rows outlive the process that wrote them: a change here must still read
// what the previous version wrote, and lines it does not know are skipped.
constexpr std::string_view kMagic = "quorvel placement";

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

}  // namespace

std::string encodePlacementRecord(const PlacementRecord& r) {
  std::string out(kMagic);
  out += "\nkind";
  appendField(out, r.Kind);
  out += "\nfolder";
  appendField(out, r.Folder);
  appendField(out, r.NewFolder ? "1" : "0");
  out += '\n';
  for (const auto& s : r.Steps) {
    out += "move";
    appendField(out, s.Staged);
    appendField(out, s.Dest);
    appendField(out, s.Kept);
    out += '\n';
  }
  if (r.Kind == kPlaceSwap) {
    out += "swap";
    appendField(out, r.Swap.Next);
    appendField(out, r.Swap.Held);
    appendField(out, r.Swap.Aside);
    appendField(out, r.Swap.Preview ? "1" : "0");
    appendField(out, r.Swap.Old ? "1" : "0");
    appendField(out, r.Swap.AsideLinked ? "1" : "0");
    out += '\n';
    for (const auto& p : r.Swap.Pruned) {
      out += "prune";
      appendField(out, p);
      out += '\n';
    }
    for (const auto& t : r.Swap.Staged) {
      out += "staged";
      appendField(out, t);
      out += '\n';
    }
  }
  return out;
}

std::optional<PlacementRecord> decodePlacementRecord(std::string_view text) {
  PlacementRecord r;
  r.Kind.clear();
  bool magic = false, folder = false;
  // Only lines that end in a line feed count.
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    std::string_view line = text.substr(at, nl - at);
    if (!magic) {
      if (line != kMagic) return std::nullopt;
      magic = true;
      continue;
    }
    auto f = splitLine(line);
    if (f[0] == "kind" && f.size() == 2) {
      r.Kind = f[1];
    } else if (f[0] == "folder" && f.size() == 3) {
      r.Folder = f[1];
      r.NewFolder = f[2] == "1";
      folder = true;
    } else if (f[0] == "move" && f.size() >= 4) {  // fields added later are skipped
      r.Steps.push_back(PlacementStep{f[1], f[2], f[3]});
    } else if (f[0] == "swap" && f.size() >= 6) {
      r.Swap.Next = f[1];
      r.Swap.Held = f[2];
      r.Swap.Aside = f[3];
      r.Swap.Preview = f[4] == "1";
      r.Swap.Old = f[5] == "1";
      r.Swap.AsideLinked = f.size() >= 7 && f[6] == "1";
    } else if (f[0] == "prune" && f.size() >= 2) {
      r.Swap.Pruned.push_back(f[1]);
    } else if (f[0] == "staged" && f.size() >= 2) {
      r.Swap.Staged.push_back(f[1]);
    }
  }
  if (r.Kind.empty() || !folder || r.Folder.empty()) return std::nullopt;
  return r;
}

}  // namespace store
