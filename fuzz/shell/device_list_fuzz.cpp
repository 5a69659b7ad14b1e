// Device.xml is the user's file, and a disk or a hand may damage any byte of
// it: its load must take any bytes. A load that reports the list whole wrote
// back every element it was given; one that does not, once what it could not
// read is dropped (as the start-up does after keeping the file aside), reads
// back whole and as it was in memory. Every number an entry read whole holds
// is one the program writes, and its record holds it as the file does: no
// value is cut to its field or read in part while the list says it is whole.
#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "app/shell/device_list.h"
#include "app/shell/password_vault.h"
#include "app/shell/warnings.h"
#include "app/shell/xml_document.h"

namespace {
using namespace shell;
namespace fs = std::filesystem;

// One folder and one key for the whole run; the folder goes at the end.
struct Place {
  Place() {
    std::string pattern = (fs::temp_directory_path() / "device-list-fuzz-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir = pattern;
    list = dir / "Device.xml";
    vault = std::make_unique<PasswordVault>(dir / "key");
    SetWarningSink([](std::string_view) {});
  }
  ~Place() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path dir;
  fs::path list;
  std::unique_ptr<PasswordVault> vault;
};

const Place& place() {
  static const Place p;
  return p;
}

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "device list fuzz: %s\n", what);
  std::abort();
}

// Every record as the program holds it, in tree order.
void describe(const TreeItem& item, std::string& out) {
  out += std::to_string(item.kind) + " " + std::to_string(item.id) + "<" +
         std::to_string(item.parentId) + " " + item.title + "|";
  if (item.kind == kKindDevice) {
    const auto& d = static_cast<const DeviceItem&>(item);
    out += d.user + "|" + d.password + "|" + d.address + "|" + d.phone + "|" +
           std::to_string(d.port) + " " + std::to_string(d.transport) + " " +
           std::to_string(d.streamType) + " " + std::to_string(d.mediaOption) + " " +
           std::to_string(d.audioChannel) + " " + std::to_string(d.monitor) + " " +
           std::to_string(d.channel);
  }
  if (item.kind == kKindGroup) {
    const auto& g = static_cast<const GroupItem&>(item);
    out += std::to_string(g.switchTime) + " " + std::to_string(g.memberCount);
    for (uint16_t m : g.members) out += " " + std::to_string(m);
  }
  out += "\n";
  for (const TreeItem* child : item.children) describe(*child, out);
}

std::string describe(const DeviceList& list) {
  std::string out = std::to_string(list.ActiveId()) + " " + list.Version() + "\n";
  for (const TreeItem* item : list.TopLevel()) describe(*item, out);
  return out;
}

// Every element below the document element as written: its depth, name and
// attributes. A password is sealed afresh when the load finds it in the
// clear, so its value is left to the records.
void elements(CXmlNode element, int depth, std::vector<std::string>& out) {
  for (CXmlNode child = element.GetChild(0); child; child = child.NextElement()) {
    std::string text = std::to_string(depth) + " " + child.GetName();
    for (const std::string& name : child.AttributeNames())
      text += " " + name + "=" + (name == "password" ? "" : child.GetAttribute(name));
    out.push_back(text);
    elements(child, depth + 1, out);
  }
}

// The numbers the program writes, and the most each field holds (the
// monitor flag is written 0 or 1).
struct Number {
  const char* name;
  unsigned long most;
};
constexpr Number kNumbers[] = {{"id", 0xFFFF},       {"port", 0xFFFF},   {"transtype", 0xFF},
                               {"streamtype", 0xFF}, {"avoption", 0xFF}, {"audiochannel", 0xFF},
                               {"monitor", 1},       {"channel", 0xFF},  {"time", 0xFF},
                               {"len", 0xFFFF}};

// A number as the program writes it, read here without the loader: decimal
// digits, spaces around them, within `most`.
std::optional<unsigned long> writtenNumber(std::string text, unsigned long most) {
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(" \t\r\n") + 1 - first);
  if (text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const size_t digits = text.find_first_not_of('0');
  if (digits != std::string::npos && text.size() - digits > 9) return std::nullopt;
  const unsigned long value = std::stoul(text);
  if (value > most) return std::nullopt;
  return value;
}

