// The sibling stand-ins: their values, order, text and wire forms, and the
// brokers record they receive from this component's marshallers.
#include "support/wire_bytes.h"

#include <vemra/iface/gearhand/gearhand.h>
#include <vemra/iface/jobtune/jobtune.h>
#include <vemra/iface/korvel/data_support.h>
#include <vemra/iface/pixelforms/pixelforms.h>

#include <gtest/gtest.h>

#include <sstream>

namespace {

namespace K = vemra::iface::Korvel;
namespace gearhand = vemra::iface::gearhand;
namespace jobtune = vemra::iface::jobtune;
namespace pixelforms = vemra::iface::pixelforms;
using korvel_test::Bytes;
using korvel_test::Wire;

// Renders a value through its stream operator, so the tests can compare the result as a plain
// string.
template <class T>
std::string Text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(Siblings, RenderTheirTextForms) {
  EXPECT_EQ(Text(jobtune::EngineJobParameters("J", 2)), "EngineJobParameters; job_name=J; copies=2");
  EXPECT_EQ(Text(gearhand::PrintMode("N", 60)), "PrintMode; name=N; speed=60");
  EXPECT_EQ(Text(gearhand::MediaTrayInfo(3, "M")), "MediaTrayInfo; tray_id=3; media_name=M");
  EXPECT_EQ(Text(pixelforms::BITMAPCOLORTYPE_RGB), "BITMAPCOLORTYPE_RGB");
  // The value 3 has no name in the enum's text form, so this reaches the fallback text.
  EXPECT_EQ(Text(static_cast<pixelforms::BitmapColorType>(3)), "unknown BitmapColorType");
}

TEST(Siblings, OrderLexicographicallyOverTheirFields) {
  // The name decides first: "a" sorts before "b" although its speed 9 is the larger. The speed
  // counts only when the names are equal, as on the next line.
  EXPECT_LT(gearhand::PrintMode("a", 9), gearhand::PrintMode("b", 0));
  EXPECT_LT(gearhand::PrintMode("a", 1), gearhand::PrintMode("a", 2));
  // Bytes have to compare as unsigned. As a signed char, 0x80 would be -128 and sort before 0x7F.
  EXPECT_LT(gearhand::PrintMode("\x7F", 0), gearhand::PrintMode("\x80", 0));
  EXPECT_LT(gearhand::MediaTrayInfo(1, "z"), gearhand::MediaTrayInfo(2, "a"));
  EXPECT_LT(jobtune::EngineJobParameters("", 5), jobtune::EngineJobParameters("a", 0));
  // Equal operands on both sides check that the inclusive comparisons accept a tie.
  EXPECT_LE(jobtune::EngineJobParameters("a", 0), jobtune::EngineJobParameters("a", 0));
  EXPECT_GE(gearhand::MediaTrayInfo(), gearhand::MediaTrayInfo());
  EXPECT_GT(gearhand::MediaTrayInfo(0, "b"), gearhand::MediaTrayInfo(0, "a"));
  EXPECT_NE(gearhand::PrintMode("a", 1), gearhand::PrintMode());
  EXPECT_EQ(gearhand::PrintMode(), gearhand::PrintMode("", 0));
}

// Checks a marshaller against bytes written out by hand, in both directions, so an error made
// alike in Encode and Decode cannot cancel itself out.
template <class M, class T>
void ExpectWireForm(const T& value, const Bytes& expected) {
  auto stream = std::make_shared<korvel_test::conduit::ByteStream>(static_cast<std::size_t>(M::SizeOf(value)));
  M::Encode(stream, value, nullptr, nullptr);
  EXPECT_EQ(Bytes(stream->Data(), stream->Data() + stream->Size()), expected);
  auto in = std::make_shared<korvel_test::conduit::ByteStream>(expected.data(), expected.size());
  EXPECT_EQ(M::Decode(in, nullptr, nullptr), value);
  EXPECT_EQ(in->Remaining(), 0u);
  // Tries each proper prefix, from no bytes up to one short of the whole, and expects StreamError
  // instead of a partly filled value. The full length is left out because it decoded successfully
  // above.
  for (std::size_t length = 0; length < expected.size(); ++length) {
    auto cut = std::make_shared<korvel_test::conduit::ByteStream>(expected.data(), length);
    EXPECT_THROW(M::Decode(cut, nullptr, nullptr), korvel_test::conduit::StreamError);
  }
}

TEST(Siblings, TravelInTheirOwnWireForms) {
  ExpectWireForm<jobtune::EngineJobParametersMarshaller>(jobtune::EngineJobParameters("J", 2),
                                                         Wire().str("J").i32(2));
  ExpectWireForm<gearhand::PrintModeMarshaller>(gearhand::PrintMode("mode", -1), Wire().str("mode").i32(-1));
  // The tray id goes ahead of the text here, while the two records above write their text first.
  ExpectWireForm<gearhand::MediaTrayInfoMarshaller>(gearhand::MediaTrayInfo(3, "M"), Wire().i32(3).str("M"));

  // The enum's Encode takes one argument fewer than ExpectWireForm passes, so it is checked by
  // hand.
  auto stream = std::make_shared<korvel_test::conduit::ByteStream>(4);
  pixelforms::BitmapColorTypeMarshaller::Encode(stream, pixelforms::BITMAPCOLORTYPE_CMYK, nullptr);
  // The value 2 travels as four bytes, lowest first.
  EXPECT_EQ(Bytes(stream->Data(), stream->Data() + 4), (Bytes{2, 0, 0, 0}));
  // Reads from the stream just written, so decoding has to start at the front and not at the write
  // position.
  EXPECT_EQ(pixelforms::BitmapColorTypeMarshaller::Decode(stream, nullptr), pixelforms::BITMAPCOLORTYPE_CMYK);
}

TEST(Siblings, ReceiveTheSameBrokersObjectSeenAsTheirOwn) {
  const std::shared_ptr<K::InterfaceBrokers> brokers = K::MakeInterfaceBrokers();
  const std::shared_ptr<gearhand::InterfaceBrokers> asGearhand =
      K::marshal::AsSiblingBrokers<gearhand::InterfaceBrokers>(brokers);
  const std::shared_ptr<jobtune::InterfaceBrokers> asJobtune =
      K::marshal::AsSiblingBrokers<jobtune::InterfaceBrokers>(brokers);
  // Converting to a base class may shift the address, so the expected pointer goes through
  // static_cast too.
  EXPECT_EQ(asGearhand.get(), static_cast<gearhand::InterfaceBrokers*>(brokers.get()));
  EXPECT_EQ(asJobtune.get(), static_cast<jobtune::InterfaceBrokers*>(brokers.get()));
  // owner_before is a strict ordering, so only a false answer in both directions proves that the
  // two pointers share one control block.
  EXPECT_FALSE(asGearhand.owner_before(brokers) || brokers.owner_before(asGearhand)) << "one shared ownership";
  EXPECT_EQ(K::marshal::AsSiblingBrokers<gearhand::InterfaceBrokers>(nullptr), nullptr);
}

}  // namespace
