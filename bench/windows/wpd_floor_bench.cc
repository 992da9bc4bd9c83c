// wpd_floor_bench: the least the Windows camera path can cost under Wine,
// next to which the helper's figures are read (scripts/bench-windows.sh
// runs both against the same camera stand-in in the same run).
//
//   roundtrip: a bare round trip. One Winsock connection to the camera
//              stand-in's TCP port, as the portable-device stand-in makes
//              it (the description, OpenSession, the vendor mode), then
//              COUNT GetAllCondition transactions one after the other
//              (command out, data phase and response in), each timed; the
//              median and the 90th percentile. GetAllCondition is the
//              helper's most frequent transaction.
//   floor:     a picture downloaded with nothing but the portable-device
//              stand-in's SendCommand (the DLL registered in the prefix,
//              reached through CoCreateInstance as the helper reaches it),
//              its TCP reads and the file write: per shot the camera takes
//              a picture (InitiateZelvanCapture, then GetAllCondition until
//              it holds one), and the download is timed from its first
//              command to the file's close: GetObject (standard retrieval)
//              or the candidate, its file commands and data blocks
//              (extended transfer), READ_DATA for CHUNK bytes at a time.
//              The first shot warms up and is not counted.
//
//   bare:      the same download as the floor over a bare Winsock
//              connection to the camera stand-in (what the camera stand-in
//              and TCP cost under Wine, without any WPD).
//   drain:     the floor of 40 waiting pictures: per round the program
//              creates READY.<round> in DIR and waits for GO.<round>, which
//              the script creates once the camera holds its PICTURES new
//              pictures, then fetches them through the stand-in's
//              SendCommand alone, as the helper's drain does, at its read
//              size: GetAllCondition for the handle, GetObject into a file
//              and the acknowledgement (standard retrieval), or the
//              candidate, its file commands, data blocks and deletion
//              (extended transfer);
//              timed from seeing GO to the last file closed.
//   transactions: the floor of one transaction: COUNT GetAllCondition
//              transactions through the portable-device stand-in's
//              SendCommand alone (execute, one READ_DATA, end of transfer),
//              one after the other, each timed; the median and the 90th
//              percentile, beside which the helper's transactions are read.
//
// The floor makes its values objects and parameter collection once and
// clears them for each command, as the helper does: a CoCreateInstance
// costs about half a millisecond under Wine, which is no part of the least
// a transaction costs.
//
//   wpd_floor_bench.exe roundtrip PORT COUNT
//   wpd_floor_bench.exe bare PORT DIR standard|extended SHOTS
//   wpd_floor_bench.exe floor DEVICE_ID DIR standard|extended SHOTS [CHUNK]
//   wpd_floor_bench.exe transactions DEVICE_ID COUNT
//   wpd_floor_bench.exe drain DEVICE_ID DIR standard|extended PICTURES ROUNDS
#include <winsock2.h>
#include <windows.h>
#include <objbase.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/windows/drain_round.h"
#include "platform/byte_order.h"
#include "platform/portable_device.h"
#include "platform/ptp_codes.h"
#include "platform/ptp_container.h"
#include "platform/windows/wpd_api.h"
#include "platform/windows/wpd_client.h"
#include "platform/windows/wpd_profile.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace api = platform::wpd_api;
namespace ptp = platform::ptp;
namespace wpd = platform::wpd;

constexpr double kMiB = 1024.0 * 1024.0;
constexpr uint16_t kOpenSession = 0x1002;
constexpr uint16_t kCloseSession = 0x1003;
constexpr uint16_t kGetObject = 0x1009;
constexpr uint16_t kVendorMode = 0x9001;
constexpr uint16_t kAcknowledge = 0x9003;
constexpr uint16_t kCandidateInfo = 0x900B;
constexpr uint16_t kFileCommand = 0x900C;
constexpr uint16_t kDataBlock = 0x900D;
constexpr uint16_t kDeleteCandidate = 0x900E;
constexpr uint16_t kGetAllCondition = 0x900F;
constexpr uint16_t kInitiateCapture = 0x9011;
const std::vector<uint32_t> kVendorModeOn = {13, 1, 1, 1, 0};

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "wpd_floor_bench: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The value at fraction `q` (0..1) of the sorted samples.
double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5)];
}

