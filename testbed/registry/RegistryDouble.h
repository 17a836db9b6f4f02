#pragma once
// The registry double (testbed/registry/run) as a child process of a test, in a network namespace
// of the test's own. Test code only.
//
// Start it on the thread that lives as long as the test process (the main thread, or a suite's
// set-up): the double ends when the thread that started it ends, so a killed test leaves no
// server behind. Its state folder (control.json, requests.jsonl, counts.json) is removed with it.

#include "TestSupport.h"

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace testsupport {

class RegistryDouble {
public:
    // Starts the double in ns on port with the test PKI in pkiDir (testbed/pki/make-pki) and waits
    // until it listens. Throws std::runtime_error when it does not come up.
    RegistryDouble(const std::string& pkiDir, const NetNs& ns, int port = 443);
    // Stops the double (SIGTERM, then SIGKILL) and removes its state folder.
    ~RegistryDouble();
    RegistryDouble(const RegistryDouble&) = delete;
    RegistryDouble& operator=(const RegistryDouble&) = delete;

    pid_t Pid() const { return mPid; }
    const std::string& StateDir() const { return mState; }

    // Replaces the control file with this JSON object (members as in registry.py's
    // DEFAULT_CONTROL; those left out take their defaults). The next request reads it.
    void SetControl(const std::string& json) const;
    // Requests served so far on a route ("authenticate/sdn", "registry/getcerts/pem", ...).
    int Count(const std::string& route) const;
    // The request log: one JSON object a line.
    std::string Requests() const;

    // Writes /etc/netns/<client>/hosts: localhost, and every registry host name of the PKI
    // (pkiDir/web-hosts) and each of extraNames at address.
    static void MapHosts(const NetNs& client, const std::string& pkiDir, const std::string& address,
                         const std::vector<std::string>& extraNames = {});

private:
    std::string mState;
    pid_t mPid = -1;
};

// Makes the test PKI into dir (testbed/pki/make-pki); throws when that fails.
void MakePki(const std::string& dir);

// The world of a suite that talks to the double: the test PKI in a temporary folder, a service
// namespace running the double at svcAddress and a device namespace at devAddress joined to it
// by veth. afterPki runs between making the PKI and starting the double (a suite's extra
// certificates). Throws when any of it does not come up.
struct RegistryWorld {
    RegistryWorld(const std::string& svcAddress, const std::string& devAddress,
                  const std::function<void(const std::string& pkiDir)>& afterPki = {});
    std::string Pki(const std::string& file) const { return pki + "/" + file; }

    const std::string svcAddress;
    TempDir dir;
    const std::string pki = dir.Path() + "/pki";
    NetNs svc;
    NetNs dev;
    Veth link;
    std::unique_ptr<RegistryDouble> registry;
};

// Points this process at the world's double: the settings store names rootName as the root
// registry and maps every registry host name of the PKI, and each of extraHosts, to the double's
// address; the PKI's web CA becomes the HTTP client's CA file. Call it with the test's own HOME
// and settings hive in place.
void PointAtRegistryDouble(const RegistryWorld& world, const std::string& rootName,
                           const std::vector<std::string>& extraHosts = {});
// The same for a double started on its own: pkiDir is the PKI it serves, address where it listens.
void PointAtRegistryDouble(const std::string& pkiDir, const std::string& address, const std::string& rootName,
                           const std::vector<std::string>& extraHosts = {});

}  // namespace testsupport
