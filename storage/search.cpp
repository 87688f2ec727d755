// Searching the current directory by name pattern or by object ID.
//
// - One search state for the whole program: the last result name and, for
//   each kind of search, where it goes on. A name search and an ID search can
//   run at once; two of one kind cannot.
// - Each call reads on from its saved byte position in the current
//   directory; nothing of the directory is kept between calls.
#include <cstring>

#include "storage/ui_storage.hpp"

namespace {

struct SearchState {
  char resultName[storage::kMaxEntryName + 1];
  const char* pattern;
  uint32_t namePosition;
  uint16_t soughtId;
  uint32_t idPosition;
};

SearchState searchState{};

}  // namespace

int MatchWildcard(const char* pattern, const char* name) {
  for (;;) {
    if (*pattern == '\0') return *name == '\0';
    // Equality first: a '*' or '?' that meets the same character is literal.
    if (*pattern == *name || (*pattern == '?' && *name != '\0')) {
      ++pattern;
      ++name;
      continue;
    }
    if (*pattern != '*') return 0;
    if (pattern[1] == '\0') return 1;
    for (; *name != '\0'; ++name)
      if (MatchWildcard(pattern + 1, name)) return 1;
    return 0;
  }
}

const char* UI_STORAGE::SearchNext(bool byName) {
  if (error != 0 || !currentDirectory) return nullptr;
  if (byName && searchState.pattern == nullptr) return nullptr;
  UI_STORAGE_ITEM& directory = *currentDirectory;
  uint32_t& saved = byName ? searchState.namePosition : searchState.idPosition;
  directory.position = static_cast<int32_t>(saved);
  DirectoryEntry entry;
  while (static_cast<uint32_t>(directory.position) < directory.Size()) {
    if (directory.ReadEntry(entry) < 0) return nullptr;
    bool match = byName ? MatchWildcard(searchState.pattern, entry.name) != 0
                        : entry.objectId == searchState.soughtId;
    if (match) {
      saved = static_cast<uint32_t>(directory.position);
      std::memcpy(searchState.resultName, entry.name, sizeof searchState.resultName);
      return searchState.resultName;
    }
  }
  return nullptr;
}

const char* UI_STORAGE::SearchFirstByName(const char* pattern) {
  if (error != 0) return nullptr;
  searchState.namePosition = 0;
  searchState.pattern = pattern;
  return SearchNext(true);
}

const char* UI_STORAGE::SearchNextByName() { return SearchNext(true); }

const char* UI_STORAGE::SearchFirstById(uint16_t objectId) {
  if (error != 0) return nullptr;
  searchState.idPosition = 0;
  searchState.soughtId = objectId;
  return SearchNext(false);
}

const char* UI_STORAGE::SearchNextById() { return SearchNext(false); }
