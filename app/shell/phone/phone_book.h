// Who is calling: the devices' phone numbers, matched by their last seven
// characters so that a national and an international form of one number
// agree.
//
// The phone line's message thread looks numbers up while the GUI thread edits
// the device list, so it never reads the tree: the main window publishes a
// copy of the numbers (with whether each device is free to be called in)
// here after every change, and a lookup returns the device id.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell/device_list.h"

namespace shell {

inline constexpr size_t kPhoneMatchChars = 7;

// True when the last seven characters of `number` equal, in any letter case,
// the last seven of `phone` (the whole text when shorter). An empty phone
// never matches.
bool PhoneNumbersMatch(std::string_view number, std::string_view phone);

// A device already connected (queued, logged in, logging in again, monitored)
// is not called in by its phone trigger.
bool DeviceTakesPhoneTrigger(const DeviceItem& device);

// The first device, in id order, that takes a phone trigger and whose phone
// matches `number`; null when none.
DeviceItem* FindDeviceByPhone(const DeviceList& list, std::string_view number);

class PhoneBook {
 public:
  struct Entry {
    uint16_t id;
    std::string phone;
  };
  // GUI thread: the devices that take a phone trigger now, in id order.
  void Publish(const DeviceList& list);
  void Clear();
  // Any thread: the matching device's id, 0 when none.
  int Find(std::string_view number) const;

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::vector<Entry> entries_;
};

}  // namespace shell
