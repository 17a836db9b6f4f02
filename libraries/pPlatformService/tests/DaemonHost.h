#pragma once
// The daemon TavoriaPlatform as a program on a device host in the system tests: starting it,
// waiting for it and its exit, and giving the host an enrolled identity before it starts.
//
// An enrolled device holds, where the daemon's start looks for them:
// - in its HOME (~/.tavoria): the certificate stores (the trusted root file, the registrar's
//   certificates, the identity's own certificate in "Tavoria-My" and the certificates of peers
//   it has met), the identity's private key file, the settings ("ConfigVersion" 4,
//   "ActiveIdentity", the connect server's address under the hosts key), and the caches of the
//   secure top-level names and the private-address blocks;
// - in the installation's folders: the key-store folder (the secret that protects the private
//   key files) and the trust file naming the trusted root.
// The installation's folders are the configured ones (tav_config.h); on a device host they are
// made on an overlay in the host's own mount namespace, so the machine's own folders never
// change and everything goes with the namespace. Test code only.

#include <sys/types.h>

#include <string>
#include <vector>

#include "TestSupport.h"

namespace daemontest {

inline constexpr int kStartWaitMs = 60000;
inline constexpr int kStopWaitMs = 30000;

// The daemon program of the build.
std::string Daemon();

// Starts argv with stdout and stderr appended to out; the child's pid.
pid_t Spawn(const std::vector<std::string>& argv, const std::string& out);

// The exit status of the child (128 + signal when a signal ended it), or -1 while it runs past
// the wait.
int WaitExit(pid_t pid, int ms);

// Whether something is bound to 127.0.0.1:53 (UDP) in this network namespace.
bool Port53Bound();

// Whether the daemon's log shows its run loop started.
bool Running(const std::string& log);

// Gives the current mount namespace, which must be a device host's own (NetNs::ForkIn), the
// installation's key-store folder (mode 0700) and the folder of its trust file. A folder that
// is missing is made on an overlay of its nearest existing parent, whose changes are kept in
// work and vanish with the namespace; the host's resolv.conf and hosts file are bound again
// over the overlay. False, with the reason in error, when a step fails.
bool MountInstallationFolders(const testsupport::NetNs& host, const std::string& work, std::string& error);

// What an enrolment leaves on a device, from the test PKI (testbed/pki/make-pki).
struct Enrolment {
    std::string pkiDir;                  // the test PKI
    std::string file;                    // the identity's certificate and key in it ("id-alice-phone")
    std::string name;                    // its secure name ("phone.alice.acme.tcom")
    std::vector<std::string> peerFiles;  // certificates of peers the device has met
    std::string connectServer;           // the address of the connect server ("connect.acme.tcom")
    std::vector<std::string> topLevelNames = {"tcom"};
    std::string vpnBlock = "100.72.0.0";  // the private-address block (/16) the device draws from
};

// Enrols the device in the current HOME, settings file and installation folders (call
// MountInstallationFolders first on a device host). False, with the reason in error, when a
// step fails.
bool Enrol(const Enrolment& enrolment, std::string& error);

}  // namespace daemontest
