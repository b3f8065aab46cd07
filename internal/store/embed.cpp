/*
 * Presents a flat table of full paths as a directory tree; directories are inferred from the
 * slashes, and both lookups scan the table linearly.
 */
#include "internal/store/embed.h"

#include <algorithm>

namespace store {

base::Result<std::vector<EmbeddedFS::DirEntry>> EmbeddedFS::ReadDir(std::string_view dir) const {
  std::vector<DirEntry> out;
  for (const EmbeddedFile& f : files_) {
    // The size test keeps the index in range, and the slash test rejects siblings: "migrations"
    // does not match "migrations_old/a.sql".
    if (f.path.size() <= dir.size() || !f.path.starts_with(dir) || f.path[dir.size()] != '/') {
      continue;
    }
    std::string_view rest = f.path.substr(dir.size() + 1);
    size_t slash = rest.find('/');
    // Without a slash, npos makes substr take all of rest, a file; "old/a.sql" gives the directory
    // "old".
    DirEntry entry{std::string(rest.substr(0, slash)), slash != std::string_view::npos};
    // Several files below one subdirectory yield its name repeatedly; only the first is kept.
    bool seen = std::any_of(out.begin(), out.end(),
                            [&](const DirEntry& e) { return e.name == entry.name; });
    if (!seen) out.push_back(std::move(entry));
  }
  if (out.empty()) {
    return base::Fail(base::Errorf("store: embedded directory %.*s does not exist",
                                   static_cast<int>(dir.size()), dir.data()));
  }
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

base::Result<std::string> EmbeddedFS::ReadFile(std::string_view path) const {
  for (const EmbeddedFile& f : files_) {
    // The explicit size preserves zero bytes in the content.
    if (f.path == path) return std::string(reinterpret_cast<const char*>(f.data), f.size);
  }
  return base::Fail(base::Errorf("store: embedded file %.*s does not exist",
                                 static_cast<int>(path.size()), path.data()));
}

}  // namespace store
