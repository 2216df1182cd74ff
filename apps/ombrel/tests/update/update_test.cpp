// The update list, the check against the local team server, the download
// and the staging, each against real files, real tar and real loopback
// sockets.
#include "app_loop.h"
#include "test_support.h"
#include "update_support.h"
#include "updater.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>
#include <httplib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <variant>

using namespace ombrel;
using namespace testing_support;

namespace ombrel {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to sit in the namespace of
// UpdateError. A failed comparison of two errors then prints their text instead of their raw
// bytes.
inline void PrintTo(const UpdateError& e, std::ostream* os) {
    *os << e.text().toStdString();
}
}  // namespace ombrel

namespace {

// The base carries a port, so an offer's URL that loses the port when the list's path is joined to
// it shows up as a difference.
const QUrl kBase(QStringLiteral("https://updates.example:8443"));
// Parentheses matter here: braces would pick the initializer-list constructor and give the two
// characters '@' and 'a' instead of 64 letters. 64 hex digits are the length of a SHA-256 digest.
const std::string kSha(64, 'a');

// What offer() must do: give an offer, give none, or refuse.
struct NoOffer {};
using Expected = std::variant<UpdateOffer, NoOffer, UpdateError>;

// Flattens an outcome to one line, so that expected and actual compare in a single EXPECT_EQ and a
// mismatch shows every field at once. An UpdateOffer passed on its own converts to the variant
// implicitly.
std::string describe(const std::variant<UpdateOffer, NoOffer, UpdateError>& e) {
    if (const auto* o = std::get_if<UpdateOffer>(&e))
        return "offer " + o->version.toStdString() + " " + o->url.toStdString() + " " + o->sha256.toStdString() +
               " " + std::to_string(o->size) + " notes=" + o->notes.toStdString();
    if (std::holds_alternative<NoOffer>(e))
        return "no offer";
    // Two of the three alternatives have returned by now, so std::get finds an UpdateError here.
    return std::get<UpdateError>(e).text().toStdString();
}

// Folds the three ways offer() can end into one value: an empty optional becomes NoOffer, and a
// thrown UpdateError is returned instead of propagating. Another exception type is not caught and
// fails the test that called it.
Expected run(const QByteArray& list, const QStringList& keys, const QUrl& base = kBase) {
    try {
        const std::optional<UpdateOffer> o = updates::offer(list, keys, base);
        if (!o)
            return NoOffer{};
        return *o;
    } catch (const UpdateError& e) {
        return e;
    }
}

// Leaves of the folder tree, for "nothing else was written" checks.
QStringList everything(const QString& folder) {
    QStringList out;
    // Hidden brings in dot files and System brings in links whose target is missing; without them
    // a leftover of either sort would go unseen. Links are listed but not entered, because
    // FollowSymlinks is not set.
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        out.append(QDir(folder).relativeFilePath(it.next()));
    // The iterator promises no order, and callers compare two lists with ==, so they are sorted
    // first.
    out.sort();
    return out;
}

// Pins the exact wording of the messages, so a change to a text in the updater has to be made here
// as well.
TEST(UpdateErrorTexts, EachKindReadsAsTheAppShowsIt) {
    EXPECT_EQ(UpdateError::download(QStringLiteral("The server answered 500.")).text(),
              QStringLiteral("The update did not download. The server answered 500."));
    EXPECT_EQ(UpdateError::notOurs(QStringLiteral("version 2.0.1")).text(),
              QStringLiteral("The downloaded app is not a genuine Ombrel build (version 2.0.1), so it was not "
                             "installed."));
    EXPECT_EQ(UpdateError::unsignedList().text(),
              QStringLiteral("The update list is not signed by Kelvra, so it was ignored."));
    EXPECT_EQ(UpdateError::malformed().text(), QStringLiteral("The update list could not be read."));
    EXPECT_EQ(UpdateError::mismatch().text(),
              QStringLiteral("The download does not match the published update, so it was not installed."));
    EXPECT_EQ(UpdateError::cannotReplace().text(),
              QStringLiteral("Ombrel cannot replace itself here. Move the Ombrel folder to a place you can write to, "
                             "or download the new version from david.kelvra.com."));
    // An empty setting has its own sentence, because quoting it would show the user nothing but a
    // pair of quotation marks.
    EXPECT_EQ(UpdateError::noServer(QString()).text(),
              QStringLiteral("KELVRA_DAVID_URL is empty, so no update server was asked."));
    EXPECT_EQ(UpdateError::noServer(QStringLiteral("ftp://example.com")).text(),
              QStringLiteral("KELVRA_DAVID_URL is \"ftp://example.com\", which is not an http or https server "
                             "address, so no update server was asked."));
    // The user's text is cut where it would crowd out the reason.
    EXPECT_EQ(UpdateError::noServer(QString(300, u'x')).text(),
              QStringLiteral("KELVRA_DAVID_URL is \"") + QString(80, u'x') +
                  QStringLiteral("\u2026\", which is not an http or https server address, so no update server was "
                                 "asked."));
    // Equality looks at the carried reason as well as the kind: two download errors with different
    // reasons are not equal.
    EXPECT_EQ(UpdateError::download(QStringLiteral("a")), UpdateError::download(QStringLiteral("a")));
    EXPECT_FALSE(UpdateError::download(QStringLiteral("a")) == UpdateError::download(QStringLiteral("b")));
}

// Runs offer() over lists that differ from one good list in a single point. The envelope is a JSON
// object holding the payload and its signature, both in base64, and the signature covers the
// payload's decoded bytes, not their base64 text.
TEST(UpdateOfferList, SignedListsAndTheirFaults) {
    const TestKey key;
    // A valid key that signed nothing here. It serves the rows where verification must move on to
    // the next key or fail altogether.
    const TestKey other;
    const QStringList keys{key.publicKey()};
    const Json good = listBody("2.1.0", "/downloads/Ombrel-2.1.0.tar.gz", kSha, 1234);
    // Works on a copy of the good body, so the change for one row cannot leak into the next.
    const auto with = [&good](const std::function<void(Json&)>& change) {
        Json b = good;
        change(b);
        return b;
    };
    // The return type is spelled out because a lambda would otherwise return a copy, and the edits
    // made through item() would be lost.
    const auto item = [](Json& b) -> Json& { return b["platforms"]["linux-x86_64"]; };
    // What the good list must turn into: the origin of kBase joined with the path from the list,
    // so "/downloads/..." becomes an absolute URL that still has its port.
    const UpdateOffer offered{QStringLiteral("2.1.0"), QStringLiteral("Faster."),
                              QStringLiteral("https://updates.example:8443/downloads/Ombrel-2.1.0.tar.gz"),
                              QString::fromStdString(kSha), 1234};
    // The counterpart of with() for the expected side: the good offer with one field changed.
    const auto offerWith = [&offered](const std::function<void(UpdateOffer&)>& change) {
        UpdateOffer o = offered;
        change(o);
        return o;
    };
    // These exact bytes are both signed and encoded. Calling dump() on a changed body gives other
    // bytes, which the signature below does not cover.
    const QByteArray payload = QByteArray::fromStdString(good.dump());
    const QByteArray payload64 = payload.toBase64();
    const QByteArray signature64 = key.sign(payload).toBase64();
    // Builds the envelope from parts, for the rows where the payload and the signature do not
    // belong together or one of them is badly encoded.
    const auto envelope = [](const QByteArray& p, const QByteArray& s) {
        return QByteArray::fromStdString(Json{{"payload", p.toStdString()}, {"signature", s.toStdString()}}.dump());
    };
    // Differs from standard base64 in two characters, '-' for '+' and '_' for '/'. The padding is
    // kept, so the alphabet is the sole thing a row using it can be refused for.
    const auto urlAlphabet = [](QByteArray b) {
        return b.toBase64(QByteArray::Base64UrlEncoding);
    };
    // Position 8 lies between two groups of four characters, so a decoder that skipped white space
    // would get the original bytes back and the signature would verify. The expected malformed()
    // therefore shows that decoding is strict.
    QByteArray spaced = payload64;
    spaced.insert(8, ' ');
    QByteArray broken = payload64;
    broken.insert(8, '\n');
    QByteArray unpadded = signature64;
    while (unpadded.endsWith('='))
        unpadded.chop(1);
    // A payload whose base64 uses '-' or '_' where standard base64 has '+' or '/'.
    QByteArray urlPayload;
    // Varies the notes until the encoding contains one of the two characters that differ. The
    // first pass always runs, as the empty payload contains neither. The number of '~' shifts the
    // text against the three-byte groups: '?' is 0x3F, so as the third byte of a group its low six
    // bits are 63, which the URL alphabet writes as '_'.
    for (int pad = 0; pad < 64 && !urlAlphabet(urlPayload).contains('-') && !urlAlphabet(urlPayload).contains('_');
         ++pad)
        urlPayload = QByteArray::fromStdString(with([pad](Json& b) { b["notes"] = std::string(size_t(pad), '~') + "?>"; }).dump());

    // One row of the table. A row that leaves out the base is read against kBase.
    struct Case {
        const char* name;
        QByteArray list;
        QStringList keys;
        Expected expected;
        QUrl base = kBase;
    };
    // Two refusals need telling apart. unsignedList() means the envelope was read but no given key
    // verifies it; malformed() means the envelope, or a correctly signed payload, does not have
    // the required form. Key texts that decode to 31 or 33 bytes, or do not decode, are skipped
    // without spoiling the good key after them. The NUL row passes its length, 5, because a plain
    // literal would end at the NUL. The size row uses 1 << 63, which is 9223372036854775808, one
    // more than a signed 64-bit integer holds.
    const std::vector<Case> cases = {
        {"a signed list", signedList(key, good), keys, offered},
        {"a second key verifies", signedList(key, good), {other.publicKey(), key.publicKey()}, offered},
        {"keys that do not read are skipped",
         signedList(key, good),
         {QStringLiteral("not base64!"), QString::fromLatin1(QByteArray(31, 'k').toBase64()),
          QString::fromLatin1(QByteArray(33, 'k').toBase64()), QStringLiteral(" ") + key.publicKey(),
          key.publicKey()},
         offered},
        {"no key", signedList(key, good), {}, UpdateError::unsignedList()},
        {"only other keys", signedList(key, good), {other.publicKey()}, UpdateError::unsignedList()},
        {"only keys that do not read", signedList(key, good), {QStringLiteral("====")}, UpdateError::unsignedList()},
        {"signed over the base64 text", envelope(payload64, key.sign(payload64).toBase64()), keys,
         UpdateError::unsignedList()},
        {"another payload under the signature",
         envelope(QByteArray::fromStdString(with([](Json& b) { b["version"] = "9.9.9"; }).dump()).toBase64(),
                  signature64),
         keys, UpdateError::unsignedList()},
        {"upper-case digest", signedList(key, with([&](Json& b) { item(b)["sha256"] = std::string(64, 'A'); })), keys,
         offered},
        {"no notes", signedList(key, with([](Json& b) { b.erase("notes"); })), keys,
         offerWith([](UpdateOffer& o) { o.notes.clear(); })},
        {"a query in the path", signedList(key, with([&](Json& b) { item(b)["url"] = "/d/a.tar.gz?v=2"; })), keys,
         offerWith([](UpdateOffer& o) { o.url = QStringLiteral("https://updates.example:8443/d/a.tar.gz?v=2"); })},
        {"a base with a path keeps only its scheme, host and port", signedList(key, good), keys, offered,
         QUrl(QStringLiteral("https://updates.example:8443/team/one"))},
        {"unknown keys are ignored",
         signedList(key, with([&](Json& b) {
             // Unknown keys are added both at the top level and inside the platform's entry, since
             // the two objects are read separately and either could be the strict one.
             b["extra"] = 1;
             item(b)["extra"] = {1, 2};
         })),
         keys, offered},
        {"another platform only", signedList(key, with([](Json& b) { b["platforms"] = {{"mac", b["platforms"]["linux-x86_64"]}}; })),
         keys, NoOffer{}},
        {"no platforms entry", signedList(key, with([](Json& b) { b["platforms"] = Json::object(); })), keys,
         NoOffer{}},
        {"no platforms", signedList(key, with([](Json& b) { b.erase("platforms"); })), keys, UpdateError::malformed()},
        {"platforms not an object", signedList(key, with([](Json& b) { b["platforms"] = Json::array(); })), keys,
         UpdateError::malformed()},
        {"no version", signedList(key, with([](Json& b) { b.erase("version"); })), keys, UpdateError::malformed()},
        {"version a number", signedList(key, with([](Json& b) { b["version"] = 2; })), keys, UpdateError::malformed()},
        {"notes a number", signedList(key, with([](Json& b) { b["notes"] = 2; })), keys, UpdateError::malformed()},
        {"version leading out of the folder", signedList(key, with([](Json& b) { b["version"] = "99./../../x"; })),
         keys, UpdateError::malformed()},
        {"version with a NUL", signedList(key, with([](Json& b) { b["version"] = std::string("2.1\0x", 5); })), keys,
         UpdateError::malformed()},
        {"version with a line break", signedList(key, with([](Json& b) { b["version"] = "2.1\n"; })), keys,
         UpdateError::malformed()},
        {"version with DEL", signedList(key, with([](Json& b) { b["version"] = "2.1\x7f"; })), keys,
         UpdateError::malformed()},
        {"empty version", signedList(key, with([](Json& b) { b["version"] = ""; })), keys, UpdateError::malformed()},
        {"url to another host", signedList(key, with([&](Json& b) { item(b)["url"] = "//evil.example/x"; })), keys,
         UpdateError::malformed()},
        {"absolute url", signedList(key, with([&](Json& b) { item(b)["url"] = "https://evil.example/x"; })), keys,
         UpdateError::malformed()},
        {"relative url", signedList(key, with([&](Json& b) { item(b)["url"] = "downloads/x"; })), keys,
         UpdateError::malformed()},
        {"url that is no URL", signedList(key, with([&](Json& b) { item(b)["url"] = "/a b%zz"; })), keys,
         UpdateError::malformed()},
        {"digest of 63", signedList(key, with([&](Json& b) { item(b)["sha256"] = std::string(63, 'a'); })), keys,
         UpdateError::malformed()},
        {"digest of 65", signedList(key, with([&](Json& b) { item(b)["sha256"] = std::string(65, 'a'); })), keys,
         UpdateError::malformed()},
        {"size 0", signedList(key, with([&](Json& b) { item(b)["size"] = 0; })), keys, UpdateError::malformed()},
        {"size negative", signedList(key, with([&](Json& b) { item(b)["size"] = -5; })), keys,
         UpdateError::malformed()},
        {"size a fraction", signedList(key, with([&](Json& b) { item(b)["size"] = 5.5; })), keys,
         UpdateError::malformed()},
        {"size a text", signedList(key, with([&](Json& b) { item(b)["size"] = "5"; })), keys,
         UpdateError::malformed()},
        {"size beyond 64 bits signed",
         signedList(key, with([&](Json& b) { item(b)["size"] = std::uint64_t(1) << 63; })), keys,
         UpdateError::malformed()},
        {"no url", signedList(key, with([&](Json& b) { item(b).erase("url"); })), keys, UpdateError::malformed()},
        {"entry not an object", signedList(key, with([&](Json& b) { item(b) = "x"; })), keys,
         UpdateError::malformed()},
        {"signed payload that is no JSON", signedList(key, QByteArray("{\"version\":")), keys,
         UpdateError::malformed()},
        {"signed payload that is a list", signedList(key, QByteArray("[]")), keys, UpdateError::malformed()},
        {"not JSON", QByteArray("<html>"), keys, UpdateError::malformed()},
        {"empty", QByteArray(), keys, UpdateError::malformed()},
        {"no signature", QByteArray::fromStdString(Json{{"payload", payload64.toStdString()}}.dump()), keys,
         UpdateError::malformed()},
        {"signature a number",
         QByteArray::fromStdString(Json{{"payload", payload64.toStdString()}, {"signature", 1}}.dump()), keys,
         UpdateError::malformed()},
        {"base64 with a space", envelope(spaced, signature64), keys, UpdateError::malformed()},
        {"base64 with a line break", envelope(broken, signature64), keys, UpdateError::malformed()},
        {"base64 without padding", envelope(payload64, unpadded), keys, UpdateError::malformed()},
        {"base64 in the URL alphabet", envelope(urlAlphabet(urlPayload), key.sign(urlPayload).toBase64()), keys,
         UpdateError::malformed()},
    };
    // If the search above ran out without a hit, the last row would hold plain standard base64 and
    // its result would say nothing about the alphabet.
    ASSERT_TRUE(urlAlphabet(urlPayload).contains('-') || urlAlphabet(urlPayload).contains('_'));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Expected got = run(c.list, c.keys, c.base);
        // The text alone tells offer, no offer and refusal apart, and prints both sides when they
        // differ.
        EXPECT_EQ(describe(got), describe(c.expected));
        if (const auto* e = std::get_if<UpdateError>(&c.expected)) {
            // Two kinds of error could share a wording, so the kind is compared too. The assertion
            // comes first because std::get throws when the result is not an error; it ends the
            // whole test, so the rows after it do not run.
            ASSERT_TRUE(std::holds_alternative<UpdateError>(got));
            EXPECT_EQ(std::get<UpdateError>(got).kind(), e->kind());
        }
    }
}

