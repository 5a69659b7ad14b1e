/*
 * Checks how the device list is read from XML, edited, saved, backed up and restored, using real
 * files in temporary folders. Small helpers build the XML texts, a document, a vault and a list
 * load them, and the resulting tree is turned back into text so that a case compares as one
 * string. The load tests fix what a damaged entry costs, the edit tests fix ids and saving, and
 * the save and restore tests fix when the backup may be written and when it may replace the list.
 * A document has to be loaded before its tree is read. In a whole run, folder preparation comes
 * first, then the restore, the load and finally the exit save.
 */
#include "app/shell/device_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/shell/device_list_restore.h"
#include "app/shell/warnings.h"
#include "app_test_support.h"
#include "small_disk.h"

namespace {
using namespace shell;
using apptest::readFile;
using apptest::TempDir;
using apptest::writeFile;
namespace fs = std::filesystem;

// One line per item in tree order: kind, id, parent, title and the kind's fields.
std::string describe(const TreeItem& item, int depth) {
  // Two spaces per level make the nesting part of the compared text, so an item under the wrong
  // parent fails even when its fields are right.
  std::string s(static_cast<size_t>(depth) * 2, ' ');
  // Whatever is neither a folder nor a device prints as G.
  s += item.kind == kKindFolder ? "F" : item.kind == kKindDevice ? "D" : "G";
  s += std::to_string(item.id) + "<" + std::to_string(item.parentId) + " '" + item.title + "'";
  if (item.kind == kKindDevice) {
    // The kind decides the concrete type, so this cast is valid only after the check above it.
    auto& d = static_cast<const DeviceItem&>(item);
    s += " port=" + std::to_string(d.port) + " ch=" + std::to_string(d.channel) +
         " mon=" + std::to_string(d.monitor);
  }
  if (item.kind == kKindGroup) {
    auto& g = static_cast<const GroupItem&>(item);
    s += " len=" + std::to_string(g.memberCount) + " [";
    // All four slots are printed, not just the first memberCount, so an id left behind after an
    // edit would show. A group of 3 and 5 gives "len=2 [3,5,0,0,]".
    for (int i = 0; i < kMaxGroupMembers; ++i) s += std::to_string(g.members[i]) + ",";
    s += "]";
  }
  s += "\n";
  // Children follow their parent's line in stored order, which makes the order of siblings part of
  // the comparison too.
  for (const TreeItem* c : item.children) s += describe(*c, depth + 1);
  return s;
}

// Starts one tree per top-level item, since a list can hold several: a folder added without a
// parent prints as "F2<0" at the same depth as the root folder.
std::string describe(const DeviceList& list) {
  std::string s;
  for (const TreeItem* item : list.TopLevel()) s += describe(*item, 0);
  return s;
}

// Wraps the entries in a list element whose activeid is 1, a value some tests rely on. The body
// goes in unescaped and unchecked, so a case can pass damaged entries just as they would stand in
// the file.
std::string deviceXml(const std::string& body, const std::string& version = "1.0") {
  return "<?xml version=\"1.0\"?>\n<DeviceList activeid=\"1\" version=\"" + version + "\">" + body +
         "</DeviceList>\n";
}

// One list loaded from a file of its own. The member order matters: members are built from top to
// bottom, and the folders need the directory, the vault needs the folders, and the list refers to
// the document and the vault. Destruction runs the other way, so the list goes before what it
// refers to and the directory goes last.
struct Loaded {
  TempDir dir;
  AppFolders folders = dir.folders();
  PasswordVault vault{folders.passwordKey()};
  CXmlDocument doc;
  DeviceList list{doc, vault};
  std::vector<std::string> warnings;

