// Device discovery: scans, the model and mass-storage tables, the current
// device, the device-change reaction, the client information and the
// firmware check.
#define TZ_FAKE_ZELVAN_CAMERA_WITH_FIXTURE
#include "camera/device_discovery.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "camera/zcs_sdk.h"
#include "description_os.h"
#include "tests/fake_zelvan_camera.h"

using camera::ConvertDeviceDescription;
using camera::CopyCurrentDeviceId;
using camera::CopyDeviceDiscoveryState;
using camera::EZcsNotificationCode;
using camera::EZcsProductNameID;
using camera::GetClientInformation;
using camera::IsDeviceAttached;
using camera::IsFirmwareVersionSupported;
using camera::MatchMassStorageCamera;
using camera::MatchSupportedCamera;
using camera::ParseVersionNumber;
using camera::SetSessionConnectedForTesting;
using camera::ZcsCopyCurrentDeviceName;
using camera::ZcsGetZelvanTetheringDeviceList;
using camera::ZcsOnChangedUsbDevicesConnect;
using camera::ZcsSetNotificationCallbackFunc;
using camera::ZcsSetRequestStartConnectCameraCallbackFunc;
using camera::ZcsStartTethering;
using camera::kZcsNotificationFirmwareNotSupported;
using camera::kZcsNotificationUsbModeNotPtp;
using camera::kZcsProductQ7;
using camera::kZcsProductQ7MarkIi;
using camera::kZcsProductQs;
using camera::kZcsProductRx70;