// --- The bare round trip ---

// Where a data phase goes: a file, or memory for the small ones.
struct DataSink {
  HANDLE file = INVALID_HANDLE_VALUE;
  std::vector<uint8_t>* memory = nullptr;

  void Take(const BYTE* bytes, DWORD n) const {
    if (memory != nullptr) memory->insert(memory->end(), bytes, bytes + n);
    if (file != INVALID_HANDLE_VALUE) {
      platform::WpdStepTimer timer(platform::WpdStep::kFileWrite);  // as the helper's file writes
      DWORD written = 0;
      if (!::WriteFile(file, bytes, n, &written, nullptr) || written != n) Fail("cannot write the file");
    }
  }
};


class BareLink {
 public:
  explicit BareLink(int port) {
    socket_ = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) Fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<u_short>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) Fail("cannot connect");
    int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    uint8_t len[4];
    ReadExact(len, 4);
    std::vector<uint8_t> description(platform::GetLe32(len));
    if (description.size() > 1024) Fail("description too long");
    ReadExact(description.data(), description.size());
  }
  ~BareLink() { ::closesocket(socket_); }

  // One transaction; returns the response code. The data phase, when
  // `sink` is given, goes there.
  uint32_t Transact(uint16_t op, const std::vector<uint32_t>& params, const DataSink* sink) {
    std::vector<uint8_t> data;
    const uint16_t code = TransactInto(op, params, &data);
    if (sink != nullptr && !data.empty()) sink->Take(data.data(), static_cast<DWORD>(data.size()));
    return code;
  }

  // One transaction; returns the response code, the data phase in *data.
  uint16_t TransactInto(uint16_t op, const std::vector<uint32_t>& params, std::vector<uint8_t>* data) {
    std::vector<uint8_t> command;
    if (!ptp::EncodeParamsContainer(ptp::kCommandContainer, op, tid_, params.data(), params.size(), &command)) {
      Fail("cannot encode a command");
    }
    ++tid_;
    if (::send(socket_, reinterpret_cast<const char*>(command.data()), static_cast<int>(command.size()), 0) !=
        static_cast<int>(command.size())) {
      Fail("send failed");
    }
    data->clear();
    for (;;) {
      uint8_t h[ptp::kContainerHeaderSize];
      ReadExact(h, sizeof h);
      ptp::ContainerHeader header;
      if (!ptp::DecodeContainerHeader(h, sizeof h, &header) || header.length > (1u << 30)) Fail("bad container");
      std::vector<uint8_t> payload(header.length - ptp::kContainerHeaderSize);
      ReadExact(payload.data(), payload.size());
      if (header.type == ptp::kDataContainer) {
        *data = std::move(payload);
        continue;
      }
      return header.code;
    }
  }

 private:
  void ReadExact(uint8_t* out, size_t n) {
    while (n > 0) {
      const int got = ::recv(socket_, reinterpret_cast<char*>(out), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
      if (got <= 0) Fail("the camera closed the connection");
      out += got;
      n -= static_cast<size_t>(got);
    }
  }

  SOCKET socket_ = INVALID_SOCKET;
  uint32_t tid_ = 0;
};

