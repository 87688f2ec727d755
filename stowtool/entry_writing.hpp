// Making entries in a storage opened for change: the object writing that put
// and cp share, and the directory making that put -r and mkdir -p share.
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

}  // namespace stowtool
