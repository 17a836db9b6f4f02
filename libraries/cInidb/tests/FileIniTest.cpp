/*
 * Runs FileIni against real files in a temporary directory and compares the bytes it leaves on
 * disk. The layout tests write a text, load it and either save it again or query a section, which
 * pins down wrapping, blank handling and element order. The save tests look at owner, mode,
 * temporary name and symbolic links. The lock tests pass true as the constructor's second
 * argument, the others false, and read the ".lck" file beside the INI file to see who holds it.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <atomic>
#include <thread>
#include <sys/wait.h>

#include "FileIni.h"
#include "TestSupport.h"

namespace {

// Reads in binary mode so that CR and LF reach the comparison unchanged. A file that can't be
// opened gives an empty string, the same as an empty file.
std::string Slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The unnamed stream is destroyed at the end of the statement, so the text is flushed and the file
// closed before the caller's next line opens it. An existing file is truncated.
void Spit(const std::string& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Loads a file, saves it, and returns what was written.
std::string RoundTrip(const std::string& dir, const std::string& text) {
    std::string p = dir + "/t.ini";
    Spit(p, text);
    FileIni f(p.c_str(), false);
    f.Load();
    f.Save();
    return Slurp(p);
}

std::string Repeat(char c, size_t n) { return std::string(n, c); }

// One row of the layout table: input is the file before loading, expected is the whole file after
// saving, including the empty line that closes a section.
struct LayoutCase {
    const char* name;
    std::string input;
    std::string expected;
};

}  // namespace

TEST(FileIniLayout, LoadSaveTable) {
    // The lengths sit on the edges of the 70-character limit: 70 just fits, 71 leaves one
    // character over, and 141 = 70 + 70 + 1 leaves one over after two full pieces.
    const std::string s70 = Repeat('a', 70), s71 = Repeat('b', 71), s141 = Repeat('c', 141);
    const LayoutCase cases[] = {
        {"plain section", "[S]\nk=v\n", "[S]\nk=v\n\n"},
        {"70 chars stay on one line", "[S]\n" + s70 + "\n", "[S]\n" + s70 + "\n\n"},
        // 71 characters: 70, a backslash and a line feed, then the last character.
        {"71 chars wrap once", "[S]\n" + s71 + "\n", "[S]\n" + Repeat('b', 70) + "\\\nb\n\n"},
        {"141 chars wrap twice", "[S]\n" + s141 + "\n",
         "[S]\n" + Repeat('c', 70) + "\\\n" + Repeat('c', 70) + "\\\nc\n\n"},
        {"long comment not wrapped", "[S]\nk=v\n#" + s141 + "\n", "[S]\nk=v\n#" + s141 + "\n\n"},
        // Leading blanks go, a leading tab stays, blanks around '=' belong to name and value.
        {"blanks and tabs", "[S]\n   k = v \n\tt=1\n", "[S]\nk = v \n\tt=1\n\n"},
        {"header with trailing text", "[S] junk\nk=v\n", "[S]\nk=v\n\n"},
        {"header without bracket", "[Open\nk=v\n", "[Open]\nk=v\n\n"},
        {"CR-LF becomes LF", "[S]\r\nk=v\r\n\r\n", "[S]\nk=v\n\n"},
        {"empty lines dropped", "\n\n[S]\n\n\nk=v\n\n[T]\n\nx=y\n", "[S]\nk=v\n\n[T]\nx=y\n\n"},
        {"no header gives empty file", "k=v\nx=y\n", ""},
        // A comment under a header moves above it on save, and stays there.
        {"comment under header moves up", "[S]\n#c\nk=v\n", "#c\n[S]\nk=v\n\n"},
        {"comment above header stays with previous section", "[A]\na=1\n#about B\n[B]\nb=2\n",
         "[A]\na=1\n#about B\n\n[B]\nb=2\n\n"},
        {"data before first header joins first section", "x=1\n[A]\na=1\n", "[A]\nx=1\na=1\n\n"},
        {"duplicate headers kept apart", "[A]\na=1\n[A]\na=2\n", "[A]\na=1\n\n[A]\na=2\n\n"},
    };
    // The rows share one directory and one file name; RoundTrip overwrites the file at the start,
    // so no row sees the text of the one before.
    testsupport::TempDir dir;
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, RoundTrip(dir.Path(), c.input)) << c.name;
}

TEST(FileIniLayout, WrappedValuesReadBackWhole) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/w.ini";
    // A value whose 71st character is a backslash survives a save and a reload.
    std::string tricky = Repeat('x', 68) + "\\" + Repeat('y', 30);
    // With "k=" in front the line has 141 characters and wraps twice. In the other value, "t=" and
    // 68 x fill the first 70, so the value's own backslash lands at index 70, exactly where a wrap
    // marker would stand.
    std::string value141 = Repeat('v', 139);
    {
        // The inner scope ends this object before the loop opens the same file, so the values
        // checked below come from disk and not from memory.
        FileIni f(p.c_str(), false);
        f.GetSection("S", true)->SetLineData("k", {value141});
        f.GetSection("S", true)->SetLineData("t", {tricky});
        f.Save();
    }
    // The first pass reads what SetLineData and Save produced, the second reads what a load
    // followed by a save produced. A wrap that gained or lost a character on the way would show up
    // in the second pass.
    for (int pass = 0; pass < 2; ++pass) {
        FileIni f(p.c_str(), false);
        f.Load();
        std::vector<std::string> v;
        ASSERT_TRUE(f.GetSection("S", false)->GetLineData("k", v));
        EXPECT_EQ(value141, v.at(0));
        ASSERT_TRUE(f.GetSection("S", false)->GetLineData("t", v));
        EXPECT_EQ(tricky, v.at(0));
        f.Save();
    }
}

TEST(FileIniLayout, HandWrittenContinuationDropsTail) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/h.ini";
    // Backslash at index 70 with text behind it: the tail is dropped, the next line appended.
    Spit(p, "[S]\n" + Repeat('a', 70) + "\\tail\n  next\n");
    FileIni f(p.c_str(), false);
    f.Load();
    std::vector<std::string> e = f.GetSection("S", false)->GetElements();
    ASSERT_EQ(1u, e.size());
    // The two blanks before "next" survive: leading blanks are dropped at the start of a logical
    // line, not at the start of a continuation.
    EXPECT_EQ(Repeat('a', 70) + "  next", e[0]);
}

// Shows how a line splits into name and value: the first '=' divides it, so "k=a=b" has the value
// "a=b", and a line without '=' serves as both name and value. A comment line is listed as an
// element too, with its '#' kept in the name.
TEST(FileIniLayout, ElementsAndLinesWithoutEquals) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/e.ini";
    Spit(p, "[S]\nplain\nk=a=b\nk=2\n#note=x\n");
    FileIni f(p.c_str(), false);
    f.Load();
    SectionIni* s = f.GetSection("S", false);
    ASSERT_NE(nullptr, s);
    std::vector<std::string> v;
    EXPECT_TRUE(s->GetLineData("plain", v));
    EXPECT_EQ(std::vector<std::string>{"plain"}, v);
    EXPECT_TRUE(s->GetLineData("k", v));
    // v still held "plain" from the call before, so this also shows that GetLineData replaces the
    // list instead of appending to it.
    EXPECT_EQ((std::vector<std::string>{"a=b", "2"}), v);
    EXPECT_EQ((std::vector<std::string>{"plain", "k", "k", "#note"}), s->GetElements());
    // Setting removes the old line and appends the new one, which moves "plain" from first to last
    // place.
    s->SetLineData("plain", {"z"});
    EXPECT_EQ((std::vector<std::string>{"k", "k", "#note", "plain"}), s->GetElements());
    // An empty list removes both "k" lines and adds nothing, so the name is no longer found.
    s->SetLineData("k", {});
    EXPECT_FALSE(s->GetLineData("k", v));
    EXPECT_EQ(nullptr, f.GetSection("missing", false));
}

// Needs the right to give a folder to user 0 and group 4321; without it the chown assertion ends
// the test. The chown has to come after the constructor, which creates the folder, and before
// Save, whose new file is expected to carry the folder's group.
TEST(FileIniSave, TemporaryFileAndModes) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/sub/dir/m.ini";  // the constructor makes the directories
    FileIni f(p.c_str(), false);
    // The folder belongs to the user's group: the file is readable through it, not by others.
    ASSERT_EQ(0, chown((dir.Path() + "/sub/dir").c_str(), 0, 4321));
    f.GetSection("S", true)->SetLineData("k", {"v"});
    f.Save();
    struct stat st {};
    ASSERT_EQ(0, stat(p.c_str(), &st));
    // The mask 07777 keeps the set-user, set-group and sticky bits as well, so equality with 0640
    // also proves that none of them is set.
    EXPECT_EQ(0640u, st.st_mode & 07777);
    EXPECT_EQ(0u, st.st_uid);
    EXPECT_EQ(4321u, st.st_gid);
    EXPECT_FALSE(std::filesystem::exists(p + ".tmp"));
}

TEST(FileIniSave, PlantedLinksAreNotFollowed) {
    testsupport::TempDir dir;
    std::string victim = dir.Path() + "/victim";
    Spit(victim, "[Secret]\npw=1\n");
    std::string p = dir.Path() + "/l.ini";
    // A link at the file's own name is not read through, and a link at the temporary name is
    // not written through.
    std::filesystem::create_symlink(victim, p);
    std::filesystem::create_symlink(victim, p + ".tmp");
    FileIni f(p.c_str(), false);
    f.Load();
    std::vector<std::string> names;
    f.GetSections(names);
    // The link's target holds the section "Secret"; an empty list means that nothing of it was
    // loaded.
    EXPECT_TRUE(names.empty());
    f.GetSection("S", true)->SetLineData("k", {"v"});
    f.Save();
    EXPECT_EQ("[Secret]\npw=1\n", Slurp(victim));
    EXPECT_EQ("[S]\nk=v\n\n", Slurp(p));
    // Slurp follows links, so the text check above can't tell a link from a plain file. This line
    // shows that the save replaced the link itself.
    EXPECT_FALSE(std::filesystem::is_symlink(p));
}

TEST(FileIniLock, TakesFreeDeadAndOwnLocks) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/k.ini";
    std::string me = std::to_string(getpid());
    // The states in turn: no lock file, a released lock, a process id expected not to be running,
    // an empty record, and a running process whose name differs from the recorded one.
    const char* states[] = {nullptr, "0\n", "999999 ghost\n", "", "1 someone-else-entirely\n"};
    for (const char* s : states) {
        if (s)
            Spit(p + ".lck", s);
        else
            std::filesystem::remove(p + ".lck");
        FileIni f(p.c_str(), true);
        EXPECT_TRUE(f.HasLock());
        std::string rec = Slurp(p + ".lck");
        // rfind with start 0 matches only at the beginning, which makes it a prefix test. The
        // blank after the process id keeps 12 from matching a record that starts with 123.
        EXPECT_EQ(0u, rec.rfind(me + " ", 0)) << (s ? s : "absent") << " -> " << rec;
        f.ReleaseLock();
        // Releasing keeps the lock file and writes "0" into it, so a free lock is recognised by
        // its content and not by its absence.
        EXPECT_EQ("0\n", Slurp(p + ".lck"));
        EXPECT_FALSE(f.HasLock());
    }
}

TEST(FileIniLock, WaitsForLiveHolderOfRecordedName) {
    testsupport::TempDir dir;
    std::string p = dir.Path() + "/live.ini";
    std::string lock = p + ".lck";
    // A child of this same program holds the lock; it is waited for until it releases.
    int toChild[2], fromChild[2];
    // The two pipes fix the order of events: the child reports that it holds the lock, and later
    // waits for a byte before it releases. Without the first one the thread could take the lock
    // before the child does.
    ASSERT_EQ(0, pipe(toChild));
    ASSERT_EQ(0, pipe(fromChild));
    pid_t pid = fork();
    if (pid == 0) {
        FileIni f(p.c_str(), true);
        char c = 'x';
        if (write(fromChild[1], &c, 1) != 1)
            _exit(2);
        if (read(toChild[0], &c, 1) != 1)
            _exit(3);
        // The release must be explicit, because _exit runs no destructors. Leaving through _exit
        // also keeps the child from destroying its copy of dir and from running on into the
        // remaining tests.
        f.ReleaseLock();
        _exit(0);
    }
    char c;
    ASSERT_EQ(1, read(fromChild[0], &c, 1));
    std::atomic<bool> got{false};
    std::thread t([&] {
        FileIni f(p.c_str(), true);
        got = true;
        f.ReleaseLock();
    });
    // Gives the thread 300 ms in which a lock that failed to hold it back would set got.
    usleep(300 * 1000);
    EXPECT_FALSE(got.load());
    ASSERT_EQ(1, write(toChild[1], "g", 1));
    t.join();
    EXPECT_TRUE(got.load());
    int st = 0;
    waitpid(pid, &st, 0);
    // Exit codes 2 and 3 tell a failed pipe write from a failed pipe read in the child.
    EXPECT_EQ(0, WEXITSTATUS(st));
    EXPECT_EQ("0\n", Slurp(lock));
}