// Exactly one trailing slash is removed, so a base ending in "//" keeps one. An unset variable
// gives the built-in address, while a variable that is set but empty, or is not an http or https
// address, gives no server.
TEST(UpdateServer, TheEnvironmentsBaseLosesOneSlash) {
    ScopedEnv env;
    struct Case {
        // Empty means the variable is unset, which is a different case from being set to "".
        std::optional<const char*> variable;
        // Empty means that server() must return nothing.
        std::optional<QString> url;
    };
    const Case cases[] = {
        {std::nullopt, QStringLiteral("https://david.kelvra.com")},
        {"http://127.0.0.1:8080", QStringLiteral("http://127.0.0.1:8080")},
        {"http://127.0.0.1:8080/", QStringLiteral("http://127.0.0.1:8080")},
        {"http://127.0.0.1:8080//", QStringLiteral("http://127.0.0.1:8080/")},
        {"https://example.com/team/", QStringLiteral("https://example.com/team")},
        {"not a url", std::nullopt},
        {"ftp://example.com", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.variable.value_or("(unset)"));
        if (c.variable)
            env.set("KELVRA_DAVID_URL", *c.variable);
        else
            env.unset("KELVRA_DAVID_URL");
        const std::optional<QUrl> url = updates::server();
        // Compared as text, because the question is whether the slash is still there, and text
        // shows that directly.
        EXPECT_EQ(url ? std::optional<QString>(url->toString()) : std::nullopt, c.url);
    }
}

