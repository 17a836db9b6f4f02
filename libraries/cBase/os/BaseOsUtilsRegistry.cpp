// The settings store: typed values in INI files, read anew by every operation.

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <map>
#include <cstdlib>
#include <cstring>

#include "BaseOsUtils.h"
#include "Binary.h"
#include "IniDb.h"
#include "Log.h"
#include "MutexLocker.h"
#include "OsUtils.h"
#include "ProcessManager.h"

// Keeps typed settings in INI files, where the hive argument is the path of the file. A read that
// finds no value stores the caller's default and hands that back, so reads can write too.
// Operations on stored values hold registryMutex from the lookup to the commit and open an IniDb
// of their own. Some of them call others while holding the mutex, so it must allow the same thread
// to lock it again. Stores are committed only when Storable agrees, and a failed commit shows in
// the log, not in the result.
Mutex BaseOsUtils::registryMutex;
std::string BaseOsUtils::defaultHKey;

namespace {

// Both names are appended straight to a home folder, so they must start with a slash.
constexpr const char* kHkcuFile = "/.tavoria/HKCU_registry.ini";
constexpr const char* kHklmFile = "/.tavoria/HKLM_registry.ini";

// Whether the database takes a store under this section and name (and these lines). A store it
// refuses writes nothing, so the operation must not commit either: a commit would rewrite the
// file (a new inode, the mode set anew) for no change.
bool Storable(const std::string& key, const std::string& name, const std::vector<std::string>& values = {}) {
    return IniDb::IsStorable(key, name, values);
}


// A settings write that could not be saved (a full home, a read-only file system) is said at
// ERR, once a minute for each value, so that a full disk does not flood the log. When the log
// cannot be written either, the log writer puts the line on standard error. Called under
// registryMutex, which also guards the table.
std::map<std::string, long long> gLastWriteFailure;  // hive, key and value to when it was said (s)
constexpr size_t kMaxWriteFailuresKept = 256;

void Commit(IniDb& db, const std::string& hKey, const std::string& key, const std::string& name) {
    if (db.Commit())
        return;
    // Saved before the clock call and the logging, either of which may overwrite errno.
    const int err = errno;
    // The monotonic clock keeps the one-minute window right when the wall clock is set forward or
    // back.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const long long seconds = static_cast<long long>(now.tv_sec);
    // The line breaks keep the parts apart: without them key "ab" with name "c" and key "a" with
    // name "bc" would share one entry.
    const std::string id = hKey + "\n" + key + "\n" + name;
    auto it = gLastWriteFailure.find(id);
    // A failure logged at second 100 silences the same value up to second 159; one at 160 is
    // logged again. Silenced failures leave the stored time alone, so a steady failure still shows
    // once a minute.
    if (it != gLastWriteFailure.end() && seconds - it->second < 60)
        return;
    // Bounds the memory used when many different values fail. The price is that values logged less
    // than a minute ago may be logged again.
    if (gLastWriteFailure.size() >= kMaxWriteFailuresKept)
        gLastWriteFailure.clear();
    gLastWriteFailure[id] = seconds;
    logger.Write(Log::ERR, "BaseOsUtils: settings write failed: %s [%s] %s: %s", hKey.c_str(), key.c_str(),
                 name.c_str(), std::strerror(err));
}

}  // namespace

// The first call that yields a non-empty path fixes it for the life of the process; later
// arguments are ignored. Without a path or HOME the string stays empty, so the next call tries
// again and logs again. The result refers to the one static string, so a change made through it is
// seen by every later caller.
std::string& BaseOsUtils::MakeHKeyCurrentUser(const char* path) {
    static std::string hkcu;
    if (hkcu.empty()) {
        if (path) {
            hkcu = path;
        } else if (const char* home = getenv("HOME")) {
            hkcu = std::string(home) + kHkcuFile;
        } else {
            logger.Write(Log::ERR, "BaseOsUtils::MakeHKeyCurrentUser the HOME environment variable is missing");
        }
    }
    return hkcu;
}

// Settles its path on first use as MakeHKeyCurrentUser does, but falls back on OsUtils::GetMyHome
// rather than on HOME.
std::string& BaseOsUtils::MakeHKeyLocalMachine(const char* path) {
    static std::string hklm;
    if (hklm.empty())
        hklm = path ? std::string(path) : OsUtils::GetMyHome() + kHklmFile;
    return hklm;
}

