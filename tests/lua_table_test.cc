// Lua-table values: ordering, tables, copies, conversions, the byte encoding
// and decoding of hostile input.
#include "lua_table/ag_lua_te.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "lua_table/bytestreambuf.h"
#include "lua_table/message_codec.h"

namespace {

using lua_table::DecodedMessage;
using lua_table::DecodeMessage;
using lua_table::EncodeMessage;

// Builds Lua-table values in memory, encodes them to bytes and decodes bytes back, comparing the
// results with byte strings written out by hand. Bytes and Fixed32 assemble those strings, Encode
// and Decode take one value through a stream, and Hex makes a mismatch readable. A value handed to
// a table's Set belongs to the table from then on, while what Create, copy and CreateFromStream
// return belongs to the caller. The tests can run in any order: the one global, g_destroyed, is
// reset by the test that reads it.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string Fixed32(int32_t v) {
  // The encoding is little-endian whatever the host is, so the bytes are picked out by shifts.
  // Going through unsigned keeps negative values well defined: -4 becomes FC FF FF FF, and 17
  // becomes 11 00 00 00.
  uint32_t u = static_cast<uint32_t>(v);
  return Bytes({static_cast<int>(u & 0xFF), static_cast<int>((u >> 8) & 0xFF),
                static_cast<int>((u >> 16) & 0xFF), static_cast<int>((u >> 24) & 0xFF)});
}

std::string Encode(const AgLuaTE& value) {
  std::ostringstream out(std::ios_base::binary);
  value.WriteToStream(out);
  return out.str();
}

// Decodes one value from exactly `bytes`, in place.
std::unique_ptr<AgLuaTE> Decode(const std::string& bytes) {
  // The copy is exactly as long as the input, so a read past the end leaves the heap block. It is
  // gone when this function returns, so a decoded value must hold its own bytes.
  std::vector<char> copy(bytes.begin(), bytes.end());
  Bytestreambuf buf(copy.data(), static_cast<int64_t>(copy.size()));
  std::istream in(&buf);
  return std::unique_ptr<AgLuaTE>(AgLuaTE::CreateFromStream(in));
}

std::string Hex(const std::string& s) {
  std::string out;
  // Two hex digits, a space and the terminating zero. The loop variable is unsigned because a
  // negative char would be widened to eight digits and cut off here.
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof(b), "%02X ", c);
    out += b;
  }
  return out;
}

// Counts destructions, to check ownership.
int g_destroyed = 0;
class CountedNumber : public AgLuaTENumber {
 public:
  explicit CountedNumber(double v) : AgLuaTENumber(v) {}
  // The table deletes its keys and values as AgLuaTE, so this count also relies on the base
  // destructor being virtual.
  ~CountedNumber() override { ++g_destroyed; }
};

// --- Values and tables ---

TEST(LuaValue, KindsAndConversions) {
  AgLuaTENil nil;
  AgLuaTENumber number(42);
  AgLuaTEString text("42");
  std::unique_ptr<AgLuaTEData> data_value(AgLuaTEData::Create("ab", 2));
  // Create reports a refused length by returning null, so the pointer is checked before it is
  // dereferenced.
  ASSERT_NE(nullptr, data_value);
  const AgLuaTEData& data = *data_value;
  AgLuaTETable table;
  EXPECT_EQ(nil.GetType(), kLuaNil);
  EXPECT_EQ(number.GetType(), kLuaNumber);
  EXPECT_EQ(text.GetType(), kLuaString);
  EXPECT_EQ(data.GetType(), kLuaData);
  EXPECT_EQ(table.GetType(), kLuaTable);

  // No conversion parses or formats.
  EXPECT_EQ(static_cast<double>(text), 0.0);
  EXPECT_EQ(static_cast<std::string>(number), "");
  EXPECT_EQ(static_cast<double>(number), 42.0);
  EXPECT_EQ(static_cast<std::string>(text), "42");
  // The kinds that hold neither a number nor text convert to zero and to an empty string rather
  // than failing, so a caller that must tell them from a real 0 has to ask GetType.
  for (const AgLuaTE* v : std::vector<const AgLuaTE*>{&nil, &data, &table}) {
    EXPECT_EQ(static_cast<double>(*v), 0.0);
    EXPECT_EQ(static_cast<std::string>(*v), "");
  }
}

TEST(LuaValue, WideStringKeepsLowByteOfEachUnit) {
  AgLuaTEString s(std::u16string(u"Ab\u00E9\u3042"));
  // U+00E9 keeps E9 and U+3042 keeps 42, the letter B. That B is written as an escape because a
  // plain B is a hex digit and would be read as part of the escape before it.
  EXPECT_EQ(s.GetString(), std::string("Ab\xE9\x42", 4));
}

