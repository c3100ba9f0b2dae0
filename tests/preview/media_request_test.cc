/*
 * Tests the media request reader and the target parser without sockets. ScriptedStream hands its
 * text to the reader's read callback in pieces of a fixed size, so the reader has to join request
 * lines, headers and bodies that are split across reads. Each call to next() returns one parsed
 * request, or nothing once the stream ends or the input is refused. After a refused head,
 * overflow() tells which limit was passed. parse_media_target is checked on its own, splitting
 * "/w/<token>/<stream>?seq=<n>" into its three parts.
 */
#include "preview/media_request.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cadra::preview {
namespace {

// Feeds `input` to a reader in pieces of `chunk` bytes, as a socket might.
class ScriptedStream {
 public:
  // The default chunk of 4096 delivers most inputs in one read; a small chunk such as 5 splits the
  // request line in the middle of a word.
  explicit ScriptedStream(std::string input, size_t chunk = 4096) : input_(std::move(input)), chunk_(chunk) {}

  // The callback captures this, so the stream must outlive the reader. Each call copies min(size,
  // chunk_, bytes left) and returns 0 once the input is used up, which the reader takes as the end
  // of the stream.
  MediaRequestReader reader() {
    return MediaRequestReader([this](uint8_t* buffer, size_t size) -> ssize_t {
      size_t take = std::min({size, chunk_, input_.size() - at_});
      std::copy_n(input_.data() + at_, take, reinterpret_cast<char*>(buffer));
      at_ += take;
      return static_cast<ssize_t>(take);
    });
  }

 private:
  std::string input_;
  size_t chunk_;
  // Offset of the next byte to hand out; it only grows, up to input_.size().
  size_t at_ = 0;
};

// With 5-byte pieces, the lowercase-mixed header name, the two blanks and the plus sign in
// "content-LENGTH:  +2 " still give a length of 2. So the name is matched without regard to case
// and the value is trimmed.
TEST(MediaRequestReader, ReadsKeptAliveRequestsOneAfterAnother) {
  ScriptedStream stream(
      "OPTIONS /anything HTTP/1.1\r\nOrigin: x\r\n\r\n"
      "POST /w/t/s?seq=1 HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"
      "POST /w/t/s?seq=2 HTTP/1.1\r\ncontent-LENGTH:  +2 \r\n\r\nde",
      5);
  auto reader = stream.reader();

  auto options = reader.next();
  ASSERT_TRUE(options);
  EXPECT_EQ(options->method, MediaRequest::Method::options);
  EXPECT_EQ(options->target, "/anything");

  auto first = reader.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->method, MediaRequest::Method::post);
  EXPECT_EQ(first->target, "/w/t/s?seq=1");
  EXPECT_EQ(std::string(first->body.begin(), first->body.end()), "abc");

  auto second = reader.next();
  ASSERT_TRUE(second);
  EXPECT_EQ(std::string(second->body.begin(), second->body.end()), "de");

  // After "de" the callback returns 0, so a fourth request cannot be read.
  EXPECT_FALSE(reader.next());
}

// Only "z" follows the head, so the request parses only if the later Content-Length: 1 replaces
// the earlier 9, and if X-Content-Length, whose name merely ends in the same word, is skipped.
TEST(MediaRequestReader, LastContentLengthWinsAndOthersAreIgnored) {
  ScriptedStream stream(
      "POST /x HTTP/1.1\r\nContent-Length: 9\r\nX-Content-Length: 1\r\nContent-Length: 1\r\n\r\nz");
  auto reader = stream.reader();
  auto request = reader.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body, std::vector<uint8_t>{'z'});
}

// "Content-Length : 4" does not count as the length header, so the reader expects no body, and the
// four bytes that never arrive are not waited for.
TEST(MediaRequestReader, HeaderNameWithSpaceBeforeColonIsNotTheLength) {
  ScriptedStream stream("POST /x HTTP/1.1\r\nContent-Length : 4\r\n\r\n");
  auto reader = stream.reader();
  auto request = reader.next();
  ASSERT_TRUE(request);
  EXPECT_TRUE(request->body.empty());
}

TEST(MediaRequestReader, BareLineFeedsEndTheHeadToo) {
  ScriptedStream stream("POST /x HTTP/1.1\nContent-Length: 2\n\nok");
  auto reader = stream.reader();
  auto request = reader.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(std::string(request->body.begin(), request->body.end()), "ok");
}

