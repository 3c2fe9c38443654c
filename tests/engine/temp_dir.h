// Temporary directories of the engine's tests: made under /tmp, emptied
// between the cases of a table, removed when the test ends. No shell is
// involved, so a path is never read as anything but a path.
#ifndef W8_TEST_TEMP_DIR_H
#define W8_TEST_TEMP_DIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

/* A new directory /tmp/<prefix>.XXXXXX, or "" when none can be made. */
inline std::string make_temp_dir(const std::string &prefix) {
  std::string tmpl = "/tmp/" + prefix + ".XXXXXX";
  return mkdtemp(tmpl.data()) ? tmpl : std::string();
}

/* Removes everything in dir, leaving dir itself. */
inline void empty_dir(const std::string &dir) {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec))
    std::filesystem::remove_all(entry.path(), ec);
}

/* Removes the files (not the directories) in dir whose names end in
 * suffix. */
inline void remove_files(const std::string &dir, const std::string &suffix = "") {
  std::error_code ec;
  for (const auto &entry : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (!entry.is_directory(ec) && name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      std::filesystem::remove(entry.path(), ec);
  }
}

/* The whole content of the file at path ("" when it cannot be read). */
inline std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void remove_dir(const std::string &dir) {
  std::error_code ec;
  if (!dir.empty())
    std::filesystem::remove_all(dir, ec);
}

#endif
