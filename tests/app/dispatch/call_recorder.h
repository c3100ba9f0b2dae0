#pragma once
// Calls for tests, with a log of the answers they receive. Waiting is bounded
// so that a call that is never answered fails its test instead of hanging it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/command_call.h"

namespace cadra::app::testing {

class AnswerLog {
 public:
  void record(CallAnswer answer) {
    std::lock_guard lock(answers_mutex_);
    answers_.push_back(std::move(answer));
    answered_.notify_all();
  }

  // The answers so far, waiting up to a few seconds for at least `count`.
  std::vector<CallAnswer> wait_for(size_t count) {
    std::unique_lock lock(answers_mutex_);
    answered_.wait_for(lock, std::chrono::seconds(10), [&] { return answers_.size() >= count; });
    return answers_;
  }

  std::vector<CallAnswer> answers() {
    std::lock_guard lock(answers_mutex_);
    return answers_;
  }

 private:
  std::mutex answers_mutex_;  // guards answers_
  std::condition_variable answered_;
  std::vector<CallAnswer> answers_;
};

inline CallOrigin tab_of_main() { return CallOrigin{"tab-1", "main", true}; }

inline CommandCall make_call(std::string command, CallPayload payload, const std::shared_ptr<AnswerLog>& log,
                             CallOrigin origin = tab_of_main()) {
  return CommandCall{std::move(command), std::move(payload), std::move(origin),
                     AnswerChannel([log](CallAnswer answer) { log->record(std::move(answer)); })};
}

inline CallAnswer resolved(nlohmann::ordered_json value) { return {CallAnswer::Outcome::resolved, std::move(value)}; }
inline CallAnswer rejected(std::string text) { return {CallAnswer::Outcome::rejected, std::move(text)}; }

}  // namespace cadra::app::testing

namespace cadra::app {

inline bool operator==(const CallAnswer& a, const CallAnswer& b) {
  return a.outcome == b.outcome && a.value == b.value;
}

inline void PrintTo(const CallAnswer& answer, std::ostream* out) {
  *out << (answer.outcome == CallAnswer::Outcome::resolved ? "resolved " : "rejected ") << answer.value.dump();
}

}  // namespace cadra::app
