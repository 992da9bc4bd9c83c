// Encoding and decoding speed of plug-in messages, each next to a memcpy of
// the same number of bytes, so that the codec's cost can be read as a ratio
// of memory bandwidth:
//   BM_Encode/<case>, BM_Decode/<case>, BM_Memcpy/<case>
// with <case> one of: event (a small event table), data2MiB (one message of
// 2 MiB holding a data value), table10k (a table of 10,000 entries).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lua_table/ag_lua_te.h"
#include "lua_table/message_codec.h"

namespace {

enum Case { kEvent = 0, kData2MiB = 1, kTable10k = 2 };

// The message's data value for a case, and its type.
std::unique_ptr<AgLuaTE> MakeData(int which, const char** type) {
  switch (which) {
    case kEvent: {
      *type = "fileDownloadComplete";
      auto* t = new AgLuaTETable();
      t->Set("file_path", new AgLuaTEString("/tmp//ZLV_0001.JPG"));
      t->Set("capture_id", new AgLuaTENumber(17));
      t->Set("size", new AgLuaTENumber(24117248));
      t->Set("isRawAndJpeg", new AgLuaTENumber(0));
      return std::unique_ptr<AgLuaTE>(t);
    }
    case kData2MiB: {
      *type = "ok";
      // 4 (id) + 11 (type) + 8 (tag and length): the message is 2 MiB.
      std::vector<char> bytes(2097152 - 23);
      for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131);
      return std::unique_ptr<AgLuaTE>(AgLuaTEData::Create(bytes.data(), static_cast<int32_t>(bytes.size())));
    }
    default: {
      *type = "ok";
      auto* t = new AgLuaTETable();
      for (int i = 1; i <= 10000; ++i) {
        t->Set(new AgLuaTENumber(i), new AgLuaTEString("entry " + std::to_string(i)));
      }
      return std::unique_ptr<AgLuaTE>(t);
    }
  }
}

const char* CaseName(int which) {
  return which == kEvent ? "event" : which == kData2MiB ? "data2MiB" : "table10k";
}

std::string EncodedCase(int which) {
  const char* type;
  std::unique_ptr<AgLuaTE> data = MakeData(which, &type);
  return lua_table::EncodeMessage(5, type, data.get());
}

void BM_Encode(benchmark::State& state) {
  const char* type;
  std::unique_ptr<AgLuaTE> data = MakeData(static_cast<int>(state.range(0)), &type);
  AgLuaTEString typeValue(type);
  size_t bytes = 0;
  for (auto _ : state) {
    std::string encoded = lua_table::EncodeMessage(5, typeValue, data.get());
    bytes = encoded.size();
    benchmark::DoNotOptimize(encoded.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.SetLabel(CaseName(static_cast<int>(state.range(0))));
}

void BM_Decode(benchmark::State& state) {
  std::string encoded = EncodedCase(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    lua_table::DecodedMessage m;
    bool ok = lua_table::DecodeMessage(encoded.data(), encoded.size(), &m);
    if (!ok) state.SkipWithError("decoding failed");
    benchmark::DoNotOptimize(m.message_data.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.SetLabel(CaseName(static_cast<int>(state.range(0))));
}

// A copy of the same bytes into a fresh block, as decoding does for a data
// value.
void BM_Memcpy(benchmark::State& state) {
  std::string encoded = EncodedCase(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unique_ptr<char[]> copy(new char[encoded.size()]);
    std::memcpy(copy.get(), encoded.data(), encoded.size());
    benchmark::DoNotOptimize(copy.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * encoded.size()));
  state.SetLabel(CaseName(static_cast<int>(state.range(0))));
}

BENCHMARK(BM_Encode)->DenseRange(kEvent, kTable10k);
BENCHMARK(BM_Decode)->DenseRange(kEvent, kTable10k);
BENCHMARK(BM_Memcpy)->DenseRange(kEvent, kTable10k);

}  // namespace

BENCHMARK_MAIN();