// ---- the install tree

TEST(UpdateInstallTree, VersionKeysAndWhetherItCanBeReplaced) {
    // The fresh place is an install tree at version 1.0.0 whose marker names the place's own key;
    // the four checks below read it before the marker is replaced.
    UpdatePlace place;
    EXPECT_EQ(updates::currentVersion(), QStringLiteral("1.0.0"));
    EXPECT_EQ(updates::verificationKeys(), QStringList{place.key().publicKey()});
    // replaceable() returns the path with symbolic links resolved, so the expected path is
    // resolved too; otherwise a temporary folder reached through a link would make them differ.
    EXPECT_EQ(updates::replaceable(), QFileInfo(place.install()).canonicalFilePath());
    EXPECT_EQ(updates::userAgent(), QByteArray("Ombrel/1.0.0 (Linux)"));

    // The version and the right to replace are judged separately. A marker with the app's id but
    // no version can be replaced although its version is unknown, and another app's marker has a
    // version but cannot.
    struct Case {
        const char* name;
        std::optional<QByteArray> marker;
        std::optional<QString> version;
        bool replaceable;
    };
    const Case cases[] = {
        {"no marker: a development build", std::nullopt, std::nullopt, false},
        {"another app", QByteArray(R"({"app_id":"org.example.Other","version":"1.0.0"})"), QStringLiteral("1.0.0"),
         false},
        {"no app id", QByteArray(R"({"version":"1.0.0"})"), QStringLiteral("1.0.0"), false},
        {"no version", QByteArray(R"({"app_id":"com.kelvra.Ombrel"})"), std::nullopt, true},
        {"version a number", QByteArray(R"({"app_id":"com.kelvra.Ombrel","version":1})"), std::nullopt, true},
        {"not JSON", QByteArray("{"), std::nullopt, false},
    };
    const QString marker = place.install() + QStringLiteral("/share/ombrel/ombrel-install.json");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removed first, so that the row without a marker really runs without one. The answers
        // follow each change of the file, which means the marker is read anew and not remembered
        // from the calls above.
        QFile::remove(marker);
        if (c.marker)
            writeFile(marker, *c.marker);
        EXPECT_EQ(updates::currentVersion(), c.version);
        EXPECT_EQ(updates::replaceable().has_value(), c.replaceable);
        // None of these markers lists a key, and a missing list yields no keys, so nothing signed
        // could verify.
        EXPECT_TRUE(updates::verificationKeys().isEmpty());
    }
    // Depends on the last row, whose marker is not JSON: with no version to be read, the user
    // agent carries 0 in its place.
    EXPECT_EQ(updates::userAgent(), QByteArray("Ombrel/0 (Linux)"));
}

