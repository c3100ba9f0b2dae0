#pragma once
// Which page bridge link serves each page. A web process asks for a link
// through the view of one of its pages, and binds each further page to it
// through that page's own view, naming the link by the secret token it was
// given. The program takes the page from the view a message came in on, so
// a web process can bind only its own pages, and a link takes calls for and
// sends events to no other page.
//
// A web process holds at most one link for each of its pages: asking again
// through a page replaces the link that held it, and a link left without a
// page by a binding is replaced too. The caller ends the replaced links.
//
// Main thread only.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace cadra::host::bridge {

class PageLinks {
 public:
  struct Opened {
    uint64_t link;
    std::vector<uint64_t> replaced;
  };
  // A new link, named by `token`, for the web process of `page`; it holds
  // the page from the start.
  Opened open(uint64_t page, std::string token);
  // Binds the page to the live link named by `token`: answers the links
  // this replaces, or nothing when no live link has that token.
  std::optional<std::vector<uint64_t>> bind(uint64_t page, std::string_view token);
  // The link that serves the page, if any.
  std::optional<uint64_t> link_of(uint64_t page) const;
  bool holds(uint64_t link, uint64_t page) const { return link_of(page) == link; }
  // The link has ended: its pages are free and its token names nothing.
  void close(uint64_t link);

 private:
  // Moves the page to `link`; answers its former link if that holds no page
  // any more.
  std::optional<uint64_t> move(uint64_t page, uint64_t link);

  uint64_t next_link_ = 0;
  std::unordered_map<uint64_t, std::string> tokens_;  // by live link
  std::unordered_map<uint64_t, uint64_t> links_;      // by page
};

}  // namespace cadra::host::bridge
