#include "host/bridge/extension_link.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace cadra::host::bridge {
namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "the-key";
constexpr size_t kCallBytes = 64 << 10;
// GTK draws at this priority (GDK_PRIORITY_REDRAW), below input and the
// engine's messages.
constexpr int kRedrawPriority = G_PRIORITY_HIGH_IDLE + 20;

std::vector<uint8_t> call_frames(CallId id, uint64_t page, uint64_t document, size_t payload, const char* key = kKey) {
  WireCall call;
  call.id = id;
  call.page = page;
  call.document = document;
  call.command = "ios_build_number";
  call.key = key;
  std::vector<uint8_t> out;
  EXPECT_FALSE(encode_call(call, std::string(payload, '['), out));
  return out;
}

std::vector<uint8_t> notice_frames(uint64_t page, uint64_t document) {
  WireCall notice;
  notice.page = page;
  notice.document = document;
  notice.kind = PayloadKind::document_shown;
  std::vector<uint8_t> out;
  encode_call(notice, {}, out);
  return out;
}

// Runs the default main context until `done` or the bound.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  guint tick = g_timeout_add(5, [](gpointer) { return gboolean{G_SOURCE_CONTINUE}; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

void run_for(std::chrono::milliseconds span) {
  run_until([] { return false; }, span);
}

struct Routed {
  CallId id;
  std::string webview;
  DocumentLeft document_left;
  HeldShare held;
};

// Takes calls of key kKey from any page, as the web view "view-<page>".
struct Owner : LinkOwner {
  std::vector<Routed> routed;
  std::vector<std::string> left;
  std::vector<uint64_t> ended;
  std::function<void()> on_route;

  std::optional<std::string> caller_of(uint64_t, const WireCall& head) override {
    if (head.key != kKey) return std::nullopt;
    return "view-" + std::to_string(head.page);
  }
  void route(ExtensionLink&, WireCall call, const std::string& webview, DocumentLeft document_left,
             HeldShare held) override {
    routed.push_back({call.id, webview, std::move(document_left), std::move(held)});
    if (on_route) on_route();
  }
  void document_left(const std::string& webview) override { left.push_back(webview); }
  void link_ended(uint64_t link) override { ended.push_back(link); }

  // Answers every routed call not answered yet.
  size_t answered = 0;
  void answer_all() {
    for (; answered < routed.size(); ++answered) routed[answered].held.release();
  }
};

// A link on one end of a socket pair; the test is the web process on the
// other, writing from a thread of its own as the extension would.
struct Peer {
  int ends[2] = {-1, -1};
  std::thread writer;

