#include "download_file.h"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "download_url.h"
#include "file_writer.h"
#include "http_status_text.h"
#include "partial_file.h"

namespace cadra::file_download {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 10;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// Resolves a Location header, which may be relative, against the URL that
// answered with it.
std::optional<std::string> resolve_location(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, CurlUrlDeleter> url(curl_url());
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(url.get(), CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  char* resolved = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &resolved, 0) != CURLUE_OK) return std::nullopt;
  std::string text(resolved);
  curl_free(resolved);
  return text;
}

// One download: the requests of its redirect chain and the copy of the final
// body. libcurl pushes the response to the callbacks below on the thread that
// runs the transfer; a callback that answers "stop" records the failure text
// first, so the transfer's own error code only fills in where none was given.
class Transfer {
 public:
  Transfer(const std::filesystem::path& folder, std::string_view name, const ProgressSink& progress,
           const DownloadOptions& options)
      : folder_(folder), name_(name), progress_(progress), options_(options) {}

  Result<SavedFile> run(DownloadTarget target) {
    ensure_curl_initialised();
    std::unique_ptr<CURL, CurlEasyDeleter> easy(curl_easy_init());
    if (!easy) return error("builder error");
    easy_ = easy.get();
    head_deadline_ = Clock::now() + options_.timeout;
    // The switch is the first URL's: a download that starts on https stays on
    // https through all its redirects.
    const bool https_only = target.https_only;

    for (int redirects = 0;; ++redirects) {
      location_.clear();
      redirected_ = false;
      if (!configure(target)) return error("builder error");
      const CURLcode code = curl_easy_perform(easy_);
      if (!redirected_) return finish(code);

      if (redirects == kMaxRedirects) return error("error following redirect");
      const auto next_url = resolve_location(target.url, location_);
      if (!next_url) return error("error following redirect");
      auto next = check_download_url(*next_url);
      if (!next || (https_only && !next->https_only)) return error("error following redirect");
      target = std::move(*next);
    }
  }

