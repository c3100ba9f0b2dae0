/*
 * Tests the asset server: the build's table, path fallbacks to the app page, content types and
 * script hashes, and, on small hand-built brotli tables, undecodable entries, a missing app page,
 * lossy percent decoding and sniffing.
 */
#include "app/asset_server.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <string>

namespace cadra::app {
namespace {

std::string text_of(const std::vector<uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// Returns the first embedded entry whose key is under /assets/ and ends with the suffix, or null
// when there is none.
const AssetEntry* first_chunk(const AssetTable&, std::string_view suffix) {
  for (const auto& entry : embedded_assets())
    if (entry.key.starts_with("/assets/") && entry.key.ends_with(suffix)) return &entry;
  return nullptr;
}

class EmbeddedAssets : public ::testing::Test {
 protected:
  AssetTable table{embedded_assets()};
  // Loaded as the fixture is built, so every test here needs /index.html to load.
  std::string index = text_of(*table.load("/index.html"));
};

TEST_F(EmbeddedAssets, HoldsThePagesBootScriptsAndWorker) {
  for (const char* key : {"/index.html", "/landing.html", "/setup.html", "/tabs.html", "/theme-init.js",
                          "/native-mobile.js", "/page-zoom.js", "/media-sw.js", "/assets/cadra-app-icon.svg"}) {
    EXPECT_NE(table.find(key), nullptr) << key;
  }
}

TEST_F(EmbeddedAssets, PathsResolveThroughTheFallbacks) {
  struct Case {
    const char* path;
    const char* served_key;
    const char* type;
  };
  // Each case gives the path asked for, the key whose bytes must come back, and the type: "", "/",
  // "/assets/" and an unknown module all get the app page, "/setup" gains ".html", a trailing
  // slash is dropped, and the escape is decoded before lookup.
  const Case cases[] = {
      {"", "/index.html", "text/html"},
      {"/", "/index.html", "text/html"},
      {"/setup", "/setup.html", "text/html"},
      {"/assets/", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/%74abs.html", "/tabs.html", "text/html"},
      {"/no/such/module.js", "/index.html", "text/html"},
      {"/assets/cadra-logo.svg", "/assets/cadra-logo.svg", "image/svg+xml"},
      {"/theme-init.js", "/theme-init.js", "text/javascript"},
  };
  for (const auto& c : cases) {
    AssetResponse response = serve_asset(table, c.path);
    EXPECT_EQ(response.status, 200) << c.path;
    EXPECT_EQ(response.content_type, c.type) << c.path;
    EXPECT_EQ(text_of(response.body), text_of(*table.load(c.served_key))) << c.path;
    EXPECT_EQ(response.allow_origin, "cadra://localhost");
  }
}

TEST_F(EmbeddedAssets, ModuleChunksAndStyleSheetsKeepTheirTypes) {
  const AssetEntry* script = first_chunk(table, ".js");
  ASSERT_NE(script, nullptr);
  EXPECT_EQ(serve_asset(table, script->key).content_type, "text/javascript");
  const AssetEntry* style = first_chunk(table, ".css");
  ASSERT_NE(style, nullptr);
  EXPECT_EQ(serve_asset(table, style->key).content_type, "text/css");
}

TEST_F(EmbeddedAssets, EveryScriptHasA53CharacterHash) {
  size_t scripts = 0;
  for (const auto& entry : embedded_assets()) scripts += entry.key.ends_with(".js");
  // There is one hash for each embedded .js entry.
  ASSERT_EQ(embedded_script_hashes().size(), scripts);
  for (auto hash : embedded_script_hashes()) {
    // The 53 characters are the 8 of "'sha256-", the 44 base64 characters of a 32-byte digest, and
    // the closing quote.
    EXPECT_EQ(hash.size(), 53u);
    EXPECT_TRUE(hash.starts_with("'sha256-"));
    EXPECT_TRUE(hash.ends_with("'"));
  }
}

std::vector<unsigned char> brotli(std::string_view text) {
  // The buffer starts at the encoder's bound plus slack; afterwards size holds the bytes written,
  // and out shrinks to that.
  size_t size = BrotliEncoderMaxCompressedSize(text.size()) + 16;
  std::vector<unsigned char> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

// A damaged stream must not be served as a truncated file: it counts as
// missing, so the fallbacks apply.
TEST(AssetServer, UndecodableEntryCountsAsMissing) {
  auto page = brotli("<!doctype html><p>app</p>");
  auto broken = brotli("some text");
  // Halving the stream cuts it off partway, so decoding fails.
  broken.resize(broken.size() / 2);
  // The third field equals each text's length before compression: 9 and 25.
  const AssetEntry entries[] = {
      {"/broken.txt", broken, 9},
      {"/index.html", page, 25},
  };
  AssetTable table(entries);
  AssetResponse response = serve_asset(table, "/broken.txt");
  EXPECT_EQ(response.status, 200);
  // The broken entry counts as missing, so the answer falls back to /index.html with status 200.
  EXPECT_EQ(text_of(response.body), "<!doctype html><p>app</p>");
}

TEST(AssetServer, AnswersAssetNotFoundWhenEvenTheAppPageIsMissing) {
  auto text = brotli("x");
  const AssetEntry entries[] = {{"/a.txt", text, 1}};
  AssetTable table(entries);
  AssetResponse response = serve_asset(table, "/missing");
  // Without /index.html there is nothing to fall back to: status 500, and the message drops the
  // leading slash.
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.content_type, "text/plain");
  EXPECT_EQ(text_of(response.body), "asset not found: missing");
  EXPECT_EQ(response.allow_origin, "cadra://localhost");
}

TEST(AssetServer, PercentDecodingReplacesInvalidUtf8) {
  EXPECT_EQ(percent_decode_lossy("/a%20b"), "/a b");
  EXPECT_EQ(percent_decode_lossy("/%C3%A9t%C3%A9"), "/\xC3\xA9t\xC3\xA9");
  // 0xFF can never begin UTF-8, so it becomes one U+FFFD, whose bytes are EF BF BD.
  EXPECT_EQ(percent_decode_lossy("/%FF"), "/\xEF\xBF\xBD");
  EXPECT_EQ(percent_decode_lossy("/%E2%82"), "/\xEF\xBF\xBD");    // truncated sequence: one replacement
  // After ED the next byte may be at most 9F, so ED, A0 and 80 each fail alone, giving three
  // replacements.
  EXPECT_EQ(percent_decode_lossy("/%ED%A0%80"), "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(percent_decode_lossy("/%zz%4"), "/%zz%4");         // not an escape: kept as typed
}

TEST(AssetServer, SniffsByLeadingBytesThenExtension) {
  auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(sniff_content_type(bytes("\x89PNG\r\n\x1a\n....")), "image/png");
  // Spaces before the doctype still sniff as HTML.
  EXPECT_EQ(sniff_content_type(bytes("  <!DOCTYPE html><html>")), "text/html");
  EXPECT_EQ(sniff_content_type(bytes("<?xml version='1.0'?>")), "text/xml");
  EXPECT_EQ(sniff_content_type(bytes("export const a = 1;")), "text/plain");
  // Control bytes that match no signature give no type at all, unlike plain text.
  EXPECT_EQ(sniff_content_type(bytes(std::string_view("\x01\x02\x03", 3))), std::nullopt);
  // The extension matches in either case.
  EXPECT_EQ(content_type_for_extension("assets/x.CSS"), "text/css");
  EXPECT_EQ(content_type_for_extension("assets/x.unknown"), std::nullopt);
}

}  // namespace
}  // namespace cadra::app
