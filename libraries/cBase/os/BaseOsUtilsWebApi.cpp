// Service utilities of BaseOsUtils that live in the settings store: the local web API's token
// and ports, and the one-time move of the per-user platform directory.

#include <openssl/rand.h>
#include <sys/random.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "BaseOsUtils.h"
#include "Md5Hash.h"
#include "OsUtils.h"
#include "UserTree.h"

namespace {

// The kernel's generator, for the unlikely case that the crypto library's fails: a token made
// from an unfilled buffer would be a secret anyone can guess.
void KernelRandom(unsigned char* buffer, std::size_t length)
{
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t n = ::getrandom(buffer + filled, length - filled, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("BaseOsUtils::GetWebToken: no random source");
        }
        filled += static_cast<std::size_t>(n);
    }
}

}  // namespace

std::string BaseOsUtils::GetWebToken()
{
    static std::mutex tokenMutex;
    static std::string token;
    std::lock_guard<std::mutex> lock(tokenMutex);
    if (token.empty()) {
        unsigned char bytes[kWebTokenRandomBytes] = {};
        // The crypto library's generator, as for every secret of the system.
        if (RAND_bytes(bytes, sizeof bytes) != 1) {
            logger.Write(Log::ERR, "BaseOsUtils::GetWebToken: the crypto library's random generator failed");
            KernelRandom(bytes, sizeof bytes);
        }
        std::string made;
        Md5Hash::Md5(bytes, sizeof bytes, made);
        token = made;
        // The token is the web API's secret: the log (and so the log bundle) only learns that
        // one was made.
        logger.Write(Log::METRICS, "BaseOsUtils::GetWebToken generated new random web token");
        SetRegistryString(GetDefaultHKey(), ServiceSettingsKey, kWebTokenValue, token);
    }
    return token;
}

std::string BaseOsUtils::GetClientAuthCode()
{
    std::string code;
    GetRegistryString(GetDefaultHKey(), ServiceSettingsKey, kWebTokenValue, code, "0");
    return code;
}

void BaseOsUtils::SaveWebPorts(const std::vector<unsigned short>& ports)
{
    std::string text;
    for (unsigned short port : ports) {
        if (!text.empty())
            text += ",";
        text += std::to_string(port);
    }
    SetRegistryString(GetDefaultHKey(), ServiceSettingsKey, kWebPortsValue, text);
}

unsigned short BaseOsUtils::GetWebPort()
{
    const auto largestFirst = [](const std::string& text) {
        std::istringstream in(text);
        PortPairList list;
        in >> list;
        unsigned short port = 0;
        for (const auto& pair : list)
            port = std::max(port, pair.first);
        return port;
    };
    std::string text;
    GetRegistryString(GetDefaultHKey(), ServiceSettingsKey, kWebPortsValue, text, kDefaultWebPorts);
    unsigned short port = 0;
    if (!text.empty()) {
        port = largestFirst(text);
        if (port == kOldWebPort) {
            // The older default port moves to the current one.
            port = largestFirst(kDefaultWebPorts);
            SetRegistryString(GetDefaultHKey(), ServiceSettingsKey, kWebPortsValue, kDefaultWebPorts);
        }
    }
    if (port != 0)
        return port;
    logger.Write(Log::ERR, "sorvane web port could not be found, trying port 80");
    return kFallbackWebPort;
}

namespace {

// Points every link below the folder that names the old root ("-sorvane") at the new one,
// through descriptors only.
void RepointLinks(int dirFd)
{
    std::vector<UserTree::Entry> entries;
    if (!UserTree::ListAt(dirFd, entries))
        return;
    for (const auto& e : entries) {
        if (S_ISDIR(e.st.st_mode)) {
            UserTree::Fd sub(UserTree::OpenBeneath(dirFd, e.name, O_RDONLY | O_DIRECTORY));
            if (sub.Ok())
                RepointLinks(sub.Get());
            continue;
        }
        if (!S_ISLNK(e.st.st_mode))
            continue;
        std::vector<char> buf(4096);
        const ssize_t n = ::readlinkat(dirFd, e.name.c_str(), buf.data(), buf.size());
        if (n <= 0 || static_cast<size_t>(n) >= buf.size())
            continue;
        std::string target(buf.data(), static_cast<size_t>(n));
        const std::size_t old = target.find("-sorvane");
        if (old != std::string::npos)
            target.erase(old, std::string("-sorvane").size());
        ::unlinkat(dirFd, e.name.c_str(), 0);
        (void)::symlinkat(target.c_str(), dirFd, e.name.c_str());
    }
}

}  // namespace

void BaseOsUtils::MovePlatformRoot()
{
    // Everything here lies in the user's folder: it is reached through UserTree, so a folder the
    // user swapped for a link is never followed.
    const std::string path = GetDefaultRegistryFileLocation();
    struct stat st {};
    if (UserTree::Stat(path, st))
        return;
    std::string oldPath = path;
    const std::size_t at = oldPath.find(".tavoria");
    oldPath.insert(at == std::string::npos ? std::min<std::size_t>(7, oldPath.size())
                                           : at + std::string(".tavoria").size(),
                   "-sorvane");
    const std::string newRoot = path.substr(0, path.rfind('/'));
    const std::string oldRoot = oldPath.substr(0, oldPath.rfind('/'));
    // Nothing to move on a first installation; the rest runs all the same.
    UserTree::Rename(oldRoot, newRoot);
    SetRegistryString(GetDefaultHKey(), ConnectionSettingsKey, "LogPath", "~/.tavoria/logs");
    DeleteRegistryValue(GetDefaultHKey(), ConnectionSettingsKey, "AuditPath");
    UserTree::RemoveTree(newRoot + "/logs");
    for (const char* store : {"root", "Tavoria-My", "Tavoria-Peers", "Tavoria-Registrar"}) {
        UserTree::Fd dir = UserTree::OpenDir(newRoot + "/certs/" + store);
        if (dir.Ok())
            RepointLinks(dir.Get());
    }
}