TEST(UpdateInstallTree, AParentTheUserCannotWriteCannotBeReplaced) {
    // Permission bits do not hold root back, so the folder would still be writable below and the
    // test would fail for no fault of the code.
    if (geteuid() == 0)
        GTEST_SKIP() << "root writes every folder";
    UpdatePlace place;
    // Renaming or replacing a folder changes the entries of its parent, so the parent's write
    // permission is the one that counts, not that of the install folder.
    const QString parent = QFileInfo(place.install()).absolutePath();
    ASSERT_EQ(chmod(QFile::encodeName(parent).constData(), 0555), 0);
    EXPECT_EQ(updates::replaceable(), std::nullopt);
    // Write permission is given back before anything can end the test; the check above is an
    // EXPECT, so even its failure gets here. The second result then shows that the permission
    // alone made the difference.
    chmod(QFile::encodeName(parent).constData(), 0755);
    EXPECT_TRUE(updates::replaceable());
}

// ---- the check

class UpdateCheck : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test goes on against a
    // server that did not start.
    void SetUp() override { ASSERT_TRUE(place.startServer()); }

    // Sets the server's answer to a request for the update list. Earlier replies are deleted
    // first, so the one just given is the one in force and rows do not answer for each other.
    void script(int status, const std::string& body) {
        place.control("DELETE", "replies");
        place.control("POST", "replies",
                      Json{{"method", "GET"}, {"path", "/downloads/update.json"}, {"status", status}, {"body", body}});
    }
    // A list signed with the key that the install tree trusts. No archive is published to go with
    // it: check() reads the list alone, so the digest and the size are simply passed through to
    // the offer.
    std::string list(const std::string& version) {
        return signedList(place.key(), listBody(version, "/downloads/Ombrel-" + version + ".tar.gz", kSha, 10))
            .toStdString();
    }

    // Members are destroyed in reverse order, so the updater goes before the server and the
    // folders it works with. Swapping the two declarations would turn that round.
    UpdatePlace place;
    Updater updater;
};

// Goes through check() from request to result, with 1.0.0 installed. A missing list (404) counts
// as no update, whereas other statuses such as 500 and 302 are errors, so a redirect is not
// followed.
TEST_F(UpdateCheck, TheServersAnswers) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string expected;  // describe() of the outcome, or "transport"
    };
    // "1.0" equals the installed 1.0.0, and 1.0.0-beta ranks below it, so neither is offered. The
    // oversized body is 1048577 bytes, one more than 1 MiB. In the unsigned list, 86 letters and
    // "==" are well-formed base64 for 64 bytes, so the list passes the reading and fails at the
    // signature.
    const std::vector<Case> cases = {
        {"a newer version", 200, list("1.0.1"),
         "offer 1.0.1 " + place.base() + "/downloads/Ombrel-1.0.1.tar.gz " + kSha + " 10 notes=Faster."},
        {"the same version", 200, list("1.0.0"), "no offer"},
        {"the same version written shorter", 200, list("1.0"), "no offer"},
        {"an older version", 200, list("0.9.12"), "no offer"},
        {"a pre-release of the same version", 200, list("1.0.0-beta"), "no offer"},
        {"parts compare as numbers", 200, list("1.0.10"), "offer"},
        {"no update published", 404, "nothing here", "no offer"},
        {"a server error", 500, "{}", "The update did not download. The server answered 500."},
        {"another status", 302, "", "The update did not download. The server answered 302."},
        {"a list over 1 MiB", 200, std::string(1024 * 1024 + 1, ' '), UpdateError::malformed().text().toStdString()},
        {"an unsigned list", 200,
         Json{{"payload", "e30="}, {"signature", std::string(86, 'A') + "=="}}.dump(),
         UpdateError::unsignedList().text().toStdString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.status, c.body);
        std::string got;
        // An UpdateError means the updater rejected an answer; an UpdateFailure means the exchange
        // itself failed. No row expects the latter, but catching it keeps the loop going and shows
        // "transport" in the failed comparison.
        try {
            const std::optional<UpdateOffer> o = finish(updater.check());
            got = o ? describe(*o) : "no offer";
        } catch (const UpdateError& e) {
            got = e.text().toStdString();
        } catch (const UpdateFailure& f) {
            got = "transport";
        }
        // The row that expects a bare "offer" leaves the details open, so only the first five
        // characters are compared. The other rows compare the whole line.
        if (c.expected == "offer")
            EXPECT_EQ(got.substr(0, 5), "offer");
        else
            EXPECT_EQ(got, c.expected);
    }
}

