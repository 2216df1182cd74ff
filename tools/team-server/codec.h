// Encodings the OAuth side needs: random tokens, PKCE digests, URL and form
// coding, and the loopback check for redirect URIs.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace teamserver {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// n bytes from the secure random source, in base64url without padding.
std::string randomToken(size_t n);

std::string base64url(std::string_view bytes);

// The PKCE S256 transform: base64url (unpadded) of SHA-256 of the text.
std::string s256(std::string_view verifier);

// RFC 7636 verifier and challenge alphabet: 43 to 128 unreserved characters.
bool isPkceText(std::string_view s);

// Percent-decoding; "+" becomes a space when asked (form bodies and queries).
// A "%" not followed by two hex digits is kept as it is.
std::string urlDecode(std::string_view s, bool plusIsSpace);

// Percent-encoding of everything but the unreserved characters.
std::string urlEncode(std::string_view s);

// "a=1&b=2" in order, duplicates kept, names and values decoded.
Pairs parseForm(std::string_view s);

// The first value of a name, or nullptr.
const std::string* firstValue(const Pairs& pairs, std::string_view name);

// An http URI on a loopback host (127.x.x.x, localhost, [::1]) with no
// user part and no fragment.
bool isLoopbackHttpUri(std::string_view uri);

std::string toLower(std::string_view s);

}  // namespace teamserver
