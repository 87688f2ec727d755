// The du verb: the space each directory uses, with everything below it.
//
// - Blocks: the data and index blocks an object's (or directory's) size
//   needs in the block map: one per 256 bytes, plus the single-indirect
//   index block beyond the direct blocks, plus the double-indirect block and
//   its second-level blocks beyond those. Bytes: the sizes. Objects: the
//   objects (not directories) below.
// - An object with several names is counted once, where the walk meets it
//   first; a directory reached twice (only in a damaged file) is counted once
//   and reported.
// - Text: one line per directory, after those below it: blocks, bytes,
//   objects, path. --json: one document listing the same in the same order.
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>

#include "stowtool/address.hpp"
#include "stowtool/cli.hpp"
#include "stowtool/help_text.hpp"
#include "stowtool/json.hpp"
#include "stowtool/listing.hpp"
#include "stowtool/storage_access.hpp"
#include "stowtool/verbs.hpp"

namespace stowtool {
namespace {

uint64_t BlocksFor(uint32_t size) {
  const uint64_t data = (uint64_t{size} + storage::kBlockSize - 1) / storage::kBlockSize;
  uint64_t blocks = data;
  if (data > storage::kDirectBlocks) ++blocks;
  if (data > storage::kSingleIndirectEnd)
    blocks += 1 + (data - storage::kSingleIndirectEnd + storage::kIndexEntries - 1) / storage::kIndexEntries;
  return blocks;
}

struct Usage {
  uint64_t blocks = 0;
  uint64_t bytes = 0;
  uint64_t objects = 0;
};

struct DuWalk {
  VerbContext& context;
  std::set<InodeNumber> seen;
  struct Line {
    std::string path;     // storage path, "~A~B"
    std::string display;  // as messages show it
    Usage usage;
  };
  std::vector<Line> lines;
  int status = kExitOk;
  int depth = 0;

  Usage Directory(UI_STORAGE_ITEM& handle, const std::string& path, const std::string& display) {
    Usage total;
    total.blocks = BlocksFor(handle.Size());
    total.bytes = handle.Size();
    if (++depth > 1000) {
      ReportCoded(context.verb, display, "more than 1000 directories deep; not counted", ELOOP);
      status = kExitFailure;
      --depth;
      return total;
    }
    std::vector<Entry> entries;
    int code = ReadDirectory(handle, entries);
    if (code != 0) {
      ReportError(context.verb, display, code);
      status = kExitFailure;
    }
    for (const Entry& entry : entries) {
      if (entry.name == "." || entry.name == "..") continue;
      const std::string childPath = (path == "~" ? "" : path) + "~" + entry.name;
      const std::string childDisplay = display + "~" + DisplayName(entry.name);
      Inode inode;
      code = ReadInodeOf(*context.storage, entry.raw.inodeNumber, inode);
      if (code != 0) {
        ReportError(context.verb, childDisplay, code);
        status = kExitFailure;
        continue;
      }
      if (!seen.insert(entry.raw.inodeNumber).second) {
        if (inode.IsDirectory()) {
          ReportCoded(context.verb, childDisplay, "directory reached twice (run stowtool check); counted once", ELOOP);
          status = kExitFailure;
        }
        continue;
      }
      if (!inode.IsDirectory()) {
        total.blocks += BlocksFor(inode.size);
        total.bytes += inode.size;
        ++total.objects;
        continue;
      }
      std::unique_ptr<UI_STORAGE_ITEM> child;
      code = AttachEntry(*context.storage, entry.raw, child);
      if (code != 0) {
        ReportError(context.verb, childDisplay, code);
        status = kExitFailure;
        continue;
      }
      Usage below = Directory(*child, childPath, childDisplay);
      total.blocks += below.blocks;
      total.bytes += below.bytes;
      total.objects += below.objects;
    }
    --depth;
    lines.push_back({path, display, total});
    return total;
  }
};

}  // namespace

int RunDu(VerbContext& context) {
  const ParsedArguments& arguments = context.arguments;
  Address address = ParseAddress(context.verb, arguments.operands[0]);
  UI_STORAGE* storage = OpenReporting(context, address.hostFile, 0);
  if (!storage) return kExitFailure;
  DuWalk walk{context, {}, {}, kExitOk, 0};
  {
    Target target;
    std::string subject;
    int code = Resolve(*storage, address, 0, target, subject);
    if (code == 0 && !target.directory) code = ENOTDIR;
    if (code != 0) {
      ReportError(context.verb, subject, code);
      return kExitFailure;
    }
    walk.seen.insert(target.handle->Statistics()->inodeNumber);
    walk.Directory(*target.handle, address.StoragePath(), address.Display());
  }
  // -s: only the line of DIR itself, the last the walk gives (each
  // directory's line follows those of the directories below it).
  if (arguments.Has("summarize") && !walk.lines.empty()) walk.lines.erase(walk.lines.begin(), walk.lines.end() - 1);
  const bool human = arguments.Has("human-readable");
  std::string out;
  if (arguments.Has("json")) {
    JsonWriter json;
    json.BeginObject().Key("file").String(address.hostFile).Key("path").String(address.StoragePath());
    json.Key("directories").BeginArray();
    for (const DuWalk::Line& line : walk.lines) {
      json.BeginObject().Key("path").String(line.path);
      json.Key("blocks").Number(static_cast<int64_t>(line.usage.blocks));
      json.Key("bytes").Number(static_cast<int64_t>(line.usage.bytes));
      json.Key("objects").Number(static_cast<int64_t>(line.usage.objects)).EndObject();
    }
    json.EndArray().EndObject();
    out = json.Text();
  } else {
    out = "BLOCKS      BYTES  OBJECTS  PATH\n";
    for (const DuWalk::Line& line : walk.lines) {
      char figures[64];
      const std::string bytes = human ? HumanSize(line.usage.bytes) : std::to_string(line.usage.bytes);
      std::snprintf(figures, sizeof figures, "%6llu %10s %8llu  ", static_cast<unsigned long long>(line.usage.blocks),
                    bytes.c_str(), static_cast<unsigned long long>(line.usage.objects));
      out += figures + line.display + "\n";
    }
  }
  if (!context.Print(out)) return OutputFailed(context.verb);
  return walk.status;
}

Verb DuVerb() {
  return {{"du", "du [-sh] [--json] FILE[~DIR]", "Show the space each directory uses.",
           Sections({"For DIR and every directory below it, one line: the blocks (256 bytes each;\n"
                     "data and index blocks), the bytes and the objects it holds with everything\n"
                     "below it, then its path. An object with several names is counted once.\n"
                     "  -s, --summarize        only the line of DIR itself.\n"
                     "  -h, --human-readable   bytes as 1.5K, 12M (powers of 1024).\n"
                     "  --json                 print one JSON document.\n",
                     kAddressHelp}),
           {{"summarize", 's', false}, {"human-readable", 'h', false}, kJson}, 1, 1},
          RunDu};
}

}  // namespace stowtool