 private:
  bool configure(const DownloadTarget& target) {
    curl_easy_reset(easy_);
    const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(head_deadline_ - Clock::now());
    const long connect_timeout_ms = std::max<long>(1, static_cast<long>(remaining.count()));
    bool ok = true;
    const auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(easy_, option, value) == CURLE_OK; };
    set(CURLOPT_URL, target.url.c_str());
    // Redirects are followed here, not by libcurl, so that every target
    // passes the same address rules before a request is sent to it.
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PROTOCOLS_STR, target.https_only ? "https" : "http");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_HTTPGET, 1L);
    set(CURLOPT_BUFFERSIZE, static_cast<long>(kCopyBufferBytes));
    set(CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms);
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    set(CURLOPT_HEADERFUNCTION, &Transfer::on_header);
    set(CURLOPT_HEADERDATA, this);
    set(CURLOPT_WRITEFUNCTION, &Transfer::on_body);
    set(CURLOPT_WRITEDATA, this);
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &Transfer::on_tick);
    set(CURLOPT_XFERINFODATA, this);
    // A proxy cannot reach this computer's own servers.
    if (target.loopback) set(CURLOPT_NOPROXY, "*");
    if (options_.ca_file) set(CURLOPT_CAINFO, options_.ca_file->c_str());
    return ok;
  }

  Result<SavedFile> finish(CURLcode code) {
    if (code == CURLE_OK && head_done_) {
      auto path = file_->complete();
      if (!path) return error(path.error());
      return SavedFile{*path};
    }
    std::string text;
    if (failure_) {
      text = *failure_;
    } else if (!head_done_) {
      text = "error sending request";
    } else if (code == CURLE_OPERATION_TIMEDOUT) {
      text = "error decoding response body";
    } else {
      text = "request or response body error";
    }
    // The temporary goes with its PartialFile; nothing is left behind.
    file_.reset();
    return error(std::move(text));
  }

  static size_t on_header(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    try {
      return transfer->header_line(std::string_view(data, bytes)) ? bytes : 0;
    } catch (...) {
      transfer->failure_ = "error sending request";
      return 0;
    }
  }

  static size_t on_body(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    const size_t bytes = size * count;
    try {
      return transfer->body_block(reinterpret_cast<const uint8_t*>(data), bytes) ? bytes : 0;
    } catch (...) {
      transfer->failure_ = "request or response body error";
      return 0;
    }
  }

  static int on_tick(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->within_time() ? 0 : 1;
  }

  bool header_line(std::string_view line) {
    if (head_done_) return true;  // trailers after a chunked body
    if (starts_with_ignoring_case(line, "http/")) location_.clear();
    if (starts_with_ignoring_case(line, "location:")) location_ = trim(line.substr(9));
    if (line == "\r\n" || line == "\n") return end_of_head();
    return true;
  }

  // The whole head of a response is in. Decides, before any file exists,
  // whether this response is followed, refused or saved.
  bool end_of_head() {
    long status = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return true;  // an interim response; the real head follows
    if (is_followed_redirect(status) && !location_.empty()) {
      redirected_ = true;
      return false;
    }
    if (status >= 400 && status <= 599) {
      failure_ = http_status_error_text(status);
      return false;
    }
    curl_off_t length = -1;
    curl_easy_getinfo(easy_, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length >= 0) total_ = static_cast<uint64_t>(length);
    if (total_ && *total_ > options_.max_bytes) {
      failure_ = "File exceeds 5 GB";
      return false;
    }
    if (auto created = create_folder(folder_); !created) {
      failure_ = created.error();
      return false;
    }
    auto file = PartialFile::create(folder_, name_);
    if (!file) {
      failure_ = file.error();
      return false;
    }
    file_.emplace(std::move(*file));
    head_done_ = true;
    last_data_ = Clock::now();
    return true;
  }

  // A block of the body as libcurl hands it over, copied in pieces of at
  // most kCopyBufferBytes, each counted and reported before it is written.
  bool body_block(const uint8_t* data, size_t size) {
    if (!head_done_) return true;
    last_data_ = Clock::now();
    for (size_t offset = 0; offset < size; offset += kCopyBufferBytes) {
      if (!body_piece(data + offset, std::min(kCopyBufferBytes, size - offset))) return false;
    }
    return true;
  }

  // The copy stops one byte past the limit: that byte is what tells a body of
  // exactly the limit from a larger one.
  bool body_piece(const uint8_t* data, size_t size) {
    const uint64_t room = options_.max_bytes + 1 - loaded_;
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(size, room));
    loaded_ += piece;
    report_progress(piece);
    if (auto written = write_all(file_->fd(), std::span(data, piece)); !written) {
      failure_ = written.error();
      return false;
    }
    if (loaded_ > options_.max_bytes) {
      failure_ = "File exceeds 5 GB";
      return false;
    }
    return true;
  }

  void report_progress(size_t piece) {
    if (!total_ || piece == 0) return;
    const auto now = Clock::now();
    if (last_report_ && std::chrono::duration_cast<std::chrono::milliseconds>(now - *last_report_) < kProgressInterval) {
      return;
    }
    last_report_ = now;
    try {
      progress_(nlohmann::json{{"loaded", loaded_}, {"total", *total_}});
    } catch (...) {
      // A message that cannot be formed or delivered is dropped; the
      // transfer goes on.
    }
  }

  // Until the head is in, the whole exchange has the time-out; after that,
  // each wait for more of the body has it again.
  bool within_time() {
    const auto now = Clock::now();
    if (!head_done_ && now >= head_deadline_) {
      failure_ = "error sending request";
      return false;
    }
    if (head_done_ && now - last_data_ >= options_.timeout) {
      failure_ = "error decoding response body";
      return false;
    }
    return true;
  }

  const std::filesystem::path& folder_;
  const std::string name_;
  const ProgressSink& progress_;
  const DownloadOptions& options_;

  CURL* easy_ = nullptr;
  Clock::time_point head_deadline_;
  std::string location_;
  bool redirected_ = false;
  bool head_done_ = false;
  std::optional<std::string> failure_;

  std::optional<PartialFile> file_;
  std::optional<uint64_t> total_;
  uint64_t loaded_ = 0;
  std::optional<Clock::time_point> last_report_;
  Clock::time_point last_data_;
};

}  // namespace

Result<SavedFile> download_file(std::string_view url, std::string_view name, const std::filesystem::path& folder,
                                const ProgressSink& progress, const DownloadOptions& options) {
  auto target = check_download_url(url);
  if (!target) return error(target.error());
  return Transfer(folder, name, progress, options).run(std::move(*target));
}

}  // namespace cadra::file_download
