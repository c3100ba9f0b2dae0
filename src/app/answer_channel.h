#pragma once
// The one-shot channel through which a page-to-native call is answered.
//
// Contract:
// - Exactly one answer reaches the page. The first `resolve` or `reject` wins;
//   every later answer, from any thread, is ignored.
// - Answering is thread-safe: a task may answer from a worker thread while
//   another thread tries too. The delivery callback runs on the thread of the
//   winning answer, so the bridge hops to the main loop itself.
// - A channel destroyed without an answer rejects with `kUnansweredText`, so
//   a page never waits forever on a call that was dropped.
// - A moved-from channel is empty: it answers nothing and delivers nothing.
// - The delivery callback must not throw; it may be called from a destructor.
#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>

namespace cadra::app {

struct CallAnswer {
  enum class Outcome { resolved, rejected };
  Outcome outcome;
  // A rejection carries a plain text (a JSON string) in every answer the
  // application produces.
  nlohmann::ordered_json value;
};

class AnswerChannel {
 public:
  using Deliver = std::function<void(CallAnswer)>;

  static constexpr std::string_view kUnansweredText = "The command ended without an answer";

  explicit AnswerChannel(Deliver deliver);
  AnswerChannel(AnswerChannel&& other) noexcept;
  AnswerChannel& operator=(AnswerChannel&&) = delete;
  AnswerChannel(const AnswerChannel&) = delete;
  AnswerChannel& operator=(const AnswerChannel&) = delete;
  ~AnswerChannel();

  void resolve(nlohmann::ordered_json value);
  void reject(nlohmann::ordered_json value);

  bool answered() const { return answered_.load(std::memory_order_acquire); }

 private:
  void deliver(CallAnswer answer);

  // Set by the first answer; the channel's only shared mutable state.
  std::atomic<bool> answered_;
  Deliver deliver_;
};

}  // namespace cadra::app
