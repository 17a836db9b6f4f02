// Enrols the device host it runs on before the daemon starts there (test bed and demo only).
//
//   enrol-device --pki DIR --cert FILE --name NAME --connect ADDRESS --work DIR
//                [--netns NAME] [--registry HOST] [--also FILE=NAME]...
//
// Run it inside the device host's own mount namespace with the daemon's HOME (for example
// `ip netns exec NS unshare --mount ... sh -c 'enrol-device ... && exec TavoriaPlatform -b'`):
// it makes the installation's folders on overlays kept in --work, and puts the identity FILE of
// the test PKI (e.g. id-alice-laptop) with its key, settings and caches in HOME. --registry
// names the root registry ("RootRegistry") the daemon asks, e.g. the registry double's
// "registry.tavoria.test". Each --also puts one more identity of the PKI (FILE, of the secure
// name NAME) beside the first, as a device that holds several identities has them.

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "BaseOsUtils.h"
#include "EnrolledDevice.h"
#include "PkiStores.h"
#include "TopLevelNamesSource.h"

int main(int argc, char** argv) {
    testbeddevice::Enrolment e;
    std::string work;
    std::string netns;
    std::string registry;
    std::vector<std::pair<std::string, std::string>> also;  // file, name
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--pki") e.pkiDir = value;
        else if (option == "--cert") e.file = value;
        else if (option == "--name") e.name = value;
        else if (option == "--connect") e.connectServer = value;
        else if (option == "--work") work = value;
        else if (option == "--netns") netns = value;
        else if (option == "--registry") registry = value;
        else if (option == "--also") {
            const std::size_t at = value.find('=');
            if (at == 0 || at == std::string::npos || at + 1 == value.size()) {
                std::fprintf(stderr, "enrol-device: --also wants FILE=NAME, not %s\n", value.c_str());
                return 2;
            }
            also.emplace_back(value.substr(0, at), value.substr(at + 1));
        } else {
            std::fprintf(stderr, "enrol-device: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (argc % 2 == 0 || e.pkiDir.empty() || e.file.empty() || e.name.empty() || e.connectServer.empty() ||
        work.empty()) {
        std::fprintf(stderr,
                     "usage: enrol-device --pki DIR --cert FILE --name NAME --connect ADDRESS --work DIR "
                     "[--netns NAME] [--registry HOST] [--also FILE=NAME]...\n");
        return 2;
    }
    std::string error;
    if (!testbeddevice::MountInstallationFolders(netns, work, error) || !testbeddevice::Enrol(e, error)) {
        std::fprintf(stderr, "enrol-device: %s\n", error.c_str());
        return 1;
    }
    for (const auto& [file, name] : also) {
        if (!testbedpki::AddOwnCertificate(e.pkiDir, file, name, 0, error)) {
            std::fprintf(stderr, "enrol-device: %s: %s\n", name.c_str(), error.c_str());
            return 1;
        }
    }
    if (!registry.empty())
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), TopLevelNamesSource::kSettingsKey,
                                       TopLevelNamesSource::kRootRegistryName, registry);
    std::printf("enrol-device: %s enrolled\n", e.name.c_str());
    for (const auto& identity : also) std::printf("enrol-device: %s enrolled\n", identity.second.c_str());
    return 0;
}
