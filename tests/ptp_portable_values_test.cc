// The in-memory values and collection objects, key comparisons and the
// scriptable fake device's own contract (what other tests rely on).
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "platform/fake/fake_portable_device.h"
#include "platform/portable_device.h"

namespace {

using namespace platform::wpd;  // NOLINT

// The pairwise check and the set both rest on the keys' operator<, so this guards any ordered
// container keyed by PropertyKey against merging or losing entries.
TEST(PortableValuesTest, KeysAreDistinctAndOrdered) {
  const PropertyKey keys[] = {
      WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE, WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ,
      WPD_COMMAND_MTP_EXT_READ_DATA, WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER, WPD_PROPERTY_COMMON_COMMAND_CATEGORY,
      WPD_PROPERTY_COMMON_COMMAND_ID, WPD_PROPERTY_COMMON_HRESULT, WPD_PROPERTY_MTP_EXT_OPERATION_CODE,
      WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, WPD_PROPERTY_MTP_EXT_RESPONSE_CODE,
      WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT,
      WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ,
      WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, WPD_CLIENT_NAME,
      WPD_CLIENT_MAJOR_VERSION, WPD_CLIENT_MINOR_VERSION, WPD_CLIENT_REVISION,
      WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE};
  // The set drops a key that compares equivalent to an earlier one, so two keys with the same
  // value, or an ordering that overlooks a differing field, make its size smaller than the
  // array's.
  std::set<PropertyKey> unique(std::begin(keys), std::end(keys));
  EXPECT_EQ(sizeof(keys) / sizeof(keys[0]), unique.size());
  // Distinctness alone would accept any unique numbers, so the command identifiers are pinned to
  // their literal values here.
  EXPECT_EQ(12u, WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE.pid);
  EXPECT_EQ(13u, WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ.pid);
  EXPECT_EQ(15u, WPD_COMMAND_MTP_EXT_READ_DATA.pid);
  EXPECT_EQ(17u, WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER.pid);
  EXPECT_TRUE(WPD_COMMAND_MTP_EXT_READ_DATA.fmtid == WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER.fmtid);
  // Equality and ordering must agree: two keys are equal exactly when neither sorts before the
  // other. The pairs include each key with itself.
  for (const PropertyKey& a : keys) {
    for (const PropertyKey& b : keys) {
      EXPECT_EQ(a == b, !(a < b) && !(b < a));
    }
  }
}

// A getter tells two failures apart: kENotFound when the key is absent, kEInvalidArg when it holds
// a value of another type. A key has one value at a time, whatever its type.
TEST(PortableValuesTest, TypedValuesAndErrors) {
  auto v = NewMemoryValues();
  uint32_t u = 0;
  HRESULT e = 0;
  EXPECT_EQ(kENotFound, v->GetUnsignedIntegerValue(WPD_CLIENT_REVISION, &u));
  ASSERT_EQ(kSOk, v->SetUnsignedIntegerValue(WPD_CLIENT_REVISION, 7));
  EXPECT_EQ(kEInvalidArg, v->GetErrorValue(WPD_CLIENT_REVISION, &e));
  ASSERT_EQ(kSOk, v->GetUnsignedIntegerValue(WPD_CLIENT_REVISION, &u));
  EXPECT_EQ(7u, u);
  ASSERT_EQ(kSOk, v->SetErrorValue(WPD_CLIENT_REVISION, kEFail));  // replaces, new type
  EXPECT_EQ(kEInvalidArg, v->GetUnsignedIntegerValue(WPD_CLIENT_REVISION, &u));
  ASSERT_EQ(kSOk, v->GetErrorValue(WPD_CLIENT_REVISION, &e));
  EXPECT_EQ(kEFail, e);

  ASSERT_EQ(kSOk, v->SetStringValue(WPD_CLIENT_NAME, u"tether"));
  // The string comes back in a block the caller owns and must release with TaskMemFree.
  char16_t* s = nullptr;
  ASSERT_EQ(kSOk, v->GetStringValue(WPD_CLIENT_NAME, &s));
  EXPECT_EQ(std::u16string(u"tether"), std::u16string(s));
  TaskMemFree(s);

  // The result starts zeroed, so the comparison can hold only if the getter really wrote the
  // fields.
  Guid g{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, out{};
  ASSERT_EQ(kSOk, v->SetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, g));
  ASSERT_EQ(kSOk, v->GetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &out));
  EXPECT_TRUE(g == out);

  ASSERT_EQ(kSOk, v->Clear());
  EXPECT_EQ(kENotFound, v->GetGuidValue(WPD_PROPERTY_COMMON_COMMAND_CATEGORY, &out));
}

