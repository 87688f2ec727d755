// Counted strings and directory entries at a handle's position.
//
//   CountedString:  word L, then L bytes (no terminator)
//   DirectoryEntry: inode number (word, or 0xFFFF + 32 bits when >= 0xFFFF),
//                   objectId, extraWord1, extraWord2 (words), name (CountedString)
//
// - Names in entries hold at most 63 bytes: WriteEntry refuses longer ones,
//   ReadEntry fails on them with the position back on the length word.
// - An entry that runs past the end of the directory is a failure, never
//   garbage fields.
// - SetEntryWords rewrites only the six bytes of objectId and the extra
//   words, after the inode number in whichever form it is stored: no other
//   byte of the directory moves, so its lookup index stays valid and its
//   modified time is kept (it is stamped for a change of its names).
#include <algorithm>
#include <cstring>
#include <new>

#include "storage/ui_storage.hpp"

using storage::GetLong;
using storage::GetWord;
using storage::PutLong;
using storage::PutWord;

size_t storage::EncodeEntry(const DirectoryEntry& entry, uint8_t* out) {
  size_t at = 0;
  if (entry.inodeNumber < kLongInodeMark) {
    PutWord(out, static_cast<uint16_t>(entry.inodeNumber));
    at = 2;
  } else {
    PutWord(out, kLongInodeMark);
    PutLong(out + 2, entry.inodeNumber);
    at = 6;
  }
  PutWord(out + at, entry.objectId);
  PutWord(out + at + 2, entry.extraWord1);
  PutWord(out + at + 4, entry.extraWord2);
  at += 6;
  size_t length = strnlen(entry.name, kMaxEntryName + 1);
  PutWord(out + at, static_cast<uint16_t>(length));
  std::memcpy(out + at + 2, entry.name, length);
  return at + 2 + length;
}

int16_t UI_STORAGE_ITEM::WriteString(const char* text) {
  if (error != 0) return -1;
  size_t length = text ? std::strlen(text) : 0;
  if (length > INT16_MAX - 2) return -1;
  uint8_t word[2];
  PutWord(word, static_cast<uint16_t>(length));
  int16_t moved = WriteBytes(word, 2);
  if (moved != 2) return moved;
  int16_t count = length > 0 ? WriteBytes(text, static_cast<uint16_t>(length)) : 0;
  return count == static_cast<int16_t>(length) ? static_cast<int16_t>(2 + length) : count;
}

int16_t UI_STORAGE_ITEM::ReadString(char* buffer, uint16_t maximum) {
  if (error != 0) return -1;
  buffer[0] = '\0';
  uint8_t word[2];
  int16_t moved = ReadBytes(word, 2);
  if (moved != 2) return moved;
  uint16_t length = GetWord(word);
  if (length > maximum) {
    position -= 2;
    return -1;
  }
  int16_t count = length > 0 ? ReadBytes(buffer, length) : 0;
  buffer[length] = '\0';
  if (count >= 0 && count < length) buffer[count] = '\0';  // nothing unread shows
  return count == static_cast<int16_t>(length) ? static_cast<int16_t>(2 + length) : count;
}

int16_t UI_STORAGE_ITEM::ReadNewString(std::unique_ptr<char[]>& result) {
  if (error != 0) return -1;
  uint8_t word[2];
  int16_t moved = ReadBytes(word, 2);
  uint16_t length = moved == 2 ? GetWord(word) : 0;
  if (moved != 2 || length == 0) {
    result.reset();
    return moved;
  }
  std::unique_ptr<char[]> text(new (std::nothrow) char[size_t{length} + 1]);
  if (!text) {
    error = STORAGE_ERROR_NO_MEMORY;
    return -1;
  }
  int16_t count = ReadBytes(text.get(), length);
  text[length] = '\0';
  if (count >= 0 && count < length) text[count] = '\0';
  result = std::move(text);
  return count == static_cast<int16_t>(length) ? static_cast<int16_t>(2 + length) : count;
}