// Copies the current-user path on first use, unless SetDefaultHKey has set one. While the text is
// empty, after a missing HOME or a SetDefaultHKey(""), each call asks again.
std::string& BaseOsUtils::GetDefaultHKey() {
    if (defaultHKey.empty())
        defaultHKey = MakeHKeyCurrentUser(nullptr);
    return defaultHKey;
}

void BaseOsUtils::SetDefaultHKey(const std::string& path) { defaultHKey = path; }

// Takes no notice of SetDefaultHKey or of a path given to MakeHKeyCurrentUser: it is built from
// the home folder on each call.
std::string BaseOsUtils::GetDefaultRegistryFileLocation() { return OsUtils::GetMyHome() + kHkcuFile; }

bool BaseOsUtils::CheckRegistryValExists(const std::string& hKey, const std::string& key, const std::string& name) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    return db.CheckIfExists(hKey.c_str(), key.c_str(), name.c_str());
}

// The result says whether the text handed back is non-empty, not whether the value existed: a
// missing value with default "x" gives true, a stored empty text gives false. Use
// CheckRegistryValExists to tell these apart.
bool BaseOsUtils::GetRegistryString(const std::string& hKey, const std::string& key, const std::string& name,
                                    std::string& out, const char* def) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    // A null default counts as an empty text, which is then what gets stored for a missing value.
    if (!def)
        def = "";
    bool exists = db.GetString(hKey.c_str(), key.c_str(), name.c_str(), out, def);
    if (!exists) {
        db.PutString(hKey.c_str(), key.c_str(), name.c_str(), def);
        if (Storable(key, name, {def}))
            Commit(db, hKey, key, name);
    }
    return !out.empty();
}

// Reads first so that an unchanged value costs no rewrite of the file. For a missing value that
// read already stores "", so setting "" is then complete. The result is true even when the store
// is refused or the commit fails.
bool BaseOsUtils::SetRegistryString(const std::string& hKey, const std::string& key, const std::string& name,
                                    const std::string& value) {
    MutexLocker g(&registryMutex);
    std::string current;
    GetRegistryString(hKey, key, name, current, "");
    if (current == value)
        return true;
    // Opened only after the nested read, so that it starts from a file that already holds any
    // default stored there.
    IniDb db(true);
    db.PutString(hKey.c_str(), key.c_str(), name.c_str(), value);
    if (Storable(key, name, {value}))
        Commit(db, hKey, key, name);
    return true;
}

// Unlike GetRegistryString, the result tells whether the value was there before the call; out is
// meant to be used either way.
bool BaseOsUtils::GetRegistryULong(const std::string& hKey, const std::string& key, const std::string& name,
                                   unsigned int& out, unsigned int def) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    bool exists = db.GetULong(hKey.c_str(), key.c_str(), name.c_str(), out, def);
    if (!exists) {
        // Stores out rather than def, and so relies on GetULong having put the default into out
        // for a missing value.
        db.PutULong(hKey.c_str(), key.c_str(), name.c_str(), out);
        if (Storable(key, name))
            Commit(db, hKey, key, name);
    }
    return exists;
}

// Compares before writing, as SetRegistryString does. A missing value is stored as 0 by the nested
// read, so setting 0 needs no second write.
bool BaseOsUtils::SetRegistryULong(const std::string& hKey, const std::string& key, const std::string& name,
                                   unsigned int value) {
    MutexLocker g(&registryMutex);
    unsigned int current = 0;
    GetRegistryULong(hKey, key, name, current, 0);
    if (current == value)
        return true;
    IniDb db(true);
    db.PutULong(hKey.c_str(), key.c_str(), name.c_str(), value);
    if (Storable(key, name))
        Commit(db, hKey, key, name);
    return true;
}

// Returns false for an empty list, whether it was stored or came from the default.
bool BaseOsUtils::GetRegistryMultiString(const std::string& hKey, const std::string& key, const std::string& name,
                                         std::vector<std::string>& out, const std::vector<std::string>& def) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    out.clear();
    if (!db.GetString(hKey.c_str(), key.c_str(), name.c_str(), out, "")) {
        db.PutString(hKey.c_str(), key.c_str(), name.c_str(), def);
        if (Storable(key, name, def))
            Commit(db, hKey, key, name);
        out = def;
    }
    return !out.empty();
}

