// The page bridge's wire, from both ends.
// - Any bytes, cut anywhere, into the call and delivery readers: they never
//   crash, never hold a payload over their limit, and hold nothing of a call
//   they refused.
// - Calls and deliveries made from the input, encoded and fed back cut at
//   the places the input gives: each comes out exactly as it went in.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/bridge/bridge_wire.h"

using namespace cadra::host::bridge;

namespace {

constexpr uint64_t kLimit = 3 * kPieceBytes;

void check(bool holds) {
  if (!holds) std::abort();
}

// Takes values off the front of the input; past its end, zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  template <class T>
  T number() {
    T value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) value = static_cast<T>(value << 8 | byte());
    return value;
  }
  std::string text(size_t most) {
    size_t length = std::min<size_t>(byte() % (most + 1), size_ - std::min(at_, size_));
    std::string taken(reinterpret_cast<const char*>(data_ + at_), length);
    at_ += length;
    return taken;
  }
  bool empty() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Feeds the stream in pieces whose sizes the input gives, and the rest at
// once when the input runs out.
template <class Reader, class Check>
void feed(Reader& reader, const std::vector<uint8_t>& stream, Input& cuts, Check each) {
  for (size_t at = 0; at < stream.size();) {
    size_t cut = cuts.empty() ? stream.size() - at : std::min<size_t>(stream.size() - at, 1 + cuts.number<uint16_t>() % 70000);
    reader.append(stream.data() + at, cut);
    at += cut;
    while (auto message = reader.next()) each(*message);
  }
}

void read_raw_bytes(const uint8_t* data, size_t size) {
  std::vector<uint8_t> stream(data, data + size);
  Input cuts(data, size);
  CallReader calls(kLimit, [](const WireCall& head) { return head.id % 2 == 0; });
  feed(calls, stream, cuts, [](const WireCall& call) {
    check(call.payload.capacity() <= kLimit);
    if (call.loss != PayloadLoss::none) check(call.payload.capacity() == 0);
    if (call.loss == PayloadLoss::refused) check(call.id % 2 == 1);
  });
  Input delivery_cuts(data, size);
  DeliveryReader deliveries(kLimit);
  feed(deliveries, stream, delivery_cuts, [](const WireDelivery& delivery) {
    check(delivery.json.size() <= kLimit);
    if (delivery.too_large) check(delivery.json.empty());
  });
}

std::string payload_of(Input& input) {
  // Mostly short, so that many inputs run. A long one, up to two pieces and
  // a bit so that payloads span pieces, takes a two-byte mark: a single
  // byte would be matched by the zeros and the 0xff bytes the fuzzer puts
  // everywhere, and most inputs would then copy megabytes.
  const bool long_one = input.number<uint16_t>() == 0x4c50;
  size_t length = input.number<uint32_t>() % (long_one ? 2 * kPieceBytes + 17 : 4096);
  std::string block(4099, '\0');
  uint8_t seed = input.byte();
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(seed + i * 31 + (i >> 9));
  std::string payload;
  payload.reserve(length);
  while (payload.size() < length) payload.append(block, 0, std::min(block.size(), length - payload.size()));
  return payload;
}

void round_trip(const uint8_t* data, size_t size) {
  Input input(data, size);
  std::vector<WireCall> sent;
  std::vector<std::string> payloads;
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3 && !input.empty(); ++i) {
    WireCall call;
    call.id = input.number<uint64_t>();
    call.page = input.number<uint64_t>();
    call.document = input.number<uint64_t>();
    call.kind = static_cast<PayloadKind>(input.byte() % 3);
    call.command = input.text(40);
    call.key = input.text(24);
    for (int h = input.byte() % 4; h > 0; --h) call.headers.emplace_back(input.text(16), input.text(16));
    std::string payload = payload_of(input);
    check(!encode_call(call, payload, stream));
    sent.push_back(std::move(call));
    payloads.push_back(std::move(payload));
  }
  CallReader reader;
  size_t next = 0;
  feed(reader, stream, input, [&](const WireCall& got) {
    check(next < sent.size());
    const WireCall& want = sent[next];
    check(got.id == want.id && got.page == want.page && got.document == want.document && got.kind == want.kind &&
          got.command == want.command &&
          got.key == want.key && got.headers == want.headers && got.loss == PayloadLoss::none);
    check(got.payload.text() == payloads[next]);
    ++next;
  });
  check(next == sent.size() && !reader.broken());

  std::vector<WireDelivery> delivered;
  std::vector<uint8_t> answers;
  for (int i = 0; i < 3 && !input.empty(); ++i) {
    WireDelivery delivery;
    delivery.kind = static_cast<DeliveryKind>(input.byte() % 3);
    delivery.json = payload_of(input);
    if (delivery.kind == DeliveryKind::answer) {
      delivery.id = input.number<uint32_t>();
      delivery.resolved = input.byte() % 2;
      encode_answer(delivery.id, delivery.resolved, delivery.json, answers);
    } else {
      delivery.page = input.number<uint64_t>();
      delivery.name = input.text(30);
      check(encode_page_delivery(delivery.kind, delivery.page, delivery.name, delivery.json, answers));
    }
    delivered.push_back(std::move(delivery));
  }
  DeliveryReader deliveries;
  next = 0;
  feed(deliveries, answers, input, [&](const WireDelivery& got) {
    check(next < delivered.size());
    const WireDelivery& want = delivered[next];
    check(got.kind == want.kind && got.id == want.id && got.resolved == want.resolved && got.page == want.page &&
          got.name == want.name && got.json == want.json && !got.too_large);
    ++next;
  });
  check(next == delivered.size() && !deliveries.broken());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  read_raw_bytes(data, size);
  round_trip(data, size);
  return 0;
}
