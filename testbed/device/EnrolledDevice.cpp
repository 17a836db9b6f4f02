#include "EnrolledDevice.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include "AddressBlock.h"
#include "BaseOsUtils.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "PkiStores.h"
#include "SecureName.h"
#include "TopLevelNamesSource.h"
#include "tav_config.h"

namespace testbeddevice {

namespace fs = std::filesystem;

namespace {

std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

// The nearest folder above path (or path itself) that exists.
fs::path ExistingAncestor(fs::path path) {
    std::error_code ec;
    while (!fs::exists(path, ec) && path.has_parent_path() && path != path.root_path()) path = path.parent_path();
    return path;
}

// The installation's own folder that holds folder: its topmost folder named after the product
// ("/etc/tavoria" for "/etc/tavoria", "/var/lib/tavoria" for "/var/lib/tavoria/keys"), or
// folder itself when none is.
fs::path InstallationTop(const fs::path& folder) {
    fs::path top = folder;
    fs::path walked;
    for (const fs::path& part : folder) {
        walked /= part;
        if (part.string().find("tavoria") != std::string::npos) return walked;
    }
    return top;
}

// Top-level names from a fixed list, as the root registry would give them.
class FixedTopLevelNames : public TopLevelNamesSource {
public:
    explicit FixedTopLevelNames(const std::vector<std::string>& names) : mNames(names) {}
    std::string GetRootRegistry() override { return "registry.tavoria.test"; }
    bool GetTopLevelNames(const std::string&, std::set<DomainName>& names) override {
        for (const std::string& n : mNames) names.insert(DomainName(n));
        return !mNames.empty();
    }

private:
    std::vector<std::string> mNames;
};

}  // namespace

bool MountInstallationFolders(const std::string& netns, const std::string& work, std::string& error) {
    const fs::path keys = TAV_KEYSTORE_DIR;
    const fs::path trust = fs::path(TAV_TRUST_FILE).parent_path();
    std::map<fs::path, std::string> overlaid;  // folder the overlay lies on -> its upper layer
    int n = 0;
    for (const fs::path& folder : {keys, trust}) {
        // The installation's own folder is made afresh, opaque, in the upper layer of an overlay
        // of the folder that holds it (/etc, /var/lib): nothing of the machine's own copy is
        // seen, read or written, and the overlay never lies on a folder the machine may remove
        // (the kernel drops a mount whose mount point another namespace removes).
        const fs::path top = InstallationTop(folder);
        const fs::path base = ExistingAncestor(top.parent_path());
        if (base == base.root_path()) {
            error = "no folder to lay an overlay on for " + folder.string();
            return false;
        }
        std::error_code ec;
        auto layer = overlaid.find(base);
        if (layer == overlaid.end()) {
            const std::string dir = work + "/layer" + std::to_string(n++);
            fs::create_directories(dir + "/upper", ec);
            fs::create_directories(dir + "/work", ec);
            layer = overlaid.emplace(base, dir + "/upper").first;
        }
        const fs::path opaque = fs::path(layer->second) / top.lexically_relative(base);
        fs::create_directories(opaque, ec);
        if (ec || ::setxattr(opaque.c_str(), "trusted.overlay.opaque", "y", 1, 0) != 0) {
            error = ec ? "cannot make " + opaque.string() + ": " + ec.message() : Errno("opaque mark on " + opaque.string());
            return false;
        }
    }
    for (const auto& [base, upper] : overlaid) {
        const std::string layer = fs::path(upper).parent_path().string();
        const std::string options = "lowerdir=" + base.string() + ",upperdir=" + upper + ",workdir=" + layer + "/work";
        if (::mount("overlay", base.c_str(), "overlay", 0, options.c_str()) != 0) {
            error = Errno("overlay on " + base.string());
            return false;
        }
    }
    for (const fs::path& folder : {keys, trust}) {
        std::error_code ec;
        if (!fs::create_directories(folder, ec) && ec) {
            error = "cannot make " + folder.string() + ": " + ec.message();
            return false;
        }
    }
    if (::chmod(keys.c_str(), 0700) != 0) {
        error = Errno("chmod " + keys.string());
        return false;
    }
    if (netns.empty() || std::none_of(overlaid.begin(), overlaid.end(), [](const auto& layer) {
            return std::string("/etc/").rfind(layer.first.string() + "/", 0) == 0;
        }))
        return true;
    // An overlay of /etc shows the machine's own files there: the host's own ones (its
    // resolv.conf, its hosts file) are bound again on top, as `ip netns exec` binds them.
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator("/etc/netns/" + netns, ec)) {
        if (!entry.is_regular_file(ec)) continue;
        const std::string target = "/etc/" + entry.path().filename().string();
        if (::mount(entry.path().c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
            error = Errno("bind of " + target);
            return false;
        }
    }
    if (ec) {
        error = "cannot list /etc/netns/" + netns + ": " + ec.message();
        return false;
    }
    return true;
}

bool Enrol(const Enrolment& e, std::string& error) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) {
        error = "no HOME";
        return false;
    }
    BaseOsUtils::SetDefaultHKey(std::string(home) + "/.tavoria/HKCU_registry.ini");
    // The stores and the key: the key file in HOME, its protecting secret in the key store.
    if (!testbedpki::InstallStores(e.pkiDir, e.file, e.name, 0, error)) return false;
    std::error_code ec;
    fs::copy_file(e.pkiDir + "/trusted-roots", TAV_TRUST_FILE, fs::copy_options::overwrite_existing, ec);
    if (ec || ::chmod(TAV_TRUST_FILE, 0644) != 0) {
        error = "could not write the trust file " + std::string(TAV_TRUST_FILE);
        return false;
    }

    const std::string& hive = BaseOsUtils::GetDefaultHKey();
    BaseOsUtils::SetRegistryULong(hive, BaseOsUtils::ConnectionSettingsKey, "ConfigVersion", 4);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::ConnectionSettingsKey, "ActiveIdentity", e.name);
    BaseOsUtils::SetRegistryString(hive, BaseOsUtils::HostsSettingsKey, testbedpki::kConnectName, e.connectServer);

    // The caches the daemon would otherwise fill from the registry, written by their own code.
    FixedTopLevelNames names(e.topLevelNames);
    TopLevelNamesSource::Install(&names);
    {
        MutexLocker lock(&SecureName::mTopLevelNamesMutex);
        SecureName::mTopLevelNames.clear();
    }
    SecureName::UpdateTopLevelNames(nullptr);
    TopLevelNamesSource::Install(nullptr);
    {
        MutexLocker lock(&BaseOsUtils::gVpnAddressesMutex);
        AddressBlock block;
        block.mAddress.Put(e.vpnBlock);
        block.mNetmask.PutIPv4(255, 255, 0, 0);
        BaseOsUtils::gVpnAddresses = {block};
        BaseOsUtils::WriteVpnAddressesToCache(0);
    }
    if (!fs::exists(OsUtils::GetMyFullHome() + SecureName::kTopLevelCacheFile) || !fs::exists(BaseOsUtils::GetVpnAddressesCacheFile())) {
        error = "the caches were not written";
        return false;
    }
    return true;
}

}  // namespace testbeddevice