TEST(LuaValue, OrderingAcrossAndWithinKinds) {
  AgLuaTENil nil1, nil2;
  AgLuaTENumber one(1), two(2);
  AgLuaTEString upperB("B"), lowerA("a"), lowerB("b"), high("\xC3");
  std::unique_ptr<AgLuaTEData> d1_value(AgLuaTEData::Create("x", 1)), d2_value(AgLuaTEData::Create("x", 1));
  ASSERT_NE(nullptr, d1_value);
  ASSERT_NE(nullptr, d2_value);
  const AgLuaTEData& d1 = *d1_value;
  const AgLuaTEData& d2 = *d2_value;
  AgLuaTETable t1, t2;
  // Neighbouring kinds are compared pair by pair: nil, number, string, data, table. The content
  // plays no part across kinds, so the number 2 sorts before any string.
  EXPECT_TRUE(nil1 < one);
  EXPECT_TRUE(two < upperB);
  EXPECT_TRUE(lowerB < d1);
  EXPECT_TRUE(d1 < t1);
  EXPECT_FALSE(t1 < nil1);
  // Neither nil is less than the other, which makes them the same key in a table.
  EXPECT_FALSE(nil1 < nil2);
  EXPECT_FALSE(nil2 < nil1);
  EXPECT_TRUE(one < two);
  // Upper case sorts first because 0x42 is below 0x61; there is no case folding or locale.
  EXPECT_TRUE(upperB < lowerA);
  EXPECT_TRUE(lowerA < lowerB);
  EXPECT_TRUE(lowerB < high);  // bytes compare unsigned
  EXPECT_TRUE(AgLuaTEString("file_name") < AgLuaTEString("file_path"));
  // A string that is a prefix of another sorts before it.
  EXPECT_TRUE(AgLuaTEString("file") < AgLuaTEString("file_path"));
  // Data and tables by identity: distinct values are never equal.
  EXPECT_NE(d1 < d2, d2 < d1);
  // Unequal results mean that exactly one of the two directions holds. Which one is left open,
  // since it depends on the objects and not on their content.
  EXPECT_NE(t1 < t2, t2 < t1);
}

// The plain < operator is false both ways between NaN and any number, which would make NaN
// equivalent to 5 and to everything else and break the ordering a sorted table needs. Here NaN has
// a place of its own: the two NaN keys count as one, and 5 stays a separate key that can be found.
TEST(LuaValue, NanNumbersAreOrderedConsistently) {
  double nan = std::numeric_limits<double>::quiet_NaN();
  AgLuaTETable t;
  t.Set(new AgLuaTENumber(nan), new AgLuaTEString("n1"));
  t.Set(new AgLuaTENumber(5), new AgLuaTEString("five"));
  t.Set(new AgLuaTENumber(nan), new AgLuaTEString("n2"));
  EXPECT_EQ(t.EntryCount(), 2u);
  ASSERT_NE(t.ElementForKey(5), nullptr);
  EXPECT_EQ(static_cast<std::string>(*t.ElementForKey(5)), "five");
}

struct TableCase {
  const char* name;
  std::vector<std::string> keys;  // set in this order, values are their index
  std::vector<std::string> order;  // keys as walked
};

// The order of the Set calls must not show in the walk. Keys set as b, a, B come back as B (42), a
// (61), b (62). A key set twice is walked once, and the empty string is a valid key that comes
// first.
TEST(LuaTable, StringKeysWalkInByteOrder) {
  const TableCase cases[] = {
      {"b a B", {"b", "a", "B"}, {"B", "a", "b"}},
      {"fields", {"file_size", "file_path", "file_name"}, {"file_name", "file_path", "file_size"}},
      {"repeat", {"name", "name"}, {"name"}},
      {"prefix", {"ab", "a", ""}, {"", "a", "ab"}},
  };
  for (const auto& c : cases) {
    AgLuaTETable t;
    for (size_t i = 0; i < c.keys.size(); ++i) t.Set(c.keys[i].c_str(), new AgLuaTENumber(i));
    std::vector<std::string> walked;
    t.ForEachEntry([&](const AgLuaTE& k, const AgLuaTE&) { walked.push_back(std::string(k)); });
    EXPECT_EQ(walked, c.order) << c.name;
  }
}

