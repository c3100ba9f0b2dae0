#include "host/bridge/held_account.h"

#include <utility>

namespace cadra::host::bridge {

void HeldAccount::release(size_t bytes) {
  held_ -= bytes;
  if (full() || waiting_.empty()) return;
  // A woken link may read and fill the account again, or end and forget
  // itself: the list is taken whole first.
  auto woken = std::move(waiting_);
  waiting_.clear();
  for (auto& [waiter, wake] : woken) wake();
}

void HeldAccount::wait_for_room(uint64_t waiter, std::function<void()> wake) {
  waiting_.insert_or_assign(waiter, std::move(wake));
}

std::shared_ptr<HeldAccount> HeldAccounts::join(std::string_view window) {
  // Accounts that nothing keeps any more go on the way.
  std::erase_if(accounts_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = accounts_[std::string(window)];
  auto account = slot.lock();
  if (!account) {
    account = std::make_shared<HeldAccount>();
    slot = account;
  }
  return account;
}

}  // namespace cadra::host::bridge
