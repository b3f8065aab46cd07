// The API key's source: the environment, else a systemd credential.
//
// The service unit passes the key as the credential "sectors-api-key" (LoadCredential=):
// systemd copies the root-only file into a private folder that only the service can read and
// names that folder in CREDENTIALS_DIRECTORY, so the key never sits in the environment, which
// every process of the user can read and every child inherits. SECTORS_API_KEY, when it is
// set at all (even to nothing), wins over the credential, so an existing environment file
// keeps working. The credential is read only for a run or a dry run, never for --help,
// --version or a refused command line. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.h"

namespace backfill {

// The credential's name, as LoadCredential= gives it.
inline constexpr char kAPIKeyCredential[] = "sectors-api-key";
// The largest credential file read; a key is a few dozen bytes.
inline constexpr size_t kMaxCredentialBytes = 4096;

// Where a key came from.
enum class KeyFrom {
  kNowhere,      // SECTORS_API_KEY is not set and there is no credential
  kEnvironment,  // SECTORS_API_KEY (set, perhaps to nothing)
  kCredential,   // the credential file
};

struct APIKeyReading {
  std::string key;
  KeyFrom from = KeyFrom::kNowhere;
};

// The key to use: `envKey` when it is non-null (SECTORS_API_KEY is set); else, when
// `credentialsDir` is non-null and not empty and the file kAPIKeyCredential exists in it,
// its content less one trailing line break ("\n" or "\r\n"); else an empty key from nowhere.
// Any other control character is passed on as it is, for the client to refuse. The file is
// opened without blocking and read only when it is a regular file of at most
// kMaxCredentialBytes; one that exists but cannot be read, is no regular file (a FIFO, a
// device) or is larger is an error: "credentials: PATH: REASON".
base::Result<APIKeyReading> ReadAPIKey(const char* envKey, const char* credentialsDir);

}  // namespace backfill
