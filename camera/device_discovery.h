// Device discovery: finding supported cameras among the portable devices,
// choosing the current device, the client information a camera is opened
// with, and the firmware check made at session start.
//
// State: this unit owns the scan results (DeviceDiscoveryState), defined in
// device_discovery.cc under the discovery lock; other units reach them only
// through the functions below.
//
// Threads: scans run on the pipe thread (device-list request) and on the
// main thread (device change); they are serialised by the discovery lock,
// which is held only during the scan itself and while a copy is taken,
// never while a callback runs.
#ifndef TZ_CAMERA_DEVICE_DISCOVERY_H_
#define TZ_CAMERA_DEVICE_DISCOVERY_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "camera/zcs_types.h"
#include "platform/portable_device.h"

namespace camera {

constexpr uint32_t kDeviceTableSize = 32;

// What the scans leave behind; all empty, zero or false at process start.
struct DeviceDiscoveryState {
  // The identifiers of the most recent scan that obtained a device list; an
  // entry the manager did not fill stays empty.
  std::vector<std::u16string> device_ids;
  // Whether the most recent scan selected a supported camera.
  bool current_device_selected = false;
  // The supported cameras found, in enumeration order; an entry is
  // rewritten by a later scan that finds a camera at its place.
  ZcsDeviceInfo device_info[kDeviceTableSize] = {};
  // The selection: its place in device_ids, its entry and its product.
  uint32_t current_device_id_index = 0;
  uint32_t current_device_info_index = 0;
  EZcsProductNameID current_product_name_id = kZcsProductRx70;
  // Whether the most recent scan that obtained a device count saw a camera
  // in mass-storage mode.
  bool mass_storage_camera_found = false;
};

// What discovery makes of one portable device. The scan reaches every
// verdict but kFirmwareTooOld from the description; that one needs the
// camera's DeviceInfo, read when the camera is opened (JudgeFirmware).
enum class DeviceVerdictKind {
  kSupported,       // a supported model in PTP mode
  kMassStorage,     // a supported model in mass-storage USB mode
  kFirmwareTooOld,  // a supported model whose firmware is below its minimum
  kNotSupported,    // anything else, the description unreadable included
};

struct DeviceVerdict {
  DeviceVerdictKind kind = DeviceVerdictKind::kNotSupported;
  // The model for kSupported and kFirmwareTooOld, else -1.
  int product = -1;
  // Why, in words: the model and its firmware rule, or what the
  // description was held against.
  std::string reason;
};

// One portable device as a scan sees it. Texts are the system's 8-bit text
// (ConvertDeviceDescription), at most 31 bytes; `has_friendly_name` and
// `has_manufacturer` are false where the bus stores no such text or it
// could not be read.
struct SeenDevice {
  std::u16string id;
  std::string description;
  bool has_description = false;
  std::string friendly_name;
  bool has_friendly_name = false;
  std::string manufacturer;
  bool has_manufacturer = false;
  DeviceVerdict verdict;
};

// "supported", "USB mode not PTP (mass storage)", "firmware too old" or
// "not a supported camera".
const char* DeviceVerdictName(DeviceVerdictKind kind);
// The model's name ("Q-7 Mark II"), "unknown" for another number.
const char* ProductName(int product);
// The model's firmware rule in words ("above 1.2", "1.1 or later", "any").
const char* MinimumFirmwareText(EZcsProductNameID product);

// The scan's verdict for a converted description (see ConvertDeviceDescription).
DeviceVerdict JudgeDescription(const char* description);
// The verdict on a supported model once its DeviceInfo gave `version`:
// kSupported or kFirmwareTooOld, with the minimum in the reason.
DeviceVerdict JudgeFirmware(EZcsProductNameID product, const char* version);

// Lists every portable device the system reports, in enumeration order,
// with its texts and the scan's verdict, through a new device manager. Logs
// nothing and changes no scan result. False when the list cannot be had.
// Any thread; takes no lock of this unit.
bool ListSeenDevices(std::vector<SeenDevice>* devices);

// The scan's log line for one device: identifier, friendly name,
// manufacturer, description and verdict.
std::string DescribeSeenDevice(const SeenDevice& device);

// A copy of the current device's name (at most 31 characters; empty before
// any scan found a camera), taken under the discovery lock. Any thread.
std::string CopyCurrentDeviceName();

// A copy of the scan results, taken under the discovery lock. Any thread.
DeviceDiscoveryState CopyDeviceDiscoveryState();
// Whether the most recent scan that obtained a device count saw a camera in
// mass-storage mode. Any thread.
bool MassStorageCameraFound();

// The scan: lists the portable devices through a new device manager,
// writes each supported camera into the device table in enumeration order
// and makes the last one found the current device. Returns the number of
// supported cameras found (at most the table's 32 entries: cameras beyond
// the 32nd are not recorded, counted or selected). Sets or clears the
// mass-storage flag when the device count was obtained. Logs one line per
// device seen (DescribeSeenDevice). Any thread (see above); raises no
// callback.
uint32_t GetZelvanTetheringDeviceList();

// Whether the device list holds `id` now (a new device manager's list;
// false when the list cannot be had). Any thread; takes no lock of this
// unit.
bool IsDeviceAttached(const std::u16string& id);

// Builds the client information the camera is opened with into *values.
// Returns 0 on success, else the HRESULT of the first failing step (then
// *values is untouched).
platform::wpd::HRESULT GetClientInformation(std::unique_ptr<platform::wpd::PortableDeviceValues>* values);

// The camera a session starts with: one copy of the selection of the most
// recent scan (identifier, table entry and product), taken together under
// the discovery lock, so that a rescan during the start cannot make it open
// one camera and check another's firmware or product.
struct SelectedCamera {
  std::u16string id;
  uint32_t info_index = 0;
  ZcsDeviceInfo info = {};
  EZcsProductNameID product = kZcsProductRx70;
};

// Copies the selection into *camera. False when the most recent scan (or
// no scan at all) selected no camera. Any thread.
bool CopyCurrentSelection(SelectedCamera* camera);

// Whether the product's firmware version is checked at session start
// (products 0 and 1): its DeviceInfo must then be read, since a camera is
// never judged by a version it did not send.
bool NeedsFirmwareCheck(EZcsProductNameID product);

// The firmware check of `camera`, whose DeviceInfo session start has read
// into camera->info (the table entry takes its version too while it still
// belongs to that device): products 0 and 1 compare the version with the
// model's minimum; a refusal raises notification 1. Caller's thread.
bool IsTargetCamera(SelectedCamera* camera);

// Copies the identifier of the device selected by the most recent scan into
// *id. False when that scan (or no scan at all) selected no camera.
bool CopyCurrentDeviceId(std::u16string* id);

// The product whose description begins with a row of the supported-camera
// table (rows compared in table order), or -1 when none does.
int MatchSupportedCamera(const char* description);
// True when the description begins with a prefix of the mass-storage table.
bool MatchMassStorageCamera(const char* description);

// Converts a NUL-terminated UTF-16 description to the system's 8-bit text
// in out (32 bytes): at most 31 bytes plus terminator, cut before a
// character that would not fit whole (platform::wpd::DescriptionTo8Bit).
void ConvertDeviceDescription(const char16_t* description, char out[32]);

// Reads a version text the way the C runtime's atof reads a number (leading
// white space, sign, digits, fraction, exponent; 0 when there is no number),
// independent of the process locale.
double ParseVersionNumber(const char* text);

// The firmware rule for a product and a version text.
bool IsFirmwareVersionSupported(EZcsProductNameID product, const char* version);

// Replaces the scan results by `state`: a fresh DeviceDiscoveryState puts
// the unit back to its process-start value. For tests, while no scan runs.
void ReplaceDeviceDiscoveryStateForTesting(const DeviceDiscoveryState& state);

}  // namespace camera

#endif  // TZ_CAMERA_DEVICE_DISCOVERY_H_