  // Writes the text where the program keeps its list, so later edits in a test save over this same
  // file. The checks are EXPECT and not ASSERT because a constructor cannot return early the way
  // ASSERT requires.
  explicit Loaded(const std::string& xml) {
    writeFile(folders.deviceXml(), xml);
    // The sink captures this object, so it is cleared again before the constructor ends. The
    // collected warnings are therefore those of the load alone, and later edits add none.
    SetWarningSink([this](std::string_view w) { warnings.emplace_back(w); });
    EXPECT_TRUE(doc.Load(folders.deviceXml()));
    EXPECT_TRUE(list.LoadTreeFromXml());
    SetWarningSink(nullptr);
  }
  // Loads the saved file again into a fresh list.
  std::string reloaded() {
    CXmlDocument again;
    // A second list with its own document shows what the file holds, not what memory holds. It
    // shares the vault, as the passwords in the file were sealed with that key.
    DeviceList other(again, vault);
    EXPECT_TRUE(again.Load(folders.deviceXml()));
    EXPECT_TRUE(other.LoadTreeFromXml());
    return describe(other);
  }
};

// Each row gives the entries, the tree they must load as, and three separate tallies. One skipped
// element warns once however much lies below it: an unknown type with a device inside is 1 warning
// but 2 lost.
TEST(DeviceListLoad, FixtureFilesLoadAsTheirTrees) {
  struct Case {
    const char* name;
    std::string body;
    std::string tree;
    // Not the sum of the two counts below. A group with five members warns once for the member it
    // cannot keep, yet nothing counts as lost or partly read and the list is still whole.
    size_t warnings;
    int lost = 0;        // elements skipped, with those below them
    int partlyRead = 0;  // entries loaded from an element with an attribute never written
  };
  // In the row on bad ids, 0, 32 and the second 1 each warn, and device 5 goes with the repeated
  // folder, giving 3 warnings and 4 lost. In the row with "0,5,0,7," the leading 0 takes a slot
  // and the later one does not, so the slots are 0,5,7,0. The printed length comes from the len
  // attribute and not from the members read, which is why that row still shows len=2.
  const Case cases[] = {
      {"lower-case kind words load",
       R"(<folder id="1" title="Root" type="folder"><x id="2" title="Cam" type="DEVICE" port="8080" channel="3"/></folder>)",
       "F1<0 'Root'\n  D2<1 'Cam' port=8080 ch=3 mon=0\n", 0},
      {"an unknown type is skipped with everything below it",
       R"(<Folder id="1" title="Root" type="Folder"><Camera id="2" title="X" type="Camera"><Device id="3" title="In" type="Device"/></Camera><Device id="4" title="D" type="Device"/></Folder>)",
       "F1<0 'Root'\n  D4<1 'D' port=0 ch=1 mon=0\n", 1, 2},
      {"a misspelt type attribute loses the root folder and all below it",
       R"(<Folder id="1" title="Root" tXpe="Folder"><Device id="2" title="D" type="Device"/></Folder>)",
       "", 1, 2},
      {"missing attributes: no channel is 1, no port 0, no title empty",
       R"(<Folder id="1" type="Folder"><Device id="2" type="Device" monitor="1"/></Folder>)",
       "F1<0 ''\n  D2<1 '' port=0 ch=1 mon=1\n", 0},
      {"members with the trailing comma",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="2" devices="3,5,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=2 [3,5,0,0,]\n", 0},
      {"members written by hand without the last comma",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="4" devices="2,3,4,5"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=4 [2,3,4,5,]\n", 0},
      {"a first member 0 stays 0, a later one is not read",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="2" devices="0,5,0,7,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=2 [0,5,7,0,]\n", 0},
      {"a five-member group keeps four",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="5" devices="3,4,5,6,7,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=4 [3,4,5,6,]\n", 1},
      {"ids outside the table or repeated are skipped with their subtree",
       R"(<Folder id="1" title="R" type="Folder"><Device id="0" title="Zero" type="Device"/><Device id="32" title="Big" type="Device"/><Folder id="1" title="Again" type="Folder"><Device id="5" title="Lost" type="Device"/></Folder><Device id="2" title="Ok" type="Device"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Ok' port=0 ch=1 mon=0\n", 3, 4},
      {"a flipped byte in \"port\": the device loads on port 0 and is not whole",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" poru="8080" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"a flipped byte in \"title\": a nameless folder, its devices whole",
       R"(<Folder id="1" tiule="R" type="Folder"><Device id="2" title="Cam" type="Device"/></Folder>)",
       "F1<0 ''\n  D2<1 'Cam' port=0 ch=1 mon=0\n", 1, 0, 1},
      {"names are compared in their case",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" Time="5" len="1" devices="3,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=1 [3,0,0,0,]\n", 1, 0, 1},
      {"another kind's attribute is one the program writes",
       R"(<Folder id="1" title="R" type="Folder" port="80"><Group id="2" title="G" type="Group" channel="2"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=0 [0,0,0,0,]\n", 0},
      // Values: a number where the program writes one, within its field, or the
      // entry loads with the value's default and is not whole.
      {"a port that is no number",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="abc" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"a port past 65535",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="65536" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"a negative port",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="-80" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"a port with a sign",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="+80" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"empty values read as missing ones, whole",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="" channel="" monitor="" transtype=""/><Group id="3" title="G" type="Group" time="" len="" devices=""/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=1 mon=0\n  G3<1 'G' len=0 [0,0,0,0,]\n", 0},
      {"a port that only starts with a number",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" port="8080x" channel="3"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n", 1, 0, 1},
      {"spaces around a number and leading zeros: the number, whole",
       R"(<Folder id="1" title="R" type="Folder"><Device id=" 2" title="Cam" type="Device" port=" 65535 " channel="003" monitor="1&#9;"/></Folder>)",
       "F1<0 'R'\n  D2<1 'Cam' port=65535 ch=3 mon=1\n", 0},
      {"a channel past a byte is channel 1",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="A" type="Device" channel="256"/></Folder>)",
       "F1<0 'R'\n  D2<1 'A' port=0 ch=1 mon=0\n", 1, 0, 1},
      {"a monitor flag the program never writes is off",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="A" type="Device" monitor="2"/></Folder>)",
       "F1<0 'R'\n  D2<1 'A' port=0 ch=1 mon=0\n", 1, 0, 1},
      {"several damaged values: one entry not whole, told once",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="A" type="Device" port="x" transtype="256" streamtype="-1" avoption="a" audiochannel="1.5"/></Folder>)",
       "F1<0 'R'\n  D2<1 'A' port=0 ch=1 mon=0\n", 1, 0, 1},
      {"a member list that holds no number: no members",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="2" devices="x,5,"/><Group id="3" title="H" type="Group" len="2" devices="3,,5,"/><Group id="4" title="J" type="Group" len="1" devices="65536,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=2 [0,0,0,0,]\n  G3<1 'H' len=2 [0,0,0,0,]\n"
       "  G4<1 'J' len=1 [0,0,0,0,]\n",
       3, 0, 3},
      {"a member count or a time past its field",
       R"(<Folder id="1" title="R" type="Folder"><Group id="2" title="G" type="Group" len="65536" devices="3,"/><Group id="3" title="H" type="Group" time="256" len="1" devices="3,"/></Folder>)",
       "F1<0 'R'\n  G2<1 'G' len=0 [3,0,0,0,]\n  G3<1 'H' len=1 [3,0,0,0,]\n", 2, 0, 2},
      {"a value on another kind's attribute is read as well",
       R"(<Folder id="1" title="R" type="Folder" port="x"/>)", "F1<0 'R'\n", 1, 0, 1},
      {"an id that is no number is no id: the entry is skipped",
       R"(<Folder id="1" title="R" type="Folder"><Device id="2x" title="A" type="Device"/><Device id="" title="B" type="Device"/><Device id="3" title="C" type="Device"/></Folder>)",
       "F1<0 'R'\n  D3<1 'C' port=0 ch=1 mon=0\n", 2, 2},
      {"texts take any text",
       R"(<Folder id="1" title="12" type="Folder"><Device id="2" title="-1" type="Device" user="" password="" ip="x" phone="abc"/></Folder>)",
       "F1<0 '12'\n  D2<1 '-1' port=0 ch=1 mon=0\n", 0},
      {"titles are cut to 31 characters",
       R"(<Folder id="1" title="0123456789012345678901234567890123456789" type="Folder"/>)",
       "F1<0 '0123456789012345678901234567890'\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new temporary directory per row, so no file, backup or key from one case can reach the
    // next.
    Loaded l(deviceXml(c.body));
    EXPECT_EQ(describe(l.list), c.tree);
    EXPECT_EQ(l.warnings.size(), c.warnings);
    EXPECT_EQ(l.list.LostItems(), c.lost);
    EXPECT_EQ(l.list.PartlyReadItems(), c.partlyRead);
    // Whole means both counts are zero. The number of warnings has no part in it.
    EXPECT_EQ(l.list.LoadedWhole(), c.lost == 0 && c.partlyRead == 0);
  }
}

// A damaged file is no smaller than the list it was: nesting deeper than a
// stack reaches, or many thousand skipped siblings, load and count alike.
TEST(DeviceListLoad, DeepOrWideDamageIsCounted) {
  // Large enough that a loader or counter calling itself once per level would be likely to run out
  // of stack.
  constexpr int kMany = 200000;
  std::string deep;
  // All opening tags come first and all closing tags after them, so each element lies inside the
  // one before it.
  for (int i = 0; i < kMany; ++i) deep += "<x>";
  for (int i = 0; i < kMany; ++i) deep += "</x>";
  std::string wide;
  for (int i = 0; i < kMany; ++i) wide += "<x/>";
  struct Case {
    const char* name;
    std::string body;
    int lost;
  };
  // The deep case loses the 200000 nested elements and the unknown one around them, hence the
  // extra 1. The wide case has no wrapper, so its count is exact.
  const Case cases[] = {
      {"deep below a skipped element", "<Unknown>" + deep + "</Unknown>", kMany + 1},
      {"skipped siblings of the entries", wide, kMany},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A good device follows the damage, so the check on two items also shows that reading goes on
    // after the skipped part.
    writeFile(dir.path / "Device.xml",
              deviceXml(R"(<Folder id="1" title="R" type="Folder">)" + c.body +
                        R"(<Device id="2" title="D" type="Device"/></Folder>)"));
    // Judges a file by its path alone, without the caller setting up a document, a vault or a
    // list. The same reading serves below to check files the program has written.
    const ListFileReading reading = DeviceList::ReadListFile(dir.path / "Device.xml");
    EXPECT_TRUE(reading.parses);
    EXPECT_EQ(reading.items, 2);
    EXPECT_EQ(reading.lost, c.lost);
  }
}

// Whatever the program writes reads back whole: a name missing from the
// loader's list would make every list the program saved look damaged.
TEST(DeviceListLoad, EverythingTheProgramWritesReadsBackWhole) {
  // Starts with the root folder as id 1, so the three items added next get ids 2, 3 and 4, which
  // the parent lookups and the group member rely on.
  Loaded l(deviceXml(R"(<Folder id="1" title="R" type="Folder"/>)"));
  auto folder = std::make_unique<FolderItem>();
  folder->title = "F";
  // A null parent puts the folder at the top level beside the root, which is why it later prints
  // as "F2<0".
  ASSERT_EQ(l.list.AddItem(std::move(folder), nullptr), AddResult::kAdded);
  auto device = std::make_unique<DeviceItem>();
  device->title = "Cam";
  device->user = "admin";
  device->password = "secret";
  device->address = "10.1.2.3";
  device->phone = "555";
  // Port, channel and monitor get values other than the ones a missing attribute reads as (0, 1
  // and 0), so losing one of them changes the printed tree. The fields that describe() does not
  // print are covered by the check that the file reads whole.
  device->port = 8080;
  device->transport = 1;
  device->streamType = 2;
  device->mediaOption = 3;
  device->audioChannel = 2;
  device->monitor = 1;
  device->channel = 4;
  ASSERT_EQ(l.list.AddItem(std::move(device), l.list.Item(2)), AddResult::kAdded);
  auto group = std::make_unique<GroupItem>();
  group->title = "G";
  group->switchTime = 5;
  group->memberCount = 1;
  // Id 3 is the device added just before, so the group refers to an item that exists.
  group->members[0] = 3;
  ASSERT_EQ(l.list.AddItem(std::move(group), l.list.Item(2)), AddResult::kAdded);
  l.list.SetActiveId(3);
  // Names device 3 as the active one and also makes the backup that the last check compares.
  ASSERT_TRUE(l.list.SaveAtExit(l.folders, 3));

  const ListFileReading reading = DeviceList::ReadListFile(l.folders.deviceXml());
  EXPECT_TRUE(reading.Whole());
  EXPECT_EQ(reading.items, 4);
  // One record per whole entry: as many as there are items means that none of the four was read
  // only in part.
  EXPECT_EQ(reading.wholeEntries.size(), 4u);
  EXPECT_EQ(l.reloaded(),
            "F1<0 'R'\nF2<0 'F'\n  D3<2 'Cam' port=8080 ch=4 mon=1\n  G4<2 'G' len=1 [3,0,0,0,]\n");
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), readFile(l.folders.deviceXml()));
}

