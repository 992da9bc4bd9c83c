// Decoding of the all-condition block into the polled status.
#include "camera/camera_status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "tests/fake_zelvan_camera.h"

using camera::CopyCameraStatus;
using camera::IsRawPlusCaptureMode;
using camera::ReplaceCameraStatus;
using camera::SetCameraStatusBy;
using camera::ZcsCameraStatus;

namespace {

using tz_test::BuildAllConditionBlock;
using tz_test::StatusFields;

// The decoded status lives outside the fixture: SetCameraStatusBy writes it, ReplaceCameraStatus
// overwrites it and CopyCameraStatus hands out a copy. A test therefore decodes first and copies
// afterwards.
class CameraStatusTest : public ::testing::Test {
 protected:
  // A status left by an earlier test in the same process could make a decoder that writes nothing
  // look right.
  void SetUp() override { ReplaceCameraStatus(ZcsCameraStatus{}); }
  // False means the block was refused. Callers assert the result so that they don't go on to
  // compare a stale status.
  bool Decode(const StatusFields& s) {
    std::vector<uint8_t> b = BuildAllConditionBlock(s);
    return SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()));
  }
};

TEST_F(CameraStatusTest, DecodesEveryFieldFromItsOffset) {
  StatusFields s;
  s.has_created_object = 1;
  // Four different bytes, so a swapped byte order or a narrower read changes the value.
  s.created_object_handle = 0xA1B2C3D4;
  s.status_flags = 0x800;
  s.white_balance = 3;
  s.exposure_mode = 12;
  s.mirror_up_mode = 7;
  s.shutter_numerator = 1;
  s.shutter_denominator = 8000;
  s.aperture = 56;
  s.iso_speed = 6400;
  // The pair 0 and 2 counts as raw plus JPEG, so the flag below must come out true.
  s.first_format = 0;
  s.second_format = 2;
  s.sd1 = 1;
  // Lies above the low 16 bits: a 16-bit read would give 0.
  s.sd2 = 0x10000;
  s.spare1 = 0xDEADBEEF;
  s.spare2 = 42;
  s.drive_mode = 5;
  s.bulb_timer_word = 0x40;
  ASSERT_TRUE(Decode(s));
  const ZcsCameraStatus c = CopyCameraStatus();
  EXPECT_TRUE(c.has_created_object);
  EXPECT_EQ(0xA1B2C3D4u, c.created_object_handle);
  EXPECT_EQ(0x800u, c.status_flags);
  EXPECT_STREQ("Cloudy", c.white_balance);
  EXPECT_EQ(12u, c.exposure_mode);
  EXPECT_EQ(7u, c.mirror_up_mode);
  EXPECT_EQ(1u, c.shutter_speed_numerator);
  EXPECT_EQ(8000u, c.shutter_speed_denominator);
  EXPECT_EQ(56u, c.aperture);
  EXPECT_EQ(6400u, c.iso_speed);
  EXPECT_TRUE(c.is_save_raw_and_jpeg_mode);
  EXPECT_EQ(1u, c.sd1_writing_flag);
  EXPECT_EQ(0x10000u, c.sd2_writing_flag);
  EXPECT_EQ(0xDEADBEEFu, c.spare1);
  EXPECT_EQ(42u, c.spare2);
  EXPECT_EQ(5u, c.drive_mode);
  EXPECT_TRUE(c.is_bulb_timer);
}

TEST_F(CameraStatusTest, WhiteBalanceNamesAreExact) {
  // Indexed by the white balance code, 0 to 17, and compared letter by letter, so order and
  // spelling both count.
  const char* kNames[] = {"AWB",  "Daylight", "Shade", "Cloudy",      "FL-D",        "FL-N",
                          "FL-W", "Tungsten", "Flasd", "MWB1",        "MWB2",        "MWB3",
                          "Color Temp1", "Color Temp2", "Color Temp3", "FL-L", "CTE", "Multi AWB"};
  for (uint32_t code = 0; code < 18; ++code) {
    StatusFields s;
    s.white_balance = code;
    ASSERT_TRUE(Decode(s));
    EXPECT_STREQ(kNames[code], CopyCameraStatus().white_balance) << "code " << code;
  }
  // 18 is the first code behind the table. The last two have the top bit set; taken as signed they
  // would be negative and slip under a mere upper bound.
  for (uint32_t code : {18u, 19u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu}) {
    StatusFields s;
    s.white_balance = code;
    ASSERT_TRUE(Decode(s));
    EXPECT_STREQ("Auto", CopyCameraStatus().white_balance) << "code " << code;
  }
}

TEST_F(CameraStatusTest, ALongerNameIsFullyReplacedByAShorterOne) {
  StatusFields s;
  s.white_balance = 17;  // "Multi AWB"
  ASSERT_TRUE(Decode(s));
  // Three letters over nine: a copy that left out the terminator would read "AWBti AWB".
  s.white_balance = 0;
  ASSERT_TRUE(Decode(s));
  EXPECT_STREQ("AWB", CopyCameraStatus().white_balance);
}