TEST(LuaTable, NumberAndStringKeysAreDistinct) {
  AgLuaTETable t;
  t.Set("1", new AgLuaTEString("string"));
  t.Set(new AgLuaTENumber(1), new AgLuaTEString("number"));
  t.Set("2", new AgLuaTEString("two"));
  EXPECT_EQ(t.EntryCount(), 3u);
  std::vector<AgLuaTableElementType> kinds;
  t.ForEachEntry([&](const AgLuaTE& k, const AgLuaTE&) { kinds.push_back(k.GetType()); });
  // The number key was set second but is walked first, since numbers sort before strings.
  EXPECT_EQ(kinds.front(), kLuaNumber);
  ASSERT_NE(t.ElementForKey(1), nullptr);
  EXPECT_EQ(std::string(*t.ElementForKey(1)), "number");
  EXPECT_EQ(std::string(*t.ElementForKey("1")), "string");
  EXPECT_EQ(std::string(*t.ElementForKey(std::string("1"))), "string");
  EXPECT_EQ(t.ElementForKey(2), nullptr);  // only the string key "2" exists
  AgLuaTENumber two(2);
  // This key lives on the stack, so a lookup by pointer must only compare it and never take
  // ownership, unlike Set.
  EXPECT_EQ(t.ElementForKey(&two), nullptr);
  EXPECT_EQ(t.ElementForKey("missing"), nullptr);
}

TEST(LuaTable, SetReplacesAndDestroysOldKeyAndValue) {
  // The counter is global and would otherwise carry over when the test is repeated in one process.
  g_destroyed = 0;
  {
    AgLuaTETable t;
    t.Set(new CountedNumber(7), new CountedNumber(1));
    t.Set(new CountedNumber(7), new CountedNumber(2));
    EXPECT_EQ(g_destroyed, 2);  // first key and first value
    EXPECT_EQ(t.EntryCount(), 1u);
    // Finding 2.0 shows that the new value was stored and the old one destroyed, which the count
    // alone cannot tell.
    EXPECT_EQ(static_cast<double>(*t.ElementForKey(7)), 2.0);
  }
  // The table's destructor frees the remaining pair. Four objects were made and four destroyed, so
  // none leaked and none was deleted twice.
  EXPECT_EQ(g_destroyed, 4);
}

// Unlike in Lua itself, nil is accepted as a key. All nils compare equal, so each Set replaces the
// entry before it.
TEST(LuaTable, NilKeysCollapseToTheLastOne) {
  AgLuaTETable t;
  t.Set(new AgLuaTENil(), new AgLuaTEString("first"));
  t.Set(new AgLuaTENil(), new AgLuaTEString("second"));
  t.Set(new AgLuaTENil(), new AgLuaTEString("third"));
  EXPECT_EQ(t.EntryCount(), 1u);
  AgLuaTENil nil;
  EXPECT_EQ(std::string(*t.ElementForKey(&nil)), "third");
}

// Data keys are told apart by object and not by bytes, so even two empty ones do not replace each
// other.
TEST(LuaTable, EqualDataKeysAreTwoEntries) {
  AgLuaTETable t;
  t.Set(AgLuaTEData::Create("same", 4), new AgLuaTENumber(1));
  t.Set(AgLuaTEData::Create("same", 4), new AgLuaTENumber(2));
  t.Set(AgLuaTEData::Create(nullptr, 0), new AgLuaTENumber(3));
  t.Set(AgLuaTEData::Create(nullptr, 0), new AgLuaTENumber(4));
  EXPECT_EQ(t.EntryCount(), 4u);
}

TEST(LuaTable, NullKeyOrValue) {
  AgLuaTETable t;
  // The casts choose between the overloads for a value key and a text key; a bare nullptr would
  // not say which is meant. A null key of either sort adds no entry.
  t.Set(static_cast<AgLuaTE*>(nullptr), new AgLuaTENumber(1));
  t.Set(static_cast<const char*>(nullptr), new AgLuaTENumber(1));
  EXPECT_EQ(t.EntryCount(), 0u);
  // A null value is stored as nil and the entry stays. Assigning nil does not remove a key as it
  // would in Lua.
  t.Set("k", nullptr);
  ASSERT_NE(t.ElementForKey("k"), nullptr);
  EXPECT_EQ(t.ElementForKey("k")->GetType(), kLuaNil);
}

