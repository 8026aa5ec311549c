// A private temporary directory for one test, removed with everything in it.
#ifndef NIMBULON_TESTS_COMMON_TEMPDIR_H
#define NIMBULON_TESTS_COMMON_TEMPDIR_H

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace commontest {

// Creates a fresh directory with mkdtemp and deletes it with its content, depth first, in the
// destructor; two free functions read and write whole files for the tests. If creation fails,
// path_ stays empty: ok() reports it and the destructor then removes nothing, so check ok() before
// using path() or file(). Copying is deleted because two owners would both remove the same tree.
class TempDir {
 public:
  TempDir() {
    std::string pattern = tmpRoot() + "/nimbulon-common-XXXXXX";
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer that ends in NUL.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();
  }
  ~TempDir() {
    if (!path_.empty()) removeTree(path_);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  bool ok() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

  // The number of entries of any directory ("." and ".." left out).
  static size_t countEntries(const std::string& directory) {
    size_t n = 0;
    DIR* dir = opendir(directory.c_str());
    if (dir == nullptr) return 0;
    while (dirent* e = readdir(dir)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") ++n;
    }
    closedir(dir);
    return n;
  }

  // Names of the entries, "." and ".." left out.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    DIR* dir = opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (dirent* e = readdir(dir)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(dir);
    return names;
  }

 private:
  static std::string tmpRoot() {
    const char* t = getenv("TMPDIR");
    return (t != nullptr && *t != '\0') ? t : "/tmp";
  }
  static void removeTree(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a symlink is unlinked itself and its target stays.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
      // A test may have taken permissions away; without them the entries could not be listed or
      // removed.
      chmod(path.c_str(), 0700);
      if (DIR* dir = opendir(path.c_str())) {
        while (dirent* e = readdir(dir)) {
          std::string n = e->d_name;
          if (n != "." && n != "..") removeTree(path + "/" + n);
        }
        closedir(dir);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }
  std::string path_;
};

// A file that cannot be opened gives an empty string, the same as an empty file.
inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void writeFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

}  // namespace commontest

#endif
