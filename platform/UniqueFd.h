#pragma once
// Owns one file descriptor and closes it when it goes out of scope.

#include <unistd.h>

namespace platform {

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : mFd(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    UniqueFd(UniqueFd&& other) noexcept : mFd(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    int Get() const { return mFd; }
    bool Ok() const { return mFd >= 0; }
    // Closes the descriptor held, if any, and takes fd.
    void Reset(int fd = -1)
    {
        if (mFd >= 0)
            ::close(mFd);
        mFd = fd;
    }
    // Gives up the descriptor without closing it.
    int Release()
    {
        int fd = mFd;
        mFd = -1;
        return fd;
    }

private:
    int mFd;
};

}  // namespace platform
