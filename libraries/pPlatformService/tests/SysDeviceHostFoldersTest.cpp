// A device host's installation folders (the key store and the trust file's folder) are its own,
// made inside its own mount namespace, whatever the machine holds there: the machine's folders
// absent, present with other contents, or removed while the device host runs. The "machine" is
// itself a mount namespace of the test whose /etc and /var/lib are overlays kept in the test's
// folder, so the real machine's folders are never read or written.
//
//   machine (its own /etc, /var/lib)  --unshare-->  device host (MountInstallationFolders)

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "EnrolledDevice.h"
#include "TestSupport.h"
#include "tav_config.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const fs::path kKeys = TAV_KEYSTORE_DIR;
const fs::path kTrust = TAV_TRUST_FILE;

void Write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// Every file below folder with its contents ("" for a missing folder).
std::string Listing(const fs::path& folder) {
    std::map<std::string, std::string> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        files[it->path().string()] = it->is_regular_file() ? ReadFile(it->path().string()) : "(folder)";
    if (ec && ec != std::errc::no_such_file_or_directory) files[folder.string()] = "error " + ec.message();
    std::string out;
    for (const auto& [path, text] : files) out += path + ": " + text + "\n";
    return out;
}

// This process's own /etc and /var/lib: overlays with their changes kept in dir.
bool MakeMachine(const std::string& dir) {
    int n = 0;
    for (const char* base : {"/etc", "/var/lib"}) {
        const std::string layer = dir + "/machine" + std::to_string(n++);
        fs::create_directories(layer + "/upper");
        fs::create_directories(layer + "/work");
        const std::string options = std::string("lowerdir=") + base + ",upperdir=" + layer + "/upper,workdir=" + layer + "/work";
        if (::mount("overlay", base, "overlay", 0, options.c_str()) != 0) return false;
    }
    return true;
}

enum class Machine { Absent, OtherContents, RemovedWhileRunning };

// On the "machine": runs a device host beside it and checks what each one sees; 0 when all held.
int RunCase(Machine machine, const std::string& netns, const std::string& dir) {
    if (!MakeMachine(dir)) {
        std::fprintf(stderr, "no overlay for the machine's folders\n");
        return 2;
    }
    std::error_code ec;
    fs::remove_all(kTrust.parent_path(), ec);
    fs::remove_all(kKeys, ec);
    if (machine != Machine::Absent) {
        Write(kTrust, "the machine's own roots\n");
        Write(kTrust.parent_path() / "other-file", "the machine's other file\n");
        Write(kKeys / "data-key", "the machine's data key\n");
    }
    const std::string before = Listing(kTrust.parent_path()) + Listing(kKeys);

    int ready[2], go[2];
    SIDE_CHECK(::pipe(ready) == 0 && ::pipe(go) == 0);
    const pid_t device = ::fork();
    if (device == 0) {
        ::close(ready[0]);
        ::close(go[1]);
        const auto check = [] {
            return Listing(kTrust.parent_path()) == kTrust.string() + ": the device's roots\n\n" &&
                   Listing(kKeys) == (kKeys / "key").string() + ": the device's key\n\n";
        };
        std::string error;
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0 ||
            !testbeddevice::MountInstallationFolders(netns, dir + "/install", error)) {
            std::fprintf(stderr, "device host: %s\n", error.c_str());
            ::_exit(1);
        }
        Write(kTrust, "the device's roots\n");
        Write(kKeys / "key", "the device's key\n");
        const bool first = check();
        if (!first) std::fprintf(stderr, "device host sees:\n%s%s", Listing(kTrust.parent_path()).c_str(), Listing(kKeys).c_str());
        char c = 1;
        if (::write(ready[1], &c, 1) != 1 || ::read(go[0], &c, 1) != 1) ::_exit(1);
        const bool second = check();
        if (!second) std::fprintf(stderr, "device host later sees:\n%s%s", Listing(kTrust.parent_path()).c_str(), Listing(kKeys).c_str());
        ::_exit(first && second ? 0 : 1);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char c = 0;
    SIDE_CHECK(::read(ready[0], &c, 1) == 1);
    if (machine == Machine::RemovedWhileRunning) {
        fs::remove_all(kTrust.parent_path(), ec);
        fs::remove_all(kKeys.parent_path(), ec);
    }
    SIDE_CHECK(::write(go[1], &c, 1) == 1);
    int status = 0;
    SIDE_CHECK(::waitpid(device, &status, 0) == device);
    SIDE_CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The machine's folders are as it left them.
    const std::string after = Listing(kTrust.parent_path()) + Listing(kKeys);
    SIDE_CHECK(after == (machine == Machine::RemovedWhileRunning ? "" : before));
    return 0;
}

}  // namespace

TEST(SysDeviceHost, SeesOnlyItsOwnInstallationFoldersWhateverTheMachineHolds) {
    if (!testsupport::CanUseNamespaces()) GTEST_SKIP() << "needs root and namespaces";
    const struct Case {
        const char* name;
        Machine machine;
    } cases[] = {
        {"machine's folders absent", Machine::Absent},
        {"machine's folders with other contents", Machine::OtherContents},
        {"machine's folders removed while the device host runs", Machine::RemovedWhileRunning},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        testsupport::NetNs ns;
        const int r = ns.ForkIn([&] { return RunCase(c.machine, ns.Name(), dir.Path()); });
        if (r == 2) GTEST_SKIP() << "no overlay for the machine's folders here";
        EXPECT_EQ(r, 0);
    }
}
