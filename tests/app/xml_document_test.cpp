/*
 * Exercises loading, editing and saving of XML documents on real files in a temporary folder, then
 * checks the bytes, permissions or node handles that result. Nodes are reached through the
 * document, so edits to them show up in what it saves. The last test bypasses the document class
 * and runs the atomic file writer in a forked child that is killed while it loops.
 */
#include "app/shell/xml_document.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app_test_support.h"

namespace {
using namespace shell;
using apptest::readFile;
using apptest::TempDir;
using apptest::writeFile;

TEST(XmlDocument, AttributesOfAnElement) {
  TempDir dir;
  writeFile(dir.path / "a.xml", R"(<Root><E first="1"/></Root>)");
  CXmlDocument doc;
  ASSERT_TRUE(doc.Load(dir.path / "a.xml"));
  CXmlNode e = doc.FirstElement().GetChild(0);
  EXPECT_EQ(e.GetAttribute("missing"), "");
  EXPECT_TRUE(e.SetAttribute("second", "2"));
  // Changing `first` after `second` was added shows that an overwritten attribute keeps its place
  // in the saved text.
  EXPECT_TRUE(e.SetAttribute("first", "one"));
  ASSERT_TRUE(doc.Save());
  EXPECT_NE(readFile(dir.path / "a.xml").find(R"(<E first="one" second="2" />)"), std::string::npos)
      << "a new attribute goes after the existing ones";
  EXPECT_EQ(doc.FirstElement().GetChildCount(), 1);
  // Index 1 is one past the only child and must give a node that tests false.
  EXPECT_FALSE(doc.FirstElement().GetChild(1));
  EXPECT_EQ(e.GetParent(), doc.FirstElement());
}

TEST(XmlDocument, SaveAfterDetachFailsWithoutTouchingTheFile) {
  TempDir dir;
  writeFile(dir.path / "a.xml", "<Root/>");
  CXmlDocument doc;
  ASSERT_TRUE(doc.Load(dir.path / "a.xml"));
  doc.Detach();
  EXPECT_FALSE(doc.IsOpen());
  EXPECT_FALSE(doc.Save());
  EXPECT_EQ(readFile(dir.path / "a.xml"), "<Root/>");
  EXPECT_FALSE(doc.FirstElement().AppendElement("X")) << "a null node does nothing";
}

TEST(XmlDocument, AFailedLoadLeavesNoDocument) {
  TempDir dir;
  writeFile(dir.path / "bad.xml", "<Root><unclosed></Root>");
  CXmlDocument doc;
  EXPECT_FALSE(doc.Load(dir.path / "bad.xml"));
  EXPECT_FALSE(doc.Load(dir.path / "missing.xml"));
  EXPECT_FALSE(doc.IsOpen());
}

TEST(XmlDocument, SavedFilesAreTheUsersAlone) {
  TempDir dir;
  writeFile(dir.path / "a.xml", "<Root/>");
  ::chmod((dir.path / "a.xml").c_str(), 0644);
  CXmlDocument doc;
  ASSERT_TRUE(doc.Load(dir.path / "a.xml"));
  ASSERT_TRUE(doc.SaveAs(dir.path / "b.xml"));
  ASSERT_TRUE(doc.Save());
  for (const char* name : {"a.xml", "b.xml"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path / name).c_str(), &st), 0);
    // The mask drops the file type bits; a.xml began as 0644, so its old mode must not survive.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
}

// A process killed in the middle of saving leaves either the old or the new
// document, never a torn file.
TEST(XmlDocument, AProcessKilledDuringASaveLeavesTheOldFileWhole) {
  TempDir dir;
  const auto target = dir.path / "Device.xml";
  // A single repeated letter makes any mix of two saves differ from both whole documents.
  auto documentWith = [](char fill) { return "<Root>" + std::string(200000, fill) + "</Root>"; };
  writeFile(target, documentWith('a'));
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    for (int i = 0;; ++i) {
      // The first round writes 'b' over the initial 'a', and each later save again changes the
      // content.
      const std::string text = documentWith(i % 2 ? 'a' : 'b');
      WriteFileAtomically(target, text);
      const char done = 1;
      if (::write(pipeFds[1], &done, 1) != 1) ::_exit(1);
    }
  }
  ::close(pipeFds[1]);
  // Let a few saves complete, then kill the writer wherever it is.
  char buffer[3];
  size_t got = 0;
  while (got < sizeof buffer) {
    // The parent has closed its own write end, so a child that dies early gives 0 here instead of
    // blocking the read forever.
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer - got);
    ASSERT_GT(n, 0);
    got += static_cast<size_t>(n);
  }
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(pipeFds[0]);
  const std::string after = readFile(target);
  EXPECT_TRUE(after == documentWith('a') || after == documentWith('b'));
  EXPECT_TRUE(XmlFileParses(target));
}

}  // namespace