  Peer() {
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    // The test's end blocks, but never for long: a write the link does not
    // take within the bound gives up.
    fcntl(ends[1], F_SETFL, fcntl(ends[1], F_GETFL) & ~O_NONBLOCK);
    timeval bound{10, 0};
    setsockopt(ends[1], SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
  }
  ~Peer() {
    if (writer.joinable()) writer.join();
    hang_up();
  }
  std::shared_ptr<ExtensionLink> link(Owner& owner, std::shared_ptr<HeldAccount> account, uint64_t number = 1) {
    auto link = std::make_shared<ExtensionLink>(owner, ends[0], number, std::move(account));
    link->start();
    return link;
  }
  void send(std::vector<uint8_t> bytes) {
    if (writer.joinable()) writer.join();
    writer = std::thread([fd = ends[1], bytes = std::move(bytes)] {
      for (size_t sent = 0; sent < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
  }
  void hang_up() {
    if (ends[1] >= 0) ::close(ends[1]);
    ends[1] = -1;
  }
  // Whole deliveries the link has sent so far.
  std::vector<WireDelivery> deliveries() {
    std::vector<WireDelivery> out;
    uint8_t buffer[4096];
    ssize_t n;
    while ((n = ::recv(ends[1], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) reader.append(buffer, static_cast<size_t>(n));
    while (auto delivery = reader.next()) out.push_back(std::move(*delivery));
    return out;
  }
  DeliveryReader reader;
};

std::vector<uint8_t> burst(size_t calls, uint64_t page = 1, CallId first = 1) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i < calls; ++i) {
    auto frames = call_frames(first + i, page, 1, kCallBytes);
    bytes.insert(bytes.end(), frames.begin(), frames.end());
  }
  return bytes;
}

// A page sends 256 calls of 64 KiB at once. The link routes them in turns,
// and between two turns the main loop serves a source at the default
// priority (input, other windows' calls) and one at the priority GTK draws
// at. The next turn used to be a default-priority source that was always
// ready, so no window drew until the burst was over.
TEST(ExtensionLink, BurstIsRoutedInTurnsThatLetInputAndDrawingThrough) {
  Owner owner;
  Peer peer;
  auto link = peer.link(owner, std::make_shared<HeldAccount>());
  // At each call: how often each probe has run by then. A probe is armed
  // again once it has run, as input and frames keep coming.
  struct Seen {
    int input, drawing;
  };
  std::vector<Seen> seen;
  int input = 0, drawing = 0;
  bool input_armed = false, drawing_armed = false;
  owner.on_route = [&] {
    seen.push_back({input, drawing});
    auto arm = [](int priority, int* count, bool* armed) {
      if (*armed) return;
      *armed = true;
      struct Probe {
        int* count;
        bool* armed;
      };
      g_idle_add_full(
          priority,
          [](gpointer data) {
            auto* probe = static_cast<Probe*>(data);
            ++*probe->count;
            *probe->armed = false;
            return gboolean{G_SOURCE_REMOVE};
          },
          new Probe{count, armed}, [](gpointer data) { delete static_cast<Probe*>(data); });
    };
    arm(G_PRIORITY_DEFAULT, &input, &input_armed);
    arm(kRedrawPriority, &drawing, &drawing_armed);
  };
  peer.send(burst(256));
  ASSERT_TRUE(run_until([&] { return owner.routed.size() == 256; }));
  // More than one turn, and wherever a turn ended both probes had run.
  int turns = 1;
  for (size_t i = 1; i < seen.size(); ++i) {
    if (seen[i].input == seen[i - 1].input && seen[i].drawing == seen[i - 1].drawing) continue;
    ++turns;
    EXPECT_GT(seen[i].input, seen[i - 1].input) << "call " << i;
    EXPECT_GT(seen[i].drawing, seen[i - 1].drawing) << "call " << i;
  }
  EXPECT_GE(turns, 2);
  EXPECT_GE(seen.back().drawing, turns - 1);
  link->end();
  // Pending probes hold pointers into this test.
  run_until([&] { return !input_armed && !drawing_armed; });
}

// The account is full: the link reads no further call until answers bring
// the sum below, then reads on. A second link that the same web process
// opens (its connect message again) joins the account and is held by the
// calls of the first, even once the first has ended: the web process cannot
// raise the bound by linking again.
TEST(ExtensionLink, AccountBoundsAllLinksOfAProcessAndReadingResumesWithAnswers) {
  constexpr size_t kBound = 1 << 20;
  constexpr size_t kFill = kBound / (kCallBytes + kHeldCallBytes) + 1;  // calls that reach the bound
  Owner owner;
  auto account = std::make_shared<HeldAccount>(kBound);
  Peer first;
  auto link = first.link(owner, account, 1);
  first.send(burst(40));
  ASSERT_TRUE(run_until([&] { return owner.routed.size() == kFill; }));
  run_for(200ms);
  EXPECT_EQ(owner.routed.size(), kFill);
  EXPECT_TRUE(account->full());

  // One answer makes room for one call: the link reads until full again.
  owner.routed[0].held.release();
  ++owner.answered;
  ASSERT_TRUE(run_until([&] { return owner.routed.size() == kFill + 1; }));
  run_for(100ms);
  EXPECT_EQ(owner.routed.size(), kFill + 1);

  // The process links again; its first link ends with its calls held.
  Peer second;
  auto relinked = second.link(owner, account, 2);
  ::shutdown(first.ends[1], SHUT_RDWR);
  first.writer.join();
  ASSERT_TRUE(run_until([&] { return owner.ended == std::vector<uint64_t>{1}; }));
  second.send(call_frames(100, 1, 2, kCallBytes));
  run_for(200ms);
  EXPECT_EQ(owner.routed.size(), kFill + 1) << "a new link raised the bound";

  owner.answer_all();
  ASSERT_TRUE(run_until([&] { return owner.routed.size() == kFill + 2; }));
  EXPECT_EQ(owner.routed.back().id, 100u);
  owner.answer_all();
  EXPECT_EQ(account->held(), 0u);
  relinked->end();
}

// The windows' accounts: one per window while anything holds it.
TEST(ExtensionLink, AWindowsLinksShareOneAccountWhileItsCallsAreHeld) {
  HeldAccounts accounts;
  auto main = accounts.join("main");
  EXPECT_EQ(accounts.join("main"), main);
  EXPECT_NE(accounts.join("peek-1"), main);
  HeldShare share{main, 5000};
  main->take(share.bytes);
  main.reset();
  // Only an unanswered call keeps it: a relink of the window finds its sum.
  auto again = accounts.join("main");
  EXPECT_EQ(again->held(), 5000u);
  share.release();
  share = {};
  again.reset();
  EXPECT_EQ(accounts.join("main")->held(), 0u);
}

// A web process that ends while its link waits for answers ends the link at
// once, and with it the documents whose calls are held.
TEST(ExtensionLink, HangUpWhileReadingWaitsEndsTheLinkAtOnce) {
  Owner owner;
  Peer peer;
  auto account = std::make_shared<HeldAccount>(1 << 20);
  auto link = peer.link(owner, account);
  peer.send(burst(40));
  ASSERT_TRUE(run_until([&] { return account->full(); }));
  run_for(50ms);
  ::shutdown(peer.ends[1], SHUT_RDWR);
  peer.writer.join();
  ASSERT_TRUE(run_until([&] { return !owner.ended.empty(); }, 2s));
  EXPECT_TRUE(link->ended());
  EXPECT_EQ(owner.left, std::vector<std::string>{"view-1"});
  EXPECT_TRUE(owner.routed.front().document_left->load());
  // Answers to an ended link are dropped; its shares still leave.
  owner.answer_all();
  link->send_answer(1, true, nullptr);
  EXPECT_EQ(account->held(), 0u);
}

// What a page shows, as its calls and notices tell: a notice or a call of
// another document lets go of the one before; calls with another key are
// refused without reaching the owner; an ended link leaves them all.
TEST(ExtensionLink, DocumentsLeaveWithNoticesNewDocumentsAndTheLinksEnd) {
  Owner owner;
  Peer peer;
  auto link = peer.link(owner, std::make_shared<HeldAccount>());
  std::vector<uint8_t> bytes;
  for (auto frames : {call_frames(1, 1, 10, 10), call_frames(2, 2, 20, 10), notice_frames(1, 11),
                      call_frames(3, 1, 11, 10), call_frames(4, 2, 21, 10), call_frames(5, 1, 11, 10, "wrong")}) {
    bytes.insert(bytes.end(), frames.begin(), frames.end());
  }
  peer.send(bytes);
  std::vector<WireDelivery> answers;
  ASSERT_TRUE(run_until([&] {
    for (auto& delivery : peer.deliveries()) answers.push_back(std::move(delivery));
    return !answers.empty();
  }));
  ASSERT_EQ(owner.routed.size(), 4u);
  EXPECT_EQ(owner.routed[1].webview, "view-2");
  EXPECT_TRUE(owner.routed[0].document_left->load());   // the notice
  EXPECT_TRUE(owner.routed[1].document_left->load());   // page 2's next document called
  EXPECT_FALSE(owner.routed[2].document_left->load());
  EXPECT_EQ(owner.left, (std::vector<std::string>{"view-1", "view-2"}));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].id, 5u);
  EXPECT_FALSE(answers[0].resolved);
  EXPECT_EQ(answers[0].json, R"("Command ios_build_number not allowed by ACL")");

  link->send_answer(3, true, nullptr);
  ASSERT_TRUE(run_until([&] {
    for (auto& delivery : peer.deliveries()) answers.push_back(std::move(delivery));
    return answers.size() == 2;
  }));
  EXPECT_EQ(answers[1].id, 3u);
  EXPECT_EQ(answers[1].json, "null");

  link->end();
  EXPECT_EQ(owner.ended, std::vector<uint64_t>{1});
  EXPECT_TRUE(owner.routed[2].document_left->load());
  EXPECT_TRUE(owner.routed[3].document_left->load());
  EXPECT_EQ(owner.left.size(), 4u);
  owner.answer_all();
}

}  // namespace
}  // namespace cadra::host::bridge
