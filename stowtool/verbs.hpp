// The verbs of stowtool: each lives in stowtool/verbs/NAME.cpp, which holds
// its definition (synopsis, help, options, operand counts) and its run
// function, and is listed once in the table of verbs.cpp.
//
// - A run function takes the verb's context (verb_context.hpp) and returns
//   the exit status; usage errors are thrown as UsageError before anything
//   is opened.
#pragma once

#include <vector>

#include "stowtool/cli.hpp"
#include "stowtool/verb_context.hpp"

namespace stowtool {

using VerbFunction = int (*)(VerbContext& context);

struct Verb {
  VerbDefinition definition;
  VerbFunction run;
};

// Every verb in the order `stowtool --help` lists them.
const std::vector<Verb>& AllVerbs();

}  // namespace stowtool
