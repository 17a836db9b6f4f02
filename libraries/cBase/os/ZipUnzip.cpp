#include "ZipUnzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "Log.h"
#include "OsUtils.h"
#include "TimeClass.h"
#include "UserTree.h"

namespace {

// minizip's stdio file functions, except that the archive is opened through UserTree: the bundle
// is written into a folder its user owns, and no link placed there may redirect it. A new
// archive has the mode of the logs it holds, whatever the creation mask.
voidpf ZCALLBACK OpenInTree(voidpf, const void* filename, int mode)
{
    if (filename == nullptr)
        return nullptr;
    int flags = 0;
    const char* fmode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags = O_RDONLY;
        fmode = "rb";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        flags = O_RDWR;
        fmode = "r+b";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        fmode = "wb";
    } else {
        return nullptr;
    }
    int fd = UserTree::OpenFile(static_cast<const char*>(filename), flags, ZipUnzip::kArchiveMode).Release();
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, fmode);
    if (f == nullptr)
        ::close(fd);
    return f;
}

zlib_filefunc64_def TreeFileFuncs()
{
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = OpenInTree;
    return funcs;
}

// Opens a file to add for reading: a regular file only, reached without a link, and without
// other hard links (a second name made in the folder for a file from elsewhere is not packed).
FILE* OpenForReading(const std::string& path)
{
    int fd = UserTree::OpenSoleFile(path).Release();
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// Every regular file below dir (names relative to it), never entering a link.
void ListTree(const std::string& dir, const std::string& sub, const std::string& filter,
              std::vector<std::string>& names)
{
    std::vector<UserTree::Entry> entries;
    if (!UserTree::List(sub.empty() ? dir : dir + "/" + sub, entries))
        return;
    std::vector<std::string> subdirs;
    for (const auto& e : entries) {
        if (!filter.empty() && e.name.compare(0, filter.size(), filter) == 0)
            continue;
        const std::string name = sub.empty() ? e.name : sub + "/" + e.name;
        if (S_ISDIR(e.st.st_mode))
            subdirs.push_back(name);
        else if (S_ISREG(e.st.st_mode))
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& d : subdirs)
        ListTree(dir, d, filter, names);
}

bool IsSeparator(char c)
{
    return c == '/' || c == '\\';
}

// An entry name that stays inside the target: not absolute and no ".." component, with "/" and
// "\" both taken as separators (directories are made by a helper that splits at both).
bool IsSafeEntryName(const std::string& name)
{
    if (name.empty() || IsSeparator(name[0]))
        return false;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end]))
            ++end;
        if (name.compare(start, end - start, "..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

// True when the file is exactly an archive without entries: one end-of-central-directory record
// at offset 0 followed by its comment. minizip cannot open such an archive (it never looks for
// the record at offset 0), though an archive written with no names is one.
bool IsEmptyArchive(const std::string& path)
{
    constexpr size_t kEndRecordSize = 22;     // fixed part of the end record
    constexpr size_t kMaxComment = 0xffff;
    std::unique_ptr<FILE, int (*)(FILE*)> f(OpenForReading(path), &std::fclose);
    if (!f)
        return false;
    unsigned char buf[kEndRecordSize + kMaxComment + 1];
    size_t n = std::fread(buf, 1, sizeof buf, f.get());
    if (n < kEndRecordSize)
        return false;
    auto u16 = [&](size_t at) { return static_cast<unsigned>(buf[at] | (buf[at + 1] << 8)); };
    auto u32 = [&](size_t at) { return u16(at) | (u16(at + 2) << 16); };
    return u32(0) == 0x06054b50     // "PK\5\6"
           && u16(4) == 0 && u16(6) == 0  // this disk, disk of the central directory
           && u16(8) == 0 && u16(10) == 0  // entries on this disk, entries in all
           && u32(12) == 0 && u32(16) == 0  // central directory size and offset
           && u16(20) == n - kEndRecordSize;  // comment length: the rest of the file
}

} // namespace

bool ZipUnzip::Zip(const std::string& directory, const std::vector<std::string>& names,
                   const std::string& zipFile, bool append, std::string*, bool)
{
    zlib_filefunc64_def funcs = TreeFileFuncs();
    // A new archive is a new file (its mode set here), never an old one truncated; a link at its
    // name stays, and the archive is then not made.
    struct stat old {};
    if (!append && UserTree::Stat(zipFile, old) && S_ISREG(old.st_mode))
        UserTree::Unlink(zipFile);
    ::zipFile zf = zipOpen2_64(zipFile.c_str(), append ? APPEND_STATUS_ADDINZIP : APPEND_STATUS_CREATE,
                             nullptr, &funcs);
    if (zf == nullptr)
        return true;

    std::vector<char> block(CopyBlockSize);
    for (const std::string& name : names) {
        const std::string full = directory.empty() ? name : directory + "/" + name;
        size_t skip = 0;
        while (skip < name.size() && IsSeparator(name[skip]))
            ++skip;
        const std::string entry = name.substr(skip);

        struct stat st {};
        if (!UserTree::Stat(full, st) || S_ISLNK(st.st_mode))
            continue;
        struct tm local {};
        time_t modTime = st.st_mtime;
        if (!TimeClass::LocalTm(modTime, local))
            break;  // the archive is closed with what it holds so far

        zip_fileinfo info{};
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        // A file refused for reading gets no entry at all.
        FILE* in = S_ISREG(st.st_mode) ? OpenForReading(full) : nullptr;
        if (S_ISREG(st.st_mode) && in == nullptr)
            continue;
        if (zipOpenNewFileInZip(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, "", Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION) != ZIP_OK) {
            if (in != nullptr)
                std::fclose(in);
            zipClose(zf, "");
            return true;
        }
        if (in != nullptr) {
            for (;;) {
                size_t n = std::fread(block.data(), 1, block.size(), in);
                if (n == 0)
                    break;
                if (zipWriteInFileInZip(zf, block.data(), static_cast<unsigned>(n)) != ZIP_OK)
                    break;
            }
            std::fclose(in);
        }
        zipCloseFileInZip(zf);
    }
    zipClose(zf, "");
    return false;
}

bool ZipUnzip::Zip(const std::string& zipFile, const std::string& directory,
                   const std::string& filter)
{
    std::vector<std::string> names;
    ListTree(directory, "", filter, names);
    return Zip(directory, names, zipFile, false, nullptr, false);
}

bool ZipUnzip::Unzip(const std::string& zipFile, const std::string& directory,
                     std::vector<std::string>& names)
{
    zlib_filefunc64_def funcs = TreeFileFuncs();
    unzFile uf = unzOpen2_64(zipFile.c_str(), &funcs);
    if (uf == nullptr && IsEmptyArchive(zipFile))
        return false;
    if (uf == nullptr) {
        logger.Write(Log::ERR, "ZipUnzip::Unzip failed to open zip file %s", zipFile.c_str());
        return true;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(uf, &global) != UNZ_OK) {
        unzClose(uf);
        return true;
    }
    if (global.number_entry == 0) {
        unzClose(uf);
        return false;
    }

    // The files made by this call: removed again when the archive turns out to be too large.
    std::vector<std::string> made;
    auto refuse = [&](const std::string& what) {
        logger.Write(Log::ERR, "ZipUnzip::Unzip refused %s: %s", zipFile.c_str(), what.c_str());
        for (const auto& p : made)
            UserTree::Unlink(p);
        unzClose(uf);
        return true;
    };
    unsigned long long total = 0;
    std::vector<char> block(CopyBlockSize);
    for (;;) {
        unz_file_info64 info{};
        char nameBuf[MaxEntryNameLength + 1] = {};
        if (unzGetCurrentFileInfo64(uf, &info, nameBuf, sizeof nameBuf - 1, nullptr, 0, nullptr, 0) !=
            UNZ_OK) {
            unzClose(uf);
            return true;
        }
        if (info.size_filename > MaxEntryNameLength) {
            logger.Write(Log::ERR, "ZipUnzip::Unzip entry name too long (%lu bytes) in %s",
                         static_cast<unsigned long>(info.size_filename), zipFile.c_str());
            unzClose(uf);
            return true;
        }
        std::string name(nameBuf);
        const bool isDirectory = !name.empty() && IsSeparator(name.back());
        if (!IsSafeEntryName(name)) {
            logger.Write(Log::ERR, "ZipUnzip::Unzip refused entry %s in %s", name.c_str(),
                         zipFile.c_str());
            unzClose(uf);
            return true;
        }
        // The sizes the archive announces are checked first; the bytes really written are
        // counted as well, since an archive can announce anything.
        if (info.uncompressed_size > MaxEntryBytes)
            return refuse("entry " + name + " is larger than " + std::to_string(MaxEntryBytes) + " bytes");
        if (total + info.uncompressed_size > MaxTotalBytes)
            return refuse("more than " + std::to_string(MaxTotalBytes) + " bytes in all");
        std::string rel = name;
        std::replace(rel.begin(), rel.end(), '\\', '/');
        const std::string path = directory.empty() ? rel : directory + "/" + rel;

        if (isDirectory) {
            if (!OsUtils::CreateDirectory(path, ""))
                return refuse("cannot make folder " + name);
        } else {
            if (unzOpenCurrentFile(uf) != UNZ_OK) {
                unzClose(uf);
                logger.Write(Log::ERR, "unzOpenCurrentFile failed");
                return true;
            }
            names.push_back(name);
            size_t slash = path.rfind('/');
            if (slash != std::string::npos) {
                std::string parent = path.substr(0, slash);
                if (!parent.empty() && parent != ".")
                    OsUtils::CreateDirectory(parent, "");
            }
            // Through UserTree: no folder of the path may be a link, the file itself neither.
            struct stat before {};
            const bool existed = UserTree::Stat(path, before);
            UserTree::Fd out = UserTree::OpenFile(path, O_WRONLY | O_CREAT | O_TRUNC, ExtractedFileMode);
            if (!out.Ok()) {
                logger.Write(Log::ERR, "ZipUnzip::Unzip failed to open file %s", path.c_str());
                std::printf("Failed to open file");
                unzCloseCurrentFile(uf);
                unzClose(uf);
                return true;
            }
            if (!existed)
                made.push_back(path);
            // An entry overwritten in place keeps its inode: its mode is set here too.
            ::fchmod(out.Get(), ExtractedFileMode);
            bool failed = false;
            unsigned long long written = 0;
            const unsigned long long packed = info.compressed_size > 0 ? info.compressed_size : 1;
            for (;;) {
                int n = unzReadCurrentFile(uf, block.data(), static_cast<unsigned>(block.size()));
                if (n == 0)
                    break;
                if (n < 0) {
                    failed = true;
                    break;
                }
                written += static_cast<unsigned long long>(n);
                total += static_cast<unsigned long long>(n);
                if (written > MaxEntryBytes || total > MaxTotalBytes ||
                    (written > RatioFloorBytes && written / packed > MaxCompressionRatio)) {
                    out.Reset();
                    unzCloseCurrentFile(uf);
                    if (existed)
                        made.push_back(path);  // what is there now is this archive's
                    return refuse("entry " + name + " expands beyond the limits (" + std::to_string(written) +
                                  " bytes from " + std::to_string(info.compressed_size) + ")");
                }
                const char* p = block.data();
                size_t left = static_cast<size_t>(n);
                while (left > 0) {
                    ssize_t w = ::write(out.Get(), p, left);
                    if (w < 0 && errno == EINTR)
                        continue;
                    if (w <= 0) {
                        failed = true;
                        break;
                    }
                    p += w;
                    left -= static_cast<size_t>(w);
                }
                if (failed)
                    break;
            }
            out.Reset();
            // Closing the entry checks its CRC: a damaged entry is a failure, not a success.
            if (unzCloseCurrentFile(uf) != UNZ_OK)
                failed = true;
            if (failed) {
                logger.Write(Log::ERR, "ZipUnzip::Unzip failed to extract %s", path.c_str());
                unzClose(uf);
                return true;
            }
        }

        int next = unzGoToNextFile(uf);
        if (next == UNZ_END_OF_LIST_OF_FILE)
            break;
        if (next != UNZ_OK) {
            unzClose(uf);
            return true;
        }
    }
    unzClose(uf);
    return false;
}
