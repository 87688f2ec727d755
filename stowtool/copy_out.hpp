// An object's bytes copied to the verb's output, as cat and get - write them.
#pragma once

#include "storage/ui_storage.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

// 0, a storage code, or kSinkFailed when the output could not be written
// (errno set).
int CopyToOutput(const VerbContext& context, UI_STORAGE_ITEM& item);

}  // namespace stowtool
