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
  int16_t moved = WriteBytes(bytes, static_cast<uint16_t>(length));
  return moved < 0 ? -1 : moved;
}

int16_t UI_STORAGE_ITEM::ReadEntry(DirectoryEntry& entry) {
  if (error != 0) return -1;
  uint8_t bytes[6];
  if (ReadBytes(bytes, 2) != 2) return -1;
  int16_t total = 2;
  entry.inodeNumber = GetWord(bytes);
  if (entry.inodeNumber == storage::kLongInodeMark) {
    if (ReadBytes(bytes, 4) != 4) return -1;
    entry.inodeNumber = GetLong(bytes);
    total += 4;
  }
  if (ReadBytes(bytes, 6) != 6) return -1;
  entry.objectId = GetWord(bytes);
  entry.extraWord1 = GetWord(bytes + 2);
  entry.extraWord2 = GetWord(bytes + 4);
  total += 6;
  entry.name[0] = '\0';
  if (ReadBytes(bytes, 2) != 2) return -1;
  uint16_t length = GetWord(bytes);
  if (length > storage::kMaxEntryName) {
    position -= 2;
    return -1;
  }
  if (length > 0 && ReadBytes(entry.name, length) != static_cast<int16_t>(length)) {
    entry.name[0] = '\0';
    return -1;
  }
  entry.name[length] = '\0';
  return static_cast<int16_t>(total + 2 + length);
}