// Tests the text parser on its own. It is more lenient than the loader: "x,5" gives 0 and 5 here,
// while a group whose list holds such a text loads with no members at all.
TEST(DeviceListLoad, GroupMembersReadWithOrWithoutTheLastComma) {
  struct Case {
    const char* text;
    std::vector<int> members;  // all four slots
    int read;
  };
  const Case cases[] = {
      {"3,5,", {3, 5, 0, 0}, 2}, {"3,5", {3, 5, 0, 0}, 2},    {"2,3,4,5", {2, 3, 4, 5}, 4},
      {"7", {7, 0, 0, 0}, 1},    {" 2, 3 ", {2, 3, 0, 0}, 2}, {"3,5, ", {3, 5, 0, 0}, 2},
      {"x,5", {0, 5, 0, 0}, 2},  {"", {0, 0, 0, 0}, 0},       {"1,2,3,4,5", {1, 2, 3, 4}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // Left uninitialised on purpose of the check: comparing all four slots then also proves that
    // the parser clears the ones it does not fill.
    uint16_t members[kMaxGroupMembers];
    // The result counts the slots filled, not the numbers in the text, so "1,2,3,4,5" gives 4 and
    // the unreadable first part of "x,5" still counts.
    EXPECT_EQ(ParseGroupMembers(c.text, members), c.read);
    EXPECT_EQ(std::vector<int>(members, members + kMaxGroupMembers), c.members);
  }
  // The program writes every id with its comma, as before.
  const uint16_t written[] = {2, 3, 4, 5};
  // The comma also follows the last id, which is the form the loader has to accept from its own
  // files.
  EXPECT_EQ(FormatGroupMembers(written, 4), "2,3,4,5,");
}

// The devices stand in the file as 3 and then 2, so that load order and id order can be told
// apart.
TEST(DeviceListLoad, NextIdActiveIdAndMonitors) {
  Loaded l(deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="3" title="A" type="Device" monitor="1"/><Device id="2" title="B" type="Device" monitor="1"/></Folder>)"));
  // Ids 1 to 3 are taken, in whatever order they were read, so the next one is 4.
  EXPECT_EQ(l.list.NextFreeId(), 4);
  // The 1 comes from the list element that deviceXml() writes.
  EXPECT_EQ(l.list.ActiveId(), 1);
  ASSERT_EQ(l.list.StartupMonitors().size(), 2u);
  EXPECT_EQ(l.list.StartupMonitors()[0]->id, 3) << "load order";
  EXPECT_EQ(l.list.StartupMonitors()[0]->image, kImageMonitored);
}

// Items 1-6: a folder, four devices and a group of 3 and 5.
std::string sixItems() {
  return deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="d2" type="Device"/><Device id="3" title="d3" type="Device"/><Device id="4" title="d4" type="Device"/><Device id="5" title="d5" type="Device"/><Group id="6" title="g" type="Group" len="2" devices="3,5,"/></Folder>)");
}

// Ids have no gaps after a delete. With 3 gone, items 4, 5 and 6 become 3, 4 and 5. The group held
// 3 and 5: the deleted member drops out, the other follows its device to 4, and the count falls
// from 2 to 1.
TEST(DeviceListEdit, DeletingAnItemRenumbersItemsAndMembers) {
  Loaded l(sixItems());
  ASSERT_TRUE(l.list.DeleteItem(3));
  const std::string expected =
      "F1<0 'R'\n  D2<1 'd2' port=0 ch=1 mon=0\n  D3<1 'd4' port=0 ch=1 mon=0\n"
      "  D4<1 'd5' port=0 ch=1 mon=0\n  G5<1 'g' len=1 [4,0,0,0,]\n";
  EXPECT_EQ(describe(l.list), expected);
  EXPECT_EQ(l.list.NextFreeId(), 6);
  EXPECT_EQ(l.list.Item(5)->title, "g") << "the item table is closed up";
  // The old last id must be empty, or the group would be reachable under both 5 and 6.
  EXPECT_EQ(l.list.Item(6), nullptr);
  EXPECT_EQ(l.reloaded(), expected) << "the file was saved";
}