// Writes without comparing with the stored list, so setting the same lines again still commits.
bool BaseOsUtils::SetRegistryMultiString(const std::string& hKey, const std::string& key, const std::string& name,
                                         const std::vector<std::string>& values) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    db.PutString(hKey.c_str(), key.c_str(), name.c_str(), values);
    if (Storable(key, name, values))
        Commit(db, hKey, key, name);
    return true;
}

namespace {

// Lays a value out as its byte count followed by the bytes; GetRegistryBinary reads in that order,
// so both must change together. Called with registryMutex held.
void StoreBinary(IniDb& db, const std::string& hKey, const std::string& key, const std::string& name,
                 const unsigned char* data, unsigned long length) {
    Binary b;
    b.WriteULong(static_cast<unsigned int>(length));
    if (data && length)
        b.WriteBytes(data, static_cast<unsigned int>(length));
    db.PutBinary(hKey.c_str(), key.c_str(), name.c_str(), b);
    if (Storable(key, name))
        Commit(db, hKey, key, name);
}

}  // namespace

// On true, out is a new array that the caller must free with delete[], also when the length is 0
// or the bytes came from the default. On false, the stored value could not be read; the default is
// neither used nor stored then.
bool BaseOsUtils::GetRegistryBinary(const std::string& hKey, const std::string& key, const std::string& name,
                                    unsigned char*& out, unsigned long& outLength, const unsigned char* def,
                                    unsigned long defLength) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    Binary b;
    if (db.GetBinary(hKey.c_str(), key.c_str(), name.c_str(), b)) {
        try {
            unsigned int n = 0;
            b.ReadULong(n);
            // The count comes from a file the user can edit: it must fit in what was stored.
            if (n > b.ReadAvail())
                throw Binary::Exception();
            // Allocated only after the count has passed the check: a stored count of 5 with 3
            // bytes behind it throws first and leaves out as it was.
            out = new unsigned char[n ? n : 1];
            b.ReadBytes(out, n);
            outLength = n;
            return true;
        } catch (const Binary::Exception&) {
            logger.Write(Log::ERR, "BaseOsUtils::GetRegistryBinary caught binary exception");
            return false;
        }
    }
    // No such value yet: the default is stored, and the caller gets a copy of it, so that freeing
    // out never touches def.
    StoreBinary(db, hKey, key, name, def, defLength);
    out = new unsigned char[defLength ? defLength : 1];
    if (def && defLength)
        std::memcpy(out, def, defLength);
    outLength = defLength;
    return true;
}

bool BaseOsUtils::SetRegistryBinary(const std::string& hKey, const std::string& key, const std::string& name,
                                    const unsigned char* data, unsigned long length) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    StoreBinary(db, hKey, key, name, data, length);
    return true;
}

// Only the first character is looked at, and what follows is appended unchanged: "~/data" becomes
// the full home folder plus "/data", and a leading '%' stands for the process path. Other texts
// come back as they are.
std::string BaseOsUtils::ConvertRegistryPathToFullpath(const std::string& text) {
    if (text.empty())
        return text;
    if (text[0] == '~')
        return OsUtils::GetMyFullHome() + text.substr(1);
    if (text[0] == '%')
        return ProcessManager::GetMyProcessPath() + text.substr(1);
    return text;
}

// A default is stored in its short form and only out is expanded, so "~/data" in the file follows
// the home folder if that moves. The result is true even for an empty path.
bool BaseOsUtils::GetRegistryDirectory(const std::string& hKey, const std::string& key, const std::string& name,
                                       std::string& out, const char* def) {
    MutexLocker g(&registryMutex);
    std::string text;
    GetRegistryString(hKey, key, name, text, def);
    out = ConvertRegistryPathToFullpath(text);
    return true;
}

// Puts '~' in place of the home folder: with home /home/u, /home/u/data is stored as "~/data".
// Paths that start differently are stored unchanged.
bool BaseOsUtils::SetRegistryDirectory(const std::string& hKey, const std::string& key, const std::string& name,
                                       const std::string& path) {
    MutexLocker g(&registryMutex);
    std::string home = OsUtils::GetMyHome();
    if (path.compare(0, home.size(), home) == 0)
        return SetRegistryString(hKey, key, name, "~" + path.substr(home.size()));
    return SetRegistryString(hKey, key, name, path);
}

