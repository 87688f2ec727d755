// The table of verbs: one row per verb, in the order `stowtool --help` lists
// them. A new verb is a new file in stowtool/verbs/ and a row here.
#include "stowtool/verbs.hpp"

namespace stowtool {

// Each verb's file defines one of these.
Verb InfoVerb();
Verb LsVerb();
Verb TreeVerb();
Verb DumpVerb();
Verb DiffVerb();
Verb CatVerb();
Verb GetVerb();
Verb FindVerb();
Verb StatVerb();
Verb DuVerb();
Verb CheckVerb();
Verb CompactVerb();
Verb RecoverVerb();
Verb PngVerb();
Verb IcoVerb();
Verb ImportVerb();
Verb PutVerb();
Verb MkdirVerb();
Verb RmVerb();
Verb RmdirVerb();
Verb MvVerb();
Verb CpVerb();
Verb LnVerb();
Verb AttrVerb();
Verb NewVerb();
Verb BatchVerb();
Verb MountVerb();

const std::vector<Verb>& AllVerbs() {
  static const std::vector<Verb> verbs = {
      InfoVerb(),  LsVerb(),    TreeVerb(),   CatVerb(),     GetVerb(), FindVerb(),   StatVerb(),
      DuVerb(),    CheckVerb(), CompactVerb(), RecoverVerb(), PngVerb(), IcoVerb(),    ImportVerb(),
      PutVerb(),   MkdirVerb(), RmVerb(),     RmdirVerb(),   MvVerb(),  CpVerb(),     LnVerb(),     AttrVerb(),
      NewVerb(),   BatchVerb(), MountVerb(), DumpVerb(), DiffVerb(),
  };
  return verbs;
}

}  // namespace stowtool