TEST(LuaTable, DeepCopyIsIndependent) {
  auto* source = new AgLuaTETable();
  auto* inner = new AgLuaTETable();
  inner->Set("x", AgLuaTEData::Create("\x01\x02", 2));
  source->Set("inner", inner);
  source->Set(new AgLuaTENumber(3), new AgLuaTEString("three"));
  // The encoding covers nested tables and data too, so comparing it later detects a change at any
  // depth.
  std::string before = Encode(*source);

  std::unique_ptr<AgLuaTE> copy(source->copy());
  // The table still owns what ElementForKey returns, so these pointers must not be deleted and are
  // valid only while their table lives.
  auto* copiedInner = static_cast<AgLuaTETable*>(static_cast<AgLuaTETable*>(copy.get())->ElementForKey("inner"));
  ASSERT_NE(copiedInner, nullptr);
  EXPECT_NE(copiedInner, inner);
  // Different addresses show that the bytes themselves were copied two levels down, not shared
  // between the two trees.
  EXPECT_NE(static_cast<AgLuaTEData*>(copiedInner->ElementForKey("x"))->GetData(),
            static_cast<AgLuaTEData*>(inner->ElementForKey("x"))->GetData());
  EXPECT_EQ(Encode(*copy), before);
  copy.reset();
  EXPECT_EQ(Encode(*source), before);  // destroying the copy left the source whole
  std::unique_ptr<AgLuaTE> second(source->copy());
  // The opposite order to the first copy: now the source goes first, and the copy must not depend
  // on anything it owned.
  delete source;
  EXPECT_EQ(Encode(*second), before);
}

TEST(LuaData, EmptyDataAndFailures) {
  std::unique_ptr<AgLuaTEData> empty(AgLuaTEData::Create(nullptr, 0));
  ASSERT_NE(nullptr, empty);
  EXPECT_EQ(empty->GetLength(), 0);
  std::unique_ptr<AgLuaTE> copy(empty->copy());
  EXPECT_EQ(static_cast<AgLuaTEData*>(copy.get())->GetLength(), 0);
  struct Case {
    const char* bytes;
    int32_t length;
  } refused[] = {{nullptr, -1}, {nullptr, -5}, {"abc", -1}, {nullptr, 3}};
  // A negative length is refused with or without bytes, and so is a positive length without bytes.
  // Null is accepted together with length 0, as above.
  for (const Case& c : refused) {
    std::unique_ptr<AgLuaTEData> bad(AgLuaTEData::Create(c.bytes, c.length));
    EXPECT_EQ(nullptr, bad) << c.length;
  }
}

// --- Encoding ---

struct EncodingCase {
  const char* name;
  // A factory rather than a value, because the cases are copied into the array and a pointer in
  // them would need an owner. Each call returns a new value that the caller must delete.
  std::function<AgLuaTE*()> make;
  std::string bytes;
};

// Each value starts with a four-byte tag: 1 nil, 2 number, 3 string, 4 data, 5 table. A number
// follows as an eight-byte double, so 1.0 ends in F0 3F. A string's length counts its closing
// zero, and its text stops at the first zero: "ab\0c" is written with length 3. Data has a plain
// length and keeps zeros. A table has a count, then each key followed by its value.
TEST(LuaEncoding, ValuesEncodeToTheirBytes) {
  const EncodingCase cases[] = {
      {"nil", [] { return new AgLuaTENil(); }, Bytes({1, 0, 0, 0})},
      {"number 1.0", [] { return new AgLuaTENumber(1.0); },
       Bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F})},
      {"empty string", [] { return new AgLuaTEString(""); }, Bytes({3, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"string with zero byte", [] { return new AgLuaTEString(std::string("ab\0c", 4)); },
       Bytes({3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0})},
      {"empty data", [] { return AgLuaTEData::Create(nullptr, 0); }, Bytes({4, 0, 0, 0, 0, 0, 0, 0})},
      {"data", [] { return AgLuaTEData::Create("\x00\xFF", 2); }, Bytes({4, 0, 0, 0, 2, 0, 0, 0, 0, 0xFF})},
      {"empty table", [] { return new AgLuaTETable(); }, Bytes({5, 0, 0, 0, 0, 0, 0, 0})},
      {"table b, a",
       [] {
         auto* t = new AgLuaTETable();
         // Set in reverse on purpose: the expected bytes have a before b, so entries are written
         // in key order.
         t->Set("b", new AgLuaTENil());
         t->Set("a", new AgLuaTENil());
         return t;
       },
       Bytes({5, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0, 0, 'a', 0, 1, 0, 0, 0, 3, 0, 0, 0, 2, 0, 0,
              0, 'b', 0, 1, 0, 0, 0})},
  };
  for (const auto& c : cases) {
    std::unique_ptr<AgLuaTE> v(c.make());
    EXPECT_EQ(Hex(Encode(*v)), Hex(c.bytes)) << c.name;
  }
}

