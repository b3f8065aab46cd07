#include "internal/sectors/trust.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <utility>

namespace sectors {
namespace {

base::Result<std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return base::Fail(base::Errorf("reading CA file %s: %s", path.c_str(), std::strerror(errno)));
  }
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;

// `folder` when OpenSSL can look issuers up in it: a folder holding certificates under their
// subject hash (such as 3513523f.0), with libcurl on OpenSSL taking it as CURLOPT_CAPATH.
// Empty otherwise, and the default bundle stays in use.
std::string usableHashedFolder(const std::string& folder) {
  if (folder.empty()) return "";
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr || info->ssl_version == nullptr ||
      !std::string_view(info->ssl_version).starts_with("OpenSSL/")) {
    return "";
  }
  std::error_code ec;
  bool hashed = false;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() >= 10 && name[8] == '.' &&
        std::all_of(name.begin(), name.begin() + 8, [](char c) { return std::isxdigit(c); }) &&
        std::all_of(name.begin() + 9, name.end(), [](char c) { return std::isdigit(c); })) {
      hashed = true;
      break;
    }
  }
  if (!hashed) return "";
  EasyPtr probe(curl_easy_init());
  if (!probe) return "";
  const bool settable = curl_easy_setopt(probe.get(), CURLOPT_CAPATH, folder.c_str()) == CURLE_OK;
  return settable ? folder : "";
}

// Called by libcurl on every new TLS context, after its own settings.
CURLcode noKeyLog(CURL*, void* sslCtx, void*) {
  SSL_CTX_set_keylog_callback(static_cast<SSL_CTX*>(sslCtx), nullptr);
  return CURLE_OK;
}

}  // namespace

Trust LoadTrust(const std::string& hashedFolder, const std::string& extraCAFile) {
  Trust trust;
  trust.caPath = usableHashedFolder(hashedFolder);
  if (extraCAFile.empty()) return trust;
  if (!trust.caPath.empty()) {
    // The one extra certificate; the system roots come from the hashed folder.
    if (auto extra = readFile(extraCAFile)) {
      trust.caBundle = std::move(*extra);
    } else {
      trust.error = extra.error();
    }
    return trust;
  }
  // The system bundle that libcurl would use by default, plus the one extra certificate.
  EasyPtr probe(curl_easy_init());
  char* systemPath = nullptr;
  if (probe && curl_easy_getinfo(probe.get(), CURLINFO_CAINFO, &systemPath) == CURLE_OK &&
      systemPath != nullptr) {
    if (auto sys = readFile(systemPath)) trust.caBundle = std::move(*sys);
  }
  if (auto extra = readFile(extraCAFile)) {
    if (!trust.caBundle.empty() && trust.caBundle.back() != '\n') trust.caBundle += '\n';
    trust.caBundle += *extra;
  } else {
    trust.error = extra.error();
  }
  return trust;
}

void ApplyTrust(CURL* h, const Trust& trust) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, noKeyLog);
  if (!trust.caPath.empty()) {
    // The system roots through the hashed folder alone: no bundle file is parsed.
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, trust.caPath.c_str());
  }
  if (!trust.caBundle.empty()) {
    curl_blob blob{const_cast<char*>(trust.caBundle.data()), trust.caBundle.size(),
                   CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
  }
}

}  // namespace sectors