int16_t UI_STORAGE_ITEM::WriteEntry(const DirectoryEntry& entry) {
  if (error != 0) return -1;
  if (strnlen(entry.name, sizeof entry.name) > storage::kMaxEntryName) {
    error = STORAGE_ERROR_NAME_TOO_LONG;
    return -1;
  }
  uint8_t bytes[14 + storage::kMaxEntryName];
  size_t length = storage::EncodeEntry(entry, bytes);

  // An entry appended at the end of an indexed directory keeps the index
  // valid: the write drops it, and it is put back with the new name.
  UI_STORAGE::DirectoryIndex kept;
  bool keep = false;
  InodeNumber directory = 0;
  if (OpenObjectSlot* slot = (storage && !storage->directoryIndexes_.empty()) ? AttachedSlot() : nullptr) {
    directory = slot->inodeNumber;
    auto found = storage->directoryIndexes_.find(directory);
    if (found != storage->directoryIndexes_.end() && found->second.size == slot->inode.size &&
        static_cast<uint32_t>(position) == slot->inode.size) {
      kept = std::move(found->second);
      keep = true;
    }
  }
  int32_t start = position;
  int16_t moved = WriteBytes(bytes, static_cast<uint16_t>(length));
  if (moved < 0) {
    // A refused write changed nothing: the index goes back as it was. After a
    // write that failed part way the transfer has dropped it already.
    if (keep && storage->directoryIndexes_.count(directory) != 0)
      storage->directoryIndexes_[directory] = std::move(kept);
    return -1;
  }
  if (keep) {
    try {
      kept.first.try_emplace(entry.name, start);
      kept.size = static_cast<uint32_t>(position);
      storage->directoryIndexes_[directory] = std::move(kept);
    } catch (const std::bad_alloc&) {
      storage->ForgetIndex(directory);  // looked up the slow way from now on
    }
  }
  return moved;
}

int storage::DecodeEntry(const uint8_t* bytes, size_t available, DirectoryEntry& entry,
                         size_t& lengthAt) {
  if (available < 2) return 0;
  size_t at = 2;
  entry.inodeNumber = GetWord(bytes);
  if (entry.inodeNumber == kLongInodeMark) {
    if (available < 6) return 0;
    entry.inodeNumber = GetLong(bytes + 2);
    at = 6;
  }
  entry.name[0] = '\0';
  if (available < at + 6) return 0;
  entry.objectId = GetWord(bytes + at);
  entry.extraWord1 = GetWord(bytes + at + 2);
  entry.extraWord2 = GetWord(bytes + at + 4);
  at += 6;
  if (available < at + 2) return 0;
  uint16_t length = GetWord(bytes + at);
  if (length > kMaxEntryName) {
    lengthAt = at;
    return -1;
  }
  at += 2;
  if (available < at + length) return 0;
  std::memcpy(entry.name, bytes + at, length);
  entry.name[length] = '\0';
  return static_cast<int>(at + length);
}

int16_t UI_STORAGE_ITEM::ReadEntry(DirectoryEntry& entry) {
  if (error != 0) return -1;
  // One transfer for the whole entry: its longest form is 14 + 63 bytes, cut
  // at the end of the object.
  uint8_t bytes[storage::kMaxEntrySize];
  int32_t start = position;
  uint32_t size = Size();
  auto from = static_cast<uint32_t>(start);
  uint16_t want = from < size ? static_cast<uint16_t>(std::min<uint32_t>(sizeof bytes, size - from))
                              : uint16_t{2};
  int16_t got = ReadBytes(bytes, want);
  if (got < 2) return -1;
  size_t lengthAt = 0;
  int used = storage::DecodeEntry(bytes, static_cast<size_t>(got), entry, lengthAt);
  if (used < 0) position = start + static_cast<int32_t>(lengthAt);  // back on the length word
  if (used <= 0) return -1;
  position = start + used;
  return static_cast<int16_t>(used);
}