// Here the list is a real file in the downloads folder instead of a scripted reply, so the
// server's file path and the client's request are tested together.
TEST_F(UpdateCheck, AFileOfTheDownloadsFolderAndTheRequestItMade) {
    place.publish(QStringLiteral("update.json"), QByteArray::fromStdString(list("1.2.0")));
    const std::optional<UpdateOffer> o = finish(updater.check());
    ASSERT_TRUE(o);
    EXPECT_EQ(o->version, QStringLiteral("1.2.0"));
    const Json log = place.requests("/downloads/update.json");
    // One check makes one request. A retry or a preliminary request would raise the count.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["method"], "GET");
    // The version in the header comes from the install marker, and the log holds header names in
    // lower case.
    EXPECT_EQ(log[0]["headers"]["user-agent"], "Ombrel/1.0.0 (Linux)");
}

// The base's path decides where the list is fetched, but not where the archive comes from: under
// "/team" the list is at "/team/downloads/update.json", while the offer's URL still starts at the
// server's root.
TEST_F(UpdateCheck, TheBaseURLsEndingsAndPath) {
    place.publish(QStringLiteral("update.json"), QByteArray::fromStdString(list("1.2.0")));
    struct Case {
        std::string suffix;
        std::string path;
    };
    // For "//" the base keeps one slash after server() has removed the other, so joining the
    // list's path has to cope with a slash that is already there.
    const Case cases[] = {
        {"", "/downloads/update.json"},
        {"/", "/downloads/update.json"},
        {"//", "/downloads/update.json"},
        {"/team", "/team/downloads/update.json"},
        {"/team/", "/team/downloads/update.json"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.suffix);
        // Both are cleared per row: the request log, so that the count below covers this row
        // alone, and the replies, so that scripted ones do not pile up.
        place.control("DELETE", "requests");
        place.control("DELETE", "replies");
        // The list under the base's path, whose download still comes from
        // the server's root.
        place.control("POST", "replies",
                      Json{{"method", "GET"}, {"path", "/team/downloads/update.json"}, {"body", list("1.2.0")}});
        // The same updater runs through all rows, so this works only because the variable is read
        // at every check and not once when the updater is built.
        place.env().set("KELVRA_DAVID_URL", QByteArray::fromStdString(place.base() + c.suffix));
        const std::optional<UpdateOffer> o = finish(updater.check());
        ASSERT_TRUE(o);
        EXPECT_EQ(o->url.toStdString(), place.base() + "/downloads/Ombrel-1.2.0.tar.gz");
        // Takes the whole log, not the requests for one path. A count of 1 thus also rules out a
        // first try at a different address.
        const Json log = place.control("GET", "requests");
        ASSERT_EQ(log.size(), 1u);
        EXPECT_EQ(log[0]["path"], c.path);
    }
}

// Relies on nothing listening at this loopback port. The failure has to arrive as UpdateFailure,
// not UpdateError, because no server answered.
TEST_F(UpdateCheck, NoServerIsATransportFailure) {
    place.env().set("KELVRA_DAVID_URL", "http://127.0.0.1:9");
    const std::optional<UpdateFailure> f = failureOf<UpdateFailure>(updater.check());
    ASSERT_TRUE(f);
    EXPECT_EQ(f->kind(), UpdateFailure::Kind::transport);
    EXPECT_FALSE(f->text().isEmpty());
}

// A setting that names no server asks nobody, and that is no answer: the
// check fails with the reason, so the app never says it is up to date.
TEST_F(UpdateCheck, ASettingThatNamesNoServerFailsTheCheck) {
    const std::string port = place.base().substr(place.base().rfind(':'));
    const std::string cases[] = {"ftp://127.0.0.1" + port, "not a url", ""};
    for (const std::string& setting : cases) {
        SCOPED_TRACE(setting);
        // A much newer version is on offer, so an updater that asked after all would return an
        // offer instead of failing.
        script(200, list("9.0.0"));
        place.control("DELETE", "requests");
        place.env().set("KELVRA_DAVID_URL", QByteArray::fromStdString(setting));
        const std::optional<UpdateError> e = failureOf<UpdateError>(updater.check());
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), UpdateError::Kind::noServer);
        // The message has to quote the setting as it was written, including text that is not an
        // address.
        EXPECT_EQ(e->text(), UpdateError::noServer(QString::fromStdString(setting)).text());
        EXPECT_TRUE(place.control("GET", "requests").empty());
    }
}

// Without a marker there is no version to compare with, so check() returns no offer and sends
// nothing. Unlike a bad server setting, this is not an error.
TEST_F(UpdateCheck, ADevelopmentBuildAsksNothing) {
    QFile::remove(place.install() + QStringLiteral("/share/ombrel/ombrel-install.json"));
    script(200, list("9.0.0"));
    EXPECT_EQ(finish(updater.check()), std::nullopt);
    EXPECT_TRUE(place.control("GET", "requests").empty());
}

// Exercises the test server itself, since the other tests rely on what it serves: a plain file
// name directly in the folder is answered, and the rest is 404.
TEST_F(UpdateCheck, TheDownloadsFolderServesPlainNamesOnly) {
    place.publish(QStringLiteral("a.tar.gz"), "abc");
    writeFile(place.path(QStringLiteral("secret")), "secret");
    // The folder, the file in it and the dot file do exist, so their 404 comes from a refusal and
    // not from a missing file.
    QDir().mkpath(place.downloads() + QStringLiteral("/sub"));
    writeFile(place.downloads() + QStringLiteral("/.hidden"), "h");
    writeFile(place.downloads() + QStringLiteral("/sub/b"), "b");
    struct Case {
        std::string target;
        int status;
        std::string body;
    };
    // %2E stands for '.' and %2F for '/', so two of the targets spell "../secret" in escaped form.
    // The last row is the ordinary case of a name that does not exist.
    const Case cases[] = {
        {"/downloads/a.tar.gz", 200, "abc"},
        {"/downloads/", 404, ""},
        {"/downloads/sub", 404, ""},
        {"/downloads/sub/b", 404, ""},
        {"/downloads/../secret", 404, ""},
        {"/downloads/%2E%2E%2Fsecret", 404, ""},
        {"/downloads/..%2Fsecret", 404, ""},
        {"/downloads/.hidden", 404, ""},
        {"/downloads/missing", 404, ""},
    };
    httplib::Client client(place.base());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        const httplib::Result r = client.Get(c.target);
        // A result without a response converts to false, and reading its status would dereference
        // nothing, so the test stops here.
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status);
        // The body is compared for the served file alone; the refusals do not pin what the server
        // writes into a 404.
        if (c.status == 200) {
            EXPECT_EQ(r->body, c.body);
        }
    }
}

// ---- the download

