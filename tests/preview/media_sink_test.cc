#include "preview/media_sink.h"

#include <gtest/gtest.h>

#include "preview/preview_commands.h"
#include "preview_test_support.h"

namespace cadra::preview {
namespace {

using testing::LoopbackClient;
using testing::new_tunnel_id;
using testing::PreviewFixture;

const std::string kNoContent = media_sink_answer("204 No Content");
const std::string kConflict = media_sink_answer("409 Conflict");

class MediaSink : public PreviewFixture {
 protected:
  void SetUp() override {
    PreviewFixture::SetUp();
    auto started = start_media_sink(proxy, MediaSinkOptions{std::chrono::milliseconds(500)});
    ASSERT_TRUE(started.ok()) << started.error();
    sink_address = *started;
    preview = connect(open_tunnel(new_tunnel_id(), "tab-1", "media"));
  }

  std::string post(uint64_t seq, std::string_view body, const std::string& stream_id) {
    return "POST /w/" + sink_address.token + "/" + stream_id + "?seq=" + std::to_string(seq) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
  }

  MediaSinkAddress sink_address;
  Connection preview;
};

TEST_F(MediaSink, AnswersOptionsToAnyTargetAndKeepsTheConnection) {
  EXPECT_EQ(kNoContent,
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: *\r\n"
            "Access-Control-Allow-Methods: POST\r\n"
            "Access-Control-Allow-Headers: *\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Content-Length: 0\r\n\r\n");
  auto client = LoopbackClient::connect(sink_address.port);
  client.send("OPTIONS /anything/at/all HTTP/1.1\r\nOrigin: http://127.0.0.1:9\r\n\r\n");
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  client.send("OPTIONS * HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
}

TEST_F(MediaSink, WritesPostedPiecesInOrder) {
  auto client = LoopbackClient::connect(sink_address.port);
  client.send(post(1, "world", preview.stream_id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  client.send(post(0, "hello ", preview.stream_id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  EXPECT_EQ(preview.client.receive(11), "hello world");
}

TEST_F(MediaSink, RefusedPostsAnswerConflictAndKeepTheConnection) {
  const std::string& id = preview.stream_id;
  const std::string token = sink_address.token;
  std::string wrong_token = token;
  wrong_token[0] = wrong_token[0] == 'a' ? 'b' : 'a';
  const std::vector<std::string> refused{
      "POST /w/" + wrong_token + "/" + id + "?seq=0 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "x/" + id + "?seq=0 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + " HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq=0&x=1 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq= HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "/" + id + "?seq=0 HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
      "POST /w/" + token + "/" + id + "?seq=0 HTTP/1.1\r\nContent-Length : 1\r\n\r\nx",
      "POST /w/" + token + "/" + new_tunnel_id() + "?seq=0 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
      "POST /w/" + token + "?seq=0 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx",
  };
  auto client = LoopbackClient::connect(sink_address.port);
  for (const std::string& request : refused) {
    client.send(request);
    // The header with a blank before its colon leaves the body unread; it
    // then starts the next request, which is refused too.
    if (request.find("Content-Length :") != std::string::npos) {
      EXPECT_EQ(client.receive(kConflict.size()), kConflict);
      client.close();
      client = LoopbackClient::connect(sink_address.port);
      continue;
    }
    EXPECT_EQ(client.receive(kConflict.size()), kConflict) << request;
  }
  client.send(post(0, "ok", id));
  EXPECT_EQ(client.receive(kNoContent.size()), kNoContent);
  EXPECT_EQ(preview.client.receive(2), "ok");
}

TEST_F(MediaSink, ClosesWithoutAnswerWhatItCannotServe) {
  const std::string token = sink_address.token;
  for (const std::string& request :
       {std::string("GET / HTTP/1.1\r\n\r\n"), std::string("HEAD / HTTP/1.1\r\n\r\n"),
        "POST /w/" + token + "/" + preview.stream_id + "?seq=0 HTTP/1.1\r\nContent-Length: 262145\r\n\r\n",
        std::string("OPTIONS /\xc3\x28 HTTP/1.1\r\n\r\n"), std::string("OPTIONS / HTTP/1.1\r\nX: \xff\r\n\r\n")}) {
    auto client = LoopbackClient::connect(sink_address.port);
    client.send(request);
    EXPECT_EQ(client.receive(1), "") << request;
    EXPECT_TRUE(client.sees_end(std::chrono::milliseconds(100))) << request;
  }
}

TEST_F(MediaSink, IdleConnectionIsClosedAfterTheTimeout) {
  auto client = LoopbackClient::connect(sink_address.port);
  client.send("OPTIONS / HTTP/1.1\r\n");
  EXPECT_TRUE(client.sees_end(std::chrono::seconds(5)));
}

TEST(MediaSinkCommand, StartsOnceAndAnswersTheSameSinkEveryTime) {
  auto proxy = std::make_shared<PreviewProxy>(std::make_shared<testing::RecordingSink>());
  auto first = media_sink(proxy);
  ASSERT_TRUE(first.ok()) << first.error();
  auto second = media_sink(proxy);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(first->dump(), second->dump());

  ASSERT_TRUE(first->is_array());
  ASSERT_EQ(first->size(), 2u);
  EXPECT_TRUE((*first)[0].is_number_unsigned());
  std::string token = (*first)[1];
  ASSERT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(token[12], '4');
  EXPECT_NE(std::string("89ab").find(token[16]), std::string::npos);
  EXPECT_EQ(first->dump(), "[" + std::to_string((*first)[0].get<uint16_t>()) + ",\"" + token + "\"]");
}

}  // namespace
}  // namespace cadra::preview
