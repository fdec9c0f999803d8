// equals, lessThan and the six operators: a lexicographic order over the
// fields in declaration order, with the rules of each field kind.
#include "support/samples.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string>
#include <vector>

namespace {

namespace K = vemra::iface::Korvel;
namespace gearhand = vemra::iface::gearhand;
namespace jobtune = vemra::iface::jobtune;
namespace pixelforms = vemra::iface::pixelforms;

// Builds two records, puts both named comparison methods and the six operators to them in one go,
// and checks the nine answers together against what a strict order or an equality demands. Each
// row of kLess wraps its pair in a lambda, so that rows over different record types fit one table
// and the records are built only while their row runs. ExpectLess and ExpectEqual then judge plain
// bools and need no knowledge of the record type.
struct Relations {
  bool equals, lessThan, greaterThan;   // a.equals(b), a.lessThan(b), b.lessThan(a)
  bool eq, ne, lt, le, gt, ge;          // a OP b
};

// The third value asks lessThan with the operands exchanged, so the record type needs no method
// for the opposite direction.
template <class R>
Relations Relate(const R& a, const R& b) {
  // The braces fill Relations by position. All nine members are bool, so a changed order here or
  // in the struct would still compile and would test the wrong relation.
  return {a.equals(b), a.lessThan(b), b.lessThan(a), a == b, a != b, a < b, a <= b, a > b, a >= b};
}

// EXPECT rather than ASSERT lets one run show each operator that disagrees, not just the first.
void ExpectLess(const Relations& r) {
  EXPECT_FALSE(r.equals);
  EXPECT_TRUE(r.lessThan);
  // An order that answered yes in both directions would break std::sort and the ordered
  // containers, so the reverse question must fail too.
  EXPECT_FALSE(r.greaterThan);
  EXPECT_FALSE(r.eq);
  EXPECT_TRUE(r.ne);
  EXPECT_TRUE(r.lt);
  EXPECT_TRUE(r.le);
  EXPECT_FALSE(r.gt);
  EXPECT_FALSE(r.ge);
}

void ExpectEqual(const Relations& r) {
  EXPECT_TRUE(r.equals);
  EXPECT_FALSE(r.lessThan);
  EXPECT_FALSE(r.greaterThan);
  EXPECT_TRUE(r.eq);
  EXPECT_FALSE(r.ne);
  EXPECT_FALSE(r.lt);
  // Here <= and >= hold while < and > do not. An operator <= that merely forwarded to lessThan
  // would pass ExpectLess and fail on this line.
  EXPECT_TRUE(r.le);
  EXPECT_FALSE(r.gt);
  EXPECT_TRUE(r.ge);
}

// The other fields keep their defaults, so the name alone decides. A literal passed here ends at
// its first zero byte, so a text with a zero inside needs another way of building the string.
K::MediaInfo Named(const std::string& name) {
  K::MediaInfo info;
  info.setName(name);
  return info;
}

K::CmykCurves CyanCurve(K::Curve c) { return K::CmykCurves(std::move(c), {}, {}, {}); }

// The type is fixed and the upper half stays unset, so two entries differ only by lower: Entry(1)
// sorts before Entry(2).
K::ConsumableEntry Entry(int lower) { return K::ConsumableEntry(K::CONSUMABLETYPE_FRONT_SIDE_INK_CYAN, K::Integer64({}, lower)); }

// Passing a vector sets the optional list even when it has no elements, so Consumables({}) differs
// from a default CompleteResult.
K::CompleteResult Consumables(std::vector<K::ConsumableEntry> entries) { return K::CompleteResult(std::move(entries)); }

K::MediaInfo Oriented(bool oriented) {
  K::MediaInfo info;
  info.setOriented(oriented);
  return info;
}

struct OrderCase {
  const char* what;
  std::function<Relations()> relate;   // a and b with a < b
};

// Later values often point the other way on purpose. SheetPair(1, 5) must come before (2, 0)
// because 1 < 2 settles it, although 5 > 0; and a list of two entries starting with 1 must come
// before a single entry 2, although it is longer.
const OrderCase kLess[] = {
    {"the first differing field decides", [] { return Relate(K::SheetPair(1, 5), K::SheetPair(2, 0)); }},
    {"ints compare as signed numbers", [] { return Relate(K::SheetPair(-1, 0), K::SheetPair(0, 0)); }},
    {"a later field decides when the earlier ones are equal", [] { return Relate(K::BitmapPair(3, 1), K::BitmapPair(3, 2)); }},
    {"enumerations compare as signed numbers",
     [] {
       // Read as an unsigned 32-bit number, -1 would be 4294967295 and sort after the enumerator
       // numbered zero.
       return Relate(K::ConsumableEntry(static_cast<K::ConsumableType>(-1), {}),
                     K::ConsumableEntry(K::CONSUMABLETYPE_FRONT_SIDE_INK_CYAN, {}));
     }},
    {"false before true", [] { return Relate(Oriented(false), Oriented(true)); }},
    {"upper-case B (0x42) before a (0x61)", [] { return Relate(Named("B"), Named("a")); }},
    {"a prefix before the longer text", [] { return Relate(Named("ab"), Named("abc")); }},
    {"the empty text first", [] { return Relate(Named(""), Named("\x01")); }},
    {"bytes compare as unsigned values", [] { return Relate(Named("\x7F"), Named("\x80")); }},
    {"unset before the most negative value, whatever follows",
     [] { return Relate(K::Integer64({}, 100), K::Integer64(INT_MIN, 0)); }},
    {"unset upper halves compare by the lower", [] { return Relate(K::Integer64({}, -1), K::Integer64({}, 5)); }},
    {"set values compare by value", [] { return Relate(K::Integer64(1, 9), K::Integer64(2, 0)); }},
    {"an unset list before an empty one", [] { return Relate(K::CompleteResult(), Consumables({})); }},
    {"an empty record list before one element", [] { return Relate(Consumables({}), Consumables({Entry(0)})); }},
    {"record lists compare element by element",
     [] { return Relate(Consumables({Entry(1), Entry(9)}), Consumables({Entry(2)})); }},
    {"a record list prefix before the longer list",
     [] { return Relate(Consumables({Entry(1)}), Consumables({Entry(1), Entry(0)})); }},
    {"an empty integer list before one element", [] { return Relate(CyanCurve({}), CyanCurve({INT_MIN})); }},
    {"[1, 2] before [1, 3]", [] { return Relate(CyanCurve({1, 2}), CyanCurve({1, 3})); }},
    {"[1, 2] before [1, 2, 0]", [] { return Relate(CyanCurve({1, 2}), CyanCurve({1, 2, 0})); }},
    {"integer list elements compare signed", [] { return Relate(CyanCurve({-1}), CyanCurve({0})); }},
    {"a nested record by its own order",
     [] {
       K::MediaAttributes a, b;
       a.setMediaSize(K::SheetPair(1, 0));
       b.setMediaSize(K::SheetPair(2, 0));
       return Relate(a, b);
     }},
    {"a sibling record by its own order",
     [] {
       // The numbers 9 and 0 oppose the names, so the row fails if the number is compared before
       // the name.
       K::SheetAttributes a, b;
       a.setMediaPrintMode(gearhand::PrintMode("a", 9));
       b.setMediaPrintMode(gearhand::PrintMode("b", 0));
       return Relate(a, b);
     }},
    {"an optional sibling record, unset first",
     [] {
       // The parameters set here are all defaults, so presence alone makes the difference.
       K::SetAttributes b;
       b.setEngineJobParameters(jobtune::EngineJobParameters());
       return Relate(K::SetAttributes(), b);
     }},
    {"the sibling enumeration as a number",
     [] {
       K::PageAttributes a, b;
       a.setBitmapColorType(pixelforms::BITMAPCOLORTYPE_GRAY);
       b.setBitmapColorType(pixelforms::BITMAPCOLORTYPE_RGB);
       return Relate(a, b);
     }},
};

TEST(RecordOrder, FollowsTheRuleOfEachFieldKind) {
  for (const auto& c : kLess) {
    // The checks sit in a shared helper and fail at the same source lines for each row; the trace
    // tells which row it was.
    SCOPED_TRACE(c.what);
    ExpectLess(c.relate());
  }
}

// Each lambda builds two separate objects, so a comparison of addresses instead of fields would
// fail.
TEST(RecordOrder, DefaultRecordsAreEqualToEachOther) {
  const std::function<Relations()> defaults[] = {
      [] { return Relate(K::BitmapPair(), K::BitmapPair()); },
      [] { return Relate(K::CmykCurves(), K::CmykCurves()); },
      [] { return Relate(K::CompleteResult(), K::CompleteResult()); },
      [] { return Relate(K::ConsumableEntry(), K::ConsumableEntry()); },
      [] { return Relate(K::Integer64(), K::Integer64()); },
      [] { return Relate(K::MediaAttributes(), K::MediaAttributes()); },
      [] { return Relate(K::MediaInfo(), K::MediaInfo()); },
      [] { return Relate(K::PageAttributes(), K::PageAttributes()); },
      [] { return Relate(K::ReconditionAction(), K::ReconditionAction()); },
      [] { return Relate(K::RuntimeContradiction(), K::RuntimeContradiction()); },
      [] { return Relate(K::SetAttributes(), K::SetAttributes()); },
      [] { return Relate(K::SheetAttributes(), K::SheetAttributes()); },
      [] { return Relate(K::SheetPair(), K::SheetPair()); },
      [] { return Relate(K::SheetsToRemoveFromLocation(), K::SheetsToRemoveFromLocation()); },
  };
  for (const auto& relate : defaults) ExpectEqual(relate());
}

TEST(RecordOrder, FullRecordsEqualTheirCopiesAndDifferInTheLastField) {
  ExpectEqual(Relate(korvel_test::FullSetAttributes(), korvel_test::FullSetAttributes()));
  K::SetAttributes a = korvel_test::FullSetAttributes();
  K::SetAttributes b = a;
  // Raises only the number in the last field, from 1021 to 1022, so the comparison has to get past
  // all the earlier, equal fields.
  b.setEngineJobParameters(jobtune::EngineJobParameters("engine job", 1022));
  ExpectLess(Relate(a, b));
  K::SheetAttributes s = korvel_test::FullSheetAttributes();
  K::SheetAttributes t = s;
  t.clearQaMediaInfo();
  // The cleared record is the smaller one, as unset sorts before set; hence t comes first.
  ExpectLess(Relate(t, s));
}

}  // namespace