struct ClosingCase {
  const char* name;
  std::string input;
};

class MediaRequestReaderCloses : public ::testing::TestWithParam<ClosingCase> {};

// The first next() must already return nothing; the reader never skips a bad request to reach a
// later one.
TEST_P(MediaRequestReaderCloses, WithoutARequest) {
  ScriptedStream stream(GetParam().input);
  auto reader = stream.reader();
  EXPECT_FALSE(reader.next());
}

// LengthOverLimit sends 262145, one byte past the 262144-byte body that AcceptsTheLargestPiece
// accepts. LowercaseMethod shows that method names are matched with case.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaRequestReaderCloses,
    ::testing::Values(
        ClosingCase{"Empty", ""}, ClosingCase{"Get", "GET / HTTP/1.1\r\n\r\n"},
        ClosingCase{"Head", "HEAD / HTTP/1.1\r\n\r\n"},
        ClosingCase{"LowercaseMethod", "post /w/a/b?seq=0 HTTP/1.1\r\nContent-Length: 1\r\n\r\nx"},
        ClosingCase{"LengthOverLimit", "POST /x HTTP/1.1\r\nContent-Length: 262145\r\n\r\n"},
        ClosingCase{"LengthNotANumber", "POST /x HTTP/1.1\r\nContent-Length: 12a\r\n\r\n"},
        ClosingCase{"NegativeLength", "POST /x HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        ClosingCase{"BodyCutShort", "POST /x HTTP/1.1\r\nContent-Length: 5\r\n\r\nab"},
        ClosingCase{"HeadCutShort", "POST /x HTTP/1.1\r\nContent-Length: 1\r\n"},
        ClosingCase{"InvalidUtf8RequestLine", "OPTIONS /\xff HTTP/1.1\r\n\r\n"},
        ClosingCase{"InvalidUtf8Header", "OPTIONS / HTTP/1.1\r\nX: \xc0\xaf\r\n\r\n"}),
    [](const auto& info) { return info.param.name; });

// In the first request, the last header named Host in any case wins and is trimmed to
// "localhost:9", and X-Host is ignored. In the second request, "Host :" is not a Host header, so
// host stays empty.
TEST(MediaRequestReader, KeepsTheLastHostHeaderTrimmed) {
  ScriptedStream stream(
      "OPTIONS / HTTP/1.1\r\nHost: a\r\nX-Host: b\r\nhOST:  localhost:9 \r\n\r\n"
      "OPTIONS / HTTP/1.1\r\nHost : c\r\n\r\n");
  auto reader = stream.reader();
  auto with_host = reader.next();
  ASSERT_TRUE(with_host);
  EXPECT_EQ(with_host->host, "localhost:9");
  auto without_host = reader.next();
  ASSERT_TRUE(without_host);
  EXPECT_FALSE(without_host->host);
}

// The limits count the line endings; one byte more is an overflow, and the
// reader stops reading there (the stream fed below never ends).
TEST(MediaRequestReader, BoundsTheRequestLineAndTheHead) {
  // The result is exactly `size` bytes long: "OPTIONS /" (9) plus " HTTP/1.1\r\n" (11) make the 20
  // fixed bytes, and the rest is letters.
  const auto request_line = [](size_t size) {
    return "OPTIONS /" + std::string(size - 20, 'a') + " HTTP/1.1\r\n";
  };
  // The result is exactly `size` bytes long, counting the closing blank line. It starts with a
  // 64-byte request line and adds 1024-byte filler headers ("X: " + 1019 + CRLF) while more than
  // 1024 bytes remain. A Y header then takes the remainder, where "Y: ", CRLF and the empty line's
  // CRLF add up to 7.
  const auto head = [&](size_t size) {
    std::string text = request_line(64);
    while (text.size() + 1024 < size) text += "X: " + std::string(1019, 'h') + "\r\n";
    return text + "Y: " + std::string(size - text.size() - 7, 'h') + "\r\n\r\n";
  };
  struct Case {
    std::string input;
    std::optional<HeadOverflow> overflow;
  };
  // The request-line cases add "\r\n" so that the head ends right after the line.
  const std::vector<Case> cases = {
      {request_line(kMaxRequestLineBytes) + "\r\n", std::nullopt},
      {request_line(kMaxRequestLineBytes + 1) + "\r\n", HeadOverflow::request_line},
      {head(kMaxRequestHeadBytes), std::nullopt},
      {head(kMaxRequestHeadBytes + 1), HeadOverflow::head},
  };
  for (const auto& [input, overflow] : cases) {
    // The 'z' tail keeps bytes coming past either limit, so a reader that only stopped at the end
    // of its input would drain the stream and trip the EXPECT_GT below.
    const std::string endless = input + std::string(kMaxRequestHeadBytes, 'z');
    size_t at = 0;
    MediaRequestReader reader([&](uint8_t* buffer, size_t size) -> ssize_t {
      size_t take = std::min(size, endless.size() - at);
      EXPECT_GT(take, 0u) << "read past the limit";
      std::copy_n(endless.data() + at, take, reinterpret_cast<char*>(buffer));
      at += take;
      return static_cast<ssize_t>(take);
    });
    auto request = reader.next();
    // A fitting input yields a request and no overflow; one byte more yields no request and the
    // overflow kind for the limit it passed.
    EXPECT_EQ(request.has_value(), !overflow) << input.size();
    EXPECT_EQ(reader.overflow(), overflow) << input.size();
  }
}

