/*
 * Packs and unpacks small trees in temporary directories and checks the outcome with unzip and
 * python3's zipfile, so that an error made alike in packing and unpacking still shows.
 * ZipUnzip::Zip and ZipUnzip::Unzip answer true on failure, which is why a success is asserted as
 * false. The fixture writes a fresh source tree before each of its tests, and PythonZip supplies
 * archives with freely chosen entry names. Where a failure is expected, stdout is captured around
 * the call, and the capture has to be ended before the next one starts.
 */
#include "ZipUnzip.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "BaseOsUtils.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using testsupport::MustShell;
using testsupport::Shell;

namespace {

using testsupport::ReadFile;

// Makes missing parent directories and replaces an existing file. The unnamed stream closes at the
// end of its statement, so the data can be read or packed right after.
void WriteFile(const std::string& path, const std::string& data)
{
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
}

// A fixed seed gives the same bytes on each run. Such data hardly compresses, so an entry made of
// it stays about as large in the archive, which the damage test relies on.
std::string RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(gen() & 0xff);
    return s;
}

// Every regular file below root, relative to it, sorted.
std::vector<std::string> TreeFiles(const std::string& root)
{
    std::vector<std::string> out;
    // Iterating over a missing directory would throw, so a tree that was never made counts as one
    // without files.
    if (!fs::exists(root))
        return out;
    // Links are listed as well, whatever they point to, but not descended into. Directories are
    // not listed, so an empty one leaves no trace in the result.
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file() || e.is_symlink())
            out.push_back(e.path().lexically_relative(root).string());
    // Directory iteration has no fixed order, so lists can only be compared once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// Makes an archive with python3's zipfile; entries are (name, data) pairs written as given.
void PythonZip(const std::string& zipPath, const std::vector<std::pair<std::string, std::string>>& entries)
{
    // Names and data go into the script as hex, so quotes, backslashes and newlines cannot break
    // the Python source. The name "d/" becomes bytes.fromhex('642f').decode(). With no entries the
    // script just opens and closes the archive, which leaves a valid empty one.
    std::string script = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w')\n";
    for (const auto& [name, data] : entries) {
        script += "z.writestr(zipfile.ZipInfo(" + std::string("bytes.fromhex('");
        // Taken as unsigned: a negative char would be widened to "ffffff80", of which the
        // three-byte buffer keeps only "ff".
        for (unsigned char c : name) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c);
            script += h;
        }
        script += "').decode()), " + std::string("bytes.fromhex('");
        for (unsigned char c : data) {
            char h[3];
            snprintf(h, sizeof h, "%02x", c);
            script += h;
        }
        script += "'))\n";
    }
    script += "z.close()\n";
    const std::string py = zipPath + ".py";
    WriteFile(py, script);
    MustShell("python3 " + py + " " + zipPath);
    fs::remove(py);
}

class ZipUnzipTest : public testing::Test {
protected:
    void SetUp() override
    {
        // The files cover different cases: short text, no bytes at all, data larger than one
        // block, a compressible run two directories down, and a name for the prefix filter to
        // catch.
        src = tmp.Path() + "/src";
        WriteFile(src + "/a.log", "first log\nline two\n");
        WriteFile(src + "/empty.txt", "");
        WriteFile(src + "/big.bin", RandomBytes(300000, 7));  // several 8192-byte blocks
        WriteFile(src + "/sub/deeper/c.txt", std::string(20000, 'c'));
        WriteFile(src + "/HKCU_registry.ini", "[Software\\Tavoria]\nLogLevel=ERR\n");
    }
    testsupport::TempDir tmp;
    std::string src;
};

