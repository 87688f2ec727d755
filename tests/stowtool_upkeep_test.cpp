// The upkeep verbs as a user runs them: compact (and --dry-run, backups,
// refusal of a damaged file), recover (summary, exit status, OUT never
// replaced, FILE never changed) and check --repair (repaired, left alone).
#include <string>
#include <vector>

#include "tests/support/damaged_storages.hpp"
#include "tests/support/stowtool_fixture.hpp"

namespace {

using test_support::ProgramResult;

class StowtoolUpkeep : public test_support::StowtoolFixture {
 protected:
  // A storage with 40 objects of which 30 are removed again.
  void Thinned(const std::string& name) {
    Ok({"new", name});
    // Each object's content is the 1028-byte pattern seeded with its index, so any object still
    // present can be checked against its seed.
    for (int i = 0; i < 40; ++i) PutBytes(name + "~UI_ICON~I" + std::to_string(i), test_support::Pattern(1028, i));
    // Indices not divisible by 4 are removed in one rm call, leaving I0, I4, …, I36: ten objects
    // kept beside thirty removed ones.
    std::vector<std::string> rm = {"rm"};
    for (int i = 0; i < 40; ++i)
      if (i % 4 != 0) rm.push_back(name + "~UI_ICON~I" + std::to_string(i));
    Ok(rm);
  }
  // Builds a fresh fixture on each call and applies every table entry whose name matches; a name
  // found in no entry leaves the file undamaged.
  void Damaged(const std::string& name, const std::string& damage) {
    test_support::DamageFixture fixture = test_support::MakeDamageFixture();
    for (const test_support::Damage& d : test_support::DamageTable())
      if (d.name == damage) d.apply(fixture, fixture.bytes);
    test_support::WriteFileBytes(dir_.File(name), fixture.bytes);
  }
};

TEST_F(StowtoolUpkeep, CompactShrinksAndKeepsEveryObject) {
  Thinned("a.dat");
  const std::string before = Bytes("a.dat");
  const std::string tree = Ok({"tree", "a.dat"});
  std::string dry = Ok({"compact", "--dry-run", "a.dat"});
  EXPECT_EQ(Bytes("a.dat"), before);
  EXPECT_NE(dry.find("a.dat: " + std::to_string(before.size()) + " -> "), std::string::npos) << dry;
  EXPECT_NE(dry.find("dry run"), std::string::npos);
  std::string done = Ok({"compact", "--backups", "1", "a.dat"});
  // The real run must print the dry-run line cut at " (dry run" plus a newline, so "a.dat: N -> M
  // (dry run)" must come back as "a.dat: N -> M". This holds only if the dry run predicts the same
  // new size.
  EXPECT_EQ(done, dry.substr(0, dry.find(" (dry run")) + "\n");
  EXPECT_LT(Bytes("a.dat").size(), before.size());
  // With --backups 1 the old bytes are kept in a.BK1, with the .dat extension replaced.
  EXPECT_EQ(Bytes("a.BK1"), before);
  EXPECT_EQ(Ok({"tree", "a.dat"}), tree);
  // I8 was kept by the rm because 8 % 4 == 0, so compaction must preserve its seed-8 bytes.
  EXPECT_EQ(Ok({"cat", "a.dat~UI_ICON~I8"}), test_support::Text(test_support::Pattern(1028, 8)));
  ExpectConsistent("a.dat");
}

TEST_F(StowtoolUpkeep, CompactRefusesADamagedStorage) {
  // link-counts alters only two link counts, yet compact must still refuse with status 1 and write
  // nothing.
  Damaged("d.dat", "link-counts");
  const std::string before = Bytes("d.dat");
  ProgramResult result = Stow({"compact", "d.dat"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("damaged"), std::string::npos) << result.standardError;
  EXPECT_EQ(Bytes("d.dat"), before);
}

TEST_F(StowtoolUpkeep, RecoverReportsWhatItKeptAndLost) {
  Damaged("d.dat", "index-block-out-of-range");
  const std::string before = Bytes("d.dat");
  ProgramResult result = Stow({"recover", "d.dat", "out.dat"});
  // Status 1 because BIG could be read only in part, even though out.dat was written.
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardOutput.find("partial: ~UI_ICON~BIG: 5376 of 45000 bytes\n"), std::string::npos)
      << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("out.dat: 3 objects whole, 1 in part, 0 entries lost, 6 directories"),
            std::string::npos)
      << result.standardOutput;
  EXPECT_EQ(Bytes("d.dat"), before);
  ExpectConsistent("out.dat");

  // OUT is never replaced.
  const std::string out = Bytes("out.dat");
  result = Stow({"recover", "d.dat", "out.dat"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardError.find("exists"), std::string::npos) << result.standardError;
  EXPECT_EQ(Bytes("out.dat"), out);

  // Everything whole: status 0.
  Damaged("ok.dat", "free-list-lost");
  // free-list-lost leaves every object readable, so recover exits 0.
  result = Stow({"recover", "ok.dat", "ok-out.dat"});
  EXPECT_EQ(result.exitStatus, 0) << result.standardOutput << result.standardError;
  ExpectConsistent("ok-out.dat");
}

TEST_F(StowtoolUpkeep, CheckRepair) {
  Damaged("r.dat", "free-list-loop");
  ProgramResult result = Stow({"check", "--repair", "--dry-run", "r.dat"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.standardOutput.find("would repair free-list-loop: "), std::string::npos) << result.standardOutput;
  // A plain check that still fails right after the dry run shows that the dry run wrote nothing.
  EXPECT_EQ(Stow({"check", "r.dat"}).exitStatus, 1);
  result = Stow({"check", "--repair", "r.dat"});
  EXPECT_EQ(result.exitStatus, 0);
  EXPECT_NE(result.standardOutput.find("r.dat: repaired\n"), std::string::npos) << result.standardOutput;
  ExpectConsistent("r.dat");
  // Repairing the already repaired file succeeds and reports that there is nothing to repair.
  EXPECT_NE(Ok({"check", "--repair", "r.dat"}).find("consistent, nothing to repair"), std::string::npos);

  Damaged("s.dat", "shared-block");
  const std::string before = Bytes("s.dat");
  // A block owned twice is not repaired in place: status 1, a pointer to recover, and the file
  // unchanged.
  result = Stow({"check", "--repair", "s.dat"});
  EXPECT_EQ(result.exitStatus, 1);
  EXPECT_NE(result.standardOutput.find("cannot repair block-owned-twice: "), std::string::npos)
      << result.standardOutput;
  EXPECT_NE(result.standardOutput.find("use stowtool recover"), std::string::npos);
  EXPECT_EQ(Bytes("s.dat"), before);

  Damaged("n.dat", "not-a-storage");
  EXPECT_EQ(Stow({"check", "--repair", "n.dat"}).exitStatus, 3);
  // --backups without --repair gives status 2 on the same file that gave 3, so the option error is
  // reported ahead of the unreadable file.
  EXPECT_EQ(Stow({"check", "--backups", "1", "n.dat"}).exitStatus, 2);
}

}  // namespace
