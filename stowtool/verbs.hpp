// The verbs of stowtool. Each takes its parsed arguments and returns the exit
// status; usage errors are thrown as UsageError before anything is opened.
#pragma once

#include <vector>

#include "stowtool/cli.hpp"

namespace stowtool {

using VerbFunction = int (*)(const ParsedArguments& arguments);

struct Verb {
  VerbDefinition definition;
  VerbFunction run;
};

// Reading verbs (verbs_read.cpp).
int RunInfo(const ParsedArguments& arguments);
int RunLs(const ParsedArguments& arguments);
int RunTree(const ParsedArguments& arguments);
int RunCat(const ParsedArguments& arguments);
int RunGet(const ParsedArguments& arguments);
int RunFind(const ParsedArguments& arguments);
int RunStat(const ParsedArguments& arguments);
// verb_du.cpp
int RunDu(const ParsedArguments& arguments);
// verb_check.cpp
int RunCheck(const ParsedArguments& arguments);
// verb_compact.cpp, verb_recover.cpp
int RunCompact(const ParsedArguments& arguments);
int RunRecover(const ParsedArguments& arguments);
// verb_png.cpp
int RunPng(const ParsedArguments& arguments);
// verb_ico.cpp
int RunIco(const ParsedArguments& arguments);
// verb_import.cpp
int RunImport(const ParsedArguments& arguments);
// Changing verbs (verbs_change.cpp).
int RunPut(const ParsedArguments& arguments);
int RunMkdir(const ParsedArguments& arguments);
int RunRm(const ParsedArguments& arguments);
int RunRmdir(const ParsedArguments& arguments);
int RunMv(const ParsedArguments& arguments);
int RunLn(const ParsedArguments& arguments);
int RunCp(const ParsedArguments& arguments);
int RunNew(const ParsedArguments& arguments);
// verb_mount.cpp
int RunMount(const ParsedArguments& arguments);

// Every verb in the order `stowtool --help` lists them.
const std::vector<Verb>& AllVerbs();

}  // namespace stowtool
