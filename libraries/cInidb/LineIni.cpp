/*
 * Splits a line's text at the first '=' and writes it back within the fixed width. The flag given
 * to SetLine decides what Save writes: the joined text, wrapped afresh, or the physical lines from
 * SetRaw unchanged.
 */
#include "LineIni.h"

void LineIni::SetLine(std::string& text, bool isData) {
    line = text;
    // std::getline leaves the '\r' of a CRLF ending in place; kept, it would become part of the
    // data.
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    data = isData;
}

void LineIni::SetRaw(std::vector<std::string>& raw) { rawLines = raw; }

std::string LineIni::GetName() const {
    auto eq = line.find('=');
    return eq == std::string::npos ? line : line.substr(0, eq);
}

std::string LineIni::GetData() const {
    auto eq = line.find('=');
    // Without '=' both name and data are the whole line; "a=b=c" gives "a" and "b=c".
    return eq == std::string::npos ? line : line.substr(eq + 1);
}

void LineIni::Save(std::ostream& out) {
    if (data) {
        WriteLine(line, out);
        return;
    }
    for (const auto& r : rawLines)
        out << r << '\n';
}

void LineIni::WriteLine(const std::string& text, std::ostream& out) {
    if (!text.empty() && text[0] == '#') {
        out << text << '\n';
        return;
    }
    size_t pos = 0;
    // The strict comparison keeps the last piece non-empty: 150 characters become 70, 70 and 10,
    // while 140 become two pieces of 70.
    while (pos + kWrapWidth < text.size()) {
        out.write(text.data() + pos, kWrapWidth);
        out << "\\\n";
        pos += kWrapWidth;
    }
    out.write(text.data() + pos, static_cast<std::streamsize>(text.size() - pos));
    out << '\n';
}

void LineIni::DebugPrint(std::ostream& out, const std::string& prefix) const {
    out << prefix << "LineIni:\n";
    out << prefix << GetName() << '\n';
    out << prefix << "RawLine\n";
    for (const auto& r : rawLines)
        out << prefix << "   " << r << '\n';
    out << prefix << "Line " << line << '\n';
    out << prefix << GetData() << '\n';
}
