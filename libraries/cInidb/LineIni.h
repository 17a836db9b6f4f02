#pragma once
// One logical line of an INI section: the physical lines it was read from and its joined text.

#include <istream>
#include <ostream>
#include <string>
#include <vector>

class LineIni {
public:
    // Physical lines are cut at this width when written; a cut line ends with a backslash.
    static constexpr size_t kWrapWidth = 70;

    LineIni() = default;
    LineIni(const LineIni&) = default;
    LineIni& operator=(const LineIni&) = default;
    virtual ~LineIni() = default;

    virtual std::string InstanceOf() const { return "LineIni"; }
    virtual void DebugPrint(std::ostream& out, const std::string& prefix) const;

    void SetLine(std::string& text, bool isData);
    void SetRaw(std::vector<std::string>& raw);
    std::string GetName() const;
    std::string GetData() const;
    const std::string& GetLine() const { return line; }
    bool IsData() const { return data; }

    void Save(std::ostream& out);
    // Writes one text with the comment and wrapping rules of the file layout.
    static void WriteLine(const std::string& text, std::ostream& out);

private:
    std::vector<std::string> rawLines;
    bool data = false;
    std::string line;
};
