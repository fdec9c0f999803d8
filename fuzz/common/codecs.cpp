/*
 * Checks decoding against encoding for each data type in two tables, and encodes sample values of
 * the same types. A table entry's check runs CheckRoundTrip, which reaches the marshaller through
 * DataForm or EnumForm; its samples function feeds SampleValues or EnumValues to EncodeAll through
 * the same adapter. The brokers and both tables are built on first use and then kept for the life
 * of the process. A new type needs a table line, and its own SampleValues when a default value
 * alone would be too thin a seed.
 */
#include "common/codecs.h"

#include "common/samples.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <sstream>
#include <utility>

namespace korvel_fuzz {

namespace conduit = vemra::proglibs::conduit;
namespace gearhand = vemra::iface::gearhand;
namespace jobtune = vemra::iface::jobtune;
namespace pixelforms = vemra::iface::pixelforms;
using namespace vemra::iface::Korvel;

// Callers rely on this not returning: CheckRoundTrip goes straight on to use values that the
// failed check was guarding.
void Fail(const char* codec, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", codec, what.c_str());
  std::abort();
}

// Compares byte by byte without knowing where fields begin, so a difference is judged only by the
// bytes around it. The length test comes first because the loop indexes both buffers with the same
// i.
bool SameUpToCanonicalForms(const Bytes& consumed, const Bytes& encoded) {
  if (consumed.size() != encoded.size()) return false;
  const std::size_t size = consumed.size();
  for (std::size_t i = 0; i < size; ++i) {
    if (consumed[i] == encoded[i]) continue;
    // A flag or bool written back as 01 from any other non-zero byte.
    if (encoded[i] == 0x01 && consumed[i] > 0x01) continue;
    // A negative list count written back as a count of 0: some 4-byte
    // window around i is all zero in `encoded` and negative in `consumed`.
    bool count = false;
    // Tries each window of four bytes that covers i and lies inside the buffer; the test on i
    // keeps the unsigned subtraction from wrapping near the start. The sign sits in the last byte,
    // as the count is little-endian. For consumed FB FF FF FF (-5) against 00 00 00 00, i = 0
    // allows only start = 0, where consumed[3] is FF and has its top bit set, so the difference is
    // accepted.
    for (std::size_t start = i >= 3 ? i - 3 : 0; start <= i && start + 4 <= size && !count; ++start) {
      count = std::memcmp(&encoded[start], "\0\0\0\0", 4) == 0 && (consumed[start + 3] & 0x80) != 0;
    }
    if (!count) return false;
  }
  return true;
}

namespace {

// Stands in the connection argument of the marshallers, so round trips run with no connection at
// all.
const std::shared_ptr<conduit::ConnectionHandler> kNoConnection;

// Built once, on the first encode or decode that needs it, and reused for later inputs, so a run
// does not pay for new brokers each time.
const std::shared_ptr<InterfaceBrokers>& Brokers() {
  static const std::shared_ptr<InterfaceBrokers> brokers = MakeInterfaceBrokers();
  return brokers;
}

// How a type is encoded through its marshaller's public form.
template <class M, class T>
struct DataForm {   // records and lists of the component, sibling records
  using Type = T;
  static T Decode(const std::shared_ptr<conduit::ByteStream>& s) { return M::Decode(s, kNoConnection, Brokers()); }
  static void Encode(const std::shared_ptr<conduit::ByteStream>& s, const T& v) {
    M::Encode(s, v, kNoConnection, Brokers());
  }
  static int SizeOf(const T& v) { return M::SizeOf(v); }
};

// Offers the same members as DataForm, so the templates below work with either; the difference is
// that these marshallers take no brokers.
template <class M, class T>
struct EnumForm {
  using Type = T;
  static T Decode(const std::shared_ptr<conduit::ByteStream>& s) { return M::Decode(s, kNoConnection); }
  static void Encode(const std::shared_ptr<conduit::ByteStream>& s, const T& v) { M::Encode(s, v, kNoConnection); }
  static int SizeOf(const T& v) { return M::SizeOf(v); }
};

template <class Form>
Bytes EncodeToBytes(const typename Form::Type& value) {
  // The stream is sized by SizeOf but the copy takes Size() bytes, so an Encode that writes less
  // than announced gives a shorter result, which CheckRoundTrip then notices. A negative SizeOf
  // would turn into a huge size here; CheckRoundTrip rules that out before its first call.
  auto stream = std::make_shared<conduit::ByteStream>(static_cast<std::size_t>(Form::SizeOf(value)));
  Form::Encode(stream, value);
  return Bytes(stream->Data(), stream->Data() + stream->Size());
}

template <class Form>
void CheckRoundTrip(const char* name, const std::uint8_t* data, std::size_t size) {
  using T = typename Form::Type;
  auto input = std::make_shared<conduit::ByteStream>(data, size);
  // Lets the decoded value outlive the try block without needing a default value first.
  std::optional<T> value;
  try {
    // Only this first Decode is inside the try. A StreamError from a later step would mean that
    // the marshaller cannot read its own output, and it must not pass for a refused input.
    value.emplace(Form::Decode(input));
  } catch (const conduit::StreamError&) {
    return;   // refused: the bytes ran out
  }
  // Bytes left over are allowed: with 10 bytes given and 6 remaining, consumed is 4 and the
  // comparisons below look at those 4 only.
  const std::size_t consumed = size - input->Remaining();
  const int measured = Form::SizeOf(*value);
  // The sign is tested before the cast, which would turn -1 into a very large number and make the
  // message misleading.
  if (measured < 0 || static_cast<std::size_t>(measured) != consumed) {
    Fail(name, "SizeOf " + std::to_string(measured) + " but Decode consumed " + std::to_string(consumed));
  }
  const Bytes encoded = EncodeToBytes<Form>(*value);
  if (encoded.size() != consumed) Fail(name, "Encode wrote " + std::to_string(encoded.size()) + " bytes");
  if (!SameUpToCanonicalForms(Bytes(data, data + consumed), encoded)) {
    Fail(name, "re-encoded bytes differ from the bytes decoded");
  }
  auto again = std::make_shared<conduit::ByteStream>(encoded.data(), encoded.size());
  // Decodes from the canonical bytes, which unlike the input must be used up completely.
  const T second = Form::Decode(again);
  if (again->Remaining() != 0) Fail(name, "re-encoded bytes not consumed in full");
  if (!(second == *value)) Fail(name, "re-decoded value differs");
  // Compared exactly, with no allowance for other forms, because the first encoding is already
  // canonical.
  if (EncodeToBytes<Form>(second) != encoded) Fail(name, "second encoding differs from the first");
  // The text form of whatever decodes must be writable, unknown enumeration
  // values and all.
  std::ostringstream text;
  text << *value;
}

template <class Form>
std::vector<Bytes> EncodeAll(const std::vector<typename Form::Type>& values) {
  std::vector<Bytes> out;
  for (const auto& value : values) out.push_back(EncodeToBytes<Form>(value));
  return out;
}

// Sample values per type: the default, plus full ones where there are.
template <class T>
std::vector<T> SampleValues() {
  // Used for the types without a specialization below, BitmapPair and SheetPair. Each
  // specialization is matched to its T through the vector type it returns.
  return {T{}};
}
template <>
std::vector<SetAttributes> SampleValues() {
  return {SetAttributes{}, korvel_fuzz::SampleSetAttributes()};
}
template <>
std::vector<SheetAttributes> SampleValues() {
  return {SheetAttributes{}, korvel_fuzz::SampleSheetAttributes()};
}
template <>
std::vector<MediaAttributes> SampleValues() {
  return {MediaAttributes{}, korvel_fuzz::SampleMediaAttributes()};
}
template <>
std::vector<PageAttributes> SampleValues() {
  return {PageAttributes{}, korvel_fuzz::SamplePageAttributes()};
}
template <>
std::vector<CompleteResult> SampleValues() {
  return {CompleteResult{}, korvel_fuzz::SampleCompleteResult()};
}
template <>
std::vector<MediaInfo> SampleValues() {
  return {MediaInfo{}, korvel_fuzz::SampleMediaInfo()};
}
template <>
std::vector<RuntimeContradiction> SampleValues() {
  // Has no default record; the two samples fill different fields instead.
  return korvel_fuzz::SampleContradictions();
}
template <>
std::vector<ReconditionAction> SampleValues() {
  return korvel_fuzz::SampleActions();
}
template <>
std::vector<Integer64> SampleValues() {
  // Covers a value with both parts, one of them negative, and a value whose first part is absent.
  return {Integer64{}, Integer64(1, -2), Integer64(std::nullopt, 1000)};
}
template <>
std::vector<ConsumableEntry> SampleValues() {
  return {ConsumableEntry{}, ConsumableEntry(CONSUMABLETYPE_BACK_SIDE_INK_MICR, Integer64(41, 42))};
}
template <>
std::vector<CmykCurves> SampleValues() {
  return {CmykCurves{}, CmykCurves(Curve{0, 128, 255}, Curve{1}, Curve{}, Curve{9, 9})};
}
template <>
std::vector<SheetsToRemoveFromLocation> SampleValues() {
  // Depends on the first sample action being the one that has locations; the second has none set.
  // The result holds one filled location and one default one.
  return SampleActions().front().getSheetsToRemoveFromLocations();
}
template <>
std::vector<jobtune::EngineJobParameters> SampleValues() {
  return {jobtune::EngineJobParameters{}, jobtune::EngineJobParameters("nightly", 3)};
}
template <>
std::vector<gearhand::PrintMode> SampleValues() {
  return {gearhand::PrintMode{}, gearhand::PrintMode("fine", 60)};
}
template <>
std::vector<gearhand::MediaTrayInfo> SampleValues() {
  return {gearhand::MediaTrayInfo{}, gearhand::MediaTrayInfo(3, "bond")};
}
template <>
std::vector<Curve> SampleValues() {
  return {Curve{}, Curve{0, 128, 255}};
}
template <>
std::vector<InputTrays> SampleValues() {
  return {InputTrays{}, InputTrays{2, 5}};
}
template <>
std::vector<MediaIdList> SampleValues() {
  // The -1 is an element, not a count, so it has to survive the round trip unchanged.
  return {MediaIdList{}, MediaIdList{7, -1, 42}};
}
template <>
std::vector<ConsumablesList> SampleValues() {
  return {ConsumablesList{}, korvel_fuzz::SampleCompleteResult().getConsumables()};
}
template <>
std::vector<MediaList> SampleValues() {
  return {MediaList{}, korvel_fuzz::SampleSetAttributes().getMediaForecast()};
}
template <>
std::vector<ReconditionActionList> SampleValues() {
  return {ReconditionActionList{}, korvel_fuzz::SampleActions()};
}
template <>
std::vector<RuntimeContradictionList> SampleValues() {
  // Here the list itself is the value: one sample is an empty list, the other a list of two
  // records.
  return {RuntimeContradictionList{}, korvel_fuzz::SampleContradictions()};
}
template <>
std::vector<SheetsToRemoveFromLocations> SampleValues() {
  return {SheetsToRemoveFromLocations{}, SampleActions().front().getSheetsToRemoveFromLocations()};
}

template <class E>
std::vector<E> EnumValues() {
  // The numbers are cast whether or not the enumeration names them, so the seeds also hold a
  // negative value.
  return {static_cast<E>(0), static_cast<E>(1), static_cast<E>(-1)};
}

// The lambdas capture nothing, which lets them convert to the plain function pointers in Codec.
// NAME has to be a string literal, since it is pasted into the lambda body as well.
#define KORVEL_FUZZ_DATA(M, T, NAME)                                                               \
  Codec {                                                                                          \
    NAME, [](const std::uint8_t* d, std::size_t n) { CheckRoundTrip<DataForm<M, T>>(NAME, d, n); }, \
        [] { return EncodeAll<DataForm<M, T>>(SampleValues<T>()); }                                 \
  }
// The type's name also forms the marshaller's name and the label: Curve gives CurveMarshaller and
// "Curve". It must therefore be spelled exactly as declared.
#define KORVEL_FUZZ_RECORD(T) KORVEL_FUZZ_DATA(T##Marshaller, T, #T)
// For gearhand and PrintMode this gives gearhand::PrintModeMarshaller, gearhand::PrintMode and the
// label "gearhand::PrintMode", joined from adjacent literals.
#define KORVEL_FUZZ_SIBLING(NS, T) KORVEL_FUZZ_DATA(NS::T##Marshaller, NS::T, #NS "::" #T)
#define KORVEL_FUZZ_ENUM_OF(M, T, NAME)                                                            \
  Codec {                                                                                          \
    NAME, [](const std::uint8_t* d, std::size_t n) { CheckRoundTrip<EnumForm<M, T>>(NAME, d, n); }, \
        [] { return EncodeAll<EnumForm<M, T>>(EnumValues<T>()); }                                   \
  }
#define KORVEL_FUZZ_ENUM(T) KORVEL_FUZZ_ENUM_OF(T##Marshaller, T, #T)

}  // namespace

const std::vector<Codec>& RecordCodecs() {
  static const std::vector<Codec> codecs{
      KORVEL_FUZZ_RECORD(BitmapPair),
      KORVEL_FUZZ_RECORD(CmykCurves),
      KORVEL_FUZZ_RECORD(CompleteResult),
      KORVEL_FUZZ_RECORD(ConsumableEntry),
      KORVEL_FUZZ_RECORD(Integer64),
      KORVEL_FUZZ_RECORD(MediaAttributes),
      KORVEL_FUZZ_RECORD(MediaInfo),
      KORVEL_FUZZ_RECORD(PageAttributes),
      KORVEL_FUZZ_RECORD(ReconditionAction),
      KORVEL_FUZZ_RECORD(RuntimeContradiction),
      KORVEL_FUZZ_RECORD(SetAttributes),
      KORVEL_FUZZ_RECORD(SheetAttributes),
      KORVEL_FUZZ_RECORD(SheetPair),
      KORVEL_FUZZ_RECORD(SheetsToRemoveFromLocation),
      KORVEL_FUZZ_SIBLING(jobtune, EngineJobParameters),
      KORVEL_FUZZ_SIBLING(gearhand, PrintMode),
      KORVEL_FUZZ_SIBLING(gearhand, MediaTrayInfo),
      KORVEL_FUZZ_ENUM_OF(pixelforms::BitmapColorTypeMarshaller, pixelforms::BitmapColorType,
                          "pixelforms::BitmapColorType"),
      KORVEL_FUZZ_ENUM(BitmapType),
      KORVEL_FUZZ_ENUM(Coating),
      KORVEL_FUZZ_ENUM(Consumable),
      KORVEL_FUZZ_ENUM(ConsumableType),
      KORVEL_FUZZ_ENUM(Deposition),
      KORVEL_FUZZ_ENUM(EngineRecoveryAllowedType),
      KORVEL_FUZZ_ENUM(FailedResult),
      KORVEL_FUZZ_ENUM(FeedDirection),
      KORVEL_FUZZ_ENUM(Folding),
      KORVEL_FUZZ_ENUM(Fuse),
      KORVEL_FUZZ_ENUM(InputType),
      KORVEL_FUZZ_ENUM(InsertType),
      KORVEL_FUZZ_ENUM(JogPosition),
      KORVEL_FUZZ_ENUM(MultiFolding),
      KORVEL_FUZZ_ENUM(PauseReason),
      KORVEL_FUZZ_ENUM(Plexity),
      KORVEL_FUZZ_ENUM(Position),
      KORVEL_FUZZ_ENUM(PrintSharpness),
      KORVEL_FUZZ_ENUM(Punch),
      KORVEL_FUZZ_ENUM(ReconditionActionType),
      KORVEL_FUZZ_ENUM(RuntimeContradictionType),
      KORVEL_FUZZ_ENUM(SetDelimiter),
      KORVEL_FUZZ_ENUM(SmoothingTarget),
      KORVEL_FUZZ_ENUM(Specialsheet),
      KORVEL_FUZZ_ENUM(StackEject),
      KORVEL_FUZZ_ENUM(StaplePostition),
      KORVEL_FUZZ_ENUM(TabType),
      KORVEL_FUZZ_ENUM(Trimming),
      KORVEL_FUZZ_ENUM(VolumeToGroupTable),
      KORVEL_FUZZ_ENUM(WasteContainer),
  };
  return codecs;
}

// These entries go through DataForm like the records, but here the value checked is a whole list,
// so a negative count can stand at the very start of the input.
const std::vector<Codec>& ListCodecs() {
  static const std::vector<Codec> codecs{
      KORVEL_FUZZ_RECORD(Curve),
      KORVEL_FUZZ_RECORD(InputTrays),
      KORVEL_FUZZ_RECORD(MediaIdList),
      KORVEL_FUZZ_RECORD(ConsumablesList),
      KORVEL_FUZZ_RECORD(MediaList),
      KORVEL_FUZZ_RECORD(ReconditionActionList),
      KORVEL_FUZZ_RECORD(RuntimeContradictionList),
      KORVEL_FUZZ_RECORD(SheetsToRemoveFromLocations),
  };
  return codecs;
}

}  // namespace korvel_fuzz