int RoundTrip(int port, int count) {
  BareLink link(port);
  std::vector<uint8_t> data;
  if (link.TransactInto(kOpenSession, {1}, &data) != ptp::kResponseOk) Fail("OpenSession refused");
  if (link.TransactInto(kVendorMode, kVendorModeOn, &data) != ptp::kResponseOk) Fail("vendor mode refused");
  std::vector<double> ms;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    if (link.TransactInto(kGetAllCondition, {}, &data) != ptp::kResponseOk) Fail("GetAllCondition refused");
    ms.push_back(MsSince(start));
  }
  link.TransactInto(kCloseSession, {}, &data);
  std::printf("bare round trip (GetAllCondition, %d transactions): median %.0f us, p90 %.0f us\n", count,
              Quantile(ms, 0.5) * 1000, Quantile(ms, 0.9) * 1000);
  return 0;
}

// --- The floor through the portable-device stand-in ---

template <typename T>
T* Create(const CLSID& clsid, const IID& iid) {
  void* object = nullptr;
  if (::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, &object) != S_OK || object == nullptr) {
    Fail("CoCreateInstance failed: is the stand-in registered?");
  }
  return static_cast<T*>(object);
}

void Check(HRESULT hr, const char* what) {
  if (hr != S_OK) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(hr));
    Fail(std::string(what) + " failed: " + text);
  }
}

class FloorDevice {
 public:
  FloorDevice(const std::wstring& id, uint32_t chunk) : chunk_(chunk), buffer_(chunk) {
    device_ = Create<api::IPortableDevice>(api::CLSID_PortableDeviceFTM, api::IID_IPortableDevice);
    in_ = Create<IPortableDeviceValues>(api::CLSID_PortableDeviceValues, api::IID_IPortableDeviceValues);
    list_ = Create<IPortableDevicePropVariantCollection>(api::CLSID_PortableDevicePropVariantCollection,
                                                         api::IID_IPortableDevicePropVariantCollection);
    Check(in_->SetStringValue(api::ToPropertyKey(wpd::WPD_CLIENT_NAME), L"wpd_floor_bench"), "client name");
    Check(device_->Open(id.c_str(), in_), "Open");
  }
  ~FloorDevice() {
    device_->Close();
    list_->Release();
    in_->Release();
    device_->Release();
  }

  // One transaction; the data phase, when `sink` is given, goes there.
  // Returns the response code.
  uint32_t Transact(uint16_t op, const std::vector<uint32_t>& params, const DataSink* sink) {
    IPortableDeviceValues* in = in_;
    SetCommand(in, sink != nullptr ? wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITH_DATA_TO_READ
                                   : wpd::WPD_COMMAND_MTP_EXT_EXECUTE_COMMAND_WITHOUT_DATA_PHASE);
    Check(in->SetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_CODE), op), "code");
    Check(list_->Clear(), "Clear");
    for (uint32_t p : params) {
      PROPVARIANT pv;
      PropVariantInit(&pv);
      pv.vt = VT_UI4;
      pv.ulVal = p;
      Check(list_->Add(&pv), "Add");
    }
    Check(in->SetIPortableDevicePropVariantCollectionValue(
              api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS), list_),
          "parameters");
    IPortableDeviceValues* out = Send(in);
    if (sink == nullptr) return Response(out);
    LPWSTR context = nullptr;
    Check(out->GetStringValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), &context), "context");
    ULONG size = 0;
    Check(out->GetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE), &size),
          "size");
    out->Release();
    for (ULONG received = 0; received < size;) {
      SetCommand(in, wpd::WPD_COMMAND_MTP_EXT_READ_DATA);
      Check(in->SetStringValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context), "context");
      const DWORD want = std::min<DWORD>(size - received, chunk_);
      Check(in->SetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ),
                                        want),
            "count");
      {
        platform::WpdStepTimer timer(platform::WpdStep::kValuesSet);  // as the helper's
        Check(in->SetBufferValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), buffer_.data(), want),
              "buffer");
      }
      out = Send(in);
      BYTE* bytes = nullptr;
      DWORD n = 0;
      {
        platform::WpdStepTimer timer(platform::WpdStep::kChunkBuffers);  // as the helper's
        Check(out->GetBufferValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_DATA), &bytes, &n), "data");
      }
      out->Release();
      if (n == 0) Fail("the data phase ended early");
      sink->Take(bytes, n);
      ::CoTaskMemFree(bytes);
      received += n;
    }
    SetCommand(in, wpd::WPD_COMMAND_MTP_EXT_END_DATA_TRANSFER);
    Check(in->SetStringValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT), context), "context");
    ::CoTaskMemFree(context);
    out = Send(in);
    return Response(out);
  }

 private:
  // Clears `in` and names `command` in it.
  static void SetCommand(IPortableDeviceValues* in, const wpd::PropertyKey& command) {
    Check(in->Clear(), "Clear");
    Check(in->SetGuidValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_CATEGORY), api::ToGuid(command.fmtid)),
          "category");
    Check(in->SetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_COMMAND_ID), command.pid), "id");
  }

  IPortableDeviceValues* Send(IPortableDeviceValues* in) {
    IPortableDeviceValues* out = nullptr;
    Check(device_->SendCommand(0, in, &out), "SendCommand");
    HRESULT command_hr = S_OK;
    Check(out->GetErrorValue(api::ToPropertyKey(wpd::WPD_PROPERTY_COMMON_HRESULT), &command_hr), "result");
    Check(command_hr, "the command");
    return out;
  }

  static uint32_t Response(IPortableDeviceValues* out) {
    ULONG code = 0;
    Check(out->GetUnsignedIntegerValue(api::ToPropertyKey(wpd::WPD_PROPERTY_MTP_EXT_RESPONSE_CODE), &code),
          "response");
    out->Release();
    return code;
  }

  api::IPortableDevice* device_ = nullptr;
  IPortableDeviceValues* in_ = nullptr;  // every command's parameters, cleared for each
  IPortableDevicePropVariantCollection* list_ = nullptr;  // the operation parameters
  const uint32_t chunk_;
  std::vector<BYTE> buffer_;
};

