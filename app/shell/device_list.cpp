#include "app/shell/device_list.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <system_error>

#include "app/shell/warnings.h"

namespace shell {
namespace fs = std::filesystem;

namespace {

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const char* kindWord(uint16_t kind) {
  switch (kind) {
    case kKindFolder:
      return "Folder";
    case kKindDevice:
      return "Device";
    default:
      return "Group";
  }
}

std::unique_ptr<TreeItem> recordForType(std::string_view type) {
  if (equalsNoCase(type, "Folder")) return std::make_unique<FolderItem>();
  if (equalsNoCase(type, "Device")) return std::make_unique<DeviceItem>();
  if (equalsNoCase(type, "Group")) return std::make_unique<GroupItem>();
  return nullptr;
}

// Around a number, as a hand may leave them; the reader always took them.
constexpr std::string_view kListSpaces = " \t\r\n";

std::string number(int value) {
  return std::to_string(value);
}

// Every attribute the program writes, for any kind (writeAttributes). An
// element holding another was changed outside the program: a flipped byte in
// "port" would leave the device on port 0 with nothing said.
constexpr std::string_view kWrittenAttributes[] = {
    "id",      "title",   "type",      "user",       "password", "ip",
    "phone",   "port",    "transtype", "streamtype", "avoption", "audiochannel",
    "monitor", "channel", "time",      "len",        "devices"};

bool isWrittenAttribute(std::string_view name) {
  return std::find(std::begin(kWrittenAttributes), std::end(kWrittenAttributes), name) !=
         std::end(kWrittenAttributes);
}

// The attributes the program writes as numbers ("%d" of a record's field) and
// the most each field holds; the monitor flag is only ever written 0 or 1. A
// value that is no such number was not written by the program: "port" read as
// "abc" would leave the device on port 0 with nothing said.
struct NumberAttribute {
  std::string_view name;
  int most;
};
constexpr NumberAttribute kNumberAttributes[] = {
    {"id", 0xFFFF},     {"port", 0xFFFF},       {"transtype", 0xFF}, {"streamtype", 0xFF},
    {"avoption", 0xFF}, {"audiochannel", 0xFF}, {"monitor", 1},      {"channel", 0xFF},
    {"time", 0xFF},     {"len", 0xFFFF}};

const NumberAttribute* numberAttribute(std::string_view name) {
  for (const NumberAttribute& a : kNumberAttributes)
    if (a.name == name) return &a;
  return nullptr;
}

// Calls `take` with each entry of a "devices" list until it answers false: the
// text before each comma, and after the last one unless only spaces are left.
// The program writes each id followed by a comma ("3,5,"); a list written by
// hand often leaves the last comma out ("3,5"), and its last id counts too.
template <typename F>
bool forEachMember(std::string_view text, F take) {
  size_t start = 0;
  for (size_t comma = text.find(','); comma != std::string_view::npos;
       start = comma + 1, comma = text.find(',', start))
    if (!take(text.substr(start, comma - start))) return false;
  const std::string_view last = text.substr(start);
  return last.find_first_not_of(kListSpaces) == std::string_view::npos || take(last);
}

// "devices": member ids, each a 16-bit number followed by a comma, the last
// comma optional. An empty list is a group without members.
bool membersReadWhole(std::string_view text) {
  return forEachMember(text,
                       [](std::string_view id) { return ReadListValue(id, 0xFFFF).has_value(); });
}

// Texts take any text; numbers and member lists only what the program writes.
// An empty value reads as a missing one ("channel" 1, any other number 0), as
// the list has always been read: a hand or an older program may have left it.
bool valueReadsWhole(std::string_view name, std::string_view value) {
  if (value.empty()) return true;
  if (name == "devices") return membersReadWhole(value);
  const NumberAttribute* number = numberAttribute(name);
  return !number || ReadListValue(value, number->most).has_value();
}

// A number attribute's value; `missing` where the element has none or one the
// program never wrote, so that a damaged value reads as an absent one, as it
// does again once the damaged attribute is dropped.
int readNumber(CXmlNode element, std::string_view name, int missing) {
  return ReadListValue(element.GetAttribute(name), numberAttribute(name)->most).value_or(missing);
}

// An entry as ListFileReading::wholeEntries holds it.
std::string entryText(const TreeItem& item) {
  std::string text = number(item.parentId);
  for (const std::string& name : item.element.AttributeNames()) {
    // A text may hold any byte: each part carries its length, so that no two
    // entries read alike.
    const std::string value = item.element.GetAttribute(name);
    text += "|" + number(static_cast<int>(name.size())) + ":" + name + "=" +
            number(static_cast<int>(value.size())) + ":" + value;
  }
  return text;
}

}  // namespace

int ParseListNumber(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long value = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > 0x7FFFFFFF) return 0;  // out of range reads as nothing
  }
  return static_cast<int>(negative ? -value : value);
}