namespace {

namespace wpd = platform::wpd;
using tz_test::CameraLayerTest;

// Both recorders are plain functions that capture nothing, so what they record has to live at
// namespace scope. The tests read it after each call, and it outlasts a single test unless it is
// emptied.
std::vector<EZcsNotificationCode> g_notifications;
int g_arrivals = 0;
void RecordNotification(EZcsNotificationCode code) { g_notifications.push_back(code); }
void RecordArrival() { ++g_arrivals; }

class DiscoveryTest : public CameraLayerTest {
 protected:
  // The base set-up runs first, then the records are emptied, and only then are the callbacks
  // registered, so a test counts just the calls it caused itself. A test that wants no arrival
  // callback has to unregister it again.
  void SetUp() override {
    CameraLayerTest::SetUp();
    g_notifications.clear();
    g_arrivals = 0;
    ZcsSetNotificationCallbackFunc(RecordNotification);
    ZcsSetRequestStartConnectCameraCallbackFunc(RecordArrival);
  }
};

// The expectations follow a case-sensitive match on the beginning of the text, with the longer
// name winning. "ZELVAN Q-7 Mark III" begins with "ZELVAN Q-7 Mark II" and so gives the Mark II
// product, while "ZELVAN Q-7 Mark I" is one letter short of it and falls back to the Q-7. Trailing
// text does no harm, but a name cut short such as "ZELVAN RX7" gives -1.
TEST(DiscoveryTablesTest, SupportedCameraRowsInOrder) {
  struct Case {
    const char* description;
    int product;
  } cases[] = {
      {"ZELVAN RX70", kZcsProductRx70},
      {"ZELVAN Q-7 Mark II", kZcsProductQ7MarkIi},
      {"ZELVAN Q-7 Mark III", kZcsProductQ7MarkIi},
      {"ZELVAN Q-7", kZcsProductQ7},
      {"ZELVAN Q-7 Mark I", kZcsProductQ7},
      {"ZELVAN QS", kZcsProductQs},
      {"ZELVAN QS extra text", kZcsProductQs},
      {"ZELVAN Q", -1},
      {"zelvan rx70", -1},
      {"ZELVAN RX7", -1},
      {"", -1},
      {"DSC_Q-7", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(c.product, MatchSupportedCamera(c.description)) << c.description;
}

// "DSC_QS2" is accepted for its beginning. The plain Q-7 needs its hyphen here: "DSC_Q7" is
// refused although "DSC_Q7_Mark_II" is accepted, so the spelling of one row cannot be carried over
// to another.
TEST(DiscoveryTablesTest, MassStorageRows) {
  for (const char* d : {"DSC_RX70", "DSC_Q7_Mark_II", "DSC_Q-7", "DSC_QS", "DSC_QS2"}) {
    EXPECT_TRUE(MatchMassStorageCamera(d)) << d;
  }
  for (const char* d : {"DSC_Q7", "DSC_RX7", "dsc_qs", "", "ZELVAN QS"}) EXPECT_FALSE(MatchMassStorageCamera(d)) << d;
}

// The number is taken from the start of the text and ends at the first character that cannot
// continue it: "1.2.3" gives 1.2. An exponent without digits is left out, so "1e" and "1e-x" give
// 1.0 while "1e1" gives 10. A text that starts with no number gives 0.0.
TEST(DiscoveryTablesTest, VersionNumbersReadLikeAtof) {
  struct Case {
    const char* text;
    double value;
  } cases[] = {{"1.20", 1.2},  {"1.21", 1.21}, {" 1.10", 1.1},  {"+2", 2.0},     {"-1.5", -1.5},
               {"1.2.3", 1.2}, {"1.20b", 1.2}, {"V1.20", 0.0},  {"", 0.0},       {".5", 0.5},
               {"1e1", 10.0},  {"1e", 1.0},    {"1e-x", 1.0},   {"abc", 0.0},    {"3.", 3.0}};
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.value, ParseVersionNumber(c.text)) << c.text;
  EXPECT_EQ(0.0, ParseVersionNumber(nullptr));
}

// The minimum itself is accepted: 1.21 for the RX70, 1.10 for the Q-7. Versions count as decimal
// numbers, so "1.1" is as good as "1.10" and "1.2" is as low as "1.20". An empty version reads as
// 0.0, which fails where there is a minimum and passes for the QS, which has none.
TEST(DiscoveryTablesTest, FirmwareMinimums) {
  struct Case {
    EZcsProductNameID product;
    const char* version;
    bool ok;
  } cases[] = {
      {kZcsProductRx70, "1.20", false}, {kZcsProductRx70, "1.2", false},  {kZcsProductRx70, "1.21", true},
      {kZcsProductRx70, "2.00", true},  {kZcsProductRx70, "", false},     {kZcsProductQ7, "1.10", true},
      {kZcsProductQ7, "1.1", true},     {kZcsProductQ7, "1.09", false},   {kZcsProductQ7, "", false},
      {kZcsProductQs, "", true},        {kZcsProductQ7MarkIi, "0", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ok, IsFirmwareVersionSupported(c.product, c.version)) << c.product << " " << c.version;
  }
}

TEST(DiscoveryTablesTest, DescriptionConversionCutsAtCharacterBoundary) {
  // The platform's 8-bit text (tests/<os>/description_os.h): at most 31
  // bytes of whole characters, always terminated.
  for (const tz_test::DescriptionCase& c : tz_test::DescriptionCases()) {
    SCOPED_TRACE(c.what);
    char out[32];
    // Filled with non-zero bytes, so that a terminator found afterwards must have been written by
    // the conversion.
    std::memset(out, 'x', sizeof out);
    ConvertDeviceDescription(c.description.c_str(), out);
    EXPECT_EQ(c.expected, out);
  }
  char out[32];
  // The buffer is left unset on purpose of the check below: a null description must still write
  // the terminator.
  ConvertDeviceDescription(nullptr, out);
  EXPECT_STREQ("", out);
}

// A name survives later scans, so this holds only because the fixture starts each test with fresh
// discovery state.
TEST_F(DiscoveryTest, NameIsEmptyBeforeAnyScan) {
  EXPECT_EQ("", ZcsCopyCurrentDeviceName());
}

TEST_F(DiscoveryTest, OneSupportedCameraIsSelectedWithItsWholeDescription) {
  AddCamera("dev-a", u"Some Phone");
  AddCamera("dev-b", u"ZELVAN QS (serial 42)");
  EXPECT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ("ZELVAN QS (serial 42)", ZcsCopyCurrentDeviceName());
  EXPECT_EQ(kZcsProductQs, CopyDeviceDiscoveryState().current_product_name_id);
  // The two indexes count different lists. The identifier index runs over all listed devices, so
  // the phone takes 0 and the camera 1; the info index runs over supported cameras only, so the
  // same camera is 0 there.
  EXPECT_EQ(1u, CopyDeviceDiscoveryState().current_device_id_index);
  EXPECT_EQ(0u, CopyDeviceDiscoveryState().current_device_info_index);
  EXPECT_TRUE(g_notifications.empty());
}

// "ZELVAN Q-7" is also the beginning of this description, so a scan that took the shorter name
// first would report the wrong product.
TEST_F(DiscoveryTest, MarkIIIsNotTakenForTheQ7) {
  AddCamera("dev", u"ZELVAN Q-7 Mark II");
  EXPECT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ(kZcsProductQ7MarkIi, CopyDeviceDiscoveryState().current_product_name_id);
}

TEST_F(DiscoveryTest, TwoCamerasSelectTheLaterOne) {
  AddCamera("a-cam", u"ZELVAN RX70");
  AddCamera("b-cam", u"ZELVAN Q-7");
  EXPECT_EQ(2u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ("ZELVAN Q-7", ZcsCopyCurrentDeviceName());
  EXPECT_EQ(kZcsProductQ7, CopyDeviceDiscoveryState().current_product_name_id);
  EXPECT_EQ(1u, CopyDeviceDiscoveryState().current_device_info_index);
  EXPECT_STREQ("ZELVAN RX70", CopyDeviceDiscoveryState().device_info[0].device_name);
}

TEST_F(DiscoveryTest, ScanFindingNothingKeepsTheLastName) {
  AddCamera("cam", u"ZELVAN RX70");
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  devices_.RemoveDevice("cam");
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ("ZELVAN RX70", ZcsCopyCurrentDeviceName());
  // ... but a session cannot start on it.
  std::u16string id;
  // The name is kept for display only; the identifier is refused once a scan has found nothing,
  // and the session start fails with it.
  EXPECT_FALSE(CopyCurrentDeviceId(&id));
  EXPECT_FALSE(ZcsStartTethering());
}

TEST_F(DiscoveryTest, ManagerOrCountFailureFindsNothing) {
  AddCamera("cam", u"ZELVAN RX70");
  devices_.SetGetDevicesResult(wpd::kEFail);
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
  // kSFalse is a success code by COM convention, yet the scan takes nothing but 0 as success.
  devices_.SetGetDevicesResult(wpd::kSFalse);
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
  // Put back to 0 first, so that the next failure comes from creating the manager alone.
  devices_.SetGetDevicesResult(0);
  devices_.faults().FailWhen(platform::fake::FaultPoint::kCreateManager, wpd::kEOutOfMemory);
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
}

// Whether a device is listed: any device, supported camera or not, counts;
// a list that cannot be had lists nothing.
TEST_F(DiscoveryTest, DeviceIsAttachedWhileTheListHoldsIt) {
  EXPECT_FALSE(IsDeviceAttached(u"cam"));  // no device at all
  AddCamera("cam", u"ZELVAN RX70");
  devices_.AddDevice("other", u"Some Player");
  // Its description cannot be read, but being attached depends on the identifier only.
  devices_.AddSilentDevice("quiet", wpd::kETimeout);
  // "ca" and "cam2" lie on either side of "cam": the whole identifier must be equal, a shared
  // beginning is not enough.
  struct Case {
    const char16_t* id;
    bool attached;
  } cases[] = {{u"cam", true}, {u"other", true}, {u"quiet", true}, {u"ca", false}, {u"cam2", false}, {u"", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.attached, IsDeviceAttached(c.id)) << std::string(c.id, c.id + std::char_traits<char16_t>::length(c.id));
  }
  devices_.SetGetDevicesResult(wpd::kSFalse);
  EXPECT_FALSE(IsDeviceAttached(u"cam"));
  devices_.SetGetDevicesResult(0);
  devices_.faults().FailWhen(platform::fake::FaultPoint::kCreateManager, wpd::kEOutOfMemory);
  EXPECT_FALSE(IsDeviceAttached(u"cam"));
}

TEST_F(DiscoveryTest, UnreadableDescriptionIsSkipped) {
  devices_.AddSilentDevice("a-silent", wpd::kETimeout);
  AddCamera("b-cam", u"ZELVAN Q-7");
  EXPECT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  // The skipped device still takes place 0 in the identifier list, so the only camera found has
  // index 1.
  EXPECT_EQ(1u, CopyDeviceDiscoveryState().current_device_id_index);
}

TEST_F(DiscoveryTest, ThirtyThirdCameraIsIgnored) {
  for (int i = 0; i < 33; ++i) {
    char id[16];
    std::snprintf(id, sizeof(id), "cam-%02d", i);
    std::u16string desc = u"ZELVAN QS #";
    // The last character tells the cameras apart: i = 31 gives 65 + 31 = 96, the backquote, and i
    // = 32 gives "a". The name checked below therefore shows which camera was kept last.
    desc += static_cast<char16_t>(u'A' + i);
    AddCamera(id, desc);
  }
  EXPECT_EQ(32u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ(31u, CopyDeviceDiscoveryState().current_device_info_index);
  EXPECT_EQ(31u, CopyDeviceDiscoveryState().current_device_id_index);
  EXPECT_EQ("ZELVAN QS #`", ZcsCopyCurrentDeviceName());  // the 32nd, not the 33rd
}

// An explicit list request repeats the warning even if nothing changed, unlike the device-change
// reaction. The storage device is not counted as a camera.
TEST_F(DiscoveryTest, MassStorageWarningOnEveryDeviceListRequest) {
  AddCamera("msc", u"DSC_Q-7 storage");
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ(0u, ZcsGetZelvanTetheringDeviceList());
  ASSERT_EQ(2u, g_notifications.size());
  EXPECT_EQ(kZcsNotificationUsbModeNotPtp, g_notifications[0]);
  EXPECT_TRUE(CopyDeviceDiscoveryState().mass_storage_camera_found);
}

TEST_F(DiscoveryTest, DeviceChangeWarnsOnlyWhenNewlySeen) {
  AddCamera("msc", u"DSC_RX70");
  ZcsOnChangedUsbDevicesConnect();
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(1u, g_notifications.size());
  devices_.RemoveDevice("msc");
  // This change, seen while the device is gone, is what makes its return count as newly seen. The
  // warnings go 1, 1, 1, 2 over the four calls.
  ZcsOnChangedUsbDevicesConnect();
  AddCamera("msc", u"DSC_RX70");
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(2u, g_notifications.size());
  EXPECT_EQ(0, g_arrivals);
}

TEST_F(DiscoveryTest, DeviceChangeRaisesArrivalForExactlyOneCamera) {
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(0, g_arrivals);
  AddCamera("a", u"ZELVAN Q-7");
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(1, g_arrivals);
  ZcsOnChangedUsbDevicesConnect();  // an unrelated change: announced again
  EXPECT_EQ(2, g_arrivals);
  AddCamera("b", u"ZELVAN QS");
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(2, g_arrivals);
}

TEST_F(DiscoveryTest, DeviceChangeWithoutArrivalCallbackDoesNotScan) {
  ZcsSetRequestStartConnectCameraCallbackFunc(nullptr);
  AddCamera("a", u"ZELVAN Q-7");
  ZcsOnChangedUsbDevicesConnect();
  // A scan would have set the name to "ZELVAN Q-7"; the empty name proves that none ran.
  EXPECT_EQ("", ZcsCopyCurrentDeviceName());
}

TEST_F(DiscoveryTest, DeviceChangeDuringSessionDoesNothing) {
  AddCamera("a", u"ZELVAN Q-7");
  SetSessionConnectedForTesting(true);
  ZcsOnChangedUsbDevicesConnect();
  EXPECT_EQ(0, g_arrivals);
  EXPECT_EQ("", ZcsCopyCurrentDeviceName());
  // Cleared so that later tests do not start as connected. The checks above are EXPECTs, which
  // carry on after a failure, so this line is still reached.
  SetSessionConnectedForTesting(false);
}

TEST_F(DiscoveryTest, ClientInformation) {
  std::unique_ptr<wpd::PortableDeviceValues> values;
  ASSERT_EQ(0, GetClientInformation(&values));
  ASSERT_TRUE(values);
  char16_t* name = nullptr;
  ASSERT_EQ(0, values->GetStringValue(wpd::WPD_CLIENT_NAME, &name));
  EXPECT_EQ(std::u16string(u"Zelvan Camera SDK"), std::u16string(name));
  // The string getter hands its block to the caller, who frees it once the text has been compared.
  wpd::TaskMemFree(name);
  uint32_t v = 99;
  ASSERT_EQ(0, values->GetUnsignedIntegerValue(wpd::WPD_CLIENT_MAJOR_VERSION, &v));
  EXPECT_EQ(1u, v);
  ASSERT_EQ(0, values->GetUnsignedIntegerValue(wpd::WPD_CLIENT_MINOR_VERSION, &v));
  EXPECT_EQ(0u, v);
  ASSERT_EQ(0, values->GetUnsignedIntegerValue(wpd::WPD_CLIENT_REVISION, &v));
  EXPECT_EQ(0u, v);
  ASSERT_EQ(0, values->GetUnsignedIntegerValue(wpd::WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, &v));
  EXPECT_EQ(0x20000u, v);
}

// One failing key is enough: its HRESULT comes back unchanged, kSFalse included, and the caller
// gets no partly filled object.
TEST_F(DiscoveryTest, ClientInformationFailurePassesTheHresultUp) {
  devices_.faults().FailWhenKey(platform::fake::FaultPoint::kSetValue, wpd::WPD_CLIENT_REVISION, wpd::kSFalse);
  std::unique_ptr<wpd::PortableDeviceValues> values;
  EXPECT_EQ(wpd::kSFalse, GetClientInformation(&values));
  EXPECT_FALSE(values);
}

// The firmware check through a session start on an opened device. Every
// product's DeviceInfo is read (for the log); only RX70 and Q-7 are judged
// by it.
struct FirmwareCase {
  const char16_t* description;
  const char* version;
  // Also selects the outcome checked: the vendor mode set without a notification, or one
  // notification and no vendor mode.
  bool accepted;
};

class FirmwareTest : public DiscoveryTest, public ::testing::WithParamInterface<FirmwareCase> {};

TEST_P(FirmwareTest, StartChecksTheFirmware) {
  const FirmwareCase& c = GetParam();
  auto model = AddCamera("cam", c.description);
  model->SetFirmwareVersion(c.version);
  ASSERT_EQ(1u, ZcsGetZelvanTetheringDeviceList());
  EXPECT_EQ(c.accepted, ZcsStartTethering());
  EXPECT_EQ(1, CountOp("cam", tz_test::kOpGetDeviceInfo));
  if (c.accepted) {
    EXPECT_TRUE(g_notifications.empty());
    EXPECT_EQ(1, CountOp("cam", tz_test::kOpSetVendorMode));
  } else {
    // An ASSERT, because the next line reads the first element.
    ASSERT_EQ(1u, g_notifications.size());
    EXPECT_EQ(kZcsNotificationFirmwareNotSupported, g_notifications[0]);
    EXPECT_EQ(0, CountOp("cam", tz_test::kOpSetVendorMode));
  }
  // The version is stored as the camera gave it, for a refused camera too.
  EXPECT_STREQ(c.version, CopyDeviceDiscoveryState().device_info[0].firmware_version);
}

// The RX70 and Q-7 rows sit just below and exactly at their minimums; the QS and Mark II rows show
// that even 0.01 is accepted there.
INSTANTIATE_TEST_SUITE_P(Models, FirmwareTest,
                         ::testing::Values(FirmwareCase{u"ZELVAN RX70", "1.20", false},
                                           FirmwareCase{u"ZELVAN RX70", "1.21", true},
                                           FirmwareCase{u"ZELVAN Q-7", "1.10", true},
                                           FirmwareCase{u"ZELVAN Q-7", "1.09", false},
                                           FirmwareCase{u"ZELVAN QS", "0.01", true},
                                           FirmwareCase{u"ZELVAN Q-7 Mark II", "0.01", true}));

}  // namespace
