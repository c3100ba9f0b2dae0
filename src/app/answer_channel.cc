#include "app/answer_channel.h"

#include <new>
#include <string>
#include <utility>

namespace cadra::app {

AnswerChannel::AnswerChannel(Deliver deliver) : answered_(false), deliver_(std::move(deliver)) {}

AnswerChannel::AnswerChannel(AnswerChannel&& other) noexcept
    : answered_(other.answered_.exchange(true, std::memory_order_acq_rel)), deliver_(std::move(other.deliver_)) {
  other.deliver_ = nullptr;
}

AnswerChannel::~AnswerChannel() {
  if (!deliver_ || answered()) return;
  // A destructor may not throw: with no memory left for the text, the call
  // stays unanswered rather than the program ending.
  try {
    reject(std::string(kUnansweredText));
  } catch (const std::bad_alloc&) {
  }
}

void AnswerChannel::resolve(nlohmann::ordered_json value) { deliver({CallAnswer::Outcome::resolved, std::move(value)}); }

void AnswerChannel::reject(nlohmann::ordered_json value) { deliver({CallAnswer::Outcome::rejected, std::move(value)}); }

void AnswerChannel::deliver(CallAnswer answer) {
  if (answered_.exchange(true, std::memory_order_acq_rel)) return;
  if (deliver_) deliver_(std::move(answer));
}

}  // namespace cadra::app