int UI_STORAGE::SetEntryWords(const char* path, uint16_t which, uint16_t objectId,
                              uint16_t extraWord1, uint16_t extraWord2) {
  if (error != 0) return -1;
  if (path == nullptr || !currentDirectory) {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (!(openFlags & STORAGE_WRITE)) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  if (partialChange_ != 0) {
    error = partialChange_;
    return -1;
  }
  // The directory part must walk: falling back to the current directory
  // could change an entry of the same name elsewhere.
  const char* last = std::strrchr(path, '~');
  const char* leaf = last != nullptr ? last + 1 : path;
  DirectoryRef directory;
  if (last == nullptr) {
    directory = DirectoryRef::Borrow(currentDirectory.get());
  } else {
    directory = ResolveDirectory(path, 1);
    if (!directory) {
      if (error == 0) error = STORAGE_ERROR_NOT_FOUND;
      return -1;
    }
  }
  if (*leaf == '\0') {
    error = STORAGE_ERROR_INVALID;
    return -1;
  }
  if (std::strcmp(leaf, ".") == 0 || std::strcmp(leaf, "..") == 0) {
    error = STORAGE_ERROR_DENIED;
    return -1;
  }
  UI_STORAGE_ITEM& item = *directory.get();
  if (!item.LocateEntry(leaf)) {
    if (error == 0) error = STORAGE_ERROR_NOT_FOUND;
    return -1;
  }
  const int32_t start = item.position;
  DirectoryEntry entry;
  if (item.ReadEntry(entry) < 0) {
    if (error == 0) error = item.error != 0 ? item.error : STORAGE_ERROR_CORRUPT;
    return -1;
  }
  item.position = start;
  uint8_t first[2];
  if (item.ReadBytes(first, 2) != 2) {
    if (error == 0) error = item.error != 0 ? item.error : STORAGE_ERROR_CORRUPT;
    return -1;
  }
  if (which & ENTRY_OBJECT_ID) entry.objectId = objectId;
  if (which & ENTRY_EXTRA_WORD1) entry.extraWord1 = extraWord1;
  if (which & ENTRY_EXTRA_WORD2) entry.extraWord2 = extraWord2;
  uint8_t words[6];
  storage::PutWord(words, entry.objectId);
  storage::PutWord(words + 2, entry.extraWord1);
  storage::PutWord(words + 4, entry.extraWord2);

  // The write drops the directory's index and marks it modified; neither
  // applies to a change of these words, so both are put back afterwards.
  OpenObjectSlot* slot = item.AttachedSlot();
  if (slot == nullptr) {
    error = item.error != 0 ? item.error : STORAGE_ERROR_BAD_SLOT;
    return -1;
  }
  const InodeNumber directoryNumber = slot->inodeNumber;
  const uint16_t wasModified = slot->modified;
  DirectoryIndex kept;
  bool keep = false;
  auto found = directoryIndexes_.find(directoryNumber);
  if (found != directoryIndexes_.end() && found->second.size == slot->inode.size) {
    kept = std::move(found->second);
    keep = true;
  }
  item.position = start + (storage::GetWord(first) == storage::kLongInodeMark ? 6 : 2);
  if (item.WriteBytes(words, sizeof words) != static_cast<int16_t>(sizeof words)) {
    // Part of the six bytes may have reached the directory.
    if (error == 0) error = item.error;
    return PartialChange();
  }
  openObjects[item.slotIndex].modified = wasModified;
  if (keep) {
    try {
      directoryIndexes_[directoryNumber] = std::move(kept);
    } catch (const std::bad_alloc&) {
      ForgetIndex(directoryNumber);  // looked up the slow way from now on
    }
  }
  const int16_t held = error;
  const int16_t open = FindOpenSlot(entry.inodeNumber);
  error = held;
  if (open >= 0) {
    openObjects[open].extraWord1 = entry.extraWord1;
    openObjects[open].extraWord2 = entry.extraWord2;
  }
  return 0;
}
