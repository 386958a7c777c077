#pragma once
// Work that must happen when the application model is torn down but belongs to parts the model
// does not know (the views' image cache): those parts register a hook here, the model runs them.

#include <functional>
#include <memory>

namespace teardown {

// Registers a hook; releasing the returned token removes it (also while hooks run elsewhere: it
// waits until a running hook of its own has returned).
std::shared_ptr<void> add(std::function<void()> hook);

// Runs every registered hook, oldest first, on the calling thread. A hook that throws is skipped
// (with an ERROR record); the others still run. Hooks must not add or remove hooks.
void run();

}  // namespace teardown
