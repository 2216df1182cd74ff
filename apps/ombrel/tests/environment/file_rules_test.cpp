// A file row's and a transfer row's rules: whose file it is (an absent or
// empty sharer is nobody's, also while the user's name is unknown), the meta
// and note lines, when a download asks first, who may delete, and a
// transfer's word, progress, error and "Show in Folder".
#include "file_rules.h"
#include "texts.h"

#include <gtest/gtest.h>

#include <optional>

using namespace ombrel;

namespace {

// The fixed "now" handed to fileMeta, in seconds. Ages are counted from it and not from the real
// clock, so the expected texts hold whenever the tests run.
constexpr double kFilesNow = 1'700'000'000;

// Builds a file in which only the sharer, the yours flag and the keep text vary. The other values
// are chosen for their texts: 1536 bytes is 1.5 times 1024 and reads "1.5 KiB", and a creation
// time 7200 seconds before kFilesNow reads "2 h ago". The to list and the note stay absent; a test
// that needs them sets them on the result.
TeamFile fileBy(std::optional<QString> by, std::optional<bool> yours = std::nullopt,
                std::optional<QString> keep = std::nullopt) {
    TeamFile f;
    f.id = s("file-1");
    f.name = s("plan.pdf");
    f.bytes = 1536;
    f.by = std::move(by);
    f.created = kFilesNow - 7200;
    f.keep = std::move(keep);
    f.yours = yours;
    return f;
}

}  // namespace

