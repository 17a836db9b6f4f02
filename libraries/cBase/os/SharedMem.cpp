#include "SharedMem.h"

#include <sys/ipc.h>
#include <sys/shm.h>

#include "ErrorMessage.h"
#include "Log.h"

SharedMem::SharedMem() = default;

SharedMem::SharedMem(int key, int size) : mKey(key) {
    mId = ::shmget(key, static_cast<size_t>(size), IPC_CREAT | 0600);
    if (mId < 0) {
        ErrorMessage error;
        logger.Write(Log::ERR, "shmget error: %ls", error.c_str());
        return;
    }
    void* address = ::shmat(mId, nullptr, 0);
    // A failed attach gives (void*)-1; keep the handle unattached so users see a null address.
    mAddress = (address == reinterpret_cast<void*>(-1)) ? nullptr : address;
}

SharedMem::~SharedMem() = default;
