#include "test_ca.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

namespace teamserver {
namespace {

constexpr long kDay = 24 * 60 * 60;
constexpr long kValidDays = 3653;  // about ten years

template <typename T, void (*Free)(T*)>
struct Freer {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Freer<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Freer<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Freer<BIO, BIO_free_all>>;
using Number = std::unique_ptr<BIGNUM, Freer<BIGNUM, BN_free>>;

// OpenSSL's own words for the last failure, for an error message.
std::string sslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return text;
}

bool fail(std::string* error, const std::string& why) {
  if (error) *error = why;
  return false;
}

Key newKey() { return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")); }

bool addExtension(X509* cert, X509V3_CTX& ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `key`, signed by `issuer` (itself when there is none).
Cert newCert(EVP_PKEY* key, const char* commonName, bool authority, X509* issuer, EVP_PKEY* issuerKey) {
  Cert cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  // A random positive serial: every CA made here is another one, and a
  // client must not take one for the other.
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) return nullptr;
  serial[0] &= 0x7f;
  Number n(BN_bin2bn(serial, sizeof serial, nullptr));
  // Valid from a day ago, so that a clock a little behind the one that made
  // it still takes it.
  if (!n || !BN_to_ASN1_INTEGER(n.get(), X509_get_serialNumber(x)) || X509_set_version(x, X509_VERSION_3) != 1 ||
      !X509_gmtime_adj(X509_getm_notBefore(x), -kDay) || !X509_gmtime_adj(X509_getm_notAfter(x), kValidDays * kDay) ||
      X509_set_pubkey(x, key) != 1) {
    return nullptr;
  }
  X509_NAME* name = X509_get_subject_name(x);
  auto text = [](const char* s) { return reinterpret_cast<const unsigned char*>(s); };
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, text("team-server test"), -1, -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, text(commonName), -1, -1, 0) != 1 ||
      X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name) != 1) {
    return nullptr;
  }
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : x, x, nullptr, nullptr, 0);
  bool ok = authority ? addExtension(x, ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
                            addExtension(x, ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
                            addExtension(x, ctx, NID_subject_key_identifier, "hash")
                      : addExtension(x, ctx, NID_basic_constraints, "critical,CA:FALSE") &&
                            addExtension(x, ctx, NID_key_usage, "critical,digitalSignature") &&
                            addExtension(x, ctx, NID_ext_key_usage, "serverAuth") &&
                            addExtension(x, ctx, NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost") &&
                            addExtension(x, ctx, NID_subject_key_identifier, "hash") &&
                            addExtension(x, ctx, NID_authority_key_identifier, "keyid:always");
  if (!ok || X509_sign(x, issuerKey ? issuerKey : key, EVP_sha256()) <= 0) return nullptr;
  return cert;
}

std::optional<std::string> pem(const std::function<int(BIO*)>& write) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!bio || write(bio.get()) != 1) return std::nullopt;
  char* data = nullptr;
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

// Writes under a temporary name and renames it into place, so that a
// reader (another server, a client loading ca.pem) sees the whole file or
// none.
bool writeFile(const std::string& path, const std::string& text, mode_t mode, std::string* error) {
  std::filesystem::path p(path);
  std::string temp = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(error, "cannot write " + path + ": " + std::strerror(errno));
  bool ok = ::fchmod(fd, mode) == 0;
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  int saved = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    saved = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) == 0) return true;
  if (ok) saved = errno;
  ::unlink(temp.c_str());
  return fail(error, "cannot write " + path + ": " + std::strerror(saved));
}

