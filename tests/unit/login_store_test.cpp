/*
 * Checks how a login ID is cut to length, where it is stored and how it travels to disk and back.
 * The load and save functions take no arguments, so the file tests point HOME at a temporary
 * directory, set the global loginId, make the call and then look at loginId, debugLog and the
 * file. These globals outlive a test, which is why the fixture clears them each time. The tests of
 * paths and files rely on HOME, links, modes and owners and are left out on Windows; those that
 * give files to other users need root.
 */
#include "login_store.h"
#include "session.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <sys/stat.h>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace {

#include "../case_names.h"

using test_support::ModeOf;
using test_support::ReadFile;
using test_support::ScopedEnv;
using test_support::ScopedUmask;
using test_support::TempDir;
using test_support::WriteFile;

struct LineCase {
    const char* name;
    // A std::string, not a C string, so that a case can build its line, as the one with twenty
    // repeated bytes does.
    std::string line;
    std::string id;
};
class LoginIdFromSavedLineTest : public ::testing::TestWithParam<LineCase> {};

// Two rules meet here: one carriage return at the end is dropped, and what remains is cut to
// sixteen bytes without splitting a UTF-8 character. The result can therefore be shorter than
// sixteen bytes even for a long line.
TEST_P(LoginIdFromSavedLineTest, KeepsAtMostSixteenBytesOfWholeCharacters) {
    EXPECT_EQ(LoginIdFromSavedLine(GetParam().line), GetParam().id);
}

// Fifteen letters and a two-byte character make 17 bytes; a plain cut at 16 would keep half the
// character, so 15 bytes remain. With fourteen letters the same character ends exactly at 16 and
// stays, and only the Z goes. Three bytes after fourteen letters, or four after thirteen, also
// make 17 and are dropped whole.
INSTANTIATE_TEST_SUITE_P(
    Lines, LoginIdFromSavedLineTest,
    ::testing::Values(
        LineCase{"Empty", "", ""}, LineCase{"Short", "abc", "abc"},
        LineCase{"Sixteen", "ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
        LineCase{"CarriageReturnDropped", "ABCDEFGHIJKLMNOP\r", "ABCDEFGHIJKLMNOP"},
        LineCase{"OnlyCarriageReturn", "\r", ""},
        LineCase{"ShortWithCarriageReturn", "abc\r", "abc"},
        LineCase{"InnerCarriageReturnKept", "AB\rCD", "AB\rCD"},
        LineCase{"LongerCutToSixteen", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOP"},
        LineCase{"SeventeenWithCarriageReturn", "ABCDEFGHIJKLMNOPQ\r", "ABCDEFGHIJKLMNOP"},
        // A two-byte character would straddle the cut: it goes entirely.
        LineCase{"TwoByteCharacterAtTheCut", "ABCDEFGHIJKLMNO\xC3\xA9", "ABCDEFGHIJKLMNO"},
        LineCase{"TwoByteCharacterEndingAtTheCut", "ABCDEFGHIJKLMN\xC3\xA9Z",
                 "ABCDEFGHIJKLMN\xC3\xA9"},
        LineCase{"ThreeByteCharacterAtTheCut", "ABCDEFGHIJKLMN\xE2\x82\xAC", "ABCDEFGHIJKLMN"},
        LineCase{"FourByteCharacterAtTheCut", "ABCDEFGHIJKLM\xF0\x9F\x98\x80", "ABCDEFGHIJKLM"},
        // Not UTF-8 at all: backing off stops at the start.
        LineCase{"OnlyContinuationBytes", std::string(20, '\x80'), ""}),
    CaseName<LineCase>);

#ifndef _WIN32

struct PathCase {
    const char* name;
    // Unset and empty are different cases: nullopt leads to the current directory ("./"), while an
    // empty value is used as it is and puts the file in the root directory.
    std::optional<std::string> home;
    std::string path;
};
class GetLoginIdPathTest : public ::testing::TestWithParam<PathCase> {};

TEST_P(GetLoginIdPathTest, LivesInTheHomeDirectory) {
    ScopedEnv home("HOME", GetParam().home);
    EXPECT_EQ(GetLoginIdPath(), GetParam().path);
}

INSTANTIATE_TEST_SUITE_P(
    Homes, GetLoginIdPathTest,
    ::testing::Values(PathCase{"Unset", std::nullopt, "./.thistlecove_loginid"},
                      PathCase{"Empty", std::string(), "/.thistlecove_loginid"},
                      PathCase{"Set", std::string("/home/tester"),
                               "/home/tester/.thistlecove_loginid"}),
    CaseName<PathCase>);

// HOME points at a fresh directory; the session starts with no ID and no log.
class LoginFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops the test if there is no temporary directory, before HOME is changed and a test
        // works on a path outside it.
        ASSERT_TRUE(home_.ok());
        home_env_.emplace("HOME", home_.path());
        file_ = home_.path() + "/.thistlecove_loginid";
        std::memset(loginId, 0, sizeof(loginId));
        debugLog.clear();
    }

    // The strict comparison leaves room for the terminating zero, since the tests read loginId as
    // a C string. Clearing the whole array first removes the tail of a longer earlier ID. A failed
    // assertion leaves only this helper, and the calling test goes on.
    static void SetLoginId(const std::string& id) {
        ASSERT_LT(id.size(), sizeof(loginId));
        std::memset(loginId, 0, sizeof(loginId));
        std::memcpy(loginId, id.data(), id.size());
    }

    // Members are destroyed in reverse order, so home_env_ goes before the directory it points to.
    TempDir home_;
    // Optional because the variable can be set only once SetUp knows that the directory exists.
    std::optional<ScopedEnv> home_env_;
    std::string file_;
};

