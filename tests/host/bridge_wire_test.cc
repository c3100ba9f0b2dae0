#include "host/bridge/bridge_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace cadra::host::bridge {
namespace {

std::string as_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Frames arrive cut anywhere by the socket: byte by byte here, which must
// still give every frame whole and in order.
TEST(BridgeWire, CallsSurviveAnyCutAndKeepTheirOrder) {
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
  json.key = "";
  std::string bytes("\0\xff\x01", 3);

  std::vector<uint8_t> stream;
  encode_call(raw, bytes, stream);
  encode_call(json, R"({"a":1})", stream);
  encode_answer(9, true, "null", stream);

  FrameReader reader;
  std::vector<std::string> bodies;
  for (uint8_t byte : stream) {
    reader.append(&byte, 1);
    while (auto body = reader.next()) bodies.push_back(*body);
  }
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_FALSE(reader.broken());

  auto first = decode_call(bodies[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, 7u);
  EXPECT_EQ(first->page, 0x0102030405060708ull);
  EXPECT_EQ(first->kind, PayloadKind::raw);
  EXPECT_EQ(first->command, "media_write");
  EXPECT_EQ(first->key, "k3y");
  EXPECT_EQ(first->headers, raw.headers);
  EXPECT_EQ(as_text(first->payload), bytes);

  auto second = decode_call(bodies[1]);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->command, "macos_tabs_new#x");
  EXPECT_EQ(second->kind, PayloadKind::json);
  EXPECT_EQ(as_text(second->payload), R"({"a":1})");

  auto answer = decode_answer(bodies[2]);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->id, 9u);
  EXPECT_TRUE(answer->resolved);
  EXPECT_EQ(answer->json, "null");
}

TEST(BridgeWire, BodiesThatDoNotParseAreRefused) {
  WireCall call;
  call.command = "preview_write";
  call.headers = {{"x-seq", "1"}};
  call.kind = PayloadKind::raw;
  std::vector<uint8_t> frame;
  encode_call(call, "", frame);
  std::string body(frame.begin() + 4, frame.end());
  // Every cut short of the end of the fields is refused.
  size_t fields_end = body.size();
  for (size_t size = 0; size < fields_end; ++size) EXPECT_FALSE(decode_call(body.substr(0, size))) << size;
  EXPECT_TRUE(decode_call(body));
  std::string unknown_kind = body;
  unknown_kind[12] = 2;
  EXPECT_FALSE(decode_call(unknown_kind));
  EXPECT_FALSE(decode_answer(std::string("\x01\x00\x00\x00\x02", 5)));
  EXPECT_FALSE(decode_answer(std::string("\x01\x00", 2)));
}

TEST(BridgeWire, OversizedFrameBreaksTheStream) {
  FrameReader reader;
  uint32_t length = kMaxFrameBytes + 1;
  uint8_t header[4] = {static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8),
                       static_cast<uint8_t>(length >> 16), static_cast<uint8_t>(length >> 24)};
  reader.append(header, sizeof header);
  EXPECT_FALSE(reader.next());
  EXPECT_TRUE(reader.broken());
}

}  // namespace
}  // namespace cadra::host::bridge
