// The dictionary library: loading from bytes and files, the stored dictionaries, and the search for the
// dictionary that fits a device among them and in a folder tree.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "core/od/object_dictionary_core.hpp"
#include "core/od/od_library_core.hpp"
#include "od_test_support.hpp"

namespace crv {
namespace {

using test::entryXml;
using test::firmwareFile;
using test::odXml;
using test::ScratchFolder;
using test::subEntryXml;
using test::writeFile;

// Both strings are compared exactly, letter case included: "cvd4-b" and "V2.3.1-BUILD7" are used
// below as misses.
std::string const DEVICE = "CVD4-B";
std::string const FIRMWARE = "v2.3.1-build7";

// A failed result refers to the invalid dictionary, which reports no file name, so it yields an
// empty string here as well. A comparison with an expected path then fails plainly instead of
// reading a name that is not there.
std::string fileNameOf(ResultObjectDictionary const& result) {
    auto const name = result.getResult().getXmlFileName();
    return name.hasError() ? std::string() : name.getResult();
}

// The refused load in between must not take up a slot: the count of 2 and the indexes 0 and 1
// further down hold only if empty data leaves the library untouched.
TEST(OdLibrary, StoresWhatItLoadsAndHandsOutTheStoredDictionaries) {
    OdLibraryCore library(nullptr);
    EXPECT_EQ(library.getObjectDictionary(0).getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(library.getObjectDictionary(0).getError(), "Dictionary doesn't exist");

    auto const none = library.addObjectDictionary({}, "x.xml");
    EXPECT_EQ(none.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(none.getError(), "The data is invalid.");

    auto const named = library.addObjectDictionary(test::bytes(firmwareFile(DEVICE, FIRMWARE)), "named.xml");
    ASSERT_FALSE(named.hasError()) << named.getError();
    EXPECT_EQ(fileNameOf(named), "named.xml");
    // An empty name does not stop the load. The dictionary is stored, and asking for its name
    // gives an error rather than an empty string.
    auto const unnamed = library.addObjectDictionary(test::bytes(firmwareFile(DEVICE, FIRMWARE)), "");
    ASSERT_FALSE(unnamed.hasError());
    EXPECT_EQ(unnamed.getResult().getXmlFileName().getError(), "File name not present.");

    EXPECT_EQ(library.getObjectDictionaryCount(), 2u);
    // Comparing addresses shows two things at once: indexes follow the order of loading, and the
    // result of a load refers to the stored dictionary itself, not to a copy.
    EXPECT_EQ(&library.getObjectDictionary(0).getResult(), &named.getResult());
    EXPECT_EQ(&library.getObjectDictionary(1).getResult(), &unnamed.getResult());
    EXPECT_EQ(library.getObjectDictionary(2).getError(), "Dictionary doesn't exist");
    EXPECT_TRUE(named.getResult().getDeviceHandle().hasError());  // stored dictionaries have no device
}

TEST(OdLibrary, LoadsFilesAndReportsWhyAFileDoesNotLoad) {
    ScratchFolder folder;
    OdLibraryCore library(nullptr);
    writeFile(folder / "drive.xml", firmwareFile(DEVICE, FIRMWARE));
    writeFile(folder / "empty.xml", "");
    // Opening a pipe for reading normally blocks until something opens it for writing, and nothing
    // does so here. A loader that opened it without first looking at the file type would hang the
    // test.
    ASSERT_EQ(mkfifo((folder / "pipe.xml").c_str(), 0600), 0);

    auto const first = library.addObjectDictionaryFromFile(folder / "drive.xml");
    ASSERT_FALSE(first.hasError()) << first.getError();
    EXPECT_EQ(fileNameOf(first), folder / "drive.xml");
    auto const second = library.addObjectDictionaryFromFile(folder / "drive.xml");
    ASSERT_FALSE(second.hasError());
    EXPECT_NE(&first.getResult(), &second.getResult());  // the same file twice: two dictionaries

    // Where the system gives the reason, exCode carries the errno value, for example ENOENT for
    // the missing file and EISDIR when the path is a folder.
    struct Case {
        std::string path;
        CrvErrorCode code;
        uint32_t exCode;
    } const cases[] = {
        {folder / "missing.xml", CrvErrorCode::ResourceNotFound, ENOENT},
        {folder / "empty.xml", CrvErrorCode::GeneralError, 4306},
        {folder.path(), CrvErrorCode::GeneralError, EISDIR},
        {folder / "pipe.xml", CrvErrorCode::InvalidArguments, EINVAL},  // refused, not waited on
    };
    // The cases share one library, so a failed load that stored anything would raise the final
    // count above the 2 left by loading drive.xml twice.
    for (auto const& c : cases) {
        auto const result = library.addObjectDictionaryFromFile(c.path);
        EXPECT_EQ(result.getErrorCode(), c.code) << c.path;
        EXPECT_EQ(result.getExErrorCode(), c.exCode) << c.path;
        EXPECT_EQ(result.getError(), "Failed to load the file \"" + c.path + "\".");
        EXPECT_EQ(&result.getResult(), &ObjectDictionary::invalid());
    }
    // An empty path is turned down with a message of its own, not with the "Failed to load" text
    // around an empty name.
    auto const noPath = library.addObjectDictionaryFromFile("");
    EXPECT_EQ(noPath.getErrorCode(), CrvErrorCode::InvalidArguments);
    EXPECT_EQ(noPath.getError(), "The specified path is invalid.");
    EXPECT_EQ(library.getObjectDictionaryCount(), 2u);
}

TEST(OdLibrary, AStoredDictionaryFitsOnlyByTheExactFirmwareOfTheExactVariant) {
    // This text holds the right firmware, but under a defaultValue without a variant, and gives
    // CVD4-A another value. Matching that ignored the variant, or fell back to the one without a
    // name, would wrongly accept it. One case adds the device's own value and fits; the other uses
    // the text alone and does not.
    std::string const otherVariants = "<defaultValue variant='CVD4-A'>v1</defaultValue><defaultValue>" + FIRMWARE +
                                      "</defaultValue>";
    struct Case {
        char const* what;
        std::string xml;
        bool fits;
    } const cases[] = {
        {"exact", firmwareFile(DEVICE, FIRMWARE), true},
        {"double quotes are no matter once loaded",
         odXml(entryXml("0x100A", "VARIABLE", "VISIBLE_STRING",
                        {subEntryXml("VISIBLE_STRING", otherVariants + "<defaultValue variant=\"" + DEVICE + "\">" +
                                                           FIRMWARE + "</defaultValue>")})),
         true},
        {"other variant only", firmwareFile("CVD4-A", FIRMWARE), false},
        {"variant in other letter case", firmwareFile("cvd4-b", FIRMWARE), false},
        {"firmware with a trailing blank", firmwareFile(DEVICE, FIRMWARE + " "), false},
        {"firmware in other letter case", firmwareFile(DEVICE, "V2.3.1-BUILD7"), false},
        {"the empty variant does not stand for every device",
         odXml(entryXml("0x100A", "VARIABLE", "VISIBLE_STRING", {subEntryXml("VISIBLE_STRING", otherVariants)})), false},
        {"firmware named by another object",
         odXml(entryXml("0x100B", "VARIABLE", "VISIBLE_STRING",
                        {subEntryXml("VISIBLE_STRING",
                                     "<defaultValue variant='" + DEVICE + "'>" + FIRMWARE + "</defaultValue>")})),
         false},
    };
    // Each case gets its own library, since a fitting dictionary left over from an earlier case
    // would answer the search and hide a miss.
    for (auto const& c : cases) {
        OdLibraryCore library(nullptr);
        auto const stored = library.addObjectDictionary(test::bytes(c.xml), "stored.xml");
        ASSERT_FALSE(stored.hasError()) << c.what << ": " << stored.getError();
        // The folder does not exist: a fit can only come from the stored dictionary.
        auto const found = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, "/nonexistent/corvane-od");
        EXPECT_EQ(!found.hasError(), c.fits) << c.what;
        // On a hit the result must be the stored object itself, which the address shows.
        if (c.fits) {
            EXPECT_EQ(&found.getResult(), &stored.getResult()) << c.what;
        }
        // The search adds nothing here, whether it hits or misses, so the count stays at the one
        // dictionary loaded above.
        EXPECT_EQ(library.getObjectDictionaryCount(), 1u) << c.what;
    }
    // The stored dictionary fits the full pair, as the case "exact" shows, so these two misses
    // come from the empty device and the empty firmware alone.
    OdLibraryCore library(nullptr);
    library.addObjectDictionary(test::bytes(firmwareFile(DEVICE, FIRMWARE)), "");
    EXPECT_TRUE(library.findCompatibleObjectDictionary("", FIRMWARE, "/nonexistent").hasError());
    EXPECT_TRUE(library.findCompatibleObjectDictionary(DEVICE, "", "/nonexistent").hasError());
}

// Order of the search in this tree: a.xml in the top folder is passed over for its firmware, then
// folder s is read, where b.xml comes before z.XML, and s/t would come last. The two other fitting
// xml files make a wrong order visible, because each would give a different file name.
TEST(OdLibrary, FolderSearchFindsTheFittingFileBreadthFirstInNameOrder) {
    ScratchFolder folder;
    writeFile(folder / "a.xml", firmwareFile(DEVICE, "v1.0.0"));
    writeFile(folder / "notes.txt", firmwareFile(DEVICE, FIRMWARE));  // not an xml file
    writeFile(folder / "s/t/deep.xml", firmwareFile(DEVICE, FIRMWARE));
    // The extra object 0x2000 marks this file, so the later check can tell by content, not only by
    // name, that it was the one loaded.
    writeFile(folder / "s/z.XML", firmwareFile(DEVICE, FIRMWARE, entryXml("0x2000", "VARIABLE", "UNSIGNED8", {subEntryXml("UNSIGNED8")})));
    writeFile(folder / "s/b.xml", firmwareFile(DEVICE, FIRMWARE));

    OdLibraryCore library(nullptr);
    auto const found = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path());
    ASSERT_FALSE(found.hasError()) << found.getError();
    EXPECT_EQ(fileNameOf(found), folder / "s/b.xml");  // before z.XML of the same folder and before s/t
    // Only the fitting file was stored. The rejected a.xml left no dictionary behind, and the
    // search stopped at the first hit.
    EXPECT_EQ(library.getObjectDictionaryCount(), 1u);

    // The next search for the same device is answered by the stored dictionary.
    auto const again = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path());
    EXPECT_EQ(&again.getResult(), &found.getResult());
    EXPECT_EQ(library.getObjectDictionaryCount(), 1u);