// 262144 bytes is the largest body accepted, sent in a single piece.
TEST(MediaRequestReader, AcceptsTheLargestPiece) {
  std::string body(262144, 'm');
  ScriptedStream stream("POST /x HTTP/1.1\r\nContent-Length: 262144\r\n\r\n" + body);
  auto reader = stream.reader();
  auto request = reader.next();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->body.size(), 262144u);
}

// For invalid cases, token, stream_id and seq are never compared.
struct TargetCase {
  const char* name;
  const char* target;
  bool valid;
  const char* token;
  const char* stream_id;
  uint64_t seq;
};

class MediaTargetParsing : public ::testing::TestWithParam<TargetCase> {};

TEST_P(MediaTargetParsing, SplitsTokenStreamAndSeq) {
  const TargetCase& c = GetParam();
  auto parsed = parse_media_target(c.target);
  ASSERT_EQ(parsed.has_value(), c.valid) << c.target;
  if (!c.valid) return;
  EXPECT_EQ(parsed->token, c.token);
  EXPECT_EQ(parsed->stream_id, c.stream_id);
  EXPECT_EQ(parsed->seq, c.seq);
}

// By these cases, the token runs from "/w/" to the next slash. The stream id takes everything up
// to "?", slashes included, and may be empty. seq must be the only parameter, a non-empty decimal
// number with an optional plus sign that fits in uint64_t: 18446744073709551615 is accepted and
// one more is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, MediaTargetParsing,
    ::testing::Values(TargetCase{"Plain", "/w/tok/stream?seq=0", true, "tok", "stream", 0},
                      TargetCase{"StreamWithSlashAndPlusSeq", "/w/tok/a/b?seq=+7", true, "tok", "a/b", 7},
                      TargetCase{"EmptyStreamLargestSeq", "/w/tok/?seq=18446744073709551615", true, "tok", "", 18446744073709551615u},
                      TargetCase{"SeqPastU64", "/w/tok/s?seq=18446744073709551616", false, "", "", 0},
                      TargetCase{"NoSeq", "/w/tok/s", false, "", "", 0}, TargetCase{"EmptySeq", "/w/tok/s?seq=", false, "", "", 0},
                      TargetCase{"FurtherParameter", "/w/tok/s?seq=1&x=2", false, "", "", 0},
                      TargetCase{"NoSlashAfterToken", "/w/tok?seq=1", false, "", "", 0}, TargetCase{"OtherPrefix", "/x/tok/s?seq=1", false, "", "", 0},
                      TargetCase{"NegativeSeq", "/w/tok/s?seq=-1", false, "", "", 0}, TargetCase{"Empty", "", false, "", "", 0}));

// The second string joins two-, three- and four-byte sequences, all of which must pass.
TEST(Utf8, AcceptsWellFormedAndRefusesMalformedSequences) {
  EXPECT_TRUE(is_valid_utf8("plain ascii"));
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // past U+10FFFF
  EXPECT_FALSE(is_valid_utf8("\xe2\x82"));          // cut short
  EXPECT_FALSE(is_valid_utf8("\x80"));              // lone continuation
}

}  // namespace
}  // namespace cadra::preview
