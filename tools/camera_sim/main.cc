// tz_camera_sim: attaches one simulated Zelvan camera to the device bus and
// serves it until SIGINT, SIGTERM or a "quit" control request; or, with the
// "ctl" subcommand, sends one control request to a running camera.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "tools/camera_sim/device_bus_server.h"
#include "tools/camera_sim/settings.h"
#include "tools/camera_sim/sim_camera.h"

namespace {

using nlohmann::json;

// The identifier is built from the preset key, or "custom" when the model matches no preset, and
// the serial: model "q7" with serial "42" gives "usb-zelvan-q7-42". The serial is inserted as it
// stands, so main still runs the result through ValidDeviceId.
std::string DefaultId(const camera_sim::Settings& s) {
  const camera_sim::ModelPreset* p = camera_sim::PresetOf(s);
  return std::string("usb-zelvan-") + (p ? p->key : "custom") + "-" + s.serial;
}

}  // namespace

// Exit status is 2 for a bad setting or identifier, 1 for a failure at run time, and 0 after an
// orderly stop. In ctl mode it is 0 only when the reply carries "ok": true. Errors found by the
// option parser leave through CLI11_PARSE with that library's own codes.
int main(int argc, char** argv) {
  CLI::App app{"Simulated Zelvan camera on the tether_zelvan device bus"};
  app.require_subcommand(0, 1);

  // Only options actually given end up here, so the rest keep the defaults in Settings. Ranges are
  // checked later, in ApplySettingsJson, under the same rules as any other JSON settings.
  json cli = json::object();  // settings given on the command line
  std::string id;
  bool quiet = false;
  // The callbacks run inside CLI11_PARSE, long after this helper has returned. That is why key is
  // captured by value, while cli, which lives until main ends, is captured by reference.
  auto str_opt = [&](const std::string& flag, const std::string& key, const std::string& help) {
    app.add_option_function<std::string>(flag, [&cli, key](const std::string& v) { cli[key] = v; },
                                         help);
  };
  // Values are kept as 64-bit numbers so that one above 32 bits reaches GetU32 whole and is
  // refused there instead of being cut down here.
  auto num_opt = [&](const std::string& flag, const std::string& key, const std::string& help) {
    app.add_option_function<uint64_t>(flag, [&cli, key](const uint64_t& v) { cli[key] = v; },
                                      help);
  };
  str_opt("--model", "model", "rx70, q7, qs, q7m2, or a device description");
  str_opt("--description", "description", "description sent on every connection");
  str_opt("--firmware", "firmware", "DeviceInfo DeviceVersion, e.g. 1.21");
  str_opt("--serial", "serial", "DeviceInfo SerialNumber");
  str_opt("--usb-mode", "usb_mode", "ptp or mass-storage");
  str_opt("--transfer", "transfer", "auto, standard or extended retrieval");
  num_opt("--width", "width", "picture width in pixels");
  num_opt("--height", "height", "picture height in pixels");
  str_opt("--size", "size", "exact JPEG size, e.g. 200M (0: natural size)");
  str_opt("--raw-size", "raw_size", "exact RAW size (0: as the JPEG)");
  str_opt("--block-size", "block_size", "extended transfer block size, e.g. 64K");
  // This wins over --format-a and --format-b wherever it stands on the command line, because
  // ApplySettingsJson meets "raw_jpeg" after both format keys.
  app.add_flag_function("--raw-jpeg", [&cli](int64_t) { cli["raw_jpeg"] = true; },
                        "record RAW+JPEG (format codes 3 and 1)");
  num_opt("--format-a", "format_a", "first format code (offset 464)");
  num_opt("--format-b", "format_b", "second format code (offset 468)");
  app.add_flag_function("--scramble", [&cli](int64_t) { cli["scramble"] = true; },
                        "extended transfer in scrambled block order with seeks");
  num_opt("--scramble-seed", "scramble_seed", "seed of the scrambled order");
  num_opt("--white-balance", "white_balance", "white balance code");
  num_opt("--exposure-mode", "exposure_mode", "exposure mode (9, 12, 20: bulb)");
  num_opt("--mirror-up-mode", "mirror_up_mode", "mirror-up mode (0: off)");
  str_opt("--shutter", "shutter", "shutter speed, e.g. 1/125 or 30");
  num_opt("--aperture", "aperture", "F-number times ten");
  num_opt("--iso", "iso", "ISO speed");
  num_opt("--sd1", "sd1", "SD1 writing flag");
  num_opt("--sd2", "sd2", "SD2 writing flag");
  num_opt("--spare1", "spare1", "spare word 1");
  num_opt("--spare2", "spare2", "spare word 2");
  num_opt("--drive-mode", "drive_mode", "drive mode (4, 5, 6: continuous)");
  num_opt("--bulb-timer", "bulb_timer", "bulb timer in seconds (0: off)");
  num_opt("--status-flags", "status_flags", "extra status flag bits");
  num_opt("--burst-interval-ms", "burst_interval_ms", "continuous shooting interval");
  num_opt("--status-size", "status_size", "status block size (508 or more)");
  app.add_flag_function("--no-vendor-mode-check",
                        [&cli](int64_t) { cli["require_vendor_mode"] = false; },
                        "answer vendor operations outside the vendor mode");
  num_opt("--max-pending", "max_pending", "picture buffer size in files");
  num_opt("--description-delay-ms", "description_delay_ms", "delay before the description");
  str_opt("--name-prefix", "name_prefix", "file name prefix (default ZLV_)");
  str_opt("--raw-extension", "raw_extension", "RAW file extension (default .ZRW)");
  str_opt("--save-dir", "save_dir", "directory that receives a copy of every file");
  app.add_option("--id", id, "device identifier (socket name)");
  // -1 means the option was not given; 0 cannot serve for that because it asks for any free port.
  int tcp_port = -1;
  app.add_option("--tcp-port", tcp_port,
                 "also serve the device on TCP 127.0.0.1:PORT (0: any free port, shown in the attached event)");
  app.add_flag("--quiet", quiet, "print no events on standard output");

  CLI::App* ctl = app.add_subcommand("ctl", "send one JSON control request to a running camera");
  std::string ctl_request;
  int ctl_timeout_ms = 60000;
  ctl->add_option("request", ctl_request, "JSON request, e.g. '{\"cmd\":\"status\"}'")->required();
  ctl->add_option("--timeout-ms", ctl_timeout_ms, "how long to wait for the reply");
  // Lets options of the main command, such as --id, also be written after "ctl".
  ctl->fallthrough();

  CLI11_PARSE(app, argc, argv);

  camera_sim::Settings settings;
  std::string error;
  if (!camera_sim::ApplySettingsJson(cli, &settings, &error)) {
    std::cerr << "tz_camera_sim: " << error << "\n";
    return 2;
  }
  // In ctl mode this must come out the same as for the running camera, since the control socket is
  // found by identifier. Give ctl the same --id, or the same --model and --serial.
  if (id.empty()) id = DefaultId(settings);
  // Checked before the identifier becomes part of a socket path, in both modes.
  if (!camera_sim::ValidDeviceId(id, &error)) {
    std::cerr << "tz_camera_sim: " << error << "\n";
    return 2;
  }
  std::string bus_dir;
  if (!camera_sim::DeviceBusDirectory(&bus_dir, &error)) {
    std::cerr << "tz_camera_sim: " << error << "\n";
    return 1;
  }

  if (ctl->parsed()) {
    std::string reply;
    if (!camera_sim::ControlRequest(bus_dir + "/.control-" + id, ctl_request, &reply, &error,
                                    ctl_timeout_ms)) {
      std::cerr << "tz_camera_sim ctl: " << error << "\n";
      return 1;
    }
    std::cout << reply << std::endl;
    // Parsing with exceptions off turns a reply that is not JSON into a discarded value, which
    // counts as failure just as a missing "ok" does.
    const json j = json::parse(reply, nullptr, false);
    return (!j.is_discarded() && j.value("ok", false)) ? 0 : 1;
  }

  // Signals are taken through a signalfd; every thread inherits the mask.
  sigset_t mask;
  // The mask has to be set before the camera and the server exist, because threads copy it when
  // they start. A thread with SIGINT unblocked could take the signal by its default action and end
  // the process without detaching.
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  // A write to a connection the client has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);
  const int sigfd = signalfd(-1, &mask, SFD_CLOEXEC);
  int quit_pipe[2];
  if (sigfd < 0 || pipe2(quit_pipe, O_CLOEXEC) != 0) {
    std::cerr << "tz_camera_sim: cannot set up signal handling\n";
    return 1;
  }

  // Keeps the output lines of one event together when several threads report at once.
  std::mutex out_mu;
  auto sink = [&out_mu, quiet](const json& event) {
    std::lock_guard<std::mutex> l(out_mu);
    // Bytes that are not valid UTF-8 are replaced; the default handler would throw. Without
    // indentation the event stays on one line, as newlines inside strings are escaped.
    const std::string line = event.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!quiet) std::cout << line << std::endl;
    const std::string what = event.value("event", "");
    // These events are copied to standard error even with --quiet, which silences standard output
    // only.
    if (what == "shot" || what == "attached" || what == "detached" || what == "session_open" ||
        what == "session_close" || what == "fault" || what == "error" ||
        what == "protocol_error" || what == "buffer_full" || what == "file_done") {
      std::cerr << "tz_camera_sim: " << line << "\n";
    }
  };

  // Declared before the server so that it is destroyed after it; the server keeps a pointer to the
  // camera.
  camera_sim::SimCamera camera(settings, sink);
  // The callback runs on a control thread, which StopControl waits for, so it must not stop the
  // server itself. It writes one byte to wake the poll loop below, and the main thread does the
  // stopping.
  camera_sim::DeviceBusServer server(&camera, bus_dir, id, [&quit_pipe] {
    const char c = 1;
    while (write(quit_pipe[1], &c, 1) < 0 && errno == EINTR) {
    }
  });
  if (tcp_port >= 0) server.SetTcpPort(tcp_port);
  if (!server.Attach(&error)) {
    std::cerr << "tz_camera_sim: " << error << "\n";
    return 1;
  }
  if (!server.StartControl(&error)) {
    std::cerr << "tz_camera_sim: " << error << "\n";
    server.Detach();
    return 1;
  }
  std::cerr << "tz_camera_sim: \"" << camera.Description() << "\" attached as "
            << server.device_path() << ", control " << server.control_path() << "\n";

  for (;;) {
    pollfd fds[2] = {{sigfd, POLLIN, 0}, {quit_pipe[0], POLLIN, 0}};
    const int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (fds[0].revents & POLLIN) {
      signalfd_siginfo info;
      // Reading takes the pending signal off the descriptor and yields its number for the message;
      // the loop ends whether or not the read succeeds.
      if (read(sigfd, &info, sizeof info) > 0) {
        std::cerr << "tz_camera_sim: signal " << info.ssi_signo << ", detaching\n";
      }
      break;
    }
    if (fds[1].revents & POLLIN) {
      std::cerr << "tz_camera_sim: quit requested, detaching\n";
      break;
    }
  }
  // The control channel goes first, so that no late request can plug the camera back in after
  // Detach.
  server.StopControl();
  server.Detach();
  return 0;
}