bool make(const TestCa& files, std::string* error) {
  Key caKey = newKey();
  Key serverKey = newKey();
  if (!caKey || !serverKey) return fail(error, "cannot make a key: " + sslReason());
  Cert ca = newCert(caKey.get(), "team-server test CA", true, nullptr, nullptr);
  Cert server = ca ? newCert(serverKey.get(), "localhost", false, ca.get(), caKey.get()) : nullptr;
  if (!server) return fail(error, "cannot make a certificate: " + sslReason());
  auto caText = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca.get()); });
  auto certText = pem([&](BIO* b) { return PEM_write_bio_X509(b, server.get()); });
  auto keyText =
      pem([&](BIO* b) { return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr); });
  if (!caText || !certText || !keyText) return fail(error, "cannot encode the certificates: " + sslReason());
  // The CA goes last: a folder with ca.pem has the rest as well.
  return writeFile(files.key, *keyText, 0600, error) && writeFile(files.cert, *certText, 0644, error) &&
         writeFile(files.ca, *caText, 0644, error);
}

Cert readCert(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

Key readKey(const std::string& path) {
  Bio bio(BIO_new_file(path.c_str(), "r"));
  return Key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

bool expired(X509* cert) { return X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0; }

enum class Found { Usable, Absent, Unusable };

// Whether the files there can be served with as they are.
Found check(const TestCa& files, std::string* error) {
  std::error_code ec;
  for (const auto* path : {&files.ca, &files.cert, &files.key}) {
    if (!std::filesystem::exists(*path, ec)) return Found::Absent;
  }
  const std::string remedy = "; remove ca.pem, cert.pem and key.pem there to have new ones made";
  Cert ca = readCert(files.ca);
  Cert cert = readCert(files.cert);
  Key key = readKey(files.key);
  ERR_clear_error();
  auto unusable = [&](const std::string& why) {
    fail(error, why + remedy);
    return Found::Unusable;
  };
  if (!ca) return unusable(files.ca + " holds no certificate");
  if (!cert) return unusable(files.cert + " holds no certificate");
  if (!key) return unusable(files.key + " holds no private key");
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return unusable(files.key + " is not the key of " + files.cert);
  }
  if (X509_verify(cert.get(), X509_get0_pubkey(ca.get())) != 1) {
    ERR_clear_error();
    return unusable(files.cert + " is not signed by " + files.ca);
  }
  if (expired(ca.get()) || expired(cert.get())) return Found::Absent;
  return Found::Usable;
}

}  // namespace

std::optional<TestCa> testCa(const std::string& folder, std::string* error) {
  if (folder.empty()) {
    fail(error, "no folder for the certificates");
    return std::nullopt;
  }
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    fail(error, "cannot make " + folder + ": " + ec.message());
    return std::nullopt;
  }
  TestCa files{folder + "/ca.pem", folder + "/cert.pem", folder + "/key.pem"};
  // Servers started at once on one folder take turns: the first makes the
  // three files, the others find them. Without the lock each would make a
  // CA of its own and the files would end up from different ones.
  std::string lockPath = folder + "/.lock";
  int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock < 0) {
    fail(error, "cannot open " + lockPath + ": " + std::strerror(errno));
    return std::nullopt;
  }
  while (::flock(lock, LOCK_EX) != 0 && errno == EINTR) {
  }
  Found found = check(files, error);
  bool ok = found == Found::Usable || (found == Found::Absent && make(files, error));
  ::close(lock);
  return ok ? std::optional<TestCa>(files) : std::nullopt;
}

bool useTestCa(SSL_CTX& ctx, const TestCa& ca, std::string* error) {
  ERR_clear_error();
  if (SSL_CTX_use_certificate_chain_file(&ctx, ca.cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(&ctx, ca.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(&ctx) != 1 || SSL_CTX_set_min_proto_version(&ctx, TLS1_2_VERSION) != 1) {
    return fail(error, "cannot use " + ca.cert + " and " + ca.key + ": " + sslReason());
  }
  // A peer that closes without TLS's closing message has still closed: an
  // end of the connection, not an error. Clients here do not resume
  // sessions, so no tickets are sent for it.
  SSL_CTX_set_options(&ctx, SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_num_tickets(&ctx, 0);
  return true;
}

}  // namespace teamserver
