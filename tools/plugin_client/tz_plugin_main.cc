// tz_plugin: the plug-in stand-in. Starts the helper (or attaches to a
// running one), runs a scripted session against it and prints every
// response and event as one JSON line on standard output. Notes and
// failures go to standard error.
//
// Exit status: 0 when every step succeeded, 1 when a step failed or the
// helper could not be reached, 2 on a usage error.
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "tools/plugin_client/child_process.h"
#include "tools/plugin_client/plugin_connection.h"
#include "tools/plugin_client/process_setup.h"
#include "tools/plugin_client/session.h"

namespace {

// Shown as the footer of the help output. It is private to this file, so the step parser cannot
// see it: a verb added or changed there has to be described here by hand.
constexpr const char* kStepHelp = R"(Steps (each argument is one step; a script has one per line, '#' comments):
  send COMMAND [ID] [DATA_JSON]     request with type COMMAND (quote it as a JSON
                                    string for odd names: send "listDevices " 4)
  send-value ID TYPE_JSON [DATA_JSON]
                                    request whose type is any value
  raw-bytes HEX                     one framed message holding exactly HEX
  raw-stream HEX                    bytes as they are, no length prefix
  junk N                            one framed message of N bytes 0xFF
  wait-response ID [TIMEOUT_MS]     read until the message with that id
  wait-event NAME [TIMEOUT_MS]      read until the event NAME (id 0)
  expect-silence MS                 fail if anything arrives within MS
  drain MS                          print whatever arrives within MS
  sleep MS                          pause
  close-input                       close the request connection
  expect-exit STATUS [TIMEOUT_MS]   read until the helper closes the link, then
                                    require its exit status
Values in JSON: null=nil, numbers, strings, objects=tables with string keys,
[[key,value],...]=any table, {"data_hex":"0a0b"}=data, {"string_hex":".."}=
non-UTF-8 string, {"number":"nan"|"inf"|"-inf"}.)";

}  // namespace

