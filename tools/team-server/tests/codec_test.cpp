// The encodings under the OAuth checks, where a slip would let a wrong
// verifier or a remote redirect URI through.
#include "codec.h"

#include <gtest/gtest.h>

namespace teamserver {
namespace {

TEST(Codec, S256MatchesTheRfc7636Example) {
  // Both strings are the standard's published pair, so the check does not depend on this code's
  // own idea of the encoding.
  EXPECT_EQ(s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Codec, Base64UrlHasNoPadding) {
  EXPECT_EQ(base64url(""), "");
  EXPECT_EQ(base64url("f"), "Zg");
  EXPECT_EQ(base64url("fo"), "Zm8");
  EXPECT_EQ(base64url("foo"), "Zm9v");
  // These two bytes reach both characters in which the URL alphabet differs: ordinary Base64 would
  // give "+/8=".
  EXPECT_EQ(base64url("\xfb\xff"), "-_8");
  // The argument counts bytes, not characters: 48 bytes are 384 bits, at 6 bits a character 64.
  EXPECT_EQ(randomToken(48).size(), 64u);
}

TEST(Codec, LoopbackRedirectUris) {
  struct Case {
    const char* uri;
    bool ok;
  };
  // The 127.0.0.1.example.com row begins like a loopback address but names another host, so
  // comparing prefixes would not do.
  const Case cases[] = {
      {"http://127.0.0.1:8080/callback", true},
      {"http://127.0.0.1/callback", true},
      {"http://127.1.2.3:9/", true},
      {"http://localhost:8080/cb?x=1", true},
      {"http://LOCALHOST:1", true},
      {"http://[::1]:8080/cb", true},
      {"https://127.0.0.1:8080/cb", false},
      {"http://127.0.0.1.example.com/cb", false},
      {"http://128.0.0.1/cb", false},
      {"http://127.0.0/cb", false},
      {"http://127.0.0.1:0/cb", false},
      {"http://127.0.0.1:65536/cb", false},
      {"http://127.0.0.1:/cb", false},
      {"http://user@127.0.0.1/cb", false},
      {"http://127.0.0.1/cb#frag", false},
      {"http://[::2]/cb", false},
      {"127.0.0.1:8080/cb", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHttpUri(c.uri), c.ok) << c.uri;
}

TEST(Codec, FormsDecodeInOrder) {
  // Six pieces give five pairs, as the empty one between && is dropped. Broken escapes such as %zz
  // stay as written.
  Pairs p = parseForm("a=1&b=x+y%2Bz&a=2&&flag&bad=%zz%4");
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[1], (std::pair<std::string, std::string>{"b", "x y+z"}));
  EXPECT_EQ(*firstValue(p, "a"), "1");
  EXPECT_EQ(*firstValue(p, "flag"), "");
  EXPECT_EQ(*firstValue(p, "bad"), "%zz%4");
  // An absent name gives a null pointer, unlike flag, which is present with an empty value.
  EXPECT_EQ(firstValue(p, "none"), nullptr);
  EXPECT_EQ(urlDecode(urlEncode("a b/&=?é~"), false), "a b/&=?é~");
}

TEST(Codec, PkceTextLimits) {
  EXPECT_TRUE(isPkceText(std::string(43, 'a')));
  EXPECT_TRUE(isPkceText(std::string(128, '~')));
  EXPECT_FALSE(isPkceText(std::string(42, 'a')));
  EXPECT_FALSE(isPkceText(std::string(129, 'a')));
  // With the "=" this is 43 characters long, so only the character can fail it.
  EXPECT_FALSE(isPkceText(std::string(42, 'a') + "="));
}

}  // namespace
}  // namespace teamserver
