#include "host/bridge/page_links.h"

#include <algorithm>

namespace cadra::host::bridge {
namespace {

// Compares in time that does not depend on where the texts differ.
bool same_token(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
  return difference == 0;
}

}  // namespace

PageLinks::Opened PageLinks::open(uint64_t page, std::string token) {
  Opened opened{++next_link_, {}};
  tokens_.emplace(opened.link, std::move(token));
  // The page's former link goes whether or not it serves other pages: a web
  // process that asks again is done with it.
  if (auto former = link_of(page)) opened.replaced.push_back(*former);
  move(page, opened.link);
  return opened;
}

std::optional<std::vector<uint64_t>> PageLinks::bind(uint64_t page, std::string_view token) {
  auto named = std::find_if(tokens_.begin(), tokens_.end(),
                            [token](const auto& entry) { return same_token(entry.second, token); });
  if (named == tokens_.end() || token.empty()) return std::nullopt;
  std::vector<uint64_t> replaced;
  if (auto emptied = move(page, named->first)) replaced.push_back(*emptied);
  return replaced;
}

std::optional<uint64_t> PageLinks::link_of(uint64_t page) const {
  auto found = links_.find(page);
  if (found == links_.end()) return std::nullopt;
  return found->second;
}

void PageLinks::close(uint64_t link) {
  tokens_.erase(link);
  std::erase_if(links_, [link](const auto& entry) { return entry.second == link; });
}

std::optional<uint64_t> PageLinks::move(uint64_t page, uint64_t link) {
  auto former = link_of(page);
  links_.insert_or_assign(page, link);
  if (!former || *former == link) return std::nullopt;
  bool still_serves = std::any_of(links_.begin(), links_.end(), [&](const auto& entry) { return entry.second == *former; });
  if (still_serves) return std::nullopt;
  return former;
}

}  // namespace cadra::host::bridge
