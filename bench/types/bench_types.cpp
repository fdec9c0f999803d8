// Encode and decode of a fully populated SetAttributes and of a typical
// PageAttributes, beside a memcpy of the same number of bytes in the same
// run. "allocs/op" counts the global operator new calls per iteration (in an
// untimed pass after the timed one): encode
// should make none (the stream is allocated once, outside the loop), decode
// only what the value holds.
//
// Encode includes SizeOf, since a sender always sizes the message first.
// Decode includes destroying the decoded value.
#include <vemra/iface/korvel/korvel.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace {

// Counted only while g_counting is set, in a pass of its own after the timed
// loop: an atomic add in every allocation would be timed with the decode.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};

}  // namespace

// The replacement pair allocates with malloc and releases with free; GCC
// cannot see that the two belong together once they are inlined.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace K = vemra::iface::Korvel;
namespace conduit = vemra::proglibs::conduit;

K::MediaAttributes Medium(int i) {
  return K::MediaAttributes("Coated 170", "white", "gloss coated, 170 gsm", K::SheetPair(210000 + i, 297000), 170,
                            K::TABTYPE_NONE, K::INSERTTYPE_NONE, 1, 0, K::FEEDDIRECTION_LEF);
}

// Every field set; `forecast` media in the MediaList besides the cover medium.
K::SetAttributes FullSet(int forecast) {
  K::MediaList media;
  for (int i = 1; i <= forecast; ++i) media.push_back(Medium(i));
  return K::SetAttributes(
      250, true, K::SheetPair(210000, 297000), "Stacker 1", true, false, K::STAPLEPOSTITION_FRONT,
      K::FOLDING_HALF_FOLD, K::MULTIFOLDING_NONE, K::TRIMMING_THREE_WAY, 12, -4, 18000, true, Medium(0),
      K::SheetPair(205000, 290000), false, 0, 0, 25, 0, 0, 0, std::move(media),
      K::MediaIdList{11, 12, 13}, true, 3, K::INPUTTYPE_PRINT, false, false, true, false, false, true,
      K::VOLUMETOGROUPTABLE_LINEARGROUP, K::PRINTSHARPNESS_NORMAL, K::SMOOTHINGTARGET_SMOOTH,
      K::SMOOTHINGTARGET_STRONG, true, "/jobs/brochure-2024.pdf", 4711, true, 600, 600,
      vemra::iface::jobtune::EngineJobParameters("brochure", 250));
}

K::PageAttributes TypicalPage() {
  K::PageAttributes page;
  page.setBitmapId(1042);
  page.setBitmapType(K::BITMAPTYPE_COLOR);
  page.setRipUnitId("RIP-01");
  page.setSheetOffset(K::SheetPair(0, 0));
  page.setImageOffset(K::BitmapPair(120, 80));
  page.setImageSize(K::BitmapPair(4960, 7016));
  page.setScreenText("text-150lpi");
  page.setScreenGraphics("graphics-175");
  page.setBitmapColorType(vemra::iface::pixelforms::BITMAPCOLORTYPE_CMYK);
  page.setContrast(50);
  page.setBrightness(50);
  return page;
}

// Allocations per run of `operation`, counted over a few untimed runs.
template <class F>
double AllocationsOf(F&& operation) {
  constexpr int kRuns = 100;
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < kRuns; ++i) operation();
  g_counting = false;
  return static_cast<double>(g_allocations.load()) / kRuns;
}

const std::shared_ptr<conduit::ConnectionHandler> kNoConnection;
const std::shared_ptr<K::InterfaceBrokers> kNoBrokers;

template <class M, class T>
void Encode(benchmark::State& state, const T& value) {
  const K::WireContext wire{kNoConnection, kNoBrokers};
  conduit::ByteStream stream(static_cast<std::size_t>(M::SizeOf(value)));
  const auto encode = [&] {
    stream.SetSize(0);
    benchmark::DoNotOptimize(M::SizeOf(value));
    M::Encode(stream, value, wire);
    benchmark::ClobberMemory();
  };
  for (auto _ : state) encode();
  state.counters["allocs/op"] = AllocationsOf(encode);
  state.counters["bytes"] = static_cast<double>(stream.Size());
}

template <class M, class T>
void Decode(benchmark::State& state, const T& value) {
  const K::WireContext wire{kNoConnection, kNoBrokers};
  conduit::ByteStream out(static_cast<std::size_t>(M::SizeOf(value)));
  M::Encode(out, value, wire);
  conduit::ByteStream in(out.Data(), out.Size());
  const auto decode = [&] {
    in.Rewind();
    T decoded = M::Decode(in, wire);
    benchmark::DoNotOptimize(decoded);
  };
  for (auto _ : state) decode();
  state.counters["allocs/op"] = AllocationsOf(decode);
  state.counters["bytes"] = static_cast<double>(out.Size());
}

// The floor: copying the same number of bytes.
template <class M, class T>
void Memcpy(benchmark::State& state, const T& value) {
  const std::size_t size = static_cast<std::size_t>(M::SizeOf(value));
  std::vector<unsigned char> from(size, 0x5A), to(size);
  for (auto _ : state) {
    benchmark::DoNotOptimize(from.data());
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
  }
  state.counters["bytes"] = static_cast<double>(size);
}

// The argument is the number of media in the forecast list.
void BM_SetAttributes_Encode(benchmark::State& state) {
  Encode<K::SetAttributesMarshaller>(state, FullSet(static_cast<int>(state.range(0))));
}
void BM_SetAttributes_Decode(benchmark::State& state) {
  Decode<K::SetAttributesMarshaller>(state, FullSet(static_cast<int>(state.range(0))));
}
void BM_SetAttributes_Memcpy(benchmark::State& state) {
  Memcpy<K::SetAttributesMarshaller>(state, FullSet(static_cast<int>(state.range(0))));
}
void BM_PageAttributes_Encode(benchmark::State& state) { Encode<K::PageAttributesMarshaller>(state, TypicalPage()); }
void BM_PageAttributes_Decode(benchmark::State& state) { Decode<K::PageAttributesMarshaller>(state, TypicalPage()); }
void BM_PageAttributes_Memcpy(benchmark::State& state) { Memcpy<K::PageAttributesMarshaller>(state, TypicalPage()); }

BENCHMARK(BM_SetAttributes_Encode)->Arg(1)->Arg(3);
BENCHMARK(BM_SetAttributes_Decode)->Arg(1)->Arg(3);
BENCHMARK(BM_SetAttributes_Memcpy)->Arg(1)->Arg(3);
BENCHMARK(BM_PageAttributes_Encode);
BENCHMARK(BM_PageAttributes_Decode);
BENCHMARK(BM_PageAttributes_Memcpy);

}  // namespace

BENCHMARK_MAIN();
