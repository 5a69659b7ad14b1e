#include "app/shell/xml_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace shell {
namespace fs = std::filesystem;

namespace {

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool syncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

bool WriteFileAtomically(const fs::path& target, std::string_view bytes) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::string pattern = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0 && writeAll(fd, bytes.data(), bytes.size()) && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::rename(name.data(), target.c_str()) == 0;
  if (!ok) {
    ::unlink(name.data());
    return false;
  }
  syncFolder(folder);
  return true;
}

bool CopyFileAtomically(const fs::path& source, const fs::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return false;
  return WriteFileAtomically(target, bytes);
}

bool XmlFileParses(const fs::path& path) {
  pugi::xml_document doc;
  return doc.load_file(path.c_str()).status == pugi::status_ok && doc.document_element();
}

// ---- CXmlDocument ----

bool CXmlDocument::Load(const fs::path& path) {
  auto lock = Guard();
  path_ = path;
  documentElement_ = {};
  open_ = document_.load_file(path.c_str()).status == pugi::status_ok;
  if (!open_) document_.reset();
  return open_;
}

bool CXmlDocument::SaveAs(const fs::path& path) {
  std::ostringstream out;
  {
    auto lock = Guard();
    if (!open_) return false;
    document_.save(out, "  ", pugi::format_default, pugi::encoding_utf8);
  }
  return WriteFileAtomically(path.empty() ? path_ : path, out.str());
}

bool CXmlDocument::IsOpen() const {
  auto lock = Guard();
  return open_;
}

void CXmlDocument::Detach() {
  auto lock = Guard();
  document_.reset();
  documentElement_ = {};
  open_ = false;
}

CXmlNode CXmlDocument::DocumentElement() {
  auto lock = Guard();
  return documentElement_;
}

CXmlNode CXmlDocument::FirstElement() {
  auto lock = Guard();
  if (!open_) return {};
  return CXmlNode(this, document_.document_element());
}

// ---- CXmlNode ----

CXmlNode CXmlNode::GetParent() const {
  if (!*this) return {};
  auto lock = document_->Guard();
  pugi::xml_node p = node_.parent();
  if (!p || p.type() != pugi::node_element) return {};
  return CXmlNode(document_, p);
}

CXmlNode CXmlNode::NextSibling() const {
  if (!*this) return {};
  auto lock = document_->Guard();
  return CXmlNode(document_, node_.next_sibling());
}

CXmlNode CXmlNode::GetChild(int index) const {
  if (!*this || index < 0) return {};
  auto lock = document_->Guard();
  int i = 0;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    if (i++ == index) return CXmlNode(document_, c);
  }
  return {};
}

int CXmlNode::GetChildCount() const {
  if (!*this) return 0;
  auto lock = document_->Guard();
  int n = 0;
  for (pugi::xml_node c = node_.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) ++n;
  return n;
}

CXmlNode CXmlNode::NextElement() const {
  if (!*this) return {};
  auto lock = document_->Guard();
  for (pugi::xml_node c = node_.next_sibling(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return CXmlNode(document_, c);
  return {};
}

int CXmlNode::ElementCount() const {
  if (!*this) return 0;
  auto lock = document_->Guard();
  int count = node_.type() == pugi::node_element ? 1 : 0;
  // Depth first through the subtree, climbing back up through the parents.
  pugi::xml_node n = node_.first_child();
  while (n) {
    if (n.type() == pugi::node_element) ++count;
    if (n.first_child()) {
      n = n.first_child();
      continue;
    }
    while (n && n != node_ && !n.next_sibling()) n = n.parent();
    n = (n && n != node_) ? n.next_sibling() : pugi::xml_node();
  }
  return count;
}

std::string CXmlNode::GetName() const {
  if (!*this) return {};
  auto lock = document_->Guard();
  return node_.name();
}

CXmlNode CXmlNode::AppendElement(std::string_view name) {
  if (!*this) return {};
  auto lock = document_->Guard();
  pugi::xml_node c = node_.append_child(std::string(name).c_str());
  if (!c) return {};
  return CXmlNode(document_, c);
}

bool CXmlNode::RemoveChild(CXmlNode child) {
  if (!*this || !child) return false;
  auto lock = document_->Guard();
  return node_.remove_child(child.node_);
}

std::string CXmlNode::GetAttribute(std::string_view name) const {
  if (!*this) return {};
  auto lock = document_->Guard();
  return node_.attribute(std::string(name).c_str()).value();
}

bool CXmlNode::CreateAttribute(std::string_view name, std::string_view value) {
  if (!*this) return false;
  auto lock = document_->Guard();
  pugi::xml_attribute a = node_.append_attribute(std::string(name).c_str());
  return a && a.set_value(std::string(value).c_str());
}

bool CXmlNode::SetAttribute(std::string_view name, std::string_view value) {
  if (!*this) return false;
  auto lock = document_->Guard();
  pugi::xml_attribute a = node_.attribute(std::string(name).c_str());
  if (!a) return CreateAttribute(name, value);
  return a.set_value(std::string(value).c_str());
}

std::vector<std::string> CXmlNode::AttributeNames() const {
  if (!*this) return {};
  auto lock = document_->Guard();
  std::vector<std::string> names;
  for (pugi::xml_attribute a = node_.first_attribute(); a; a = a.next_attribute())
    names.emplace_back(a.name());
  return names;
}

bool CXmlNode::RemoveAttribute(std::string_view name) {
  if (!*this) return false;
  auto lock = document_->Guard();
  const std::string key(name);
  bool removed = false;
  while (node_.remove_attribute(key.c_str())) removed = true;
  return removed;
}

}  // namespace shell