int main(int argc, char** argv) {
  // Comes before any pipe is opened. By default a POSIX write to a pipe with no reader ends the
  // process, so a helper that exits in mid-session would end this program too, before it could
  // print the failure and return 1.
  plugin_client::IgnoreBrokenPipeSignal();

  CLI::App app{"Plug-in stand-in for the tether_zelvan helper"};
  app.footer(kStepHelp);
  std::string helper_path;
  bool attach = false;
  std::string runtime_dir;
  std::string tmpdir;
  std::string local_app_data;
  std::string script_path;
  std::string helper_log;
  int timeout_ms = 10000;
  int connect_timeout_ms = 30000;
  bool echo = false;
  std::vector<std::string> step_args;

  auto* helper_opt = app.add_option("--helper", helper_path, "Start this helper binary");
  auto* attach_opt = app.add_flag("--attach", attach, "Attach to a helper that is already running");
  // Giving both is a parse error, hence exit status 2. Giving neither attaches just as --attach
  // does, because the code below only asks whether helper_path is empty.
  helper_opt->excludes(attach_opt);
  app.add_option("--runtime-dir", runtime_dir,
                 "Runtime directory of the pipes (default: as the helper resolves it); a started "
                 "helper gets it as XDG_RUNTIME_DIR");
  app.add_option("--tmpdir", tmpdir, "TMPDIR for a started helper (where pictures land)");
  app.add_option("--local-app-data", local_app_data,
                 "LOCALAPPDATA for a started helper (where the Windows helper keeps its log)");
  app.add_option("--helper-log", helper_log, "Append a started helper's output to this file");
  app.add_option("--script", script_path, "Read steps from this file ('-': standard input)");
  // Also bounds the wait for a started helper to exit at the end of main. The upper limit is
  // 86,400,000 ms, one day, which fits an int.
  app.add_option("--timeout", timeout_ms, "Default wait for wait-* and expect-exit, in ms")
      ->check(CLI::Range(0, 24 * 3600 * 1000));
  app.add_option("--connect-timeout", connect_timeout_ms, "How long to try connecting, in ms")
      ->check(CLI::Range(0, 24 * 3600 * 1000));
  app.add_flag("--echo", echo, "Print each step as '> step' before running it");
  app.add_option("steps", step_args, "Steps to run (after the script's)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // CLI11 throws for --help as well as for mistakes. exit() prints the fitting text and returns
    // 0 for help; other codes become 2, so that 1 keeps its own meaning.
    int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  // Script and arguments are parsed in full before a helper is started, so a mistake in the last
  // step is reported before the first one has run.
  std::vector<plugin_client::Step> steps;
  std::string error;
  if (!script_path.empty()) {
    bool ok;
    if (script_path == "-") {
      ok = plugin_client::ParseScript(std::cin, &steps, &error);
    } else {
      std::ifstream in(script_path);
      if (!in) {
        std::cerr << "tz_plugin: cannot read " << script_path << std::endl;
        return 2;
      }
      ok = plugin_client::ParseScript(in, &steps, &error);
    }
    if (!ok) {
      std::cerr << "tz_plugin: " << script_path << ": " << error << std::endl;
      return 2;
    }
  }
  for (const std::string& arg : step_args) {
    plugin_client::Step step;
    if (!plugin_client::ParseStep(arg, &step, &error)) {
      std::cerr << "tz_plugin: " << error << std::endl;
      return 2;
    }
    // Parsing can succeed and leave the verb empty; there is nothing to run then, and the step is
    // dropped.
    if (!step.verb.empty()) steps.push_back(std::move(step));
  }

  if (runtime_dir.empty() && !plugin_client::ResolveRuntimeDirectory(&runtime_dir, &error)) {
    std::cerr << "tz_plugin: " << error << std::endl;
    return 1;
  }

  // Declared before the connection and the runner, which use the child. Locals are destroyed in
  // reverse order, so on each return the link goes first and the process object last.
  std::unique_ptr<plugin_client::ChildProcess> helper;
  if (!helper_path.empty()) {
    plugin_client::ChildProcess::Options options;
    options.path = helper_path;
    // The helper gets the same directory that Connect is given below, so both sides look for the
    // pipes in one place.
    options.env["XDG_RUNTIME_DIR"] = runtime_dir;
    if (!tmpdir.empty()) {
      // The temporary directory as Linux (TMPDIR) and Windows (TMP, TEMP)
      // look for it.
      options.env["TMPDIR"] = tmpdir;
      options.env["TMP"] = tmpdir;
      options.env["TEMP"] = tmpdir;
    }
    if (!local_app_data.empty()) options.env["LOCALAPPDATA"] = local_app_data;
    options.stdout_path = helper_log;
    options.stderr_path = helper_log;
    helper = plugin_client::ChildProcess::Start(options, &error);
    if (helper == nullptr) {
      std::cerr << "tz_plugin: " << error << std::endl;
      return 1;
    }
  }

  plugin_client::ChildProcess* child = helper.get();
  // The callback tells Connect whether waiting still makes sense. An attached helper has no
  // process object to ask, so the answer is then true and only the timeout limits the attempt.
  auto connection = plugin_client::PluginConnection::Connect(
      runtime_dir, connect_timeout_ms, [child]() { return child == nullptr || child->Running(); },
      &error);
  if (connection == nullptr) {
    std::cerr << "tz_plugin: " << error << std::endl;
    if (child != nullptr && !child->Running()) {
      plugin_client::ExitStatus status;
      // The child is known to have ended, so a zero timeout is enough to collect its status.
      child->WaitForExit(0, &status);
      std::cerr << "tz_plugin: the helper ended: " << status.ToString() << std::endl;
    }
    return 1;
  }

  plugin_client::SessionRunner runner(connection.get(), child, std::cout, std::cerr, timeout_ms, echo);
  bool ok = runner.Run(steps);

  if (child != nullptr) {
    // The plug-in goes away: the helper sees its input end and exits.
    connection->CloseInput();
    plugin_client::ExitStatus status;
    if (child->WaitForExit(timeout_ms, &status)) {
      // A status printed here is a note only: a helper that ends with a failure status does not
      // change ok. Outliving the wait does, and gives exit status 1 even when each step succeeded.
      if (!runner.link_closed()) std::cerr << "tz_plugin: helper ended: " << status.ToString() << std::endl;
    } else {
      std::cerr << "tz_plugin: the helper did not end after the link closed; killing it" << std::endl;
      ok = false;
    }
  }
  return ok ? 0 : 1;
}
