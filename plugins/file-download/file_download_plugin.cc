#include "file_download_plugin.h"

#include <exception>
#include <new>
#include <optional>
#include <string>

#include "base64_file.h"
#include "downloads_folder.h"
#include "save_file.h"
#include "util/base64.h"
#include "util/json_fields.h"
#include "util/task_pool.h"

namespace cadra::file_download {
namespace {

Error invalid_text_argument(std::string_view command, const char* key) {
  return error("invalid argument \"" + std::string(key) + "\" of command \"" + std::string(command) +
               "\": expected a string");
}

Result<std::string> text_argument(const nlohmann::ordered_json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return invalid_text_argument(command, key);
  return args[key].get<std::string>();
}

// Like text_argument, but moves the text out of the arguments: the data of a
// save can be many megabytes and is never copied.
Result<std::string> take_text_argument(nlohmann::ordered_json& args, std::string_view command, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_string()) return invalid_text_argument(command, key);
  return std::move(args[key].get_ref<std::string&>());
}

Result<nlohmann::ordered_json> answer(Result<SavedFile> saved) {
  if (!saved) return error(saved.error());
  return saved_file_json(*saved);
}

// Runs the blocking work of `command` on the blocking pool and replies with
// its result. Work that runs out of memory is refused as any call whose memory
// cannot be had; another exception out of the work, or work that gets no
// thread, rejects the call with its description instead of ending the process.
template <class Work>
void run_blocking(std::string_view command, Work work, Reply reply) {
  Reply refused = reply;
  auto posted = blocking_pool().post([command = std::string(command), work = std::move(work),
                                      reply = std::move(reply)]() mutable {
    std::optional<Result<nlohmann::ordered_json>> result;
    try {
      result.emplace(answer(work()));
    } catch (const std::bad_alloc&) {
      result.emplace(error("Command plugin:file-download|" + command + " could not be received: out of memory"));
    } catch (const std::exception& failure) {
      result.emplace(error(failure.what()));
    }
    reply(std::move(*result));
  });
  if (!posted) refused(error(posted.error()));
}

// A save runs entirely on the blocking pool, from its argument checks on:
// the Base64 text can be many megabytes, and neither checking nor decoding it
// may hold up the thread that delivers page calls (the main thread).
void save(nlohmann::ordered_json args, Reply reply, DownloadOptions options) {
  run_blocking("save", [args = std::move(args), options = std::move(options)]() mutable -> Result<SavedFile> {
    auto name = take_text_argument(args, "save", "name");
    auto data = take_text_argument(args, "save", "data");
    if (!name) return error(name.error());
    if (!data) return error(data.error());
    auto bytes = base64_decode(*data);
    // The text is not needed once decoded; the file's bytes alone stay in memory.
    std::string().swap(*data);
    if (!bytes) return error("Invalid file data");
    auto folder = downloads_folder(options);
    if (!folder) return error(folder.error());
    return save_file(*folder, *name, *bytes);
  }, std::move(reply));
}

// A string member read in place: the text itself when it has no escapes,
// else `unescaped` holds its characters.
Result<std::string_view> string_member(const JsonStringMember& member, std::string& unescaped, const char* key) {
  if (member.kind != JsonStringMember::Kind::string) return invalid_text_argument("save", key);
  if (!member.escaped) return member.raw;
  unescaped = unescape_json_string(member.raw);
  return std::string_view(unescaped);
}

void download(std::string_view command, const nlohmann::ordered_json& args, ProgressSink progress, Reply reply,
              DownloadOptions options) {
  auto url = text_argument(args, command, "url");
  auto name = text_argument(args, command, "name");
  auto channel = text_argument(args, command, "onProgress");
  if (!url) return reply(error(url.error()));
  if (!name) return reply(error(name.error()));
  if (!channel) return reply(error(channel.error()));
  auto folder = downloads_folder(options);
  if (!folder) return reply(error(folder.error()));
  run_blocking(command, [url = std::move(*url), name = std::move(*name), folder = std::move(*folder),
                progress = std::move(progress), options = std::move(options)] {
    return download_file(url, name, folder, progress, options);
  }, std::move(reply));
}

}  // namespace

void save_json_text(ByteBuffer text, std::string not_json, Reply reply, DownloadOptions options) {
  run_blocking("save", [text = std::make_shared<ByteBuffer>(std::move(text)), not_json = std::move(not_json),
                options = std::move(options)]() -> Result<SavedFile> {
    static constexpr std::string_view kKeys[] = {"name", "data"};
    auto members = find_json_string_members(text->text(), kKeys);
    if (!members) return error(not_json);
    std::string unescaped_name, unescaped_data;
    auto name = string_member((*members)[0], unescaped_name, "name");
    auto data = string_member((*members)[1], unescaped_data, "data");
    if (!name) return error(name.error());
    if (!data) return error(data.error());
    if (!base64_decoded_size(*data)) return error("Invalid file data");
    auto folder = downloads_folder(options);
    if (!folder) return error(folder.error());
    return save_file_with(*folder, *name, [&data](int fd) { return write_base64(fd, *data); });
  }, std::move(reply));
}

bool handle(std::string_view command, nlohmann::ordered_json args, ProgressSink progress, Reply reply,
            DownloadOptions options) {
  if (command == "save") {
    save(std::move(args), std::move(reply), std::move(options));
    return true;
  }
  if (command == "download") {
    download(command, args, std::move(progress), std::move(reply), std::move(options));
    return true;
  }
  return false;
}

}  // namespace cadra::file_download
