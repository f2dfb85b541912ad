// The gateway test server as a program, for the demo, manual tests and the benchmarks.
// Prints one JSON line when it listens and one for each completion and fail command; stops
// on SIGINT or SIGTERM.

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "control_server.h"
#include "gateway_server.h"

namespace {

// Returns false, with `out` untouched, when the file cannot be opened, as with an empty path; an
// empty file gives true and an empty string. Binary mode keeps the bytes as they are.
bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace marrick::testing;
  CLI::App app{"A gateway of the workflow engine's protocol, for tests"};
  int port = 0;
  int control_port = 0;
  bool record = false;
  int64_t long_poll_ms = 10000;
  std::string cert_file, key_file;
  int64_t call_delay_ms = 0;
  int64_t job_timeout_ms = 0;
  bool no_update_job_timeout = false;
  int max_message_size = 0;
  std::vector<std::string> fails;
  app.add_option("--port", port, "gRPC port on 127.0.0.1 (0: pick a free one)");
  app.add_option("--control-port", control_port,
                 "HTTP control port on 127.0.0.1 (0: pick a free one)");
  app.add_option("--long-poll-ms", long_poll_ms,
                 "long-poll time for requests that ask for the default");
  // The upper bound is 24 hours in milliseconds (24 * 3600 * 1000); both ends of the range are
  // accepted.
  app.add_option("--job-timeout-ms", job_timeout_ms,
                 "activations last this long, whatever the request asks (0: the request's)")
      ->check(CLI::Range(int64_t{0}, int64_t{86'400'000}));
  app.add_flag("--no-update-job-timeout", no_update_job_timeout,
               "answer UpdateJobTimeout with UNIMPLEMENTED, as a gateway before 8.4 does");
  app.add_option("--max-message-size", max_message_size,
                 "largest message taken and sent, in bytes (0: gRPC's own limits)")
      ->check(CLI::NonNegativeNumber);
  app.add_flag("--record-requests", record, "keep a copy of every request");
  app.add_option("--tls-cert", cert_file, "serve TLS with this certificate chain (PEM)");
  app.add_option("--tls-key", key_file, "private key of the TLS certificate (PEM)");
  app.add_option("--call-delay-ms", call_delay_ms,
                 "every call waits this long first (a slow or, when long, stalled gateway)")
      ->check(CLI::Range(int64_t{0}, int64_t{3'600'000}));
  app.add_option("--fail", fails,
                 "METHOD:CODE:COUNT answers the next COUNT calls of METHOD with the gRPC "
                 "status CODE (a name such as UNAVAILABLE, or a number); repeatable");
  // Returns from main on a bad option and on --help, before anything has been started.
  CLI11_PARSE(app, argc, argv);

  TestGatewayOptions options;
  options.record_requests = record;
  options.default_long_poll = std::chrono::milliseconds(long_poll_ms);
  options.job_timeout = std::chrono::milliseconds(job_timeout_ms);
  options.update_job_timeout = !no_update_job_timeout;
  options.max_message_size = max_message_size;
  // One TLS option without the other also enters here: the missing one is an empty path, ReadFile
  // fails on it, and the program ends with 1 instead of serving without TLS.
  if (!cert_file.empty() || !key_file.empty()) {
    if (!ReadFile(cert_file, options.tls_cert_pem) || !ReadFile(key_file, options.tls_key_pem)) {
      std::fprintf(stderr, "cannot read --tls-cert and --tls-key\n");
      return 1;
    }
  }

  // Block the stop signals before any thread starts, so that only sigwait sees them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit this mask from the thread that creates them. One started earlier would still
  // take SIGINT with its default action, ending the process without the Stop calls below.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Outcomes can be reported from several threads at once; the lock keeps each line and its
  // newline together. Declared before the gateway, so that it is still there while the gateway is
  // destroyed.
  std::mutex out_mu;
  auto print = [&](const std::string& line) {
    std::lock_guard lock(out_mu);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    // Output to a pipe is buffered in blocks, so without the flush a program waiting for the
    // "listening" line would not see it.
    std::fflush(stdout);
  };

  TestGateway gateway(options);
  // Set before Start, so that the outcome of the very first call is printed too.
  gateway.jobs().SetOutcomeListener([&](const StoredJob& job) { print(OutcomeLine(job)); });
  if (auto started = gateway.Start(port); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  // The delay and the --fail rules go to a gateway that already runs, but before the "listening"
  // line: a client that waits for that line meets them from its first call.
  gateway.SetCallDelay(std::chrono::milliseconds(call_delay_ms));
  for (const auto& fail : fails) {
    if (auto applied = ApplyFailOption(gateway, fail); !applied) {
      std::fprintf(stderr, "--fail %s: %s\n", fail.c_str(), applied.error().text().c_str());
      return 1;
    }
  }
  ControlServer control(gateway);
  if (auto started = control.Start(control_port); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  // Printed only after both servers have started, because a port given as 0 has its real number
  // only then. The doubled braces are fmt's escape for single ones.
  print(fmt::format(R"({{"event":"listening","gateway":"{}","control":"http://127.0.0.1:{}"}})",
                    gateway.address(), control.port()));

  int signal = 0;
  // A stop signal that arrived during start-up has stayed pending because it is blocked; sigwait
  // then returns at once.
  sigwait(&stop_signals, &signal);
  control.Stop();
  gateway.Stop();
  return 0;
}
