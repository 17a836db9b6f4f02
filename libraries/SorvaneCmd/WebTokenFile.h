#pragma once
// The web API's token and port as the desktop application reads them from the user's settings
// file "~/.tavoria/HKCU_registry.ini", the INI file that the daemon's settings store writes.
//
// Every line holding "WebToken" sets the token text, and every line holding "WebPort" (so also
// "WebPorts") the port text, each to what follows the line's last "=" (the whole line when it
// has none); a later line wins and sections play no part. The port is the leading decimal
// number of its text (0 when none; "17780,17781" gives 17780).
//
// The file lies in a folder its user owns: it is read through the safe path facility (no
// symbolic link below the home, a regular file only, at most kMaxBytes), so that a process
// running as root reads no other file through it.

#include <cstdint>
#include <string>

class WebTokenFile {
public:
    static constexpr size_t kMaxBytes = 1u << 20;

    // "<home>/.tavoria/HKCU_registry.ini".
    static std::string PathFor(const std::string& home);
    // Applies the lines of text to the token and port texts (which keep their values when no
    // line names them).
    static void Parse(const std::string& text, std::string& tokenText, std::string& portText);
    // The leading decimal number of a port text; 0 when it does not start with one or the
    // number is larger than a port.
    static int32_t LeadingPort(const std::string& portText);
    // Reads the file into token and port, starting from their current values; false when the
    // file cannot be read (they are then unchanged). The read is logged, without the token.
    static bool Read(const std::string& path, std::string& token, int32_t& port);
};
