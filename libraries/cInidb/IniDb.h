/*
 * Gives callers typed reads and writes of INI elements, with path, section and element passed on
 * each call and the loaded files kept in one list inside the object. Typed methods have a form for
 * one value and one for a vector, since an element may own several lines. Put and Delete calls
 * return nothing, so whether edits reached disk is learned only from the result of Commit.
 */
#pragma once
// A typed database over INI files: values addressed by file path, section and element, kept in
// memory per file until Commit writes them.

#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "FileIni.h"
#include "Mutex.h"
#include "MutexLocker.h"

// Forward declarations are enough because these types appear below only by reference or as the
// element type of a vector passed by reference. Code that calls those methods must include the
// full definitions itself.
class Binary;
class TimeClass;
namespace tav {
class IPAddr;
}

class IniDb {
public:
    // explicit stops a bare bool from converting into a database. The parameter hides the member
    // of the same name, so an assignment in the constructor body needs this->.
    explicit IniDb(bool lockFiles);
    IniDb(const IniDb& other);
    IniDb& operator=(const IniDb& other);
    virtual ~IniDb();

    // Raw text access.
    bool GetDBStr(const char* file, const char* section, const char* element, std::vector<std::string>& values);
    // Takes no default, unlike GetString, so the caller has to test the result before relying on
    // value.
    bool GetDBStr(const char* file, const char* section, const char* element, std::string& value);
    bool CheckIfExists(const char* file, const char* section, const char* element);
    // Replaces the element's lines; an empty list removes it. Refuses (logs, writes nothing)
    // names and values that would break the line layout of the file.
    void PutString(const char* file, const char* section, const char* element, const std::vector<std::string>& values);
    // A string literal picks this overload, because array-to-pointer conversion ranks above
    // building a std::string.
    void PutString(const char* file, const char* section, const char* element, const char* value);
    // A refused write is not visible in the void return; a caller that must know asks IsStorable
    // first.
    void PutString(const char* file, const char* section, const char* element, const std::string& value);

    bool GetString(const char* file, const char* section, const char* element, std::string& out, const char* def);
    bool GetString(const char* file, const char* section, const char* element, std::vector<std::string>& out,
                   const char* def);

    bool GetLong(const char* file, const char* section, const char* element, int* out, int def);
    bool GetLong(const char* file, const char* section, const char* element, std::vector<long>& out, int def);
    // The single form carries an int while the vector form carries long. Where long has 64 bits
    // and int 32, passing 5000000000 here arrives as 705032704, but survives as a vector element.
    void PutLong(const char* file, const char* section, const char* element, int value);
    void PutLong(const char* file, const char* section, const char* element, const std::vector<long>& values);

    bool GetULong(const char* file, const char* section, const char* element, unsigned int& out, unsigned int def);
    bool GetULong(const char* file, const char* section, const char* element, std::vector<unsigned long>& out,
                  unsigned int def);
    // A negative argument converts without an error: -1 arrives as 4294967295 when unsigned int
    // has 32 bits.
    void PutULong(const char* file, const char* section, const char* element, unsigned int value);
    void PutULong(const char* file, const char* section, const char* element, const std::vector<unsigned long>& values);

    bool GetShort(const char* file, const char* section, const char* element, short& out, short def);
    bool GetShort(const char* file, const char* section, const char* element, std::vector<short>& out, short def);
    // An int argument is narrowed at the call, before any code here can check it: with a 16-bit
    // short, 70000 arrives as 4464.
    void PutShort(const char* file, const char* section, const char* element, short value);
    void PutShort(const char* file, const char* section, const char* element, const std::vector<short>& values);

    bool GetUShort(const char* file, const char* section, const char* element, unsigned short& out,
                   unsigned short def);
    bool GetUShort(const char* file, const char* section, const char* element, std::vector<unsigned short>& out,
                   unsigned short def);
    void PutUShort(const char* file, const char* section, const char* element, unsigned short value);
    void PutUShort(const char* file, const char* section, const char* element,
                   const std::vector<unsigned short>& values);

    bool GetChar(const char* file, const char* section, const char* element, char& out, char def);
    bool GetChar(const char* file, const char* section, const char* element, std::vector<char>& out, char def);
    void PutChar(const char* file, const char* section, const char* element, char value);
    void PutChar(const char* file, const char* section, const char* element, const std::vector<char>& values);

    // The single form takes a pointer where GetChar takes a reference, so swapping one for the
    // other means changing the argument too.
    bool GetCharAsVal(const char* file, const char* section, const char* element, char* out, char def);
    bool GetCharAsVal(const char* file, const char* section, const char* element, std::vector<char>& out, char def);
    void PutCharAsVal(const char* file, const char* section, const char* element, char value);
    void PutCharAsVal(const char* file, const char* section, const char* element, const std::vector<char>& values);

