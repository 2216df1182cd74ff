// SHA-256 for hook commands: hashing a session id must not load the network
// module (and the TLS libraries behind it).
#pragma once

#include <string>
#include <string_view>

namespace crew {

// The 32 raw bytes of the digest.
std::string sha256(std::string_view data);

}  // namespace crew
