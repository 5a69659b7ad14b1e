// The ticks of the group editor's device tree, without the tree: folders and
// devices as the editor shows them, which are ticked, and the rules a tick
// follows (a folder ticks what is below it, an item ticked ticks its folders, a
// folder left without a ticked child is unticked, and never more than four
// devices are ticked).
#pragma once

#include <cstdint>
#include <vector>

#include "app/shell/device_list.h"

namespace shell {

class GroupTicks {
 public:
  // The folders and devices of the list (groups are not shown), in tree order.
  explicit GroupTicks(const DeviceList& list);

  // Ticks the members of the group being edited: ids 1-31 whose item is a
  // device (folders, groups and unknown ids are left out), and their folders.
  void TickMembers(const uint16_t* members, int count);

  enum class Toggle { kTicked, kUnticked, kRefused };
  // What a tap on the item's box does. Ticking that would make more than four
  // devices ticked changes nothing and is refused.
  Toggle ToggleItem(int id);

  bool IsTicked(int id) const;
  bool Shows(int id) const;
  int TickedDevices() const { return tickedDevices_; }
  // The ticked devices in tree order (each item before its children).
  std::vector<uint16_t> Members() const;
  // Ids in tree order (each item before its children).
  const std::vector<int>& Order() const { return order_; }

 private:
  struct Node {
    bool shown = false;
    bool device = false;
    bool ticked = false;
    int parent = 0;  // 0 at the top
    std::vector<int> children;
  };
  void add(const TreeItem& item, int parent);
  void tickUp(int id, std::vector<int>& noted);
  void tickDown(int id, std::vector<int>& noted, int& newDevices);
  void untickDown(int id);
  void setTicked(int id, bool ticked);

  Node nodes_[kItemTableSize];
  std::vector<int> order_;
  int tickedDevices_ = 0;
};

}  // namespace shell