// Deleting folder 2 takes devices 3 and 4 with it, so three ids close up at once: folder 5 becomes
// 2 and group 6 becomes 3. Both members of the group are gone, which leaves an empty group and not
// a deleted one.
TEST(DeviceListEdit, DeletingAFolderRemovesItsItemsAndTheRootStays) {
  Loaded l(deviceXml(
      R"(<Folder id="1" title="R" type="Folder"/><Folder id="2" title="F" type="Folder"><Device id="3" title="a" type="Device"/><Device id="4" title="b" type="Device"/></Folder><Folder id="5" title="After" type="Folder"><Group id="6" title="g" type="Group" len="2" devices="3,4,"/></Folder>)"));
  // A refused delete changes nothing: the tree compared below still starts with the root folder.
  EXPECT_FALSE(l.list.DeleteItem(1)) << "the root folder cannot be deleted";
  ASSERT_TRUE(l.list.DeleteItem(2));
  EXPECT_EQ(describe(l.list), "F1<0 'R'\nF2<0 'After'\n  G3<2 'g' len=0 [0,0,0,0,]\n");
  EXPECT_EQ(l.list.NextFreeId(), 4);
}

TEST(DeviceListEdit, AddingAssignsIdsSavesAndRefusesAFullTable) {
  Loaded l(deviceXml(R"(<Folder id="1" title="R" type="Folder"/>)"));
  auto device = std::make_unique<DeviceItem>();
  device->title = "Cam";
  device->address = "10.0.0.9";
  device->port = 80;
  TreeItem* added = nullptr;
  // The list takes over the item, so the caller's pointer is empty afterwards. The optional last
  // argument hands back a plain pointer to the item the list now owns.
  ASSERT_EQ(l.list.AddItem(std::move(device), l.list.Item(1), &added), AddResult::kAdded);
  EXPECT_EQ(added->id, 2);
  EXPECT_EQ(added->parentId, 1);
  // Read straight after the add, with no save call in between: adding an item writes the file by
  // itself. The searched text ends at the opening quote of the password, so its value plays no
  // part.
  EXPECT_NE(readFile(l.folders.deviceXml())
                .find(R"(<Device id="2" title="Cam" type="Device" user="" password=")"),
            std::string::npos)
      << "attributes in the file's order";
  // The ASSERT inside the loop matters, because an add that failed without filling the table would
  // otherwise keep the loop running for ever.
  while (!l.list.IsFull()) {
    ASSERT_EQ(l.list.AddItem(std::make_unique<FolderItem>(), nullptr), AddResult::kAdded);
  }
  // Ids run from 1 to 31, which agrees with the load test that skips id 32 as outside the table.
  EXPECT_EQ(l.list.ItemCount(), 31);
  // A refused item must not be half added, so the count is checked once more afterwards.
  EXPECT_EQ(l.list.AddItem(std::make_unique<FolderItem>(), nullptr), AddResult::kTableFull);
  EXPECT_EQ(l.list.ItemCount(), 31);
}

// Both addresses match when case is ignored. Device 3 comes first in the file, but device 2 has
// the lower id and is the one found.
TEST(DeviceListEdit, FindDeviceByAddressIgnoresCaseInIdOrder) {
  Loaded l(deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="3" title="late" type="Device" ip="cam.LAN"/><Device id="2" title="early" type="Device" ip="CAM.lan"/></Folder>)"));
  ASSERT_NE(l.list.FindDeviceByAddress("cam.lan"), nullptr);
  EXPECT_EQ(l.list.FindDeviceByAddress("cam.lan")->title, "early");
  EXPECT_EQ(l.list.FindDeviceByAddress("other"), nullptr);
}

// Devices behind one address (a router forwarding several ports, or the two
// simulated devices of the first-run list on 127.0.0.1) stay apart in the
// event log: its entry names the port where it is not the HTTP port.
TEST(DeviceListEdit, AnEventEntryNamesItsDeviceByAddressAndPort) {
  Loaded l(
      deviceXml(R"(<Folder id="1" title="R" type="Folder">)"
                R"(<Device id="2" title="camera" type="Device" ip="127.0.0.1" port="18080"/>)"
                R"(<Device id="3" title="recorder" type="Device" ip="127.0.0.1" port="18081"/>)"
                R"(<Device id="4" title="forwarded" type="Device" ip="Gate.lan" port="8080"/>)"
                R"(<Device id="5" title="plain" type="Device" ip="gate.lan" port="80"/>)"
                R"(<Device id="6" title="unset" type="Device" ip="cam.lan"/>)"
                R"(<Device id="7" title="nat" type="Device" ip="NAT:12345"/>)"
                R"(</Folder>)"));
  struct Case {
    int id;
    const char* text;
  };
  // The port is added only where it says something. Port 80 and an unset port both leave the bare
  // address, and device 7 carries a port inside its address already, so that text stays as it is.
  const Case cases[] = {{2, "127.0.0.1:18080"}, {3, "127.0.0.1:18081"}, {4, "Gate.lan:8080"},
                        {5, "gate.lan"},        {6, "cam.lan"},         {7, "NAT:12345"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto* device = static_cast<DeviceItem*>(l.list.Item(c.id));
    ASSERT_NE(device, nullptr);
    EXPECT_EQ(shell::EventDeviceText(*device), c.text);
    // The text has to lead back to the same device, which an address alone could not do for
    // devices 2 and 3.
    EXPECT_EQ(l.list.FindEventDevice(c.text), device);
  }
  // Entries written before they carried the port name the address alone; a
  // port that no device has any more falls back to the address.
  const struct {
    const char* text;
    // 0 stands for no device, as ids start at 1.
    int id;
  } older[] = {{"127.0.0.1", 2}, {"GATE.LAN", 5}, {"127.0.0.1:9999", 2}, {"nowhere:80", 0}};
  for (const auto& c : older) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(l.list.FindEventDevice(c.text), c.id ? l.list.Item(c.id) : nullptr);
  }
}