class UpdateDownload : public UpdateCheck {
protected:
    // Publishes the bytes and returns an offer that matches them in name, digest and size. Tests
    // that need a mismatch spoil one field afterwards.
    UpdateOffer offerOf(const QByteArray& data, const QString& version = QStringLiteral("1.0.1")) {
        place.publish(QStringLiteral("Ombrel-") + version + QStringLiteral(".tar.gz"), data);
        return UpdateOffer{version, {},
                           QString::fromStdString(place.base()) + QStringLiteral("/downloads/Ombrel-") + version +
                               QStringLiteral(".tar.gz"),
                           sha256Hex(data), data.size()};
    }
    QStringList updatesFolder() { return everything(updates::updatesFolder()); }
};

TEST_F(UpdateDownload, AMatchingFileReplacesAnEarlierOne) {
    // 204807 bytes is an odd number, so the data cannot be a whole number of even-sized blocks and
    // the last read or write is a partial one.
    const QByteArray data(200 * 1024 + 7, 'u');
    const UpdateOffer offer = offerOf(data);
    const QString destination = updates::archivePath(offer);
    EXPECT_EQ(destination, place.path(QStringLiteral("cache/com.kelvra.Ombrel/Updates/Ombrel-1.0.1.tar.gz")));
    // The earlier file is longer, 307200 bytes against 204807. Writing over it without cutting it
    // would leave its tail behind, and the content check below would fail.
    writeFile(destination, QByteArray(300 * 1024, 'o'));
    EXPECT_EQ(finish(updater.download(offer)), destination);
    EXPECT_EQ(readFile(destination), data);
    // The finished archive is the folder's sole entry, so no partial file is left beside it.
    EXPECT_EQ(updatesFolder(), QStringList{QStringLiteral("Ombrel-1.0.1.tar.gz")});
    const Json log = place.requests("/downloads/Ombrel-1.0.1.tar.gz");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0]["headers"]["user-agent"], "Ombrel/1.0.0 (Linux)");
}

// Whatever goes wrong, the updates folder must end up empty, so a file that failed its checks
// cannot be picked up later.
TEST_F(UpdateDownload, WhatDoesNotMatchTheOfferIsDeleted) {
    const QByteArray data(64 * 1024, 'd');
    struct Case {
        const char* name;
        std::function<void(UpdateOffer&)> change;
        std::optional<int> status;  // a scripted reply instead of the file
        UpdateError expected;
    };
    // The data is 65536 bytes, so the two size rows offer 65535 and 65537. The scripted 500 has a
    // body of exactly the offered size, which shows that the status is reported rather than some
    // difference in the content.
    const std::vector<Case> cases = {
        {"another digest", [](UpdateOffer& o) { o.sha256 = QString(64, u'0'); }, std::nullopt,
         UpdateError::mismatch()},
        {"a longer file than offered", [](UpdateOffer& o) { o.size -= 1; }, std::nullopt, UpdateError::mismatch()},
        {"a shorter file than offered", [](UpdateOffer& o) { o.size += 1; }, std::nullopt, UpdateError::mismatch()},
        {"a server error", [](UpdateOffer&) {}, 500,
         UpdateError::download(QStringLiteral("The server answered 500."))},
        {"not published", [](UpdateOffer& o) { o.url += QStringLiteral(".gone"); }, std::nullopt,
         UpdateError::download(QStringLiteral("The server answered 404."))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh offer per row, so the change of the previous row is gone.
        UpdateOffer offer = offerOf(data);
        c.change(offer);
        // A scripted reply takes the place of the published file, so one left over from another
        // row would hide it.
        place.control("DELETE", "replies");
        if (c.status)
            place.control("POST", "replies",
                          Json{{"method", "GET"},
                               {"path", "/downloads/Ombrel-1.0.1.tar.gz"},
                               {"status", *c.status},
                               {"body", std::string(64 * 1024, 'e')}});
        const std::optional<UpdateError> e = failureOf<UpdateError>(updater.download(offer));
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text(), c.expected.text());
        // everything() also gives an empty list for a folder that does not exist, so it makes no
        // difference whether the folder was created.
        EXPECT_EQ(updatesFolder(), QStringList());
    }
}

TEST_F(UpdateDownload, AFileThatGoesOnPastTheOfferIsCutOff) {
    // 64 MiB served against an offer of 1 MiB: the download stops soon
    // after the offer's size instead of taking it all.
    const QString big = place.downloads() + QStringLiteral("/Ombrel-1.0.1.tar.gz");
    QFile file(big);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    // Growing the file with resize() fills it with zero bytes without the test having to write or
    // hold 64 MiB.
    ASSERT_TRUE(file.resize(64ll * 1024 * 1024));
    file.close();
    const UpdateOffer offer{QStringLiteral("1.0.1"), {},
                            QString::fromStdString(place.base()) + QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz"),
                            QString(64, u'0'), 1024 * 1024};
    const std::optional<UpdateError> e = failureOf<UpdateError>(updater.download(offer));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), UpdateError::Kind::mismatch);
    EXPECT_EQ(updatesFolder(), QStringList());
}

// The peak resident size grows by far less than the file: it goes to disk
// as it comes. (A sanitizer holds freed blocks back, so there only the
// download itself is checked.)
TEST_F(UpdateDownload, ThreeHundredMiBInBoundedMemory) {
    constexpr qint64 kSize = 300ll * 1024 * 1024;
    const QString big = place.downloads() + QStringLiteral("/Ombrel-1.0.1.tar.gz");
    {
        // The block closes the file before its digest is taken and the server reads it.
        QFile file(big);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_TRUE(file.resize(kSize));
    }
    // The digest is computed here, before the peak is reset further down, so the memory that
    // hashing uses does not count towards the download.
    const UpdateOffer offer{QStringLiteral("1.0.1"), {},
                            QString::fromStdString(place.base()) + QStringLiteral("/downloads/Ombrel-1.0.1.tar.gz"),
                            updates::sha256(big), kSize};
    // Reads the peak resident size from the VmHWM line. substr(6) drops the label; stoll skips the
    // blanks and stops at the unit, which is KiB. If the line is missing the result is 0.
    const auto peakKiB = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.rfind("VmHWM:", 0) == 0)
                return std::stoll(line.substr(6));
        return 0ll;
    };
    // On Linux, writing 5 resets the peak to the current resident size; otherwise an earlier,
    // higher peak would hide the growth. The temporary stream closes at the end of the statement,
    // so the reset has happened before the next line reads the value.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long long before = peakKiB();
    const QString destination = finish(updater.download(offer), 300);
    const long long grown = peakKiB() - before;
    EXPECT_EQ(QFileInfo(destination).size(), kSize);