TEST_F(ZipUnzipTest, BundleListsAndExtractsByteIdenticalWithUnzip)
{
    // A link in the tree is left out of the bundle.
    WriteFile(tmp.Path() + "/outside/secret", "not for the bundle");
    ASSERT_EQ(symlink((tmp.Path() + "/outside/secret").c_str(), (src + "/link").c_str()), 0);
    const std::string zip = tmp.Path() + "/TavoriaLogs.zip";
    ASSERT_FALSE(ZipUnzip::Zip(zip, src, ""));

    // unzip -Z1 lists one entry name per line.
    std::string listing = MustShell("unzip -Z1 " + zip);
    std::vector<std::string> listed;
    std::istringstream in(listing);
    for (std::string line; std::getline(in, line);)
        listed.push_back(line);
    std::sort(listed.begin(), listed.end());
    // An exact list, so it also shows that directories get no entries of their own. Capitals sort
    // before small letters, which puts the settings file first.
    EXPECT_EQ(listed, (std::vector<std::string>{"HKCU_registry.ini", "a.log", "big.bin", "empty.txt",
                                                "sub/deeper/c.txt"}));
    EXPECT_EQ(Shell("unzip -tq " + zip).status, 0);  // CRCs check out

    const std::string out = tmp.Path() + "/out";
    MustShell("unzip -q " + zip + " -d " + out);
    std::vector<std::string> want = TreeFiles(src);
    // TreeFiles lists the link, but the bundle must not hold it.
    want.erase(std::remove(want.begin(), want.end(), "link"), want.end());
    EXPECT_EQ(TreeFiles(out), want);
    for (const auto& name : want)
        EXPECT_EQ(ReadFile(out + "/" + name), ReadFile(src + "/" + name)) << name;

    // Deflated at the default level: the run of 'c' shrinks.
    std::string verbose = MustShell("unzip -v " + zip);
    // "Defl:N" is how unzip marks an entry deflated at the normal level.
    EXPECT_NE(verbose.find("Defl:N"), std::string::npos) << verbose;

    // The filter leaves out names that begin with it.
    const std::string filtered = tmp.Path() + "/f.zip";
    ASSERT_FALSE(ZipUnzip::Zip(filtered, src, "HKCU"));
    EXPECT_EQ(MustShell("unzip -Z1 " + filtered).find("HKCU"), std::string::npos);
}

TEST_F(ZipUnzipTest, NamedFilesLeadingSlashesMissingNamesAndAppend)
{
    const std::string zip = tmp.Path() + "/n.zip";
    // Leading slashes are dropped from the entry name, and a name with no file behind it is
    // skipped without making the call fail. The entries keep the order of the list.
    ASSERT_FALSE(ZipUnzip::Zip(src, {"//a.log", "missing.txt", "sub/deeper/c.txt"}, zip, false,
                               nullptr, false));
    EXPECT_EQ(MustShell("unzip -Z1 " + zip), "a.log\nsub/deeper/c.txt\n");

    // Append adds to the archive; create replaces it.
    ASSERT_FALSE(ZipUnzip::Zip(src, {"empty.txt"}, zip, true, nullptr, false));
    EXPECT_EQ(MustShell("unzip -Z1 " + zip), "a.log\nsub/deeper/c.txt\nempty.txt\n");
    ASSERT_FALSE(ZipUnzip::Zip(src, {"big.bin"}, zip, false, nullptr, false));
    EXPECT_EQ(MustShell("unzip -Z1 " + zip), "big.bin\n");

    // An empty directory takes the names as they stand.
    ASSERT_FALSE(ZipUnzip::Zip("", {src + "/a.log"}, zip, false, nullptr, false));
    // The full path loses its leading slash here too, hence substr(1).
    EXPECT_EQ(MustShell("unzip -Z1 " + zip), src.substr(1) + "/a.log\n");

    // An archive that cannot be created is a failure.
    EXPECT_TRUE(ZipUnzip::Zip(src, {"a.log"}, tmp.Path() + "/no/such/dir/x.zip", false, nullptr, false));
}

TEST_F(ZipUnzipTest, ArchiveIsNotCreatedThroughALink)
{
    const std::string victim = tmp.Path() + "/victim";
    WriteFile(victim, "keep me");
    const std::string zip = tmp.Path() + "/planted.zip";
    ASSERT_EQ(symlink(victim.c_str(), zip.c_str()), 0);
    // Opening the path in the ordinary way would follow the link and empty the file behind it. The
    // call has to fail instead, and the file has to keep its text.
    EXPECT_TRUE(ZipUnzip::Zip(src, {"a.log"}, zip, false, nullptr, false));
    EXPECT_EQ(ReadFile(victim), "keep me");
}

