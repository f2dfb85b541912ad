// The local platform API as a program, for the demo and manual tests. Answers each
// `--respond METHOD PATH BODY` with status 200 and the JSON body, never answers a request
// to a `--hang METHOD PATH` route (until it stops), and answers everything else with 404.
// Prints one JSON line when it listens; stops on SIGINT or SIGTERM.

#include <CLI/CLI.hpp>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "json/json.h"
#include "platform_api_server.h"

int main(int argc, char** argv) {
  using namespace marrick;
  CLI::App app{"A local stand-in for the platform's REST services"};
  std::vector<std::string> responses;
  app.add_option("--respond", responses, "METHOD PATH BODY: answer with 200 and this JSON")
      ->expected(3)
      ->take_all();
  std::vector<std::string> hanging;
  app.add_option("--hang", hanging, "METHOD PATH: hold every answer until the server stops")
      ->expected(2)
      ->take_all();
  CLI11_PARSE(app, argc, argv);
  if (responses.size() % 3 != 0) {
    std::fprintf(stderr, "--respond takes METHOD PATH BODY\n");
    return 1;
  }
  if (hanging.size() % 2 != 0) {
    std::fprintf(stderr, "--hang takes METHOD PATH\n");
    return 1;
  }

  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  testing::PlatformApiServer server;
  for (size_t i = 0; i + 2 < responses.size(); i += 3) {
    server.Respond(responses[i], responses[i + 1], {.body = responses[i + 2]});
  }
  for (size_t i = 0; i + 1 < hanging.size(); i += 2) {
    server.Respond(hanging[i], hanging[i + 1], {.body = "{}", .hang = true});
  }
  if (auto started = server.Start(); !started) {
    std::fprintf(stderr, "%s\n", started.error().text().c_str());
    return 1;
  }
  std::string listening;
  json::WriteString(server.host(), listening);
  std::printf("{\"event\":\"listening\",\"host\":%s}\n", listening.c_str());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  server.Stop();
  return 0;
}