struct LoadCase {
    const char* name;
    std::optional<std::string> file;  // nullopt: no file
    std::string id;
    std::string log;
    // Appended to `file` when the test writes it, not held in the table: the
    // table is built in every process that runs any case.
    size_t fillerSize = 0;
    // The defaults add nothing: std::string(0, 0) is empty, so most rows can leave out both
    // fields.
    char filler = 0;
};
class LoadSavedLoginIdTest : public LoginFileTest,
                             public ::testing::WithParamInterface<LoadCase> {};

// Without a file the ID typed before is not set either, so loginId stays empty from SetUp, and the
// empty log shows that a missing file goes unreported.
TEST_P(LoadSavedLoginIdTest, TakesTheFirstLine) {
    const LoadCase& c = GetParam();
    if (c.file) {
        WriteFile(file_, *c.file + std::string(c.fillerSize, c.filler), 0600);
        // A loaded ID replaces all of a longer one typed before.
        SetLoginId(std::string(40, 'Z'));
    }
    LoadSavedLoginId();
    // Reads up to the first zero byte. If loading copied "abc" without ending it, the Zs set above
    // would follow and the comparison would fail.
    EXPECT_EQ(std::string(loginId), c.id);
    EXPECT_EQ(debugLog, c.log);
}

const std::string kLoaded = "Loaded saved login ID.\n";