TEST_F(ZipUnzipTest, UnzipRoundTripAndDirectoryEntries)
{
    const std::string zip = tmp.Path() + "/r.zip";
    ASSERT_FALSE(ZipUnzip::Zip(zip, src, ""));
    const std::string out = tmp.Path() + "/out";
    std::vector<std::string> names;
    ASSERT_FALSE(ZipUnzip::Unzip(zip, out, names));
    // Names are reported in archive order, which need not be sorted.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, TreeFiles(src));
    for (const auto& name : names)
        EXPECT_EQ(ReadFile(out + "/" + name), ReadFile(src + "/" + name)) << name;

    // A directory entry makes the directory and is not named; a file in a new subdirectory
    // makes that subdirectory first; an existing file is overwritten.
    const std::string pz = tmp.Path() + "/p.zip";
    PythonZip(pz, {{"d/", ""}, {"e/f/g.txt", "gee"}, {"a.log", "new"}});
    // Emptied so that the list compared next can only hold names from the second archive.
    names.clear();
    ASSERT_FALSE(ZipUnzip::Unzip(pz, out, names));
    // Left unsorted on purpose: the names have to come in archive order, with "d/" absent.
    EXPECT_EQ(names, (std::vector<std::string>{"e/f/g.txt", "a.log"}));
    EXPECT_TRUE(fs::is_directory(out + "/d"));
    EXPECT_EQ(ReadFile(out + "/e/f/g.txt"), "gee");
    EXPECT_EQ(ReadFile(out + "/a.log"), "new");
}

TEST_F(ZipUnzipTest, EmptyArchiveAndMissingArchive)
{
    const std::string ez = tmp.Path() + "/empty.zip";
    PythonZip(ez, {});
    const std::string out = tmp.Path() + "/out";
    std::vector<std::string> names;
    EXPECT_FALSE(ZipUnzip::Unzip(ez, out, names));
    EXPECT_TRUE(names.empty());
    // Nothing to extract means that not even the target directory is made.
    EXPECT_FALSE(fs::exists(out));

    // An archive written with no names, and one with a comment, are empty archives too.
    const std::string nz = tmp.Path() + "/none-added.zip";
    ASSERT_FALSE(ZipUnzip::Zip(src, {}, nz, false, nullptr, false));
    EXPECT_FALSE(ZipUnzip::Unzip(nz, out, names));
    // A comment lengthens the record at the end of the archive, so the reader has to search for
    // that record instead of expecting it at a fixed distance from the end.
    MustShell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.comment=b'hi'; z.close()\" " + ez);
    EXPECT_FALSE(ZipUnzip::Unzip(ez, out, names));
    EXPECT_TRUE(names.empty());
    EXPECT_FALSE(fs::exists(out));

    testing::internal::CaptureStdout();
    EXPECT_TRUE(ZipUnzip::Unzip(tmp.Path() + "/none.zip", out, names));
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_NE(logged.find("-ERR: ZipUnzip::Unzip failed to open zip file " + tmp.Path() + "/none.zip"),
              std::string::npos)
        << logged;
}

TEST_F(ZipUnzipTest, HostileNamesWriteNothingOutsideTheTarget)
{
    // The target lies two levels down, so that escapes land where the test can look: "../x" would
    // appear in box and "../../x" beside it.
    const std::string target = tmp.Path() + "/box/target";
    fs::create_directories(target);
    struct Case {
        const char* what;
        std::string name;
    } cases[] = {
        {"parent", "../x"},
        {"parent twice", "../../x"},
        {"parent inside", "ok/../../x"},
        {"parent with backslashes", "ok\\..\\..\\x"},
        {"parent directory entry", "../xdir/"},
        {"absolute", tmp.Path() + "/box/abs"},
        {"backslash absolute", "\\x"},
    };
    for (const auto& c : cases) {
        const std::string hz = tmp.Path() + "/hostile.zip";
        // The good entry comes first, so it is already written when the bad one ends the call. It
        // stays on disk and in names, as a refused name does not undo earlier entries.
        PythonZip(hz, {{"fine.txt", "fine"}, {c.name, "evil"}});
        std::vector<std::string> names;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ZipUnzip::Unzip(hz, target, names)) << c.what;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(names, std::vector<std::string>{"fine.txt"}) << c.what;
        // Only the target holds anything below box, and only the good entry.
        EXPECT_EQ(TreeFiles(tmp.Path() + "/box"), std::vector<std::string>{"target/fine.txt"}) << c.what;
        EXPECT_FALSE(fs::exists(tmp.Path() + "/x")) << c.what;
        EXPECT_FALSE(fs::exists(tmp.Path() + "/xdir")) << c.what;
        // Removed so that the next case has to write it again to pass.
        fs::remove(target + "/fine.txt");
    }
}