std::optional<int> ReadListValue(std::string_view text, int most) {
  const size_t first = text.find_first_not_of(kListSpaces);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string_view digits =
      text.substr(first, text.find_last_not_of(kListSpaces) + 1 - first);
  // Unsigned: neither sign is taken.
  unsigned value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size() ||
      value > static_cast<unsigned>(most))
    return std::nullopt;
  return static_cast<int>(value);
}

int ParseGroupMembers(std::string_view text, uint16_t (&members)[kMaxGroupMembers]) {
  std::fill(std::begin(members), std::end(members), 0);
  int slot = 0;
  bool first = true;
  forEachMember(text, [&](std::string_view entry) {
    const int id = ParseListNumber(entry);
    if (first) {
      // A bad first entry leaves the first member 0; the others follow it.
      if (id > 0 && id <= 0xFFFF) members[0] = static_cast<uint16_t>(id);
      slot = 1;
      first = false;
      return true;
    }
    // A record holds four.
    if (id > 0 && id <= 0xFFFF && slot < kMaxGroupMembers)
      members[slot++] = static_cast<uint16_t>(id);
    return true;
  });
  return slot;
}

std::string FormatGroupMembers(const uint16_t* members, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += number(members[i]) + ",";
  return text;
}

std::string CutText(std::string_view text, size_t chars) {
  size_t i = 0;
  size_t n = 0;
  while (i < text.size() && n < chars) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 1;
    if (i + len > text.size()) break;
    i += len;
    ++n;
  }
  return std::string(text.substr(0, i));
}

DeviceList::DeviceList(CXmlDocument& document, const PasswordVault& vault)
    : document_(document), vault_(&vault) {}

DeviceList::DeviceList(CXmlDocument& document) : document_(document), vault_(nullptr) {}

DeviceList::~DeviceList() {
  FreeTreeItems();
}

template <typename F>
void DeviceList::forEachItem(F f) const {
  // Top level first, then each subtree, as the tree is walked.
  std::vector<TreeItem*> pending(topLevel_.rbegin(), topLevel_.rend());
  while (!pending.empty()) {
    TreeItem* item = pending.back();
    pending.pop_back();
    f(*item);
    pending.insert(pending.end(), item->children.rbegin(), item->children.rend());
  }
}

bool DeviceList::LoadTreeFromXml() {
  auto lock = document_.Guard();
  CXmlNode root = document_.FirstElement();
  if (!root) return false;
  document_.SetDocumentElement(root);
  const std::string active = root.GetAttribute("activeid");
  activeId_ = active.empty() ? 1 : ParseListNumber(active);
  lostItems_ = 0;
  partlyReadItems_ = 0;
  unread_.clear();
  partlyRead_.clear();
  int highest = 0;
  for (CXmlNode child = root.GetChild(0); child; child = child.NextElement())
    loadElement(child, nullptr);
  for (int id = 1; id < kItemTableSize; ++id)
    if (table_[id]) highest = id;
  nextFreeId_ = highest + 1;
  return true;
}

