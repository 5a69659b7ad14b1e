// Shared helpers of the program's tests: a temporary folder tree and file I/O.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/shell/app_folders.h"

namespace apptest {
namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "orbisview-test-XXXXXX").string();
    if (char* made = ::mkdtemp(pattern.data())) path = made;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
  // Program, configuration and runtime folders below this folder, created.
  shell::AppFolders folders() const {
    shell::AppFolders f = shell::AppFolders::Below(path);
    fs::create_directories(f.program);
    fs::create_directories(f.config);
    fs::create_directories(f.runtime);
    return f;
  }
};

inline void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace apptest
