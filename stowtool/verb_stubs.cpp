/*
 * Defines the du and ico verbs, which ignore their arguments and always return exit status 1.
 */
#include "stowtool/verbs.hpp"
namespace stowtool {
int RunDu(const ParsedArguments&) { return 1; }
int RunIco(const ParsedArguments&) { return 1; }
}
