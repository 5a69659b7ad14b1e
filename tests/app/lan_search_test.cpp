/*
 * Checks how raw search records are turned into devices, and how the dialog behaves around a
 * search, with a scripted search function in place of the network. A test fills in the fake's
 * devices, opens the dialog, and waits for searched(n) before it looks at what that search left in
 * the list. The dialog runs the function on another thread, where it writes records into the
 * dialog's buffer under the fake's mutex; a test that holds that mutex keeps the search from
 * ending. Devices are changed only before the dialog opens or between two searches.
 */
#include "app/shell/dialogs/lan_search.h"

#include <gtest/gtest.h>

#include <QPushButton>
#include <QTreeWidget>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell/dialogs/search_records.h"
#include "fake_event_screens.h"
#include "platform/time/time.h"
#include "search_dialog_driver.h"
#include "shell_fixture.h"

namespace {
using namespace shell;
using apptest::CaughtBoxes;

// Writes one record in place. The caller sees to it that the index lies within the buffer, and
// bytes outside the three fields are left as they were.
void putRecord(uint8_t* buffer, int index, uint8_t type, const std::string& address,
               uint16_t port) {
  uint8_t* r = buffer + index * kSearchRecordBytes;
  r[kSearchKindOffset] = type;
  std::memcpy(r + kSearchAddressOffset, address.data(),
              std::min(address.size(), kSearchAddressBytes));
  std::memcpy(r + kSearchPortOffset, &port, sizeof port);
}

TEST(SearchRecords, TheKindTexts) {
  struct Case {
    int code;
    const char* text;
  };
  // 0 and 255 are the ends of what a record's one-byte kind can hold, and 116 is a gap between
  // known codes; all three must fall back to the same text.
  const Case cases[] = {
      {1, "Video Server"},      {50, "Video Server"},      {58, "Video Server"},
      {17, "IP CAMERA(DOME)"},  {32, "IP CAMERA(FIX)"},    {64, "CMOS Video Server"},
      {68, "IP CAMERA"},        {70, "IP CAMERA"},         {74, "Wireless Video Server"},
      {83, "4CH DVR"},          {85, "8CH DVR"},           {87, "16CH DVR"},
      {89, "9CH Video Server"}, {113, "4CH NETWORK DVR"},  {115, "4CH NETWORK DVR"},
      {116, "Unknown"},         {119, "16CH NETWORK DMR"}, {0, "Unknown"},
      {255, "Unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(DeviceKindText(c.code), c.text) << c.code;
}

TEST(SearchRecords, CountsAreClampedAndTextsStayInTheirFields) {
  // Room for exactly the 30 records of a full list, so a count of 31 taken at its word would read
  // past the end.
  std::vector<uint8_t> buffer(kSearchListSize * kSearchRecordBytes, 0);
  for (int i = 0; i < kSearchListSize; ++i) putRecord(buffer.data(), i, 83, "10.0.0.1", 80);
  // An address that fills its 32 bytes without a terminator runs into the port.
  putRecord(buffer.data(), 1, 113, std::string(32, '7'), 0x3412);
  EXPECT_EQ(ReadSearchRecords(buffer.data(), 31).size(), 30u) << "never more than the list";
  EXPECT_EQ(ReadSearchRecords(buffer.data(), -2).size(), 0u);
  const std::vector<FoundDevice> two = ReadSearchRecords(buffer.data(), 2);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].address, "10.0.0.1");
  EXPECT_EQ(two[0].port, 80);
  EXPECT_EQ(two[1].address, std::string(32, '7'));
  // Both bytes of 0x3412 are non-zero, so a reader that looked for a terminator instead of
  // stopping after 32 bytes would have taken them into the address.
  EXPECT_EQ(two[1].port, 0x3412);
  EXPECT_EQ(two[1].type, 113);
}

// A search that answers with the devices given, once released by the test.
struct FakeSearch {
  std::mutex mutex;
  std::vector<FoundDevice> devices;
  // What the search returns: 1 is a success, and 0 makes the dialog report a failed broadcast.
  int result = 1;
  long reportedCount = -1;  // -1: the number of devices
  std::atomic<int> calls{0};

  // The returned function keeps a pointer to this object, which must therefore outlive any dialog
  // that may still call it.
  SearchFunction function() {
    return [this](void* records, long& count) {
      // Counted before the lock is taken, so a test that holds the mutex can still see that the
      // search has begun.
      ++calls;
      std::lock_guard lock(mutex);
      EXPECT_EQ(count, kSearchListSize) << "the list's room";
      auto* buffer = static_cast<uint8_t*>(records);
      for (size_t i = 0; i < devices.size() && i < kSearchListSize; ++i)
        putRecord(buffer, static_cast<int>(i), devices[i].type, devices[i].address,
                  devices[i].port);
      // The count may be larger than the number of records written: with 30 devices and a
      // reportedCount of 200, 30 records are filled and 200 is reported.
      count = reportedCount >= 0 ? reportedCount : static_cast<long>(devices.size());
      return result;
    };
  }
};

struct SearchRig : apptest::SearchDialogDriver {
  QApplication& app = apptest::qtApp();
  MessageRouter router;
  CaughtBoxes boxes;
  FakeSearch search;

