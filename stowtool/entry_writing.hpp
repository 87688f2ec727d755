// Making entries in a storage opened for change: the object writing that put
// and cp share, the directory making that put -r and mkdir -p share, and the
// fields cp -r carries over from the entries it copies.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "stowtool/address.hpp"
#include "stowtool/storage_change.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// Stores `data` as the object at `address` (its parent is entered and the
// leaf looked up as `found` by the caller): a new object replaces an object
// of that name when `replace`, else one in the way is reported; its object ID is `objectId` when
// `idGiven`, else the replaced object's, else `objectId`; its modified time
// `modified` when given, else the time of the store. False after a report.
bool StoreObject(VerbContext& context, const Address& address, const Found& found, const std::vector<uint8_t>& data,
                 bool idGiven, uint16_t objectId, bool replace, std::optional<uint32_t> modified = std::nullopt);

// Gives the entry at `address` (its parent entered) the modified time
// `seconds`. False after a report.
bool SetEntryTime(VerbContext& context, const Address& address, uint32_t seconds);

// Makes the directory at `address` unless it is one already (its parent
// exists); `made` tells which. False after a report.
bool EnsureDirectory(VerbContext& context, const Address& address, bool* made = nullptr);

// Gives the entry at `address` the object ID and extra words given (the
// library makes an entry with its own: a directory's ID 0, no extra words),
// rewriting it in place; `inode` is the inode it names. Enters the parent.
// False after a report.
bool KeepEntryFields(VerbContext& context, const Address& address, uint16_t objectId, uint16_t extraWord1,
                     uint16_t extraWord2, InodeNumber& inode);

// Gives the inode `number` (named by `address`) the created and modified
// times given. The inode is written directly, so nothing may hold it open:
// an open copy would be written back over it, and the close of a directory
// changed since would stamp it again. False after a report.
bool KeepInodeTimes(VerbContext& context, const Address& address, InodeNumber number, uint32_t created,
                    uint32_t modified);

}  // namespace stowtool