// Covers two ways a password arrives: an old one standing clear in the loaded file and a new one
// set in memory. Neither may be found in the saved text, and both have to come back when the file
// is loaded again.
TEST(DeviceListPasswords, NeverInTheFileInTheClearAndLegacyOnesAreSealed) {
  Loaded l(deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="old" type="Device" password="legacy-secret"/></Folder>)"));
  auto* old = static_cast<DeviceItem*>(l.list.Item(2));
  EXPECT_EQ(old->password, "legacy-secret") << "an untagged value is a clear password";

  auto device = std::make_unique<DeviceItem>();
  device->password = "new-secret";
  ASSERT_EQ(l.list.AddItem(std::move(device), l.list.Item(1)), AddResult::kAdded);
  l.list.SaveAtExit(l.folders, 0);

  const std::string file = readFile(l.folders.deviceXml());
  EXPECT_EQ(file.find("legacy-secret"), std::string::npos);
  EXPECT_EQ(file.find("new-secret"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(l.folders.deviceXml().c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type. What remains lets the owner
  // read and write, and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  CXmlDocument again;
  // Needs the vault that sealed the passwords; the next test shows that a value sealed under
  // another key gives an empty password.
  DeviceList reloaded(again, l.vault);
  ASSERT_TRUE(again.Load(l.folders.deviceXml()));
  ASSERT_TRUE(reloaded.LoadTreeFromXml());
  EXPECT_EQ(static_cast<DeviceItem*>(reloaded.Item(2))->password, "legacy-secret");
  EXPECT_EQ(static_cast<DeviceItem*>(reloaded.Item(3))->password, "new-secret");
}

// Such a value can appear when a list is used with a key other than its own. The user has to enter
// the password again, but the sealed text is kept, so it can still be opened where the right key
// is.
TEST(DeviceListPasswords, ASealedValueThatDoesNotOpenIsNoPasswordAndStaysAsItWas) {
  TempDir keys;
  // A vault with its own key path, apart from the one that Loaded creates for the list under test.
  PasswordVault other(keys.path / "other");
  const std::string foreign = other.Protect("remote-secret");
  Loaded l(deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="cam" type="Device" password=")" +
      foreign + R"("/></Folder>)"));
  // Not the sealed text as a password, nor that text sealed again.
  EXPECT_EQ(static_cast<DeviceItem*>(l.list.Item(2))->password, "");
  l.list.SaveAtExit(l.folders, 0);
  // Looks for the sealed text letter by letter, so a value that was emptied or sealed a second
  // time on saving would fail.
  EXPECT_NE(readFile(l.folders.deviceXml()).find(foreign), std::string::npos);
}

TEST(DeviceListSave, ExitSaveWritesActiveIdThroughTheWorkingCopyAndTheBackup) {
  Loaded l(sixItems());
  l.list.SaveAtExit(l.folders, 4);
  // The working copy is only a step on the way to the list file and must be gone once the save is
  // done.
  EXPECT_FALSE(std::filesystem::exists(l.folders.workingDeviceXml()));
  // The file was loaded with activeid 1, so finding 4 shows that the exit save wrote its argument.
  EXPECT_NE(readFile(l.folders.deviceXml()).find(R"(activeid="4")"), std::string::npos);
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), readFile(l.folders.deviceXml()));
}

// sixItems() with one byte of the root folder's "type" changed: it parses, and
// the loader can read none of its entries.
std::string sixItemsMisspelt() {
  std::string text = sixItems();
  // The first match is the root folder, the only folder in this text. Its "type" becomes "tXpe",
  // so the root and the five items below it are all skipped: six lost in total.
  const size_t at = text.find(R"(type="Folder")");
  text[at + 1] = 'X';
  return text;
}

// Two kinds of damage are tried: a text that does not parse and one that parses but yields no
// entries. A check for well-formed XML alone would let the second one through to the backup.
TEST(DeviceListSave, ABrokenProgramCopyNeverReachesTheBackup) {
  Loaded l(sixItems());
  l.list.SaveAtExit(l.folders, 0);  // nothing changed: the file stays, the backup is made
  const std::string good = readFile(l.folders.backupDeviceXml());
  // Without this, two empty or missing backups would compare equal below and the test would prove
  // nothing.
  ASSERT_FALSE(good.empty());
  // Damaged on disk while the program ran with nothing to save.
  for (const std::string& broken : {std::string("<DeviceList activeid="), sixItemsMisspelt()}) {
    SCOPED_TRACE(broken);
    writeFile(l.folders.deviceXml(), broken);
    CXmlDocument doc;
    // Nothing is loaded into this list, so its counts of lost entries cannot warn about the state
    // of the file on disk.
    DeviceList list(doc, l.vault);
    list.SaveAtExit(l.folders, 0);
    EXPECT_EQ(readFile(l.folders.backupDeviceXml()), good);
  }
}

// Guards the only good copy. If a list that had lost entries were copied over the backup, those
// entries would be gone from both places.
TEST(DeviceListSave, AListThatLostEntriesNeverRefreshesTheBackup) {
  // The backup holds an older list; the program copy lost its root folder.
  Loaded l(sixItemsMisspelt());
  const std::string older = deviceXml(R"(<Folder id="1" title="R" type="Folder"/>)");
  writeFile(l.folders.backupDeviceXml(), older);
  ASSERT_EQ(l.list.LostItems(), 6);
  // An edit makes the exit save write the list, which no longer holds them.
  ASSERT_EQ(l.list.AddItem(std::make_unique<FolderItem>(), nullptr), AddResult::kAdded);
  // True although the backup was left alone: the result tells whether the list's own file was
  // saved, not whether the backup was renewed.
  EXPECT_TRUE(l.list.SaveAtExit(l.folders, 0));
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), older);

  // Once the damaged file is kept elsewhere, the skipped elements leave the
  // list's file: it loads whole, so the next start has nothing to tell.
  writeFile(l.folders.deviceXml(), sixItemsMisspelt());
  CXmlDocument doc;
  DeviceList list(doc, l.vault);
  ASSERT_TRUE(doc.Load(l.folders.deviceXml()));
  ASSERT_TRUE(list.LoadTreeFromXml());
  // Rewrites the file without the elements that could not be read. Here that is the whole tree, so
  // afterwards the file has 0 items and 0 lost.
  ASSERT_TRUE(list.DropUnreadParts());
  const ListFileReading after = DeviceList::ReadListFile(l.folders.deviceXml());
  EXPECT_TRUE(after.parses);
  EXPECT_EQ(after.lost, 0);
  EXPECT_EQ(after.items, 0);
  // The file now looks whole, but this run's load had lost entries. That fact has to outlive the
  // drop, or an empty list would replace the backup here.
  list.SaveAtExit(l.folders, 0);
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), older) << "not from this run's list either";
}

// Entries that load with some values missing are held to the same rule as lost ones. Dropping the
// unreadable attributes must also leave a file that loads exactly as the damaged one did.
TEST(DeviceListSave, AnEntryNotWholeNeverRefreshesTheBackupAndReadsTheSameOnceDropped) {
  const std::string flipped = deviceXml(
      R"(<Folder id="1" title="R" type="Folder"><Device id="2" title="Cam" type="Device" ip="10.0.0.2" poru="8080" channel="3"/><Device id="3" tiule="Yard" type="Device" port="81"/>)"
      // Damaged values; a repeated attribute reads as its first.
      R"(<Device id="4" title="Gate" type="Device" port="abc" port="82" channel="300" monitor="1"/></Folder>)");
  Loaded l(flipped);
  const std::string older = sixItems();
  writeFile(l.folders.backupDeviceXml(), older);
  // Devices 2, 3 and 4 each count once, although device 4 has two bad values. The root folder is
  // whole.
  ASSERT_EQ(l.list.PartlyReadItems(), 3);
  EXPECT_TRUE(l.list.SaveAtExit(l.folders, 2));  // a new active id: the list is written
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), older);

  CXmlDocument doc;
  DeviceList list(doc, l.vault);
  ASSERT_TRUE(doc.Load(l.folders.deviceXml()));
  ASSERT_TRUE(list.LoadTreeFromXml());
  // Taken before the drop and compared with a new load after it.
  const std::string loaded = describe(list);
  EXPECT_EQ(loaded,
            "F1<0 'R'\n  D2<1 'Cam' port=0 ch=3 mon=0\n  D3<1 '' port=81 ch=1 mon=0\n"
            "  D4<1 'Gate' port=0 ch=1 mon=1\n");
  ASSERT_TRUE(list.DropUnreadParts());
  const std::string file = readFile(l.folders.deviceXml());
  // The second port of device 4 has to go as well. If only "abc" were removed, "82" would become
  // the first port, and the next start would show 82 where this one showed 0.
  for (const char* dropped : {"poru", "tiule", "abc", R"(port="82")", "300"})
    EXPECT_EQ(file.find(dropped), std::string::npos) << dropped << " in " << file;
  EXPECT_NE(file.find(R"(monitor="1")"), std::string::npos) << "a whole value stays";
  EXPECT_TRUE(DeviceList::ReadListFile(l.folders.deviceXml()).Whole());
  EXPECT_EQ(l.reloaded(), loaded) << "the next start reads what this one showed";
  list.SaveAtExit(l.folders, 0);
  EXPECT_EQ(readFile(l.folders.backupDeviceXml()), older) << "not from this run's list either";
}

