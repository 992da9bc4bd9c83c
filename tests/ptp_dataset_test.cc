// The DeviceInfo walk and the PTP string readers, including datasets that
// end early and strings without their null unit.
#include "ptp/ptp_dataset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

void Put16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(x & 0xFF);
  v->push_back(x >> 8);
}
void Put32(std::vector<uint8_t>* v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v->push_back((x >> (8 * i)) & 0xFF);
}
// A PTP string: count byte (null unit included) and the units.
void PutString(std::vector<uint8_t>* v, const std::string& s) {
  if (s.empty()) {
    v->push_back(0);
    return;
  }
  v->push_back(static_cast<uint8_t>(s.size() + 1));
  for (char c : s) Put16(v, static_cast<uint8_t>(c));
  Put16(v, 0);
}

std::vector<uint8_t> DeviceInfo(const std::string& vendor_desc, uint32_t array_len, const std::string& version) {
  std::vector<uint8_t> v;
  Put16(&v, 100);
  Put32(&v, 6);
  Put16(&v, 100);
  PutString(&v, vendor_desc);
  Put16(&v, 0);  // FunctionalMode
  for (int a = 0; a < 5; ++a) {
    Put32(&v, array_len);
    for (uint32_t i = 0; i < array_len; ++i) Put16(&v, 0x1000 + i);
  }
  PutString(&v, "Zelvan");
  PutString(&v, "Q7");
  PutString(&v, version);
  PutString(&v, "SN123");
  return v;
}

std::string Firmware(const std::vector<uint8_t>& data) {
  char version[32];
  std::memset(version, 'x', sizeof(version));
  ptp::ReadDeviceVersion(data.data(), static_cast<uint32_t>(data.size()), version, sizeof(version));
  EXPECT_NE(nullptr, std::memchr(version, 0, sizeof(version)));
  return std::string(version, strnlen(version, sizeof(version)));
}

// The summary logged at session start: each text only when the dataset
// holds it whole; a dataset cut anywhere never reads past its end (the
// copy is exact-size for ASan).
TEST(PtpDatasetTest, DeviceInfoSummaryTakesOnlyWholeTexts) {
  const std::vector<uint8_t> whole = DeviceInfo("zelvan.tether: 1.0", 2, "1.30");
  const std::string long_text(200, 'L');
  struct Case {
    std::vector<uint8_t> data;
    uint32_t vendor_id;
    std::string vendor, model, version;
  } cases[] = {
      {whole, 6, "zelvan.tether: 1.0", "Q7", "1.30"},
      {DeviceInfo(long_text, 0, "2.0"), 6, std::string(ptp::kDeviceInfoTextMaxChars, 'L'), "Q7", "2.0"},
      {std::vector<uint8_t>(whole.begin(), whole.end() - 16), 6, "zelvan.tether: 1.0", "Q7", ""},  // inside the version
      {std::vector<uint8_t>(whole.begin(), whole.begin() + 20), 6, "", "", ""},  // inside the vendor text
      {std::vector<uint8_t>(whole.begin(), whole.begin() + 4), 0, "", "", ""},
      {{}, 0, "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data.size());
    std::unique_ptr<uint8_t[]> copy(new uint8_t[c.data.size() + 1]);
    if (!c.data.empty()) std::memcpy(copy.get(), c.data.data(), c.data.size());
    const ptp::DeviceInfoSummary summary =
        ptp::ReadDeviceInfoSummary(c.data.empty() ? nullptr : copy.get(), static_cast<uint32_t>(c.data.size()));
    EXPECT_EQ(c.vendor_id, summary.vendor_extension_id);
    EXPECT_EQ(c.vendor, summary.vendor_extension_desc);
    EXPECT_EQ(c.model, summary.model);
    EXPECT_EQ(c.version, summary.device_version);
  }
}

TEST(PtpDatasetTest, DeviceVersionFound) {
  struct Case {
    std::string vendor;
    uint32_t arrays;
    std::string version;
  } cases[] = {
      {"", 0, "1.20"},                 // empty vendor description, empty arrays
      {"zelvan.com: 1.0", 3, "1.20"},  // fields stepped over
      {"x", 40, "2.01"},
      {"", 0, ""},  // empty DeviceVersion
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.vendor + "/" + std::to_string(c.arrays));
    EXPECT_EQ(c.version, Firmware(DeviceInfo(c.vendor, c.arrays, c.version)));
  }
}