void Ok(uint32_t response, const char* what) {
  if (response != ptp::kResponseOk) Fail(std::string(what) + " refused: " + std::to_string(response));
}

// Takes a picture and returns the handle of the one the camera holds.
template <typename Link>
uint32_t TakePicture(Link* device) {
  Ok(device->Transact(kInitiateCapture, {0, 0, 0, 0}, nullptr), "InitiateZelvanCapture");
  const auto start = Clock::now();
  for (;;) {
    std::vector<uint8_t> status;
    DataSink sink;
    sink.memory = &status;
    Ok(device->Transact(kGetAllCondition, {}, &sink), "GetAllCondition");
    if (status.size() >= 40 && platform::GetLe32(status.data() + 8) > 0) return platform::GetLe32(status.data() + 36);
    if (MsSince(start) > 60000) Fail("the camera took no picture");
    ::Sleep(5);
  }
}

// The download of the held picture into `path`: the extended transfer's
// script followed (its seeks too) or GetObject.
template <typename Link>
void Download(Link* device, bool extended, uint32_t handle, const std::string& path) {
  HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) Fail("cannot create " + path);
  DataSink to_file;
  to_file.file = file;
  if (!extended) {
    Ok(device->Transact(kGetObject, {handle}, &to_file), "GetObject");
    ::CloseHandle(file);
    return;
  }
  std::vector<uint8_t> info;
  DataSink small;
  small.memory = &info;
  Ok(device->Transact(kCandidateInfo, {0}, &small), "GetTransferCandidateFileInfo");
  for (;;) {
    info.clear();
    Ok(device->Transact(kFileCommand, {}, &small), "GetCamFileOperationCommand");
    if (info.size() < 5) Fail("short file command");
    const uint8_t kind = info[0];
    const uint32_t value = platform::GetLe32(info.data() + 1);
    if (kind == 2) break;
    if (kind == 3) {
      Ok(device->Transact(kDataBlock, {value}, &to_file), "GetTransferFileDataBlock");
    } else if (kind == 4 || kind == 5 || kind == 6) {
      LARGE_INTEGER to;
      to.QuadPart = value;
      ::SetFilePointerEx(file, to, nullptr, kind == 5 ? FILE_CURRENT : FILE_BEGIN);
    }
  }
  ::CloseHandle(file);
  Ok(device->Transact(kDeleteCandidate, {}, nullptr), "DeleteTransferCandidate");
}

