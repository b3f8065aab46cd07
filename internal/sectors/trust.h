// What the HTTP layer's TLS trusts (http.h): the system's roots, through the hashed folder
// /etc/ssl/certs where OpenSSL can look issuers up one at a time, else libcurl's default
// bundle; and, for tests only, one more PEM certificate. The peer and its name are always
// verified; nothing here can turn that off. No TLS secret is ever handed to a key log.
// Private to the client library.
//
// A Trust is made once per HTTP value and only read afterwards, so it may be applied to
// handles on several threads at once; it must outlive every transfer it is applied to.
#pragma once

#include <curl/curl.h>

#include <string>

#include "internal/base/error.h"

namespace sectors {

struct Trust {
  std::string caPath;    // the hashed folder of the system roots in use; empty: the bundle
  std::string caBundle;  // PEM given to libcurl in memory; empty: the system roots alone
  base::Error error;     // why the extra certificate cannot be used; every request fails so
};

// The trust of an HTTP value: `hashedFolder` when this libcurl (on OpenSSL) can use it and it
// holds certificates under their subject hash, and `extraCAFile` (test-only; empty: none)
// besides the system roots. Reads files; call after curl_global_init.
Trust LoadTrust(const std::string& hashedFolder, const std::string& extraCAFile);

// Sets `trust` and peer verification on a handle, and removes any key log callback from every
// TLS context the handle makes (even when libcurl was started by someone else with
// SSLKEYLOGFILE set).
void ApplyTrust(CURL* h, const Trust& trust);

}  // namespace sectors