TEST(LuaEncoding, WorkedExampleResponse) {
  AgLuaTETable data;
  data.Set("a", new AgLuaTENumber(0.5));
  data.Set(new AgLuaTENumber(1), new AgLuaTEString("x"));
  // A message is its id, the type as a string value, then the data value. The sizes are 4 for the
  // id, 11 for "ok", 8 for the table header, 12 + 10 for 1 = "x" and 10 + 12 for "a" = 0.5, 67 in
  // all. The table is on the stack, so EncodeMessage must not take ownership of it.
  std::string bytes = EncodeMessage(7, "ok", &data);
  std::string expected = Bytes({0x07, 0, 0, 0, 0x03, 0, 0, 0, 0x03, 0, 0, 0, 0x6F, 0x6B, 0x00,
                                0x05, 0, 0, 0, 0x02, 0, 0, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0xF0, 0x3F, 0x03, 0, 0, 0, 0x02, 0, 0, 0, 0x78, 0x00, 0x03, 0, 0,
                                0, 0x02, 0, 0, 0, 0x61, 0x00, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                0xE0, 0x3F});
  ASSERT_EQ(expected.size(), 67u);
  EXPECT_EQ(Hex(bytes), Hex(expected));

  DecodedMessage m;
  ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &m));
  EXPECT_EQ(m.message_id, 7);
  EXPECT_EQ(std::string(*m.message_type), "ok");
  auto* table = static_cast<AgLuaTETable*>(m.message_data.get());
  ASSERT_EQ(table->GetType(), kLuaTable);
  EXPECT_EQ(static_cast<double>(*table->ElementForKey("a")), 0.5);
  EXPECT_EQ(std::string(*table->ElementForKey(1)), "x");
}

TEST(LuaEncoding, WorkedExampleShutdownReply) {
  std::string bytes = EncodeMessage(3, "shutdownComplete", nullptr);
  // The length 17 is 16 letters and the closing zero. Null data is written as nil, the last tag,
  // which gives 4 + 4 + 4 + 17 + 4 = 33 bytes.
  std::string expected = Fixed32(3) + Fixed32(3) + Fixed32(17) + std::string("shutdownComplete", 16) +
                         Bytes({0}) + Fixed32(1);
  ASSERT_EQ(expected.size(), 33u);
  EXPECT_EQ(Hex(bytes), Hex(expected));
}

// --- Decoding ---

struct DecodeCase {
  const char* name;
  std::string bytes;
  std::string reencoded;  // empty: decoding must fail
};