    // A file whose extension is only xml in other letters counts too.
    std::filesystem::remove(folder / "s/b.xml");
    // A new library is needed: the first one still holds the dictionary of s/b.xml in memory and
    // would answer from it although the file is gone.
    OdLibraryCore fresh(nullptr);
    // The folder is given with a slash at its end, yet the reported name must be the plain path,
    // without a doubled slash.
    auto const upper = fresh.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path() + "/");
    ASSERT_FALSE(upper.hasError());
    EXPECT_EQ(fileNameOf(upper), folder / "s/z.XML");
    EXPECT_NE(dynamic_cast<ObjectDictionaryCore&>(upper.getResult()).findEntry(0x2000), nullptr);

    // The dictionary already stored in this library and the files in the folder all name other
    // firmware, so both stages of the search come up empty. The code is ResourceNotFound, which
    // differs from the one given when files could not be read.
    auto const none = fresh.findCompatibleObjectDictionary(DEVICE, "v9", folder.path());
    EXPECT_EQ(none.getErrorCode(), CrvErrorCode::ResourceNotFound);
    EXPECT_EQ(none.getError(), "No files found.");
    EXPECT_EQ(&none.getResult(), &ObjectDictionary::invalid());
}

TEST(OdLibrary, FolderSearchSkipsFilesAlreadyStored) {
    ScratchFolder folder;
    writeFile(folder / "a.xml", firmwareFile(DEVICE, "v1"));
    OdLibraryCore library(nullptr);
    ASSERT_FALSE(library.addObjectDictionaryFromFile(folder / "a.xml").hasError());
    // The file now names the firmware, but it was loaded (without fitting) under exactly this path.
    writeFile(folder / "a.xml", firmwareFile(DEVICE, FIRMWARE));
    // Read again, the file would fit, so this miss shows that a file is skipped by its path and
    // not by its content. A file changed on disk after loading is therefore not picked up by the
    // same library.
    EXPECT_EQ(library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path()).getError(), "No files found.");
    EXPECT_EQ(library.getObjectDictionaryCount(), 1u);
}

