/*
 * Creates a uniquely named folder on construction and deletes its whole tree on destruction.
 */
#include "testing/support/temp_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace testsupport {

TempDir::TempDir(std::string_view prefix) {
  std::string tmpl =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the X's inside tmpl's own buffer, so path_ can only be taken from it
  // afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << tmpl << ": " << std::strerror(errno);
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Removing entries needs write and search permission on the folder; errors land in ec because a
  // destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Subdir(const std::string& name) const {
  auto d = path_ / name;
  std::error_code ec;
  std::filesystem::create_directories(d, ec);
  EXPECT_FALSE(ec) << "create " << d << ": " << ec.message();
  return d.string();
}

}  // namespace testsupport
