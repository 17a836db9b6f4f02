#include "TrustedRoots.h"

#include "CertificateInfo.h"
#include "Log.h"
#include "StringUtils.h"
#include "tav_config.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gMutex;
std::string gTrustFile = TAV_TRUST_FILE;
std::map<std::string, std::list<ThumbPrint>> gRootNames;  // IsRootName's own copy

std::string CurrentPath() {
    std::lock_guard<std::mutex> lock(gMutex);
    return gTrustFile;
}

}  // namespace

bool TrustedRoots::ReadTrustFile(const std::string& path, std::map<std::string, std::list<ThumbPrint>>& roots) {
    roots.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        logger.Write(Log::ERR, "TrustedRoots: cannot open trust file %s: %s", path.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st {};
    std::string text;
    bool ok = ::fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: it must be a regular file owned by root and writable by root only",
                     path.c_str());
        ::close(fd);
        return false;
    }
    if (st.st_size > static_cast<off_t>(kMaxTrustFileSize)) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: larger than %zu bytes", path.c_str(),
                     kMaxTrustFileSize);
        ::close(fd);
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = n == 0;
            break;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxTrustFileSize) {
            ok = false;
            break;
        }
    }
    ::close(fd);
    if (!ok) {
        logger.Write(Log::ERR, "TrustedRoots: trust file %s could not be read", path.c_str());
        return false;
    }
    std::istringstream in(text);
    std::string line;
    int lineNo = 0;
    std::map<std::string, std::list<ThumbPrint>> read;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::istringstream fields(line);
        std::string name, hex, extra;
        fields >> name;
        if (name.empty() || name[0] == '#')
            continue;
        fields >> hex >> extra;
        unsigned char digest[kThumbPrintLength];
        bool good = extra.empty() && hex.size() == 2 * kThumbPrintLength;
        for (size_t i = 0; good && i < kThumbPrintLength; ++i) {
            const int hi = StringUtils::HexDigitValue(hex[2 * i]);
            const int lo = StringUtils::HexDigitValue(hex[2 * i + 1]);
            good = hi >= 0 && lo >= 0;
            digest[i] = static_cast<unsigned char>(hi * 16 + lo);
        }
        if (!good) {
            logger.Write(Log::ERR, "TrustedRoots: trust file %s refused: line %d is not a name and a SHA-256 thumbprint",
                         path.c_str(), lineNo);
            return false;
        }
        read[name].emplace_back("sha256", static_cast<unsigned int>(kThumbPrintLength), digest);
    }
    roots = std::move(read);
    return true;
}

void TrustedRoots::GetRootThumbPrints(std::map<std::string, std::list<ThumbPrint>>& roots) {
    ReadTrustFile(CurrentPath(), roots);
}

bool TrustedRoots::IsRootName(const std::string& name) {
    std::lock_guard<std::mutex> lock(gMutex);
    if (gRootNames.empty())
        ReadTrustFile(gTrustFile, gRootNames);
    return gRootNames.count(name) != 0;
}

void TrustedRoots::SetTrustFile(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(gMutex);
        gTrustFile = path.empty() ? std::string(TAV_TRUST_FILE) : path;
        gRootNames.clear();
    }
    CertificateInfo::mTrustedRootsMutex.WriteLock();
    CertificateInfo::trustedTavoriaRoots.clear();
    CertificateInfo::mTrustedRootsMutex.WriteUnlock();
}

std::string TrustedRoots::GetTrustFile() { return CurrentPath(); }
