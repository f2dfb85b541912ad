#include "flow/script/arena.h"

#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>
#include <fstream>
#include <string>

#include "flow/script/backstop.h"

namespace marrick::flow::script {
namespace {

// Virtual memory of the process in KiB, from /proc/self/status.
long VirtualKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stol(line.substr(7));
  }
  return -1;
}

// Maps, grows (by remapping) and unmaps large blocks, as a script that builds big arrays
// does, until the backstop jumps out; true when it did. Each block grows in 256 KiB steps up
// to 4 MiB and is then freed, so nearly all of the time is spent in the system calls and
// the bookkeeping around them, which is where the jump must not land.
[[gnu::noinline]] bool ChurnUntilJump(Arena& arena, Guard& guard) {
  if (sigsetjmp(guard.jump, 1) != 0) return true;
  guard.active = 1;
  t_abandonable = 1;
  constexpr size_t kStep = size_t{256} << 10;
  void* blocks[4] = {};
  size_t sizes[4] = {};
  for (unsigned i = 0;; ++i) {
    unsigned k = i % 4;
    if (blocks[k] == nullptr) {
      sizes[k] = kStep;
      blocks[k] = arena.Allocate(sizes[k]);
    } else if (sizes[k] >= 16 * kStep) {
      arena.Free(blocks[k]);
      blocks[k] = nullptr;
      continue;
    } else {
      sizes[k] += kStep;
      if (void* grown = arena.Reallocate(blocks[k], sizes[k])) blocks[k] = grown;
    }
    // Uses the block, as a script would: time in which the jump may land anywhere.
    if (blocks[k] != nullptr) std::memset(blocks[k], static_cast<int>(i), 4096);
  }
}

// The backstop may jump out of a run at any instruction, the allocator's included; the
// restore that follows must find the separately mapped blocks exactly as they are and give
// every one back. A thousand jumps at a 20 µs tick land, among other places, between a
// mapping system call and the update of the block list.
TEST(ArenaTest, RestoreAfterAnyJumpGivesBackEveryMappedBlock) {
  Arena arena(size_t{64} << 20);
  ASSERT_TRUE(arena.ok());
  arena.TakeSnapshot();
  Guard guard;
  BackstopTimer timer(&guard, /*tick_ns=*/20'000);
  const long before = VirtualKiB();
  ASSERT_TRUE(timer.Arm(MonotonicNowNs()));
  for (int jumps = 0; jumps < 1000;) {
    if (ChurnUntilJump(arena, guard)) ++jumps;
    arena.Restore();
    ASSERT_EQ(arena.mapped(), 0u);
  }
  timer.Disarm();
  t_abandonable = 0;
  // Blocks mapped but never listed would stay: at least 256 KiB each.
  EXPECT_LT(VirtualKiB() - before, 16 * 1024);
}

}  // namespace
}  // namespace marrick::flow::script
