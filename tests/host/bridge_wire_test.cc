#include "host/bridge/bridge_wire.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

namespace cadra::host::bridge {
namespace {

std::string as_text(const ByteBuffer& bytes) { return std::string(bytes.text()); }

std::string pattern(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7919 + (i >> 8)) & 255);
  return bytes;
}

// The length of each frame in a stream, in order.
std::vector<uint32_t> frame_lengths(const std::vector<uint8_t>& stream) {
  std::vector<uint32_t> lengths;
  for (size_t at = 0; at + 4 <= stream.size();) {
    uint32_t length = stream[at] | stream[at + 1] << 8 | stream[at + 2] << 16 | uint32_t(stream[at + 3]) << 24;
    lengths.push_back(length);
    at += 4 + length;
  }
  return lengths;
}

template <class Reader>
auto read_all(Reader& reader, const std::vector<uint8_t>& stream, size_t cut) {
  std::vector<std::remove_cvref_t<decltype(*reader.next())>> messages;
  for (size_t at = 0; at < stream.size(); at += cut) {
    reader.append(stream.data() + at, std::min(cut, stream.size() - at));
    while (auto message = reader.next()) messages.push_back(std::move(*message));
  }
  return messages;
}

// Frames arrive cut anywhere by the socket: one byte at a time and in odd
// lengths that split heads and pieces, which must still give every message
// whole and in order.
TEST(BridgeWire, MessagesSurviveAnyCutAndKeepTheirOrder) {
  WireCall raw;
  raw.id = 7;
  raw.page = 0x0102030405060708ull;
  raw.kind = PayloadKind::raw;
  raw.command = "media_write";
  raw.key = "k3y";
  raw.headers = {{"x-stream", "s1"}, {"x-seq", "12"}};
  WireCall json;
  json.id = 8;
  json.page = 3;
  json.command = "macos_tabs_new#x";
  json.document = 0xa1a2a3a4a5a6a7a8ull;
  WireCall notice;
  notice.page = 3;
  notice.document = 12;
  notice.kind = PayloadKind::document_shown;
  const std::string bytes = pattern(2 * kPieceBytes + 3);
  const std::string answer_text = "\"" + std::string(300, 'a') + "\"";

  std::vector<uint8_t> calls;
  ASSERT_FALSE(encode_call(raw, bytes, calls));
  ASSERT_FALSE(encode_call(json, R"({"a":1})", calls));
  ASSERT_FALSE(encode_call(json, "", calls));
  ASSERT_FALSE(encode_call(notice, "", calls));
  // Answers, events and channel messages share one stream, in the order sent.
  const std::string event_json = "{\"bytes\":\"" + std::string(kPieceBytes + 5, 'b') + "\"}";
  std::vector<uint8_t> answers;
  encode_answer(9, true, "null", answers);
  ASSERT_TRUE(encode_page_delivery(DeliveryKind::event, 0x1122334455667788ull, "preview-socket-bytes", event_json,
                                   answers));
  encode_answer(10, false, answer_text, answers);
  ASSERT_TRUE(encode_page_delivery(DeliveryKind::channel, 5, "c-1", "{\"done\":1}", answers));

  for (size_t cut : {size_t{1}, size_t{4093}, calls.size()}) {
    CallReader reader;
    auto got = read_all(reader, calls, cut);
    ASSERT_EQ(got.size(), 4u) << cut;
    EXPECT_FALSE(reader.broken());
    EXPECT_EQ(got[0].id, 7u);
    EXPECT_EQ(got[0].page, 0x0102030405060708ull);
    EXPECT_EQ(got[0].kind, PayloadKind::raw);
    EXPECT_EQ(got[0].command, "media_write");
    EXPECT_EQ(got[0].key, "k3y");
    EXPECT_EQ(got[0].headers, raw.headers);
    EXPECT_TRUE(as_text(got[0].payload) == bytes) << cut;
    EXPECT_EQ(got[0].loss, PayloadLoss::none);
    EXPECT_EQ(got[1].command, "macos_tabs_new#x");
    EXPECT_EQ(got[1].kind, PayloadKind::json);
    EXPECT_EQ(as_text(got[1].payload), R"({"a":1})");
    EXPECT_EQ(got[1].document, 0xa1a2a3a4a5a6a7a8ull);
    EXPECT_EQ(got[2].id, 8u);
    EXPECT_TRUE(got[2].payload.empty());
    EXPECT_EQ(got[3].kind, PayloadKind::document_shown);
    EXPECT_EQ(got[3].page, 3u);
    EXPECT_EQ(got[3].document, 12u);
  }

  for (size_t cut : {size_t{3}, size_t{4093}}) {
    DeliveryReader reader;
    auto got = read_all(reader, answers, cut);
    ASSERT_EQ(got.size(), 4u) << cut;
    EXPECT_FALSE(reader.broken());
    EXPECT_EQ(got[0].kind, DeliveryKind::answer);
    EXPECT_EQ(got[0].id, 9u);
    EXPECT_TRUE(got[0].resolved);
    EXPECT_EQ(got[0].json, "null");
    EXPECT_EQ(got[1].kind, DeliveryKind::event);
    EXPECT_EQ(got[1].page, 0x1122334455667788ull);
    EXPECT_EQ(got[1].name, "preview-socket-bytes");
    EXPECT_TRUE(got[1].json == event_json);
    EXPECT_EQ(got[2].kind, DeliveryKind::answer);
    EXPECT_EQ(got[2].id, 10u);
    EXPECT_FALSE(got[2].resolved);
    EXPECT_EQ(got[2].json, answer_text);
    EXPECT_EQ(got[3].kind, DeliveryKind::channel);
    EXPECT_EQ(got[3].page, 5u);
    EXPECT_EQ(got[3].name, "c-1");
    EXPECT_EQ(got[3].json, "{\"done\":1}");
  }
}