// The record's field that the attribute `name` fills; none for another
// kind's attribute.
std::optional<unsigned long> field(const TreeItem& item, std::string_view name) {
  if (name == "id") return item.id;
  if (item.kind == kKindDevice) {
    const auto& d = static_cast<const DeviceItem&>(item);
    const std::pair<std::string_view, unsigned long> fields[] = {{"port", d.port},
                                                                 {"transtype", d.transport},
                                                                 {"streamtype", d.streamType},
                                                                 {"avoption", d.mediaOption},
                                                                 {"audiochannel", d.audioChannel},
                                                                 {"monitor", d.monitor},
                                                                 {"channel", d.channel}};
    for (const auto& [n, value] : fields)
      if (n == name) return value;
  }
  if (item.kind == kKindGroup && name == "time")
    return static_cast<const GroupItem&>(item).switchTime;
  return std::nullopt;
}

void checkValues(const TreeItem& item, const std::vector<int>& partlyReadIds) {
  if (!std::binary_search(partlyReadIds.begin(), partlyReadIds.end(), item.id)) {
    for (const std::string& name : item.element.AttributeNames()) {
      const std::string value = item.element.GetAttribute(name);
      for (const Number& number : kNumbers) {
        if (name != number.name) continue;
        // An empty value reads as a missing one: the field's default.
        const std::optional<unsigned long> read =
            value.empty() ? std::optional<unsigned long>(name == "channel" ? 1 : 0)
                          : writtenNumber(value, number.most);
        check(read.has_value(), "an entry read whole holds a number the program never writes");
        if (const std::optional<unsigned long> held = field(item, name))
          check(*held == *read, "an entry read whole holds a number otherwise than its file");
        if (item.kind == kKindGroup && name == "len")
          check(static_cast<const GroupItem&>(item).memberCount ==
                    std::min<unsigned long>(*read, kMaxGroupMembers),
                "a group read whole holds another member count than its file");
      }
      if (name != "devices") continue;
      // Ids, each followed by a comma, the last one optional.
      size_t start = 0;
      for (size_t comma = value.find(','); start <= value.size();
           start = comma + 1, comma = value.find(',', start)) {
        const std::string piece = value.substr(start, comma - start);
        const bool last = comma == std::string::npos;
        if (!last || piece.find_first_not_of(" \t\r\n") != std::string::npos)
          check(writtenNumber(piece, 0xFFFF).has_value(),
                "an entry read whole holds members the program never writes");
        if (last) break;
      }
    }
  }
  for (const TreeItem* child : item.children) checkValues(*child, partlyReadIds);
}

void checkValues(const DeviceList& list, const std::vector<int>& partlyReadIds) {
  for (const TreeItem* item : list.TopLevel()) checkValues(*item, partlyReadIds);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Place& p = place();
  if (!WriteFileAtomically(p.list, std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  const ListFileReading counted = DeviceList::ReadListFile(p.list);

  CXmlDocument doc;
  DeviceList list(doc, *p.vault);
  if (!doc.Load(p.list) || !list.LoadTreeFromXml()) {
    check(!counted.parses, "the counting load read a file the list could not");
    return 0;
  }
  check(counted.parses && counted.items == list.ItemCount() && counted.lost == list.LostItems() &&
            counted.partlyRead == list.PartlyReadItems(),
        "the counting load and the list disagree");
  check(counted.Whole() == list.LoadedWhole(), "whole by one reading and not by the other");
  checkValues(list, counted.partlyReadIds);
  const std::string loaded = describe(list);
  std::vector<std::string> given;
  elements(doc.DocumentElement(), 0, given);

  // As the start-up leaves a damaged list once it is kept aside.
  const bool whole = list.LoadedWhole();
  if (whole)
    check(list.Save(), "a whole list could not be saved");
  else
    check(list.DropUnreadParts(), "the unread parts could not be dropped");

  const ListFileReading after = DeviceList::ReadListFile(p.list);
  check(after.Whole(), "the saved list does not read whole");
  CXmlDocument again;
  DeviceList reloaded(again, *p.vault);
  check(again.Load(p.list) && reloaded.LoadTreeFromXml(), "the saved list does not load");
  check(reloaded.LoadedWhole(), "the saved list does not load whole");
  check(describe(reloaded) == loaded, "the saved list reads otherwise than it loaded");
  checkValues(reloaded, {});
  if (whole) {
    std::vector<std::string> written;
    elements(again.DocumentElement(), 0, written);
    check(written == given, "a whole list did not write back every element it was given");
  }
  return 0;
}