TEST_F(CameraStatusTest, NewObjectFlagOnlyForExactlyOne) {
  struct Case {
    // 2 and 0xFFFFFFFF would pass a test for non-zero, and 0x101 would pass one that looks at the
    // low byte alone.
    uint32_t word;
    bool expected;
  } cases[] = {{0, false}, {1, true}, {2, false}, {0x101, false}, {0xFFFFFFFF, false}};
  for (const Case& c : cases) {
    StatusFields s;
    s.has_created_object = c.word;
    ASSERT_TRUE(Decode(s));
    EXPECT_EQ(c.expected, CopyCameraStatus().has_created_object) << c.word;
  }
}

TEST_F(CameraStatusTest, BulbTimerIsBitSix) {
  struct Case {
    // 0xBF is the low byte with only bit 6 clear. 0x4000 is bit 14, which is bit 6 of the
    // neighbouring byte, so a read one byte off gives true.
    uint32_t word;
    bool expected;
  } cases[] = {{0x40, true}, {0xBF, false}, {0xFFFFFFFF, true}, {0, false}, {0x4000, false}};
  for (const Case& c : cases) {
    StatusFields s;
    s.bulb_timer_word = c.word;
    ASSERT_TRUE(Decode(s));
    EXPECT_EQ(c.expected, CopyCameraStatus().is_bulb_timer) << std::hex << c.word;
  }
}

TEST_F(CameraStatusTest, RawPlusJpegRule) {
  struct Case {
    // The rule isn't symmetric in general: 0 beside 1 or 2 counts in either order, but a first
    // word of 3 counts even beside 77.
    uint32_t a, b;
    bool expected;
  } cases[] = {
      {0, 2, true},  {2, 0, true},  {0, 1, true},  {1, 0, true},  {3, 0, true},  {3, 77, true},
      {4, 4, true},  {9, 3, true},  {5, 4, true},  {1, 2, false}, {2, 1, false}, {0, 0, false},
      {1, 1, false}, {2, 2, false}, {5, 0, false}, {0, 5, false}, {0xFFFFFFFF, 0, false},
  };
  for (const Case& c : cases) {
    StatusFields s;
    s.first_format = c.a;
    s.second_format = c.b;
    // One block feeds both the bare predicate and the full decoder, so the two must agree. The
    // predicate gets no size, so it needs a whole block.
    std::vector<uint8_t> block = BuildAllConditionBlock(s);
    EXPECT_EQ(c.expected, IsRawPlusCaptureMode(block.data())) << c.a << "," << c.b;
    ASSERT_TRUE(SetCameraStatusBy(block.data(), static_cast<uint32_t>(block.size())));
    EXPECT_EQ(c.expected, CopyCameraStatus().is_save_raw_and_jpeg_mode) << c.a << "," << c.b;
  }
}

TEST_F(CameraStatusTest, ShortBlockLeavesStatusUnchanged) {
  StatusFields s;
  s.iso_speed = 800;
  s.white_balance = 8;
  ASSERT_TRUE(Decode(s));
  // Kept whole and compared byte for byte, so a refused block that changed just one field would
  // still be noticed.
  ZcsCameraStatus before = CopyCameraStatus();

  StatusFields other;
  other.iso_speed = 100;
  // 507 is one byte short of the smallest block accepted below.
  for (size_t size : {size_t{0}, size_t{36}, size_t{507}}) {
    std::vector<uint8_t> b = BuildAllConditionBlock(other, size);
    EXPECT_FALSE(SetCameraStatusBy(b.data(), static_cast<uint32_t>(b.size()))) << size;
    const ZcsCameraStatus after = CopyCameraStatus();
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before))) << size;
  }
  EXPECT_FALSE(SetCameraStatusBy(nullptr, 4096));
  EXPECT_EQ(800u, CopyCameraStatus().iso_speed);
  EXPECT_STREQ("Flasd", CopyCameraStatus().white_balance);

  std::vector<uint8_t> exact = BuildAllConditionBlock(other, 508);
  EXPECT_TRUE(SetCameraStatusBy(exact.data(), 508));
  EXPECT_EQ(100u, CopyCameraStatus().iso_speed);
}

TEST_F(CameraStatusTest, EveryFieldIsRewrittenByEachBlock) {
  StatusFields s;
  s.has_created_object = 1;
  s.bulb_timer_word = 0x40;
  s.first_format = 3;
  ASSERT_TRUE(Decode(s));
  StatusFields zero{};
  // Replaces the 3 that made the flag true with a pair the rule table lists as false, so a flag
  // merely left standing shows.
  zero.first_format = 1;
  zero.second_format = 1;
  ASSERT_TRUE(Decode(zero));
  EXPECT_FALSE(CopyCameraStatus().has_created_object);
  EXPECT_FALSE(CopyCameraStatus().is_bulb_timer);
  EXPECT_FALSE(CopyCameraStatus().is_save_raw_and_jpeg_mode);
}

}  // namespace
