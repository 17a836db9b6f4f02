// The service files: a new process reloads the registry from them, VerifyAllConfig drops what
// no own identity owns, and names from outside never reach a path outside the config folder.

#include "Binary.h"
#include "GatewayServiceFixture.h"
#include "OsUtils.h"

#include <fstream>
#include <sstream>

#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::string kBob = "pc.bob.acme.tv";
const std::string kAmy = "mac.amy.acme.tv";

class GatewayServiceFiles : public GatewayServiceFixture {
protected:
    // What a fresh process finds: it starts with an empty registry, reloads it from the files
    // and reports "name owners... | patterns..." lines.
    static std::string ReloadInNewProcess() {
        int fds[2];
        if (::pipe(fds) != 0)
            return "pipe failed";
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            GatewayService::gGatewayServices.clear();
            GatewayService::ReadAllConfig();
            std::ostringstream os;
            for (const auto& [name, s] : GatewayService::gGatewayServices) {
                os << name;
                for (const SecureName& owner : s.mOwners)
                    os << " " << static_cast<const std::string&>(owner);
                os << " |";
                for (const DomainName& pattern : s.mDomains)
                    os << " " << static_cast<const std::string&>(pattern);
                os << "\n";
            }
            const std::string text = os.str();
            const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
            ::_exit(ok ? 0 : 1);
        }
        ::close(fds[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            return "child failed";
        return text;
    }
    static std::string ReadAll(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static void WriteRecordFile(const std::string& path, const GatewayService& s) {
        Binary block;
        s.Pack(block);
        block.UnPackToFile(path);
    }
};

}  // namespace

TEST_F(GatewayServiceFiles, ANewProcessReloadsTheRegistry) {
    GatewayService::AddService(Service("ssh", 222, kBob, "*.acme.tv"), SecureName(kBob));
    GatewayService::AddService(Service("ssh", 222, kAmy, "alice.acme.tv"), SecureName(kAmy));
    GatewayService::AddService(Service("web", 8080, kBob), SecureName(kBob));
    EXPECT_EQ(ReloadInNewProcess(),
              "ssh mac.amy.acme.tv pc.bob.acme.tv | *.acme.tv alice.acme.tv\n"
              "web pc.bob.acme.tv |\n");
    // Each file is one whole block of format version 11.
    const std::string bytes = ReadAll(FileOf("web"));
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(static_cast<unsigned char>(bytes[0]) | static_cast<unsigned char>(bytes[1]) << 8, bytes.size());
    EXPECT_EQ(bytes.substr(6, 2), std::string("\x0b\x00", 2));
}

TEST_F(GatewayServiceFiles, AWithdrawnServiceStaysGoneAfterReload) {
    GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob));
    GatewayService::AddService(Service("web", 8080, kBob), SecureName(kBob));
    GatewayService::RemoveServiceOwner("ssh", SecureName(kBob));
    GatewayService out;
    GatewayService::RemoveService("web", SecureName(kBob), out);
    EXPECT_EQ(ReloadInNewProcess(), "");
}

TEST_F(GatewayServiceFiles, ReloadSkipsHiddenDamagedAndForeignFiles) {
    GatewayService::AddService(Service("a.b", 222, kBob), SecureName(kBob));
    const std::string folder = GatewayService::ConfigFolder();
    WriteRecordFile(folder + "/.hidden", Service("hidden", 1, kBob));
    std::ofstream(folder + "/damaged") << "not a record";
    WriteRecordFile(folder + "/evil", Service("../x", 1, kBob));  // a name that cannot be stored
    // Two files of one service name: one entry, from the file listed last.
    WriteRecordFile(folder + "/dup1", Service("dup", 1, kBob));
    WriteRecordFile(folder + "/dup2", Service("dup", 2, kAmy));
    ::mkdir((folder + "/sub").c_str(), 0700);
    WriteRecordFile(folder + "/sub/inner", Service("inner", 1, kBob));
    GatewayService::ReadAllConfig();
    EXPECT_EQ(Names(), (std::set<std::string>{"a.b", "dup"}));
    EXPECT_EQ(GatewayService::gGatewayServices["dup"].mMappedTcpPorts, (PortPairList{{2, 2}}));
    EXPECT_TRUE(Exists(folder + "/damaged"));  // left for the next reload
}

