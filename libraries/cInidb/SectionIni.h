#pragma once
// One section of an INI file: its name and its lines in file order.

#include <istream>
#include <list>
#include <ostream>
#include <string>
#include <vector>

#include "LineIni.h"

class SectionIni {
public:
    SectionIni() = default;
    explicit SectionIni(const char* name);
    SectionIni(const SectionIni&) = default;
    SectionIni& operator=(const SectionIni&) = default;
    virtual ~SectionIni() = default;
    virtual void DebugPrint(std::ostream& out, const std::string& prefix) const;

    // Reads this section from the stream; a header that belongs to the next section is left in
    // pending.
    void Load(std::istream& in, std::string& pending);
    // Reads one logical line; returns false (line unset) at the end of the stream.
    static bool ReadLine(std::istream& in, LineIni& line);
    void Save(std::ostream& out);

    bool GetLineData(const char* name, std::vector<std::string>& values) const;
    void SetLineData(const char* name, const std::vector<std::string>& values);
    void DeleteLine(const char* name);
    std::vector<std::string> GetElements() const;
    const std::string& GetName() const { return name; }

private:
    std::list<LineIni> lines;
    std::string name;
};
