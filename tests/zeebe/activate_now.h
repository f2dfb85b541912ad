#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "zeebe/client.h"

namespace marrick::zeebe {

// The jobs of the type that the gateway hands out at once (no long poll), each activated for
// a minute unless the gateway says otherwise.
inline std::vector<Job> ActivateNow(Client& client, const std::string& type) {
  auto stream = client.ActivateJobs({.type = type,
                                     .worker = "test",
                                     .timeout = std::chrono::minutes(1),
                                     .max_jobs = 32,
                                     .request_timeout = std::chrono::milliseconds(-1)},
                                    std::chrono::system_clock::now() + std::chrono::seconds(5));
  EXPECT_TRUE(stream) << stream.error().text();
  if (!stream) return {};
  std::vector<Job> jobs;
  for (;;) {
    auto batch = (*stream)->Next();
    EXPECT_TRUE(batch) << batch.error().text();
    if (!batch || !*batch) return jobs;
    for (Job& job : **batch) jobs.push_back(std::move(job));
  }
}

// Now in epoch milliseconds, the unit of a job's deadline.
inline int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace marrick::zeebe
