// The identifiers declared in wpd_api.h.
#include "platform/windows/wpd_api.h"

#include <cstring>

namespace platform {
namespace wpd_api {

// Holds the class, interface and property identifiers as constants, and converts GUIDs and
// property keys between the portable layer's structs and the Windows ones. The key conversions
// hand the fmtid to the GUID conversions and copy the pid themselves. Nothing is looked up or
// checked, so an unknown identifier passes through like a known one.
const CLSID CLSID_PortableDeviceManager = {
    0x0af10cec, 0x2ecd, 0x4b92, {0x95, 0x81, 0x34, 0xf6, 0xae, 0x06, 0x37, 0xf3}};
const CLSID CLSID_PortableDevice = {0x728a21c5, 0x3d9e, 0x48d7, {0x98, 0x10, 0x86, 0x48, 0x48, 0xf0, 0xf4, 0x04}};
const CLSID CLSID_PortableDeviceFTM = {
    0xf7c0039a, 0x4762, 0x488a, {0xb4, 0xb3, 0x76, 0x0e, 0xf9, 0xa1, 0xba, 0x9b}};
const CLSID CLSID_PortableDeviceValues = {
    0x0c15d503, 0xd017, 0x47ce, {0x90, 0x16, 0x7b, 0x3f, 0x97, 0x87, 0x21, 0xcc}};
const CLSID CLSID_PortableDevicePropVariantCollection = {
    0x08a99e2f, 0x6d6d, 0x4b80, {0xaf, 0x5a, 0xba, 0xf2, 0xbc, 0xbe, 0x4c, 0xb9}};

const IID IID_IPortableDeviceManager = {
    0xa1567595, 0x4c2f, 0x4574, {0xa6, 0xfa, 0xec, 0xef, 0x91, 0x7b, 0x9a, 0x40}};
const IID IID_IPortableDevice = {0x625e2df8, 0x6392, 0x4cf0, {0x9a, 0xd1, 0x3c, 0xfa, 0x5f, 0x17, 0x77, 0x5c}};
const IID IID_IPortableDeviceValues = {
    0x6848f6f2, 0x3155, 0x4f86, {0xb6, 0xf5, 0x26, 0x3e, 0xee, 0xab, 0x31, 0x43}};
const IID IID_IPortableDevicePropVariantCollection = {
    0x89b2e422, 0x4f1b, 0x4316, {0xbc, 0xef, 0xa4, 0x4a, 0xfe, 0xa8, 0x3e, 0xb3}};

const GUID WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS = {
    0x4d545058, 0x1a2e, 0x4106, {0xa3, 0x57, 0x77, 0x1e, 0x08, 0x19, 0xfc, 0x56}};
// Pairs the category GUID above, as fmtid, with the pid 1013; a change to the category changes
// this key too.
const PROPERTYKEY WPD_PROPERTY_MTP_EXT_OPTIMAL_TRANSFER_BUFFER_SIZE = {WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS, 1013};

GUID ToGuid(const wpd::Guid& guid) {
  GUID out;
  out.Data1 = guid.data1;
  out.Data2 = guid.data2;
  out.Data3 = guid.data3;
  // Arrays cannot be assigned, hence the copy by bytes; the portable data4 must hold at least the
  // 8 bytes of Data4.
  std::memcpy(out.Data4, guid.data4, sizeof(out.Data4));
  return out;
}

wpd::Guid FromGuid(const GUID& guid) {
  wpd::Guid out;
  out.data1 = guid.Data1;
  out.data2 = guid.Data2;
  out.data3 = guid.Data3;
  // The size is now that of the portable array, which must not exceed the 8 bytes in Data4.
  std::memcpy(out.data4, guid.Data4, sizeof(out.data4));
  return out;
}

PROPERTYKEY ToPropertyKey(const wpd::PropertyKey& key) {
  PROPERTYKEY out;
  out.fmtid = ToGuid(key.fmtid);
  out.pid = key.pid;
  return out;
}

wpd::PropertyKey FromPropertyKey(const PROPERTYKEY& key) {
  wpd::PropertyKey out;
  out.fmtid = FromGuid(key.fmtid);
  out.pid = key.pid;
  return out;
}

}  // namespace wpd_api
}  // namespace platform