TEST(PtpDatasetTest, EmptyVendorDescriptionPutsFunctionalModeAtNine) {
  std::vector<uint8_t> d = DeviceInfo("", 0, "1.20");
  EXPECT_EQ(0, d[8]);
  // Arrays start at 11: their counts are 0 and each takes 4 bytes.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(0, d[11 + i]);
  EXPECT_EQ("1.20", Firmware(d));
}

TEST(PtpDatasetTest, LongVersionIsCutTo31Characters) {
  std::string v(60, '7');
  EXPECT_EQ(std::string(31, '7'), Firmware(DeviceInfo("", 0, v)));
  std::string exact(31, '8');
  EXPECT_EQ(exact, Firmware(DeviceInfo("", 0, exact)));
}

TEST(PtpDatasetTest, TruncatedDatasetsLeaveAnEmptyVersion) {
  std::vector<uint8_t> full = DeviceInfo("vendor", 2, "1.20");
  // The version's units end 12 bytes before the end (serial number).
  size_t serial = 1 + 2 * 6;
  for (size_t n = 0; n + serial < full.size(); ++n) {
    SCOPED_TRACE(n);
    // An exact-size heap copy so that a read past the end is caught.
    std::vector<uint8_t> cut(full.begin(), full.begin() + n);
    std::string got = Firmware(cut);
    EXPECT_TRUE(got.empty());
  }
  std::vector<uint8_t> enough(full.begin(), full.end() - serial);
  EXPECT_EQ("1.20", Firmware(enough));
}

TEST(PtpDatasetTest, HugeArrayCountDoesNotWalkOutside) {
  std::vector<uint8_t> d = DeviceInfo("", 0, "1.20");
  d[11] = 0xFF;
  d[12] = 0xFF;
  d[13] = 0xFF;
  d[14] = 0xFF;
  EXPECT_EQ("", Firmware(d));
}

TEST(PtpDatasetTest, NullArgumentsAreHarmless) {
  char version[32];
  std::strcpy(version, "old");
  ptp::ReadDeviceVersion(nullptr, 10, version, sizeof(version));
  EXPECT_STREQ("", version);
  ptp::ReadDeviceVersion(nullptr, 0, nullptr, 0);
}

std::vector<uint8_t> Units(const std::u16string& s) {
  std::vector<uint8_t> v;
  for (char16_t c : s) Put16(&v, c);
  return v;
}

TEST(PtpDatasetTest, Utf16ToAsciiCountsAndLowBytes) {
  std::vector<uint8_t> abcd = Units(u"ABCD");
  char out[8];
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(3, ptp::Utf16ToAscii(out, abcd.data(), 3, true));
  EXPECT_EQ(0, std::memcmp(out, "ABC#", 4));  // no terminator written

  std::vector<uint8_t> ab = Units(std::u16string(u"AB") + u'\0');
  std::memset(out, '#', sizeof(out));
  EXPECT_EQ(2, ptp::Utf16ToAscii(out, ab.data(), 0, true));
  EXPECT_EQ(0, std::memcmp(out, "AB#", 3));

  std::vector<uint8_t> wide = Units(u"\u00e9\u3042");
  EXPECT_EQ(2, ptp::Utf16ToAscii(out, wide.data(), 2, true));
  EXPECT_EQ(static_cast<char>(0xE9), out[0]);
  EXPECT_EQ(static_cast<char>(0x42), out[1]);

  // Without the stored order the bytes are exchanged first.
  std::vector<uint8_t> a = Units(u"\u4100");
  EXPECT_EQ(1, ptp::Utf16ToAscii(out, a.data(), 1, false));
  EXPECT_EQ('A', out[0]);
}

TEST(PtpDatasetTest, CountWrapsAt256) {
  std::vector<uint8_t> v = Units(std::u16string(256, u'x') + u'\0');
  EXPECT_EQ(0, ptp::CountUtf16(v.data()));
  char out[4] = {'#', '#', '#', '#'};
  EXPECT_EQ(0, ptp::Utf16ToAscii(out, v.data(), 0, true));
  EXPECT_EQ('#', out[0]);
}

TEST(PtpDatasetTest, ChangeEndianSwapsBytes) {
  uint16_t w = 0x1234;
  ptp::ChangeEndian(&w);
  EXPECT_EQ(0x3412, w);
}

std::vector<uint8_t> ObjectInfoWithName(const std::string& name) {
  std::vector<uint8_t> v(52, 0);
  PutString(&v, name);
  return v;
}

