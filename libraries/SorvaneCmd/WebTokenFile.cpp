/*
 * Finds the web API's token and port in the text of an INI file. Read loads the file with a size
 * limit, Parse picks the two texts out line by line, and LeadingPort turns the port text into a
 * number.
 */
#include "WebTokenFile.h"

#include <cerrno>
#include <cstring>

#include "SorvaneLog.h"
#include "UserTree.h"

std::string WebTokenFile::PathFor(const std::string& home)
{
    return home + "/.tavoria/HKCU_registry.ini";
}

void WebTokenFile::Parse(const std::string& text, std::string& tokenText, std::string& portText)
{
    size_t start = 0;
    // With "<=" an empty text still passes once, as one empty line; start = end + 1 then ends the
    // loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(start, end - start);  // a carriage return stays
        const size_t equals = line.rfind('=');
        const std::string value = equals == std::string::npos ? line : line.substr(equals + 1);
        if (line.find("WebToken") != std::string::npos)
            tokenText = value;
        if (line.find("WebPort") != std::string::npos)
            portText = value;
        start = end + 1;
    }
}

int32_t WebTokenFile::LeadingPort(const std::string& portText)
{
    int32_t port = 0;
    for (const char c : portText) {
        if (c < '0' || c > '9')
            break;
        port = port * 10 + (c - '0');
        // Tested after each digit, so port never exceeds 655359 and cannot overflow, however long
        // the text is. "65536" gives 0.
        if (port > 65535)
            return 0;
    }
    return port;
}

bool WebTokenFile::Read(const std::string& path, std::string& token, int32_t& port)
{
    std::string text;
    if (!UserTree::ReadFile(path, text, kMaxBytes)) {
        // Saved at once, because the logging calls below may change errno.
        const int e = errno;
        if (e != ENOENT) {
            SorvaneLog("Error reading ini %s", std::strerror(e));
            SorvaneLog("the ini file may be corrupt");
        }
        return false;
    }
    std::string tokenText = token;
    // The current port goes through text so that a file without a port line gives it back: 17780
    // becomes "17780" and is read as 17780 again.
    std::string portText = std::to_string(port);
    Parse(text, tokenText, portText);
    token = tokenText;
    port = LeadingPort(portText);
    SorvaneLog("web token and port pulled from ini, port = %d", port);
    return true;
}