// A name over its length field cannot go on the wire; the sender falls back
// to a script for it.
TEST(BridgeWire, PageDeliveriesRefuseNamesOverTheirField) {
  std::vector<uint8_t> out;
  EXPECT_FALSE(encode_page_delivery(DeliveryKind::channel, 1, std::string(65536, 'c'), "null", out));
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(encode_page_delivery(DeliveryKind::channel, 1, std::string(65535, 'c'), "null", out));
}

// A generated file saved from a page goes as one Base64 text of tens of
// megabytes: more than a frame may hold, so it travels in pieces.
TEST(BridgeWire, PayloadsLargerThanAFrameGoInPieces) {
  WireCall call;
  call.id = 1;
  call.command = "plugin:file-download|save";
  const std::string payload = pattern(kMaxFrameBytes + 5);
  std::vector<uint8_t> stream;
  ASSERT_FALSE(encode_call(call, payload, stream));

  std::vector<uint32_t> lengths = frame_lengths(stream);
  ASSERT_EQ(lengths.size(), 1 + kMaxFrameBytes / kPieceBytes + 1);
  for (size_t i = 1; i < lengths.size(); ++i) EXPECT_LE(lengths[i], kPieceBytes) << i;
  EXPECT_EQ(lengths.back(), 5u);

  CallReader reader;
  auto got = read_all(reader, stream, 1 << 16);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(reader.broken());
  EXPECT_TRUE(as_text(got[0].payload) == payload);
}