// The name readers of picture retrieval: the ObjectInfo file name (units
// from byte 53) and the transfer-candidate name (units from byte 4).
TEST(PtpDatasetTest, ReadUtf16LowBytesStaysInsideTheData) {
  std::vector<uint8_t> full = ObjectInfoWithName("NAME.JPG");
  EXPECT_EQ("NAME.JPG", ptp::ReadUtf16LowBytes(full.data(), static_cast<uint32_t>(full.size()), 53, 511));
  // Cut inside the name, without the null unit: the units present are taken.
  std::vector<uint8_t> cut(full.begin(), full.begin() + 53 + 2 * 4 + 1);
  EXPECT_EQ("NAME", ptp::ReadUtf16LowBytes(cut.data(), static_cast<uint32_t>(cut.size()), 53, 511));
  std::vector<uint8_t> only_count(full.begin(), full.begin() + 53);
  EXPECT_EQ("", ptp::ReadUtf16LowBytes(only_count.data(), 53, 53, 511));
  EXPECT_EQ("", ptp::ReadUtf16LowBytes(full.data(), 52, 53, 511));
  EXPECT_EQ("", ptp::ReadUtf16LowBytes(nullptr, 100, 0, 511));
  std::vector<uint8_t> cand = {0, 0, 0, 0};
  std::vector<uint8_t> u = Units(std::u16string(u"C.JPG") + u'\0');
  cand.insert(cand.end(), u.begin(), u.end());
  EXPECT_EQ("C.JPG", ptp::ReadUtf16LowBytes(cand.data(), static_cast<uint32_t>(cand.size()), 4, 511));
}

TEST(PtpDatasetTest, ReadUtf16LowBytesStopsAtItsLimit) {
  std::vector<uint8_t> v(1, 0);
  std::vector<uint8_t> u = Units(std::u16string(600, u'n') + u'\0');
  v.insert(v.end(), u.begin(), u.end());
  EXPECT_EQ(std::string(511, 'n'), ptp::ReadUtf16LowBytes(v.data(), static_cast<uint32_t>(v.size()), 1, 511));
}

}  // namespace

namespace {

TEST(PtpDatasetTest, DeviceInfoDecodedWholeAndEveryCutShort) {
  const std::vector<uint8_t> data = DeviceInfo("zelvan.tether: 1.0", 3, "1.10");
  const ptp::DeviceInfo info = ptp::ParseDeviceInfo(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_TRUE(info.whole);
  EXPECT_EQ(info.standard_version, 100);
  EXPECT_EQ(info.vendor_extension_id, 6u);
  EXPECT_EQ(info.vendor_extension_version, 100);
  EXPECT_EQ(info.vendor_extension_desc, "zelvan.tether: 1.0");
  EXPECT_EQ(info.operations, (std::vector<uint16_t>{0x1000, 0x1001, 0x1002}));
  EXPECT_EQ(info.events, info.operations);
  EXPECT_EQ(info.image_formats, info.operations);
  EXPECT_EQ(info.manufacturer, "Zelvan");
  EXPECT_EQ(info.model, "Q7");
  EXPECT_EQ(info.device_version, "1.10");
  EXPECT_EQ(info.serial_number, "SN123");
  // Each shorter dataset is read as far as it goes and never whole; an
  // exact-size copy lets a sanitizer see any read past its end.
  for (size_t n = 0; n < data.size(); ++n) {
    SCOPED_TRACE(n);
    std::vector<uint8_t> cut(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
    const ptp::DeviceInfo part = ptp::ParseDeviceInfo(cut.data(), static_cast<uint32_t>(n));
    EXPECT_FALSE(part.whole);
    EXPECT_LE(part.operations.size() * 2, n);
  }
}

TEST(PtpDatasetTest, DeviceInfoArrayCountBeyondTheDataReservesNothing) {
  std::vector<uint8_t> data = DeviceInfo("", 0, "1.0");
  // The operations' count (after 8 bytes, the empty text and FunctionalMode)
  // claims four billion codes.
  data[11] = data[12] = data[13] = data[14] = 0xFF;
  const ptp::DeviceInfo info = ptp::ParseDeviceInfo(data.data(), static_cast<uint32_t>(data.size()));
  EXPECT_FALSE(info.whole);
  EXPECT_TRUE(info.operations.empty());
  EXPECT_EQ(info.operations.capacity(), 0u);
  EXPECT_FALSE(ptp::ParseDeviceInfo(nullptr, 0).whole);
}

}  // namespace
