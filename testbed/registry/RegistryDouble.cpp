/*
 * Runs a test server as a child process and talks to it through files in a temporary state folder:
 * the constructor waits for a ready file, SetControl replaces the control file, and Count and
 * Requests read what the server wrote. RegistryWorld builds the surroundings first, with the PKI
 * made before the server that needs it. MapHosts directs a namespace to the server by a hosts
 * file, while PointAtRegistryDouble directs the current process by its settings and CA file.
 */
#include "RegistryDouble.h"

#include "BaseOsUtils.h"
#include "HttpClient.h"
#include "TopLevelNamesSource.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;

RegistryDouble::RegistryDouble(const std::string& pkiDir, const NetNs& ns, int port) {
    std::string tmpl = (fs::temp_directory_path() / "tavtregXXXXXX").string();
    if (!mkdtemp(tmpl.data()))
        throw std::runtime_error("mkdtemp failed");
    mState = tmpl;
    const std::string run = std::string(TAV_TESTBED_DIR) + "/registry/run";
    const std::string portText = std::to_string(port);
    const pid_t parent = getpid();
    // Empties the stdio buffers, so that text waiting in them is not carried into the child as a
    // second copy.
    fflush(nullptr);
    mPid = fork();
    if (mPid < 0)
        throw std::runtime_error("fork failed");
    if (mPid == 0) {
        // Ends with the thread that started it; the exec chain (run, ip netns exec, python)
        // keeps this process, and python asks for the same again.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that died between fork and prctl sends no signal any more; the changed parent
        // id shows it.
        if (getppid() != parent)
            _exit(127);
        execl(run.c_str(), run.c_str(), "--pki", pkiDir.c_str(), "--ns", ns.Name().c_str(), "--port",
              portText.c_str(), "--state", mState.c_str(), "--temporary-state", static_cast<char*>(nullptr));
        _exit(127);
    }
    const bool up = WaitFor(
        [&] {
            int st = 0;
            // A child that has already ended is reaped here and ends the wait at once instead of
            // at the time limit; mPid = -1 tells this from a good start.
            if (waitpid(mPid, &st, WNOHANG) == mPid) {
                mPid = -1;
                return true;
            }
            return fs::exists(mState + "/ready");
        },
        60000);
    // The destructor does not run for a constructor that throws, so the process and the folder are
    // cleaned up here.
    if (!up || mPid < 0) {
        const pid_t pid = mPid;
        mPid = -1;
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        fs::remove_all(mState, ec);
        throw std::runtime_error("the registry double did not start");
    }
}

RegistryDouble::~RegistryDouble() {
    if (mPid > 0) {
        kill(mPid, SIGTERM);
        int st = 0;
        if (!WaitFor([&] { return waitpid(mPid, &st, WNOHANG) == mPid; }, 10000)) {
            kill(mPid, SIGKILL);
            waitpid(mPid, &st, 0);
        }
    }
    std::error_code ec;
    fs::remove_all(mState, ec);
}

void RegistryDouble::SetControl(const std::string& json) const {
    const std::string tmp = mState + "/.control.json.tmp";
    // The unnamed stream closes the file at the end of this statement. The rename within one
    // folder then swaps it in whole, so no request reads half a file.
    std::ofstream(tmp) << json;
    fs::rename(tmp, mState + "/control.json");
}

int RegistryDouble::Count(const std::string& route) const {
    const std::string counts = ReadFile(mState + "/counts.json");
    // Characters special to a regex are escaped. The quotes make the name match as a whole:
    // "authenticate" does not pick up the count of "authenticate/sdn". A route that is not in the
    // file gives 0.
    std::smatch m;
    const std::regex re("\"" + std::regex_replace(route, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                        "\": ([0-9]+)");
    return std::regex_search(counts, m, re) ? std::stoi(m[1]) : 0;
}

std::string RegistryDouble::Requests() const { return ReadFile(mState + "/requests.jsonl"); }

void RegistryDouble::MapHosts(const NetNs& client, const std::string& pkiDir, const std::string& address,
                              const std::vector<std::string>& extraNames) {
    std::string hosts = "127.0.0.1 localhost\n";
    std::istringstream names(ReadFile(pkiDir + "/web-hosts"));
    for (std::string n; std::getline(names, n);)
        if (!n.empty())
            hosts += address + " " + n + "\n";
    for (const auto& n : extraNames)
        hosts += address + " " + n + "\n";
    std::ofstream(fs::path(client.ResolvConfPath()).parent_path() / "hosts") << hosts;
}

void MakePki(const std::string& dir) {
    MustShell(std::string(TAV_TESTBED_DIR) + "/pki/make-pki '" + dir + "'");
}

RegistryWorld::RegistryWorld(const std::string& svcAddress, const std::string& devAddress,
                             const std::function<void(const std::string& pkiDir)>& afterPki)
    : svcAddress(svcAddress), link(svc, svcAddress, dev, devAddress) {
    // By now the members exist in the order of their declaration: folder, namespaces, link. They
    // go in reverse, so the server stops before its network and PKI vanish.
    MakePki(pki);
    if (afterPki)
        afterPki(pki);
    registry = std::make_unique<RegistryDouble>(pki, svc);
}

void PointAtRegistryDouble(const RegistryWorld& world, const std::string& rootName,
                           const std::vector<std::string>& extraHosts) {
    PointAtRegistryDouble(world.pki, world.svcAddress, rootName, extraHosts);
}

void PointAtRegistryDouble(const std::string& pkiDir, const std::string& address, const std::string& rootName,
                           const std::vector<std::string>& extraHosts) {
    const std::string hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryString(hive, TopLevelNamesSource::kSettingsKey, TopLevelNamesSource::kRootRegistryName,
                                   rootName);
    std::istringstream hosts(ReadFile(pkiDir + "/web-hosts"));
    std::vector<std::string> names = extraHosts;
    for (std::string name; std::getline(hosts, name);)
        if (!name.empty())
            names.push_back(name);
    // Settings are added or overwritten, not removed: a name mapped by an earlier call and absent
    // now keeps its address.
    for (const std::string& name : names)
        BaseOsUtils::SetRegistryString(hive, BaseOsUtils::HostsSettingsKey, name, address);
    const std::string caFile = HttpClient::GetCAFilePath();
    fs::create_directories(fs::path(caFile).parent_path());
    fs::copy_file(pkiDir + "/webca.pem", caFile, fs::copy_options::overwrite_existing);
}

}  // namespace testsupport
