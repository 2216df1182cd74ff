// SHA-256 for hook commands: hashing a session id must not load the network
// module (and the TLS libraries behind it).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace crew {

// The 32 raw bytes of the digest.
std::string sha256(std::string_view data);

// SHA-256 fed piece by piece, for data too large to hold at once (a file
// being shared).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(std::string_view data);
  // The 32 raw bytes of the digest of everything fed so far; empty when
  // hashing failed. Nothing may be fed after it.
  std::string finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace crew
