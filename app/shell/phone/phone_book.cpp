/*
 * Matches caller numbers to devices by the tail of the number. FindDeviceByPhone walks the live
 * device list, while PhoneBook searches a copy that Publish fills, so another thread can look up
 * without touching the list. Both skip devices that take no trigger and return the match with the
 * lowest id.
 */
#include "app/shell/phone/phone_book.h"

#include <algorithm>
#include <cctype>

namespace shell {
namespace {

std::string_view lastChars(std::string_view text) {
  return text.size() > kPhoneMatchChars ? text.substr(text.size() - kPhoneMatchChars) : text;
}

}  // namespace

// "0305550142" and "+49305550142" both end in "5550142" and match. "0142" does not match either,
// because the tails differ in length.
bool PhoneNumbersMatch(std::string_view number, std::string_view phone) {
  if (phone.empty()) return false;
  const std::string_view a = lastChars(number);
  const std::string_view b = lastChars(phone);
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

bool DeviceTakesPhoneTrigger(const DeviceItem& device) {
  switch (device.state) {
    case kStateQueued:
    case kStateLoggedIn:
    case kStateRelogging:
    case kStateMonitoring:
      return false;
    default:
      return true;
  }
}

DeviceItem* FindDeviceByPhone(const DeviceList& list, std::string_view number) {
  for (int id = 1; id <= kMaxItemId; ++id) {
    TreeItem* item = list.Item(id);
    if (!item || item->kind != kKindDevice) continue;
    auto* device = static_cast<DeviceItem*>(item);
    if (!DeviceTakesPhoneTrigger(*device)) continue;
    if (PhoneNumbersMatch(number, device->phone)) return device;
  }
  return nullptr;
}

void PhoneBook::Publish(const DeviceList& list) {
  std::vector<Entry> entries;
  for (int id = 1; id <= kMaxItemId; ++id) {
    TreeItem* item = list.Item(id);
    if (!item || item->kind != kKindDevice) continue;
    auto* device = static_cast<DeviceItem*>(item);
    if (device->phone.empty() || !DeviceTakesPhoneTrigger(*device)) continue;
    entries.push_back({device->id, device->phone});
  }
  // The new list is built before the lock is taken, so a lookup waits only for the move.
  std::lock_guard lock(mutex_);
  entries_ = std::move(entries);
}

void PhoneBook::Clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

int PhoneBook::Find(std::string_view number) const {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_)
    if (PhoneNumbersMatch(number, e.phone)) return e.id;
  // Ids start at 1, so 0 is free to mean no match.
  return 0;
}

}  // namespace shell