// Runs one file through the ownership, meta, download and delete rules, because all of them must
// agree on the same answer to whose file it is.
TEST(FileRules, WhoseFileItIsAndWhatTheRowOffers) {
    const struct {
        const char* what;
        std::optional<QString> by;
        std::optional<bool> yours;
        // The user's name. Empty stands for a name that is not known yet.
        const char* me;
        bool mine;
        // Absent and empty are different results here: an absent sharer gives no value, while an
        // empty one gives an empty text.
        std::optional<const char*> from;  // the sharer as shown
    } cases[] = {
        {"yours", s("ann"), true, "local", true, "you"},
        {"yours without a sharer", std::nullopt, true, "local", true, std::nullopt},
        {"by own name, written differently", s(" @Local "), std::nullopt, "local", true, "you"},
        {"by own name, yours false", s("local"), false, "local", true, "you"},
        {"by someone else", s("@ann"), std::nullopt, "local", false, "@ann"},
        {"by someone else, name unknown", s("@ann"), std::nullopt, "", false, "@ann"},
        // An absent or empty sharer is nobody's, above all while the name is
        // unknown: an empty name must not equal an empty `me`.
        {"by absent, me empty", std::nullopt, std::nullopt, "", false, std::nullopt},
        {"by empty, me empty", s(""), std::nullopt, "", false, ""},
        {"by only @ and spaces, me empty", s(" @ "), std::nullopt, "", false, " @ "},
        {"by absent, me set", std::nullopt, std::nullopt, "local", false, std::nullopt},
        {"by empty, me set", s(""), false, "local", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case keeps the file as "first_download", so whether a download asks depends on the
        // ownership alone and can be expected as the opposite of mine.
        const TeamFile f = fileBy(c.by, c.yours, s("first_download"));
        const QString me = s(c.me);
        EXPECT_EQ(fileIsMine(f, me), c.mine);
        const FileMeta meta = fileMeta(f, me, kFilesNow, kUS);
        // The table holds plain C strings, so a present one is turned into a QString first and an
        // absent one stays absent. For " @Local " with the name "local" this compares "you" with
        // "you".
        EXPECT_EQ(meta.from, c.from ? std::optional<QString>(s(*c.from)) : std::nullopt);
        // The colour key is the sharer exactly as it came, not as shown: " @Local " stays " @Local
        // " although the row says "you". An absent sharer gives an empty key.
        EXPECT_EQ(meta.fromColour, c.by.value_or(QString()));
        // Someone else's first-download file asks; one's own goes at once.
        EXPECT_EQ(downloadAsks(f, me), !c.mine);
        // Neither sharer nor manager: the download button only.
        EXPECT_EQ(fileDeletable(f, me, false), c.mine);
        // A manager may delete in each case, also when the file has no sharer.
        EXPECT_TRUE(fileDeletable(f, me, true));
    }
}

// Covers which text wins when a file has both a keep and a to list, and that the names in that
// list are joined as they are, without trimming or a change of case.
TEST(FileRules, TheMetaLineAndTheNote) {
    const struct {
        const char* what;
        std::optional<QString> keep;
        std::optional<QStringList> to;
        // The expected text about who the file is for or how long it stays; empty when there is
        // nothing to say.
        const char* keeping;
    } cases[] = {
        {"nothing", std::nullopt, std::nullopt, ""},
        {"empty to", std::nullopt, QStringList{}, ""},
        {"to two, names unchanged", std::nullopt, QStringList{s("@Ann"), s("bo ")}, "for @Ann, bo "},
        {"first download wins over to", s("first_download"), QStringList{s("ann")}, "goes after the first download"},
        {"first download alone", s("first_download"), std::nullopt, "goes after the first download"},
        // Only the exact text keeps a file that way.
        {"another keep", s("First_Download"), QStringList{s("ann")}, "for ann"},
        {"a keep of days", s("7d"), std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Shared by ann and looked at by local, so the file is someone else's throughout and only
        // the keep text can change whether the download asks.
        TeamFile f = fileBy(s("ann"), std::nullopt, c.keep);
        f.to = c.to;
        const FileMeta meta = fileMeta(f, s("local"), kFilesNow, kUS);
        EXPECT_EQ(meta.keeping, s(c.keeping));
        EXPECT_EQ(meta.size, s("1.5 KiB"));
        EXPECT_EQ(meta.age, s("2 h ago"));
        // An absent keep compares unequal to the text, so it expects no question, and so does
        // "First_Download", which differs only in case.
        EXPECT_EQ(downloadAsks(f, s("local")), c.keep == s("first_download"));
    }

    // An absent note and an empty one must both give an empty line, so a row can test the text
    // alone.
    TeamFile f = fileBy(s("ann"));
    EXPECT_EQ(fileNoteLine(f), s(""));
    f.note = s("");
    EXPECT_EQ(fileNoteLine(f), s(""));
    f.note = s("the March numbers");
    EXPECT_EQ(fileNoteLine(f), s("the March numbers"));
}

// Each state is tried with three kinds. "sync" is no known kind and takes the download's words,
// which shows that the choice is between "upload" and everything else.
TEST(TransferRules, TheWordForEveryStateAndKind) {
    const struct {
        const char* state;
        const char* upload;
        const char* download;
        bool running;
    } cases[] = {
        {"waiting", "Waiting", "Waiting", true},
        {"checking", "Checking", "Checking", true},
        {"sending", "Sharing", "Sharing", true},
        {"receiving", "Downloading", "Downloading", true},
        {"done", "Shared", "Saved to Downloads", false},
        {"failed", "Failed", "Failed", false},
        // Compared exactly: another spelling is a state the app does not
        // know, which reads "Failed" and still counts as running.
        {"Done", "Failed", "Failed", true},
        {"paused", "Failed", "Failed", true},
        {"", "Failed", "Failed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        for (const char* kind : {"upload", "download", "sync"}) {
            const Transfer t{.id = s("t"), .kind = s(kind), .name = s("a.txt"), .state = s(c.state)};
            // Wrapped in QLatin1String so that the characters are compared; == on two C strings
            // would compare their addresses.
            const char* word = QLatin1String(kind) == QLatin1String("upload") ? c.upload : c.download;
            EXPECT_EQ(transferVerb(t), s(word)) << kind;
            EXPECT_EQ(transferRunning(t), c.running) << kind;
        }
    }
}

// Progress stays within 0 and 1 whatever the numbers say, while the amount text gives them as they
// came: 4096 done of 1024 is a full bar next to "4.0 KiB of 1.0 KiB". A size of 0 or below gives 0
// and not a division.
TEST(TransferRules, ProgressAmountErrorAndShowInFolder) {
    const struct {
        const char* what;
        const char* kind;
        const char* state;
        qint64 size;
        qint64 done;
        std::optional<QString> error;
        std::optional<QString> path;
        double progress;
        const char* amount;
        const char* shownError;
        bool inFolder;
    } cases[] = {
        {"half way", "upload", "sending", 4096, 2048, std::nullopt, std::nullopt, 0.5, "2.0 KiB of 4.0 KiB", "", false},
        {"size 0 running: empty bar", "upload", "checking", 0, 0, std::nullopt, std::nullopt, 0, "0 bytes of 0 bytes", "",
         false},
        {"size below 0", "download", "receiving", -5, 10, std::nullopt, std::nullopt, 0, "10 bytes of -5 bytes", "", false},
        {"done above size: full bar", "download", "receiving", 1024, 4096, std::nullopt, std::nullopt, 1,
         "4.0 KiB of 1.0 KiB", "", false},
        {"failed with error", "upload", "failed", 10, 3, s("Storage full"), s("/tmp/a.txt"), 0.3, "3 bytes of 10 bytes",
         "Storage full", false},
        {"failed without error", "download", "failed", 10, 3, std::nullopt, std::nullopt, 0.3, "3 bytes of 10 bytes", "",
         false},
        // An error of a transfer that did not fail is not shown.
        {"error while running", "download", "receiving", 10, 3, s("retrying"), std::nullopt, 0.3, "3 bytes of 10 bytes",
         "", false},
        {"done upload with path", "upload", "done", 10, 10, std::nullopt, s("/tmp/a.txt"), 1, "10 bytes of 10 bytes", "",
         false},
        {"done download with path", "download", "done", 10, 10, std::nullopt, s("/home/x/Downloads/a.txt"), 1,
         "10 bytes of 10 bytes", "", true},
        {"done download without path", "download", "done", 10, 10, std::nullopt, std::nullopt, 1,
         "10 bytes of 10 bytes", "", false},
        {"done download, empty path", "download", "done", 10, 10, std::nullopt, s(""), 1, "10 bytes of 10 bytes", "",
         false},
        {"running download with path", "download", "receiving", 10, 5, std::nullopt, s("/tmp/a.txt"), 0.5,
         "5 bytes of 10 bytes", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Transfer t{.id = s("t"),
                         .kind = s(c.kind),
                         .name = s("a.txt"),
                         .path = c.path,
                         .size = c.size,
                         .done = c.done,
                         .state = s(c.state),
                         .error = c.error};
        // Compared with a small tolerance, since values such as 3 of 10 have no exact binary form.
        EXPECT_DOUBLE_EQ(transferProgress(t), c.progress);
        EXPECT_EQ(transferAmount(t, kUS), s(c.amount));
        EXPECT_EQ(transferError(t), s(c.shownError));
        // True for one combination only: a download that is done and has a path that is not empty.
        EXPECT_EQ(transferShowsInFolder(t), c.inFolder);
    }
}
