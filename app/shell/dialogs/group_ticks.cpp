/*
 * Holds the tick state of a tree of folders and devices in an array indexed by item id, where
 * parent 0 means the top. The constructor walks the device list once, linking parents with
 * children and noting the tree order. ToggleItem and TickMembers then change ticks, and Members
 * reads them back in that order. The count of ticked devices is kept beside the ticks, so the
 * limit is tested without a walk.
 */
#include "app/shell/dialogs/group_ticks.h"

namespace shell {

GroupTicks::GroupTicks(const DeviceList& list) {
  for (const TreeItem* top : list.TopLevel()) add(*top, 0);
}

// An item refused here takes its whole subtree with it, because the return comes before the
// recursion.
void GroupTicks::add(const TreeItem& item, int parent) {
  // Only folders hold the tree together; groups are not offered as members.
  if (item.kind == kKindGroup || item.id < 1 || item.id > kMaxItemId) return;
  Node& n = nodes_[item.id];
  n.shown = true;
  n.device = item.kind == kKindDevice;
  n.parent = parent;
  if (parent) nodes_[parent].children.push_back(item.id);
  order_.push_back(item.id);
  for (const TreeItem* child : item.children) add(*child, item.id);
}

bool GroupTicks::Shows(int id) const {
  return id >= 1 && id <= kMaxItemId && nodes_[id].shown;
}

bool GroupTicks::IsTicked(int id) const {
  return Shows(id) && nodes_[id].ticked;
}

// The early return keeps tickedDevices_ right: ticking a ticked device again would count it twice.
void GroupTicks::setTicked(int id, bool ticked) {
  Node& n = nodes_[id];
  if (n.ticked == ticked) return;
  n.ticked = ticked;
  if (n.device) tickedDevices_ += ticked ? 1 : -1;
}

void GroupTicks::TickMembers(const uint16_t* members, int count) {
  for (int i = 0; i < count; ++i) {
    const int id = members[i];
    if (!Shows(id) || !nodes_[id].device || nodes_[id].ticked) continue;
    setTicked(id, true);
    for (int up = nodes_[id].parent; up; up = nodes_[up].parent) setTicked(up, true);
  }
}

// Writes the flags directly and leaves tickedDevices_ alone, since ToggleItem may still refuse and
// undo them.
void GroupTicks::tickUp(int id, std::vector<int>& noted) {
  for (int up = nodes_[id].parent; up; up = nodes_[up].parent) {
    if (nodes_[up].ticked) continue;
    nodes_[up].ticked = true;
    noted.push_back(up);
  }
}

void GroupTicks::tickDown(int id, std::vector<int>& noted, int& newDevices) {
  for (int child : nodes_[id].children) {
    if (!nodes_[child].ticked) {
      nodes_[child].ticked = true;
      noted.push_back(child);
      if (nodes_[child].device) ++newDevices;
    }
    // Descends below children that were already ticked too: a folder ticked on account of one
    // device can still hold unticked ones.
    tickDown(child, noted, newDevices);
  }
}

void GroupTicks::untickDown(int id) {
  for (int child : nodes_[id].children) {
    setTicked(child, false);
    untickDown(child);
  }
}

GroupTicks::Toggle GroupTicks::ToggleItem(int id) {
  if (!Shows(id)) return Toggle::kRefused;
  Node& n = nodes_[id];
  if (n.ticked) {
    setTicked(id, false);
    // Upwards, a folder stays ticked while any of its children is.
    for (int up = n.parent; up; up = nodes_[up].parent) {
      bool anyTicked = false;
      for (int c : nodes_[up].children) anyTicked = anyTicked || nodes_[c].ticked;
      if (anyTicked) break;
      setTicked(up, false);
    }
    untickDown(id);
    return Toggle::kUnticked;
  }
  // Ticking: everything newly ticked is noted so a refusal can undo it.
  std::vector<int> noted{id};
  int newDevices = n.device ? 1 : 0;
  n.ticked = true;
  tickUp(id, noted);
  tickDown(id, noted, newDevices);
  // With 3 devices ticked, a folder holding 2 unticked ones gives 3 + 2 = 5, over the limit of 4,
  // so the tap is refused.
  if (tickedDevices_ + newDevices > kMaxGroupMembers) {
    // The noted ids were all unticked before the tap, so clearing them leaves earlier ticks in
    // place.
    for (int t : noted) nodes_[t].ticked = false;
    return Toggle::kRefused;
  }
  tickedDevices_ += newDevices;
  return Toggle::kTicked;
}

std::vector<uint16_t> GroupTicks::Members() const {
  std::vector<uint16_t> members;
  for (int id : order_)
    if (nodes_[id].ticked && nodes_[id].device) members.push_back(static_cast<uint16_t>(id));
  return members;
}

}  // namespace shell