// A message over the reader's limit is refused on its own: its pieces are
// dropped unread and the message after it comes through.
TEST(BridgeWire, OversizedMessagesAreRefusedAndTheStreamGoesOn) {
  WireCall big;
  big.id = 1;
  big.command = "plugin:file-download|save";
  WireCall small;
  small.id = 2;
  small.command = big.command;
  std::vector<uint8_t> stream;
  ASSERT_FALSE(encode_call(big, pattern(kPieceBytes + 11), stream));
  ASSERT_FALSE(encode_call(small, "{}", stream));

  CallReader reader(kPieceBytes + 10);
  auto got = read_all(reader, stream, 1000);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].loss, PayloadLoss::too_large);
  EXPECT_TRUE(got[0].payload.empty());
  EXPECT_EQ(got[1].id, 2u);
  EXPECT_EQ(got[1].loss, PayloadLoss::none);
  EXPECT_EQ(as_text(got[1].payload), "{}");
  EXPECT_FALSE(reader.broken());

  // The sender refuses such a call before anything is written. The memory
  // is reserved, never touched.
  const size_t over = kMaxPayloadBytes + 1;
  void* region = mmap(nullptr, over, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  std::vector<uint8_t> out;
  EXPECT_EQ(encode_call(big, std::string_view(static_cast<const char*>(region), over), out),
            "Command plugin:file-download|save is larger than the 4 GiB a call may carry");
  EXPECT_TRUE(out.empty());
  munmap(region, over);
}

// A call's head may announce up to 4 GiB before a byte of it arrives. The
// reader holds only what has come, and nothing at all of a call whose head
// it does not admit: that call comes out refused once its pieces are read,
// and the next call is read as usual.
TEST(BridgeWire, PayloadsAreHeldAsTheyArriveAndOnlyOnceAdmitted) {
  WireCall stranger;
  stranger.id = 1;
  stranger.key = "wrong";
  stranger.command = "plugin:file-download|save";
  WireCall known;
  known.id = 2;
  known.key = "right";
  known.command = stranger.command;
  std::vector<uint8_t> stream;
  ASSERT_FALSE(encode_call(stranger, pattern(2 * kPieceBytes + 1), stream));
  ASSERT_FALSE(encode_call(known, pattern(3 * kPieceBytes), stream));

  std::vector<CallId> admitted;
  CallReader reader(kMaxPayloadBytes, [&](const WireCall& head) {
    EXPECT_TRUE(head.payload.empty());
    admitted.push_back(head.id);
    return head.key == "right";
  });
  auto got = read_all(reader, stream, 1 << 16);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(admitted, (std::vector<CallId>{1, 2}));
  EXPECT_EQ(got[0].id, 1u);
  EXPECT_EQ(got[0].loss, PayloadLoss::refused);
  EXPECT_EQ(got[0].payload.capacity(), 0u);
  EXPECT_EQ(got[1].loss, PayloadLoss::none);
  EXPECT_TRUE(as_text(got[1].payload) == pattern(3 * kPieceBytes));
  EXPECT_EQ(got[1].payload.capacity(), 3 * kPieceBytes) << "never more than the announced size";
}

// What a page puts in a raw call's headers is checked against the fields
// that carry it: a call that fits goes whole, one that does not is refused
// with its own text and writes nothing.
TEST(BridgeWire, HeadersAreHeldToTheirLengthFields) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> refusal;
  };
  auto many = [](size_t count) {
    std::vector<std::pair<std::string, std::string>> headers;
    for (size_t i = 0; i < count; ++i) headers.emplace_back("x-h" + std::to_string(i), "1");
    return headers;
  };
  const std::vector<Case> cases = {
      {"longest name", {{std::string(65535, 'n'), "v"}}, std::nullopt},
      {"name too long", {{std::string(65536, 'n'), "v"}}, "Command media_write has a header name longer than 65535 bytes"},
      {"most headers", many(65535), std::nullopt},
      {"too many headers", many(65536), "Command media_write has more than 65535 headers"},
      {"long value", {{"x-seq", std::string(70000, 'v')}}, std::nullopt},
      {"head over a frame", {{"x-seq", std::string(kMaxFrameBytes, 'v')}}, "Command media_write has headers of more than 64 MiB"},
  };
  for (const Case& c : cases) {
    WireCall call;
    call.id = 3;
    call.kind = PayloadKind::raw;
    call.command = "media_write";
    call.headers = c.headers;
    std::vector<uint8_t> out;
    EXPECT_EQ(encode_call(call, "body", out), c.refusal) << c.what;
    if (c.refusal) {
      EXPECT_TRUE(out.empty()) << c.what;
      continue;
    }
    CallReader reader;
    auto got = read_all(reader, out, out.size());
    ASSERT_EQ(got.size(), 1u) << c.what;
    EXPECT_EQ(got[0].headers, c.headers) << c.what;
    EXPECT_EQ(as_text(got[0].payload), "body") << c.what;
  }

  WireCall call;
  call.command = std::string(65536, 'c');
  std::vector<uint8_t> out;
  EXPECT_EQ(encode_call(call, "", out), "Command names are at most 65535 bytes");
  call.command = "ios_build_number";
  call.key = std::string(65536, 'k');
  EXPECT_TRUE(encode_call(call, "", out));
  EXPECT_TRUE(out.empty());
}

