// The API key's source: the environment, else a systemd credential.
//
// The service unit passes the key as the credential "sectors-api-key" (LoadCredential=):
// systemd copies the root-only file into a private folder that only the service can read and
// names that folder in CREDENTIALS_DIRECTORY, so the key never sits in the environment, which
// every process of the user can read and every child inherits. SECTORS_API_KEY, when it is
// set at all (even to nothing), wins over the credential, so an existing environment file
// keeps working. Stateless and thread-safe.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace backfill {

// The credential's name, as LoadCredential= gives it.
inline constexpr char kAPIKeyCredential[] = "sectors-api-key";

// The key to use: `envKey` when it is non-null (SECTORS_API_KEY is set); else, when
// `credentialsDir` is non-null and not empty and the file kAPIKeyCredential exists in it,
// its content less one trailing line break ("\n" or "\r\n"); else an empty key. Any other
// control character is passed on as it is, for the client to refuse. A credential file that
// exists but cannot be read is an error: "credentials: PATH: REASON".
base::Result<std::string> APIKey(const char* envKey, const char* credentialsDir);

}  // namespace backfill
