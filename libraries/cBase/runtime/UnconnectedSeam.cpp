/*
 * Remembers reported names in a process-wide set, and logs only after releasing its lock.
 */
#include "UnconnectedSeam.h"

#include <mutex>
#include <set>
#include <string>

#include "Log.h"

namespace tav {

void UnconnectedSeam(const char* name) {
    // Never freed, so calls during process exit still work.
    static std::mutex* const mutex = new std::mutex();
    static std::set<std::string>* const logged = new std::set<std::string>();
    {
        std::lock_guard<std::mutex> g(*mutex);
        if (!logged->insert(name).second) return;
    }
    logger.Write(Log::ERR, "Unconnected seam: %s", name);
}

}  // namespace tav
