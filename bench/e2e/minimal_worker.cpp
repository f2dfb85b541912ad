// The baseline of the throughput figure: a job worker with the delay worker's settings (32
// active jobs, 4 handler routines, the same poller) whose handler completes each job at once
// with the variables it came with. It resolves nothing and waits for nothing, so it shows
// what the gateway connection and the job worker alone can carry.
//
//   minimal_worker --gateway 127.0.0.1:<port> --type <job type>
// Runs until SIGINT or SIGTERM.

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "zeebe/job_worker.h"
#include "zeebe/new_zeebe.h"

int main(int argc, char** argv) {
  using namespace marrick;
  std::string gateway, type;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    if (name == "--gateway") {
      gateway = argv[i + 1];
    } else if (name == "--type") {
      type = argv[i + 1];
    }
  }
  if (gateway.empty() || type.empty()) {
    std::fprintf(stderr, "usage: minimal_worker --gateway <host:port> --type <job type>\n");
    return 2;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto client = zeebe::NewZeebe(
      zeebe::ZeebeConfig{.GatewayAddress = gateway, .UsePlaintextConnection = true});
  if (!client) {
    std::fprintf(stderr, "%s\n", client.error().text().c_str());
    return 1;
  }
  zeebe::JobWorkerOptions options;
  options.job_type = type;
  auto worker =
      client->client->OpenJobWorker(std::move(options), [](zeebe::JobClient& jobs, zeebe::Job job) {
        if (auto done = jobs.CompleteJob(job.Key, job.Variables, zeebe::kNoDeadline); !done) {
          std::fprintf(stderr, "complete %lld: %s\n", static_cast<long long>(job.Key),
                       done.error().text().c_str());
        }
      });
  if (!worker) {
    std::fprintf(stderr, "%s\n", worker.error().text().c_str());
    return 1;
  }
  int signal = 0;
  sigwait(&stop_signals, &signal);
  (*worker)->Close();
  client->cleanup();
  std::fflush(nullptr);
  std::_Exit(0);
}