// The text test on the raw file decides which files are parsed at all: only a defaultValue start tag with
// variant='<device>' whose text is the firmware passes, wherever it stands after the root tag.
TEST(OdLibrary, FolderSearchPreTestIsNotFooledByDecoys) {
    // The tag text goes into object 0x100A of an otherwise well-formed dictionary, so a miss in
    // these cases comes from the text test and not from a parse error.
    auto const fitting = [](std::string const& tag) {
        return odXml(entryXml("0x100A", "VARIABLE", "VISIBLE_STRING", {subEntryXml("VISIBLE_STRING", tag)}));
    };
    // The text test looks for the device in single quotes. The same value in double quotes is
    // missed in a folder, while a dictionary already loaded fits with either kind, as the test of
    // stored dictionaries shows.
    std::string const quoted = "'" + DEVICE + "'";
    // Two cases show the limits of the text test. A fitting value under 0x2000 counts as found,
    // because a file that passes the test and loads is accepted without asking which object held
    // the value; a stored dictionary with the value under the wrong object does not fit. The last
    // case passes the test but lacks closing tags, so it fails in the parser.
    struct Case {
        char const* what;
        std::string content;
        bool found;
    } const cases[] = {
        {"plain", fitting("<defaultValue variant=" + quoted + ">" + FIRMWARE + "</defaultValue>"), true},
        {"blanks around =", fitting("<defaultValue\tvariant =\n " + quoted + " >" + FIRMWARE + "</defaultValue>"), true},
        {"blanks around the value", fitting("<defaultValue variant=" + quoted + ">\n  " + FIRMWARE + "\n</defaultValue>"),
         true},
        {"double quotes", fitting("<defaultValue variant=\"" + DEVICE + "\">" + FIRMWARE + "</defaultValue>"), false},
        {"name only in a comment", fitting("<!-- <defaultValue variant=" + quoted + "> --><defaultValue>" + FIRMWARE + "</defaultValue>"), false},
        {"name in the element text", fitting("<defaultValue variant='x'>" + quoted + "</defaultValue><name>" + FIRMWARE + "</name>"), false},
        {"longer tag name", fitting("<defaultValues variant=" + quoted + ">" + FIRMWARE + "</defaultValues>"), false},
        {"firmware only as a prefix", fitting("<defaultValue variant=" + quoted + ">" + FIRMWARE + "0</defaultValue>"), false},
        {"decoy first, real one after",
         fitting("<defaultValue variant='other'>" + quoted + "</defaultValue><defaultValue variant=" + quoted + ">" +
                 FIRMWARE + "</defaultValue>"),
         true},
        {"before the root tag",
         "<?xml version=\"1.0\"?>\n<!-- <defaultValue variant=" + quoted + ">" + FIRMWARE + "</defaultValue> -->\n" +
             firmwareFile(DEVICE, "v0").substr(firmwareFile(DEVICE, "v0").find("<objectDictionary")),
         false},
        {"fitting value under another object is loaded all the same",
         odXml(entryXml("0x2000", "VARIABLE", "VISIBLE_STRING",
                        {subEntryXml("VISIBLE_STRING", "<defaultValue variant=" + quoted + ">" + FIRMWARE + "</defaultValue>")})),
         true},
        {"passes the text test but is no valid XML",
         "<objectDictionary><entry><defaultValue variant=" + quoted + ">" + FIRMWARE + "</defaultValue>", false},
    };
    for (auto const& c : cases) {
        ScratchFolder folder;
        // With a single file in the folder and an empty library, the outcome depends on this
        // content alone.
        writeFile(folder / "file.xml", c.content);
        OdLibraryCore library(nullptr);
        auto const found = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path());
        EXPECT_EQ(!found.hasError(), c.found) << c.what << ": " << found.getError();
        // A file that is turned down must leave no dictionary, whether the text test or the parser
        // rejected it.
        EXPECT_EQ(library.getObjectDictionaryCount(), c.found ? 1u : 0u) << c.what;
    }
}

