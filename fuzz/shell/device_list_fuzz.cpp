// Device.xml is the user's file, and a disk or a hand may damage any byte of
// it: its load must take any bytes. A load that reports the list whole wrote
// back every element it was given; one that does not, once what it could not
// read is dropped (as the start-up does after keeping the file aside), reads
// back whole and as it was in memory.
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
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
  if (whole) {
    std::vector<std::string> written;
    elements(again.DocumentElement(), 0, written);
    check(written == given, "a whole list did not write back every element it was given");
  }
  return 0;
}
