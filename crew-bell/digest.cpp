#include "digest.h"

// OpenSSL's low-level interface is deprecated in favour of EVP, but EVP
// brings its provider machinery along (megabytes linked into the program);
// these three functions need only the block code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

namespace crew {

std::string sha256(std::string_view data) {
  SHA256_CTX ctx;
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (SHA256_Init(&ctx) != 1 || SHA256_Update(&ctx, data.data(), data.size()) != 1 || SHA256_Final(md, &ctx) != 1) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

struct Sha256::State {
  SHA256_CTX ctx;
  bool ok = true;
};

Sha256::Sha256() : state_(std::make_unique<State>()) { state_->ok = SHA256_Init(&state_->ctx) == 1; }

Sha256::~Sha256() = default;

void Sha256::update(std::string_view data) {
  if (state_->ok) state_->ok = SHA256_Update(&state_->ctx, data.data(), data.size()) == 1;
}

std::string Sha256::finish() {
  unsigned char md[SHA256_DIGEST_LENGTH];
  if (!state_->ok || SHA256_Final(md, &state_->ctx) != 1) return {};
  state_->ok = false;
  return std::string(reinterpret_cast<const char*>(md), sizeof md);
}

}  // namespace crew