#if !defined(__SANITIZE_ADDRESS__)
    // 64 * 1024 KiB is 64 MiB. Holding the 300 MiB file in memory would exceed that several times
    // over, while ordinary buffers stay well below it.
    EXPECT_LT(grown, 64 * 1024) << "KiB";
#else
    (void)grown;
#endif
}

// ---- staging

class UpdateStage : public ::testing::Test {
protected:
    // The archive as downloaded, and its offer.
    std::pair<QString, UpdateOffer> archive(const std::vector<TarMember>& members,
                                            const QString& version = QStringLiteral("1.0.1")) {
        // The offer is made from the archive's own bytes, so digest and size match and a refusal
        // has to come from the contents. The URL leads nowhere, as staging works from the file on
        // disk.
        const QByteArray data = tarGz(members);
        const QString path = place.path(QStringLiteral("cache/Ombrel-") + version + QStringLiteral(".tar.gz"));
        writeFile(path, data);
        return {path, UpdateOffer{version, {}, QStringLiteral("http://x/y"), sha256Hex(data), data.size()}};
    }
    // Lists the folder that holds the install folder. Staging takes place there too, so comparing
    // this list before and after reveals leftovers.
    QStringList parent() { return everything(place.path(QStringLiteral("apps"))); }
    // Returns the error that stage() threw. If staging succeeds, the failure is recorded and an
    // empty value returned, which then stops the caller at its own assertion.
    std::optional<UpdateError> stageFails(const QString& path, const UpdateOffer& offer) {
        try {
            updates::stage(path, offer, place.install());
        } catch (const UpdateError& e) {
            return e;
        }
        ADD_FAILURE() << "staged";
        return std::nullopt;
    }

    // The server is not started in this fixture; staging needs just the folders and the key.
    UpdatePlace place;
};

TEST_F(UpdateStage, AGoodArchiveIsStagedBesideTheInstallFolder) {
    const QStringList before = parent();
    const auto [path, offer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1"));
    const QString staged = updates::stage(path, offer, place.install());
    // The result lies one level inside a staging folder of its own, so the parent of the returned
    // path is that staging folder.
    const QFileInfo stage(QFileInfo(staged).absolutePath());
    EXPECT_EQ(stage.absolutePath(), place.path(QStringLiteral("apps")));
    EXPECT_EQ(QFileInfo(staged).fileName(), QStringLiteral("Ombrel"));
    // In Qt's flags 0x0700 is read, write and execute for the user, with nothing for group and
    // others. The mask drops the separate owner bits, which repeat the user's rights.
    EXPECT_EQ(stage.permissions() & 0x0fff, QFileDevice::Permissions(0x0700));
    EXPECT_TRUE(QFileInfo(staged + QStringLiteral("/bin/ombrel")).isExecutable());
    EXPECT_TRUE(readFile(staged + QStringLiteral("/share/ombrel/ombrel-install.json")).contains("1.0.1"));
    // The installed tree is untouched; the archive stays where it was.
    EXPECT_TRUE(readFile(place.install() + QStringLiteral("/share/ombrel/ombrel-install.json")).contains("1.0.0"));
    EXPECT_TRUE(QFile::exists(path));
    // The copy of the archive that was checked is not kept.
    EXPECT_FALSE(QFileInfo::exists(stage.filePath() + QStringLiteral("/update.tar.gz")));
    // After a success the staging folder belongs to the caller, so the test removes it. The
    // comparison that follows then shows that staging created nothing else in the parent.
    QDir(stage.filePath()).removeRecursively();
    EXPECT_EQ(parent(), before);
}

// The archive's top folder has the standard name, but the staged one takes the name of the install
// folder passed in, so a user's own name for it survives the update.
TEST_F(UpdateStage, ARenamedInstallFolderKeepsItsName) {
    const QString renamed = place.path(QStringLiteral("apps/My Ombrel"));
    ASSERT_TRUE(QDir().rename(place.install(), renamed));
    const auto [path, offer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1"));
    const QString staged = updates::stage(path, offer, renamed);
    EXPECT_EQ(QFileInfo(staged).fileName(), QStringLiteral("My Ombrel"));
    EXPECT_TRUE(QFileInfo(staged + QStringLiteral("/bin/ombrel")).isFile());
}

// A refusal must clean up after itself and must not touch anything outside. The rows fall into two
// groups: archives that tar cannot or will not unpack, and archives that unpack but do not hold
// the expected app.
TEST_F(UpdateStage, RefusedArchivesLeaveNothingBehind) {
    const QString outside = place.path(QStringLiteral("outside"));
    QDir().mkpath(outside);
    // The file outside has known content, so a write through a link shows even where the list of
    // names stays the same.
    writeFile(outside + QStringLiteral("/victim"), "mine");
    const std::string escape = "../../../outside";
    // Takes the members by value, so the shared good tree stays as it is for the rows after it.
    const auto plus = [](std::vector<TarMember> members, const std::vector<TarMember>& more) {
        members.insert(members.end(), more.begin(), more.end());
        return members;
    };
    // A complete, acceptable tree. Rows built on it differ in one point, so the refusal can be put
    // down to that point.
    const auto tree = treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1");
    struct Case {
        const char* name;
        std::vector<TarMember> members;
        UpdateError::Kind kind;
        QString text;  // the start of the text
    };
    // The character after a name is tar's member type: '0' a regular file, '1' a hard link, '2' a
    // symbolic link. Links carry their target in the fourth field. In the rows that write through
    // a link, the link has to come before the file, as tar unpacks in order.
    const std::vector<Case> cases = {
        {"a member with ..", plus(tree, {{"Ombrel/../../../outside/pwned", '0', "x"}}), UpdateError::Kind::download,
         QStringLiteral("The update did not download. ")},
        {"a link leading out, then a file through it",
         plus(tree, {{"Ombrel/esc", '2', "", escape, 0777}, {"Ombrel/esc/pwned", '0', "x"}}),
         UpdateError::Kind::download, QStringLiteral("The update did not download. ")},
        {"an absolute link, then a file through it",
         plus(tree, {{"Ombrel/esc", '2', "", outside.toStdString(), 0777}, {"Ombrel/esc/pwned", '0', "x"}}),
         UpdateError::Kind::download, QStringLiteral("The update did not download. ")},
        {"a hard link to a file outside",
         plus(tree, {{"Ombrel/hard", '1', "", (outside + QStringLiteral("/victim")).toStdString()}}),
         UpdateError::Kind::download, QStringLiteral("The update did not download. ")},
        {"no Ombrel folder", treeMembers("Other", "com.kelvra.Ombrel", "1.0.1"), UpdateError::Kind::download,
         QStringLiteral("The update did not download. The archive holds no Ombrel folder.")},
        {"Ombrel a link", {{"Ombrel", '2', "", outside.toStdString(), 0777}}, UpdateError::Kind::download,
         QStringLiteral("The update did not download. The archive holds no Ombrel folder.")},
        {"not an archive", {}, UpdateError::Kind::download, QStringLiteral("The update did not download.")},
        {"another app's marker", treeMembers("Ombrel", "org.example.Other", "1.0.1"), UpdateError::Kind::notOurs,
         UpdateError::notOurs(QStringLiteral("another app")).text()},
        {"no marker", treeMembers("Ombrel", std::nullopt, std::nullopt), UpdateError::Kind::notOurs,
         UpdateError::notOurs(QStringLiteral("another app")).text()},
        {"another version", treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.0"), UpdateError::Kind::notOurs,
         UpdateError::notOurs(QStringLiteral("version 1.0.0")).text()},
        {"no version", treeMembers("Ombrel", "com.kelvra.Ombrel", ""), UpdateError::Kind::notOurs,
         UpdateError::notOurs(QStringLiteral("version unknown")).text()},
        {"no program",
         [&] {
             auto m = tree;
             // Counts on the order in which treeMembers() lists its members: index 2 is the
             // program. If that order changes, this row and the next change the wrong member.
             m.erase(m.begin() + 2);
             return m;
         }(),
         UpdateError::Kind::notOurs, UpdateError::notOurs(QStringLiteral("no bin/ombrel")).text()},
        {"a program that does not run",
         [&] {
             auto m = tree;
             // 0644 has no execute bit, so the program is present but cannot be run. It is refused
             // with the same text as a missing one.
             m[2].mode = 0644;
             return m;
         }(),
         UpdateError::Kind::notOurs, UpdateError::notOurs(QStringLiteral("no bin/ombrel")).text()},
    };
    // Taken once, before the first row. Since each row has to leave both folders as they were, the
    // rows cannot influence one another.
    const QStringList before = parent();
    const QStringList outsideBefore = everything(outside);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [path, offer] = archive(c.members);
        // No members stands for a file that is not an archive. The digest and size, 8 bytes, are
        // set to match the new content; without that the file would be refused as a mismatch
        // before tar ever saw it.
        if (c.members.empty()) {
            writeFile(path, "not gzip");
            offer.sha256 = sha256Hex("not gzip");
            offer.size = 8;
        }
        const std::optional<UpdateError> e = stageFails(path, offer);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), c.kind) << e->text().toStdString();
        // Compares the start alone, because the end can be tar's own message.
        EXPECT_TRUE(e->text().startsWith(c.text)) << e->text().toStdString();
        // tar's own words, where tar refused.
        if (c.text == QStringLiteral("The update did not download. ")) {
            // The trailing space in the expected text picks the rows where tar refuses a member.
            // The row that is not an archive has no such space, so its message is not tied to
            // tar's wording.
            EXPECT_TRUE(e->text().contains(QStringLiteral("tar: "))) << e->text().toStdString();
        }
        EXPECT_EQ(parent(), before);
        EXPECT_EQ(everything(outside), outsideBefore);
        // Lists of names cannot show a changed file, so the content is read as well; this is what
        // the hard link row depends on.
        EXPECT_EQ(readFile(outside + QStringLiteral("/victim")), QByteArray("mine"));
    }
}