TEST(LuaDecoding, EdgeCases) {
  // The normal form that two different inputs reduce to: one with bytes after its first zero,
  // which are dropped, and one with no closing zero, which is added.
  const std::string str_ab = Bytes({3, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 0});
  const DecodeCase cases[] = {
      {"nil", Fixed32(1), Fixed32(1)},
      {"empty data", Bytes({4, 0, 0, 0, 0, 0, 0, 0}), Bytes({4, 0, 0, 0, 0, 0, 0, 0})},
      {"string n=5 ab\\0cd", Fixed32(3) + Fixed32(5) + std::string("ab\0cd", 5), str_ab},
      {"string without zero byte", Fixed32(3) + Fixed32(2) + "ab", str_ab},
      {"string n=0", Fixed32(3) + Fixed32(0), Bytes({3, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"string n<0", Fixed32(3) + Fixed32(-4), Bytes({3, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"table c<0", Fixed32(5) + Fixed32(-1), Bytes({5, 0, 0, 0, 0, 0, 0, 0})},
      {"repeated key keeps second value",
       Fixed32(5) + Fixed32(2) + Fixed32(3) + Fixed32(2) + std::string("k", 2) + Fixed32(2) +
           Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}) + Fixed32(3) + Fixed32(2) + std::string("k", 2) +
           Fixed32(1),
       Fixed32(5) + Fixed32(1) + Fixed32(3) + Fixed32(2) + std::string("k", 2) + Fixed32(1)},
      {"nested table",
       Fixed32(5) + Fixed32(1) + Fixed32(1) + Fixed32(5) + Fixed32(1) + Fixed32(1) + Fixed32(1),
       Fixed32(5) + Fixed32(1) + Fixed32(1) + Fixed32(5) + Fixed32(1) + Fixed32(1) + Fixed32(1)},
      {"unknown tag 9", Fixed32(9), ""},
      {"unknown tag 0", Fixed32(0), ""},
      {"negative data length", Fixed32(4) + Fixed32(-1), ""},
      {"data longer than input", Fixed32(4) + Fixed32(5) + "abcd", ""},
      {"huge data length", Fixed32(4) + Fixed32(0x7FFFFFFF) + "abcd", ""},
      {"huge string length", Fixed32(3) + Fixed32(0x7FFFFFFF) + "abcd", ""},
      {"table count beyond input", Fixed32(5) + Fixed32(2) + Fixed32(1) + Fixed32(1), ""},
      {"huge table count", Fixed32(5) + Fixed32(0x7FFFFFFF) + Fixed32(1) + Fixed32(1), ""},
      {"unknown tag as table key", Fixed32(5) + Fixed32(1) + Fixed32(7) + Fixed32(1), ""},
      {"unknown tag as table value", Fixed32(5) + Fixed32(1) + Fixed32(1) + Fixed32(7), ""},
      {"failure after good entries",
       Fixed32(5) + Fixed32(3) + Fixed32(2) + Bytes({0, 0, 0, 0, 0, 0, 0xF0, 0x3F}) + Fixed32(1) +
           Fixed32(3) + Fixed32(2) + std::string("k", 2) + Fixed32(1) + Fixed32(1) + Fixed32(8),
       ""},
      {"empty input", "", ""},
      {"short tag", Bytes({1, 0}), ""},
      {"short number", Fixed32(2) + Bytes({0, 0, 0}), ""},
  };
  // Accepted input need not re-encode to the same bytes. Strings and tables treat a negative
  // length or count as empty, while data with a negative length is refused. A length or count
  // beyond the input fails, and one bad entry fails the whole table, however many good ones came
  // before it.
  for (const auto& c : cases) {
    std::unique_ptr<AgLuaTE> v = Decode(c.bytes);
    if (c.reencoded.empty()) {
      EXPECT_EQ(v, nullptr) << c.name;
    } else {
      ASSERT_NE(v, nullptr) << c.name;
      EXPECT_EQ(Hex(Encode(*v)), Hex(c.reencoded)) << c.name;
    }
  }
}

TEST(LuaDecoding, DataDecodesToItsBytes) {
  // The first byte is zero, which would end a string at once; data goes by its length alone.
  std::unique_ptr<AgLuaTE> v = Decode(Fixed32(4) + Fixed32(3) + std::string("\0\1\2", 3));
  ASSERT_NE(v, nullptr);
  auto* d = static_cast<AgLuaTEData*>(v.get());
  ASSERT_EQ(d->GetLength(), 3);
  EXPECT_EQ(std::memcmp(d->GetData(), "\0\1\2", 3), 0);
}

// A request with a type or data that cannot be decoded fails as a whole; a
// request with trailing bytes decodes as if they were absent.
TEST(LuaDecoding, Messages) {
  std::string good = EncodeMessage(-5, "listDevices", nullptr);
  DecodedMessage m;
  ASSERT_TRUE(DecodeMessage(good.data(), good.size(), &m));
  EXPECT_EQ(m.message_id, -5);
  EXPECT_EQ(m.message_data->GetType(), kLuaNil);

  std::string extra = good + std::string(10, '\x09');
  // The same DecodedMessage is used again, so a decode has to replace what the previous one left
  // there.
  ASSERT_TRUE(DecodeMessage(extra.data(), extra.size(), &m));
  EXPECT_EQ(std::string(*m.message_type), "listDevices");

  std::string badType = Fixed32(1) + Fixed32(9) + Fixed32(1);
  EXPECT_FALSE(DecodeMessage(badType.data(), badType.size(), &m));
  // The type still held "listDevices" before this call, so null here shows that a failed decode
  // clears it instead of leaving an old value.
  EXPECT_EQ(m.message_type, nullptr);
  // An id and a nil type, with the input ending where the data should start.
  std::string noData = Fixed32(1) + Fixed32(1);
  EXPECT_FALSE(DecodeMessage(noData.data(), noData.size(), &m));
  EXPECT_FALSE(DecodeMessage(nullptr, 0, &m));
}

// Every prefix of a valid message shorter than the message fails, without
// reading outside the prefix (the prefix is an exact-size heap block, so a
// stray read shows under the address sanitizer).
TEST(LuaDecoding, EveryTruncationFails) {
  // The message holds every kind of value, so the cuts fall inside tags, lengths, text, raw bytes,
  // doubles and a nested table.
  AgLuaTETable data;
  data.Set("name", new AgLuaTEString("Zelvan Z9"));
  data.Set("blob", AgLuaTEData::Create("\x01\x02\x03\x04\x05", 5));
  data.Set(new AgLuaTENumber(1), new AgLuaTENumber(2.5));
  auto* inner = new AgLuaTETable();
  inner->Set("deep", new AgLuaTENil());
  data.Set("inner", inner);
  std::string bytes = EncodeMessage(42, "ok", &data);
  for (size_t n = 0; n < bytes.size(); ++n) {
    std::unique_ptr<char[]> prefix(new char[n > 0 ? n : 1]);
    std::memcpy(prefix.get(), bytes.data(), n);
    DecodedMessage m;
    EXPECT_FALSE(DecodeMessage(prefix.get(), n, &m)) << "prefix of " << n << " bytes";
  }
  // The full message must decode and re-encode unchanged; otherwise the failures above could come
  // from a bad message and not from the cuts.
  DecodedMessage m;
  ASSERT_TRUE(DecodeMessage(bytes.data(), bytes.size(), &m));
  EXPECT_EQ(EncodeMessage(m.message_id, *m.message_type, m.message_data.get()), bytes);
}

std::string NestedTables(int depth) {
  std::string bytes;
  // Each level adds a table tag, a count of 1 and a nil key, and the next level becomes the value
  // of that key. Depth 2 gives 5 1 1 5 1 1 and then the final nil, 1.
  for (int i = 0; i < depth; ++i) bytes += Fixed32(5) + Fixed32(1) + Fixed32(1);  // {nil = ...}
  bytes += Fixed32(1);
  return bytes;
}

TEST(LuaDecoding, NestingDepthIsCapped) {
  // The limit is inclusive: exactly this many nested tables decode, and one more fails.
  EXPECT_NE(Decode(NestedTables(kAgLuaTEMaxNestingDepth)), nullptr);
  EXPECT_EQ(Decode(NestedTables(kAgLuaTEMaxNestingDepth + 1)), nullptr);
  EXPECT_EQ(Decode(NestedTables(100000)), nullptr);  // no stack overflow
}

// A stream that cannot seek cannot say how many bytes are left; decoding must
// still fail on a short input without allocating what the length claims.
class NonSeekableBuf : public std::streambuf {
 public:
  explicit NonSeekableBuf(std::string bytes) : bytes_(std::move(bytes)) {
    // The read pointers must be taken from the member and not from the parameter, because moving a
    // short string can move its characters. With no seek overridden, the base class answers each
    // seek with failure.
    setg(&bytes_[0], &bytes_[0], &bytes_[0] + bytes_.size());
  }

 private:
  std::string bytes_;
};

TEST(LuaDecoding, NonSeekableStream) {
  {
    // The length claims almost 2 GiB, but only three bytes follow.
    NonSeekableBuf buf(Fixed32(4) + Fixed32(0x7FFFFFF0) + "abc");
    std::istream in(&buf);
    EXPECT_EQ(AgLuaTE::CreateFromStream(in), nullptr);
  }
  {
    // A long payload that is really there must still decode, so an unknown remaining size cannot
    // by itself be a reason to refuse.
    std::string payload(200000, 'z');
    NonSeekableBuf buf(Fixed32(4) + Fixed32(200000) + payload);
    std::istream in(&buf);
    std::unique_ptr<AgLuaTE> v(AgLuaTE::CreateFromStream(in));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(static_cast<AgLuaTEData*>(v.get())->GetLength(), 200000);
  }
  {
    // The count of 6 takes in the literal's closing zero, matching the encoded length; the decoded
    // text has five characters.
    NonSeekableBuf buf(Fixed32(3) + Fixed32(6) + std::string("hello", 6));
    std::istream in(&buf);
    std::unique_ptr<AgLuaTE> v(AgLuaTE::CreateFromStream(in));
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(*v), "hello");
  }
}

TEST(LuaDecoding, RoundTripThroughStringStream) {
  AgLuaTETable data;
  data.Set("path", new AgLuaTEString("/tmp//IMG_0001.JPG"));
  data.Set("number", new AgLuaTENumber(-3.25));
  data.Set(new AgLuaTENumber(2), AgLuaTEData::Create("\0\0\1", 3));
  auto* list = new AgLuaTETable();
  for (int i = 1; i <= 50; ++i) list->Set(new AgLuaTENumber(i), new AgLuaTEString(std::to_string(i)));
  data.Set("list", list);
  std::stringstream stream(std::ios_base::in | std::ios_base::out | std::ios_base::binary);
  data.WriteToStream(stream);
  std::string first = stream.str();
  // Reading starts at the first byte, because a string stream keeps its read position apart from
  // its write position and str() moves neither.
  std::unique_ptr<AgLuaTE> back(AgLuaTE::CreateFromStream(stream));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(Encode(*back), first);
}

// --- bytestreambuf ---

class ByteStreamBufTest : public ::testing::Test {
 protected:
  // There is no closing zero, so the buffer can rely only on the length it is given.
  char bytes_[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
};

TEST_F(ByteStreamBufTest, BlockReadsStopAtTheEnd) {
  Bytestreambuf buf(bytes_, 6);
  char out[8] = {};
  EXPECT_EQ(buf.sgetn(out, 4), 4);
  EXPECT_EQ(std::string(out, 4), "abcd");
  // Eight bytes are asked for and two are left: the read returns what there is, and later reads
  // return 0. A negative count also reads nothing.
  EXPECT_EQ(buf.sgetn(out, 8), 2);
  EXPECT_EQ(std::string(out, 2), "ef");
  EXPECT_EQ(buf.sgetn(out, 1), 0);
  EXPECT_EQ(buf.sgetn(out, -3), 0);
}

TEST_F(ByteStreamBufTest, SingleCharacterReadsSeeEndOfStream) {
  Bytestreambuf buf(bytes_, 6);
  // This is end of stream even though six bytes are unread. The buffer serves block reads only, so
  // code that uses it has to call read or sgetn and not peek or take single characters.
  EXPECT_EQ(buf.sgetc(), std::char_traits<char>::eof());
  std::istream in(&buf);
  char out[8];
  // Asking for seven bytes with six available sets the fail and end flags, but the six bytes are
  // delivered and counted.
  EXPECT_FALSE(in.read(out, 7));
  EXPECT_TRUE(in.eof());
  EXPECT_EQ(in.gcount(), 6);
}

TEST_F(ByteStreamBufTest, SeeksClampIntoTheBuffer) {
  Bytestreambuf buf(bytes_, 6);
  using seek = std::ios_base;
  EXPECT_EQ(buf.pubseekoff(2, seek::beg), 2);
  EXPECT_EQ(buf.pubseekoff(1, seek::cur), 3);
  EXPECT_EQ(buf.pubseekoff(-2, seek::end), 4);
  // An offset outside the buffer moves to the nearest end and returns that position instead of an
  // error: 4 + 100 gives 6, then 6 - 100 gives 0.
  EXPECT_EQ(buf.pubseekoff(100, seek::cur), 6);
  EXPECT_EQ(buf.pubseekoff(-100, seek::cur), 0);
  // Adding the largest offset to the end position would overflow, so the clamp has to be decided
  // without forming that sum.
  EXPECT_EQ(buf.pubseekoff(std::numeric_limits<std::streamoff>::max(), seek::end), 6);
  EXPECT_EQ(buf.pubseekoff(std::numeric_limits<std::streamoff>::min(), seek::cur), 0);
  EXPECT_EQ(buf.pubseekpos(5), 5);
  char c;
  EXPECT_EQ(buf.sgetn(&c, 1), 1);
  EXPECT_EQ(c, 'f');
}

TEST_F(ByteStreamBufTest, SetbufReplacesTheBytes) {
  Bytestreambuf buf(bytes_, 6);
  char out[2];
  buf.sgetn(out, 2);
  char other[2] = {'x', 'y'};
  buf.pubsetbuf(other, 2);
  // The two bytes already read do not count against the new ones: reading starts again at their
  // beginning. The buffer does not copy the array into a new owner here, so it is declared to
  // outlive the reads.
  EXPECT_EQ(buf.BytesLeft(), 2);
  EXPECT_EQ(buf.sgetn(out, 2), 2);
  EXPECT_EQ(std::string(out, 2), "xy");
}

TEST(DebugString, ReadableForm) {
  AgLuaTETable t;
  t.Set("a", new AgLuaTEString("q\"\n"));
  t.Set(new AgLuaTENumber(1), AgLuaTEData::Create("xy", 2));
  t.Set("n", nullptr);
  // Entries appear in key order, so the number comes first. Data shows only its length, a quote
  // gets a backslash, a newline becomes \x0A, and the null value is printed as the nil it was
  // stored as.
  EXPECT_EQ(lua_table::DebugString(&t), "{1 = <data 2 bytes>, \"a\" = \"q\\\"\\x0A\", \"n\" = nil}");
}

}  // namespace
