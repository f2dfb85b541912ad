#pragma once

#include "base/clock.h"

namespace marrick::api {
class Client;
}

namespace marrick::flow {

class ScriptEngine;
class FragmentObserver;

// What resolving one job's configuration needs besides its variables. Owned by the caller;
// everything it points to outlives the resolution.
struct Context {
  api::Client* api = nullptr;            // platform look-ups of extra variables
  ScriptEngine* scripts = nullptr;       // script fragments
  const Clock* clock = &DefaultClock();  // "#$time"
  // Told of each fragment evaluated (fragment_observer.h). Null in the service, where
  // tracing then costs one test per fragment.
  FragmentObserver* observer = nullptr;
};

}  // namespace marrick::flow