// Runs on a 1 MiB file system of its own (see small_disk.h).
TEST(DeviceListSave, AFullDiskKeepsTheEditAndTheBackupNeverAges) {
  // An empty path means that this process is not yet on the small file system. It then runs this
  // same test again over there and only reports the outcome.
  const fs::path small = apptest::SmallDiskRoot();
  if (small.empty()) {
    const int result =
        apptest::RunOnSmallDisk("DeviceListSave.AFullDiskKeepsTheEditAndTheBackupNeverAges", 1);
    // A negative result means that the environment could not be set up, which skips the test; any
    // other result but 0 is a failure of the inner run.
    if (result < 0) GTEST_SKIP() << "no user and mount namespace for a small file system here";
    EXPECT_EQ(result, 0) << "the run on the small file system failed (its output is above)";
    return;
  }
  struct Case {
    const char* name;
    bool roomBeforeExit;  // the user makes room before the next change
  };
  // Both rows start alike with a failed save. They differ in whether a later save can still reach
  // the list's file or the backup has to carry the edit over to the next start.
  for (const Case& c :
       {Case{"room again before the next change", true}, Case{"still full at the exit", false}}) {
    SCOPED_TRACE(c.name);
    // The list on the small disk, its backup (as the user's configuration
    // folder may be) on another one.
    TempDir elsewhere;
    AppFolders folders = AppFolders::Below(small / "user");
    folders.backup = elsewhere.path / "config";
    fs::create_directories(folders.program);
    fs::create_directories(folders.backup);
    const std::string before = sixItems();
    writeFile(folders.deviceXml(), before);
    writeFile(folders.backupDeviceXml(), before);
    // Both were written at an earlier exit.
    for (const fs::path& f : {folders.deviceXml(), folders.backupDeviceXml()})
      fs::last_write_time(f, fs::last_write_time(f) - std::chrono::hours(1));
    // The key lies on the other disk too, so filling the small one cannot get in the way of
    // sealing passwords.
    PasswordVault vault(elsewhere.path / "key");
    CXmlDocument doc;
    DeviceList list(doc, vault);
    ASSERT_TRUE(doc.Load(folders.deviceXml()));
    ASSERT_TRUE(list.LoadTreeFromXml());
    // Counts how often the user would be told, which must be once for a run of failures and not
    // once per attempt.
    int told = 0;
    list.SetSaveFailureHandler([&told] { ++told; });

    ASSERT_TRUE(apptest::FillDisk(small / "filler"));
    auto device = std::make_unique<DeviceItem>();
    device->title = "Added";
    device->address = "10.9.9.9";
    TreeItem* added = nullptr;
    // The result speaks of the edit and not of the save: the item is added although the file could
    // not be written. The failure comes through the handler instead.
    ASSERT_EQ(list.AddItem(std::move(device), list.Item(1), &added), AddResult::kAdded);
    EXPECT_EQ(told, 1) << "the failed save is told";
    EXPECT_EQ(list.Item(7), added) << "the edit stays in memory";
    EXPECT_EQ(readFile(folders.deviceXml()), before) << "the file is not cut short";
    // A second edit while the disk is still full. The restart below looks for this phone number,
    // to show that the backup holds the latest state and not just the first failed edit.
    list.SetItemAttribute(*added, "phone", "555");
    EXPECT_FALSE(list.Save());
    EXPECT_EQ(told, 1) << "one word for the run of failures";

    if (c.roomBeforeExit) {
      // With the filler gone, the next save has to write everything that piled up in memory,
      // including the device whose own save had failed.
      fs::remove(small / "filler");
      list.SetItemAttribute(*list.Item(2), "phone", "123");
      EXPECT_TRUE(list.Save());
      EXPECT_NE(readFile(folders.deviceXml()).find("Added"), std::string::npos);
      EXPECT_TRUE(list.SaveAtExit(folders, 7));
      EXPECT_NE(readFile(folders.backupDeviceXml()).find("Added"), std::string::npos);
    } else {
      // False because the list's own file could not be written, even though the backup on the
      // other disk was.
      EXPECT_FALSE(list.SaveAtExit(folders, 7));
      // The old file has to survive in full, since a failed save that had already cut it short
      // would leave nothing to start from.
      EXPECT_EQ(readFile(folders.deviceXml()), before);
      EXPECT_FALSE(fs::exists(folders.workingDeviceXml()));
      // The backup holds what the user saw, and the next start brings it back.
      EXPECT_NE(readFile(folders.backupDeviceXml()).find("Added"), std::string::npos);
      fs::remove(small / "filler");
      // The restore picks the backup by its usual rule for equal versions. The program copy still
      // has its time from an hour back, while the backup was just written and is longer by the
      // added device.
      RestoreDeviceXml(folders);
      CXmlDocument again;
      DeviceList restarted(again, vault);
      ASSERT_TRUE(again.Load(folders.deviceXml()));
      ASSERT_TRUE(restarted.LoadTreeFromXml());
      ASSERT_NE(restarted.Item(7), nullptr);
      EXPECT_EQ(restarted.Item(7)->title, "Added");
      EXPECT_EQ(static_cast<DeviceItem*>(restarted.Item(7))->phone, "555");
    }
    // Both rows use the same small disk, so the folders and the filler are removed to give the
    // next row its full space.
    fs::remove_all(small / "user");
    fs::remove(small / "filler");
  }
}