void DeviceList::loadElement(CXmlNode element, TreeItem* parent) {
  const std::string type = element.GetAttribute("type");
  std::unique_ptr<TreeItem> item = recordForType(type);
  if (!item) {
    // An unknown kind is skipped with everything below it.
    if (vault_)
      Warn("Device.xml: skipped a <%.40s> of no known type \"%.40s\"", element.GetName().c_str(),
           type.c_str());
    skipElement(element);
    return;
  }
  // An id that is no number reads as none: nothing tells which entry it was.
  const std::string idText = element.GetAttribute("id");
  const std::optional<int> read = ReadListValue(idText, numberAttribute("id")->most);
  const int id = read.value_or(0);
  if (id < 1 || id > kMaxItemId || table_[id]) {
    if (vault_)
      Warn("Device.xml: skipped a %s with the %s id \"%.10s\"", kindWord(item->kind),
           !read                         ? "unreadable"
           : (id < 1 || id > kMaxItemId) ? "out-of-range"
                                         : "repeated",
           idText.c_str());
    skipElement(element);
    return;
  }
  item->id = static_cast<uint16_t>(id);
  item->title = CutText(element.GetAttribute("title"), kTitleChars);
  item->parentId = parent ? parent->id : 0;
  item->element = element;
  if (!readsWhole(element)) {
    ++partlyReadItems_;
    partlyRead_.push_back(element);
  }
  if (item->kind == kKindDevice) readDevice(element, static_cast<DeviceItem&>(*item));
  if (item->kind == kKindGroup) readGroup(element, static_cast<GroupItem&>(*item));

  TreeItem* record = item.get();
  record->parent = parent;
  (parent ? parent->children : topLevel_).push_back(record);
  table_[id] = record;
  owned_.push_back(std::move(item));
  if (record->kind == kKindDevice && static_cast<DeviceItem*>(record)->monitor)
    startupMonitors_.push_back(static_cast<DeviceItem*>(record));

  for (CXmlNode child = element.GetChild(0); child; child = child.NextElement())
    loadElement(child, record);
}

void DeviceList::skipElement(CXmlNode element) {
  lostItems_ += element.ElementCount();
  unread_.push_back(element);
}

bool DeviceList::readsWhole(CXmlNode element) const {
  for (const std::string& name : element.AttributeNames()) {
    const std::string value = element.GetAttribute(name);
    if (isWrittenAttribute(name) && valueReadsWhole(name, value)) continue;
    if (!vault_) return false;
    const std::string id = element.GetAttribute("id");
    const std::string title = element.GetAttribute("title");
    if (!isWrittenAttribute(name))
      Warn(
          "Device.xml: entry %.10s \"%.40s\" holds the attribute \"%.40s\", which is never "
          "written; it is not whole",
          id.c_str(), title.c_str(), name.c_str());
    else
      Warn(
          "Device.xml: entry %.10s \"%.40s\" holds \"%.40s\" in \"%.40s\", which it cannot "
          "hold; it is not whole",
          id.c_str(), title.c_str(), value.c_str(), name.c_str());
    return false;
  }
  return true;
}

bool DeviceList::DropUnreadParts() {
  if (unread_.empty() && partlyRead_.empty()) return true;
  {
    auto lock = document_.Guard();
    for (CXmlNode element : unread_) element.GetParent().RemoveChild(element);
    // What the entry's attribute held is not in memory either: without it the
    // entry reads next time as it does now.
    for (CXmlNode element : partlyRead_)
      for (const std::string& name : element.AttributeNames())
        if (!isWrittenAttribute(name) || !valueReadsWhole(name, element.GetAttribute(name)))
          element.RemoveAttribute(name);
  }
  unread_.clear();
  partlyRead_.clear();
  dirty_ = true;
  return Save();
}

void DeviceList::readDevice(CXmlNode element, DeviceItem& device) {
  device.user = CutText(element.GetAttribute("user"), kUserChars);
  if (vault_) readPassword(element, device);  // a list that only counts needs none
  device.address = CutText(element.GetAttribute("ip"), kAddressChars);
  device.phone = CutText(element.GetAttribute("phone"), kPhoneChars);
  device.port = static_cast<uint16_t>(readNumber(element, "port", 0));
  device.transport = static_cast<uint8_t>(readNumber(element, "transtype", 0));
  device.streamType = static_cast<uint8_t>(readNumber(element, "streamtype", 0));
  device.mediaOption = static_cast<uint8_t>(readNumber(element, "avoption", 0));
  device.audioChannel = static_cast<uint8_t>(readNumber(element, "audiochannel", 0));
  device.monitor = static_cast<uint8_t>(readNumber(element, "monitor", 0));
  device.channel = static_cast<uint8_t>(readNumber(element, "channel", 1));
  if (device.monitor) device.image = device.selectedImage = kImageMonitored;
}