  SearchRig() { platform::setTimeScale(20); }
  ~SearchRig() {
    // The dialog is held by the base class and would otherwise outlive the fake search, whose
    // address its search function holds.
    dialog.reset();
    platform::setTimeScale(1);
  }
  CSearchDlg& open() { return openWith(search.function()); }
};

TEST(LanSearch, TheFirstSearchListsTheDevicesAndLoginWaitsForAChoice) {
  SearchRig rig;
  rig.search.devices = {
      {113, "192.168.1.20", 80}, {17, "192.168.1.21", 8080}, {116, "10.1.1.1", 1}};
  CSearchDlg& d = rig.open();
  EXPECT_TRUE(d.Searching()) << "events wait for the first search";
  ASSERT_TRUE(rig.searched(1));
  EXPECT_EQ(rig.rows(),
            (std::vector<std::string>{"192.168.1.20 80 4CH NETWORK DVR",
                                      "192.168.1.21 8080 IP CAMERA(DOME)", "10.1.1.1 1 Unknown"}));
  EXPECT_FALSE(d.LoginButton()->isEnabled());
  EXPECT_TRUE(d.findChildren<QPushButton*>().size() == 3);
  d.List()->topLevelItem(1)->setSelected(true);
  EXPECT_TRUE(d.LoginButton()->isEnabled());

  // A second search clears the list and needs a new choice.
  rig.search.devices.pop_back();
  d.OnRefresh();
  // Checked before the second search is waited for: the list goes from three rows to none at once,
  // and then to the two devices left.
  EXPECT_TRUE(d.List()->topLevelItemCount() == 0 && !d.LoginButton()->isEnabled());
  ASSERT_TRUE(rig.searched(2));
  EXPECT_EQ(rig.rows().size(), 2u);
  EXPECT_FALSE(d.LoginButton()->isEnabled());
  d.List()->topLevelItem(1)->setSelected(true);
  d.OnLogin();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(d.Found());
  EXPECT_EQ(d.Address(), "192.168.1.21");
  EXPECT_EQ(d.Port(), 8080);
}

// The dialog is accepted even with nothing selected, so the result code alone does not tell that
// there is an address to use; Found() does.
TEST(LanSearch, LoginWithoutAChoiceFindsNothing) {
  SearchRig rig;
  rig.search.devices = {{83, "10.0.0.9", 80}};
  CSearchDlg& d = rig.open();
  ASSERT_TRUE(rig.searched(1));
  d.OnLogin();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_FALSE(d.Found());
}

TEST(LanSearch, AFailedSearchSaysSoAndAnOversizedCountIsClamped) {
  SearchRig rig;
  rig.search.result = 0;
  rig.open();
  ASSERT_TRUE(rig.searched(1));
  EXPECT_EQ(rig.boxes.seen, std::vector<std::string>{"Broadcast failed!"});
  EXPECT_TRUE(rig.rows().empty());

  SearchRig many;
  for (int i = 0; i < 30; ++i)
    many.search.devices.push_back({1, "10.0.0." + std::to_string(i), 80});
  many.search.reportedCount = 200;
  many.open();
  ASSERT_TRUE(many.searched(1));
  EXPECT_EQ(many.rows().size(), 30u);
}

TEST(LanSearch, WithoutAWayToAddTheDeviceLoginStaysDisabled) {
  SearchRig rig;
  rig.search.devices = {{83, "10.0.0.9", 80}};
  CSearchDlg& d = rig.open();
  // Set before the first search is waited for, and it still has to hold when a row is selected
  // later.
  d.SetLoginAvailable(false);
  ASSERT_TRUE(rig.searched(1));
  d.List()->topLevelItem(0)->setSelected(true);
  EXPECT_FALSE(d.LoginButton()->isEnabled());
}

TEST(LanSearch, DeviceEventsAreDroppedWhileASearchRuns) {
  SearchRig rig;
  std::vector<int> handled;
  ProgramServices services;
  apptest::FakeEventScreens events;
  events.handleNotify = [&](int slot, const DeviceEventRecord*, ShellDialog*, bool) {
    handled.push_back(slot);
    return 0;
  };
  services.events = &events;
  rig.search.devices = {{83, "10.0.0.9", 80}};
  CSearchDlg& d = rig.open();
  // Builds a message with the slot in its first parameter and a zeroed heap record in its second.
  auto event = [](int slot) {
    auto* record = static_cast<DeviceEventRecord*>(std::calloc(1, sizeof(DeviceEventRecord)));
    return platform::Message{WM_DEVICE_EVENT, static_cast<uintptr_t>(slot),
                             reinterpret_cast<intptr_t>(record)};
  };
  // Kept in a variable because the dialog refuses this message: the record then stays with the
  // caller, which frees it below.
  const platform::Message during = event(1);
  EXPECT_FALSE(d.OnRoutedMessage(during));
  std::free(reinterpret_cast<void*>(during.lParam));
  ASSERT_TRUE(rig.searched(1));
  EXPECT_TRUE(d.OnRoutedMessage(event(2)));
  EXPECT_EQ(handled, std::vector<int>{2});
}

TEST(LanSearch, ClosingDuringASearchWaitsForItQuietly) {
  SearchRig rig;
  rig.search.devices = {{83, "10.0.0.9", 80}};
  std::unique_lock hold(rig.search.mutex);  // the search cannot end yet
  CSearchDlg& d = rig.open();
  // Makes sure the close comes while the search is running and blocked on the mutex, not before it
  // has started.
  ASSERT_TRUE(apptest::waitFor([&] { return rig.search.calls.load() == 1; }));
  d.OnClose();
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_FALSE(d.Found());
  // Must come before the dialog is dropped: that waits for the search, which cannot end while this
  // thread holds the mutex.
  hold.unlock();
  rig.dialog.reset();  // joins the search; its answer goes nowhere
  // Gives anything the ended search may have queued a chance to arrive, so that the count of zero
  // means something.
  QCoreApplication::processEvents();
  EXPECT_EQ(rig.searches, 0);
}

}  // namespace
