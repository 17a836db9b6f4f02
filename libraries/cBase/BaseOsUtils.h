#pragma once
// Static operations of the portable half of the OS layer. This file holds the small file, path
// and text helpers that the whole system shares: a lock on a path shared between processes,
// copying and renaming, path splitting, case conversion, trimming, replacement, a wildcard match
// and a hexadecimal dump. None of them keeps state except the file locks.

#include <atomic>
#include <map>
#include <ostream>
#include <string>

class BaseOsUtils {
public:
    // --- Files ---
    // Copies from into to (created with mode 0644 when missing, never truncated, never through a
    // symbolic link). False, with a log line, when a file cannot be opened or the read fails.
    static bool CopyFile(const std::string& from, const std::string& to);
    // Zips directory into zipFile; the archive's size in bytes, or 0 when the directory is
    // missing or the zip fails.
    static long CompressDirectory(const std::string& directory, const std::string& zipFile);
    // 0, or -1 when rename fails.
    static int Rename(const std::string& from, const std::string& to);

    // --- Paths ---
    // The text before the last "/" or "\"; false and empty without a separator.
    static bool GetDirectoryPart(const std::string& path, std::string& directory);
    // Splits full at its last "/"; without one, path is full and file is empty.
    static void ExtractPathAndFile(const std::string& full, std::string& path, std::string& file);
    // Whether the file name (after the last "/") contains text, ignoring ASCII case; an empty
    // text is always contained.
    static bool FilenameContainsString(const std::string& path, const std::string& text);

    // --- Text ---
    static void ToUpper(std::string& text);
    static void ToLower(std::string& text);
    // Removes the characters of characters from both ends; a text made only of them, or an
    // empty set, leaves the text unchanged.
    static void Trim(std::string& text, std::string characters);
    static std::string Trim(const std::string& text, std::string characters);
    // Replaces every occurrence of from, left to right, without searching inserted text again.
    // Nothing happens when from or text is empty.
    static void Replace(std::string& text, const std::string& from, const std::string& to);
    static std::string ReplaceAll(const std::string& text, const std::string& from,
                                  const std::string& to);
    // Whole-text match where "*" in pattern matches any run of characters (also none) and every
    // other character matches itself. Runs in time proportional to text x pattern at worst.
    static bool Match(const std::string& text, const std::string& pattern);
    // Lines of prefix, the index of the line's first byte (3 decimal digits), ":" and up to 16
    // bytes as " xx"; ends with a line feed and a flush, also for no data.
    static std::ostream& DumpHexData(std::ostream& out, const unsigned char* data,
                                     unsigned int length, const std::string& prefix);

    // --- Process state ---
    // Set by the daemon's main once its start-and-run sequence has returned (shutdown); from
    // then on destroying a received message no longer signals receipt waiters.
    inline static std::atomic<bool> Exiting{false};
};