TEST(OdLibrary, FolderSearchGoesOnAfterAFileThatPassesTheTextTestButDoesNotLoad) {
    ScratchFolder folder;
    // This file comes first in name order and passes the text test, but its root tag is never
    // closed, so loading fails. A search that returned that error at once would never reach b.xml.
    writeFile(folder / "a.xml", "<objectDictionary><entry><defaultValue variant='" + DEVICE + "'>" + FIRMWARE +
                                    "</defaultValue></entry>" + std::string(40, ' '));
    writeFile(folder / "b.xml", firmwareFile(DEVICE, FIRMWARE));
    OdLibraryCore library(nullptr);
    auto const found = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path());
    ASSERT_FALSE(found.hasError()) << found.getError();
    EXPECT_EQ(fileNameOf(found), folder.path() + "/b.xml");
}

TEST(OdLibrary, FolderSearchSurvivesLinkLoopsAndDeepTrees) {
    ScratchFolder folder;
    std::string deep = folder.path();
    // Sixty nested folders add 10 * 7 + 50 * 8 = 470 characters to the path, as "/level0" has 7
    // and "/level10" has 8.
    for (int level = 0; level < 60; ++level) deep += "/level" + std::to_string(level);
    writeFile(deep + "/bottom.xml", firmwareFile(DEVICE, FIRMWARE));
    // Links that lead back up the tree, and one that leads nowhere.
    std::filesystem::create_directory_symlink(folder.path(), folder / "level0/up");
    // A relative target is resolved from the folder that holds the link, so this one leads to
    // level0. Following it without remembering visited folders would go round between level0 and
    // level1.
    std::filesystem::create_directory_symlink("..", folder / "level0/level1/parent");
    // The name ends in .xml, so the search has to consider it although there is no file behind it.
    std::filesystem::create_symlink(folder / "missing", folder / "dangling.xml");

    OdLibraryCore library(nullptr);
    auto const found = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, folder.path());
    ASSERT_FALSE(found.hasError()) << found.getError();
    // Only the last 10 characters are compared, the length of "bottom.xml", which leaves open by
    // which path the file was reached. The assertion before this line has to stay: with an empty
    // name, size() - 10 would wrap around and substr would throw.
    EXPECT_EQ(fileNameOf(found).substr(fileNameOf(found).size() - 10), "bottom.xml");

    // Without a hit the search has to walk the whole tree, so it ends only if the loops are cut.
    // The message also shows that a dangling link does not count as an unreadable file.
    auto const none = library.findCompatibleObjectDictionary(DEVICE, "v9", folder.path());
    EXPECT_EQ(none.getError(), "No files found.");
}

