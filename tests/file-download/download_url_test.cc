#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "file-download/download_url.h"
#include "file-download/web_url.h"

namespace cadra::file_download {
namespace {

struct UrlCase {
  std::string input;
  std::string href;  // empty: the URL must not parse
};

// How the parser writes URLs out; what a download then fetches is exactly this.
TEST(ParseWebUrl, WritesUrlsTheWayBrowsersDo) {
  const std::vector<UrlCase> cases = {
      {"https://example.com/a/b?c=d#frag", "https://example.com/a/b?c=d"},
      {"HTTPS://EXAMPLE.COM", "https://example.com/"},
      {"  https://example.com/x \n", "https://example.com/x"},
      {"ht\ttps://exa\nmple.com/", "https://example.com/"},
      {"https://example.com:443/", "https://example.com/"},
      {"http://localhost:80/", "http://localhost/"},
      {"http://localhost:8080", "http://localhost:8080/"},
      {"https:example.com/x", "https://example.com/x"},
      {"https:\\\\example.com\\a\\b", "https://example.com/a/b"},
      {"https://example.com/a/./b/../c/%2e%2E/d", "https://example.com/a/d"},
      {"https://example.com/..", "https://example.com/"},
      {"https://example.com/a b<c>\"d`{e}^", "https://example.com/a%20b%3Cc%3E%22d%60%7Be%7D%5E"},
      {"https://example.com/?q=a b'c", "https://example.com/?q=a%20b%27c"},
      {"https://example.com/caf\xC3\xA9", "https://example.com/caf%C3%A9"},
      {"https://ex%41mple.com/", "https://example.com/"},
      {"https://@example.com/", "https://example.com/"},
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://127.1/", "http://127.0.0.1/"},
      {"http://127.0.0.1./", "http://127.0.0.1/"},
      {"https://[0:0:0:0:0:0:0:1]:8443/", "https://[::1]:8443/"},
      {"https://[2001:DB8:0:0:1:0:0:1]/", "https://[2001:db8::1:0:0:1]/"},
      {"https://[::ffff:127.0.0.1]/", "https://[::ffff:7f00:1]/"},
      {"https://b\xC3\xBC" "cher.example/", "https://xn--bcher-kva.example/"},
      {"https://example.com:65535/", "https://example.com:65535/"},
      {"", ""},
      {"example.com/file", ""},
      {"1https://example.com", ""},
      {"https://", ""},
      {"https:///path", "https://path/"},
      {"https://user@/", ""},
      {"https://example.com:65536/", ""},
      {"https://example.com:8a/", ""},
      {"https://exa mple.com/", ""},
      {"https://exa%20mple.com/", ""},
      {"https://example.com%2F/", ""},
      {"http://256.0.0.1/", ""},
      {"http://1.2.3.4.5/", ""},
      {"http://08.0.0.1/", ""},
      {"https://[::1/", ""},
      {"https://[1::2::3]/", ""},
      {"https://[::1]x/", ""},
  };
  for (const auto& [input, href] : cases) {
    const auto url = parse_web_url(input);
    if (href.empty()) {
      EXPECT_FALSE(url.has_value()) << input << " -> " << url->href_without_fragment();
    } else {
      ASSERT_TRUE(url.has_value()) << input;
      EXPECT_EQ(url->href_without_fragment(), href) << input;
    }
  }
}

struct RuleCase {
  std::string url;
  std::string failure;  // empty: allowed
  bool https_only = false;
};

TEST(CheckDownloadUrl, AllowsHttpsAndLoopbackHttpOnly) {
  const std::string kHttps = "Downloads require an HTTPS URL";
  const std::string kInvalid = "Invalid download URL";
  const std::vector<RuleCase> cases = {
      {"https://example.com/file.zip", "", true},
      {"https://127.0.0.2/x", "", true},
      {"https://[::1]:9000/x", "", true},
      {"http://127.0.0.1:43210/media/x?download=1", ""},
      {"http://localhost/", ""},
      {"HTTP://LOCALHOST:8080/x", ""},
      {"http://0x7f.0.0.1:9/", ""},
      {"http://2130706433/", ""},
      {"http://localhost./", kHttps},
      {"http://example.com/", kHttps},
      {"http://127.0.0.2/", kHttps},
      {"http://[::1]/", kHttps},
      {"http://localhost.example.com/", kHttps},
      {"http://127.0.0.1@example.com/", kHttps},
      {"ftp://example.com/file", kHttps},
      {"file:///etc/passwd", kHttps},
      {"blob:https://example.com/uuid", kHttps},
      {"javascript:alert(1)", kHttps},
      {"https://user@example.com/", kHttps},
      {"https://user:secret@example.com/", kHttps},
      {"https://:secret@example.com/", kHttps},
      {"http://user@127.0.0.1/", kHttps},
      {"not a url", kInvalid},
      {"/relative/path", kInvalid},
      {"https://exa mple.com", kInvalid},
      {"ftp://[::1/", kInvalid},
  };
  for (const auto& [url, failure, https_only] : cases) {
    const auto target = check_download_url(url);
    if (failure.empty()) {
      ASSERT_TRUE(target.ok()) << url << ": " << target.error();
      EXPECT_EQ(target->https_only, https_only) << url;
    } else {
      ASSERT_FALSE(target.ok()) << url;
      EXPECT_EQ(target.error(), failure) << url;
    }
  }
}

// Browsers read "\" as "/" in http URLs; a client that did not would take
// "evil.example" for the host. The URL handed on must leave no such doubt.
TEST(CheckDownloadUrl, HandsOnAnUnambiguousUrl) {
  const auto target = check_download_url("http://127.0.0.1:8000\\@evil.example/x");
  ASSERT_TRUE(target.ok());
  EXPECT_EQ(target->url, "http://127.0.0.1:8000/@evil.example/x");
  EXPECT_TRUE(target->loopback);
}

}  // namespace
}  // namespace cadra::file_download
