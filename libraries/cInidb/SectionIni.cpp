/*
 * Reads one section from a stream, looks up and edits its lines in memory, and writes it back.
 * Load finds the end of a section only by reading the next header, so it hands that header on
 * through pending, and the same string must be passed to the next section's Load. An element is
 * simply the set of lines sharing a name, in file order.
 */
#include "SectionIni.h"

namespace {

void StripLeadingBlanks(std::string& s) {
    size_t n = 0;
    while (n < s.size() && s[n] == ' ')
        ++n;
    s.erase(0, n);
}

// A physical line continues when its 71st character is a backslash.
bool Continues(const std::string& s) {
    // The size test comes first so that index 70 is a valid character.
    return s.size() > LineIni::kWrapWidth && s[LineIni::kWrapWidth] == '\\';
}

// Expects text starting with '['. "[Main] x" gives "Main"; without a ']' the rest of the line is
// the name.
std::string HeaderName(const std::string& text) {
    auto close = text.find(']');
    return close == std::string::npos ? text.substr(1) : text.substr(1, close - 1);
}

}  // namespace

// An empty name, also used for null, lets Load take the name from the first header it meets.
SectionIni::SectionIni(const char* n) : name(n ? n : "") {}

bool SectionIni::ReadLine(std::istream& in, LineIni& line) {
    std::string phys;
    do {
        if (!std::getline(in, phys))
            return false;
    } while (phys.empty());

    std::vector<std::string> raw{phys};
    std::string text = phys;
    // Only the first physical line is stripped, before the width is tested; blanks opening a
    // continuation belong to the value.
    StripLeadingBlanks(text);
    std::string joined;
    while (Continues(text)) {
        joined.append(text, 0, LineIni::kWrapWidth);
        if (!std::getline(in, text)) {
            // At end of file std::getline can leave text untouched, and the piece already joined
            // would be appended again.
            text.clear();
            break;
        }
        raw.push_back(text);
    }
    joined += text;
    line.SetLine(joined, true);
    line.SetRaw(raw);
    return true;
}

void SectionIni::Load(std::istream& in, std::string& pending) {
    lines.clear();
    while (in) {
        LineIni line;
        if (pending.empty()) {
            if (!ReadLine(in, line))
                return;
            pending = line.GetLine();
        }
        if (!pending.empty() && pending[0] == '[') {
            // With a name already set, this header belongs to the next section and stays in
            // pending.
            if (!name.empty())
                return;
            name = HeaderName(pending);
            pending.clear();
        } else if (!pending.empty()) {
            // Lines of blanks or a lone '\r' arrive here empty and are dropped. Lines before the
            // first header are kept too.
            lines.push_back(line);
            pending.clear();
        }
    }
}

void SectionIni::Save(std::ostream& out) {
    auto it = lines.begin();
    // Comments read ahead of the header sit at the front of the list, so writing them first keeps
    // them above it.
    for (; it != lines.end() && !it->GetLine().empty() && it->GetLine()[0] == '#'; ++it)
        it->Save(out);
    out << '[' << name << "]\n";
    for (; it != lines.end(); ++it)
        it->Save(out);
    out << '\n';
}

// Matches names exactly, case included. "k=" yields one empty string and true; false means no such
// line.
bool SectionIni::GetLineData(const char* n, std::vector<std::string>& values) const {
    values.clear();
    for (const auto& l : lines)
        if (l.GetName() == n)
            values.push_back(l.GetData());
    return !values.empty();
}

void SectionIni::SetLineData(const char* n, const std::vector<std::string>& values) {
    // Deleting first means an empty list just removes the element, and new lines go to the end of
    // the section. n must not point into this section's own lines, as it is read again afterwards.
    DeleteLine(n);
    for (const auto& v : values) {
        LineIni l;
        std::string text = std::string(n) + "=" + v;
        l.SetLine(text, true);
        lines.push_back(l);
    }
}

void SectionIni::DeleteLine(const char* n) {
    lines.remove_if([n](const LineIni& l) { return l.GetName() == n; });
}

std::vector<std::string> SectionIni::GetElements() const {
    std::vector<std::string> out;
    // Repeated elements appear once per line, and comment lines are listed as well.
    for (const auto& l : lines)
        out.push_back(l.GetName());
    return out;
}

void SectionIni::DebugPrint(std::ostream& out, const std::string& prefix) const {
    out << prefix << "SectionIni:\n" << prefix << "section = " << name << '\n';
    for (const auto& l : lines)
        l.DebugPrint(out, prefix + "  ");
}