// Runs body as an unprivileged user when the test runs as root, since root reads any file. Returns
// body's answer (true for a pass).
template <class Body>
bool asUnprivilegedUser(Body body) {
    // Without root rights the file modes already apply, so body runs in the test process itself.
    if (geteuid() != 0) return body();
    // The body runs in a child so that the test process keeps its root rights. Test failures
    // recorded in the child would not reach the parent, which is why body has to answer with a
    // bool.
    pid_t const child = fork();
    if (child == 0) {
        // The group ids must change first, because a process that has given up user id 0 may no
        // longer change them. Setting the real, effective and saved ids together leaves no way
        // back to root.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(2);
        // _exit ends the child at once, without exit handlers and without going on into the rest
        // of the test, which belongs to the parent.
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child killed by a signal fails the first check; exit codes 1 (body said no) and 2 (rights
    // not dropped) fail the second.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(OdLibrary, FolderSearchTellsWhenOnlyUnreadableFilesWereLeft) {
    ScratchFolder folder;
    writeFile(folder / "a.xml", firmwareFile(DEVICE, "v1"));
    writeFile(folder / "s/b.xml", firmwareFile(DEVICE, FIRMWARE));
    // The other user must be able to enter both folders and read a.xml, so that the mode of
    // s/b.xml is the only obstacle.
    for (auto const& path : {folder.path(), folder / "s"}) chmod(path.c_str(), 0755);
    chmod((folder / "a.xml").c_str(), 0644);
    // Mode 0000 shuts out the owner too, which matters when the test does not run as root and owns
    // the file.
    chmod((folder / "s/b.xml").c_str(), 0000);
    std::string const path = folder.path();
    EXPECT_TRUE(asUnprivilegedUser([&] {
        OdLibraryCore library(nullptr);
        auto const result = library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, path);
        // The checks are joined into one answer because only the exit status comes back from the
        // child. The readable a.xml was rejected for its firmware, so the one unreadable file is
        // what turns "No files found." into this error.
        return result.getErrorCode() == CrvErrorCode::ResourceUnavailable &&
               result.getError() == "No accessible files found." && library.getObjectDictionaryCount() == 0;
    }));
    // With the rights restored, the same search succeeds, which shows that the earlier miss was
    // due to the file mode alone.
    chmod((folder / "s/b.xml").c_str(), 0644);
    OdLibraryCore library(nullptr);
    EXPECT_FALSE(library.findCompatibleObjectDictionary(DEVICE, FIRMWARE, path).hasError());
}

}  // namespace
}  // namespace crv