TEST_F(GatewayServiceFiles, MissingOrLinkedFolderKeepsTheRegistry) {
    GatewayService::gGatewayServices["kept"] = Service("kept", 1, kBob);
    GatewayService::ReadAllConfig();  // no folder yet
    EXPECT_EQ(Names(), (std::set<std::string>{"kept"}));
    // A folder replaced by a link to a folder of records elsewhere is not followed.
    testsupport::TempDir elsewhere;
    WriteRecordFile(elsewhere.Path() + "/planted", Service("planted", 1, kBob));
    ASSERT_TRUE(OsUtils::CreateDirectory(home.Path() + "/.tavoria/config", ""));
    ASSERT_EQ(::symlink(elsewhere.Path().c_str(), GatewayService::ConfigFolder().c_str()), 0);
    GatewayService::ReadAllConfig();
    EXPECT_EQ(Names(), (std::set<std::string>{"kept"}));
}

TEST_F(GatewayServiceFiles, OlderCacheLocationIsStillRead) {
    const std::string legacy = home.Path() + GatewayService::kLegacyFolder;
    WriteRecordFile(legacy + "/old", Service("old", 7, kBob));
    GatewayService s;
    EXPECT_TRUE(s.ReadConfig("old"));
    EXPECT_EQ(s.mMappedTcpPorts, (PortPairList{{7, 7}}));
    EXPECT_FALSE(GatewayService().ReadConfig("missing"));
    EXPECT_FALSE(GatewayService().ReadConfig(""));
}

TEST_F(GatewayServiceFiles, VerifyDropsServicesNoIdentityOwns) {
    host.identities = {SecureName(kBob)};
    GatewayService::AddService(Service("mine", 1, kBob), SecureName(kBob));
    GatewayService both = Service("both", 2, kAmy);
    both.AddOwner(SecureName(kBob));
    GatewayService::AddService(both, SecureName(kAmy));
    GatewayService::AddService(Service("gone", 3, kAmy), SecureName(kAmy));
    // Nothing dropped: no file is written (a removed file stays removed).
    host.identities.insert(SecureName(kAmy));
    ASSERT_EQ(::unlink(FileOf("mine").c_str()), 0);
    GatewayService::VerifyAllConfig();
    EXPECT_FALSE(Exists(FileOf("mine")));
    EXPECT_EQ(Names().size(), 3u);
    // One dropped: its file goes and every remaining file is written again.
    host.identities.erase(SecureName(kAmy));
    GatewayService::VerifyAllConfig();
    EXPECT_EQ(Names(), (std::set<std::string>{"both", "mine"}));
    EXPECT_FALSE(Exists(FileOf("gone")));
    EXPECT_TRUE(Exists(FileOf("mine")));
    EXPECT_EQ(ReloadInNewProcess(), "both mac.amy.acme.tv pc.bob.acme.tv |\nmine pc.bob.acme.tv |\n");
}

TEST_F(GatewayServiceFiles, NamesFromOutsideStayInsideTheFolder) {
    const std::string config = home.Path() + "/.tavoria/config";
    for (const std::string& name : std::vector<std::string>{"../x", "..", ".", "", "a/b", std::string("x\0y", 3)}) {
        EXPECT_FALSE(GatewayService::AddService(Service(name, 1, kBob), SecureName(kBob))) << name;
        Service(name, 1, kBob).WriteConfig();
    }
    EXPECT_TRUE(Names().empty());
    EXPECT_FALSE(Exists(config + "/x"));
    EXPECT_FALSE(Exists(GatewayService::ConfigFolder() + "/a"));
    // A file outside the folder is neither read nor deleted through such a name.
    WriteRecordFile(config + "/x", Service("x", 1, kBob));
    EXPECT_FALSE(GatewayService().ReadConfig("../x"));
    Service("../x", 1, kBob).ClearConfig();
    EXPECT_TRUE(Exists(config + "/x"));
    // A link planted in the folder under a service's name is not written through.
    GatewayService::AddService(Service("ssh", 222, kBob), SecureName(kBob));
    ASSERT_EQ(::unlink(FileOf("ssh").c_str()), 0);
    ASSERT_EQ(::symlink((config + "/x").c_str(), FileOf("ssh").c_str()), 0);
    const std::string before = ReadAll(config + "/x");
    GatewayService::WriteAllConfig();
    EXPECT_EQ(ReadAll(config + "/x"), before);
}