TEST_F(UpdateStage, AbsoluteNamesStayInsideTheStagingFolder) {
    const QString outside = place.path(QStringLiteral("outside"));
    auto members = treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1");
    // Unlike the members with "..", an absolute name does not make staging fail: its leading slash
    // is dropped and the rest is unpacked below the staging folder.
    members.push_back({(outside + QStringLiteral("/pwned")).toStdString(), '0', "x"});
    const auto [path, offer] = archive(members);
    const QString staged = updates::stage(path, offer, place.install());
    EXPECT_FALSE(QFileInfo::exists(outside + QStringLiteral("/pwned")));
    // The outside path starts with a slash itself, so appending it to "/unpacked" gives the place
    // where the member landed. The unpacking folder is still there after a successful staging.
    EXPECT_TRUE(QFileInfo::exists(QFileInfo(staged).absolutePath() + QStringLiteral("/unpacked") + outside +
                                  QStringLiteral("/pwned")));
}

// stage() checks size and digest again instead of relying on the download having done so, since
// the file lies on disk between the two steps.
TEST_F(UpdateStage, AnArchiveChangedAfterItsDownloadIsRefused) {
    const auto [path, offer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1"));
    const QStringList before = parent();
    // Given another version for its name, so it becomes a second file and does not overwrite the
    // first. Its content is a valid archive in its own right.
    const auto [otherPath, otherOffer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "6.6.6"), QStringLiteral("x"));
    struct Case {
        const char* name;
        QByteArray data;
    };
    // leftJustified with truncation pads or cuts the other archive to exactly the offered size, so
    // that row can be caught by the digest alone. The other two rows already differ in size.
    const Case cases[] = {
        {"other bytes of the same size", readFile(otherPath).leftJustified(offer.size, '\0', true)},
        {"a byte more", readFile(path) + "x"},
        {"empty", QByteArray()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(path, c.data);
        const std::optional<UpdateError> e = stageFails(path, offer);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), UpdateError::Kind::mismatch);
        // The mismatch leaves no staging folder behind either.
        EXPECT_EQ(parent(), before);
    }
    (void)otherOffer;
}

// The same staging through the Updater, which hands back a task that finish() waits for. Both ends
// are covered: the path comes back as the result, and an UpdateError thrown during the work
// reaches the caller unchanged.
TEST_F(UpdateStage, TheUpdaterStagesInThePool) {
    Updater updater;
    const auto [path, offer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "1.0.1"));
    const QString staged = finish(updater.stage(path, offer, place.install()));
    EXPECT_TRUE(QFileInfo(staged + QStringLiteral("/bin/ombrel")).isFile());
    // The marker inside says 2.0.1 while the offer says 2.0.2. Digest and size match, so the
    // refusal comes from comparing the versions.
    auto [bad, badOffer] = archive(treeMembers("Ombrel", "com.kelvra.Ombrel", "2.0.1"), QStringLiteral("2.0.2"));
    const std::optional<UpdateError> e = failureOf<UpdateError>(updater.stage(bad, badOffer, place.install()));
    ASSERT_TRUE(e);
    // carried() is the bare detail without the sentence round it, so this shows that the detail
    // survives the way back to the caller.
    EXPECT_EQ(e->carried(), QStringLiteral("version 2.0.1"));
}

}  // namespace