// Per shot a picture taken and downloaded into DIR over `device`; prints
// each shot and the median of the counted ones, labelled `what`.
template <typename Link>
void Shots(Link* device, const std::string& dir, bool extended, int shots, const std::string& what) {
  std::vector<double> ms;
  uint64_t size = 0;
  const std::string path = dir + "\\floor_copy.bin";
  for (int shot = 0; shot <= shots; ++shot) {
    const uint32_t handle = TakePicture(device);
    const auto start = Clock::now();
    Download(device, extended, handle, path);
    const double took = MsSince(start);
    if (!extended) Ok(device->Transact(kAcknowledge, {handle}, nullptr), "ReceivedZelvanCreatedObject");
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExA(path.c_str(), GetFileExInfoStandard, &data)) Fail("no file " + path);
    size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    ::DeleteFileA(path.c_str());
    std::printf("%s shot %-4s %12llu bytes %10.1f ms\n", what.c_str(), shot == 0 ? "warm" : std::to_string(shot).c_str(),
                static_cast<unsigned long long>(size), took);
    std::fflush(stdout);
    if (shot > 0) ms.push_back(took);
  }
  const double median = Quantile(ms, 0.5);
  std::printf("%s median of %d (%s): %.1f ms (%.1f MB/s)\n", what.c_str(), shots, extended ? "extended" : "standard",
              median, size / kMiB / (median / 1000));
}

// Runs `body` with a floor device opened on the camera `id` (READ_DATA of
// `chunk` bytes) and switched to the vendor mode, in the multithreaded
// apartment the helper's worker uses. Returns 0.
template <typename Body>
int WithFloorDevice(const std::string& id, uint32_t chunk, Body body) {
  if (::CoInitializeEx(nullptr, COINIT_MULTITHREADED) != S_OK) Fail("CoInitializeEx");
  {
    FloorDevice device(std::wstring(id.begin(), id.end()), chunk);
    Ok(device.Transact(kVendorMode, kVendorModeOn, nullptr), "SetZelvanVendorMode");
    body(&device);
  }
  ::CoUninitialize();
  return 0;
}

int Floor(const std::string& id, const std::string& dir, bool extended, int shots, uint32_t chunk) {
  return WithFloorDevice(id, chunk, [&](FloorDevice* device) {
    Shots(device, dir, extended, shots, "floor (READ_DATA " + std::to_string(chunk) + " bytes)");
  });
}

int Transactions(const std::string& id, int count) {
  return WithFloorDevice(id, platform::kWpdReadPieceBytes, [&](FloorDevice* device) {
    std::vector<uint8_t> status;
    DataSink sink;
    sink.memory = &status;
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
      status.clear();
      const auto start = Clock::now();
      Ok(device->Transact(kGetAllCondition, {}, &sink), "GetAllCondition");
      ms.push_back(MsSince(start));
    }
    std::printf("floor transaction (GetAllCondition through the stand-in's SendCommand, %d transactions): "
                "median %.0f us, p90 %.0f us\n",
                count, Quantile(ms, 0.5) * 1000, Quantile(ms, 0.9) * 1000);
  });
}

