// Enrols the device host it runs on before the daemon starts there (test bed and demo only).
//
//   enrol-device --pki DIR --cert FILE --name NAME --connect ADDRESS --work DIR
//                [--netns NAME] [--registry HOST]
//
// Run it inside the device host's own mount namespace with the daemon's HOME (for example
// `ip netns exec NS unshare --mount ... sh -c 'enrol-device ... && exec TavoriaPlatform -b'`):
// it makes the installation's folders on overlays kept in --work, and puts the identity FILE of
// the test PKI (e.g. id-alice-laptop) with its key, settings and caches in HOME. --registry
// names the root registry ("RootRegistry") the daemon asks, e.g. the registry double's
// "registry.tavoria.test".

#include <cstdio>
#include <cstring>
#include <string>

#include "BaseOsUtils.h"
#include "EnrolledDevice.h"
#include "TopLevelNamesSource.h"

int main(int argc, char** argv) {
    testbeddevice::Enrolment e;
    std::string work;
    std::string netns;
    std::string registry;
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
        else {
            std::fprintf(stderr, "enrol-device: unknown option %s\n", option.c_str());
            return 2;
        }
    }
    if (argc % 2 == 0 || e.pkiDir.empty() || e.file.empty() || e.name.empty() || e.connectServer.empty() ||
        work.empty()) {
        std::fprintf(stderr,
                     "usage: enrol-device --pki DIR --cert FILE --name NAME --connect ADDRESS --work DIR "
                     "[--netns NAME] [--registry HOST]\n");
        return 2;
    }
    std::string error;
    if (!testbeddevice::MountInstallationFolders(netns, work, error) || !testbeddevice::Enrol(e, error)) {
        std::fprintf(stderr, "enrol-device: %s\n", error.c_str());
        return 1;
    }
    if (!registry.empty())
        BaseOsUtils::SetRegistryString(BaseOsUtils::GetDefaultHKey(), TopLevelNamesSource::kSettingsKey,
                                       TopLevelNamesSource::kRootRegistryName, registry);
    std::printf("enrol-device: %s enrolled\n", e.name.c_str());
    return 0;
}