// Fixes when the backup replaces the program copy and which version is returned. With equal
// versions, the backup has to be both newer and larger to win.
TEST(DeviceListRestore, TheRestoreRuleAsATable) {
  using std::chrono::hours;
  struct Case {
    const char* name;
    const char* program;  // null: no file; "!": unparsable
    const char* backup;
    // Lengths of the folder title in characters, used only to make one copy larger than the other.
    int programPad, backupPad;
    int backupAgeHours;  // relative to the program copy: negative is newer
    // What the restore returns. It can be empty although both files are sound, as the rows with
    // versions 10 and 9 and with the larger program copy show.
    const char* expectVersion;
    bool restored;
  };
  // Versions compare as text and not as numbers: "10" sorts before "9" because '1' comes before
  // '9'. A backup of version 10 therefore does not replace a program copy of version 9, and the
  // version returned is "9".
  const Case cases[] = {
      {"equal versions, newer larger backup replaces", "5", "5", 0, 50, -1, "5", true},
      {"equal versions, older backup stays", "5", "5", 0, 50, 1, "5", false},
      {"backup 10 sorts before program 9", "9", "10", 0, 50, -1, "9", false},
      {"backup 9 after program 10: no version", "10", "9", 0, 50, -1, "", false},
      {"a larger program copy is kept", "5", "5", 50, 0, -1, "", false},
      {"an empty version does nothing", "", "5", 0, 50, -1, "", false},
      {"a missing program copy is restored", nullptr, "7", 0, 0, 0, "7", true},
      {"an unparsable program copy is restored", "!", "7", 0, 0, 0, "7", true},
      {"an unparsable backup restores nothing", nullptr, "!", 0, 0, 0, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppFolders folders = dir.folders();
    // The "!" mark gives a text cut off inside its first tag, which cannot parse. Other values
    // become a sound list with that version and a title of the given length.
    auto content = [](const char* version, int pad) {
      if (std::string(version) == "!") return std::string("<DeviceList version=");
      return deviceXml("<Folder id=\"1\" title=\"" + std::string(static_cast<size_t>(pad), 'x') +
                           "\" type=\"Folder\"/>",
                       version);
    };
    const std::string backupText = content(c.backup, c.backupPad);
    writeFile(folders.backupDeviceXml(), backupText);
    // A null program means that no file is written, whereas an empty string writes a file with an
    // empty version. The two cases end differently.
    if (c.program) writeFile(folders.deviceXml(), content(c.program, c.programPad));
    if (c.program && c.backupAgeHours != 0) {
      const auto t = std::filesystem::last_write_time(folders.deviceXml());
      // The age is subtracted, so -1 puts the backup one hour after the program copy and 1 puts it
      // one hour before. Setting the time makes the result independent of how fast the two files
      // were written.
      std::filesystem::last_write_time(folders.backupDeviceXml(), t - hours(c.backupAgeHours));
    }
    EXPECT_EQ(RestoreDeviceXml(folders), c.expectVersion);
    // Compares the full text with the backup's, so a copy that was only partly restored does not
    // count.
    EXPECT_EQ(readFile(folders.deviceXml()) == backupText, c.restored);
  }
}

// A damaged program copy is kept beside the list as it was, once; the backup
// takes its place where it gives more, and the caller learns which happened.
TEST(DeviceListRestore, ADamagedListIsKeptAsideAndTheBackupTakesItsPlaceWhereItGivesMore) {
  const std::string six = sixItems();
  const std::string misspelt = sixItemsMisspelt();
  std::string flippedId = six;  // one device's "id" named "iX": that device is lost
  // Nine characters on from the start of the match is the "d" of "id", so the first device, d2,
  // ends up without an id and is skipped.
  flippedId.replace(flippedId.find(R"(<Device id=)") + 9, 1, "X");
  // Half of the text leaves the list element unclosed, so this one fails to parse and does not
  // merely lose entries.
  const std::string malformed = six.substr(0, six.size() / 2);
  const std::string shorter = deviceXml(R"(<Folder id="1" title="R" type="Folder"/>)");
  std::string twoLost = six;  // the backup loses entries of its own
  // The type becomes an unknown word of the same kind of look, so the group is skipped while the
  // folder and its devices still load.
  twoLost.replace(twoLost.find(R"(type="Group")"), 12, R"(type="Grup")");
  std::string titleFlipped = six;  // d4 holds "tiule": it loads nameless
  titleFlipped.replace(titleFlipped.find(R"(title="d4")") + 2, 1, "u");
  std::string notWhole = six;  // the backup's own d3 holds an attribute never written
  notWhole.replace(notWhole.find(R"(title="d3")"), 5, "tiple");
  // Changed since the backup was made: a device added, d2 renamed.
  std::string added = titleFlipped;
  // Placed inside the root folder just ahead of the group. The backup has no item 7, so bringing
  // it back would lose this device.
  added.insert(added.find("<Group"), R"(<Device id="7" title="new" type="Device"/>)");
  std::string renamed = titleFlipped;
  renamed.replace(renamed.find(R"(title="d2")"), 10, R"(title="d2b")");
  std::string onPort = six;  // d3 on port 18080
  // Inserted just before d3's closing slash, which makes it the last attribute of that device.
  onPort.insert(onPort.find(R"(/><Device id="4")"), R"( port="18080")");
  std::string portText = onPort;  // d3's port edited to a text
  portText.replace(portText.find(R"(port="18080")"), 12, R"(port="abc")");
  std::string portTextAdded = portText;  // and a device added since the backup
  portTextAdded.insert(portTextAdded.find("<Group"),
                       R"(<Device id="7" title="new" type="Device"/>)");
  struct Case {
    const char* name;
    std::string program;
    const char* backup;  // null: none
    bool kept;
    bool fromBackup;
    std::string programAfter;
    // A copy of the backup beside it: its own damaged one, or a sound one that
    // holds whole an entry the list stays with in part.
    bool backupKept = false;
  };
  // A list that parses gives way only to a backup that reads whole and agrees with the entries the
  // list still holds whole. With d4's title damaged, the plain six items qualify. Once d2 is
  // renamed or device 7 is added, restoring them would undo that change, so the list stays and the
  // backup is copied aside for the user. A list that does not parse has nothing to compare and
  // takes the backup even when that is damaged itself.
  const Case cases[] = {
      {"a sound list is left alone", six, six.c_str(), false, false, six},
      {"a misspelt type: the whole backup comes back", misspelt, six.c_str(), true, true, six},
      {"a flipped attribute name: the whole backup comes back", flippedId, six.c_str(), true, true,
       six},
      {"no backup: the list stays to load what it can", misspelt, nullptr, true, false, misspelt},
      {"a backup with no more entries stays a backup", flippedId, shorter.c_str(), true, false,
       flippedId},
      {"a backup that loses entries too stays a backup", misspelt, twoLost.c_str(), true, false,
       misspelt},
      {"a list that does not parse: the backup comes back, kept aside as it lost entries",
       malformed, twoLost.c_str(), true, true, twoLost, true},
      {"a list that does not parse: a backup not whole is kept aside too", malformed,
       notWhole.c_str(), true, true, notWhole, true},
      {"a list that does not parse: a whole backup is not kept", malformed, six.c_str(), true, true,
       six},
      {"a flipped attribute name in an entry: the whole backup comes back", titleFlipped,
       six.c_str(), true, true, six},
      {"the backup holds another entry not whole: it stays a backup, kept as it holds d4 whole",
       titleFlipped, notWhole.c_str(), true, false, titleFlipped, true},
      {"an entry added since the backup was made: the list stays, the backup is kept", added,
       six.c_str(), true, false, added, true},
      {"an entry changed since the backup was made: the list stays, the backup is kept", renamed,
       six.c_str(), true, false, renamed, true},
      {"a port that is no number: the whole backup comes back", portText, onPort.c_str(), true,
       true, onPort},
      {"a port that is no number in a list changed since: the list stays, the backup is kept",
       portTextAdded, onPort.c_str(), true, false, portTextAdded, true},
      {"a list that does not parse and no backup: left for the load to fail", malformed, nullptr,
       false, false, malformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    AppFolders folders = dir.folders();
    writeFile(folders.deviceXml(), c.program);
    if (c.backup) writeFile(folders.backupDeviceXml(), c.backup);
    DamagedList damaged;
    // The damage makes warnings that this table does not check, so a sink swallows them. It is
    // cleared right after the call so that it does not stay in place for later tests.
    SetWarningSink([](std::string_view) {});
    RestoreDeviceXml(folders, &damaged);
    SetWarningSink(nullptr);
    EXPECT_EQ(damaged.fromBackup, c.fromBackup);
    EXPECT_EQ(readFile(folders.deviceXml()), c.programAfter);
    if (c.backup) {
      EXPECT_EQ(readFile(folders.backupDeviceXml()), c.backup) << "the backup stays";
    }
    std::vector<fs::path> backupKept;
    // Copies of the backup carry one of two names, for a damaged one and for a sound one. Either
    // counts, since the row says only whether a copy is expected.
    for (const auto& entry : fs::directory_iterator(folders.backup))
      if (entry.path().filename().string().rfind("Device.xml.damaged-", 0) == 0 ||
          entry.path().filename().string().rfind("Device.xml.kept-", 0) == 0)
        backupKept.push_back(entry.path());
    // An ASSERT, because the next lines use the first element. The exact count also shows that one
    // restore does not leave several copies.
    ASSERT_EQ(backupKept.size(), c.backupKept ? 1u : 0u);
    EXPECT_EQ(damaged.backupKeptAs, c.backupKept ? backupKept[0] : fs::path());
    if (c.backupKept) {
      EXPECT_EQ(readFile(backupKept[0]), c.backup);
    }
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(folders.program))
      if (entry.path().filename().string().rfind("Device.xml.damaged-", 0) == 0)
        kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), c.kept ? 1u : 0u);
    // With nothing kept aside there is no first element to look at, so the remaining checks apply
    // only to rows that keep a copy.
    if (!c.kept) continue;
    EXPECT_EQ(damaged.keptAs, kept[0]);
    EXPECT_EQ(readFile(kept[0]), c.program) << "kept as it was";
    // The name carries the time it was found: YYYYMMDDhhmmss.
    EXPECT_EQ(kept[0].filename().string().size(), std::string("Device.xml.damaged-").size() + 14);
  }
}