// An empty file or an empty first line still counts as loaded, with an empty ID; the second line
// is never used in its place. The filler of the last two cases is 8 << 20 = 8,388,608 bytes. In
// HugeFile it follows the newline and must not matter; in HugeFirstLine there is no newline at
// all, and the first sixteen bytes become the ID.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadSavedLoginIdTest,
    ::testing::Values(
        LoadCase{"Missing", std::nullopt, "", ""}, LoadCase{"Empty", std::string(), "", kLoaded},
        LoadCase{"SixteenNoNewline", std::string("ABCDEFGHIJKLMNOP"), "ABCDEFGHIJKLMNOP", kLoaded},
        LoadCase{"ShortWithNewline", std::string("abc\n"), "abc", kLoaded},
        LoadCase{"ShortCrlf", std::string("abc\r\n"), "abc", kLoaded},
        LoadCase{"TwoLines", std::string("FIRSTFIRSTFIRST1\nSECONDSECONDSEC2\n"),
                 "FIRSTFIRSTFIRST1", kLoaded},
        LoadCase{"EmptyFirstLine", std::string("\nABCDEFGHIJKLMNOP\n"), "", kLoaded},
        LoadCase{"Crlf", std::string("ABCDEFGHIJKLMNOP\r\nnext\r\n"), "ABCDEFGHIJKLMNOP", kLoaded},
        LoadCase{"Longer", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789\n"),
                 "ABCDEFGHIJKLMNOP", kLoaded},
        LoadCase{"LongerThanTheField", std::string(100, 'X'), std::string(16, 'X'), kLoaded},
        LoadCase{"Utf8AtTheCut", std::string("ABCDEFGHIJKLMNO\xC3\xA9\n"), "ABCDEFGHIJKLMNO",
                 kLoaded},
        // Only the first 4 KiB are read, whatever follows.
        LoadCase{"HugeFile", std::string("ABCDEFGHIJKLMNOP\n"), "ABCDEFGHIJKLMNOP", kLoaded,
                 8 << 20, 'X'},
        LoadCase{"HugeFirstLine", std::string(), std::string(16, 'Y'), kLoaded, 8 << 20, 'Y'}),
    CaseName<LoadCase>);

// What an ordinary user can put at the path of a file the elevated client
// reads: nothing of it reaches the field, and start-up neither blocks nor
// runs out of memory.
struct RefusedFileCase {
    const char* name;
    // A plain function pointer: the lambdas in the table capture nothing, so the paths they need
    // are passed in.
    void (*prepare)(const std::string& home, const std::string& file);
};
class RefusedLoginFileTest : public LoginFileTest,
                             public ::testing::WithParamInterface<RefusedFileCase> {};

TEST_P(RefusedLoginFileTest, LoadsNothing) {
    GetParam().prepare(home_.path(), file_);
    // An assertion inside prepare returns only from prepare. Without this check the test would go
    // on with no obstacle in place and pass merely because there is no file to load.
    ASSERT_FALSE(HasFatalFailure());
    LoadSavedLoginId();
    EXPECT_EQ(std::string(loginId), "");
    // A refused file is passed over as quietly as a missing one: no success line and no failure
    // line.
    EXPECT_EQ(debugLog, "");
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RefusedLoginFileTest,
    ::testing::Values(RefusedFileCase{"LinkToAnotherUsersFile",
                                      [](const std::string& home, const std::string& file) {
                                          // Readable by everyone, so the load cannot fail for want
                                          // of permission; what must stop it is the link.
                                          WriteFile(home + "/passwd", "root:x:0:0:root:/root\n",
                                                    0644);
                                          // This overload throws on failure, which gtest reports
                                          // as a failed test, so no assertion is needed around it.
                                          std::filesystem::create_symlink(home + "/passwd", file);
                                      }},
                      RefusedFileCase{"LinkToDevZero",
                                      [](const std::string&, const std::string& file) {
                                          // The device never reaches an end and never yields a
                                          // newline, so reading a line from it would not finish.
                                          std::filesystem::create_symlink("/dev/zero", file);
                                      }},
                      RefusedFileCase{"Fifo",
                                      [](const std::string&, const std::string& file) {
                                          // A plain open for reading waits until someone opens the
                                          // other end, and nobody does so here: a load that opened
                                          // it that way would hang.
                                          ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
                                      }},
                      RefusedFileCase{"Directory",
                                      [](const std::string&, const std::string& file) {
                                          // On Linux a directory can be opened for reading and
                                          // fails only at the read itself, so a successful open
                                          // does not prove that there is a file.
                                          ASSERT_TRUE(std::filesystem::create_directory(file));
                                      }}),
    CaseName<RefusedFileCase>);

using SaveLoginIdTest = LoginFileTest;

