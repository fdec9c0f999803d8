// The copy and move rules every record shares, written once in RecordHolder:
// tested once on a holder of a small counted object, then on real records
// for what the records add (deep copies of nested records, no allocation on
// move).
#include "support/alloc_counter.h"
#include "support/samples.h"

#include <vemra/iface/korvel/record_support.h>

#include <gtest/gtest.h>

#include <new>
#include <utility>

namespace {

namespace K = vemra::iface::Korvel;
using korvel_test::AllocationScope;

// Checks who owns the object behind a record after copies, moves and assignments. The holder gets
// its clone function from outside; here that is CloneCounted, which counts its calls and can be
// told to fail, so a clone, a handover and a failed copy can be told apart. Object addresses
// confirm it: a new one after a copy, the same one after a move. The tests on real records rely on
// field values and allocation counts instead.
struct Counted {
  explicit Counted(int v) : value(v) {}
  int value;
  static inline int clones = 0;
  static inline bool failNextClone = false;
};

std::shared_ptr<Counted> CloneCounted(const Counted& c) {
  if (Counted::failNextClone) {
    // Cleared before the throw, so the flag hits one clone only and cannot leak into a later test
    // once it has fired.
    Counted::failNextClone = false;
    throw std::bad_alloc();
  }
  ++Counted::clones;
  return std::make_shared<Counted>(c);
}

using Holder = K::detail::RecordHolder<Counted>;

// Hands the object over directly without calling the clone function, so the counter stays at 0
// until a test copies something.
Holder Make(int value) { return Holder(&CloneCounted, std::make_shared<Counted>(value)); }

class RecordHolderTest : public ::testing::Test {
 protected:
  // The counter is static and outlives each test; without the reset, the exact counts would depend
  // on which tests ran before.
  void SetUp() override { Counted::clones = 0; }
};

TEST_F(RecordHolderTest, CopyClonesIntoAnObjectOfItsOwn) {
  Holder a = Make(1);
  Holder b(a);
  EXPECT_EQ(Counted::clones, 1);
  EXPECT_NE(&a.get(), &b.get());
  // Writing through b and reading through a proves that the values are separate too.
  b.get().value = 2;
  EXPECT_EQ(a.get().value, 1);

  Holder c = Make(3);
  // The target already holds 3. Assignment clones a once more, bringing the count to 2, and
  // replaces the old value.
  c = a;
  EXPECT_EQ(Counted::clones, 2);
  EXPECT_EQ(c.get().value, 1);
  EXPECT_NE(&a.get(), &c.get());
}

TEST_F(RecordHolderTest, MoveHandsTheObjectOverAndLeavesTheSourceEmpty) {
  Holder a = Make(1);
  // Kept from before the moves, so that the same address at the end proves a handover rather than
  // an equal copy.
  const Counted* object = &a.get();
  Holder b(std::move(a));
  EXPECT_TRUE(a.empty());   // NOLINT(bugprone-use-after-move): the moved-from state is the subject
  EXPECT_EQ(&b.get(), object);

  Holder c = Make(2);
  c = std::move(b);
  EXPECT_TRUE(b.empty());   // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(&c.get(), object);
  EXPECT_EQ(Counted::clones, 0);
}

TEST_F(RecordHolderTest, CopiesAndMovesOfAMovedFromHolderAreEmptyAgain) {
  Holder a = Make(1);
  Holder sink(std::move(a));
  // There is no object to pass to the clone function here, so an empty source has to be handled
  // before calling it.
  Holder copied(a);   // NOLINT(bugprone-use-after-move)
  Holder moved(std::move(a));
  Holder assigned = Make(2);
  // Emptiness is copied like a value: the holder loses its 2 and ends up empty.
  assigned = copied;
  EXPECT_TRUE(copied.empty());
  EXPECT_TRUE(moved.empty());
  EXPECT_TRUE(assigned.empty());
  EXPECT_EQ(Counted::clones, 0);

  // A moved-from holder accepts an assignment and holds again.
  a = sink;
  EXPECT_FALSE(a.empty());
  EXPECT_EQ(a.get().value, 1);
}

TEST_F(RecordHolderTest, SelfAssignmentKeepsTheObject) {
  Holder a = Make(7);
  const Counted* object = &a.get();
  // Going through a reference keeps compilers from warning about a plain self-assignment.
  Holder& alias = a;
  a = alias;
  EXPECT_EQ(&a.get(), object);
  // A move that first let go of the target's object would lose the only one there is.
  a = std::move(alias);
  EXPECT_EQ(&a.get(), object);
  EXPECT_EQ(a.get().value, 7);
  EXPECT_EQ(Counted::clones, 0);
}

TEST_F(RecordHolderTest, FailedCloneLeavesTheAssignedHolderAsItWas) {
  Holder a = Make(1);
  Holder b = Make(2);
  Counted::failNextClone = true;
  // The clone has to succeed before the old object is released; in the other order, b would have
  // lost its 2 when the exception arrives.
  EXPECT_THROW(b = a, std::bad_alloc);
  EXPECT_EQ(b.get().value, 2);
}

TEST(RecordCopies, AreDeepDownThroughNestedRecordsAndLists) {
  K::SetAttributes original = korvel_test::FullSetAttributes();
  const K::SetAttributes before = original;
  K::SetAttributes copy(original);

  // Getters return copies, so a nested change has to be written back one level at a time: size
  // into cover, cover into the record.
  K::MediaAttributes cover = copy.getPerfectBindingCoverMedia();
  K::SheetPair size = cover.getMediaSize();
  size.setX(-5);
  cover.setMediaSize(size);
  copy.setPerfectBindingCoverMedia(cover);
  std::vector<K::MediaAttributes> forecast = copy.getMediaForecast();
  forecast[0].setMediaName("changed");
  copy.setMediaForecast(forecast);

  EXPECT_TRUE(original == before);
  EXPECT_FALSE(copy == original);
  // The sample cover has X = 51; reading it directly does not depend on operator== being right.
  EXPECT_EQ(original.getPerfectBindingCoverMedia().getMediaSize().getX(), 51);

  K::SetAttributes assigned;
  assigned = original;
  K::MediaAttributes assignedCover = assigned.getPerfectBindingCoverMedia();
  assignedCover.setWeight(0);
  assigned.setPerfectBindingCoverMedia(assignedCover);
  EXPECT_TRUE(original == before);
}

TEST(RecordMoves, AllocateNothingAndLeaveTheSourceWithoutFields) {
  K::SetAttributes a = korvel_test::FullSetAttributes();
  const K::SetAttributes expected = a;
  // Default construction allocates, so the move target must exist before the scope opens.
  K::SetAttributes c;
  AllocationScope allocations;
  K::SetAttributes b(std::move(a));
  c = std::move(b);
  EXPECT_EQ(allocations.count(), 0);
  EXPECT_FALSE(K::RecordAccess::HoldsImpl(a));   // NOLINT(bugprone-use-after-move)
  EXPECT_FALSE(K::RecordAccess::HoldsImpl(b));   // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(c == expected);
}

TEST(RecordMoves, MovedFromRecordsCopyAsEmptyAndAcceptAssignment) {
  K::Integer64 a(1, 2);
  K::Integer64 sink(std::move(a));
  K::Integer64 copy(a);   // NOLINT(bugprone-use-after-move)
  K::Integer64 assigned;
  // An empty source also empties the target, although that held a default record until now.
  assigned = a;
  EXPECT_FALSE(K::RecordAccess::HoldsImpl(copy));
  EXPECT_FALSE(K::RecordAccess::HoldsImpl(assigned));
  a = sink;
  EXPECT_TRUE(a == K::Integer64(1, 2));
}

TEST(RecordAssignment, ToItselfLeavesTheRecordUnchanged) {
  K::RuntimeContradiction r = korvel_test::FullRuntimeContradiction();
  const K::RuntimeContradiction expected = r;
  K::RuntimeContradiction& alias = r;
  r = alias;
  EXPECT_TRUE(r == expected);
  r = std::move(alias);
  EXPECT_TRUE(r == expected);
}

// Each block opens its own scope, so the counts start from zero again. A total of one for
// Integer64 means that the fields and their reference count share a single allocation, as
// std::make_shared provides.
TEST(RecordConstruction, CostsOneAllocationPerRecordAndNestedRecord) {
  {
    AllocationScope allocations;
    K::Integer64 value;
    EXPECT_EQ(allocations.count(), 1);
  }
  {
    AllocationScope allocations;
    K::MediaAttributes value;   // itself and its SheetPair; short texts stay inline
    EXPECT_EQ(allocations.count(), 2);
  }
  {
    AllocationScope allocations;
    K::PageAttributes value;   // itself, a SheetPair and two BitmapPairs; PageCurves unset
    EXPECT_EQ(allocations.count(), 4);
  }
}

}  // namespace
