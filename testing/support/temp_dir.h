// Test helper: a fresh temporary folder of the test's own, removed with everything in it when
// the TempDir goes (its own permissions restored first, so a test may make it read-only).
//
// The folder is made by mkdtemp under the system's temporary folder, so two tests, two runs
// or two test binaries never share one. A folder that cannot be made is a test failure
// (GoogleTest), and the paths then name a folder that does not exist.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace testsupport {

class TempDir {
 public:
  // A folder named `prefix` followed by six random characters.
  explicit TempDir(std::string_view prefix = "fb-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  // The path of `name` inside the folder (nothing is created).
  std::string File(const std::string& name) const { return (path_ / name).string(); }
  // Makes the folder `name` (and its parents) inside this one and returns its path.
  std::string Subdir(const std::string& name) const;

 private:
  std::filesystem::path path_;
};

}  // namespace testsupport