void DeviceList::readPassword(CXmlNode element, DeviceItem& device) {
  const std::string stored = element.GetAttribute("password");
  bool sealed = false;
  const std::string opened = vault_->Unprotect(stored, &sealed);
  if (PasswordVault::IsSealed(stored) && !sealed) {
    // Sealed under a key this user no longer has (or cannot use now): the
    // sealed text is no password. The device asks for one again, and the file
    // keeps the sealed value until the user gives a new password.
    device.password.clear();
    return;
  }
  device.password = CutText(opened, kPasswordChars);
  // A password written before passwords were sealed is sealed now; the exit
  // save (or any earlier save) writes it.
  if (!sealed && !stored.empty() && vault_->HasKey()) SetPassword(device, device.password);
}

void DeviceList::readGroup(CXmlNode element, GroupItem& group) {
  group.switchTime = static_cast<uint8_t>(readNumber(element, "time", 0));
  const int len = readNumber(element, "len", 0);
  const std::string members = element.GetAttribute("devices");
  if (membersReadWhole(members)) ParseGroupMembers(members, group.members);
  if (len > kMaxGroupMembers && vault_)
    Warn("Device.xml: group %d lists %d members; it keeps the first %d", group.id, len,
         kMaxGroupMembers);
  group.memberCount = static_cast<uint16_t>(std::clamp(len, 0, kMaxGroupMembers));
}

bool DeviceList::writeAttributes(TreeItem& item) {
  CXmlNode e = item.element;
  bool ok = e.CreateAttribute("id", number(item.id)) && e.CreateAttribute("title", item.title) &&
            e.CreateAttribute("type", kindWord(item.kind));
  if (item.kind == kKindDevice) {
    auto& d = static_cast<DeviceItem&>(item);
    ok = ok && e.CreateAttribute("user", d.user) &&
         e.CreateAttribute("password", vault_->Protect(d.password)) &&
         e.CreateAttribute("ip", d.address) && e.CreateAttribute("phone", d.phone) &&
         e.CreateAttribute("port", number(d.port)) &&
         e.CreateAttribute("transtype", number(d.transport)) &&
         e.CreateAttribute("streamtype", number(d.streamType)) &&
         e.CreateAttribute("avoption", number(d.mediaOption)) &&
         e.CreateAttribute("audiochannel", number(d.audioChannel)) &&
         e.CreateAttribute("monitor", number(d.monitor)) &&
         e.CreateAttribute("channel", number(d.channel));
  } else if (item.kind == kKindGroup) {
    auto& g = static_cast<GroupItem&>(item);
    ok = ok && e.CreateAttribute("time", number(g.switchTime)) &&
         e.CreateAttribute("len", number(g.memberCount)) &&
         e.CreateAttribute("devices", FormatGroupMembers(g.members, g.memberCount));
  }
  return ok;
}

AddResult DeviceList::AddItem(std::unique_ptr<TreeItem> item, TreeItem* parent, TreeItem** added) {
  if (IsFull()) return AddResult::kTableFull;
  auto lock = document_.Guard();
  CXmlNode parentElement =
      (item->kind == kKindFolder || !parent) ? document_.DocumentElement() : parent->element;
  if (item->kind == kKindFolder) parent = nullptr;
  item->id = static_cast<uint16_t>(nextFreeId_);
  item->parentId = parent ? parent->id : 0;
  item->title = CutText(item->title, kTitleChars);
  item->element = parentElement.AppendElement(kindWord(item->kind));
  if (!item->element || !writeAttributes(*item)) {
    if (item->element) parentElement.RemoveChild(item->element);
    item->element = {};
    return AddResult::kMemoryError;
  }
  TreeItem* record = item.get();
  record->parent = parent;
  (parent ? parent->children : topLevel_).push_back(record);
  table_[record->id] = record;
  owned_.push_back(std::move(item));
  ++nextFreeId_;
  dirty_ = true;
  Save();
  if (added) *added = record;
  return AddResult::kAdded;
}

