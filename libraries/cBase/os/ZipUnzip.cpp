#include "ZipUnzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <minizip/unzip.h>
#include <minizip/zip.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>

#include "Log.h"
#include "OsUtils.h"

namespace {

// minizip's stdio file functions, except that the archive is opened with O_NOFOLLOW: the bundle
// is written into a directory its user owns, and a link placed there must not redirect it.
voidpf ZCALLBACK OpenNoFollow(voidpf, const void* filename, int mode)
{
    if (filename == nullptr)
        return nullptr;
    int flags = O_CLOEXEC | O_NOFOLLOW;
    const char* fmode = nullptr;
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        flags |= O_RDONLY;
        fmode = "rb";
    } else if (mode & ZLIB_FILEFUNC_MODE_EXISTING) {
        flags |= O_RDWR;
        fmode = "r+b";
    } else if (mode & ZLIB_FILEFUNC_MODE_CREATE) {
        flags |= O_WRONLY | O_CREAT | O_TRUNC;
        fmode = "wb";
    } else {
        return nullptr;
    }
    int fd = ::open(static_cast<const char*>(filename), flags, 0666);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, fmode);
    if (f == nullptr)
        ::close(fd);
    return f;
}

zlib_filefunc64_def NoFollowFileFuncs()
{
    zlib_filefunc64_def funcs;
    fill_fopen64_filefunc(&funcs);
    funcs.zopen64_file = OpenNoFollow;
    return funcs;
}

// Opens a file to add for reading, never through a link and never blocking on a FIFO swapped in
// for it; anything but a regular file reads as empty.
FILE* OpenForReading(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    FILE* f = ::fdopen(fd, "rb");
    if (f == nullptr)
        ::close(fd);
    return f;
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

// True when a directory component of name (all of them when it names a directory, all but the
// last otherwise) already exists below the target as a symbolic link, which could lead outside.
bool PassesThroughLink(const std::string& directory, const std::string& name, bool isDirectory)
{
    std::string path = directory;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = start;
        while (end < name.size() && !IsSeparator(name[end]))
            ++end;
        bool last = end >= name.size();
        if (last && !isDirectory)
            break;
        if (end > start) {
            path = path.empty() ? name.substr(start, end - start)
                                : path + "/" + name.substr(start, end - start);
            if (OsUtils::GetFType(path) == OsUtils::FT_LINK)
                return true;
        }
        start = end + 1;
    }
    return false;
}

// Creates the output file, never through a link. An existing file is overwritten.
FILE* CreateOutput(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return nullptr;
    FILE* f = ::fdopen(fd, "wb");
    if (f == nullptr)
        ::close(fd);
    return f;
}

// True when the file is exactly an archive without entries: one end-of-central-directory record
// at offset 0 followed by its comment. minizip cannot open such an archive (it never looks for
// the record at offset 0), though an archive written with no names is one.
bool IsEmptyArchive(const std::string& path)
{
    constexpr size_t kEndRecordSize = 22;     // fixed part of the end record
    constexpr size_t kMaxComment = 0xffff;
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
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
    zlib_filefunc64_def funcs = NoFollowFileFuncs();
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
        if (::lstat(full.c_str(), &st) != 0 || S_ISLNK(st.st_mode))
            continue;
        struct tm local {};
        time_t modTime = st.st_mtime;
        if (::localtime_r(&modTime, &local) == nullptr)
            break;  // the archive is closed with what it holds so far

        zip_fileinfo info{};
        info.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
        info.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
        info.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
        info.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
        info.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
        info.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
        if (zipOpenNewFileInZip(zf, entry.c_str(), &info, nullptr, 0, nullptr, 0, "", Z_DEFLATED,
                                Z_DEFAULT_COMPRESSION) != ZIP_OK) {
            zipClose(zf, "");
            return true;
        }
        if (FILE* in = OpenForReading(full)) {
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
    std::set<tavFileInfo> files;
    std::set<tavDirInfo> dirs;
    OsUtils::GetFiles(directory, "", files, dirs, true, filter, 0);
    std::vector<std::string> names;
    names.reserve(files.size());
    for (const auto& f : files)
        names.push_back(f.mName);
    return Zip(directory, names, zipFile, false, nullptr, false);
}

bool ZipUnzip::Unzip(const std::string& zipFile, const std::string& directory,
                     std::vector<std::string>& names)
{
    unzFile uf = unzOpen64(zipFile.c_str());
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
        const std::string name(nameBuf);
        const bool isDirectory = !name.empty() && name.back() == '/';
        if (!IsSafeEntryName(name) || PassesThroughLink(directory, name, isDirectory)) {
            logger.Write(Log::ERR, "ZipUnzip::Unzip refused entry %s in %s", name.c_str(),
                         zipFile.c_str());
            unzClose(uf);
            return true;
        }
        const std::string path = directory.empty() ? name : directory + "/" + name;

        if (isDirectory) {
            OsUtils::CreateDirectory(path, "");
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
            FILE* out = CreateOutput(path);
            if (out == nullptr) {
                logger.Write(Log::ERR, "ZipUnzip::Unzip failed to open file %s", path.c_str());
                std::printf("Failed to open file");
                unzCloseCurrentFile(uf);
                unzClose(uf);
                return true;
            }
            bool failed = false;
            for (;;) {
                int n = unzReadCurrentFile(uf, block.data(), static_cast<unsigned>(block.size()));
                if (n == 0)
                    break;
                if (n < 0 || std::fwrite(block.data(), 1, static_cast<size_t>(n), out) !=
                                 static_cast<size_t>(n)) {
                    failed = true;
                    break;
                }
            }
            if (std::fclose(out) != 0)
                failed = true;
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