// A non-empty environment variable wins and is not written to the store; an empty one counts as
// unset. Only the fallback touches the file, so the mutex is taken there.
bool BaseOsUtils::GetRegistryEnv(const std::string& hKey, const std::string& key, const std::string& name,
                                 const std::string& variable, std::string& out, const char* def) {
    const char* v = getenv(variable.c_str());
    if (v && *v) {
        out = v;
        return true;
    }
    return GetRegistryString(hKey, key, name, out, def);
}

bool BaseOsUtils::DeleteRegistryValue(const std::string& hKey, const std::string& key, const std::string& name) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    // Removing a value that is not there writes nothing.
    if (!db.CheckIfExists(hKey.c_str(), key.c_str(), name.c_str()))
        return true;
    db.DeleteElement(hKey.c_str(), key.c_str(), name.c_str());
    Commit(db, hKey, key, name);
    return true;
}

// Removes just the section named key\subkey; sections further below it, such as key\subkey\x,
// stay.
bool BaseOsUtils::DeleteRegistryKey(const std::string& hKey, const std::string& key, const std::string& subkey) {
    MutexLocker g(&registryMutex);
    IniDb db(true);
    const std::string section = key + "\\" + subkey;
    std::vector<std::string> sections;
    db.GetSections(hKey.c_str(), sections);
    // Removing a key that is not there writes nothing.
    if (std::find(sections.begin(), sections.end(), section) == sections.end())
        return true;
    db.DeleteSection(hKey.c_str(), section.c_str());
    Commit(db, hKey, key, subkey);
    return true;
}

// Adds one backslash-separated path to the tree, a level per call: "a\b\c" finds or makes "a",
// then goes on with "b\c" inside it. Leading backslashes are dropped, so doubled ones make no
// empty node, and existing nodes are shared.
void BaseOsUtils::AddKeyNode(const std::string& path, KeyNode& node) {
    std::string p = path;
    while (!p.empty() && p[0] == '\\')
        p.erase(0, 1);
    if (p.empty())
        return;
    auto slash = p.find('\\');
    std::string first = p.substr(0, slash);
    auto it = node.children.find(KeyNode(first));
    if (it == node.children.end())
        it = node.children.insert(KeyNode(first)).first;
    if (slash == std::string::npos)
        return;
    // Set elements are immutable: take the child out, extend it, put it back.
    KeyNode child = *it;
    node.children.erase(it);
    AddKeyNode(p.substr(slash + 1), child);
    node.children.insert(std::move(child));
}

// The character after the prefix must be a backslash: for key "Net", section "Net\A" adds "A",
// while "Network" and "Net" itself add nothing.
void BaseOsUtils::GetKeyNodes(const std::string& hKey, const std::string& key, KeyNode& root) {
    MutexLocker g(&registryMutex);
    std::vector<std::string> names;
    {
        IniDb db(true);
        db.GetSections(hKey.c_str(), names);
    }
    for (const auto& n : names)
        if (n.size() > key.size() && n.compare(0, key.size(), key) == 0 && n[key.size()] == '\\')
            AddKeyNode(n.substr(key.size() + 1), root);
}

// Gives the direct children only: sections key\a\x and key\a\y yield a single "a".
std::vector<std::string> BaseOsUtils::GetSubkeys(const std::string& hKey, const std::string& key) {
    KeyNode root(key);
    GetKeyNodes(hKey, key, root);
    std::vector<std::string> out;
    for (const auto& c : root.children)
        out.push_back(c.name);
    return out;
}

// Gives the bare names of the deepest nodes, without the path to them: key\a\x and key\b\x yield
// "x" twice, and a section key\a is not listed once key\a\x exists.
std::vector<std::string> BaseOsUtils::GetSubkeysToLeafNodes(const std::string& hKey, const std::string& key) {
    KeyNode root("");
    GetKeyNodes(hKey, key, root);
    std::vector<std::string> out;
    // With nothing below the key the list holds one empty name, so callers get at least one entry.
    if (root.children.empty())
        out.push_back("");
    for (const auto& c : root.children)
        GetSubkeysToLeafNodes(c, out);
    return out;
}

// Walks depth first, appending to out; a node counts as a leaf when it has no children.
void BaseOsUtils::GetSubkeysToLeafNodes(KeyNode node, std::vector<std::string>& out) {
    if (node.children.empty()) {
        out.push_back(node.name);
        return;
    }
    for (const auto& c : node.children)
        GetSubkeysToLeafNodes(c, out);
}