bool DeviceList::SetItemAttribute(TreeItem& item, std::string_view name, std::string_view value) {
  dirty_ = true;
  return item.element.SetAttribute(name, value);
}

bool DeviceList::SetPassword(DeviceItem& device, std::string_view password) {
  device.password = CutText(password, kPasswordChars);
  return SetItemAttribute(device, "password", vault_->Protect(device.password));
}

bool DeviceList::Save() {
  const bool saved = document_.Save();
  // One word for a run of failures (a full disk fails every save until room is
  // made), not one for each change.
  const bool wasFailing = saveFailing_.exchange(!saved);
  if (!saved && !wasFailing && onSaveFailed_) onSaveFailed_();
  return saved;
}

void DeviceList::RenumberItems(int d) {
  auto lock = document_.Guard();
  bool changed = false;
  forEachItem([&](TreeItem& item) {
    if (item.id >= d) {
      --item.id;
      item.element.SetAttribute("id", number(item.id));
      changed = true;
    }
    if (item.parentId >= d) --item.parentId;
    if (item.kind != kKindGroup) return;
    auto& g = static_cast<GroupItem&>(item);
    bool groupChanged = false;
    int kept = 0;
    for (int i = 0; i < g.memberCount; ++i) {
      uint16_t m = g.members[i];
      if (m == d) {
        groupChanged = true;
        continue;
      }
      if (m > d) {
        --m;
        groupChanged = true;
      }
      g.members[kept++] = m;
    }
    for (int i = kept; i < kMaxGroupMembers; ++i) g.members[i] = 0;
    if (!groupChanged) return;
    g.memberCount = static_cast<uint16_t>(kept);
    g.element.SetAttribute("len", number(g.memberCount));
    g.element.SetAttribute("devices", FormatGroupMembers(g.members, g.memberCount));
    changed = true;
  });
  if (changed) {
    dirty_ = true;
    Save();
  }
}

void DeviceList::removeFromTree(TreeItem* item) {
  auto& siblings = item->parent ? item->parent->children : topLevel_;
  siblings.erase(std::remove(siblings.begin(), siblings.end(), item), siblings.end());
  startupMonitors_.erase(std::remove(startupMonitors_.begin(), startupMonitors_.end(), item),
                         startupMonitors_.end());
  for (auto& owned : owned_) {
    if (owned->kind != kKindGroup) continue;
    auto& g = static_cast<GroupItem&>(*owned);
    for (DeviceItem*& m : g.openMembers)
      if (m == item) m = nullptr;
  }
}

void DeviceList::rebuildTable() {
  table_.fill(nullptr);
  for (auto& owned : owned_)
    if (owned->id >= 1 && owned->id <= kMaxItemId) table_[owned->id] = owned.get();
}

bool DeviceList::DeleteItem(int id) {
  TreeItem* item = Item(id);
  if (!item || id == 1) return false;
  auto lock = document_.Guard();
  while (!item->children.empty()) DeleteItem(item->children.front()->id);
  const int d = item->id;
  removeFromTree(item);
  CXmlNode parentElement = item->parent ? item->parent->element : document_.DocumentElement();
  parentElement.RemoveChild(item->element);
  owned_.erase(std::find_if(owned_.begin(), owned_.end(),
                            [item](const auto& p) { return p.get() == item; }));
  RenumberItems(d);
  rebuildTable();
  --nextFreeId_;
  dirty_ = true;
  Save();
  return true;
}

DeviceItem* DeviceList::FindDeviceByAddress(std::string_view address) const {
  for (int id = 1; id < kItemTableSize; ++id) {
    TreeItem* item = table_[id];
    if (item && item->kind == kKindDevice &&
        equalsNoCase(static_cast<DeviceItem*>(item)->address, address))
      return static_cast<DeviceItem*>(item);
  }
  return nullptr;
}

namespace {

constexpr uint16_t kHttpPort = 80;

uint16_t portOrHttp(uint16_t port) {
  return port == 0 ? kHttpPort : port;
}

}  // namespace

std::string EventDeviceText(const DeviceItem& device) {
  const uint16_t port = portOrHttp(device.port);
  return port == kHttpPort ? device.address : device.address + ":" + std::to_string(port);
}