int FloorDrain(const std::string& id, const std::string& dir, bool extended, int pictures, int rounds) {
  return WithFloorDevice(id, platform::kWpdReadPieceBytes, [&](FloorDevice* device) {
    std::vector<double> emptied_ms;
    for (int round = 1; round <= rounds; ++round) {
      const std::string refused = bench::AwaitDrainRound(dir, round);
      if (!refused.empty()) Fail(refused);
      const auto start = Clock::now();
      for (int i = 0; i < pictures; ++i) {
        const std::string path = dir + "\\floor_drain_" + std::to_string(i) + ".bin";
        uint32_t handle = 0;
        if (!extended) {
          std::vector<uint8_t> status;
          DataSink sink;
          sink.memory = &status;
          Ok(device->Transact(kGetAllCondition, {}, &sink), "GetAllCondition");
          if (status.size() < 40 || platform::GetLe32(status.data() + 8) == 0) Fail("the camera holds no picture");
          handle = platform::GetLe32(status.data() + 36);
        }
        Download(device, extended, handle, path);
        if (!extended) Ok(device->Transact(kAcknowledge, {handle}, nullptr), "ReceivedZelvanCreatedObject");
        ::DeleteFileA(path.c_str());
      }
      emptied_ms.push_back(MsSince(start));
      std::printf("floor round %d: %d waiting pictures emptied in %.0f ms\n", round, pictures, emptied_ms.back());
      std::fflush(stdout);
    }
    std::printf("floor median of %d rounds: %d waiting pictures emptied in %.0f ms\n", rounds, pictures,
                Quantile(emptied_ms, 0.5));
  });
}

int BareDownload(int port, const std::string& dir, bool extended, int shots) {
  BareLink link(port);
  Ok(link.Transact(kOpenSession, {1}, nullptr), "OpenSession");
  Ok(link.Transact(kVendorMode, kVendorModeOn, nullptr), "SetZelvanVendorMode");
  Shots(&link, dir, extended, shots, "bare download (Winsock, no WPD)");
  link.Transact(kCloseSession, {}, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage =
      "usage: wpd_floor_bench roundtrip PORT COUNT\n"
      "       wpd_floor_bench floor DEVICE_ID DIR standard|extended SHOTS [CHUNK]\n"
      "       wpd_floor_bench transactions DEVICE_ID COUNT\n"
      "       wpd_floor_bench drain DEVICE_ID DIR standard|extended PICTURES ROUNDS\n"
      "       wpd_floor_bench bare PORT DIR standard|extended SHOTS";
  if (argc < 4) Fail(usage);
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) Fail("WSAStartup failed");
  const std::string mode = argv[1];
  if (mode == "roundtrip") {
    const int port = std::atoi(argv[2]), count = std::atoi(argv[3]);
    if (port <= 0 || count <= 0) Fail(usage);
    return RoundTrip(port, count);
  }
  if (mode == "floor" && argc >= 6) {
    const std::string how = argv[4];
    const int shots = std::atoi(argv[5]);
    const long chunk = argc > 6 ? std::atol(argv[6]) : 1L << 20;
    if ((how != "standard" && how != "extended") || shots <= 0 || chunk <= 0) Fail(usage);
    return Floor(argv[2], argv[3], how == "extended", shots, static_cast<uint32_t>(chunk));
  }
  if (mode == "transactions") {
    const int count = std::atoi(argv[3]);
    if (count <= 0) Fail(usage);
    return Transactions(argv[2], count);
  }
  if (mode == "drain" && argc >= 7) {
    const std::string how = argv[4];
    const int pictures = std::atoi(argv[5]), rounds = std::atoi(argv[6]);
    if ((how != "standard" && how != "extended") || pictures <= 0 || rounds <= 0) Fail(usage);
    return FloorDrain(argv[2], argv[3], how == "extended", pictures, rounds);
  }
  if (mode == "bare" && argc >= 6) {
    const std::string how = argv[4];
    const int port = std::atoi(argv[2]), shots = std::atoi(argv[5]);
    if ((how != "standard" && how != "extended") || port <= 0 || shots <= 0) Fail(usage);
    return BareDownload(port, argv[3], how == "extended", shots);
  }
  Fail(usage);
}
