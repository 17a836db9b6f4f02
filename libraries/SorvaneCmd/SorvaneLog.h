#pragma once
// The command library's diagnostics: one free-text line on standard error, which the desktop
// application reopens on its own log file. Never given a token or a URL.

// printf-style; a line break is added.
void SorvaneLog(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Silences (true) or restores the diagnostics process-wide; the fuzz targets, which feed
// millions of bad bodies, silence them.
void SetSorvaneLogQuiet(bool quiet);
