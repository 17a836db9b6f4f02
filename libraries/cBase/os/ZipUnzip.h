#pragma once
// Writing and reading zip archives (the log bundle of the local web API) on zlib's minizip.
// Every operation returns true when it failed.
//
// The daemon runs as root and works inside directories that users own: every file is reached
// through UserTree, so the writer never follows a link when it creates the archive, lists the
// folder or opens a file to add, and the reader refuses entries with absolute names, ".."
// components, or a path through a symbolic link, so it writes nothing outside the target
// directory. The reader also refuses archives that expand too far (MaxEntryBytes, MaxTotalBytes,
// MaxCompressionRatio), and removes the files it made before it stopped.

#include <string>
#include <vector>

class ZipUnzip {
public:
    // Adds the named files of directory (directory + "/" + name; the name alone when directory
    // is empty) to zipFile, appending to an existing archive when append is true and replacing it
    // otherwise. Entry names are the names without leading "/" and "\". A name that cannot be
    // examined, or is a symbolic link, is left out; one that cannot be read becomes an empty
    // entry. The last two parameters have no effect.
    static bool Zip(const std::string& directory, const std::vector<std::string>& names,
                    const std::string& zipFile, bool append, std::string* unused1, bool unused2);
    // Adds every file below directory (names relative to it, in listing order) to a new archive.
    // Entries whose names begin with a non-empty filter are left out.
    static bool Zip(const std::string& zipFile, const std::string& directory,
                    const std::string& filter);
    // Extracts the archive into directory and appends the name of every file extracted to names.
    static bool Unzip(const std::string& zipFile, const std::string& directory,
                      std::vector<std::string>& names);

    static constexpr size_t CopyBlockSize = 8192;
    // Limits of Unzip: one entry, the whole archive, and bytes out per byte in (checked once an
    // entry is past RatioFloorBytes, so small well-compressed files pass).
    static constexpr unsigned long long MaxEntryBytes = 64ull << 20;
    static constexpr unsigned long long MaxTotalBytes = 256ull << 20;
    static constexpr unsigned long long MaxCompressionRatio = 200;
    static constexpr unsigned long long RatioFloorBytes = 1ull << 20;
    // Modes, never left to the creation mask: an archive as the logs it holds, extracted files.
    static constexpr unsigned int kArchiveMode = 0640;
    static constexpr unsigned int ExtractedFileMode = 0640;
    static constexpr size_t MaxEntryNameLength = 511;
};