TEST_F(SaveLoginIdTest, NeverWritesThroughALink) {
    WriteFile(home_.path() + "/passwd", "root:x:0:0:root:/root\n", 0644);
    std::filesystem::create_symlink(home_.path() + "/passwd", file_);
    SetLoginId("ABCDEFGHIJKLMNOP");
    SaveLoginIdToDisk();
    EXPECT_EQ(debugLog, "Failed to save login ID.\n");
    EXPECT_EQ(ReadFile(home_.path() + "/passwd"), "root:x:0:0:root:/root\n");
    // The link itself must survive: replacing it with a new file would also spare the target, but
    // here the save is expected to refuse. The two entries counted below are passwd and the link.
    EXPECT_TRUE(std::filesystem::is_symlink(file_));
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()),
                            std::filesystem::directory_iterator()),
              2);
}

// Who gets the saved file when root saves it: the owner of the profile
// directory, whoever made the name first. Nobody in particular owns a
// directory that others may write in, so nothing is saved there.
struct OwnerCase {
    const char* name;
    uid_t directoryOwner;
    mode_t directoryMode;
    std::optional<uid_t> previousOwner;  // nullopt: no file before
    bool saved;
    // When nothing is saved, this is the previous owner, as the file made before must stay
    // untouched.
    uid_t fileOwner;  // of the file afterwards
};

class SaveLoginIdOwnerTest : public LoginFileTest,
                             public ::testing::WithParamInterface<OwnerCase> {};

// Each case sets up the directory and perhaps an earlier file, saves as root, then checks log,
// owner and content together. An earlier file by another user must not decide who owns the new
// one; only the directory's owner and mode do.
TEST_P(SaveLoginIdOwnerTest, GivesTheFileOnlyToTheDirectorysOwner) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "needs root to hand files to other users";
    }
    const OwnerCase& c = GetParam();
    ASSERT_EQ(chown(home_.path().c_str(), c.directoryOwner, c.directoryOwner), 0);
    ASSERT_EQ(chmod(home_.path().c_str(), c.directoryMode), 0);
    if (c.previousOwner) {
        // Made first by someone who hopes to read what root writes there.
        WriteFile(file_, "PLANTED", 0644);
        ASSERT_EQ(chown(file_.c_str(), *c.previousOwner, *c.previousOwner), 0);
    }
    SetLoginId("ABCDEFGHIJKLMNOP");
    SaveLoginIdToDisk();
    EXPECT_EQ(debugLog, c.saved ? "Saved login ID.\n" : "Failed to save login ID.\n");
    struct stat info;
    // The file must exist in both outcomes: either the newly saved one or the one planted before,
    // so a refused save may not delete it.
    ASSERT_EQ(stat(file_.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.fileOwner);
    EXPECT_EQ(ReadFile(file_), c.saved ? "ABCDEFGHIJKLMNOP" : "PLANTED");
    if (c.saved) {
        // The directory was given the same number as owner and group above, so the owner's number
        // serves here as the expected group.
        EXPECT_EQ(info.st_gid, static_cast<gid_t>(c.directoryOwner));
        EXPECT_EQ(ModeOf(file_), 0600);
    }
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(home_.path()),
                            std::filesystem::directory_iterator()),
              1);
}

// chown takes bare numbers, so no accounts with these IDs need exist. They only have to differ
// from each other and from root's 0.
constexpr uid_t kUser = 65534;
constexpr uid_t kOtherUser = 4242;

// Mode 0755 lets others read the directory but not write in it, so the save goes ahead. 01777 and
// 0777 let them write, and the save is refused even where root owns the directory: the sticky bit
// limits deleting and renaming, not who may create a name first.
INSTANTIATE_TEST_SUITE_P(
    Owners, SaveLoginIdOwnerTest,
    ::testing::Values(
        OwnerCase{"UsersHomeNewFile", kUser, 0700, std::nullopt, true, kUser},
        OwnerCase{"UsersHomeUsersFile", kUser, 0755, kUser, true, kUser},
        OwnerCase{"UsersHomeFileMadeByAnotherUser", kUser, 0700, kOtherUser, true, kUser},
        OwnerCase{"RootsHomeFileMadeByAnotherUser", 0, 0700, kUser, true, 0},
        // HOME unset in /tmp, say: the name was claimed there first.
        OwnerCase{"StickySharedDirectory", 0, 01777, kUser, false, kUser},
        OwnerCase{"WorldWritableDirectory", kUser, 0777, kOtherUser, false, kOtherUser}),
    CaseName<OwnerCase>);

