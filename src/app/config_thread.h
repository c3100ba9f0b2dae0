#pragma once
// Builds the generated configuration on a thread of its own with an 8 MiB
// stack while the calling thread waits.
#include <memory>

#include "app/app_config.h"

namespace cadra::app {

inline constexpr size_t kConfigThreadStack = 8 * 1024 * 1024;

// Fatal stop "unable to create thread with 8MiB stack" when the thread cannot
// be started. A thread that ends without a configuration answers null.
std::unique_ptr<GeneratedContext> build_context_on_config_thread(const AssetTable& assets);

}  // namespace cadra::app
