#pragma once
// Puts the test PKI (testbed/pki/make-pki) into the certificate and key stores of the current
// HOME, the way an enrolled device holds it: the trusted root in the root file and the trust
// file pinned to it, the registrar root and signer in the registrar store, and one certificate
// of the PKI with its key as the process's own ("Tavoria-My"). Test code only.
//
// The caller gives the process its HOME and its key-file store folder first
// (platform::KeyFileStore::SetDirectory); both must stay for as long as the stores are used.

#include <string>

namespace testbedpki {

// The names and ids of the PKI's certificates (its README lists them).
inline constexpr const char* kConnectName = "connect.acme.tcom";
inline constexpr unsigned kConnectCertId = 0x04000001;
inline constexpr const char* kAliceLaptopName = "laptop.alice.acme.tcom";
inline constexpr const char* kBobLaptopName = "laptop.bob.acme.tcom";
inline constexpr const char* kRelayName = "relay1.acme.tcom";
inline constexpr unsigned kRelayCertId = 0x02000001;

// Installs the stores and makes `file` (e.g. "connect", "id-alice-laptop") the own certificate
// of `name` with `certId`. False, with the reason in `error`, when any step fails.
bool InstallStores(const std::string& pkiDir, const std::string& file, const std::string& name, unsigned certId,
                   std::string& error);

// Puts one more certificate `file` of the PKI with its key into "Tavoria-My" as the own
// certificate of `name` with `certId` (the stores installed already). False, with the reason in
// `error`, when it fails.
bool AddOwnCertificate(const std::string& pkiDir, const std::string& file, const std::string& name, unsigned certId,
                       std::string& error);

}  // namespace testbedpki