TEST_F(ZipUnzipTest, LinksInTheTargetAreNotFollowed)
{
    const std::string target = tmp.Path() + "/target";
    const std::string outside = tmp.Path() + "/outside";
    fs::create_directories(target);
    fs::create_directories(outside);
    WriteFile(outside + "/file", "untouched");
    ASSERT_EQ(symlink(outside.c_str(), (target + "/sub").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/file").c_str(), (target + "/f").c_str()), 0);

    // Three ways to reach a link: a file below a linked directory, a directory entry that names
    // the link, and a file entry that names a linked file.
    for (std::string name : {"sub/x", "sub/", "f"}) {
        const std::string hz = tmp.Path() + "/l.zip";
        PythonZip(hz, {{name, "evil"}});
        std::vector<std::string> names;
        testing::internal::CaptureStdout();
        EXPECT_TRUE(ZipUnzip::Unzip(hz, target, names)) << name;
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(TreeFiles(outside), std::vector<std::string>{"file"}) << name;
        EXPECT_EQ(ReadFile(outside + "/file"), "untouched") << name;
    }
}

TEST_F(ZipUnzipTest, TruncatedAndDamagedArchivesFailCleanly)
{
    const std::string zip = tmp.Path() + "/t.zip";
    // big.bin is 300000 bytes that hardly shrink, against a few for a.log, so the middle of the
    // archive falls inside its data.
    ASSERT_FALSE(ZipUnzip::Zip(src, {"a.log", "big.bin"}, zip, false, nullptr, false));
    const std::string whole = ReadFile(zip);
    const std::string out = tmp.Path() + "/out";
    // Cut at many lengths: never a crash, and never reported as a success.
    for (size_t len : {size_t{0}, size_t{1}, size_t{4}, size_t{22}, size_t{30}, size_t{100},
                       whole.size() / 2, whole.size() - 22, whole.size() - 30}) {
        // The lengths run from an empty file to one that lacks only its tail. A ZIP end record
        // without a comment takes 22 bytes, so cutting that many removes the list's anchor while
        // the entry data stays whole.
        WriteFile(tmp.Path() + "/cut.zip", whole.substr(0, len));
        std::vector<std::string> names;
        testing::internal::CaptureStdout();
        // The answer is kept until the capture has ended, so that a failed expectation can print
        // the log and is not swallowed by the capture.
        bool failed = ZipUnzip::Unzip(tmp.Path() + "/cut.zip", out, names);
        std::string logged = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(failed) << len << ": " << logged;
    }
    // A flipped byte in the compressed data of the big entry fails its check.
    std::string damaged = whole;
    // XOR with a value other than zero is sure to change the byte. The directory at the end stays
    // intact, so the archive still opens and the error only shows while extracting.
    damaged[whole.size() / 2] = static_cast<char>(damaged[whole.size() / 2] ^ 0x55);
    WriteFile(tmp.Path() + "/bad.zip", damaged);
    std::vector<std::string> names;
    testing::internal::CaptureStdout();
    bool failed = ZipUnzip::Unzip(tmp.Path() + "/bad.zip", out, names);
    std::string logged = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(failed) << logged;
    EXPECT_NE(logged.find("ZipUnzip::Unzip failed to extract"), std::string::npos) << logged;
}

} // namespace

// An archive that expands beyond the limits is refused, and the files this call made are gone
// again; a file that was there before stays.
TEST(ZipUnzipLimits, ExpandingArchivesAreRefusedAndCleanedUp) {
    testsupport::TempDir t;
    struct Case {
        const char* name;
        const char* entries;  // python list of (name, byte count) for zeros
    };
    // The first size is 67108865 bytes, one more than 64 MiB. The second, 8 MiB, is well below
    // that, but zeros deflate to roughly a thousandth of their size, so the expansion ratio is
    // what gives it away.
    const Case cases[] = {
        {"one entry over the per-entry limit", "[('a.txt', 10), ('big', (64 << 20) + 1)]"},
        {"an entry that expands too far for its size", "[('a.txt', 10), ('p', 8 << 20)]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string zip = t.Path() + "/bomb.zip";
        const std::string out = t.Path() + "/out";
        // Each case starts from a target that holds only the file "kept".
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        std::ofstream(out + "/kept") << "mine";
        testsupport::MustShell("python3 -c \"import zipfile\n"
                               "with zipfile.ZipFile('" + zip + "', 'w', zipfile.ZIP_DEFLATED) as z:\n"
                               "  for n, k in " + c.entries + ": z.writestr(n, bytes(k))\n\"");
        std::vector<std::string> names;
        EXPECT_TRUE(ZipUnzip::Unzip(zip, out, names));
        // a.txt is small and comes first in the archive, so its absence shows that the refusal
        // covers the entries before the offending one too. This differs from a refused name, where
        // earlier files stay.
        EXPECT_FALSE(std::filesystem::exists(out + "/a.txt"));
        EXPECT_FALSE(std::filesystem::exists(out + "/big"));
        EXPECT_TRUE(std::filesystem::exists(out + "/kept"));
    }
}

namespace {

// A log folder of the user's on a machine where anyone may hard-link others' files
// (fs.protected_hardlinks=0): a second name of a root-only file placed there is not packed,
// nor copied, while the folder's own files are. The bundle is read back with python3's zipfile.
TEST_F(ZipUnzipTest, AHardLinkedCopyOfAnotherFileIsNotPacked)
{
    testsupport::TempDir secret;
    const std::string rootOnly = secret.Path() + "/secret.key";
    WriteFile(rootOnly, "root's secret\n");
    ASSERT_EQ(::chmod(rootOnly.c_str(), 0600), 0);
    // A hard link is a regular file with the same owner and mode as the original, so a test for
    // symbolic links does not notice it. The file now has two names, while a.log has one. link()
    // needs both directories on the same file system.
    ASSERT_EQ(::link(rootOnly.c_str(), (src + "/stolen.log").c_str()), 0);

    const std::string zip = tmp.Path() + "/bundle.zip";
    ASSERT_FALSE(ZipUnzip::Zip(zip, src, ""));
    const std::string names =
        MustShell("python3 -c \"import zipfile,sys; print(sorted(zipfile.ZipFile(sys.argv[1]).namelist()))\" " + zip);
    EXPECT_EQ(names.find("stolen.log"), std::string::npos) << names;
    EXPECT_NE(names.find("a.log"), std::string::npos) << names;
    // Searches the contents as well, in case the data was packed under another name.
    EXPECT_EQ(MustShell("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); "
                        "print(any(b'secret' in z.read(n) for n in z.namelist()))\" " + zip),
              "False\n");

    // CopyFile answers true on success, the opposite of Zip and Unzip.
    EXPECT_FALSE(BaseOsUtils::CopyFile(src + "/stolen.log", tmp.Path() + "/copy.log"));
    // An empty destination left behind is accepted; only copied bytes count as a failure.
    EXPECT_FALSE(fs::exists(tmp.Path() + "/copy.log") && fs::file_size(tmp.Path() + "/copy.log") > 0);
    // The counterpart: an ordinary file from the same folder is still copied, so the refusal above
    // does not come from the folder.
    EXPECT_TRUE(BaseOsUtils::CopyFile(src + "/a.log", tmp.Path() + "/a-copy.log"));
}

}  // namespace