DeviceItem* DeviceList::FindEventDevice(std::string_view text) const {
  std::string_view address = text;
  uint16_t port = kHttpPort;
  const size_t colon = text.rfind(':');
  if (colon != std::string_view::npos && colon + 1 < text.size()) {
    const std::string_view digits = text.substr(colon + 1);
    uint16_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error == std::errc() && end == digits.data() + digits.size() && value != 0) {
      address = text.substr(0, colon);
      port = value;
    }
  }
  for (int id = 1; id < kItemTableSize; ++id) {
    TreeItem* item = table_[id];
    if (!item || item->kind != kKindDevice) continue;
    auto* device = static_cast<DeviceItem*>(item);
    if (equalsNoCase(device->address, address) && portOrHttp(device->port) == port) return device;
  }
  // An address that itself ends in ":digits", or a device whose port changed.
  if (DeviceItem* device = FindDeviceByAddress(text)) return device;
  return FindDeviceByAddress(address);
}

TreeItem* DeviceList::Item(int id) const {
  return id >= 1 && id < kItemTableSize ? table_[id] : nullptr;
}

int DeviceList::ItemCount() const {
  return static_cast<int>(owned_.size());
}

void DeviceList::SetActiveId(int id) {
  if (id == activeId_) return;
  activeId_ = id;
  document_.DocumentElement().SetAttribute("activeid", number(id));
  dirty_ = true;
}

std::string DeviceList::Version() const {
  return document_.DocumentElement().GetAttribute("version");
}

bool DeviceList::SaveAtExit(const AppFolders& folders, int selectedId) {
  bool saved = true;
  if (document_.IsOpen()) {
    if (selectedId > 0)
      SetActiveId(selectedId);
    else if (activeId_ > ItemCount())
      SetActiveId(1);
    if (dirty_) {
      // The working copy is written whole before it takes the list's name; a
      // rename needs no room, so a nearly full disk cannot cut the list short.
      std::error_code ec;
      saved = document_.SaveAs(folders.workingDeviceXml());
      if (saved) {
        fs::rename(folders.workingDeviceXml(), folders.deviceXml(), ec);
        saved = !ec;
      }
      // The program copy is older than what the user sees: the backup takes
      // the list from memory instead, where its folder has room; the next start
      // restores it from there.
      if (!saved && !folders.backup.empty() && LoadedWhole())
        document_.SaveAs(folders.backupDeviceXml());
      dirty_ = !saved;
    }
  }
  FreeTreeItems();
  document_.Detach();
  // The backup is refreshed only from a list that loaded whole and a file that
  // still does (edited while the program ran), so a damaged program copy never
  // overwrites the backup that holds what it lost.
  if (saved && !folders.backup.empty() && LoadedWhole() &&
      ReadListFile(folders.deviceXml()).Whole())
    CopyFileAtomically(folders.deviceXml(), folders.backupDeviceXml());
  return saved;
}

void DeviceList::FreeTreeItems() {
  // Children before parents; records only hold references into the document.
  topLevel_.clear();
  startupMonitors_.clear();
  table_.fill(nullptr);
  while (!owned_.empty()) owned_.pop_back();
}

ListFileReading DeviceList::ReadListFile(const fs::path& file) {
  CXmlDocument doc;
  if (!doc.Load(file)) return {};
  DeviceList list(doc);
  if (!list.LoadTreeFromXml()) return {};
  ListFileReading reading;
  reading.parses = true;
  reading.items = list.ItemCount();
  reading.lost = list.LostItems();
  reading.partlyRead = list.PartlyReadItems();
  for (const auto& item : list.owned_) {
    if (std::find(list.partlyRead_.begin(), list.partlyRead_.end(), item->element) !=
        list.partlyRead_.end()) {
      reading.partlyReadIds.push_back(item->id);
      continue;
    }
    reading.wholeEntries.push_back(entryText(*item));
    reading.wholeIds.push_back(item->id);
  }
  std::sort(reading.wholeEntries.begin(), reading.wholeEntries.end());
  std::sort(reading.wholeIds.begin(), reading.wholeIds.end());
  std::sort(reading.partlyReadIds.begin(), reading.partlyReadIds.end());
  return reading;
}

}  // namespace shell
