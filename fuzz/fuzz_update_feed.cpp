// What the update server and the package-signature checker send to the desktop application's
// updater: the update feed "versions.json" (read for a channel taken from the input's first line),
// the URLs it names, the reply header of a download, version texts, and the checker's report.
//
// Invariants: every entry read from a feed names a plain file name; an accepted URL has a host, a
// port from 1 to 65535 and a request target that starts with "/" and holds no byte that could end
// or split the request line; a reply header gives a body length of -1 (until the close) or a
// length within the download limit; a report is trusted only when it names the signer exactly.

#include <cstddef>
#include <cstdint>
#include <string>

#include "AutoUpdate.h"
#include "FuzzSupport.h"
#include "SorvaneLog.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    SetSorvaneLogQuiet(true);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const size_t eol = bytes.find('\n');
    const std::string channel = eol == std::string::npos ? "RELEASE" : bytes.substr(0, eol);
    const std::string feed = eol == std::string::npos ? bytes : bytes.substr(eol + 1);

    for (const AutoUpdate::Entry& e : AutoUpdate::ParseFeed(feed, channel, true)) {
        Check(AutoUpdate::IsPlainFileName(e.filename));
        Check(e.filename.find('/') == std::string::npos && e.filename != "..");
        (void)AutoUpdate::isNewerVersion(e.version, "2.0.0");
        (void)AutoUpdate::ParseHttpsUrl(e.url + e.filename);
    }

    if (const auto url = AutoUpdate::ParseHttpsUrl(bytes)) {
        Check(!url->host.empty());
        const int port = std::stoi(url->port);
        Check(port >= 1 && port <= 65535);
        Check(!url->target.empty() && url->target[0] == '/');
        for (const unsigned char c : url->target)
            Check(c > 0x20 && c < 0x7f && c != '#');
    }
    if (const auto length = AutoUpdate::ParseReplyHeader(bytes))
        Check(*length >= -1 && *length <= AutoUpdate::kMaxDownloadBytes);

    int32_t major = 0, minor = 0, patch = 0;
    AutoUpdate::getMajMinPatchFromVersionString(&bytes, &major, &minor, &patch);
    Check(!AutoUpdate::isNewerVersion(bytes, bytes));

    const std::string signer = "Developer ID Installer: Tavoria Inc (T4V0R1A5NC)";
    if (AutoUpdate::SignatureOutputTrusted(bytes, signer))
        Check(bytes.find("1. " + signer) != std::string::npos);
    return 0;
}