TEST(BridgeWire, FramesThatDoNotParseBreakTheStream) {
  WireCall call;
  call.id = 4;
  call.command = "preview_write";
  call.headers = {{"x-seq", "1"}};
  call.kind = PayloadKind::raw;
  std::vector<uint8_t> whole;
  ASSERT_FALSE(encode_call(call, "abc", whole));
  const std::vector<uint32_t> lengths = frame_lengths(whole);
  ASSERT_EQ(lengths.size(), 2u);
  const std::vector<uint8_t> head(whole.begin(), whole.begin() + 4 + lengths[0]);
  const std::vector<uint8_t> piece(whole.begin() + 4 + lengths[0], whole.end());

  auto reframe = [](std::vector<uint8_t> body) {
    auto length = static_cast<uint32_t>(body.size());
    std::vector<uint8_t> frame = {uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)};
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  };
  const std::vector<uint8_t> head_body(head.begin() + 4, head.end());
  auto broken = [](const std::vector<uint8_t>& stream) {
    CallReader reader;
    reader.append(stream.data(), stream.size());
    while (reader.next()) {
    }
    return reader.broken();
  };

  EXPECT_FALSE(broken(whole));
  // Every head cut short of its fields, and one with a byte too many.
  for (size_t size = 0; size < head_body.size(); ++size) {
    std::vector<uint8_t> cut(head_body.begin(), head_body.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_TRUE(broken(reframe(cut))) << size;
  }
  std::vector<uint8_t> longer = head_body;
  longer.push_back(0);
  EXPECT_TRUE(broken(reframe(longer)));
  // The kind follows the payload's size, the call id, the page and the
  // document, each eight bytes.
  std::vector<uint8_t> unknown_kind = head_body;
  unknown_kind[8 + 24] = 3;
  EXPECT_TRUE(broken(reframe(unknown_kind)));
  // A piece that runs past its message, and an empty one.
  std::vector<uint8_t> overlong = head;
  auto extra = reframe({'a', 'b', 'c', 'd'});
  overlong.insert(overlong.end(), extra.begin(), extra.end());
  EXPECT_TRUE(broken(overlong));
  std::vector<uint8_t> empty_piece = head;
  auto nothing = reframe({});
  empty_piece.insert(empty_piece.end(), nothing.begin(), nothing.end());
  EXPECT_TRUE(broken(empty_piece));
  // A frame announced over the limit.
  uint32_t length = kMaxFrameBytes + 1;
  EXPECT_TRUE(broken({uint8_t(length), uint8_t(length >> 8), uint8_t(length >> 16), uint8_t(length >> 24)}));

  // An answer with an outcome other than 0 or 1, a delivery of an unknown
  // kind, and an event whose name runs past its head.
  const std::vector<std::vector<uint8_t>> bad_deliveries = {
      {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 2},
      {0, 0, 0, 0, 0, 0, 0, 0, 3, 1, 0, 0, 0, 1},
      {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 'a', 'b'},
  };
  for (const auto& body : bad_deliveries) {
    DeliveryReader deliveries;
    auto frame = reframe(body);
    deliveries.append(frame.data(), frame.size());
    EXPECT_FALSE(deliveries.next());
    EXPECT_TRUE(deliveries.broken());
  }
}

}  // namespace
}  // namespace cadra::host::bridge
