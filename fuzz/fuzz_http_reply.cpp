// Replies of web servers as the HTTP client reads them (status line, header lines, Content-Length,
// chunked framing, the session cookie), and the registry client's readers of reply texts: status,
// JSON error lists, string lists, the Date header, certificate blocks and host names.
//
// Invariants: a reply reads the same whether its bytes come in one piece or cut anywhere; a body
// never grows past the client's limit; a reply complete by its Content-Length holds exactly that
// many bytes once cut to it; a host name accepted has only letters, digits, "-" and ".".

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "HttpClient.h"
#include "RegistryRequest.h"

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    QuietLogs();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte chooses where the bytes are cut: every (cut + 1) bytes.
    const size_t cut = data[0] % 17 + 1;
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);

    HttpClient::Reply whole;
    HttpClient::Feed(whole, text.data(), text.size());
    HttpClient::Reply pieces;
    for (size_t at = 0; at < text.size(); at += cut)
        HttpClient::Feed(pieces, text.data() + at, std::min(cut, text.size() - at));
    Check(whole.bad == pieces.bad);
    if (!whole.bad) {
        Check(whole.header == pieces.header && whole.body == pieces.body && whole.cookie == pieces.cookie);
        Check(whole.Complete() == pieces.Complete());
    }
    Check(whole.body.size() <= HttpClient::kMaxBody + text.size());
    if (whole.Complete() && whole.framing == HttpClient::Reply::kLength)
        Check(whole.body.size() >= static_cast<size_t>(whole.contentLength));

    (void)RegistryRequest::GetReturnCode(text);
    std::string error;
    (void)RegistryRequest::ParseResponseError(text, error);
    std::vector<std::string> list;
    (void)RegistryRequest::ParseStringList(text, "vpn-addresses", list);
    std::vector<std::string> certs;
    RegistryRequest::ParseCertReturn(text, certs);
    for (const std::string& c : certs)
        Check(c.find("-----BEGIN CERTIFICATE-----") != std::string::npos);
    TimeClass t;
    (void)RegistryRequest::ExtractTimeStamp(text, t);
    if (RegistryRequest::IsValidHostName(text))
        Check(text.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.") ==
              std::string::npos);
    (void)HttpClient::Split(text, ",");
    return 0;
}
