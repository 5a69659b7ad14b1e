/*
 * Checks the settings dialog at three levels: the autostart entry on disk, the rule that turns
 * choices into an option record, and the dialog itself worked through its widgets. ConfigHome
 * redirects XDG_CONFIG_HOME, so the test that writes a real autostart entry does so below a
 * temporary folder. SettingsRig hands the dialog lambdas in place of the wake-up and autostart
 * actions, so dialog tests only log "create" or "remove". In those tests open() comes first,
 * because box() and children() work on the dialog it makes. Outcomes are read from the dialog's
 * own fields once OK or Cancel has run.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabBar>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/shell/controls/command_bar.h"
#include "app/shell/dialogs/folder_tree.h"
#include "app/shell/dialogs/settings_dialog.h"
#include "app/shell/dialogs/settings_options.h"
#include "shell_fixture.h"

namespace {
using namespace shell;
namespace fs = std::filesystem;
using apptest::TempDir;

// Points XDG_CONFIG_HOME somewhere else for one test.
struct ConfigHome {
  std::string before;
  // Tells an unset variable from one set to an empty string: both leave `before` empty, but the
  // destructor must unset the first and set the second.
  bool had;
  explicit ConfigHome(const fs::path& folder) {
    const char* v = std::getenv("XDG_CONFIG_HOME");
    had = v != nullptr;
    // Copied before setenv() runs, because the pointer from getenv() need not stay valid once the
    // variable changes.
    if (v) before = v;
    ::setenv("XDG_CONFIG_HOME", folder.c_str(), 1);
  }
  ~ConfigHome() {
    if (had)
      ::setenv("XDG_CONFIG_HOME", before.c_str(), 1);
    else
      ::unsetenv("XDG_CONFIG_HOME");
  }
};

TEST(AutoStart, TheEntryIsCreatedAndRemovedInTheUsersAutostartFolder) {
  TempDir dir;
  // Must stand before DefaultAutoStartEntry(), whose file is expected below this folder. Being
  // declared after `dir`, it also puts the variable back before the folder is deleted.
  ConfigHome home(dir.path / "xdg");
  AutoStartEntry entry = DefaultAutoStartEntry();
  EXPECT_EQ(entry.file, dir.path / "xdg" / "autostart" / "orbisview.desktop");
  EXPECT_EQ(entry.program.filename(), "orbisview");
  // Asks for the folder only, so the test does not depend on the program itself having been built.
  EXPECT_TRUE(fs::exists(entry.program.parent_path())) << "this build's program folder";
  entry.program = "/opt/orbis view/bin/orbisview";
  // The test makes neither "xdg" nor "autostart", so the missing parent folders have to be created
  // on the way.
  ASSERT_TRUE(CreateAutoStart(entry));
  const std::string text = apptest::readFile(entry.file);
  EXPECT_NE(text.find("[Desktop Entry]\n"), std::string::npos);
  EXPECT_NE(text.find("Type=Application\n"), std::string::npos);
  // The path holds a space, so without the quotes it would be read as two arguments. The argument
  // after it is one that IsHiddenStart() recognises.
  EXPECT_NE(text.find("Exec=\"/opt/orbis view/bin/orbisview\" AppRunAfterReset\n"),
            std::string::npos);
  EXPECT_TRUE(RemoveAutoStart(entry));
  EXPECT_FALSE(fs::exists(entry.file));
  EXPECT_FALSE(RemoveAutoStart(entry)) << "nothing to remove is a failure";
}

TEST(AutoStart, TheProgramIsQuotedAsDesktopEntriesQuoteArguments) {
  struct Case {
    const char* program;
    const char* exec;
  };
  // Two layers of escaping meet here. Quoting an argument puts one backslash before a quote,
  // dollar, backtick or backslash, and the string value of the entry then doubles each backslash.
  // So $ becomes \$ and then \\$, and a single backslash ends as four. A percent sign is doubled
  // instead, as it would otherwise start a field code.
  const Case cases[] = {
      {"/usr/bin/orbisview", R"("/usr/bin/orbisview" AppRunAfterReset)"},
      {"/a b/orbisview", R"("/a b/orbisview" AppRunAfterReset)"},
      {"/a\"b/x", R"("/a\\"b/x" AppRunAfterReset)"},
      {"/$HOME/`x`", R"("/\\$HOME/\\`x\\`" AppRunAfterReset)"},
      {"/a\\b", R"("/a\\\\b" AppRunAfterReset)"},
      {"/100%/x", R"("/100%%/x" AppRunAfterReset)"},
  };
  for (const Case& c : cases) EXPECT_EQ(AutoStartExecLine(c.program), c.exec) << c.program;
}

// Runs ApplyOptionChoices() without a dialog: it edits the record in place and returns whether
// anything in it changed.
TEST(SettingsOptions, BitsAndTimesChangeOnlyWhenChosenAndAllowed) {
  struct Case {
    const char* name;
    OptionRecord before;
    OptionChoices choices;
    bool autoStartWorks;
    bool changed;
    uint32_t flags;
    uint16_t pre, post;
  };
  // The order is flags, pre time, post time.
  const OptionRecord none{0, 2, 2};
  OptionChoices same;
  same.preTime = 2;
  same.postTime = 2;
  OptionChoices post3 = same;
  post3.postTime = 3;
  OptionChoices reset = same;
  reset.runAfterReset = true;
  OptionChoices sound = same;
  sound.playSound = true;
  sound.logUnanswered = true;
  OptionChoices wake = same;
  wake.runAfterPowerOn = true;
  // Left as constructed, which stands for no time chosen: the record must keep its 2 and 2 instead
  // of taking over the empty choice.
  OptionChoices noTimes;
  // The autostart bit moves only when its action succeeds. Choosing it with a working action gives
  // kOptionRunAfterReset and true; with a failing one the flags stay 0 and the result is false.
  // Play sound and log unanswered have no action to wait for, so their bits are simply stored.
  const Case cases[] = {
      {"no change", none, same, true, false, 0, 2, 2},
      {"post time 2 to 3", none, post3, true, true, 0, 2, 3},
      {"autostart made", none, reset, true, true, kOptionRunAfterReset, 2, 2},
      {"autostart failed", none, reset, false, false, 0, 2, 2},
      {"autostart entry already gone",
       {kOptionRunAfterReset, 2, 2},
       same,
       false,
       false,
       kOptionRunAfterReset,
       2,
       2},
      {"stored bits", none, sound, true, true, kOptionPlaySound | kOptionLogUnanswered, 2, 2},
      {"no wake-up registration here", none, wake, true, false, 0, 2, 2},
      {"no time chosen", none, noTimes, true, false, 0, 2, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsActions actions;
    // Refuses every time, so the wake-up case must leave the flags at 0 although its autostart
    // action works.
    actions.wakeUp = [](bool) { return false; };
    actions.autoStart = [&](bool) { return c.autoStartWorks; };
    OptionRecord r = c.before;
    EXPECT_EQ(ApplyOptionChoices(r, c.choices, actions), c.changed);
    EXPECT_EQ(r.optionFlags, c.flags);
    EXPECT_EQ(r.preTime, c.pre);
    EXPECT_EQ(r.postTime, c.post);
  }
}

// The member order matters: the application must exist before any widget, `home` is built from
// `dir`, and `dialog` comes last so that it is destroyed while the folders and the `autoStarts`
// log it refers to are still there.
struct SettingsRig {
  QApplication& app = apptest::qtApp();
  MessageRouter router;
  TempDir dir;
  fs::path home = dir.path / "home";
  std::vector<std::string> autoStarts;
  std::unique_ptr<CSettingsDlg> dialog;

  SettingsRig() {
    for (const char* f : {"Pictures/2024", "Videos", ".cache/deep", "Music"})
      fs::create_directories(home / f);
    // The link leads to the parent of `home`, so a tree that followed it would come back to `home`
    // and never reach an end.
    fs::create_directory_symlink(dir.path, home / "loop");
  }
  // The folders and options are assigned after construction, so the dialog can take them into its
  // widgets only from show() on; setting them later than that would test something else. A second
  // call destroys the first dialog and leaves its reference dangling.
  CSettingsDlg& open(OptionRecord options = {0, 2, 2}) {
    SettingsEnvironment e;
    e.folderRoots = {home};
    e.actions.wakeUp = [](bool) { return false; };
    e.actions.autoStart = [this](bool on) {
      autoStarts.push_back(on ? "create" : "remove");
      return true;
    };
    dialog = std::make_unique<CSettingsDlg>(e);
    dialog->imageFolder = QString::fromStdString((home / "Pictures").string());
    dialog->videoFolder = QString::fromStdString((home / "Videos").string());
    dialog->options = options;
    dialog->show();
    EXPECT_TRUE(apptest::waitFor([&] { return dialog->isVisible(); }));
    return *dialog;
  }
  // Finds a box by its visible text, on hidden pages too. It gives nullptr when there is none,
  // which the page test uses to prove that a box is absent; elsewhere the result is dereferenced
  // unchecked, so a changed label crashes the test.
  QCheckBox* box(const char* text) {
    for (QCheckBox* b : dialog->findChildren<QCheckBox*>())
      if (b->text() == text) return b;
    return nullptr;
  }
  // Calls Fill() first because a folder's children are read only on demand; without it an unopened
  // folder would look empty.
  std::vector<std::string> children(QTreeWidgetItem* item) {
    dialog->FolderTree()->Fill(item);
    std::vector<std::string> names;
    for (int i = 0; i < item->childCount(); ++i)
      names.push_back(item->child(i)->text(0).toStdString());
    return names;
  }
};

TEST(SettingsDialog, TheFolderTreeListsVisibleFoldersOnlyAndFollowsNoLinks) {
  SettingsRig rig;
  CSettingsDlg& d = rig.open();
  QTreeWidgetItem* root = d.FolderTree()->topLevelItem(0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(root->text(0).toStdString(), rig.home.string());
  EXPECT_EQ(rig.children(root), (std::vector<std::string>{"Music", "Pictures", "Videos"}))
      << "no hidden folder, no link";
  // Index 1 relies on the sorted order just checked: Music, Pictures, Videos.
  QTreeWidgetItem* pictures = root->child(1);
  EXPECT_EQ(pictures->childCount(), 0) << "filled only when opened";
  // Expanding has to fill the item at once, since its count is read next with no event handling in
  // between.
  pictures->setExpanded(true);
  ASSERT_EQ(pictures->childCount(), 1);
  d.FolderTree()->setCurrentItem(pictures->child(0));
  EXPECT_EQ(d.SelectedFolder().toStdString(), (rig.home / "Pictures" / "2024").string());
  // false sends the selected folder to the video edit; the image folder must come through OK
  // untouched.
  d.OnSet(false);
  EXPECT_EQ(d.VideoEdit()->text().toStdString(), (rig.home / "Pictures" / "2024").string());
  d.OnOk();
  EXPECT_EQ(d.videoFolder.toStdString(), (rig.home / "Pictures" / "2024").string());
  EXPECT_EQ(d.imageFolder.toStdString(), (rig.home / "Pictures").string());
}

TEST(SettingsDialog, ThePagesAndTheOptions) {
  SettingsRig rig;
  // The two times differ, so boxes filled the wrong way round would show up.
  CSettingsDlg& d = rig.open({kOptionRunAfterReset | kOptionMemoryOverwrite, 3, 4});
  EXPECT_EQ(d.windowTitle(), "File Open");
  EXPECT_EQ(rig.box("Flash light"), nullptr);
  EXPECT_EQ(rig.box("Vibrate"), nullptr);
  EXPECT_FALSE(rig.box("Auto run after power on")->isEnabled()) << "no wake-up registration";
  EXPECT_TRUE(rig.box("Auto run after reset")->isChecked());
  EXPECT_TRUE(rig.box("Memory Overwrite")->isChecked());
  EXPECT_FALSE(rig.box("Play Sound")->isChecked());
  const auto combos = d.findChildren<QComboBox*>();
  ASSERT_EQ(combos.size(), 2);
  // The boxes carry no name here: index 0 is the pre time and index 1 the post time, in the order
  // findChildren() returns them.
  EXPECT_EQ(combos[0]->currentText(), "3");
  EXPECT_EQ(combos[1]->currentText(), "4");
  // The Path page first; the tab strip switches.
  EXPECT_TRUE(d.FolderTree()->isVisible());
  EXPECT_FALSE(rig.box("Memory Overwrite")->isVisible());
  d.Tabs()->setCurrentIndex(1);
  EXPECT_FALSE(d.FolderTree()->isVisible());
  EXPECT_TRUE(rig.box("Memory Overwrite")->isVisible());
  EXPECT_TRUE(combos[1]->isVisible());

  // One bit goes, one comes and one is left alone: RunAfterReset and MemoryOverwrite must turn
  // into MemoryOverwrite and PlaySound, with a single "remove" call for the autostart entry.
  rig.box("Auto run after reset")->setChecked(false);
  rig.box("Play Sound")->setChecked(true);
  d.Commands()->Action(kSettingsOk)->trigger();
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_TRUE(d.OptionsChanged());
  EXPECT_EQ(rig.autoStarts, std::vector<std::string>{"remove"});
  EXPECT_EQ(d.options.optionFlags, kOptionMemoryOverwrite | kOptionPlaySound);
  EXPECT_EQ(d.options.preTime, 3);
}

// The boxes start on the stored times; a time the boxes do not offer (the 0
// that blank boxes saved, or anything above 5) shows as the default, and OK
// saves what shows.
TEST(SettingsDialog, TheTimesStartOnTheirStoredValueOrTheDefault) {
  struct Case {
    const char* name;
    OptionRecord stored;
    const char* pre;
    const char* post;
    bool changed;
  };
  // `changed` compares what OK saves with what was stored. A stored 6 shows as 1 and is saved as
  // 1, so it counts as a change; a fresh OptionRecord already holds 1 and 1, so it does not.
  const Case cases[] = {
      {"stored choices", {0, 2, 5}, "2", "5", false},
      {"no record yet", OptionRecord{}, "1", "1", false},
      {"an older file's 0", {0, 0, 0}, "1", "1", true},
      {"out of range", {0, 6, 65535}, "1", "1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SettingsRig rig;
    CSettingsDlg& d = rig.open(c.stored);
    const auto combos = d.findChildren<QComboBox*>();
    ASSERT_EQ(combos.size(), 2);
    EXPECT_EQ(combos[0]->currentText(), c.pre);
    EXPECT_EQ(combos[1]->currentText(), c.post);
    d.OnOk();
    EXPECT_EQ(d.OptionsChanged(), c.changed);
    EXPECT_EQ(d.options.preTime, std::stoi(c.pre));
    EXPECT_EQ(d.options.postTime, std::stoi(c.post));
  }
}

// A new folder is checked at OK: one that cannot be made or takes no file is
// named with the system's reason, and the dialog stays open on the Path page
// with the folders unchanged.
TEST(SettingsDialog, AFolderThatCannotTakeFilesIsToldAndTheDialogStays) {
  TempDir scratch;
  // A plain file where a folder is needed, so that making "file/sub" fails with "Not a directory".
  apptest::writeFile(scratch.path / "file", "");
  // A special file system refuses new files whatever the folder's mode says,
  // and root ignores the mode.
  const fs::path refusing = ::geteuid() == 0 ? fs::path("/sys") : scratch.path / "locked";
  if (::geteuid() != 0) {
    fs::create_directory(refusing);
    // Without write permission the folder can still be entered and listed, but no file can be made
    // in it.
    fs::permissions(refusing, fs::perms::owner_read | fs::perms::owner_exec);
  }
  // Proves the assumption on this machine first; otherwise the "takes no file" case would fail for
  // a reason that has nothing to do with the dialog.
  ASSERT_FALSE(std::ofstream(refusing / "probe").is_open()) << refusing << " takes files here";
  struct Case {
    const char* name;
    bool image;
    std::string folder;
    std::string message;
  };
  // The third case is typed with a trailing slash, which the message must drop. The last one never
  // gets as far as the system, so its reason is the dialog's own text.
  const Case cases[] = {
      {"cannot be made", true, "/proc/nope",
       "The folder /proc/nope cannot be used: No such file or directory."},
      {"a file in the way", false, (scratch.path / "file" / "sub").string(),
       "The folder " + (scratch.path / "file" / "sub").string() +
           " cannot be used: Not a directory."},
      {"takes no file", false, refusing.string() + "/",
       "The folder " + refusing.string() + " cannot be used: Permission denied."},
      {"not a full path", true, "Pictures",
       "The folder Pictures cannot be used: it is not a full path (one that starts with /)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New for each case, so `seen` must hold exactly the one message of that case.
    apptest::CaughtBoxes boxes;
    SettingsRig rig;
    CSettingsDlg& d = rig.open();
    const QString image = d.imageFolder, video = d.videoFolder;
    // Leaves the Path page first, so that finding index 0 afterwards shows that OK switched back
    // to it.
    d.Tabs()->setCurrentIndex(1);
    (c.image ? d.ImageEdit() : d.VideoEdit())->setText(QString::fromStdString(c.folder));
    d.Commands()->Action(kSettingsOk)->trigger();
    EXPECT_EQ(boxes.seen, std::vector<std::string>{c.message});
    EXPECT_TRUE(d.isVisible()) << "not ended";
    EXPECT_EQ(d.Tabs()->currentIndex(), 0) << "the Path page, with the folder to mend";
    EXPECT_EQ(d.imageFolder, image);
    EXPECT_EQ(d.videoFolder, video);
  }
  if (::geteuid() != 0) fs::permissions(refusing, fs::perms::owner_all);

  SCOPED_TRACE("a folder that can be made is made and taken");
  apptest::CaughtBoxes boxes;
  SettingsRig rig;
  CSettingsDlg& d = rig.open();
  // Neither "new" nor "Video" exists yet, so OK has to make both levels.
  const fs::path made = scratch.path / "new" / "Video";
  d.VideoEdit()->setText(QString::fromStdString(made.string()));
  d.OnOk();
  EXPECT_TRUE(boxes.seen.empty());
  EXPECT_EQ(d.result(), QDialog::Accepted);
  EXPECT_EQ(d.videoFolder.toStdString(), made.string());
  EXPECT_TRUE(fs::is_directory(made));
  EXPECT_TRUE(fs::is_empty(made)) << "the trial file is gone";
}

// The time boxes stand level with their labels (a combo box's row reaches
// over its open list), at every size and orientation.
TEST(SettingsDialog, TheTimeBoxesStandLevelWithTheirLabels) {
  SettingsRig rig;
  CSettingsDlg& d = rig.open();
  // The time boxes are on the second page, so it is brought up before they are measured. The
  // numbers below are control ids, label first and box second.
  d.Tabs()->setCurrentIndex(1);
  apptest::expectLevelWithLabels(d, {{1427, 1428}, {1429, 1430}});
}

TEST(SettingsDialog, CancelChangesNothing) {
  SettingsRig rig;
  CSettingsDlg& d = rig.open();
  // Gives Cancel something to discard. The empty `autoStarts` afterwards also shows that ticking
  // the box alone does not run the action; that waits for OK.
  rig.box("Auto run after reset")->setChecked(true);
  d.Commands()->Action(kSettingsCancel)->trigger();
  EXPECT_EQ(d.result(), QDialog::Rejected);
  EXPECT_FALSE(d.OptionsChanged());
  EXPECT_TRUE(rig.autoStarts.empty());
  EXPECT_EQ(d.options.optionFlags, 0u);
}

}  // namespace