TEST(DeviceListRestore, WithoutABackupFolderTheProgramVersionIsRead) {
  TempDir dir;
  AppFolders folders = dir.folders();
  // An empty path stands for having no backup folder. The restore then has nothing to compare and
  // just returns the version of the program copy.
  folders.backup.clear();
  writeFile(folders.deviceXml(), deviceXml("", "3.2"));
  EXPECT_EQ(RestoreDeviceXml(folders), "3.2");
}

// Preparing the folders fills in a missing list, from the user's own backup if that parses and
// from the default otherwise. Taking the default first would hide the user's devices behind a
// sound-looking list.
TEST(DeviceListRestore, AMissingListComesFromTheBackupBeforeTheDefault) {
  const std::string user = deviceXml(
      R"(<Folder id="1" title="Home" type="Folder"><Device id="2" title="Porch" type="Device" ip="10.1.1.2"/></Folder>)");
  const std::string stock = deviceXml(R"(<Folder id="1" title="Stock" type="Folder"/>)");
  const std::string broken = "<DeviceList version=";
  struct Case {
    const char* name;
    const char* program;  // null: missing
    const char* backup;   // null: missing
    std::string expectProgram;
  };
  const Case cases[] = {
      {"no program copy: the backup comes back", nullptr, user.c_str(), user},
      {"neither: the default list", nullptr, nullptr, stock},
      {"an unparsable backup: the default list", nullptr, broken.c_str(), stock},
      {"a program copy is left to the restore rule", stock.c_str(), user.c_str(), stock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const AppFolders folders = AppFolders::Below(dir.path);
    writeFile(dir.path / "resources" / "Device.xml", stock);
    if (c.program) writeFile(folders.deviceXml(), c.program);
    if (c.backup) writeFile(folders.backupDeviceXml(), c.backup);
    ASSERT_TRUE(PrepareFolders(folders, dir.path / "resources"));
    EXPECT_EQ(readFile(folders.deviceXml()), c.expectProgram);
    if (c.backup) {
      EXPECT_EQ(readFile(folders.backupDeviceXml()), c.backup) << "the backup stays";
    }
    struct stat st {};
    ASSERT_EQ(::stat(folders.deviceXml().c_str(), &st), 0);
    // Only a file that the preparation created is checked, as otherwise the permissions are those
    // the test's own helper gave it.
    if (!c.program) {
      EXPECT_EQ(st.st_mode & 0777, 0600u) << "the list holds passwords";
    }
  }

  // The whole start and exit without a program copy: the user's devices are
  // loaded, and the exit save leaves them in the backup.
  TempDir dir;
  const AppFolders folders = AppFolders::Below(dir.path);
  writeFile(dir.path / "resources" / "Device.xml", stock);
  writeFile(folders.backupDeviceXml(), user);
  // The same order as at a start: the preparation puts the backup in place, the restore then finds
  // two equal files, and the load comes last.
  ASSERT_TRUE(PrepareFolders(folders, dir.path / "resources"));
  RestoreDeviceXml(folders);
  PasswordVault vault(folders.passwordKey());
  CXmlDocument doc;
  DeviceList list(doc, vault);
  ASSERT_TRUE(doc.Load(folders.deviceXml()));
  ASSERT_TRUE(list.LoadTreeFromXml());
  EXPECT_EQ(describe(list), "F1<0 'Home'\n  D2<1 'Porch' port=0 ch=1 mon=0\n");
  list.SaveAtExit(folders, 2);
  // Loads the backup itself instead of comparing texts, since the exit save changes the active id
  // and the text with it. The tree has to be the user's, and the active id the 2 given at the
  // exit.
  CXmlDocument backup;
  DeviceList fromBackup(backup, vault);
  ASSERT_TRUE(backup.Load(folders.backupDeviceXml()));
  ASSERT_TRUE(fromBackup.LoadTreeFromXml());
  EXPECT_EQ(describe(fromBackup), "F1<0 'Home'\n  D2<1 'Porch' port=0 ch=1 mon=0\n");
  EXPECT_EQ(fromBackup.ActiveId(), 2);
}

}  // namespace
