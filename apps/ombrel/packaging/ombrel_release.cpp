// ombrel-release: the release's signing side of the app's updates.
//
//   ombrel-release keygen KEY          writes a new Ed25519 private key (PEM,
//                                      mode 0600) and prints its public key
//   ombrel-release public-key KEY      prints the public key of KEY
//   ombrel-release mark MARKER PUBLIC  sets the marker's "update_keys" to
//                                      that one key (base64 of 32 bytes)
//   ombrel-release sign KEY ARCHIVE VERSION URL [NOTES]
//                                      prints the signed update list offering
//                                      ARCHIVE at the server path URL
//
// Public keys are printed as base64 of the 32 raw bytes, the form the app
// reads. The private key never goes into the repository.
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Key = std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)>;

// Errors go to stderr, so a script that captures stdout gets just the key or the list. The 1
// travels back through main as the exit status.
int fail(const std::string& text) {
    std::fprintf(stderr, "ombrel-release: %s\n", text.c_str());
    return 1;
}

// Exit status 2 sets a wrong call apart from a command that failed.
int usage() {
    std::fprintf(stderr,
                              "usage: ombrel-release keygen KEY\n"
                              "       ombrel-release public-key KEY\n"
                              "       ombrel-release mark MARKER PUBLIC\n"
                              "       ombrel-release sign KEY ARCHIVE VERSION URL [NOTES]\n");
    return 2;
}

std::string base64(const unsigned char* data, size_t size) {
    // Four characters for each started group of three bytes, plus the NUL that EVP_EncodeBlock
    // writes but leaves out of its return value. For 32 bytes that is 45 places, cut to 44 below.
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, int(size));
    out.resize(size_t(written));
    return out;
}

// An empty result stands for failure, including for empty text.
std::vector<unsigned char> unbase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0) return {};
    std::vector<unsigned char> out(text.size() / 4 * 3);
    const int written = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
    if (written < 0) return {};
    // EVP_DecodeBlock counts padding as zero bytes: 44 characters ending in one "=" give 33, and
    // taking the padding off leaves the real 32.
    size_t padding = 0;
    if (text.back() == '=') ++padding;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++padding;
    out.resize(size_t(written) - padding);
    // Encoding the result again accepts just the one standard spelling. White space at the ends,
    // which the decoder skips, or stray bits in the last character would otherwise pass.
    if (base64(out.data(), out.size()) != text) return {};
    return out;
}

// A file that cannot be opened, text that is no private key and a key of another type all give the
// same empty Key, so callers need a single test.
Key readKey(const std::string& path) {
    Key none(nullptr, EVP_PKEY_free);
    FILE* file = std::fopen(path.c_str(), "r");
    if (!file) return none;
    Key key(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(file);
    // The other functions count on Ed25519 sizes: 32 bytes for the raw public key and 64 for a
    // signature.
    if (!key || EVP_PKEY_id(key.get()) != EVP_PKEY_ED25519) return none;
    return key;
}

std::string publicOf(EVP_PKEY* key) {
    unsigned char raw[32];
    // Goes in as the room in raw and comes back as the length written.
    size_t size = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &size) != 1 || size != 32) return {};
    return base64(raw, size);
}

// An empty file counts as read and gives an empty string, which is why sign tests the archive for
// emptiness itself.
bool readFile(const std::string& path, std::string* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream text;
    text << in.rdbuf();
    *out = text.str();
    return !in.bad();
}

// The app refuses a version it could not use as a file name.
bool usableVersion(const std::string& version) {
    if (version.empty()) return false;
    // Read as unsigned, since bytes of UTF-8 text from 0x80 up could be negative as plain char and
    // fail the test against 0x20.
    for (unsigned char c : version)
        if (c == '/' || c < 0x20 || c == 0x7f) return false;
    return true;
}

int keygen(const std::string& path) {
    std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr),
                                                                                                                                    EVP_PKEY_CTX_free);
    EVP_PKEY* made = nullptr;
    if (!context || EVP_PKEY_keygen_init(context.get()) != 1 || EVP_PKEY_keygen(context.get(), &made) != 1)
        return fail("no key was made");
    Key key(made, EVP_PKEY_free);
    // fopen asks for mode 0666, and this mask takes it down to 0600 at creation, so there is no
    // moment when others can open the file. The mask belongs to the whole process and is put back
    // at once.
    const mode_t before = umask(077);
    // The "x" makes fopen fail if the path exists, so an existing key is not overwritten.
    FILE* file = std::fopen(path.c_str(), "wx");
    umask(before);
    if (!file) return fail("cannot create " + path + " (it must not exist yet)");
    const bool written = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // fclose stands first so that the file is closed even when writing failed. It also flushes, so
    // a full disk may show up just here.
    if (std::fclose(file) != 0 || !written) return fail("cannot write " + path);
    std::printf("%s\n", publicOf(key.get()).c_str());
    return 0;
}

