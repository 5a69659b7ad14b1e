// The device list's XML document: a thin wrapper over pugixml with the handful
// of node operations the list needs.
//
// One lock guards the whole document: a login thread writes a device's channel
// while the user edits the tree on the GUI thread. Every node operation takes the
// lock; callers that make several changes in a row hold Guard() around them.
// Saving is atomic: the document goes to a temporary file in the target's folder,
// is flushed to disk and renamed over the target, so a crash or a kill during a
// save leaves the old file whole. Files are written with mode 0600 (they hold
// the device passwords).
#pragma once

#include <filesystem>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

class CXmlDocument;

// A node of a document, copied by value. Every operation returns null, 0, false
// or an empty text when the node is null.
class CXmlNode {
 public:
  CXmlNode() = default;
  CXmlNode(CXmlDocument* document, pugi::xml_node node) : document_(document), node_(node) {}

  explicit operator bool() const { return document_ && node_; }
  bool operator==(const CXmlNode& other) const { return node_ == other.node_; }

  CXmlNode GetParent() const;
  CXmlNode NextSibling() const;
  CXmlNode GetChild(int index) const;  // elements only, in document order
  int GetChildCount() const;           // element children
  // The next sibling that is an element; null after the last.
  CXmlNode NextElement() const;
  // This element and every element below it, counted without recursion: a
  // damaged file may nest deeper than a stack reaches.
  int ElementCount() const;
  std::string GetName() const;
  // Appends a new element as the last child; null on failure.
  CXmlNode AppendElement(std::string_view name);
  bool RemoveChild(CXmlNode child);
  // The attribute's text; empty when absent.
  std::string GetAttribute(std::string_view name) const;
  // Adds an attribute after the existing ones.
  bool CreateAttribute(std::string_view name, std::string_view value);
  // Sets an attribute's value, creating it (last) when absent.
  bool SetAttribute(std::string_view name, std::string_view value);
  // The names of the attributes, in document order.
  std::vector<std::string> AttributeNames() const;
  // Removes every attribute of that name: a file may repeat one, and a
  // reader sees only the first.
  bool RemoveAttribute(std::string_view name);

 private:
  CXmlDocument* document_ = nullptr;
  pugi::xml_node node_;
};

class CXmlDocument {
 public:
  CXmlDocument() = default;
  CXmlDocument(const CXmlDocument&) = delete;
  CXmlDocument& operator=(const CXmlDocument&) = delete;

  // Remembers the path and parses the file; true only when it parsed.
  bool Load(const std::filesystem::path& path);
  // Writes the document atomically to `path` (empty: the path of the last Load).
  // False when the document is detached or the write fails; the target is then
  // untouched.
  bool SaveAs(const std::filesystem::path& path = {});
  bool Save() { return SaveAs(); }
  bool IsOpen() const;
  // Forgets the document (before its file is replaced on disk).
  void Detach();

  // The root element the device list hangs its folders on; stored by the loader.
  CXmlNode DocumentElement();
  void SetDocumentElement(CXmlNode element) { documentElement_ = element; }
  CXmlNode FirstElement();
  const std::filesystem::path& path() const { return path_; }

  std::unique_lock<std::recursive_mutex> Guard() const {
    return std::unique_lock<std::recursive_mutex>(mutex_);
  }

 private:
  friend class CXmlNode;
  mutable std::recursive_mutex mutex_;
  pugi::xml_document document_;
  bool open_ = false;
  CXmlNode documentElement_;
  std::filesystem::path path_;
};

// Writes `bytes` to `target` atomically with mode 0600: temporary file in the
// same folder, flushed, renamed over the target, folder flushed.
bool WriteFileAtomically(const std::filesystem::path& target, std::string_view bytes);
// Copies a file atomically in the same way. False when the source is unreadable.
bool CopyFileAtomically(const std::filesystem::path& source, const std::filesystem::path& target);
// True when the file exists and parses as XML.
bool XmlFileParses(const std::filesystem::path& path);

}  // namespace shell