// A buffer is stored in one of two ways. A borrowed one stays the caller's, must outlive its use
// by the values object, and is copied on Get. An owned one passes to the object, and Get passes it
// on to the caller.
TEST(PortableValuesTest, BorrowedBufferIsCopiedOutOwnedBufferHandedOver) {
  auto v = NewMemoryValues();
  uint8_t borrowed[3] = {1, 2, 3};
  ASSERT_EQ(kSOk, v->SetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, borrowed, 3));
  const uint8_t* peek = nullptr;
  uint32_t n = 0;
  ASSERT_EQ(kSOk, v->PeekBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &peek, &n));
  EXPECT_EQ(borrowed, peek);  // no copy taken
  uint8_t* copy = nullptr;
  ASSERT_EQ(kSOk, v->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &copy, &n));
  EXPECT_NE(borrowed, copy);
  EXPECT_EQ(0, std::memcmp(copy, borrowed, 3));
  TaskMemFree(copy);

  // The block comes from TaskMemAlloc because its final owner releases it with TaskMemFree.
  // Setting it under the same key replaces the borrowed buffer.
  auto* block = static_cast<uint8_t*>(TaskMemAlloc(4));
  std::memcpy(block, "abcd", 4);
  ASSERT_EQ(kSOk, v->SetOwnedBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, block, 4));
  uint8_t* got = nullptr;
  ASSERT_EQ(kSOk, v->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &got, &n));
  EXPECT_EQ(block, got);  // the same block, not a copy
  EXPECT_EQ(4u, n);
  // The first Get gave the block away, so a second must fail; returning the same pointer again
  // would leave two owners and a double free.
  EXPECT_NE(kSOk, v->GetBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, &got, &n));
  TaskMemFree(block);

  // An owned block still held is freed with the object (leak checkers see it).
  ASSERT_EQ(kSOk, v->SetOwnedBufferValue(WPD_PROPERTY_MTP_EXT_TRANSFER_DATA,
                                         static_cast<uint8_t*>(TaskMemAlloc(10)), 10));
}

// A zero-byte request still yields a non-null pointer that has to be freed, while freeing null
// does nothing.
TEST(PortableValuesTest, EmptyAllocationIsAValidBlock) {
  void* p = TaskMemAlloc(0);
  EXPECT_NE(nullptr, p);
  TaskMemFree(p);
  TaskMemFree(nullptr);
}

TEST(PortableValuesTest, CollectionKeepsOrderAndBounds) {
  auto c = NewMemoryPropVariantCollection();
  PropVariant pv;
  pv.vt = VT_UI4;
  // One variant is reused for the three adds, which store 10, 11 and 12 at indices 0 to 2. Index
  // 3, equal to the count, is the first one out of range.
  for (uint32_t i = 0; i < 3; ++i) {
    pv.ulVal = 10 + i;
    ASSERT_EQ(kSOk, c->Add(pv));
  }
  uint32_t n = 0;
  c->GetCount(&n);
  EXPECT_EQ(3u, n);
  PropVariant out;
  ASSERT_EQ(kSOk, c->GetAt(2, &out));
  EXPECT_EQ(12u, out.ulVal);
  EXPECT_EQ(kEInvalidArg, c->GetAt(3, &out));
}

// A queued reply is used up by one answer, while the scripted one repeats. The script is set first
// to show that the queue wins regardless of call order, giving 1, 2, 2.
TEST(FakePortableDeviceTest, QueuedRepliesComeBeforeTheScript) {
  platform::fake::FakeCamera cam;
  cam.Script(0x900C, platform::fake::Reply(0x2001, {2}));
  cam.Queue(0x900C, platform::fake::Reply(0x2001, {1}));
  platform::fake::RecordedCommand c;
  c.op_code = 0x900C;
  EXPECT_EQ(std::vector<uint8_t>({1}), cam.Answer(c).data);
  EXPECT_EQ(std::vector<uint8_t>({2}), cam.Answer(c).data);
  EXPECT_EQ(std::vector<uint8_t>({2}), cam.Answer(c).data);
  // Answer also records the command it is given, whether the reply came from the queue or the
  // script.
  EXPECT_EQ(3u, cam.commands().size());
}

TEST(FakePortableDeviceTest, EnvListsDevicesInOrderAndOpensById) {
  platform::fake::FakeDeviceEnv env(nullptr);
  // Added as b, then a, yet listed as a, then b: the order follows the identifiers, not the order
  // of adding.
  auto b = env.AddDevice("b", u"Zelvan QS");
  env.AddDevice("a", u"Zelvan Q7");
  env.AddSilentDevice("c", 0);
  std::unique_ptr<PortableDeviceManager> m;
  ASSERT_EQ(kSOk, env.CreatePortableDeviceManager(&m));
  uint32_t n = 0;
  // With a null array the call only reports the count; the second call fills the array with
  // identifiers the caller must free one by one.
  ASSERT_EQ(kSOk, m->GetDevices(nullptr, &n));
  ASSERT_EQ(3u, n);
  char16_t* ids[3] = {};
  ASSERT_EQ(kSOk, m->GetDevices(ids, &n));
  EXPECT_EQ(std::u16string(u"a"), ids[0]);
  EXPECT_EQ(std::u16string(u"b"), ids[1]);
  uint32_t len = 0;
  ASSERT_EQ(kSOk, m->GetDeviceDescription(ids[1], nullptr, &len));
  // The length includes the null unit: "Zelvan QS" has 9 characters, so 10.
  EXPECT_EQ(10u, len);
  // The silent device is listed like the others, but asking for its description fails.
  EXPECT_NE(kSOk, m->GetDeviceDescription(ids[2], nullptr, &len));
  std::shared_ptr<PortableDevice> d;
  ASSERT_EQ(kSOk, env.CreatePortableDevice(&d));
  ASSERT_EQ(kSOk, d->Open(ids[1], nullptr));
  EXPECT_EQ(1, b->open_count());
  for (char16_t* id : ids) TaskMemFree(id);
  // The test's own pointer keeps the camera alive after removal, so its unplugged state can still
  // be read.
  env.RemoveDevice("b");
  EXPECT_TRUE(b->unplugged());
}

}  // namespace