int publicKey(const std::string& path) {
    Key key = readKey(path);
    if (!key) return fail(path + " holds no Ed25519 private key");
    std::printf("%s\n", publicOf(key.get()).c_str());
    return 0;
}

int mark(const std::string& path, const std::string& publicKey) {
    // Checked before the marker is opened, so a mistyped key leaves the file as it was.
    if (unbase64(publicKey).size() != 32) return fail("the public key is not base64 of 32 bytes");
    std::string text;
    if (!readFile(path, &text)) return fail("cannot read " + path);
    // With exceptions off, bad JSON gives a discarded value, which is no object either, so the
    // next test catches both cases.
    nlohmann::json marker = nlohmann::json::parse(text, nullptr, false);
    if (!marker.is_object()) return fail(path + " is no JSON object");
  // The one key the packaging step is given: none carried over.
    marker["update_keys"] = nlohmann::json::array({publicKey});
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << marker.dump() << '\n';
    // Closing flushes the buffer, so the stream has to be tested after it to notice a failed
    // write.
    out.close();
    if (!out) return fail("cannot write " + path);
    return 0;
}

// Everything is checked and signed before the one printf at the end, so a failure leaves stdout
// empty.
int sign(const std::string& keyPath, const std::string& archive, const std::string& version, const std::string& url,
                  const std::string* notesPath) {
    Key key = readKey(keyPath);
    if (!key) return fail(keyPath + " holds no Ed25519 private key");
    if (!usableVersion(version)) return fail("the version cannot hold \"/\" or control characters");
    // rfind from position 0 looks just at the start: "/files/app" passes, while "//files/app" is
    // refused because a URL reader would take "files" as a host.
    if (url.empty() || url[0] != '/' || url.rfind("//", 0) == 0) return fail("the URL must be a path beginning with one \"/\"");
    std::string data;
    if (!readFile(archive, &data) || data.empty()) return fail("cannot read " + archive);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    std::string hex;
    for (unsigned char b : digest) {
        static const char kDigits[] = "0123456789abcdef";
        // The high half of the byte comes first: 0xa7 gives 10 and then 7, written "a7".
        hex += kDigits[b >> 4];
        hex += kDigits[b & 15];
    }
    // The JSON library makes an object of a brace list whose items are all pairs beginning with a
    // string. The doubled braces around the platform are what make it an object holding one pair.
    nlohmann::json body{{"version", version},
                                            {"platforms", {{"linux-x86_64", {{"url", url}, {"sha256", hex}, {"size", data.size()}}}}}};
    if (notesPath) {
        std::string notes;
        if (!readFile(*notesPath, &notes)) return fail("cannot read " + *notesPath);
        body["notes"] = notes;
    }
    // Dumped once and kept: the signature covers exactly these bytes, and the list carries the
    // same bytes as base64, so a reader can verify them without rebuilding the JSON.
    const std::string payload = body.dump();
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    size_t size = sizeof signature;
    // Ed25519 takes no separate digest, hence the null one, and OpenSSL signs with it in a single
    // call over the whole payload.
    if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
            EVP_DigestSign(context.get(), signature, &size, reinterpret_cast<const unsigned char*>(payload.data()),
                                          payload.size()) != 1)
        return fail("signing failed");
    const nlohmann::json list{
            {"payload", base64(reinterpret_cast<const unsigned char*>(payload.data()), payload.size())},
            {"signature", base64(signature, size)}};
    std::printf("%s\n", list.dump().c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "keygen") return keygen(args[1]);
    if (args.size() == 2 && args[0] == "public-key") return publicKey(args[1]);
    if (args.size() == 3 && args[0] == "mark") return mark(args[1], args[2]);
    // The notes go in as a pointer so that null can mean none were given, which leaves the "notes"
    // key out. It points into args, which outlives the call.
    if ((args.size() == 5 || args.size() == 6) && args[0] == "sign")
        return sign(args[1], args[2], args[3], args[4], args.size() == 6 ? &args[5] : nullptr);
    return usage();
}
