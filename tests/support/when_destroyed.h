#pragma once
// A capture that runs `run` when its last copy goes, as an answer channel
// answers its call when a task drops it unanswered. Tests hold it through a
// shared pointer, so that the copies a std::function makes share one.
#include <functional>
#include <memory>

namespace cadra::testing {

struct WhenDestroyed {
  std::function<void()> run;
  ~WhenDestroyed() {
    if (run) run();
  }
};

inline std::shared_ptr<WhenDestroyed> when_destroyed(std::function<void()> run) {
  auto capture = std::make_shared<WhenDestroyed>();
  capture->run = std::move(run);
  return capture;
}

}  // namespace cadra::testing
