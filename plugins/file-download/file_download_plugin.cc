#include "file_download_plugin.h"

#include <exception>
#include <optional>
#include <string>

#include "downloads_folder.h"
#include "save_file.h"
#include "util/base64.h"
#include "util/task_pool.h"

namespace cadra::file_download {
namespace {

Result<std::string> text_argument(const nlohmann::json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) {
    return error("invalid argument \"" + std::string(key) + "\" of command \"" + std::string(command) +
                 "\": expected a string");
  }
  return args[key].get<std::string>();
}

Result<nlohmann::ordered_json> answer(Result<SavedFile> saved) {
  if (!saved) return error(saved.error());
  return saved_file_json(*saved);
}

// Runs the blocking work on the blocking pool and replies with its result. An
// exception out of the work (memory exhausted, for one) rejects the call with
// its description instead of ending the process.
template <class Work>
void run_blocking(Work work, Reply reply) {
  blocking_pool().post([work = std::move(work), reply = std::move(reply)]() mutable {
    std::optional<Result<nlohmann::ordered_json>> result;
    try {
      result.emplace(answer(work()));
    } catch (const std::exception& failure) {
      result.emplace(error(failure.what()));
    }
    reply(std::move(*result));
  });
}

void save(std::string_view command, const nlohmann::json& args, Reply reply, const DownloadOptions& options) {
  auto name = text_argument(args, command, "name");
  auto data = text_argument(args, command, "data");
  if (!name) return reply(error(name.error()));
  if (!data) return reply(error(data.error()));
  auto bytes = base64_decode(*data);
  if (!bytes) return reply(error("Invalid file data"));
  auto folder = downloads_folder(options);
  if (!folder) return reply(error(folder.error()));
  run_blocking([folder = std::move(*folder), name = std::move(*name), bytes = std::move(*bytes)] {
    return save_file(folder, name, bytes);
  }, std::move(reply));
}

void download(std::string_view command, const nlohmann::json& args, ProgressSink progress, Reply reply,
              DownloadOptions options) {
  auto url = text_argument(args, command, "url");
  auto name = text_argument(args, command, "name");
  auto channel = text_argument(args, command, "onProgress");
  if (!url) return reply(error(url.error()));
  if (!name) return reply(error(name.error()));
  if (!channel) return reply(error(channel.error()));
  auto folder = downloads_folder(options);
  if (!folder) return reply(error(folder.error()));
  run_blocking([url = std::move(*url), name = std::move(*name), folder = std::move(*folder),
                progress = std::move(progress), options = std::move(options)] {
    return download_file(url, name, folder, progress, options);
  }, std::move(reply));
}

}  // namespace

bool handle(std::string_view command, const nlohmann::json& args, ProgressSink progress, Reply reply,
            DownloadOptions options) {
  if (command == "save") {
    save(command, args, std::move(reply), options);
    return true;
  }
  if (command == "download") {
    download(command, args, std::move(progress), std::move(reply), std::move(options));
    return true;
  }
  return false;
}

}  // namespace cadra::file_download