    bool GetDouble(const char* file, const char* section, const char* element, double& out, double def);
    bool GetDouble(const char* file, const char* section, const char* element, std::vector<double>& out, double def);
    void PutDouble(const char* file, const char* section, const char* element, double value);
    void PutDouble(const char* file, const char* section, const char* element, const std::vector<double>& values);

    bool GetBool(const char* file, const char* section, const char* element, bool& out, bool def);
    bool GetBool(const char* file, const char* section, const char* element, std::vector<bool>& out, bool def);
    // Pointers convert to bool, so passing the literal "false" compiles and arrives as true; pass
    // a real bool.
    void PutBool(const char* file, const char* section, const char* element, bool value);
    void PutBool(const char* file, const char* section, const char* element, const std::vector<bool>& values);

    // There is no default parameter as in the numeric getters, so the result must be tested before
    // out is used.
    bool GetDateTime(const char* file, const char* section, const char* element, TimeClass& out);
    bool GetDateTime(const char* file, const char* section, const char* element, std::vector<TimeClass>& out);
    void PutDateTime(const char* file, const char* section, const char* element, const TimeClass& value);
    void PutDateTime(const char* file, const char* section, const char* element, const std::vector<TimeClass>& values);

    bool GetIPAddr(const char* file, const char* section, const char* element, tav::IPAddr& out,
                   const tav::IPAddr& def);
    bool GetIPAddr(const char* file, const char* section, const char* element, std::vector<tav::IPAddr>& out,
                   const tav::IPAddr& def);
    void PutIPAddr(const char* file, const char* section, const char* element, const tav::IPAddr& value);
    void PutIPAddr(const char* file, const char* section, const char* element, const std::vector<tav::IPAddr>& values);

    bool GetBinary(const char* file, const char* section, const char* element, Binary& out);
    bool GetBinary(const char* file, const char* section, const char* element, std::vector<Binary>& out);
    // The size cannot be derived from an untyped pointer, so length must match the block; being an
    // int, it cannot express more than 2147483647 where int has 32 bits.
    void PutBinary(const char* file, const char* section, const char* element, const void* data, int length);
    // The non-const reference rules out temporaries and const objects; name a Binary variable
    // first.
    void PutBinary(const char* file, const char* section, const char* element, Binary& value);
    void PutBinary(const char* file, const char* section, const char* element, std::vector<Binary>& values);

    // Whole files.
    void GetSections(const char* file, std::vector<std::string>& names);
    unsigned int NumSections(const char* file);
    // Takes std::string where the neighbouring methods take const char*, so a null pointer must
    // not be passed: constructing a std::string from null is undefined. The names come back by
    // value and stay usable after the file is closed.
    std::vector<std::string> GetElementsInSection(const std::string& file, const std::string& section);
    void DeleteSection(const char* file, const char* section);
    void DeleteElement(const char* file, const char* section, const char* element);
    void DeleteAll(const char* file);
    // Saves every file loaded; false (errno of the first failure) when one could not be written.
    bool Commit();
    // Returns nothing, so a caller that needs to know whether its edits were written calls Commit
    // and checks the result first.
    void CloseFile(const char* file);
    void CloseAllFiles();

    // Codec of binary values.
    static void EncodeBinary(Binary& block, std::string& out);
    static void DecodeBinary(const std::string& text, Binary& block);

    // Text utilities.
    static void WriteLine(const std::string& prefix, const std::string& text, std::ofstream& out);
    static void WriteData(const std::string& prefix, const std::vector<std::string>& values, std::ofstream& out);
    static void WriteRawLine(const std::vector<std::string>& lines, std::ofstream& out);
    // Needs a real file stream; a string stream does not bind to std::ifstream.
    // SectionIni::ReadLine accepts any std::istream.
    static void ReadLine(std::ifstream& in, std::string& line, std::vector<std::string>& raw);

    // True when a name or value can be stored without changing the file's line structure.
    static bool IsSafeName(const std::string& name);
    // A line break is the typical danger: the value "a\nb=1" stored under k would be read back as
    // k=a plus a new element b.
    static bool IsSafeValue(const std::string& value);
    // Section names are read back up to the first ']', so "a]b" would return as "a" and no longer
    // match its own lookups.
    static bool IsSafeSection(const std::string& section);
    // Whether PutString stores these lines (it refuses, and logs, anything else).
    static bool IsStorable(const std::string& section, const std::string& element,
                           const std::vector<std::string>& values);

private:
    FileIni& Open(const char* file);

    // A std::list keeps references to its elements valid while others are added or removed, which
    // a vector would not do on growth. A FileIni reference from Open still dies when its own
    // element is erased.
    std::list<FileIni> cache;
    // mutable allows locking through a const IniDb, such as the source object in the copy
    // constructor and operator=.
    mutable Mutex cacheLock;
    bool lockFiles;
};
