// A read-only set of files built into the program, such as the migration scripts.
//
// The set is a fixed table made at build time from the source tree (embed.cmake writes it
// byte for byte); nothing is read from disk at run time. Paths use "/" and have no leading
// slash ("migrations/0001_init.sql"). Immutable, so it may be read from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace store {

struct EmbeddedFile {
  std::string_view path;
  const unsigned char* data;
  std::size_t size;
};

class EmbeddedFS {
 public:
  struct DirEntry {
    std::string name;  // the entry's name inside the directory, without the directory
    bool isDir;
  };

  constexpr explicit EmbeddedFS(std::span<const EmbeddedFile> files) : files_(files) {}

  // The entries directly inside `dir`, sorted by name. A directory holding no file is an
  // error.
  base::Result<std::vector<DirEntry>> ReadDir(std::string_view dir) const;
  // The bytes of the file at `path`.
  base::Result<std::string> ReadFile(std::string_view path) const;

 private:
  std::span<const EmbeddedFile> files_;
};

// The directory "migrations" with the schema scripts, in the generated migrations_embed.cpp.
extern const EmbeddedFS migrationsFS;

}  // namespace store