TEST_F(SaveLoginIdTest, WritesExactlyTheIdForTheOwnerOnly) {
    // With a umask of 0 the system takes no permission bits away, so 0600 has to come from the
    // saving code. Under a stricter umask a careless mode could pass unnoticed.
    ScopedUmask permissive(0);
    SetLoginId("ABCDEFGHIJKLMNOP");
    SaveLoginIdToDisk();
    // ReadFile returns an optional, and nullopt equals no string, so a missing file fails here
    // too. The exact match also rules out a newline at the end.
    EXPECT_EQ(ReadFile(file_), "ABCDEFGHIJKLMNOP");
    EXPECT_EQ(ModeOf(file_), 0600);
    EXPECT_EQ(debugLog, "Saved login ID.\n");
}

// Three bytes written over the old text without shortening the file would leave the rest of it
// behind the new ID.
TEST_F(SaveLoginIdTest, ReplacesALongerFile) {
    WriteFile(file_, "OLDOLDOLDOLDOLDOLDOLDOLD\nsecond line\n", 0600);
    SetLoginId("abc");
    SaveLoginIdToDisk();
    EXPECT_EQ(ReadFile(file_), "abc");
}

TEST_F(SaveLoginIdTest, SavedIdLoadsBack) {
    // Written as two literals because a hex escape takes in every hex digit that follows:
    // "\x84BCDEF" would be read as a single, far too large escape. Two bytes and fourteen letters
    // make the sixteen, so the ID must come back uncut.
    const std::string id =
        "\xC3\x84"
        "BCDEFGHIJKLMNO";  // sixteen bytes
    SetLoginId(id);
    SaveLoginIdToDisk();
    // Without this the ID set above would still be in place, and the comparison would hold even if
    // loading did nothing.
    std::memset(loginId, 0, sizeof(loginId));
    LoadSavedLoginId();
    EXPECT_EQ(std::string(loginId), id);
    EXPECT_EQ(debugLog, "Saved login ID.\nLoaded saved login ID.\n");
}

struct SaveFailureCase {
    const char* name;
    void (*prepare)(const std::string& home);
};
class SaveLoginIdFailureTest : public LoginFileTest,
                               public ::testing::WithParamInterface<SaveFailureCase> {};

TEST_P(SaveLoginIdFailureTest, ReportsFailureOnly) {
    GetParam().prepare(home_.path());
    // A failed assertion or a skip inside prepare leaves only that function, so the test must ask
    // for it and stop by itself.
    if (IsSkipped() || HasFatalFailure()) {
        return;
    }
    SetLoginId("ABCDEFGHIJKLMNOP");
    SaveLoginIdToDisk();
    // Compares the whole log, so a success line beside the failure would be noticed as well.
    EXPECT_EQ(debugLog, "Failed to save login ID.\n");
}

INSTANTIATE_TEST_SUITE_P(
    Obstacles, SaveLoginIdFailureTest,
    ::testing::Values(SaveFailureCase{"MissingDirectory",
                                      // HOME is put back by the fixture.
                                      [](const std::string& home) {
                                          // The subdirectory is never created, so there is no
                                          // place to put the file, and saving must not count on
                                          // making one.
                                          setenv("HOME", (home + "/missing").c_str(), 1);
                                      }},
                      SaveFailureCase{"PathIsADirectory",
                                      [](const std::string& home) {
                                          ASSERT_TRUE(std::filesystem::create_directory(
                                              home + "/.thistlecove_loginid"));
                                      }},
                      // A link to a device is refused before anything is written.
                      SaveFailureCase{"LinkToDeviceFull",
                                      [](const std::string& home) {
                                          std::filesystem::create_symlink(
                                              "/dev/full", home + "/.thistlecove_loginid");
                                      }}),
    CaseName<SaveFailureCase>);

#endif  // _WIN32

}  // namespace
