#pragma once
// An enrolled device for the daemon: what an enrolment leaves on a device host, put there
// before the daemon starts, in the places its own start-up loads them from. Test code only.
//
// An enrolled device holds:
// - in its HOME (~/.tavoria): the certificate stores (the trusted root file, the registrar's
//   certificates and the identity's own certificate in "Tavoria-My"), the identity's private
//   key file, the settings ("ConfigVersion" 4,
//   "ActiveIdentity", the connect server's address under the hosts key), and the caches of the
//   secure top-level names and of the private-address blocks, which the daemon would otherwise
//   fetch from the registry;
// - in the installation's folders: the key store (the secret that protects the private key
//   files) and the trust file naming the trusted root.
// The installation's folders are the configured ones (tav_config.h). On a device host they are
// the host's own, made in its own mount namespace, so the machine's folders are never seen or
// changed and everything goes with the namespace.

#include <string>
#include <vector>

namespace testbeddevice {

// Gives the current mount namespace, which must be a device host's own (NetNs::ForkIn, or
// `unshare --mount` under `ip netns exec`), its own installation folders: the key-store folder
// (mode 0700) and the folder of the trust file. The product's folder that holds each
// ("/etc/tavoria", "/var/lib/tavoria") is made empty and opaque in the upper layer of an overlay
// of its parent folder, kept in work: the machine's own copy is neither seen nor changed, its
// removal while the host runs changes nothing here, and everything vanishes with the namespace.
// The files of /etc/netns/<netns> (the host's resolv.conf and hosts file) are bound again over an
// overlay of /etc. False, with the reason in error, when a step fails.
bool MountInstallationFolders(const std::string& netns, const std::string& work, std::string& error);

// What the enrolment leaves, from the test PKI (testbed/pki/make-pki).
struct Enrolment {
    std::string pkiDir;                  // the test PKI
    std::string file;                    // the identity's certificate and key in it ("id-alice-phone")
    std::string name;                    // its secure name ("phone.alice.acme.tcom")
    std::string connectServer;           // the address of the connect server ("connect.acme.tcom")
    std::vector<std::string> topLevelNames = {"tcom"};
    std::string vpnBlock = "100.72.0.0";  // the private-address block (/16) the device draws from
};

// Enrols the device in the current HOME and installation folders (on a device host, call
// MountInstallationFolders first). False, with the reason in error, when a step fails.
bool Enrol(const Enrolment& enrolment, std::string& error);

}  // namespace testbeddevice
